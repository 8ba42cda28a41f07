#include <skarvel/tokenizer.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>

#include "skarvel/src/tokenizer/utf8.h"

namespace skarvel {

namespace {

constexpr std::array<bool, 128> kAsciiAlnum = [] {
  std::array<bool, 128> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 32] = true;
  return t;
}();

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return kAsciiAlnum[c];
  if (c == utf8::kInvalid) return false;
  UChar32 u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  switch (u_charType(u)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

// Where the first alphanumeric character at or after `pos` starts, with
// `pos` moved past it; the text's size when there is none.
size_t skip_to_alphanumeric(std::string_view text, size_t& pos) {
  const size_t n = text.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (pos < n) {
    const size_t at = pos;
    if (s[at] < 0x80) {  // ASCII needs no decoding
      ++pos;
      if (kAsciiAlnum[s[at]]) return at;
    } else if (is_alphanumeric(utf8::next(text, pos))) {
      return at;
    }
  }
  return n;
}

}  // namespace

bool has_alphanumeric(std::string_view text) {
  size_t pos = 0;
  return skip_to_alphanumeric(text, pos) != text.size();
}

bool SimpleTokenStream::advance(Token& token) {
  token.text.clear();
  ++token.position;
  const size_t n = text_.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const size_t start = skip_to_alphanumeric(text_, pos_);
  if (start == n) return false;
  while (pos_ < n) {
    size_t at = pos_;
    if (s[at] < 0x80) {
      if (!kAsciiAlnum[s[at]]) break;
      ++pos_;
    } else if (!is_alphanumeric(utf8::next(text_, pos_))) {
      pos_ = at;
      break;
    }
  }
  token.offset_from = start;
  token.offset_to = pos_;
  token.text.assign(text_.substr(start, pos_ - start));
  return true;
}

void LowerCaser::to_lowercase_into(std::string_view text, std::string& out) {
  out.clear();
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = utf8::next(text, i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      continue;
    }
    // Invalid bytes are kept; characters without a lower-case form (most of them)
    // are copied without asking the case mapping.
    if (c == utf8::kInvalid || u_tolower(static_cast<UChar32>(c)) == static_cast<UChar32>(c)) {
      out.append(text.substr(start, i - start));
      continue;
    }
    // The character alone, so that no context (final sigma) applies; the full mapping
    // may give several characters (U+0130 gives i and a combining dot).
    UChar src[2];
    int32_t src_len = 0;
    U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
    UChar dst[8];
    UErrorCode err = U_ZERO_ERROR;
    const int32_t len = u_strToLower(dst, 8, src, src_len, "", &err);
    if (U_FAILURE(err)) {
      out.append(text.substr(start, i - start));
      continue;
    }
    for (int32_t k = 0; k < len;) {
      UChar32 lower;
      U16_NEXT(dst, k, len, lower);
      utf8::append(out, static_cast<char32_t>(lower));
    }
  }
}

}  // namespace skarvel
