// Small text helpers shared by every module: UTF-8 checks, quoting, hex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavro {

bool is_valid_utf8(std::string_view bytes);

// The bytes as text, every invalid UTF-8 sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text in double quotes, with a quote, a backslash and control characters escaped
// ("\"", "\\", "\n", "\t", "\r", "\0", other controls as "\u{..}").
std::string quoted(std::string_view text);

// Which letters a hex decoder takes: lowercase only (what events carry) or
// either case.
enum class HexLetters : uint8_t { lower, either };

// The value of one hex digit, or -1.
int hex_digit(char c, HexLetters letters = HexLetters::either);

// `size` bytes from exactly 2 x `size` hex digits into `out`; false for any
// other text, and `out` then holds nothing of use.
bool decode_hex(std::string_view text, uint8_t* out, size_t size, HexLetters letters);
template <size_t N>
bool decode_hex(std::string_view text, std::array<uint8_t, N>& out, HexLetters letters) {
  return decode_hex(text, out.data(), N, letters);
}

// 32 bytes from exactly 64 lowercase hex digits; nothing from any other text.
std::optional<std::array<uint8_t, 32>> parse_hex32(std::string_view text);

// The bytes of an even number of hex digits, either case; nothing from any other text.
std::optional<std::string> parse_hex(std::string_view text);
// Lowercase hex of the bytes.
std::string to_hex(const uint8_t* data, size_t size);
template <size_t N>
std::string to_hex(const std::array<uint8_t, N>& bytes) { return to_hex(bytes.data(), N); }
// Appends the lowercase hex of the bytes, two digits a byte from one table.
void append_hex(std::string& out, const uint8_t* data, size_t size);

// A duration with one decimal and its unit: "12.3s", "850.2ms", "1.5µs".
std::string duration_text(uint64_t nanos);
// The same with `decimals` decimals: with 0, "12s", "850ms", "0ns".
std::string duration_text(uint64_t nanos, int decimals);

}  // namespace kavro
