// The TLS state files: the state directory named by the authority's URL,
// certificate bundles read and checked in order, and the atomic writes that
// keep private keys to their owner.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "log/log.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"
#include "tls/certificate.h"
#include "tls/files.h"

namespace kavro {
namespace {

using test::certificate_pem;
using test::ec_key;
using test::Key;
using test::key_pem;
using test::traditional_key_pem;

constexpr int64_t kNow = 1'750'000'000;

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// ---- the state directory ----

TEST(AcmeStateDir, NamesTheHostAsUrlParsingNormalisesIt) {
  struct Case {
    const char* url;
    const char* dir;
  };
  const std::vector<Case> cases = {
      {"https://acme.example/dir", "/tls/acme.example"},
      {"https://acme.example:443/dir", "/tls/acme.example"},
      {"https://acme.example:14000/dir", "/tls/acme.example_14000"},
      {"https://ACME.Example:14000/Dir", "/tls/acme.example_14000"},
      {"https://acme.example/a?b#c", "/tls/acme.example"},
      {"https://BÜCHER.example/dir", "/tls/xn--bcher-kva.example"},
      {"https://XN--BCHER-KVA.example/dir", "/tls/xn--bcher-kva.example"},
      {"https://faß.example/dir", "/tls/xn--fa-hia.example"},  // nontransitional: ß kept
      {"https://127.1/dir", "/tls/127.0.0.1"},
      {"https://0x7f.0.0.1:8443/dir", "/tls/127.0.0.1_8443"},
      {"https://１２７.０.０.１/dir", "/tls/127.0.0.1"},  // full-width digits are an IPv4 address
      {"https://[::1]/dir", "/tls/[::1]"},
      {"https://[0:0:0:0:0:0:0:1]:14000/dir", "/tls/[::1]_14000"},
      {"https://[2001:DB8::0:1]/dir", "/tls/[2001:db8::1]"},
  };
  for (const Case& c : cases) {
    auto dir = tls::acme_state_dir("/tls", c.url);
    ASSERT_TRUE(dir) << c.url << ": " << dir.error().one_line();
    EXPECT_EQ(*dir, c.dir) << c.url;
  }
}

TEST(AcmeStateDir, RefusesUrlsThatNameNoDirectoryOfTheirOwn) {
  struct Case {
    const char* url;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"not a url", "not a valid ACME directory URL: not a url"},
      {"https://[::1/dir", "not a valid ACME directory URL: https://[::1/dir"},
      {"urn:acme:directory", "the ACME directory URL has no host: urn:acme:directory"},
      {"https://xn--zz--.example/dir", "not a valid ACME directory URL: https://xn--zz--.example/dir"},
      {"https://./dir", "not a valid ACME directory URL: https://./dir"},
      {"https://../dir", "not a valid ACME directory URL: https://../dir"},
      {"https://。。/dir", "not a valid ACME directory URL: https://。。/dir"},  // maps to ".."
  };
  for (const Case& c : cases) {
    auto dir = tls::acme_state_dir("/tls", c.url);
    ASSERT_FALSE(dir) << c.url << " gave " << *dir;
    EXPECT_EQ(dir.error().message(), c.message);
  }
}

// ---- certificate bundles ----

struct Certs {
  Key leaf = ec_key();
  Key ca = ec_key();
  Key other = ec_key();
  std::string leaf_cert = certificate_pem(leaf.get(), ca.get(), kNow - 100, kNow + 86400 * 30);
  std::string ca_cert = certificate_pem(ca.get(), ca.get(), kNow - 200, kNow + 86400 * 60, "Test CA");
};

TEST(CertificateBundle, ReadsTheChainInFileOrderWithTheFirstKeyOfAnyLabel) {
  Certs c;
  Key rsa = test::rsa_key();
  Key ed = test::ed25519_key();
  const std::string rsa_cert = certificate_pem(rsa.get(), c.ca.get(), kNow, kNow + 10);
  const std::string ed_cert = certificate_pem(ed.get(), ed.get(), kNow, kNow + 10);
  const std::string crl = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  struct Case {
    const char* what;
    std::string pem;
    size_t chain;
    int64_t not_before;
  };
  const std::vector<Case> cases = {
      {"leaf and PKCS#8 key", c.leaf_cert + key_pem(c.leaf.get()), 1, kNow - 100},
      {"leaf, intermediate, key", c.leaf_cert + c.ca_cert + key_pem(c.leaf.get()), 2, kNow - 100},
      {"key first", key_pem(c.leaf.get()) + c.leaf_cert + c.ca_cert, 2, kNow - 100},
      {"key between certificates", c.leaf_cert + key_pem(c.leaf.get()) + c.ca_cert, 2, kNow - 100},
      {"EC PRIVATE KEY", c.leaf_cert + traditional_key_pem(c.leaf.get()), 1, kNow - 100},
      {"RSA PRIVATE KEY", rsa_cert + traditional_key_pem(rsa.get()), 1, kNow},
      {"Ed25519 PKCS#8", ed_cert + key_pem(ed.get()), 1, kNow},
      {"first key used, second ignored", c.leaf_cert + key_pem(c.leaf.get()) + key_pem(c.other.get()), 1, kNow - 100},
      {"other blocks and text ignored",
       "a note\r\n" + crl + c.leaf_cert + "between\n" + key_pem(c.leaf.get()) + "-----BEGIN nothing\n", 1, kNow - 100},
      {"CRLF line ends", [&] {
         std::string crlf;
         for (char ch : c.leaf_cert + key_pem(c.leaf.get())) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
         return crlf;
       }(), 1, kNow - 100},
  };
  for (const Case& k : cases) {
    auto loaded = tls::parse_certificate_bundle(k.pem);
    ASSERT_TRUE(loaded) << k.what << ": " << loaded.error().one_line();
    EXPECT_EQ(loaded->certified_key->chain.size(), k.chain) << k.what;
    EXPECT_EQ(loaded->not_before, k.not_before) << k.what;
    EXPECT_NE(loaded->certified_key->key, nullptr) << k.what;
  }
  auto two = tls::parse_certificate_bundle(c.leaf_cert + c.ca_cert + key_pem(c.leaf.get()));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->not_after, kNow + 86400 * 30);  // the leaf's, not the intermediate's
  EXPECT_NE(two->certified_key->chain[0], two->certified_key->chain[1]);
}

