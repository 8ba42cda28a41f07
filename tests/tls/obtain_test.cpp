// Obtaining a certificate: the TLS-ALPN-01 validation certificate read back
// by OpenSSL, and whole calls against a scripted ACME authority
// (tests/fake_acme.py) for what a real one can't be made to do.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <map>
#include <sstream>
#include <thread>
#include <cstring>

#include <fmt/format.h>

#include "base/digest.h"
#include "log/log.h"
#include "runtime/asio.h"
#include "runtime/runtime.h"
#include "support/fake_clock.h"
#include "support/file_bytes.h"
#include "support/process.h"
#include "support/test_certs.h"
#include "tls/obtain.h"
#include "tls/state.h"
#include "tls/upkeep.h"
#include "support/paths.h"

namespace kavro::tls {
namespace {

std::unique_ptr<X509, decltype(&X509_free)> parse_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free};
}

// The value of a certificate's acmeIdentifier extension; empty when it has none.
std::string acme_identifier(const std::string& der) {
  auto x = parse_der(der);
  if (!x) return {};
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  const int at = X509_get_ext_by_OBJ(x.get(), oid, -1);
  ASN1_OBJECT_free(oid);
  if (at < 0) return {};
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(x.get(), at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

std::string digest_value(std::string_view key_authorization) {
  unsigned char d[32];
  sha256(key_authorization, d);
  return std::string("\x04\x20", 2) + std::string(reinterpret_cast<const char*>(d), 32);
}

TEST(ValidationCertificate, NamesTheDomainAndHoldsTheDigestInACriticalAcmeIdentifier) {
  std::array<unsigned char, 32> digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(0xa0 + i);
  auto made = make_validation_certificate("relay.test", digest);
  ASSERT_TRUE(made.ok()) << made.error().one_line();
  const CertifiedKey& ck = **made;
  ASSERT_EQ(ck.chain.size(), 1u);
  auto x = parse_der(ck.chain[0]);
  ASSERT_TRUE(x);

  // One subject alternative name, a dNSName equal to the domain.
  int crit = -1;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, &crit, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(name->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                        static_cast<size_t>(ASN1_STRING_length(name->d.dNSName))),
            "relay.test");
  GENERAL_NAMES_free(names);

  // acmeIdentifier: critical, its value the DER OCTET STRING of the digest.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  const int at = X509_get_ext_by_OBJ(x.get(), oid, -1);
  ASN1_OBJECT_free(oid);
  ASSERT_GE(at, 0);
  X509_EXTENSION* ext = X509_get_ext(x.get(), at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
  std::string expected = {'\x04', '\x20'};
  expected.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                        static_cast<size_t>(ASN1_STRING_length(value))),
            expected);
  EXPECT_EQ(acme_identifier(ck.chain[0]), expected);

  // A new P-256 key, the certificate's own, which signs it.
  ASSERT_NE(ck.key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(ck.key), EVP_PKEY_EC);
  char group[32] = {};
  size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(ck.key, group, sizeof group, &group_len), 1);
  EXPECT_EQ(std::string(group), "prime256v1");
  EXPECT_EQ(X509_check_private_key(x.get(), ck.key), 1);
  EXPECT_EQ(X509_verify(x.get(), ck.key), 1);

  // Each one gets a key of its own.
  auto again = make_validation_certificate("relay.test", digest);
  ASSERT_TRUE(again.ok());
  EXPECT_NE((*again)->chain[0], ck.chain[0]);
  EXPECT_EQ(EVP_PKEY_eq((*again)->key, ck.key), 0);
}

