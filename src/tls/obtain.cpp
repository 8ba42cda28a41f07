/*
 * Drives an ACME order from account to a certificate bundle on disk. The outer coroutine loads the
 * account, picks the order of challenge types from the note file and runs one complete order per
 * type until one succeeds. Each attempt publishes its answer in the shared State before telling
 * the CA to check it, then waits for the order, finalizes it and downloads the chain. The result
 * is joined with its key, parsed, written to the state directory, and only then is the note
 * brought up to date.
 */
#include "tls/obtain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/digest.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "log/log.h"
#include "tls/files.h"
#include "tls/state.h"

namespace kavro::tls {

namespace {

constexpr const char* kAcmeLog = "kavro_relay::tls::acme";

// RFC 8737's acmeIdentifier.
constexpr const char* kAcmeIdentifierOid = "1.3.6.1.5.5.7.1.31";

// The newest error in OpenSSL's queue, which it then empties.
Error openssl_error(std::string_view what) {
  // Reading the queue to its end leaves the last error in `code` and nothing behind for a later
  // call to report. With an empty queue the error has no cause attached.
  unsigned long code = 0;
  for (unsigned long e; (e = ERR_get_error()) != 0;) code = e;
  if (code == 0) return Error(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Error(std::string(what), Error(buf));
}

// "Invalid" for "invalid": how statuses are named in errors.
std::string status_name(std::string_view status) {
  std::string name(status);
  // Changes only an ASCII lower-case first letter, so an empty status or one that already starts
  // with a capital comes back as it was.
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// The chain without the white space at its end.
std::string_view without_trailing_white_space(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  // Text that is all white space returns here, so the pointer subtraction below only sees a
  // trimmed view lying inside `text`.
  if (trimmed.empty()) return text.substr(0, 0);
  // Leading white space stays, because its length is part of the offset: for " ab \n" the trimmed
  // view starts at 1 and has 2 characters, so the first 3 are kept, " ab".
  return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// Why an invalid order failed: the first challenge of the attempt's type that
// carries an error, in the order's authorizations.
Awaitable<std::optional<std::string>> invalid_reason(acme::Account& account, const acme::Order& order,
                                                     acme::ChallengeType type) {
  for (const std::string& url : order.authorizations) {
    auto authz = co_await account.authorization(url);
    // The reason is only extra detail, so a failed fetch gives it up and the caller reports the
    // order's status alone.
    if (!authz) co_return std::nullopt;
    for (const acme::Challenge& c : authz->challenges) {
      if (c.type != acme::wire_name(type) || !c.error) continue;
      co_return c.error->detail ? *c.error->detail : c.error->render();
    }
  }
  co_return std::nullopt;
}

}  // namespace

std::string http01_note_path(const AcmeSettings& settings) {
  return path_join(settings.state_dir, fmt::format("{}.http-01", settings.domain));
}

Result<std::shared_ptr<const CertifiedKey>> make_validation_certificate(std::string_view domain,
                                                                        const std::array<unsigned char, 32>& digest) {
  // Drops errors that earlier OpenSSL calls left on this thread, so that openssl_error reports a
  // cause from this function.
  ERR_clear_error();
  EVP_PKEY* raw_key = EVP_EC_gen("P-256");
  if (raw_key == nullptr) return openssl_error("couldn't make a P-256 key");
  auto certified = std::make_shared<CertifiedKey>();
  certified->key = raw_key;  // owned from here

  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  // X.509 counts versions from zero, so 2 means version 3, the one that allows the extensions
  // added below.
  if (!x || X509_set_version(x.get(), 2) != 1) return openssl_error("couldn't make the validation certificate");

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return openssl_error("couldn't make a serial number");
  // With the top bit clear the number fits in 16 bytes of DER; a first byte of 0xff, for example,
  // becomes 0x7f. With the bit set, DER would need a zero byte in front.
  serial[0] &= 0x7f;  // positive
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), &BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get())) == nullptr)
    return openssl_error("couldn't make a serial number");

