// `check`: the report of what the relay would serve, as text and as JSON, over
// real key files, real certificates made here with OpenSSL and real onion keys,
// and the readers of those files on their own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/text.h"
#include "checkpoint/zfs.h"
#include "config/check.h"
#include "config/config.h"
#include "json/json.h"
#include "support/fake_host.h"
#include "support/process.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"
#include "tls/certificate.h"
#include "tor/onion_key.h"
#include "support/paths.h"

namespace kavro {
namespace {

constexpr int64_t kNow = 1'750'000'000;
constexpr uint64_t kZfsMagic = 0x2FC12FC1;

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The settings of a config file written at `dir`/kavro-relay.toml.
Config settings(const std::filesystem::path& dir, const std::string& toml, const UserDirs& dirs = {}) {
  const std::string path = (dir / "kavro-relay.toml").string();
  write_file(path, toml);
  auto file = parse_file(toml);
  EXPECT_TRUE(file) << file.error().one_line();
  auto config = settings_from_file(std::move(file).value(), path, dirs);
  EXPECT_TRUE(config) << config.error().one_line();
  return std::move(config).value();
}

std::string base_toml(const std::filesystem::path& data_dir, std::string_view url = "ws://127.0.0.1:13131") {
  return fmt::format("url = \"{}\"\ndata_dir = \"{}\"\n", url, data_dir.string());
}

Result<std::string> report(const Config& config, bool json, int64_t now = kNow) {
  FakeHost host;
  return check_report(config, json, host, now);
}

// ---- certificates made with OpenSSL ----

using test::certificate_pem;
using test::ec_key;
using test::Key;
using test::key_pem;

// A leaf with its key, as the ACME upkeep stores it: chain, line feed, key.
std::string bundle(EVP_PKEY* key, int64_t not_before, int64_t not_after) {
  return certificate_pem(key, key, not_before, not_after) + key_pem(key);
}

TEST(AcmeStateDir, OneDirectoryPerAuthorityNamedByItsHostAndPort) {
  struct Case {
    const char* url;
    const char* dir;
  };
  const Case cases[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", "/tls/acme-v02.api.letsencrypt.org"},
      {"https://acme.example:443/directory", "/tls/acme.example"},
      {"https://acme.example:14000/dir", "/tls/acme.example_14000"},
      {"https://ACME.Example/dir", "/tls/acme.example"},
      {"https://acme.example/other/path?q=1", "/tls/acme.example"},
      {"https://bücher.example/dir", "/tls/xn--bcher-kva.example"},
      {"https://0x7f.1:14000/dir", "/tls/127.0.0.1_14000"},
      {"https://[0:0:0:0:0:0:0:1]:14000/dir", "/tls/[::1]_14000"},
      {"https://[2001:db8:0:0:1:0:0:1]/dir", "/tls/[2001:db8::1:0:0:1]"},
  };
  for (const Case& c : cases) {
    auto dir = tls::acme_state_dir("/tls", c.url);
    ASSERT_TRUE(dir) << c.url << ": " << dir.error().one_line();
    EXPECT_EQ(*dir, c.dir) << c.url;
  }
}

TEST(AcmeStateDir, RefusesWhatIsNoUrlAndAUrlWithoutHost) {
  auto bad = tls::acme_state_dir("/tls", "not a url");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "not a valid ACME directory URL: not a url");
  EXPECT_FALSE(bad.error().causes().empty());
  auto hostless = tls::acme_state_dir("/tls", "urn:acme:directory");
  ASSERT_FALSE(hostless);
  EXPECT_EQ(hostless.error().one_line(), "the ACME directory URL has no host: urn:acme:directory");
}

TEST(DaysLeft, WholeDaysRoundedDownAndNeverBelowZero) {
  EXPECT_EQ(tls::days_left(kNow + 86400 * 3 + 5, kNow), 3u);
  EXPECT_EQ(tls::days_left(kNow + 86399, kNow), 0u);
  EXPECT_EQ(tls::days_left(kNow + 86400, kNow), 1u);
  EXPECT_EQ(tls::days_left(kNow - 86400 * 10, kNow), 0u);
}

TEST(CertificateBundle, ReadsTheLeafsPeriodWithTheKeyAnywhere) {
  Key key = ec_key();
  const std::string cert = certificate_pem(key.get(), key.get(), kNow - 100, kNow + 86400 * 30);
  for (const std::string& pem : {cert + key_pem(key.get()), key_pem(key.get()) + cert,
                                 "some words first\n" + cert + "\n" + key_pem(key.get()) + "trailing words\n"}) {
    auto loaded = tls::parse_certificate_bundle(pem);
    ASSERT_TRUE(loaded) << loaded.error().one_line();
    EXPECT_EQ(loaded->not_before, kNow - 100);
    EXPECT_EQ(loaded->not_after, kNow + 86400 * 30);
    ASSERT_EQ(loaded->certified_key->chain.size(), 1u);
    EXPECT_NE(loaded->certified_key->key, nullptr);
  }
}

TEST(CertificateBundle, RefusesWithTheFirstFailedCheck) {
  Key leaf = ec_key();
  Key other = ec_key();
  Key ca = ec_key();
  const std::string leaf_cert = certificate_pem(leaf.get(), ca.get(), kNow, kNow + 86400, "relay.example.com");
  const std::string ca_cert = certificate_pem(ca.get(), ca.get(), kNow, kNow + 86400, "Test CA");
  struct Case {
    const char* what;
    std::string pem;
    std::string error;  // the whole chain on one line, the library's own words cut off
  };
  const std::vector<Case> cases = {
      {"empty", "", "it holds no certificate"},
      {"only a key", key_pem(leaf.get()), "it holds no certificate"},
      {"no key", leaf_cert + ca_cert, "its private key can't be read: no items found"},
      {"a block that never ends", leaf_cert + "-----BEGIN PRIVATE KEY-----\nAAAA\n",
       "its certificates can't be read: "},
      {"a body that isn't base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + key_pem(leaf.get()),
       "its certificates can't be read: "},
      {"not X.509", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + key_pem(leaf.get()),
       "its certificate can't be parsed: "},
      {"another key", leaf_cert + key_pem(other.get()), "its private key doesn't match its certificate: "},
      {"first of two keys wrong", leaf_cert + key_pem(other.get()) + key_pem(leaf.get()),
       "its private key doesn't match its certificate: "},
      {"intermediate first", ca_cert + leaf_cert + key_pem(leaf.get()),
       "its private key doesn't match its certificate: "},
  };
  for (const Case& c : cases) {
    auto loaded = tls::parse_certificate_bundle(c.pem);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().one_line().substr(0, c.error.size()), c.error) << c.what << ": "
                                                                         << loaded.error().one_line();
  }
  // The chain is served as the file gives it, leaf first.
  auto chain = tls::parse_certificate_bundle(leaf_cert + ca_cert + key_pem(leaf.get()));
  ASSERT_TRUE(chain) << chain.error().one_line();
  EXPECT_EQ(chain->certified_key->chain.size(), 2u);
}

