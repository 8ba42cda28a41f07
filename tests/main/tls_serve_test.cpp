// The relay with TLS on, as the real binary runs it, against pebble on
// loopback: pebble validates on the relay's own listeners (its tlsPort the
// relay's bind port, its httpPort the plain-HTTP one) and resolves every name
// to 127.0.0.1, so the relay is "relay.test" to it and to the clients here.
// Issuance by TLS-ALPN-01, HTTP-01 when that fails, the account kept across
// restarts, renewal while serving, a stop mid-order, and curl, openssl and
// nostr-tools as clients over TLS.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/node_script.h"
#include "support/pebble.h"
#include "support/process.h"
#include "support/paths.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using test::Outcome;
using test::TempDir;

const std::string kBinary = test::relay_binary();
const std::string kDomain = "relay.test";

// Under CI=true a missing tool fails the test; elsewhere it skips it.
#define REQUIRE_TOOL(name)                                                                      \
  do {                                                                                          \
    if (test::run_command("command -v " name " >/dev/null 2>&1 && echo yes").out.empty()) {     \
      if (test::on_ci()) FAIL() << name " is not installed";                                    \
      GTEST_SKIP() << name " is not installed";                                                 \
    }                                                                                           \
  } while (0)

#define START_PEBBLE(options)                                                   \
  do {                                                                          \
    if (!start_pebble(options)) GTEST_SKIP() << "pebble is not installed or didn't start"; \
  } while (0)

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// The names in a directory, without "." and "..".
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The last message of the log, without its time stamp.
std::string last_message(const std::string& out) {
  std::string text = out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t start = text.rfind('\n');
  std::string line = start == std::string::npos ? text : text.substr(start + 1);
  const size_t z = line.find("Z ");
  if (z != std::string::npos) line = line.substr(z + 2);
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  return line;
}

class TlsServe : public testing::Test {
 protected:
  void SetUp() override {
    port_ = test::free_port();
    http_port_ = test::free_port();
    home_ = t_.mkdir("home");
  }

  // Pebble validating on the relay's ports unless the options say otherwise.
  bool start_pebble(test::PebbleOptions options) {
    if (options.tls_port == 0) options.tls_port = port_;
    if (options.http_port == 0) options.http_port = http_port_;
    pebble_ = test::Pebble::start(options);
    return pebble_ != nullptr;
  }
  static test::PebbleOptions on_relay_ports() {
    test::PebbleOptions options;
    options.tls_port = 0;
    options.http_port = 0;
    return options;
  }

  // With `http_bind` false, tls.http_bind is "" (no plain listener, so no HTTP-01).
  void write_config(bool http_bind, const std::string& tls_extra = "") {
    std::string config = "url = \"wss://" + kDomain + "/\"\n" +                         //
                         "bind = \"127.0.0.1:" + std::to_string(port_) + "\"\n" +      //
                         "metrics_bind = \"\"\n" +                                       //
                         "data_dir = \"data\"\n" +                                       //
                         "[tls]\nenabled = true\n" +                                     //
                         "directory = \"" + (pebble_ ? pebble_->directory_url() : "") + "\"\n" +
                         "http_bind = \"" + (http_bind ? "127.0.0.1:" + std::to_string(http_port_) : "") + "\"\n" +
                         tls_extra;
    t_.write("c.toml", config);
  }

  test::Command command() const {
    test::Command c;
    c.argv = {kBinary, "-c", "c.toml", "serve"};
    c.env = {{"NO_COLOR", "1"}, {"HOME", home_}};
    // The relay's ACME client trusts pebble's own HTTPS listener.
    if (pebble_) c.env["SSL_CERT_FILE"] = pebble_->ca_file();
    c.cwd = t_.path();
    return c;
  }

  test::Child start() { return test::Child::start(command()); }

  // Waits for the relay to log that it got a certificate.
  static bool got_certificate(test::Child& relay) {
    return relay.wait_for_out("got a TLS certificate for " + kDomain + ", which expires in ", 30s);
  }

  // SIGTERM, then a clean exit whose last line is "shut down".
  static Outcome stop(test::Child& relay) {
    relay.kill(SIGTERM);
    Outcome o = relay.wait(30s);
    EXPECT_EQ(o.status, 0) << o.err << o.out;
    EXPECT_EQ(last_message(o.out), "INFO kavro_relay: shut down") << o.out;
    return o;
  }