// The leaf's DER with a digit of its notBefore turned into a letter.
std::string with_bad_date(const std::string& cert_pem) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  X509_free(x);
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  const size_t at = bytes.find(std::string("\x17\x0d", 2));
  EXPECT_NE(at, std::string::npos);
  bytes[at + 2 + 4] = 'x';  // the day
  std::string body = base64_encode(bytes), pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

TEST(CertificateBundle, StopsAtTheFirstFailedCheckInOrder) {
  Certs c;
  Key x25519 = test::x25519_key();
  const std::string key = key_pem(c.leaf.get());
  struct Case {
    const char* what;
    std::string pem;
    std::string error;  // the start of the whole chain on one line
  };
  const std::vector<Case> cases = {
      {"empty", "", "it holds no certificate"},
      {"only a key", key, "it holds no certificate"},
      {"no key", c.leaf_cert + c.ca_cert, "its private key can't be read: no items found"},
      {"a key block that never ends", c.leaf_cert + "-----BEGIN PRIVATE KEY-----\nAAAA\n",
       "its certificates can't be read: the block PRIVATE KEY never ends"},
      {"a begin line inside a block", "-----BEGIN CERTIFICATE-----\n" + c.leaf_cert + key,
       "its certificates can't be read: a begin line inside a block at line 2"},
      {"an end of another label", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END PRIVATE KEY-----\n" + key,
       "its certificates can't be read: the block CERTIFICATE ends as PRIVATE KEY"},
      {"a body that isn't base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + key,
       "its certificates can't be read: the body of the block ending at line 3 isn't Base64"},
      // A malformed block anywhere fails before a missing certificate is noticed.
      {"malformed other block", key + "-----BEGIN X-----\n", "its certificates can't be read"},
      {"not X.509", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + key,
       "its certificate can't be parsed: "},
      {"a bad date", with_bad_date(c.leaf_cert) + key, "its certificate can't be parsed: its validity period"},
      {"X25519 key", certificate_pem(c.leaf.get(), c.ca.get(), kNow, kNow + 1) + key_pem(x25519.get()),
       "its private key isn't a supported type: "},
      {"key body not a key", c.leaf_cert + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "its private key isn't a supported type: "},
      {"another key", c.leaf_cert + key_pem(c.other.get()), "its private key doesn't match its certificate: "},
      {"first of two keys wrong", c.leaf_cert + key_pem(c.other.get()) + key,
       "its private key doesn't match its certificate: "},
      {"intermediate first", c.ca_cert + c.leaf_cert + key, "its private key doesn't match its certificate: "},
  };
  for (const Case& k : cases) {
    auto loaded = tls::parse_certificate_bundle(k.pem);
    ASSERT_FALSE(loaded) << k.what;
    EXPECT_EQ(loaded.error().one_line().substr(0, k.error.size()), k.error)
        << k.what << ": " << loaded.error().one_line();
  }
}

