/*
 * Converts 64-bit values to and from eight bytes that sort as the values do, builds terms as a
 * type byte followed by value bytes, and prints terms for debugging. Building goes through
 * u64_be_bytes to from_type_and_bytes, and printing decodes through read_u64_be and the inverse
 * forms. Printing tolerates damaged bytes: a value that does not decode is left out of the text
 * instead of raising an error.
 */
#include "skarvel/src/schema/term.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel-common/json.h"
#include "skarvel-common/json_path_writer.h"

namespace skarvel {

uint64_t f64_to_u64(double v) {
  uint64_t b = std::bit_cast<uint64_t>(v);
  return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
}

double u64_to_f64(uint64_t v) {
  // The top bit is set only for values that had a clear sign, so it alone tells which of the two
  // mappings to undo.
  uint64_t b = (v >> 63) != 0 ? v & ~(uint64_t{1} << 63) : ~v;
  return std::bit_cast<double>(b);
}

std::array<char, 8> u64_be_bytes(uint64_t v) {
  std::array<char, 8> out;
  // Fills from the last byte back, so 258 ends in 01 02 and bytewise comparison matches numeric
  // order.
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

bool read_u64_be(std::string_view bytes, uint64_t& out) {
  if (bytes.size() != 8) return false;
  out = 0;
  // Without the unsigned cast, a byte such as 0xFF could sign-extend and overwrite the higher
  // bits.
  for (char c : bytes) out = (out << 8) | static_cast<unsigned char>(c);
  return true;
}

Term Term::from_u64(Field field, uint64_t v) {
  auto b = u64_be_bytes(v);
  return from_type_and_bytes(TermType::U64, field, std::string_view(b.data(), b.size()));
}

Term Term::from_type_and_bytes(TermType type, Field field, std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size() + 1);
  bytes += static_cast<char>(type);
  bytes.append(value);
  return Term(field, std::move(bytes));
}

TermType Term::type_code() const {
  // Checked before the cast, so no caller receives a TermType that has no name.
  SKARVEL_CHECK(term_type_name(bytes_[0]).has_value(), "The term has an invalid type code");
  return static_cast<TermType>(bytes_[0]);
}

namespace {

std::string facet_text(std::string_view encoded) {
  std::string out;
  // The root facet has no segments. Otherwise segments are split at zero bytes, so "a\0b" prints
  // as "/a/b".
  if (encoded.empty()) return "/";
  size_t start = 0;
  for (;;) {
    size_t end = encoded.find('\0', start);
    std::string_view seg = encoded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '/';
    for (char c : seg) {
      if (c == '/' || c == '\\') out += "\\/";
      else out += c;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// The value of a leaf of type `code` in `v`, or none when it does not decode.
std::optional<std::string> leaf_debug(char code, std::string_view v) {
  uint64_t u;
  switch (code) {
    case 's':
      if (!is_valid_utf8(v)) return std::nullopt;
      return debug_quote(v);
    case 'u':
      if (!read_u64_be(v, u)) return std::nullopt;
      return fmt::format("{}", u);
    case 'i':
      if (!read_u64_be(v, u)) return std::nullopt;
      return fmt::format("{}", u64_to_i64(u));
    case 'f':
      if (!read_u64_be(v, u)) return std::nullopt;
      return format_f64(u64_to_f64(u));
    case 'o':
      if (!read_u64_be(v, u)) return std::nullopt;
      return u != 0 ? "true" : "false";
    case 'd':
      if (!read_u64_be(v, u)) return std::nullopt;
      return format_datetime(u64_to_i64(u));
    case 'h':
      if (!is_valid_utf8(v)) return std::nullopt;
      return fmt::format("Facet({})", facet_text(v));
    case 'b': {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i)
        out += fmt::format("{}{}", i == 0 ? "" : ", ", static_cast<unsigned>(static_cast<unsigned char>(v[i])));
      return out + "]";
    }
    case 'p': {
      if (v.size() != 16) return std::nullopt;
      in6_addr a;
      std::memcpy(&a, v.data(), 16);
      char buf[INET6_ADDRSTRLEN];
      if (inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return std::nullopt;
      return std::string(buf);
    }
    default: return std::nullopt;
  }
}

// "type=X, value" of the type byte and value bytes in `b`.
void view_debug(std::string_view b, std::string& out) {
  // Empty bytes or an unknown type add nothing to `out`.
  auto name = b.empty() ? std::nullopt : term_type_name(b[0]);
  if (!name) return;
  out += fmt::format("type={}, ", *name);
  std::string_view v = b.substr(1);
  if (b[0] != 'j') {
    if (auto text = leaf_debug(b[0], v)) out += *text;
    return;
  }
  // A JSON value is a path, a zero byte, then a leaf with its own type byte, which is why this
  // function can print the leaf too. Segments a and b print as "path=a.b, ".
  size_t end = v.find('\0');
  if (end == std::string_view::npos) return;
  std::string_view path = v.substr(0, end);
  if (!is_valid_utf8(path)) return;
  std::string shown(path);
  for (char& c : shown)
    if (c == JSON_PATH_SEGMENT_SEP) c = '.';
  out += fmt::format("path={}, ", shown);
  std::string_view leaf = v.substr(end + 1);
  // A leaf that is itself a JSON term would only recurse on damaged bytes.
  if (!leaf.empty() && leaf[0] != 'j') view_debug(leaf, out);
}

}  // namespace

std::string TermValueView::debug() const {
  std::string out;
  view_debug(bytes_, out);
  return out;
}

std::string Term::debug() const {
  std::string out = fmt::format("Term(field={}, ", field_);
  view_debug(bytes_, out);
  return out + ")";
}

}  // namespace skarvel
