// account.json (its exact bytes, strict reading whose errors never quote the
// key) and load_or_create_account, offline and against pebble on loopback.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "json/json.h"
#include "log/log.h"
#include "support/acme_fixture.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"
#include "tls/account.h"
#include "tls/acme_client.h"
#include "tls/files.h"

namespace kavro {
namespace {

using tls::acme::DirectoryUrls;
using tls::acme::StoredAccount;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

constexpr char kSecret[] = "SECRETxKEYxBYTES";

// ---- the file's form ----

TEST(StoredAccountJson, WritesThePrettyFormByteForByte) {
  StoredAccount created{"https://ca.example/acct/1", "MIGHAgEA", "https://ca.example/dir", std::nullopt};
  EXPECT_EQ(tls::acme::stored_account_json(created),
            "{\n"
            "  \"id\": \"https://ca.example/acct/1\",\n"
            "  \"key_pkcs8\": \"MIGHAgEA\",\n"
            "  \"directory\": \"https://ca.example/dir\"\n"
            "}");

  DirectoryUrls urls{"https://ca.example/nonce", "https://ca.example/acct", "https://ca.example/order",
                     std::nullopt, "https://ca.example/revoke", std::nullopt, std::nullopt, {}};
  StoredAccount stored{"https://ca.example/\"q\"\n", "k_-", std::nullopt, urls};
  EXPECT_EQ(tls::acme::stored_account_json(stored),
            "{\n"
            "  \"id\": \"https://ca.example/\\\"q\\\"\\n\",\n"
            "  \"key_pkcs8\": \"k_-\",\n"
            "  \"directory\": null,\n"
            "  \"urls\": {\n"
            "    \"newNonce\": \"https://ca.example/nonce\",\n"
            "    \"newAccount\": \"https://ca.example/acct\",\n"
            "    \"newOrder\": \"https://ca.example/order\",\n"
            "    \"newAuthz\": null,\n"
            "    \"revokeCert\": \"https://ca.example/revoke\",\n"
            "    \"keyChange\": null,\n"
            "    \"renewalInfo\": null,\n"
            "    \"meta\": {\n"
            "      \"profiles\": {}\n"
            "    }\n"
            "  }\n"
            "}");

  stored.urls->profiles = {{"classic", "The usual"}, {"short", "Six days"}};
  const std::string text = tls::acme::stored_account_json(stored);
  EXPECT_NE(text.find("    \"meta\": {\n      \"profiles\": {\n        \"classic\": \"The usual\",\n"
                      "        \"short\": \"Six days\"\n      }\n    }\n"),
            std::string::npos)
      << text;
  auto back = tls::acme::parse_stored_account(text);
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(tls::acme::stored_account_json(*back), text);
}

TEST(StoredAccountJson, ReadsKeysInAnyOrderIgnoringUnknownOnes) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"reordered, extra keys", R"({"extra": {"a": [1, {"b": null}]}, "directory": "https://d/", "key_pkcs8": "AAEC", "id": "u"})"},
      {"directory missing", R"({"id": "u", "key_pkcs8": "AAEC"})"},
      {"directory and urls null", R"({"id": "u", "key_pkcs8": "AAEC", "directory": null, "urls": null})"},
      {"urls with unknown keys and no meta",
       R"({"id": "u", "key_pkcs8": "AAEC", "urls": {"newOrder": "o", "x": 1, "newNonce": "n", "newAccount": "a"}})"},
  };
  for (const auto& [what, text] : cases) {
    auto a = tls::acme::parse_stored_account(text);
    ASSERT_TRUE(a) << what << ": " << a.error().one_line();
    EXPECT_EQ(a->id, "u") << what;
    EXPECT_EQ(a->key_pkcs8, "AAEC") << what;
  }
  auto with_urls = tls::acme::parse_stored_account(cases[3].second);
  ASSERT_TRUE(with_urls->urls);
  EXPECT_EQ(with_urls->urls->new_order, "o");
  EXPECT_FALSE(with_urls->urls->new_authz);
  EXPECT_FALSE(with_urls->directory);
}