  // The ACME state directory: the one directory under tls.
  std::string state_dir() const {
    const std::string tls = t_.path() + "/data/tls";
    const auto names = names_in(tls);
    EXPECT_EQ(names.size(), 1u) << "under " << tls;
    return names.empty() ? tls : tls + "/" + names.front();
  }
  std::string pem_path() const { return state_dir() + "/" + kDomain + ".pem"; }
  std::string note_path() const { return state_dir() + "/" + kDomain + ".http-01"; }

  // Pebble's issuing root, in a file for curl, openssl and node.
  std::string root_file() {
    if (root_file_.empty()) root_file_ = t_.write("root.pem", pebble_->issuing_root());
    return root_file_;
  }

  // The serial of the leaf the relay serves now, as openssl s_client sees it
  // (checked against pebble's root); empty when the handshake or check failed.
  // `alpn` is s_client's -alpn option, none when empty.
  std::string served_serial(const std::string& alpn = "http/1.1") {
    const test::ScriptRun run = test::run_command(
        "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " -servername " + kDomain +
        (alpn.empty() ? "" : " -alpn " + alpn) + " -verify_return_error -verify_hostname " + kDomain +
        " -CAfile '" + root_file() + "' </dev/null 2>/dev/null | openssl x509 -noout -serial 2>/dev/null");
    return run.status == 0 ? run.out : "";
  }

  // curl against the relay's TLS listener as relay.test, trusting pebble's root.
  test::ScriptRun curl_https(const std::string& args) {
    return test::run_command("curl -sS --max-time 10 --resolve " + kDomain + ":" + std::to_string(port_) +
                             ":127.0.0.1 --cacert '" + root_file() + "' " + args + " 2>&1");
  }
  std::string https_url(const std::string& path) const {
    return "https://" + kDomain + ":" + std::to_string(port_) + path;
  }

  TempDir t_;
  std::string home_;
  uint16_t port_ = 0;
  uint16_t http_port_ = 0;
  std::unique_ptr<test::Pebble> pebble_;
  std::string root_file_;
};

TEST_F(TlsServe, TlsAlpn01IssuesTheCertificateThatCurlOpensslAndNostrToolsThenUse) {
  REQUIRE_TOOL("curl");
  REQUIRE_TOOL("openssl");
  START_PEBBLE(on_relay_ports());
  write_config(true);
  auto relay = start();
  ASSERT_TRUE(got_certificate(relay)) << relay.out_so_far() << relay.err_so_far();
  const std::string out = relay.out_so_far();
  const std::string address = "127.0.0.1:" + std::to_string(port_);
  EXPECT_TRUE(contains(out, "INFO kavro_relay: listening on wss://" + address)) << out;
  EXPECT_TRUE(contains(out, "INFO kavro_relay: redirecting http://127.0.0.1:" + std::to_string(http_port_) +
                                " to HTTPS"))
      << out;
  EXPECT_TRUE(contains(out, "no TLS certificate for " + kDomain + " yet; asking " + pebble_->directory_url() +
                                " for one"))
      << out;
  EXPECT_EQ(count(out, "created an ACME account"), 1u) << out;
  // TLS-ALPN-01, tried first, did it alone: nothing failed and HTTP-01 isn't noted.
  EXPECT_FALSE(contains(out, "validation of " + kDomain + " failed")) << out;
  EXPECT_FALSE(exists(note_path()));
  EXPECT_TRUE(exists(pem_path()));

  {
    SCOPED_TRACE("the leaf, checked with pebble's root, with ALPN http/1.1 and without ALPN");
    const std::string serial = served_serial();
    EXPECT_NE(serial, "");
    EXPECT_EQ(served_serial(""), serial);
  }
  {
    SCOPED_TRACE("NIP-11 over https");
    const auto got = curl_https("-H 'Accept: application/nostr+json' " + https_url("/"));
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(contains(got.out, "\"supported_nips\"")) << got.out;
  }
  {
    SCOPED_TRACE("the plain listener's redirect");
    const auto got = test::run_command("curl -sS -i --max-time 10 'http://127.0.0.1:" + std::to_string(http_port_) +
                                       "/x?y' 2>&1");
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_TRUE(got.out.starts_with("HTTP/1.1 308")) << got.out;
    EXPECT_TRUE(contains(got.out, "\r\nlocation: https://" + kDomain + "/x?y\r\n") ||
                contains(got.out, "\r\nLocation: https://" + kDomain + "/x?y\r\n"))
        << got.out;
  }
  {
    SCOPED_TRACE("nostr-tools over wss");
    ::setenv("NODE_EXTRA_CA_CERTS", root_file().c_str(), 1);
    const auto run = test::run_e2e_script("wss_client.mjs wss://" + kDomain + ":" + std::to_string(port_) + "/");
    ::unsetenv("NODE_EXTRA_CA_CERTS");
    if (run.unavailable.empty()) {
      EXPECT_EQ(run.status, 0) << run.out;
      EXPECT_EQ(run.out, "ok \nevent over tls\neose 1\n");
    } else if (test::on_ci()) {
      ADD_FAILURE() << run.unavailable;
    }
  }
  const Outcome o = stop(relay);
  EXPECT_FALSE(contains(o.out, "ERROR")) << o.out;
}

