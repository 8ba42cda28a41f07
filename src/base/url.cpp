/*
 * Checks a URL and splits it into the fields of Url, giving none at the first rule that is broken.
 * parse_url works from left to right: it trims the text, takes the scheme, cuts the authority from
 * the rest, drops user info, then separates port and host. The scheme decides how strict the later
 * steps are, as a special one needs a host and has a trailing number read as an IPv4 address. The
 * address helpers only judge a host and never rewrite it, so an accepted 0x7F.1 is stored as
 * 0x7f.1, not as four decimal parts.
 */
#include "base/url.h"

#include <cctype>
#include <vector>

namespace kavro {

namespace {

// This table also defines which schemes are special: adding one here makes parse_url demand "//"
// and a host for it.
std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value(); }

// A number of an IPv4 address part: decimal, 0x hex or leading-zero octal.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    // A bare "0x" counts as zero.
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : part) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    // Catches 8 and 9 in octal parts, so "08" is no number while "010" is 8.
    if (d >= base) return std::nullopt;
    v = v * base + d;
    // Checked after each digit, so v is below 2^32 before the next multiplication and can't
    // overflow 64 bits.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// Gives at least one part, which is empty for an empty host, so callers may use back() at once.
// "1.2." gives "1", "2" and "".
std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  for (;;) {
    size_t j = host.find('.', i);
    if (j == std::string_view::npos) { parts.push_back(host.substr(i)); break; }
    parts.push_back(host.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// A host ending in a number is an IPv4 address (which must then be valid).
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing dot is allowed, as in "1.2.3.4.". The size check keeps a part for back() to read.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' &&
         (last[1] == 'x' || last[1] == 'X');
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // Also keeps the shift below in range: four parts limit the last to 2^8, a single part to 2^32.
  if (parts.size() > 4) return false;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = ipv4_number(parts[i]);
    if (!n) return false;
    if (i + 1 < parts.size() && *n > 255) return false;
    // The last part fills the bytes the others left: 1.2.3.256 is no address.
    if (i + 1 == parts.size() && *n >= (1ull << (8 * (5 - parts.size())))) return false;
  }
  return true;
}

bool valid_ipv6(std::string_view inner) {
  if (inner.empty()) return false;
  int groups = 0;
  bool compressed = false;
  size_t i = 0;
  // "::" alone leaves nothing for the loop and is valid with zero groups.
  if (inner.substr(0, 2) == "::") { compressed = true; i = 2; }
  else if (inner[0] == ':') return false;
  while (i < inner.size()) {
    size_t j = i;
    while (j < inner.size() && std::isxdigit(static_cast<unsigned char>(inner[j]))) ++j;
    if (j < inner.size() && inner[j] == '.') {
      // An embedded IPv4 address takes the last two groups.
      if (!valid_ipv4(inner.substr(i)) || split_dots(inner.substr(i)).size() != 4) return false;
      groups += 2;
      i = inner.size();
      break;
    }
    // No digits here means a stray character or a third colon; a group has at most four hex
    // digits.
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == inner.size()) break;
    if (inner[i] != ':') return false;
    if (i + 1 < inner.size() && inner[i + 1] == ':') {
      if (compressed) return false;
      compressed = true;
      i += 2;
    } else {
      ++i;
      // A single colon must be followed by a group, so "1:" fails while "1::" passes through the
      // branch above.
      if (i == inner.size()) return false;
    }
  }
  // "::" has to stand for at least one group, so eight written groups plus "::" are refused.
  return compressed ? groups < 8 : groups == 8;
}

bool forbidden_host_char(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
         c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);

  Url url;
  size_t colon = text.find(':');
  // The scheme must start with a letter. Empty text has no colon, so text[0] is not reached for
  // it.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = text[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    url.scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  std::string_view after = text.substr(colon + 1);
  bool special = is_special(url.scheme);
  // Without "//" there is no authority: "mailto:x" keeps "x" as its rest and has no host.
  if (after.substr(0, 2) != "//") {
    if (special) return std::nullopt;
    url.rest = std::string(after);
    return url;
  }
  after.remove_prefix(2);
  size_t end = 0;
  while (end < after.size() && after[end] != '/' && after[end] != '?' && after[end] != '#' &&
         !(special && after[end] == '\\'))
    ++end;
  std::string_view authority = after.substr(0, end);
  url.rest = std::string(after.substr(end));
  // The last '@' counts, so "a@b@host" leaves "host"; what stood before it is not kept in the
  // result.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // Brackets come first, because the colons inside them would otherwise be taken for the start of
  // a port.
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!valid_ipv6(host.substr(1, close - 1))) return std::nullopt;
    std::string_view tail = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
    }
    url.host_kind = Url::HostKind::Ipv6;
  } else if (size_t pc = host.find(':'); pc != std::string_view::npos) {
    port = host.substr(pc + 1);
    host = host.substr(0, pc);
  }
  if (!port.empty()) {
    uint32_t p = 0;
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      p = p * 10 + (c - '0');
      // Checked per digit, so p can't overflow however long the port is. An empty port, as in
      // "host:", is treated as absent.
      if (p > 65535) return std::nullopt;
    }
    // Port 443 is dropped for https but kept for http; a scheme without a default keeps its port.
    if (default_port(url.scheme) != p) url.port = static_cast<uint16_t>(p);
  }
  // Returns before the character check below, which would refuse the brackets and colons.
  if (url.host_kind == Url::HostKind::Ipv6) {
    for (char c : host) url.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return url;
  }
  if (host.empty()) {
    if (special) return std::nullopt;
    return url;
  }
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && forbidden_host_char(u)) return std::nullopt;
    url.host.push_back(static_cast<char>(std::tolower(u)));
  }
  if (special && ends_in_number(url.host)) {
    if (!valid_ipv4(url.host)) return std::nullopt;
    url.host_kind = Url::HostKind::Ipv4;
  } else {
    url.host_kind = Url::HostKind::Domain;
  }
  return url;
}

}  // namespace kavro