TEST(CertificateBundle, AnExpiredCertificateLoadsWithNoDaysLeft) {
  Key key = ec_key();
  auto loaded = tls::parse_certificate_bundle(certificate_pem(key.get(), key.get(), kNow - 900, kNow - 100) +
                                              key_pem(key.get()));
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  EXPECT_EQ(loaded->not_after, kNow - 100);
  EXPECT_EQ(tls::days_left(loaded->not_after, kNow), 0u);
  EXPECT_EQ(tls::days_left(kNow + 86400 * 3 + 5, kNow), 3u);
  EXPECT_EQ(tls::days_left(kNow + 86399, kNow), 0u);
}

TEST(LoadCertificate, NoneWhenAbsentAndTheFileNamedInItsErrors) {
  ScratchDir dir;
  const std::string state = dir.path().string();
  auto none = tls::load_certificate(state, "relay.example.com");
  ASSERT_TRUE(none) << none.error().one_line();
  EXPECT_FALSE(none->has_value());

  std::filesystem::create_directories(dir.path() / "dir.example.pem");
  auto unreadable = tls::load_certificate(state, "dir.example");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "couldn't read " + state + "/dir.example.pem");

  Certs c;
  ASSERT_TRUE(tls::write_file_atomically(state + "/Relay.Example.pem", c.leaf_cert + key_pem(c.other.get())));
  auto mismatched = tls::load_certificate(state, "Relay.Example");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().chain()[0], state + "/Relay.Example.pem is not a usable certificate");
  EXPECT_EQ(mismatched.error().chain()[1], "its private key doesn't match its certificate");

  ASSERT_TRUE(tls::write_file_atomically(state + "/relay.example.pem", c.leaf_cert + key_pem(c.leaf.get())));
  auto good = tls::load_certificate(state, "relay.example");
  ASSERT_TRUE(good) << good.error().one_line();
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->not_after, kNow + 86400 * 30);
}

