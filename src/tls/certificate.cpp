/*
 * Works out where an ACME authority's state lives on disk, and turns a PEM file holding a
 * certificate chain and its private key into a checked LoadedCertificate. load_certificate builds
 * the path, reads the file through read_file_if_exists and passes the text to
 * parse_certificate_bundle, which splits it into blocks, decodes the leaf and the key and compares
 * their public halves. A missing file travels as an empty optional, apart from the errors.
 * Validity times and the day counts are Unix seconds. Reasons for OpenSSL failures come from the
 * thread's error queue, so that queue is cleared before parsing and drained when reported.
 */
#include "tls/certificate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <ctime>

#include <fmt/format.h>
#include <idn2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/base64.h"
#include "base/paths.h"
#include "base/url.h"
#include "base/whole_file.h"
#include "log/log.h"
#include "tls/openssl_error.h"

namespace kavro::tls {

namespace {

// The host as WHATWG URL parsing serialises it: IPv4 in dotted decimal, IPv6
// with its longest run of two or more zero groups compressed, an international
// domain in its ASCII form.
Result<std::string> normalised_host(const Url& url) {
  if (url.host_kind == Url::HostKind::Ipv4) {
    in_addr a{};
    // inet_aton takes the same hex, octal and short forms the URL parser does.
    if (inet_aton(url.host.c_str(), &a) == 0) return Error("the IPv4 address can't be read");
    char buf[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &a, buf, sizeof buf));
  }
  if (url.host_kind == Url::HostKind::Ipv6) {
    // The host carries its square brackets here, and inet_pton doesn't accept them: "[::1]"
    // becomes "::1".
    const std::string inner = url.host.substr(1, url.host.size() - 2);
    uint8_t b[16];
    if (inet_pton(AF_INET6, inner.c_str(), b) != 1) return Error("the IPv6 address can't be read");
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // Starting the length at 1 keeps a lone zero group from being compressed, and the strict
    // comparison below keeps the first of two equal runs. For 1:0:0:2:0:0:3:4 this gives best = 1
    // and best_len = 2; with no such run best stays -1 and matches no index.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      if (j - i > best_len) best = i, best_len = j - i;
      // Steps over a non-zero group, or jumps to the end of the zero run just measured.
      i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        // A group before the run has already written one colon, so a single one completes the
        // pair; a run at the start has to write both. 2001:db8::1 is built as "2001:", "db8:",
        // ":", "1".
        out += i == 0 ? "::" : ":";
        // The loop's own increment adds the last step past the run.
        i += best_len - 1;
        continue;
      }
      out += fmt::format("{:x}", g[i]);
      if (i < 7) out += ':';
    }
    return out + "]";
  }
  bool ascii = true;
  for (unsigned char c : url.host) ascii = ascii && c < 0x80;
  // An ASCII name is only lower-cased, unless a label claims to be punycode,
  // which must then decode.
  const bool punycode = url.host.rfind("xn--", 0) == 0 || url.host.find(".xn--") != std::string::npos;
  if (ascii && !punycode) return url.host;
  char* out = nullptr;
  // Nontransitional processing encodes letters such as the German sharp s as themselves instead of
  // mapping them to "ss", which would name another domain. The result is allocated by libidn2 and
  // has to go back through idn2_free.
  const int rc = idn2_to_ascii_8z(url.host.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return Error(fmt::format("its host is no valid international domain name: {}", idn2_strerror(rc)));
  std::string host(out);
  idn2_free(out);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The ASCII form is parsed again as a host: it may spell an IPv4 address
  // (full-width digits) or hold what no host may.
  auto again = parse_url(fmt::format("https://{}/", host));
  if (!again || again->host_kind == Url::HostKind::Ipv6 || again->port)
    return Error("its host is no valid international domain name");
  // The recursion is one level deep, since the IPv4 branch returns directly.
  if (again->host_kind == Url::HostKind::Ipv4) return normalised_host(*again);
  return host;
}

// One block of RFC 7468 text: its label and the bytes of its body.
struct PemBlock {
  std::string label;
  std::string der;
  // The bytes may be a private key, so they are wiped on destruction. Declaring a destructor
  // suppresses the implicit moves, hence the defaulted ones below; those in turn delete copying,
  // so blocks can be moved but not copied.
  ~PemBlock() { OPENSSL_cleanse(der.data(), der.size()); }
  PemBlock() = default;
  PemBlock(PemBlock&&) = default;
  PemBlock& operator=(PemBlock&&) = default;
};

// Lets files with CRLF line ends or trailing blanks match as boundaries. Leading blanks stay, so
// an indented boundary line isn't recognised.
std::string_view trim_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

// The label of a "-----BEGIN label-----" (or END) line, none when it is no such line.
std::optional<std::string_view> boundary_label(std::string_view line, std::string_view word) {
  line = trim_line_end(line);
  const std::string prefix = fmt::format("-----{} ", word);
  // The length test comes first so that the prefix and the closing dashes can't overlap and the
  // substr calls stay in range. "-----BEGIN -----" just passes, with an empty label.
  if (line.size() < prefix.size() + 5 || line.substr(0, prefix.size()) != prefix ||
      line.substr(line.size() - 5) != "-----")
    return std::nullopt;
  return line.substr(prefix.size(), line.size() - prefix.size() - 5);
}

