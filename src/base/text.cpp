#include "base/text.h"

#include <cstring>

#include <fmt/format.h>

namespace kavro {

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t utf8_sequence(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint32_t min;
  uint32_t cp;
  if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}
// Length of the invalid part at s[i] that one U+FFFD replaces: the longest start of a
// well-formed sequence there (a sequence cut short), else the single byte.
size_t invalid_part(std::string_view s, size_t i) {
  const auto c = static_cast<uint8_t>(s[i]);
  size_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) need = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t len = 1;
  while (len < need && i + len < s.size()) {
    const auto b = static_cast<uint8_t>(s[i + len]);
    if (len == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++len;
  }
  return len;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Runs of ASCII, eight bytes at a time: most texts are mostly ASCII.
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    size_t n = utf8_sequence(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += invalid_part(bytes, i);
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(ch);
    }
  }
  out += "\"";
  return out;
}

namespace {

// Each byte's value as a hex digit, 255 for none; one table a letter case.
constexpr std::array<uint8_t, 256> hex_table(HexLetters letters) {
  std::array<uint8_t, 256> t{};
  t.fill(255);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 10);
  if (letters == HexLetters::either)
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<uint8_t>(c - 'A' + 10);
  return t;
}
constexpr auto kLowerHex = hex_table(HexLetters::lower);
constexpr auto kEitherHex = hex_table(HexLetters::either);

}  // namespace

int hex_digit(char c, HexLetters letters) {
  const uint8_t v = (letters == HexLetters::lower ? kLowerHex : kEitherHex)[static_cast<unsigned char>(c)];
  return v == 255 ? -1 : v;
}

bool decode_hex(std::string_view text, uint8_t* out, size_t size, HexLetters letters) {
  if (text.size() != 2 * size) return false;
  const auto& table = letters == HexLetters::lower ? kLowerHex : kEitherHex;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Every digit's value is ORed in: one that isn't a digit (255) pushes the
  // sum past 15, so the loop needs no branch.
  unsigned acc = 0;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t hi = table[p[2 * i]];
    const uint8_t lo = table[p[2 * i + 1]];
    acc |= hi | lo;
    out[i] = static_cast<uint8_t>((hi << 4) | (lo & 0x0F));
  }
  return acc < 16;
}

std::optional<std::string> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out(text.size() / 2, '\0');
  if (!decode_hex(text, reinterpret_cast<uint8_t*>(out.data()), out.size(), HexLetters::either)) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 32>> parse_hex32(std::string_view text) {
  std::array<uint8_t, 32> out{};
  if (!decode_hex(text, out, HexLetters::lower)) return std::nullopt;
  return out;
}

namespace {
// The two lowercase digits of every byte value, side by side.
constexpr std::array<char, 512> kHexPairs = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 512> t{};
  for (size_t b = 0; b < 256; ++b) {
    t[2 * b] = digits[b >> 4];
    t[2 * b + 1] = digits[b & 15];
  }
  return t;
}();
}  // namespace

void append_hex(std::string& out, const uint8_t* data, size_t size) {
  const size_t at = out.size();
  out.resize(at + size * 2);
  char* p = out.data() + at;
  for (size_t i = 0; i < size; ++i) std::memcpy(p + 2 * i, &kHexPairs[2 * size_t{data[i]}], 2);
}

std::string to_hex(const uint8_t* data, size_t size) {
  std::string out;
  append_hex(out, data, size);
  return out;
}

std::string duration_text(uint64_t nanos) { return duration_text(nanos, 1); }

std::string duration_text(uint64_t nanos, int decimals) {
  const double n = static_cast<double>(nanos);
  if (nanos >= 1'000'000'000) return fmt::format("{:.{}f}s", n / 1e9, decimals);
  if (nanos >= 1'000'000) return fmt::format("{:.{}f}ms", n / 1e6, decimals);
  if (nanos >= 1'000) return fmt::format("{:.{}f}\u00b5s", n / 1e3, decimals);
  return fmt::format("{:.{}f}ns", n, decimals);
}

}  // namespace kavro