TEST(LoadCertificate, NoneWhenAbsentAndAnErrorWhenUnreadableOrUnusable) {
  ScratchDir dir;
  const std::string state = dir.sub("acme.example").string();
  auto none = tls::load_certificate(state, "relay.example.com");
  ASSERT_TRUE(none) << none.error().one_line();
  EXPECT_FALSE(*none);

  std::filesystem::create_directory(state + "/dir.example.pem");
  auto unreadable = tls::load_certificate(state, "dir.example");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), fmt::format("couldn't read {}/dir.example.pem", state));

  write_file(state + "/empty.example.pem", "");
  auto empty = tls::load_certificate(state, "empty.example");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().one_line(),
            fmt::format("{}/empty.example.pem is not a usable certificate: it holds no certificate", state));
}

// ---- onion keys ----

// RFC 8032's first three Ed25519 test vectors: secret seed and public key.
struct Rfc8032Vector {
  const char* seed;
  const char* pubkey;
};
constexpr Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
};

std::string unhex(std::string_view hex) { return *parse_hex(hex); }

// The key file C Tor writes for a seed: header, then SHA-512 of the seed with
// the scalar half clamped but not reduced, then the hash prefix.
std::string c_tor_key_file(std::string_view seed_hex) {
  const std::string seed = unhex(seed_hex);
  uint8_t h[64];
  SHA512(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), h);
  h[0] &= 248;
  h[31] &= 127;
  h[31] |= 64;
  std::string file(tor::kOnionKeyHeader);
  file.resize(32, '\0');
  file.append(reinterpret_cast<const char*>(h), 64);
  return file;
}