// The openssl tool reads the extension as RFC 8737 lays it out.
TEST(ValidationCertificate, TheOpensslToolReadsTheNameAndTheCriticalExtension) {
  std::array<unsigned char, 32> digest{};
  digest.fill(0x5a);
  auto made = make_validation_certificate("xn--bcher-kva.example", digest);
  ASSERT_TRUE(made.ok());
  test::TempDir dir;
  const std::string der = dir.write("v.der", (*made)->chain[0]);
  test::Command cmd;
  cmd.argv = {"/usr/bin/openssl", "x509", "-inform", "DER", "-in", der, "-noout", "-text"};
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  if (!std::filesystem::exists(cmd.argv[0])) {
    if (std::getenv("CI") && std::string(std::getenv("CI")) == "true") FAIL() << "openssl is missing";
    GTEST_SKIP() << "openssl is missing";
  }
  const test::Outcome out = test::run(cmd);
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("DNS:xn--bcher-kva.example\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("1.3.6.1.5.5.7.1.31: critical"), std::string::npos) << out.out;
  // The extension's bytes as the tool prints them: 04 (".") 20 (" ") then the digest.
  EXPECT_NE(out.out.find(". ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("ASN1 OID: prime256v1"), std::string::npos) << out.out;
}

// ---- whole calls against the scripted authority ----

constexpr const char* kDomain = "relay.test";

bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// What the state held at each of the attempt's waits.
struct Seen {
  std::shared_ptr<const CertifiedKey> challenge;
  std::map<std::string, std::string> http01;
};

class ObtainAgainstFakeAuthority : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static const bool installed = log::setup("kavro_relay::tls=info", false).ok();
    ASSERT_TRUE(installed);
  }

  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/python3") || !std::filesystem::exists("/usr/bin/openssl")) {
      if (on_ci()) FAIL() << "the scripted authority needs /usr/bin/python3 and /usr/bin/openssl";
      GTEST_SKIP() << "no /usr/bin/python3 or /usr/bin/openssl";
    }
    test::Command cmd;
    cmd.argv = {"/usr/bin/python3", test::source_dir() + "/tests/fake_acme.py", server_dir.path()};
    cmd.env = {{"PATH", "/usr/bin:/bin"}};
    server.emplace(test::Child::start(cmd));
    ASSERT_TRUE(server->wait_for_out("\n", std::chrono::seconds(30))) << server->err_so_far();
    const std::string out = server->out_so_far();
    const std::string prefix = "listening on ";
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    directory = out.substr(prefix.size(), out.find('\n') - prefix.size());
    // The client trusts the authority's own certificate.
    setenv("SSL_CERT_FILE", (server_dir.path() + "/server.pem").c_str(), 1);
    auto built = Runtime::build();
    ASSERT_TRUE(built.ok());
    rt = std::move(built).value();

    settings.domain = kDomain;
    settings.directory = directory;
    settings.state_dir = state_dir.path() + "/acme";
    settings.state = std::make_shared<State>();
    settings.clock = clock;
    settings.runtime = rt.get();
    clock->on_sleep([this] {
      Seen seen;
      seen.challenge = settings.state->challenge_certificate.load();
      for (const char* token : {"order1-http-01", "order2-http-01"})
        if (auto v = settings.state->http01(token)) seen.http01[token] = *v;
      std::lock_guard g(mu);
      seens.push_back(std::move(seen));
      if (cancel_at_sleep && seens.size() >= cancel_at_sleep) settings.cancel.cancel();
    });
  }

  void TearDown() override {
    if (rt) rt->shutdown();
  }

  void scenario(const std::string& json) { server_dir.write("scenario.json", json); }
  std::string pem_path() const { return settings.state_dir + "/relay.test.pem"; }
  std::string note_path() const { return settings.state_dir + "/relay.test.http-01"; }

  struct Call {
    Result<LoadedCertificate> result;
    std::string log;
  };
  Call obtain() {
    std::promise<Result<LoadedCertificate>> done;
    ::testing::internal::CaptureStdout();
    auto task = [&]() -> Awaitable<void> {
      auto r = co_await obtain_certificate(settings);
      done.set_value(std::move(r));
    };
    asio::co_spawn(make_strand(*rt), std::move(task), asio::detached);
    auto result = done.get_future().get();
    return {std::move(result), ::testing::internal::GetCapturedStdout()};
  }

  // The challenge types answered, in order, from the authority's request log.
  std::vector<std::string> answered() const {
    std::vector<std::string> out;
    std::istringstream lines(test::read_bytes(server_dir.path() + "/requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find("\"path\": \"/chall/");
      if (at == std::string::npos) continue;
      const size_t end = line.find('"', at + 16);
      const std::string path = line.substr(at + 9, end - at - 9);
      out.push_back(path.substr(path.rfind('/') + 1));
    }
    return out;
  }
  size_t orders_placed() const {
    const std::string log = test::read_bytes(server_dir.path() + "/requests.jsonl");
    size_t n = 0;
    for (size_t at = log.find("\"path\": \"/order\""); at != std::string::npos; at = log.find("\"path\": \"/order\"", at + 1))
      ++n;
    return n;
  }

  test::TempDir server_dir;
  test::TempDir state_dir;
  std::optional<test::Child> server;
  std::string directory;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
  AcmeSettings settings;
  std::mutex mu;
  std::vector<Seen> seens;
  size_t cancel_at_sleep = 0;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(ObtainAgainstFakeAuthority, TriesTheChallengeTypesInTheNotedOrderAndKeepsTheNoteInLine) {
  struct Case {
    const char* name;
    bool http01;
    std::optional<std::string> note;  // its content before the call, when present
    std::string scenario;
    std::vector<std::string> answered;
    std::string error;  // empty: success
    std::vector<std::string> warnings;
    std::optional<std::string> note_after;
  };
  const std::string tls_fails = R"("tls-alpn-01": "invalid")";
  const std::string http_fails = R"("http-01": "invalid")";
  const std::string details = R"("detail": {"tls-alpn-01": "no TLS answer", "http-01": "no HTTP answer"})";
  const std::string tls_warn = "WARN kavro_relay::tls::acme: TlsAlpn01 validation of relay.test failed: the CA left the order Invalid: no TLS answer";
  const std::string http_warn = "WARN kavro_relay::tls::acme: Http01 validation of relay.test failed: the CA left the order Invalid: no HTTP answer";
  const std::vector<Case> cases = {
      {"without HTTP-01 only TLS-ALPN-01 is tried, and a note from before is deleted", false, "kept", "{}",
       {"tls-alpn-01"}, "", {}, std::nullopt},
      {"no note: TLS-ALPN-01 first; HTTP-01 working after it is noted", true, std::nullopt,
       "{\"validate\": {" + tls_fails + "}, " + details + "}", {"tls-alpn-01", "http-01"}, "", {tls_warn}, ""},
      {"a note: HTTP-01 first; TLS-ALPN-01 working after it deletes the note", true, "kept",
       "{\"validate\": {" + http_fails + "}, " + details + "}", {"http-01", "tls-alpn-01"}, "", {http_warn},
       std::nullopt},
      {"a note and HTTP-01 working: one attempt, the note untouched", true, "kept", "{}", {"http-01"}, "", {}, "kept"},
      {"both failing after a note: the TLS-ALPN-01 error is returned", true, "kept",
       "{\"validate\": {" + tls_fails + ", " + http_fails + "}, " + details + "}", {"http-01", "tls-alpn-01"},
       "the CA left the order Invalid: no TLS answer", {http_warn, tls_warn}, "kept"},
      {"both failing without a note: the HTTP-01 error is returned", true, std::nullopt,
       "{\"validate\": {" + tls_fails + ", " + http_fails + "}, " + details + "}", {"tls-alpn-01", "http-01"},
       "the CA left the order Invalid: no HTTP answer", {tls_warn, http_warn}, std::nullopt},
      {"an authorization already valid: nothing answered, the note follows the type", false, "kept",
       R"({"authz": ["valid"]})", {}, "", {}, std::nullopt},
      {"only DNS-01 offered", false, std::nullopt, R"({"offer": ["dns-01"]})", {},
       "the CA doesn't offer TlsAlpn01", {"TlsAlpn01 validation of relay.test failed: the CA doesn't offer TlsAlpn01"},
       std::nullopt},
      {"an authorization deactivated", false, std::nullopt, R"({"authz": ["deactivated"]})", {},
       "the CA has the authorization Deactivated", {"failed: the CA has the authorization Deactivated"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh authority and state for each case.
    TearDown();
    seens.clear();
    server.reset();
    std::filesystem::remove_all(settings.state_dir);
    std::filesystem::remove(server_dir.path() + "/requests.jsonl");
    SetUp();
    settings.http01 = c.http01;
    scenario(c.scenario);
    if (c.note) {
      std::filesystem::create_directories(settings.state_dir);
      std::ofstream(note_path()) << *c.note;
    }
    const Call call = obtain();
    EXPECT_EQ(answered(), c.answered);
    for (const std::string& w : c.warnings) EXPECT_EQ(count(call.log, w), 1u) << call.log;
    EXPECT_EQ(count(call.log, " WARN "), c.warnings.size()) << call.log;
    if (c.error.empty()) {
      ASSERT_TRUE(call.result.ok()) << call.result.error().one_line();
      auto on_disk = load_certificate(settings.state_dir, kDomain);
      ASSERT_TRUE(on_disk.ok() && on_disk->has_value());
      EXPECT_EQ((*on_disk)->certified_key->chain, call.result->certified_key->chain);
      EXPECT_EQ(call.result->certified_key->chain.size(), 2u);
    } else {
      ASSERT_FALSE(call.result.ok());
      EXPECT_EQ(call.result.error().one_line(), c.error);
      EXPECT_FALSE(std::filesystem::exists(pem_path()));
    }
    if (c.note_after) EXPECT_EQ(test::read_bytes(note_path()), *c.note_after);
    else EXPECT_FALSE(std::filesystem::exists(note_path()));
    EXPECT_EQ(settings.state->challenge_certificate.load(), nullptr);
    EXPECT_EQ(settings.state->http01("order1-http-01"), std::nullopt);
    EXPECT_EQ(settings.state->http01("order2-http-01"), std::nullopt);
  }
}

TEST_F(ObtainAgainstFakeAuthority, PublishesEachAnswerOnlyWhileItsAttemptWaits) {
  // TLS-ALPN-01 fails, then HTTP-01 works; each order waits one poll first.
  settings.http01 = true;
  scenario(R"({"validate": {"tls-alpn-01": "invalid"}, "pending_polls": 1})");
  const Call call = obtain();
  ASSERT_TRUE(call.result.ok()) << call.result.error().one_line();
  // The key authorization the HTTP-01 attempt published gives the thumbprint.
  std::string http_answer;
  std::string tls_identifier;
  for (const Seen& s : seens) {
    if (s.http01.count("order2-http-01")) http_answer = s.http01.at("order2-http-01");
    if (s.challenge) tls_identifier = acme_identifier(s.challenge->chain[0]);
    // Never both at once: one attempt at a time, each cleaned up.
    EXPECT_FALSE(s.challenge && !s.http01.empty());
    EXPECT_EQ(s.http01.count("order1-http-01"), 0u);
  }
  ASSERT_EQ(http_answer.rfind("order2-http-01.", 0), 0u) << http_answer;
  const std::string thumbprint = http_answer.substr(strlen("order2-http-01."));
  EXPECT_FALSE(thumbprint.empty());
  EXPECT_EQ(tls_identifier, digest_value("order1-tls-alpn-01." + thumbprint));
  EXPECT_EQ(settings.state->challenge_certificate.load(), nullptr);
  EXPECT_EQ(settings.state->http01("order2-http-01"), std::nullopt);
  // The empty note of an HTTP-01 success, written 0600 like the bundle.
  EXPECT_EQ(test::read_bytes(note_path()), "");
  struct stat st {};
  ASSERT_EQ(stat(pem_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ObtainAgainstFakeAuthority, AnOrderLeftPendingIsGivenUpAfterWaitsOfOneToThirtyTwoSeconds) {
  scenario(R"({"validate": {"tls-alpn-01": "pending"}})");
  const Call call = obtain();
  ASSERT_FALSE(call.result.ok());
  std::vector<int64_t> waits;
  for (auto d : clock->sleeps()) waits.push_back(d.count());
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 32000}));
  EXPECT_EQ(count(call.log, "TlsAlpn01 validation of relay.test failed: "), 1u) << call.log;
}

TEST_F(ObtainAgainstFakeAuthority, RetryAfterTakesThePlaceOfTheWaits) {
  scenario(R"({"pending_polls": 3, "retry_after": 7})");
  const Call call = obtain();
  ASSERT_TRUE(call.result.ok()) << call.result.error().one_line();
  ASSERT_FALSE(clock->sleeps().empty());
  for (auto d : clock->sleeps()) EXPECT_EQ(d.count(), 7000);
}

TEST_F(ObtainAgainstFakeAuthority, AnUnusableIssueLeavesTheOldFilesAndTriesNoOtherType) {
  struct Case {
    const char* issue;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"mismatched", "the CA issued an unusable certificate: its private key doesn't match its certificate"},
           {"no_certificate", "the CA issued an unusable certificate: it holds no certificate"},
       }) {
    SCOPED_TRACE(c.issue);
    TearDown();
    server.reset();
    std::filesystem::remove_all(settings.state_dir);
    std::filesystem::remove(server_dir.path() + "/requests.jsonl");
    SetUp();
    settings.http01 = true;
    const std::string old = test::bundle(1'700'000'000, 1'700'000'000 + 86400, kDomain);
    std::filesystem::create_directories(settings.state_dir);
    std::ofstream(pem_path()) << old;
    std::ofstream(note_path()) << "kept";
    scenario(fmt::format(R"({{"issue": "{}"}})", c.issue));
    const Call call = obtain();
    ASSERT_FALSE(call.result.ok());
    EXPECT_EQ(call.result.error().one_line().rfind(c.error, 0), 0u) << call.result.error().one_line();
    EXPECT_EQ(orders_placed(), 1u);
    EXPECT_EQ(test::read_bytes(pem_path()), old);
    EXPECT_EQ(test::read_bytes(note_path()), "kept");
    EXPECT_EQ(count(call.log, " WARN "), 0u) << call.log;
  }
}