TEST(StoredAccountJson, RefusesMalformedFilesNamingPositionsNeverTheKey) {
  const std::string key = std::string("\"key_pkcs8\": \"") + kSecret + "\"";
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"truncated", "{\"id\": \"u\", " + key, "EOF while parsing an object at line 1 column 44"},
      {"no key_pkcs8", R"({"id": "u"})", "missing field `key_pkcs8`"},
      {"no id", "{" + key + "}", "missing field `id`"},
      {"a key twice", "{\"id\": \"u\",\n " + key + ", \"id\": \"v\"}", "duplicate field `id` at line 2 column 35"},
      {"id a number", "{\"id\": 7, " + key + "}", "\"id\" at line 1 column 8 is a number, expected a string"},
      {"urls a string", "{\"id\": \"u\", " + key + ", \"urls\": \"" + kSecret + "\"}",
       "\"urls\" at line 1 column 54 is a string, expected an object or null"},
      {"key a string with a bad escape", "{\"id\": \"u\", \"key_pkcs8\": \"SECRET\\q\"}", "invalid escape at line 1 column 34"},
      {"trailing text", "{\"id\": \"u\", " + key + "} x", "trailing characters at line 1 column 46"},
      {"padded key", R"({"id": "u", "key_pkcs8": "AAE="})", "\"key_pkcs8\" is padded with \"=\""},
      {"urls lacking newOrder", "{\"id\": \"u\", " + key + ", \"urls\": {\"newNonce\": \"n\", \"newAccount\": \"a\"}}",
       "\"urls\" at line 1 column 54 lacks newNonce, newAccount or newOrder"},
      {"urls with a key twice", "{\"id\": \"u\", " + key + ", \"urls\": {\"newNonce\": \"n\", \"newNonce\": \"n\"}}",
       "duplicate field `newNonce` at line 1 column 72"},
  };
  for (const Case& c : cases) {
    auto a = tls::acme::parse_stored_account(c.text);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().one_line(), c.error) << c.what;
    EXPECT_EQ(a.error().one_line().find("SECRET"), std::string::npos) << c.what;
  }
}

// ---- load_or_create_account ----

// An unpadded base64url PKCS#8 of `key`.
std::string pkcs8_b64url(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  i2d_PKCS8PrivateKey_bio(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string der = test::bio_text(bio);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : der) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) out.push_back(kAlphabet[(acc >> (bits -= 6)) & 63]);
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

class AccountTest : public test::AcmeTest {
 protected:
  void SetUp() override {
    test::AcmeTest::SetUp();
    // Any authority will do where no request is made; pebble's replaces it.
    test::Key ca = test::ec_key();
    ca_file_ = (dir_.path() / "ca.pem").string();
    std::ofstream(ca_file_) << test::certificate_pem(ca.get(), ca.get(), 1'700'000'000, 1'900'000'000, "test CA");
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  }

  tls::AcmeSettings settings(const std::string& directory) {
    tls::AcmeSettings s;
    s.domain = "relay.example";
    s.directory = directory;
    s.state_dir = (dir_.path() / "tls" / "ca").string();
    s.runtime = rt_.get();
    return s;
  }
  std::string account_path() const { return (dir_.path() / "tls" / "ca" / "account.json").string(); }

  Result<std::shared_ptr<tls::acme::Account>> load(const tls::AcmeSettings& s) {
    return block_on(tls::load_or_create_account(s));
  }

  std::string dead_url() const { return "https://127.0.0.1:" + std::to_string(test::free_port()) + "/dir"; }

  void write_account(const std::string& text) { ASSERT_TRUE(tls::write_file_atomically(account_path(), text)); }

  ScratchDir dir_;
  std::string ca_file_;
};

TEST_F(AccountTest, AFileThatIsNoAccountIsRefusedEveryTimeAndLeftAlone) {
  for (const std::string& text : {std::string(""), std::string("{\"id\": \"u\""), std::string("{\"id\": \"u\"}")}) {
    write_account(text);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto a = load(settings(dead_url()));
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), account_path() + " is not an ACME account");
      EXPECT_EQ(test::read_bytes(account_path()), text);
    }
  }
}

TEST_F(AccountTest, StoredUrlsWithoutADirectoryMakeNoRequest) {
  test::Key key = test::ec_key();
  // Every URL names a port nobody listens on: any request would fail.
  const std::string dead = dead_url();
  StoredAccount stored{"https://ca.example/acct/7", pkcs8_b64url(key.get()), std::nullopt,
                       DirectoryUrls{dead, dead, dead, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}}};
  write_account(tls::acme::stored_account_json(stored));
  auto a = load(settings(dead));
  ASSERT_TRUE(a) << a.error().one_line();
  EXPECT_EQ((*a)->url(), "https://ca.example/acct/7");
  EXPECT_EQ((*a)->thumbprint().size(), 43u);  // SHA-256, unpadded base64url
  EXPECT_EQ((*a)->key_authorization("tok"), "tok." + (*a)->thumbprint());
}