  // Validators read only the name and the extension; a short validity around
  // now keeps a skewed validator clock from mattering.
  if (X509_gmtime_adj(X509_getm_notBefore(x.get()), -86400) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 86400) == nullptr)
    return openssl_error("couldn't set the validity period");
  // A fixed subject: a domain may be longer than a common name may be.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("ACME TLS-ALPN-01 validation"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), certified->key) != 1)
    return openssl_error("couldn't make the validation certificate");

  {
    std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(GENERAL_NAMES_new(), &GENERAL_NAMES_free);
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // Either allocation may have failed on its own; both free functions accept null, so one branch
    // cleans up every combination.
    if (!names || dns == nullptr || text == nullptr ||
        ASN1_STRING_set(text, domain.data(), static_cast<int>(domain.size())) != 1) {
      GENERAL_NAME_free(dns);
      ASN1_IA5STRING_free(text);
      return openssl_error("couldn't make the subject alternative name");
    }
    // Hands `text` over to `dns`, so from here freeing `dns` frees both. A successful push then
    // hands `dns` to `names`, which is why only a failed push frees it by hand.
    GENERAL_NAME_set0_value(dns, GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names.get(), dns) == 0) {
      GENERAL_NAME_free(dns);
      return openssl_error("couldn't make the subject alternative name");
    }
    // Adds an encoded copy of the names, so `names` still owns its entries and frees them at the
    // end of the block.
    if (X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
      return openssl_error("couldn't add the subject alternative name");
  }

  {
    // The extension's value is the DER of an OCTET STRING holding the digest.
    unsigned char value[2 + 32] = {0x04, 0x20};
    std::copy(digest.begin(), digest.end(), value + 2);
    // The 1 makes OpenSSL accept only the dotted number form and skip its table of names.
    std::unique_ptr<ASN1_OBJECT, decltype(&ASN1_OBJECT_free)> oid(OBJ_txt2obj(kAcmeIdentifierOid, 1),
                                                                   &ASN1_OBJECT_free);
    std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> data(ASN1_OCTET_STRING_new(),
                                                                               &ASN1_OCTET_STRING_free);
    if (!oid || !data || ASN1_OCTET_STRING_set(data.get(), value, sizeof value) != 1)
      return openssl_error("couldn't make the acmeIdentifier extension");
    // The 1 marks the extension critical. X509_add_ext below stores a copy, so `ext` is still
    // freed here.
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> ext(
        X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 1, data.get()), &X509_EXTENSION_free);
    if (!ext || X509_add_ext(x.get(), ext.get(), -1) != 1)
      return openssl_error("couldn't add the acmeIdentifier extension");
  }

  // The signature covers the names, validity, key and extensions, so signing has to come after all
  // of them are set.
  if (X509_sign(x.get(), certified->key, EVP_sha256()) <= 0)
    return openssl_error("couldn't sign the validation certificate");
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself. The bytes are copied into the
  // chain before OPENSSL_free releases it.
  const int len = i2d_X509(x.get(), &der);
  if (len <= 0) return openssl_error("couldn't encode the validation certificate");
  certified->chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return std::shared_ptr<const CertifiedKey>(std::move(certified));
}

Awaitable<Result<std::pair<std::string, std::string>>> order_certificate(const AcmeSettings& settings,
                                                                        acme::Account& account,
                                                                        acme::ChallengeType type) {
  using Chain = std::pair<std::string, std::string>;
  auto placed = co_await account.new_order(settings.domain);
  if (!placed) co_return Error("couldn't place an order", std::move(placed).error());
  acme::Order order = std::move(placed).value();

  // From here every way out, an abandoned call included, withdraws the answers.
  ChallengeCleanup cleanup(settings.state);

  for (const std::string& url : order.authorizations) {
    auto fetched = co_await account.authorization(url);
    if (!fetched) co_return std::move(fetched).error();
    const acme::Authorization& authz = *fetched;
    // An authorization the CA already holds as valid needs no new answer. If that holds for all of
    // them, the order goes straight to the poll.
    if (authz.status == "valid") continue;
    if (authz.status != "pending") co_return Error(fmt::format("the CA has the authorization {}", status_name(authz.status)));
    // Points into `fetched`, so it is good only within this pass of the loop.
    const acme::Challenge* challenge = nullptr;
    for (const acme::Challenge& c : authz.challenges) {
      if (c.type == acme::wire_name(type)) {
        challenge = &c;
        break;
      }
    }
    if (challenge == nullptr) co_return Error(fmt::format("the CA doesn't offer {}", acme::type_name(type)));
    std::string key_authorization = account.key_authorization(challenge->token);
    if (type == acme::ChallengeType::TlsAlpn01) {
      std::array<unsigned char, 32> digest{};
      // TLS-ALPN-01 puts the SHA-256 of the key authorization in the certificate, while HTTP-01
      // serves the text itself under the token.
      sha256(key_authorization, digest.data());
      auto answer = make_validation_certificate(settings.domain, digest);
      if (!answer) co_return std::move(answer).error();
      settings.state->challenge_certificate.store(std::move(answer).value());
    } else {
      settings.state->put_http01(challenge->token, std::move(key_authorization));
    }
    const std::string challenge_url = challenge->url;
    // The CA may connect as soon as it hears this, so the answer must already be published above.
    auto ready = co_await account.challenge_ready(challenge_url);
    if (!ready) co_return std::move(ready).error();
  }

  const acme::PollPolicy policy;
  // "invalid" ends the wait too, so a refused order comes back as a polled value and is turned
  // into an error below, with the CA's reason where one is found.
  std::vector<std::string> settled = {"ready", "invalid"};
  auto polled = co_await account.poll(order, std::move(settled), policy);
  if (!polled) co_return std::move(polled).error();
  order = std::move(polled).value();
  if (order.status == "invalid") {
    auto reason = co_await invalid_reason(account, order, type);
    if (reason) co_return Error(fmt::format("the CA left the order {}: {}", status_name(order.status), *reason));
    co_return Error(fmt::format("the CA left the order {}", status_name(order.status)));
  }

  auto finalized = co_await account.finalize(order);
  if (!finalized) co_return Error("couldn't finalize the order", std::move(finalized).error());
  std::string key_pem = std::move(finalized->first);
  acme::Order final_order = std::move(finalized->second);
  auto chain = co_await account.certificate_chain(std::move(final_order), policy);
  if (!chain) co_return Error("couldn't fetch the certificate", std::move(chain).error());
  // Chain first, key second. Both are plain strings, so the compiler wouldn't notice a swap, and
  // the caller builds the bundle by position.
  co_return Chain(std::move(chain).value(), std::move(key_pem));
}