TEST_F(ObtainAgainstFakeAuthority, ADownloadThatIsNotUtf8FailsTheAttempt) {
  scenario(R"({"issue": "not_utf8"})");
  const Call call = obtain();
  ASSERT_FALSE(call.result.ok());
  EXPECT_EQ(call.result.error().message(), "couldn't fetch the certificate");
  EXPECT_FALSE(call.result.error().causes().empty());
  EXPECT_FALSE(std::filesystem::exists(pem_path()));
}

TEST_F(ObtainAgainstFakeAuthority, AnInvalidOrderWithoutDetailIsExplainedByItsProblemDocument) {
  scenario(R"({"validate": {"tls-alpn-01": "invalid"}, "detail": {"tls-alpn-01": null}})");
  const Call call = obtain();
  ASSERT_FALSE(call.result.ok());
  const std::string text = call.result.error().one_line();
  EXPECT_EQ(text.rfind("the CA left the order Invalid: ", 0), 0u) << text;
  EXPECT_NE(text.find("urn:ietf:params:acme:error:unauthorized"), std::string::npos) << text;
}

TEST_F(ObtainAgainstFakeAuthority, TheBundleIsTheChainWithoutItsTrailingWhiteSpaceALineFeedAndTheKey) {
  scenario(R"({"chain_suffix": "\r\n\r\n \t\n"})");
  const Call call = obtain();
  ASSERT_TRUE(call.result.ok()) << call.result.error().one_line();
  const std::string file = test::read_bytes(pem_path());
  EXPECT_EQ(file.find('\r'), std::string::npos);
  const std::string joint = "-----END CERTIFICATE-----\n-----BEGIN PRIVATE KEY-----\n";
  EXPECT_EQ(count(file, joint), 1u) << file;
  EXPECT_EQ(count(file, "-----BEGIN CERTIFICATE-----"), 2u);
}