TEST_F(AccountTest, UnusableKeysAndMissingUrlsCantReachTheCa) {
  test::Key p384 = test::ec_key("P-384");
  test::Key rsa = test::rsa_key();
  test::Key p256 = test::ec_key();
  const std::string dead = dead_url();
  const DirectoryUrls urls{dead, dead, dead, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}};
  struct Case {
    const char* what;
    StoredAccount stored;
  };
  const std::vector<Case> cases = {
      {"P-384 key", {"u", pkcs8_b64url(p384.get()), std::nullopt, urls}},
      {"RSA key", {"u", pkcs8_b64url(rsa.get()), std::nullopt, urls}},
      {"not base64url", {"u", "not*base64", std::nullopt, urls}},
      {"not PKCS#8", {"u", "AAAA", std::nullopt, urls}},
      {"neither directory nor urls", {"u", pkcs8_b64url(p256.get()), std::nullopt, std::nullopt}},
      {"a directory nobody serves", {"u", pkcs8_b64url(p256.get()), dead, urls}},
  };
  for (const Case& c : cases) {
    write_account(tls::acme::stored_account_json(c.stored));
    auto a = load(settings(dead));
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().message(), "couldn't reach the ACME CA") << c.what << ": " << a.error().one_line();
  }
  EXPECT_EQ(load(settings(dead)).error().one_line().find("couldn't reach the ACME CA: "), 0u);
  write_account(tls::acme::stored_account_json(cases[4].stored));
  EXPECT_EQ(load(settings(dead)).error().one_line(), "couldn't reach the ACME CA: no server URLs found");
}

TEST_F(AccountTest, CreatesAnAccountOnceAndReusesItsFile) {
  START_PEBBLE();
  static const bool installed = [] {
    EXPECT_TRUE(log::setup("kavro_relay::tls=info", false));
    return true;
  }();
  (void)installed;
  const mode_t old = ::umask(022);
  ::testing::internal::CaptureStdout();
  auto first = load(settings(pebble_->directory_url()));
  const std::string logged = ::testing::internal::GetCapturedStdout();
  ::umask(old);
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_NE(logged.find("INFO"), std::string::npos) << logged;
  EXPECT_NE(logged.find("kavro_relay::tls::acme"), std::string::npos) << logged;
  EXPECT_NE(logged.find("created an ACME account with " + pebble_->directory_url()), std::string::npos) << logged;
  const std::string text = test::read_bytes(account_path());
  EXPECT_EQ(mode_of(account_path()), 0600u);
  EXPECT_EQ(mode_of(dir_.path() / "tls"), 0700u);
  EXPECT_EQ(mode_of(dir_.path() / "tls" / "ca"), 0700u);

  auto stored = tls::acme::parse_stored_account(text);
  ASSERT_TRUE(stored) << stored.error().one_line();
  EXPECT_EQ(stored->id, (*first)->url());
  EXPECT_EQ(stored->id.rfind("https://127.0.0.1:" + std::to_string(pebble_->acme_port()) + "/", 0), 0u) << stored->id;
  EXPECT_EQ(stored->directory, pebble_->directory_url());
  EXPECT_FALSE(stored->urls);
  EXPECT_EQ(stored->key_pkcs8.find('='), std::string::npos);
  EXPECT_EQ(tls::acme::stored_account_json(*stored), text);  // the pretty form, three keys in order

  // Read back: the same account, its file untouched, nothing logged.
  ::testing::internal::CaptureStdout();
  auto second = load(settings(pebble_->directory_url()));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(second) << second.error().one_line();
  EXPECT_EQ((*second)->url(), (*first)->url());
  EXPECT_EQ((*second)->thumbprint(), (*first)->thumbprint());
  EXPECT_EQ(test::read_bytes(account_path()), text);

  // Its directory is fetched again on every attempt, whatever "urls" holds:
  // pointed at nobody, the account can't be restored.
  stored->directory = dead_url();
  stored->urls = DirectoryUrls{pebble_->directory_url(), "", "", {}, {}, {}, {}, {}};
  write_account(tls::acme::stored_account_json(*stored));
  auto moved = load(settings(pebble_->directory_url()));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "couldn't reach the ACME CA");
}

TEST_F(AccountTest, TheEmailBecomesTheOnlyContact) {
  START_PEBBLE();
  auto s = settings(pebble_->directory_url());
  s.email = "ops@relay.example";
  auto a = load(s);
  ASSERT_TRUE(a) << a.error().one_line();
  EXPECT_TRUE(std::filesystem::exists(account_path()));

  // Sent as configured: pebble itself refuses what is no address.
  std::filesystem::remove(account_path());
  s.email = "no address at all";
  auto refused = load(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "couldn't create an ACME account");
  EXPECT_FALSE(std::filesystem::exists(account_path()));
}

TEST_F(AccountTest, AStateDirectoryThatCantBeMadeFailsTheWrite) {
  START_PEBBLE();
  std::filesystem::create_directories(dir_.path() / "tls");
  std::ofstream((dir_.path() / "tls" / "ca").string()) << "a file where the directory goes";
  auto a = load(settings(pebble_->directory_url()));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "couldn't write " + account_path()) << a.error().one_line();
}

}  // namespace
}  // namespace kavro
