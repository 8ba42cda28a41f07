// Keys and certificates made with OpenSSL for the tests of certificate files.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace kavro::test {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

inline Key ec_key(const char* curve = "P-256") { return Key(EVP_EC_gen(curve), &EVP_PKEY_free); }
inline Key rsa_key() { return Key(EVP_RSA_gen(2048), &EVP_PKEY_free); }
inline Key ed25519_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free); }
inline Key x25519_key() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), &EVP_PKEY_free); }

inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

// A certificate for `subject` (a name and its key), signed by `issuer_key`.
inline std::string certificate_pem(EVP_PKEY* subject_key, EVP_PKEY* issuer_key, int64_t not_before,
                                   int64_t not_after, const char* name = "relay.example.com") {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(not_after));
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(x, subject);
  X509_set_pubkey(x, subject_key);
  // Ed25519 signs without a separate digest.
  X509_sign(x, issuer_key, EVP_PKEY_get_base_id(issuer_key) == EVP_PKEY_ED25519 ? nullptr : EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  X509_free(x);
  return bio_text(bio);
}

// The key as PKCS#8 ("PRIVATE KEY").
inline std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

// The key in its type's own form: "RSA PRIVATE KEY" (PKCS#1) or "EC PRIVATE KEY" (SEC1).
inline std::string traditional_key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return bio_text(bio);
}

// A self-signed leaf with a new P-256 key, then the key: a bundle as the
// relay stores it.
inline std::string bundle(int64_t not_before, int64_t not_after, const char* name = "relay.example.com") {
  Key key = ec_key();
  return certificate_pem(key.get(), key.get(), not_before, not_after, name) + key_pem(key.get());
}

}  // namespace kavro::test