// The public key OpenSSL derives from the seed, an independent reference.
std::string openssl_public_key(std::string_view seed_hex) {
  const std::string seed = unhex(seed_hex);
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const uint8_t*>(seed.data()),
                                       seed.size()),
          &EVP_PKEY_free);
  uint8_t pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &len);
  return to_hex(pub, len);
}

TEST(OnionKeyFile, CTorsFileGivesThePublishedKeyAndTheAddressPythonDerives) {
  ScratchDir dir;
  std::string pubkeys;
  std::vector<std::string> ours;
  for (const Rfc8032Vector& v : kRfc8032) {
    ASSERT_EQ(openssl_public_key(v.seed), v.pubkey);
    const std::string path = (dir.path() / v.seed).string();
    write_file(path, c_tor_key_file(v.seed));
    auto key = tor::read_onion_key_file(path);
    ASSERT_TRUE(key) << key.error().one_line();
    ASSERT_TRUE(*key);
    EXPECT_EQ(to_hex((*key)->public_key), v.pubkey);
    EXPECT_EQ((*key)->onion_address.size(), 62u);
    ours.push_back((*key)->onion_address);
    pubkeys += std::string(" ") + v.pubkey;
  }
  const auto run = test::run_python_script("hashlib", "onion_reference.py", pubkeys);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::string expected;
  for (const std::string& a : ours) expected += a + "\n";
  EXPECT_EQ(run.out, expected);
}

TEST(OnionKeyFile, NoneWhenAbsentAndRefusedWhenNotCTorsLayout) {
  ScratchDir dir;
  auto none = tor::read_onion_key_file((dir.path() / "missing").string());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));

  const std::string good = c_tor_key_file(kRfc8032[0].seed);
  std::string bad_padding = good;
  bad_padding[30] = 'x';
  std::string other_header = good;
  other_header[3] = 'E';
  std::string zero_scalar = good;
  std::fill(zero_scalar.begin() + 32, zero_scalar.begin() + 64, '\0');
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"95 bytes", good.substr(0, 95)}, {"97 bytes", good + "x"},     {"header only", good.substr(0, 32)},
      {"short", "== ed25519"},          {"nonzero padding", bad_padding}, {"another header", other_header},
      {"a scalar of zero", zero_scalar},
  };
  for (const auto& [what, bytes] : cases) {
    const std::string path = (dir.path() / "key").string();
    write_file(path, bytes);
    auto key = tor::read_onion_key_file(path);
    ASSERT_FALSE(key) << what;
    EXPECT_EQ(key.error().one_line(), path + " is not an onion key: it must be C Tor's hs_ed25519_secret_key") << what;
  }
  std::filesystem::create_directory(dir.path() / "a-directory");
  auto unreadable = tor::read_onion_key_file((dir.path() / "a-directory").string());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "couldn't read the onion key " + (dir.path() / "a-directory").string());
  EXPECT_FALSE(unreadable.error().causes().empty());
}

// ---- the report ----

TEST(Check, FreshDirectoryAsText) {
  ScratchDir dir;
  const std::string data = (dir.path() / "data").string();
  auto out = report(settings(dir.path(), base_toml(data)), false);
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_EQ(*out, fmt::format("url: ws://127.0.0.1:13131\n"
                              "database: {0}/db\n"
                              "key: a new one to be made in {0}/secret.key\n"
                              "storage: suits LMDB\n"
                              "nip85: on\n"
                              "tls: off\n"
                              "tor: off\n"
                              "the configuration is valid\n",
                              data));
  // Nothing is made: not the data directory, not a key.
  EXPECT_FALSE(std::filesystem::exists(data));
}

