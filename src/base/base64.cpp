/*
 * Turns each three bytes into four digits of six bits, and back through a reverse table built at
 * compile time. Both directions grow the output once to its exact final size and then write
 * through a raw pointer, so the input must not be a view of `out`, which may move. The decoder
 * cuts `out` back to its old length on every refusal after that growth.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace kavro {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kBad = 0xff;

// Characters outside the alphabet, "=" among them, stay kBad, so padding in the wrong place fails
// the digit test.
constexpr std::array<uint8_t, 256> make_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kTable = make_table();

uint8_t digit(char c) { return kTable[static_cast<uint8_t>(c)]; }

// Stops at two, so in "A===" the third "=" from the end is left to be looked up as a digit and
// refused.
size_t padding(std::string_view text) {
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  return pad;
}

}  // namespace

void base64_encode_into(std::string& out, std::string_view bytes) {
  const size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  char* w = out.data() + start;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  for (; n >= 3; n -= 3, p += 3) {
    uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2];
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[v >> 12 & 63];
    *w++ = kAlphabet[v >> 6 & 63];
    *w++ = kAlphabet[v & 63];
  }
  // One byte fills a digit and a quarter of the next, the rest being zero bits: "A" (0x41) gives
  // 16 and 16, hence "QQ==".
  if (n == 1) {
    uint32_t v = uint32_t{p[0]} << 16;
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[v >> 12 & 63];
    *w++ = '=';
    *w++ = '=';
  } else if (n == 2) {
    uint32_t v = uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8;
    *w++ = kAlphabet[v >> 18];
    *w++ = kAlphabet[v >> 12 & 63];
    *w++ = kAlphabet[v >> 6 & 63];
    *w++ = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_into(out, bytes);
  return out;
}

bool base64_decode_canonical_into(std::string& out, std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  const size_t pad = padding(text);
  const size_t start = out.size();
  // Eight characters with one "=" hold 8 / 4 * 3 - 1 = 5 bytes.
  out.resize(start + text.size() / 4 * 3 - pad);
  char* w = out.data() + start;
  const size_t full = text.size() / 4 - (pad ? 1 : 0);
  const char* r = text.data();
  for (size_t q = 0; q < full; ++q, r += 4) {
    uint8_t a = digit(r[0]), b = digit(r[1]), c = digit(r[2]), d = digit(r[3]);
    // Digits are below 64; kBad has the top bits set.
    if ((a | b | c | d) & 0xc0) {
      out.resize(start);
      return false;
    }
    uint32_t v = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | d;
    *w++ = static_cast<char>(v >> 16);
    *w++ = static_cast<char>(v >> 8);
    *w++ = static_cast<char>(v);
  }
  if (pad) {
    // The last quantum: two or three digits, then the padding; the bits past the last
    // byte must be zero, or encoding again would give other digits.
    uint8_t a = digit(r[0]), b = digit(r[1]);
    // With two "=" r[2] is padding, whose kBad would fail the test below, so zero stands in.
    uint8_t c = pad == 1 ? digit(r[2]) : 0;
    bool ok = ((a | b | c) & 0xc0) == 0;
    // "QQ==" passes because its second digit, 16, has four low zero bits; "QR==" has 17 there and
    // is refused, though its first byte would be the same.
    if (ok && pad == 2) ok = (b & 0x0f) == 0;
    if (ok && pad == 1) ok = (c & 0x03) == 0;
    if (!ok) {
      out.resize(start);
      return false;
    }
    *w++ = static_cast<char>(a << 2 | b >> 4);
    if (pad == 1) *w++ = static_cast<char>((b & 0x0f) << 4 | c >> 2);
  }
  return true;
}

std::optional<std::string> base64_decode_canonical(std::string_view text) {
  std::string out;
  if (!base64_decode_canonical_into(out, text)) return std::nullopt;
  return out;
}

}  // namespace kavro