// Every block in file order; text outside blocks is skipped. A block that
// never ends, a begin line inside a block, an end line of another label or a
// body that isn't Base64 makes the whole text unreadable.
Result<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::optional<PemBlock> open;
  std::string body;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // A last line without a line feed consumes the rest of the text, which ends the loop.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++line_no;
    if (!open) {
      if (auto label = boundary_label(line, "BEGIN")) {
        open.emplace();
        open->label = std::string(*label);
        body.clear();
      }
      continue;
    }
    if (boundary_label(line, "BEGIN")) return Error(fmt::format("a begin line inside a block at line {}", line_no));
    if (auto label = boundary_label(line, "END")) {
      if (*label != open->label)
        return Error(fmt::format("the block {} ends as {} at line {}", open->label, *label, line_no));
      auto der = base64_decode_canonical(body);
      OPENSSL_cleanse(body.data(), body.size());
      if (!der) return Error(fmt::format("the body of the block ending at line {} isn't Base64", line_no));
      open->der = std::move(*der);
      blocks.push_back(std::move(*open));
      open.reset();
      continue;
    }
    // The lines are joined without their blanks and decoded as one at the end line. Header lines
    // inside a block, as in old encrypted keys, land in the body too, and their colon makes the
    // decoding fail.
    for (char c : line)
      if (c != ' ' && c != '\t' && c != '\r') body.push_back(c);
  }
  OPENSSL_cleanse(body.data(), body.size());
  if (open) return Error(fmt::format("the block {} never ends", open->label));
  return blocks;
}

// Must stay in step with private_key_from, which treats a label other than the RSA and EC ones as
// PKCS#8. An encrypted key's label isn't listed, so such a block is passed over.
bool is_private_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}