TEST(Check, FreshDirectoryAsJson) {
  ScratchDir dir;
  const std::string data = (dir.path() / "data").string();
  auto out = report(settings(dir.path(), base_toml(data) + "nip85 = false\n"), true);
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_EQ(*out, fmt::format(R"({{
  "valid": true,
  "url": "ws://127.0.0.1:13131",
  "database": "{0}/db",
  "key": {{
    "pubkey": null,
    "file": "{0}/secret.key"
  }},
  "storage": [],
  "nip85": false,
  "tls": null,
  "tor": null
}}
)",
                              data));
  EXPECT_TRUE(json::parse(*out));
}

TEST(Check, RelayKeyShowsItsPublicKeyOrFailsTheCommand) {
  ScratchDir dir;
  const std::string data = (dir.path() / "data").string();
  const Config config = settings(dir.path(), base_toml(data));
  // BIP-340's first vector: secret key 3.
  write_file(data + "/secret.key", "0000000000000000000000000000000000000000000000000000000000000003\n");
  auto text = report(config, false);
  ASSERT_TRUE(text) << text.error().one_line();
  EXPECT_NE(text->find(fmt::format(
                "\nkey: f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9, in {}/secret.key\n", data)),
            std::string::npos)
      << *text;
  auto js = report(config, true);
  ASSERT_TRUE(js);
  EXPECT_NE(js->find("\"pubkey\": \"f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9\""),
            std::string::npos);

  write_file(data + "/secret.key", "0000000000000000000000000000000000000000000000000000000000000003X\n");
  for (bool json : {false, true}) {
    auto bad = report(config, json);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().one_line(), data + "/secret.key must hold a secret key in 64 lowercase hex");
  }
  std::filesystem::remove(data + "/secret.key");
  std::filesystem::create_directory(data + "/secret.key");
  auto unreadable = report(config, false);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "couldn't read the secret key " + data + "/secret.key");
}

TEST(Check, StorageWarningForEachDataFileInLargeZfsRecords) {
  ScratchDir dir;
  const std::string data = (dir.path() / "data").string();
  const Config config = settings(dir.path(), base_toml(data));
  const std::string main_file = data + "/db/data.mdb";
  write_file(main_file, "x");
  write_file(data + "/db/bodies/data.mdb", "x");
  FakeHost host;
  host.types[main_file] = kZfsMagic;
  host.blocks[main_file] = FileBlocks{131072, 1ull << 30};
  // The bodies file is on ZFS too, but in records no larger than a page.
  host.types[data + "/db/bodies/data.mdb"] = kZfsMagic;
  host.blocks[data + "/db/bodies/data.mdb"] = FileBlocks{4096, 1ull << 30};
  const std::string mount = std::filesystem::canonical(dir.path()).string();
  host.mounts = fmt::format("36 35 98:0 / / rw - ext4 /dev/root rw\n"
                            "37 36 0:40 / {} rw,noatime - zfs tank/relay rw,xattr\n",
                            mount);
  ZfsRecordSizeWarning expected{main_file, 131072, "tank/relay"};

  auto text = check_report(config, false, host, kNow);
  ASSERT_TRUE(text) << text.error().one_line();
  EXPECT_NE(text->find("\nstorage: " + expected.text() + "\nnip85: on\n"), std::string::npos) << *text;
  EXPECT_NE(expected.text().find("`zfs set recordsize="), std::string::npos);
  EXPECT_EQ(text->find("suits LMDB"), std::string::npos);

  auto js = check_report(config, true, host, kNow);
  ASSERT_TRUE(js);
  auto doc = json::parse(*js);
  ASSERT_TRUE(doc) << *js;
  const json::Value* storage = nullptr;
  for (const json::Member& m : doc->as_object())
    if (m.key == "storage") storage = &m.value;
  ASSERT_NE(storage, nullptr);
  ASSERT_EQ(storage->as_array().size(), 1u);
  const auto& w = storage->as_array()[0].as_object();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].key, "file");
  EXPECT_EQ(w[0].value.as_string(), main_file);
  EXPECT_EQ(w[1].key, "record_size");
  EXPECT_EQ(w[1].value.as_number().u, 131072u);
  EXPECT_EQ(w[2].key, "dataset");
  EXPECT_EQ(w[2].value.as_string(), "tank/relay");
  EXPECT_EQ(w[3].key, "problem");
  EXPECT_EQ(w[3].value.as_string(), expected.text());
}

