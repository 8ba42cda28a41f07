// Obtaining a certificate: the TLS-ALPN-01 validation certificate read back
// by OpenSSL, and whole calls against a scripted ACME authority
// (tests/fake_acme.py) for what a real one can't be made to do.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "support/process.h"
#include "tls/obtain.h"

namespace kavro::tls {
namespace {

std::unique_ptr<X509, decltype(&X509_free)> parse_der(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return {d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free};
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

}  // namespace
}  // namespace kavro::tls