TEST(LoadCertificate, WarnsOnceWhenOthersCanReadTheKey) {
  static const bool installed = [] {
    EXPECT_TRUE(log::setup("kavro_relay::tls=info", false));
    return true;
  }();
  (void)installed;
  ScratchDir dir;
  const std::string state = dir.path().string();
  Certs c;
  const std::string pem = state + "/relay.example.pem";
  ASSERT_TRUE(tls::write_file_atomically(pem, c.leaf_cert + key_pem(c.leaf.get())));
  for (const auto& [mode, warned] : {std::pair{0600, false}, std::pair{0640, true}, std::pair{0604, true}}) {
    ::chmod(pem.c_str(), static_cast<mode_t>(mode));
    ::testing::internal::CaptureStdout();
    auto loaded = tls::load_certificate(state, "relay.example");
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << loaded.error().one_line();
    size_t lines = 0;
    for (size_t at = 0; (at = out.find("WARN", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, warned ? 1u : 0u) << std::oct << mode << ": " << out;
    if (warned) {
      EXPECT_NE(out.find("kavro_relay::tls"), std::string::npos) << out;
      EXPECT_NE(out.find(pem), std::string::npos) << out;
    }
  }
}

// ---- atomic writes ----

TEST(WriteFileAtomically, TempSiblingReplacesTheNamesExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/s/account.json", "/s/account.tmp"},
      {"/s/relay.example.com.pem", "/s/relay.example.com.tmp"},
      {"/s/relay.example.com.http-01", "/s/relay.example.com.tmp"},
      {"/s/noext", "/s/noext.tmp"},
      {"/s/.hidden", "/s/.hidden.tmp"},
      {"/s.d/noext", "/s.d/noext.tmp"},
      {"plain", "plain.tmp"},
  };
  for (const auto& [path, temp] : cases) EXPECT_EQ(tls::temp_path_for(path), temp) << path;
}

TEST(WriteFileAtomically, MakesMissingParents0700AndTheFile0600WhateverTheUmask) {
  ScratchDir dir;
  const mode_t old = ::umask(0);
  const std::string path = (dir.path() / "a" / "b" / "account.json").string();
  const Status written = tls::write_file_atomically(path, "{\n  \"id\": 1\n}");
  ::umask(old);
  ASSERT_TRUE(written) << written.error().one_line();
  EXPECT_EQ(test::read_bytes(path), "{\n  \"id\": 1\n}");
  EXPECT_EQ(mode_of(path) & 07777, 0600u);
  EXPECT_EQ(mode_of((dir.path() / "a").string()) & 07777, 0700u);
  EXPECT_EQ(mode_of((dir.path() / "a" / "b").string()) & 07777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a" / "b" / "account.tmp"));

  // An existing directory keeps its bits; the file is replaced whole.
  ::chmod((dir.path() / "a").c_str(), 0755);
  ASSERT_TRUE(tls::write_file_atomically(path, "x"));
  EXPECT_EQ(test::read_bytes(path), "x");
  EXPECT_EQ(mode_of((dir.path() / "a").string()) & 07777, 0755u);
}

TEST(WriteFileAtomically, NeverWritesThroughALeftoverTempOrALinkPlantedThere) {
  ScratchDir dir;
  const std::string pem = (dir.path() / "relay.example.pem").string();
  const std::string temp = (dir.path() / "relay.example.tmp").string();

  // A leftover temp readable by everyone, as an interrupted write of another
  // tool might leave it.
  {
    std::ofstream(temp) << "old bytes, longer than the new ones";
  }
  ::chmod(temp.c_str(), 0644);
  ASSERT_TRUE(tls::write_file_atomically(pem, "KEY"));
  EXPECT_EQ(test::read_bytes(pem), "KEY");
  EXPECT_EQ(mode_of(pem) & 07777, 0600u);

  // A link at the temp's name to a file elsewhere: that file stays as it was.
  const std::string target = (dir.path() / "elsewhere").string();
  {
    std::ofstream(target) << "untouched";
  }
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::symlink(target.c_str(), temp.c_str()), 0);
  ASSERT_TRUE(tls::write_file_atomically(pem, "NEW KEY"));
  EXPECT_EQ(test::read_bytes(pem), "NEW KEY");
  EXPECT_TRUE(S_ISREG(mode_of(pem)));
  EXPECT_EQ(mode_of(pem) & 07777, 0600u);
  EXPECT_EQ(test::read_bytes(target), "untouched");
  EXPECT_EQ(mode_of(target) & 07777, 0644u);
}

TEST(WriteFileAtomically, GivesTheSystemsErrorWhenAParentIsAFile) {
  ScratchDir dir;
  {
    std::ofstream((dir.path() / "state").string()) << "a file";
  }
  const Status written = tls::write_file_atomically((dir.path() / "state" / "account.json").string(), "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), Error::from_errno(ENOTDIR).message());
}

}  // namespace
}  // namespace kavro