TEST_F(TlsServe, TheAccountIsKeptAcrossRestartsAndUsedForTheNextOrder) {
  REQUIRE_TOOL("openssl");
  START_PEBBLE(on_relay_ports());
  // No plain listener: TLS-ALPN-01 is the only way.
  write_config(false);
  std::string account;
  {
    auto relay = start();
    ASSERT_TRUE(got_certificate(relay)) << relay.out_so_far() << relay.err_so_far();
    const Outcome o = stop(relay);
    EXPECT_EQ(count(o.out, "created an ACME account"), 1u) << o.out;
    EXPECT_FALSE(contains(o.out, "redirecting http://")) << o.out;
    account = test::read_bytes(state_dir() + "/account.json");
    ASSERT_FALSE(account.empty());
  }
  {
    SCOPED_TRACE("restarted with the certificate on disk: served, nothing ordered");
    auto relay = start();
    ASSERT_TRUE(relay.wait_for_out("loaded the TLS certificate for " + kDomain + ", which expires in ", 30s))
        << relay.out_so_far();
    ASSERT_TRUE(relay.wait_for_out("listening on wss://", 30s)) << relay.out_so_far();
    std::string serial;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (serial.empty() && std::chrono::steady_clock::now() < until && relay.running()) {
      serial = served_serial();
      if (serial.empty()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(serial, "");
    const Outcome o = stop(relay);
    EXPECT_FALSE(contains(o.out, "got a TLS certificate")) << o.out;
    EXPECT_FALSE(contains(o.out, "created an ACME account")) << o.out;
  }
  {
    SCOPED_TRACE("restarted without the certificate: a new order on the same account");
    ASSERT_EQ(::unlink(pem_path().c_str()), 0);
    auto relay = start();
    ASSERT_TRUE(got_certificate(relay)) << relay.out_so_far() << relay.err_so_far();
    const Outcome o = stop(relay);
    EXPECT_FALSE(contains(o.out, "created an ACME account")) << o.out;
    EXPECT_EQ(test::read_bytes(state_dir() + "/account.json"), account);
  }
}

TEST_F(TlsServe, Http01IsUsedWhenTlsAlpn01FailsAndIsTriedFirstOnTheNextStart) {
  // Pebble's TLS-ALPN-01 validation goes to a port where nobody listens.
  test::PebbleOptions options = on_relay_ports();
  options.tls_port = test::free_port();
  START_PEBBLE(options);
  write_config(true);
  {
    auto relay = start();
    ASSERT_TRUE(got_certificate(relay)) << relay.out_so_far() << relay.err_so_far();
    const Outcome o = stop(relay);
    EXPECT_EQ(count(o.out, "TlsAlpn01 validation of " + kDomain + " failed"), 1u) << o.out;
    EXPECT_TRUE(exists(note_path())) << "no " << note_path();
  }
  {
    SCOPED_TRACE("the next order");
    ASSERT_EQ(::unlink(pem_path().c_str()), 0);
    auto relay = start();
    ASSERT_TRUE(got_certificate(relay)) << relay.out_so_far() << relay.err_so_far();
    const Outcome o = stop(relay);
    // HTTP-01 went first and worked, so TLS-ALPN-01 was never tried.
    EXPECT_FALSE(contains(o.out, "validation of " + kDomain + " failed")) << o.out;
    EXPECT_TRUE(exists(note_path()));
  }
}

TEST_F(TlsServe, AShortLivedCertificateIsRenewedAndServedWithoutARestart) {
  REQUIRE_TOOL("openssl");
  test::PebbleOptions options = on_relay_ports();
  // Renewed a third of its lifetime before it ends: 6 s after it is issued.
  options.certificate_validity = 9;
  START_PEBBLE(options);
  write_config(false);
  auto relay = start();
  ASSERT_TRUE(got_certificate(relay)) << relay.out_so_far() << relay.err_so_far();
  std::string first;
  for (int i = 0; i < 50 && first.empty(); ++i) {
    first = served_serial();
    if (first.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(first, "");
  std::string now = first;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (now == first && std::chrono::steady_clock::now() < until && relay.running()) {
    std::this_thread::sleep_for(250ms);
    const std::string seen = served_serial();
    if (!seen.empty()) now = seen;
  }
  EXPECT_NE(now, first) << "still serving " << first << relay.out_so_far();
  const Outcome o = stop(relay);
  EXPECT_GE(count(o.out, "got a TLS certificate for " + kDomain), 2u) << o.out;
  EXPECT_FALSE(contains(o.out, "already due for renewal")) << o.out;
}

TEST_F(TlsServe, ASigtermMidOrderEndsTheRelayCleanlyAndLeavesNoChallengeBehind) {
  REQUIRE_TOOL("openssl");
  // Pebble's validator connects to a socket that never answers, so the order
  // stays pending while the relay waits on it.
  test::PebbleOptions options = on_relay_ports();
  options.tls_port = test::free_port();
  const int silent = test::listen_on(options.tls_port);
  START_PEBBLE(options);
  write_config(false);
  auto relay = start();
  // The validator's connection shows the challenge was answered, and the
  // relay's own listener shows the validation certificate (its critical
  // acmeIdentifier extension) to "acme-tls/1".
  pollfd p{silent, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 30000), 1) << relay.out_so_far() << relay.err_so_far();
  const test::ScriptRun challenge = test::run_command(
      "openssl s_client -connect 127.0.0.1:" + std::to_string(port_) + " -servername " + kDomain +
      " -alpn acme-tls/1 </dev/null 2>/dev/null | openssl x509 -noout -text 2>&1");
  EXPECT_TRUE(contains(challenge.out, "1.3.6.1.5.5.7.1.31: critical")) << challenge.out;
  EXPECT_TRUE(contains(challenge.out, "DNS:" + kDomain)) << challenge.out;
  const auto asked = std::chrono::steady_clock::now();
  const Outcome o = stop(relay);
  ::close(silent);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << "the stop waited for the authority";
  EXPECT_FALSE(contains(o.out, "got a TLS certificate")) << o.out;
  EXPECT_FALSE(contains(o.out, "couldn't get a TLS certificate")) << o.out;
  EXPECT_FALSE(contains(o.out, "validation of")) << o.out;
  // Only the account is kept: no certificate, note or half-written file.
  EXPECT_EQ(names_in(state_dir()), std::vector<std::string>{"account.json"});
}

TEST_F(TlsServe, StartUpStopsWhenThePlainListenerOrTheStateDirectoryCantBeHad) {
  // Nothing here reaches an authority: both end before the upkeep starts.
  const int taken = test::listen_on(http_port_);
  struct Case {
    std::string name, directory;
    bool http_bind;
    std::string error;
  };
  const Case cases[] = {
      {"the plain-HTTP port is taken", "https://127.0.0.1:1/dir", true,
       "Error: couldn't listen on 127.0.0.1:" + std::to_string(http_port_) + "\n"},
      {"the directory's host names no directory", "https://../dir", false,
       "Error: not a valid ACME directory URL: https://../dir\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_.write("c.toml", "url = \"wss://" + kDomain + "/\"\nbind = \"127.0.0.1:" + std::to_string(port_) +
                           "\"\nmetrics_bind = \"\"\ndata_dir = \"data\"\n[tls]\nenabled = true\ndirectory = \"" +
                           c.directory + "\"\nhttp_bind = \"" +
                           (c.http_bind ? "127.0.0.1:" + std::to_string(http_port_) : "") + "\"\n");
    const Outcome o = test::run(command());
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_TRUE(o.err.starts_with(c.error)) << o.err;
    EXPECT_FALSE(contains(o.out, "redirecting")) << o.out;
    EXPECT_FALSE(contains(o.out, "the relay's pubkey")) << o.out;
  }
  ::close(taken);
}

}  // namespace
}  // namespace kavro