Awaitable<Result<LoadedCertificate>> obtain_certificate(const AcmeSettings& settings) {
  auto loaded_account = co_await load_or_create_account(settings);
  if (!loaded_account) co_return std::move(loaded_account).error();
  std::shared_ptr<acme::Account> account = std::move(loaded_account).value();

  const std::string note = http01_note_path(settings);
  struct stat st {};
  // Only the file's presence counts, and a stat that fails for whatever reason reads as no note.
  const bool noted = ::stat(note.c_str(), &st) == 0;

  std::vector<acme::ChallengeType> types;
  // Without HTTP-01 enabled the note has no say. With it, the type that worked last goes first: a
  // note gives HTTP-01 then TLS-ALPN-01, no note the reverse.
  if (!settings.http01) types = {acme::ChallengeType::TlsAlpn01};
  else if (noted) types = {acme::ChallengeType::Http01, acme::ChallengeType::TlsAlpn01};
  else types = {acme::ChallengeType::TlsAlpn01, acme::ChallengeType::Http01};

  std::optional<Error> last_error;
  std::optional<std::pair<std::string, std::string>> issued;
  acme::ChallengeType worked = types.front();
  for (acme::ChallengeType type : types) {
    auto attempt = co_await order_certificate(settings, *account, type);
    if (attempt) {
      issued = std::move(attempt).value();
      worked = type;
      break;
    }
    // At shutdown the failure is the cancellation itself: nothing to report.
    if (settings.cancel.is_cancelled()) co_return std::move(attempt).error();
    KLOG(Warn, kAcmeLog, "{} validation of {} failed: {}", acme::type_name(type), settings.domain,
         attempt.error().one_line());
    // A later failure replaces an earlier one, so when both types fail the caller gets the second
    // error and the first is found only in the log.
    last_error = std::move(attempt).error();
  }
  // `types` is never empty, so without a certificate at least one attempt has failed and
  // `last_error` is set.
  if (!issued) co_return std::move(*last_error);

  // Leaves exactly one newline between chain and key, however many the CA sent: a chain ending in
  // "\n\n" is cut back to its last PEM line, then one "\n" is added.
  std::string bundle(without_trailing_white_space(issued->first));
  bundle += '\n';
  bundle += issued->second;
  // Parsing comes before the write, so a bundle that doesn't load never replaces the file from an
  // earlier run.
  auto parsed = parse_certificate_bundle(bundle);
  if (!parsed) co_return Error("the CA issued an unusable certificate", std::move(parsed).error());

  const std::string pem_path = path_join(settings.state_dir, fmt::format("{}.pem", settings.domain));
  if (Status written = write_file_atomically(pem_path, bundle); !written)
    co_return Error(fmt::format("couldn't write {}", pem_path), std::move(written).error());

  Status noted_now;
  // The note is touched only when it disagrees with what worked: HTTP-01 with a note already
  // there, or TLS-ALPN-01 with none, changes nothing.
  if (worked == acme::ChallengeType::Http01 && !noted) {
    noted_now = write_file_atomically(note, "");
  } else if (worked == acme::ChallengeType::TlsAlpn01 && noted) {
    // ENOENT means the note went away after the stat above, which is the wanted result.
    if (::unlink(note.c_str()) != 0 && errno != ENOENT) noted_now = Error::from_errno(errno);
  }
  // The bundle is already on disk, so a failed note is only logged; its cost is the order in which
  // the next run tries the types.
  if (!noted_now) {
    const Error e(fmt::format("couldn't note which challenge worked in {}", note), std::move(noted_now).error());
    KLOG(Warn, kAcmeLog, "{}", e.one_line());
  }
  co_return std::move(parsed).value();
}

}  // namespace kavro::tls