std::string tls_toml(const std::filesystem::path& data) {
  return base_toml(data, "wss://relay.example.com") +
         "[tls]\nenabled = true\ndirectory = \"https://acme.example:14000/dir\"\n";
}

TEST(Check, TlsOffAndOnWithEachCertificateState) {
  ScratchDir dir;
  const std::string data = (dir.path() / "data").string();
  const Config config = settings(dir.path(), tls_toml(data));
  const std::string pem = data + "/tls/acme.example_14000/relay.example.com.pem";
  Key key = ec_key();
  Key other = ec_key();
  struct Case {
    const char* what;
    std::optional<std::string> file;  // none: no certificate file
    std::string line;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"none yet", std::nullopt, "tls: relay.example.com, with a certificate to be got from https://acme.example:14000/dir",
       R"("days_left": null,
    "error": null)"},
      {"three days", bundle(key.get(), kNow - 86400, kNow + 86400 * 3 + 5),
       fmt::format("tls: relay.example.com, with a certificate that expires in 3 days, in {}/tls", data),
       R"("days_left": 3,
    "error": null)"},
      {"expired", bundle(key.get(), kNow - 86400 * 90, kNow - 86400),
       fmt::format("tls: relay.example.com, with a certificate that expires in 0 days, in {}/tls", data),
       R"("days_left": 0,
    "error": null)"},
      {"another key", certificate_pem(key.get(), key.get(), kNow, kNow + 86400) + key_pem(other.get()),
       fmt::format("tls: relay.example.com, with a new certificate to be got, since {} is not a usable certificate: "
                   "its private key doesn't match its certificate: the certificate is for another public key",
                   pem),
       fmt::format(R"("days_left": null,
    "error": "{} is not a usable certificate: its private key doesn't match its certificate: the certificate is for another public key")",
                   pem)},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(pem);
    if (c.file) write_file(pem, *c.file);
    auto text = report(config, false);
    ASSERT_TRUE(text) << c.what << ": " << text.error().one_line();
    EXPECT_NE(text->find("\n" + c.line + "\ntor: off\n"), std::string::npos) << c.what << "\n" << *text;
    auto js = report(config, true);
    ASSERT_TRUE(js) << c.what;
    EXPECT_NE(js->find(fmt::format(R"("tls": {{
    "domain": "relay.example.com",
    "dir": "{}/tls",
    "directory": "https://acme.example:14000/dir",
    {}
  }},)",
                                   data, c.json)),
              std::string::npos)
        << c.what << "\n"
        << *js;
    EXPECT_TRUE(json::parse(*js)) << c.what;
  }
  auto off = report(settings(dir.path(), base_toml(data, "wss://relay.example.com")), false);
  ASSERT_TRUE(off);
  EXPECT_NE(off->find("\ntls: off\n"), std::string::npos);
}

TEST(Check, TorOffAndOnOnPort80And8080) {
  ScratchDir dir;
  const std::string data = (dir.path() / "data").string();
  const std::string key_file = data + "/tor/hs_ed25519_secret_key";
  const Config on80 = settings(dir.path(), base_toml(data) + "[tor]\nenabled = true\n");
  const Config on8080 = settings(dir.path(), base_toml(data) + "[tor]\nenabled = true\nport = 8080\n");

  for (const Config* config : {&on80, &on8080}) {
    auto text = report(*config, false);
    ASSERT_TRUE(text) << text.error().one_line();
    EXPECT_NE(text->find("\ntor: on, with a new key to be made in " + key_file + "\n"), std::string::npos) << *text;
    auto js = report(*config, true);
    ASSERT_TRUE(js);
    EXPECT_NE(js->find(fmt::format("  \"tor\": {{\n    \"url\": null,\n    \"key_file\": \"{}\"\n  }}\n}}\n", key_file)),
              std::string::npos)
        << *js;
  }
  EXPECT_FALSE(std::filesystem::exists(key_file));

  write_file(key_file, c_tor_key_file(kRfc8032[0].seed));
  auto key = tor::read_onion_key_file(key_file);
  ASSERT_TRUE(key && *key);
  const std::string host = (*key)->onion_address;
  struct Case {
    const Config* config;
    std::string url;
  };
  for (const Case& c : {Case{&on80, "ws://" + host + "/"}, Case{&on8080, "ws://" + host + ":8080/"}}) {
    auto text = report(*c.config, false);
    ASSERT_TRUE(text) << text.error().one_line();
    EXPECT_NE(text->find(fmt::format("\ntor: {}, with the key in {}\nthe configuration is valid\n", c.url, key_file)),
              std::string::npos)
        << *text;
    auto js = report(*c.config, true);
    ASSERT_TRUE(js);
    EXPECT_NE(js->find(fmt::format("    \"url\": \"{}\",\n    \"key_file\": \"{}\"\n", c.url, key_file)),
              std::string::npos)
        << *js;
  }

  write_file(key_file, c_tor_key_file(kRfc8032[0].seed).substr(0, 95));
  for (bool json : {false, true}) {
    auto bad = report(on80, json);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().one_line(), key_file + " is not an onion key: it must be C Tor's hs_ed25519_secret_key");
  }
}