// The task as serve starts it, on the real clock: it gets a certificate,
// serves it, then waits for the renewal time until it is cancelled.
TEST_F(ObtainAgainstFakeAuthority, TheSpawnedUpkeepServesWhatItGetsAndEndsWhenCancelled) {
  settings.clock = system_clock();
  std::shared_ptr<State> state = settings.state;
  CancelToken shutdown;
  ::testing::internal::CaptureStdout();
  spawn_certificate_upkeep(*rt, settings, shutdown.child());
  settings = AcmeSettings();  // the task holds the only other reference to the state
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (state->certificate.load() == nullptr && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE(state->certificate.load(), nullptr);
  shutdown.cancel();
  while (state.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(state.use_count(), 1) << "the task didn't end";
  EXPECT_EQ(count(out, "got a TLS certificate for relay.test, which expires in 89 days") +
                count(out, "got a TLS certificate for relay.test, which expires in 90 days"),
            1u)
      << out;
  auto on_disk = load_certificate(state_dir.path() + "/acme", kDomain);
  ASSERT_TRUE(on_disk.ok() && on_disk->has_value());
  EXPECT_EQ((*on_disk)->certified_key->chain, state->certificate.load()->chain);
  EXPECT_EQ(count(out, "\n"), 2u) << out;  // the account's creation, then the certificate
}

// A directory standing where a file is to be written or deleted.
TEST_F(ObtainAgainstFakeAuthority, ACertificateFileThatCantBeWrittenFailsTheCallANoteOnlyWarns) {
  std::filesystem::create_directories(pem_path() + "/in-the-way");
  Call call = obtain();
  ASSERT_FALSE(call.result.ok());
  EXPECT_EQ(call.result.error().message(), fmt::format("couldn't write {}", pem_path()));
  EXPECT_FALSE(call.result.error().causes().empty());
  std::filesystem::remove_all(pem_path());

  // TLS-ALPN-01 works while a "note" that can't be deleted stands there.
  std::filesystem::create_directories(note_path() + "/in-the-way");
  call = obtain();
  ASSERT_TRUE(call.result.ok()) << call.result.error().one_line();
  EXPECT_EQ(count(call.log, fmt::format(" WARN kavro_relay::tls::acme: couldn't note which challenge worked in {}: ",
                                        note_path())),
            1u)
      << call.log;
  EXPECT_TRUE(std::filesystem::exists(pem_path()));
}

TEST_F(ObtainAgainstFakeAuthority, AnAbandonedCallLeavesNoAnswerAndWarnsOfNothing) {
  settings.http01 = true;
  scenario(R"({"validate": {"tls-alpn-01": "pending"}})");
  cancel_at_sleep = 1;
  const Call call = obtain();
  ASSERT_FALSE(call.result.ok());
  ASSERT_FALSE(seens.empty());
  EXPECT_NE(seens.front().challenge, nullptr);  // published while it waited
  EXPECT_EQ(settings.state->challenge_certificate.load(), nullptr);
  EXPECT_EQ(answered(), (std::vector<std::string>{"tls-alpn-01"}));  // no second type
  // The account's creation is all it logged.
  EXPECT_EQ(count(call.log, "\n"), 1u) << call.log;
  EXPECT_EQ(count(call.log, "created an ACME account with "), 1u) << call.log;
  EXPECT_FALSE(std::filesystem::exists(pem_path()));
}

}  // namespace
}  // namespace kavro::tls

