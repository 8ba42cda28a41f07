// A real ACME server on loopback for tests: pebble, with pebble-challtestsrv
// as its DNS (every name answers 127.0.0.1), on free ports of 127.0.0.1, its
// own HTTPS under a certificate made here, which SSL_CERT_FILE names for the
// test's process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/process.h"

namespace kavro::test {

struct PebbleOptions {
  // Where pebble's validator connects for HTTP-01 and TLS-ALPN-01.
  uint16_t http_port = 5002;
  uint16_t tls_port = 5001;
  // Percentage of good nonces pebble refuses as badNonce.
  int nonce_reject = 0;
  // How long the certificates it issues are valid, in seconds (none: its default of years).
  std::optional<uint64_t> certificate_validity;
};

class Pebble {
 public:
  // Starts both servers and waits until they listen. Fails (a gtest failure,
  // then none) when pebble is missing: under CI=true that is always a failure,
  // elsewhere the caller may skip.
  static std::unique_ptr<Pebble> start(const PebbleOptions& options = {});
  ~Pebble();

  // https://127.0.0.1:<port>/dir
  std::string directory_url() const;
  uint16_t acme_port() const { return acme_port_; }
  uint16_t management_port() const { return management_port_; }
  // The listener certificate (its own authority), as SSL_CERT_FILE names it.
  const std::string& ca_file() const { return ca_file_; }
  // PEM of the root pebble issues under (management /roots/0).
  std::string issuing_root() const;
  const std::string& dir() const { return dir_.path(); }

  // Whether pebble and pebble-challtestsrv are installed.
  static bool available();

 private:
  Pebble() = default;
  // One try at starting both servers on fresh ports: "" once pebble answers, else why not.
  std::string launch(const PebbleOptions& options);
  void stop_children();
  // GET under the listener certificate; the body into `body` when given.
  bool fetch(const std::string& url, std::string* body) const;
  std::string management_url() const;
  TempDir dir_;
  std::string ca_file_;
  uint16_t acme_port_ = 0;
  uint16_t management_port_ = 0;
  uint16_t dns_port_ = 0;
  uint16_t dns_management_port_ = 0;
  std::optional<Child> dns_;
  std::optional<Child> pebble_;
};

// A port on 127.0.0.1 that was free for TCP and UDP just now.
uint16_t free_port();
// A socket listening on 127.0.0.1:`port` (a gtest failure when it can't).
int listen_on(uint16_t port);

}  // namespace kavro::test
