/*
 * Encodes, lowercases, searches and trims UTF-8 text, decoding it with ICU's macros. These give a
 * negative code point for malformed bytes, and each reader deals with that in its own way:
 * lowercasing copies the bytes, the white space search steps over them, and trimming stops there.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace kavro {

// The lead byte carries the length and the top bits, each later byte six more: U+00E9 becomes C3
// A9. `cp` isn't checked, so it must be a valid code point and no surrogate.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Each code point is mapped alone, so a capital sigma becomes the ordinary small one even at the
// end of a word.
std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    if (s[i] < 0x80) {
      char c = static_cast<char>(s[i]);
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 cp;
    U8_NEXT(s, i, len, cp);
    if (cp < 0) {
      // U8_NEXT has already moved i past the malformed bytes, so they are copied as they stand and
      // the loop goes on.
      out.append(text.substr(start, i - start));
      continue;
    }
    // One code point alone, so the mapping has no context.
    UChar src[2];
    // The append macro checks no bounds; two units hold any code point, as a surrogate pair.
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, cp);
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = u_strToLower(dst, 8, src, src_len, "", &err);
    if (U_FAILURE(err)) {
      out.append(text.substr(start, i - start));
      continue;
    }
    // One code point can lower to several, so the whole result is walked and encoded again.
    for (int32_t k = 0; k < n;) {
      UChar32 c;
      U16_NEXT(dst, k, n, c);
      char buf[4];
      int32_t b = 0;
      U8_APPEND_UNSAFE(buf, b, c);
      out.append(buf, b);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

bool has_unicode_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 cp;
    U8_NEXT(s, i, len, cp);
    if (cp >= 0 && is_unicode_white_space(static_cast<char32_t>(cp))) return true;
  }
  return false;
}

// Returns a view into `text`. For the bytes C2 A0 61 20, begin moves to 2 and end to 3, which
// leaves "a".
std::string_view trim_unicode_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t begin = 0, end = static_cast<int32_t>(text.size());
  while (begin < end) {
    int32_t next = begin;
    UChar32 cp;
    U8_NEXT(s, next, end, cp);
    if (cp < 0 || !is_unicode_white_space(static_cast<char32_t>(cp))) break;
    begin = next;
  }
  // Text that is all white space has begin equal to end by now, so this loop is skipped and the
  // view is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 cp;
    U8_PREV(s, begin, prev, cp);
    if (cp < 0 || !is_unicode_white_space(static_cast<char32_t>(cp))) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace kavro