// The private key of a block under its label's encoding.
EVP_PKEY* private_key_from(const PemBlock& block) {
  // The d2i functions advance the pointer they are given, so they get a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
  const long len = static_cast<long>(block.der.size());
  if (block.label == "RSA PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, len);
  if (block.label == "EC PRIVATE KEY") return d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (info == nullptr) return nullptr;
  // The key doesn't depend on the intermediate structure, which is freed whether or not the
  // conversion worked. The caller owns the returned key; null means failure.
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

}  // namespace

// ERR_get_error takes the oldest entry first, so the loop empties the queue and keeps the newest
// code. Nothing is left over to be mistaken for the reason of a later failure.
std::string openssl_error() {
  unsigned long code = 0;
  for (unsigned long e; (e = ERR_get_error()) != 0;) code = e;
  if (code == 0) return "no reason given";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// EVP_PKEY_free accepts null, so a bundle given up before its key was set can be destroyed as
// well.
CertifiedKey::~CertifiedKey() { EVP_PKEY_free(key); }

Result<std::string> acme_state_dir(std::string_view tls_dir, std::string_view directory_url) {
  auto url = parse_url(directory_url);
  if (!url)
    return Error(fmt::format("not a valid ACME directory URL: {}", directory_url), Error("it can't be parsed as a URL"));
  if (url->host.empty()) return Error(fmt::format("the ACME directory URL has no host: {}", directory_url));
  auto host = normalised_host(*url);
  if (!host) return Error(fmt::format("not a valid ACME directory URL: {}", directory_url), std::move(host).error());
  std::string component = std::move(host).value();
  // "." or ".." would name the TLS directory itself or its parent.
  if (component == "." || component == "..")
    return Error(fmt::format("not a valid ACME directory URL: {}", directory_url),
                 Error(fmt::format("its host \"{}\" names no directory of its own", component)));
  // Authorities on different ports of one host get separate directories: port 14000 on
  // acme.example gives "acme.example_14000". The URL's path plays no part, so two directories on
  // the same host and port share their state.
  if (url->port) component += fmt::format("_{}", *url->port);
  return path_join(tls_dir, component);
}

// Three outcomes: the text, an empty optional when there is no such file, or an error for other
// failures. An empty file counts as present and yields an empty text.
Result<std::optional<std::string>> read_file_if_exists(const std::string& path) {
  const auto failed = [&](int err) { return Error(fmt::format("couldn't read {}", path), Error::from_errno(err)); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A file standing where a parent directory should be also means no such file.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return failed(errno);
  }
  std::string text;
  const int err = read_to_end(fd, text);
  ::close(fd);
  if (err != 0) return failed(err);
  return std::optional<std::string>(std::move(text));
}

Result<LoadedCertificate> parse_certificate_bundle(std::string_view pem) {
  auto blocks = read_pem_blocks(pem);
  if (!blocks) return Error("its certificates can't be read", std::move(blocks).error());
  auto cert = std::make_shared<CertifiedKey>();
  // Points into the vector of blocks, which must stay alive and unchanged until the key has been
  // decoded.
  const PemBlock* key_block = nullptr;
  for (const PemBlock& b : *blocks) {
    // File order is kept, and the first certificate is taken as the leaf below. The key may stand
    // anywhere; the first one found is used, and blocks with other labels are ignored.
    if (b.label == "CERTIFICATE") cert->chain.push_back(b.der);
    else if (key_block == nullptr && is_private_key_label(b.label)) key_block = &b;
  }
  if (cert->chain.empty()) return Error("it holds no certificate");
  if (key_block == nullptr) return Error("its private key can't be read", Error("no items found"));

  // An error left on this thread by earlier work would otherwise be reported as the reason for a
  // failure here.
  ERR_clear_error();
  const auto* leaf_der = reinterpret_cast<const unsigned char*>(cert->chain[0].data());
  std::unique_ptr<X509, decltype(&X509_free)> leaf(
      d2i_X509(nullptr, &leaf_der, static_cast<long>(cert->chain[0].size())), &X509_free);
  if (!leaf) return Error(fmt::format("its certificate can't be parsed: {}", openssl_error()));
  LoadedCertificate loaded;
  for (auto [time, out] : {std::pair{X509_get0_notBefore(leaf.get()), &loaded.not_before},
                           std::pair{X509_get0_notAfter(leaf.get()), &loaded.not_after}}) {
    std::tm tm{};
    // ASN1_TIME_to_tm reads a null time as the current time, so null has to be ruled out first.
    // The fields it fills are in UTC, which is why timegm and not mktime converts them.
    if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1)
      return Error(fmt::format("its certificate can't be parsed: {}", "its validity period can't be read"));
    *out = static_cast<int64_t>(timegm(&tm));
  }

  EVP_PKEY* key = private_key_from(*key_block);
  if (!key) return Error("its private key isn't a supported type", Error(openssl_error()));
  // Handing the key over at once lets CertifiedKey's destructor free it on the error returns that
  // follow.
  cert->key = key;
  // PKCS#8 can also carry keys that can't sign, such as X25519, so the type is checked after
  // decoding.
  const int type = EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519)
    return Error("its private key isn't a supported type",
                 Error(fmt::format("{} keys don't sign for TLS here", OBJ_nid2sn(type))));

  // The key's public half, byte for byte the leaf's SubjectPublicKeyInfo.
  unsigned char* key_spki = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself; it is copied into a string and
  // then freed with OPENSSL_free.
  const int key_len = i2d_PUBKEY(key, &key_spki);
  if (key_len <= 0) return Error("its private key doesn't match its certificate", Error(openssl_error()));
  std::string key_public(reinterpret_cast<const char*>(key_spki), static_cast<size_t>(key_len));
  OPENSSL_free(key_spki);
  unsigned char* leaf_spki = nullptr;
  const int leaf_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(leaf.get()), &leaf_spki);
  if (leaf_len <= 0) return Error("its private key doesn't match its certificate", Error(openssl_error()));
  std::string leaf_public(reinterpret_cast<const char*>(leaf_spki), static_cast<size_t>(leaf_len));
  OPENSSL_free(leaf_spki);
  if (key_public != leaf_public)
    return Error("its private key doesn't match its certificate",
                 Error("the certificate is for another public key"));

  loaded.certified_key = std::move(cert);
  return loaded;
}

Result<std::optional<LoadedCertificate>> load_certificate(std::string_view state_dir, std::string_view domain) {
  const std::string path = path_join(state_dir, fmt::format("{}.pem", domain));
  auto text = read_file_if_exists(path);
  if (!text) return std::move(text).error();
  if (!*text) return std::optional<LoadedCertificate>();
  // The file holds the private key: others reading it is worth a word.
  struct stat st{};
  // The mask picks the group and other bits: 0640 leaves 040 and warns, 0600 leaves 0. Loading
  // goes on either way, and a failing stat just skips the warning.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    KLOG(Warn, "kavro_relay::tls", "{} holds a private key and can be read by others than its owner (mode {:o})",
         path, st.st_mode & 07777);
  auto parsed = parse_certificate_bundle(**text);
  if (!parsed) return Error(fmt::format("{} is not a usable certificate", path), std::move(parsed).error());
  return std::optional<LoadedCertificate>(std::move(parsed).value());
}

// Whole days, rounded down: 90000 seconds left give 1, 86399 give 0. The test for zero or less
// comes before the cast, which would turn a negative difference into a huge count.
uint64_t days_left(int64_t not_after, int64_t now) {
  const int64_t left = not_after - now;
  return left <= 0 ? 0 : static_cast<uint64_t>(left) / 86400;
}

int64_t now_seconds() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 reads as 0, and the upper bound is the largest unsigned 32-bit value.
  return std::clamp<int64_t>(now, 0, 4294967295LL);
}

uint64_t days_left(int64_t not_after) { return days_left(not_after, now_seconds()); }

}  // namespace kavro::tls
