/*
 * Builds the error values for opening, reading and building an FST. Bad bytes become InvalidData
 * and bad keys InvalidInput, each with a message that names the versions, address or keys involved
 * where there are some. Keys go through format_key(), so that binary ones stay readable.
 */
#include "skarvel-fst/raw/error.h"

#include <cstdint>
#include <string>

namespace skarvel::fst {
namespace {

// The lead byte gives the sequence length, its first bits of `c`, and the smallest code point that
// needs such a length. Each following byte adds 6 bits: E2 82 AC gives 0x2, 0x82, then 0x20AC. C0,
// C1 and F5 upward can't start a valid sequence.
bool is_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    size_t len;
    char32_t c;
    char32_t min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, c = b & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut short doesn't run past the
    // end.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates (ED A0 80 gives 0xD800)
    // and values past the Unicode range (F4 90 80 80 gives 0x110000).
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string format_key(std::string_view key) {
  if (is_utf8(key)) return std::string(key);
  std::string out = "[";
  for (size_t i = 0; i < key.size(); ++i) {
    if (i > 0) out += ", ";
    // Through unsigned char, or a byte such as 0xFF would print as -1 where char is signed.
    out += std::to_string(static_cast<unsigned char>(key[i]));
  }
  out += "]";
  return out;
}

SkarvelError version_mismatch(uint64_t expected, uint64_t got) {
  return SkarvelError::invalid_data("Error opening FST: expected API version " + std::to_string(expected) +
                                    ", got API version " + std::to_string(got) +
                                    ".\nThe data is either not an FST file, or it was generated with a\n"
                                    "different version of the FST library. Either the version\n"
                                    "of the library must be changed to the one that wrote it,\n"
                                    "or the FST must be generated again.");
}

SkarvelError format_error() {
  return SkarvelError::invalid_data(
      "Error opening FST: An unknown error occurred. This usually means you're trying\n"
      "to read data that isn't actually an encoded FST.");
}

SkarvelError damaged_node(uint64_t address, const char* what) {
  return SkarvelError::invalid_data("Error reading FST: the node at address " + std::to_string(address) +
                                    " is damaged (" + what + ").");
}

SkarvelError duplicate_key(std::string_view key) {
  return SkarvelError::io(IoErrorKind::InvalidInput, "Error inserting duplicate key: " + format_key(key) + ".");
}

SkarvelError out_of_order_key(std::string_view previous, std::string_view got) {
  return SkarvelError::io(IoErrorKind::InvalidInput, "Error inserting out-of-order key: " + format_key(got) +
                                                         ". (Previous key was " + format_key(previous) +
                                                         ".) Keys must be\ninserted in lexicographic order.");
}

}  // namespace skarvel::fst