TEST(Check, JsonRefusesAPathThatIsNotUtf8NamingItLossily) {
  ScratchDir dir;
  // A data directory under XDG_DATA_HOME, whose bytes the config never had to hold.
  UserDirs dirs;
  dirs.data_home = (dir.path() / "caf\xe9").string();
  const Config config = settings(dir.path(), "url = \"ws://127.0.0.1:13131\"\n", dirs);
  ASSERT_FALSE(is_valid_utf8(config.db_dir));
  auto js = report(config, true);
  ASSERT_FALSE(js);
  EXPECT_EQ(js.error().one_line(), fmt::format("the database directory {} is not valid UTF-8, which JSON can't hold",
                                               lossy_utf8(config.db_dir)));
  EXPECT_NE(js.error().one_line().find("caf\xef\xbf\xbd"), std::string::npos);
  // The text form writes the path's bytes as they are.
  auto text = report(config, false);
  ASSERT_TRUE(text) << text.error().one_line();
  EXPECT_NE(text->find("database: " + config.db_dir + "\n"), std::string::npos);

  // Paths relative to a config file in such a directory, one setting at a time.
  const std::filesystem::path odd = dir.path() / "conf\xff";
  const std::string data = (dir.path() / "data").string();
  struct Case {
    std::string toml;
    std::string what;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"secret_key_file = \"k\"\n", "the key file", (odd / "k").string()},
      {"[tls]\nenabled = true\ndir = \"t\"\n", "the TLS directory", (odd / "t").string()},
      {"[tor]\nenabled = true\nkey_file = \"o\"\n", "the onion key file", (odd / "o").string()},
  };
  for (const Case& c : cases) {
    auto bad = report(settings(odd, base_toml(data, "wss://relay.example.com") + c.toml), true);
    ASSERT_FALSE(bad) << c.what;
    EXPECT_EQ(bad.error().one_line(),
              fmt::format("{} {} is not valid UTF-8, which JSON can't hold", c.what, lossy_utf8(c.path)));
  }
}

TEST(Check, TheProgramPrintsTheReportAndFailsWithStatusOne) {
  ScratchDir dir;
  const std::string data = (dir.path() / "data").string();
  const std::string cfg = (dir.path() / "kavro-relay.toml").string();
  write_file(cfg, base_toml(data));
  const test::Environment env{{"HOME", dir.path().string()}, {"NO_COLOR", "1"}};
  auto text = test::run({{test::relay_binary(), "-c", cfg, "check"}, {}, env});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("storage: suits LMDB\n"), std::string::npos) << text.out;
  EXPECT_TRUE(text.out.ends_with("the configuration is valid\n")) << text.out;
  auto js = test::run({{test::relay_binary(), "-c", cfg, "check", "--json"}, {}, env});
  EXPECT_EQ(js.status, 0) << js.err;
  EXPECT_TRUE(json::parse(js.out)) << js.out;

  write_file(data + "/secret.key", "not a key\n");
  auto bad = test::run({{test::relay_binary(), "-c", cfg, "check"}, {}, env});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find(data + "/secret.key must hold a secret key in 64 lowercase hex"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace kavro
