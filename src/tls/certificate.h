// The certificates the relay keeps per ACME certificate authority: where they
// live, and reading one back with the validity period of its leaf.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kavro::tls {

// A chain (leaf first, each certificate in DER) with the private key of its
// leaf, which it owns.
struct CertifiedKey {
  std::vector<std::string> chain;
  EVP_PKEY* key = nullptr;

  CertifiedKey() = default;
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;
};

struct LoadedCertificate {
  // Shared, so that a listener can keep serving it while a newer one replaces it.
  std::shared_ptr<const CertifiedKey> certified_key;
  int64_t not_before = 0;  // the leaf's, Unix seconds
  int64_t not_after = 0;
};

// `tls_dir` joined with the directory URL's host ("host_port" when the URL
// names a port other than its scheme's default). Creates nothing.
Result<std::string> acme_state_dir(std::string_view tls_dir, std::string_view directory_url);

// The whole file; none when it doesn't exist; "couldn't read {}" otherwise.
Result<std::optional<std::string>> read_file_if_exists(const std::string& path);

// PEM text holding "CERTIFICATE" blocks (leaf first) and a private key that
// belongs to the leaf; the first failed check is the error.
Result<LoadedCertificate> parse_certificate_bundle(std::string_view pem);

// "{domain}.pem" in the state directory: none when absent, else the parsed
// bundle, a failed check under "{} is not a usable certificate".
Result<std::optional<LoadedCertificate>> load_certificate(std::string_view state_dir, std::string_view domain);

// The wall clock in whole Unix seconds, held within 0 and 2^32 - 1.
int64_t now_seconds();

// Whole days from `now` (Unix seconds) to `not_after`, never below 0.
uint64_t days_left(int64_t not_after, int64_t now);
// The same from the wall clock.
uint64_t days_left(int64_t not_after);

}  // namespace kavro::tls
