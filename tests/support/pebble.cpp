/*
 * Brings up pebble and its DNS helper as child processes for a test and takes them down again.
 * start() makes a self-signed listener certificate, then calls launch() up to 8 times; each
 * attempt picks four ports, writes a config from the package's example, starts the DNS server
 * before pebble and polls until pebble answers over HTTPS. launch() reports by string, empty for
 * success, and start() reads it to choose between returning, retrying and failing. The certificate
 * must exist before launch(), since both the config and fetch() use it.
 */
#include "support/pebble.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/free_port.h"

namespace kavro::test {

namespace {

const char* kPebble = "/usr/bin/pebble";
const char* kChallSrv = "/usr/bin/pebble-challtestsrv";
const char* kExampleConfig = "/usr/share/doc/pebble/examples/pebble-config.json";

// The socket is closed again at once, so a true result holds only for the moment of the call.
bool can_bind(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  const sockaddr_in a = loopback_address(port);
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool tcp_listening(uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool wait_listening(Child& child, uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (tcp_listening(port)) return true;
    // A child that has ended will never listen, so this returns without using up the 20 seconds.
    if (!child.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The write callback for curl, which treats a return value other than size * n as an error and
// aborts the transfer.
size_t append_body(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int listen_on(uint16_t port) {
  const int fd = listen_on_loopback(port);
  if (fd < 0) ADD_FAILURE() << "couldn't listen on 127.0.0.1:" << port;
  return fd;
}

uint16_t free_port() {
  // A number free for TCP may be taken for UDP, so this asks again until one port passes both; 0
  // counts as no port.
  for (;;) {
    const uint16_t port = free_tcp_port();
    if (port != 0 && can_bind(SOCK_DGRAM, port)) return port;
  }
}

bool Pebble::available() { return ::access(kPebble, X_OK) == 0 && ::access(kChallSrv, X_OK) == 0; }

std::unique_ptr<Pebble> Pebble::start(const PebbleOptions& options) {
  if (!available()) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") ADD_FAILURE() << "pebble is not installed (CI=true)";
    return nullptr;
  }
  // The constructor is private, which puts it out of reach of std::make_unique.
  std::unique_ptr<Pebble> p(new Pebble());
  const std::string& d = p->dir_.path();
  p->ca_file_ = d + "/cert.pem";
  const Outcome made = run({.argv = {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", d + "/key.pem", "-out",
                                     p->ca_file_, "-days", "2", "-subj", "/CN=pebble test listener", "-addext",
                                     "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                            .env = {{"PATH", "/usr/bin:/bin"}}});
  if (made.status != 0) {
    ADD_FAILURE() << "openssl req failed: " << made.err;
    return nullptr;
  }
  // A free port can be taken by a test running beside this one before pebble
  // binds it: that attempt ends with "address already in use" and the next one
  // takes fresh ports.
  std::string why;
  for (int attempt = 0; attempt < 8; ++attempt) {
    why = p->launch(options);
    if (why.empty()) {
      // The client under test trusts pebble's listener through OpenSSL's default paths.
      ::setenv("SSL_CERT_FILE", p->ca_file_.c_str(), 1);
      return p;
    }
    p->stop_children();
    // Only a lost port is worth another attempt; any other reason would come back, so it ends the
    // loop and is reported below.
    if (why.find("address already in use") == std::string::npos) break;
  }
  ADD_FAILURE() << why;
  return nullptr;
}

// The DNS server has to listen before pebble starts, because pebble gets its address on the
// command line. Every failure message carries the output of the child concerned, and start()
// searches that text for the port conflict.
std::string Pebble::launch(const PebbleOptions& options) {
  const std::string& d = dir_.path();
  acme_port_ = free_port();
  management_port_ = free_port();
  dns_port_ = free_port();
  dns_management_port_ = free_port();

  // The package's example, pointed at loopback and the files made here.
  std::string config = read_bytes(kExampleConfig);
  // Replaces a quoted string or a number after the key, and leaves the text unchanged when the key
  // isn't found. The value goes in as raw JSON, so strings bring their own quotes: set("httpPort",
  // "5002") turns `"httpPort": 80` into `"httpPort": 5002`.
  const auto set = [&](const std::string& key, const std::string& value) {
    config = std::regex_replace(config, std::regex("\"" + key + "\": *(\"[^\"]*\"|[0-9]+)"),
                                "\"" + key + "\": " + value);
  };
  set("listenAddress", "\"127.0.0.1:" + std::to_string(acme_port_) + "\"");
  set("managementListenAddress", "\"127.0.0.1:" + std::to_string(management_port_) + "\"");
  set("certificate", "\"" + ca_file_ + "\"");
  set("privateKey", "\"" + d + "/key.pem\"");
  set("httpPort", std::to_string(options.http_port));
  set("tlsPort", std::to_string(options.tls_port));
  if (options.certificate_validity) {
    // `$&` stands for the whole match, so `"tlsPort": 5001` stays as it is and the validity entry
    // is added right after it.
    config = std::regex_replace(config, std::regex("\"tlsPort\": *[0-9]+"),
                                "$&,\n    \"certificateValidityPeriod\": " +
                                    std::to_string(*options.certificate_validity));
  }
  const std::string config_path = dir_.write("pebble-config.json", config);

  dns_.emplace(Child::start(
      {.argv = {kChallSrv, "-dns01", "127.0.0.1:" + std::to_string(dns_port_), "-defaultIPv4", "127.0.0.1",
                "-defaultIPv6", "", "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                "127.0.0.1:" + std::to_string(dns_management_port_)},
       .env = {{"PATH", "/usr/bin:/bin"}}}));
  if (!wait_listening(*dns_, dns_management_port_)) {
    return "pebble-challtestsrv didn't start: " + dns_->err_so_far() + dns_->out_so_far();
  }
  pebble_.emplace(Child::start(
      {.argv = {kPebble, "-config", config_path, "-dnsserver", "127.0.0.1:" + std::to_string(dns_port_)},
       .env = {{"PATH", "/usr/bin:/bin"},
               {"PEBBLE_VA_NOSLEEP", "1"},
               {"PEBBLE_WFE_NONCEREJECT", std::to_string(options.nonce_reject)},
               {"PEBBLE_AUTHZREUSE", "0"}}}));
  // Answers under the certificate made here, so a stranger on a port can't pass for pebble.
  const auto answers = [&] {
    // The ACME and management listeners are separate ports, so one answering doesn't show that the
    // other is up.
    return fetch(directory_url(), nullptr) && fetch(management_url() + "/roots/0", nullptr);
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!answers()) {
    if (!pebble_->running() || std::chrono::steady_clock::now() >= deadline) {
      return "pebble didn't start: " + pebble_->err_so_far() + pebble_->out_so_far();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Pebble can answer although its DNS server has ended in the meantime, so that is checked once
  // more before reporting success.
  if (!dns_->running()) return "pebble-challtestsrv ended: " + dns_->err_so_far() + dns_->out_so_far();
  return "";
}

void Pebble::stop_children() {
  // Pebble goes first, while its DNS server is still there. Each child gets SIGTERM and up to 5
  // seconds, after which wait() kills it.
  for (auto* c : {&pebble_, &dns_})
    if (*c) {
      (*c)->kill(SIGTERM);
      (*c)->wait(std::chrono::seconds(5));
      // This also deletes the child's output files, which is why launch() copies their text into
      // its message beforehand.
      c->reset();
    }
}

bool Pebble::fetch(const std::string& url, std::string* body) const {
  std::string ignored;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  // Makes an HTTP status of 400 or above a failure, so an error page doesn't count as an answer.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body != nullptr ? body : &ignored);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return rc == CURLE_OK;
}

Pebble::~Pebble() { stop_children(); }

std::string Pebble::directory_url() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }

std::string Pebble::management_url() const { return "https://127.0.0.1:" + std::to_string(management_port_); }

std::string Pebble::issuing_root() const {
  std::string body;
  if (!fetch(management_url() + "/roots/0", &body)) ADD_FAILURE() << "couldn't fetch pebble's root";
  return body;
}

}  // namespace kavro::test
