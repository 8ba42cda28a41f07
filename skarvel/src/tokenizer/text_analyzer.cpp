/*
 * Splits text into tokens and rewrites token text in place by lowercasing or English stemming. The
 * streams fill one token through a pointer, so a token's content lasts only until the next
 * advance, and filters change its text but leave offsets and position as the tokenizer set them.
 */
#include "skarvel/src/tokenizer/text_analyzer.h"

#include <libstemmer.h>

#include "skarvel-common/error.h"

namespace skarvel {

namespace {

bool is_ascii_whitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// The position goes up before the scan, even on the call that finds no token. For "ab cd" the
// offsets are 0 to 2, then 3 to 5.
bool WhitespaceTokenizer::Stream::advance() {
  token->text.clear();
  ++token->position;
  const size_t n = text.size();
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (pos < n && is_ascii_whitespace(s[pos])) ++pos;
  if (pos == n) return false;
  const size_t start = pos;
  while (pos < n && !is_ascii_whitespace(s[pos])) ++pos;
  token->offset_from = start;
  token->offset_to = pos;
  token->text.assign(text.substr(start, pos - start));
  // The separating character is consumed with the token.
  if (pos < n) ++pos;
  return true;
}

// The stream points at the tokenizer's own token, so the tokenizer must outlive it and another
// call overwrites that token.
RawTokenizer::Stream RawTokenizer::stream(std::string_view text) {
  token_.reset();
  token_.offset_from = 0;
  token_.offset_to = text.size();
  token_.position = 0;
  token_.position_length = 1;
  token_.text.assign(text);
  return Stream{true, &token_};
}

void LowerCaseFilter::lower(Token& token, std::string& scratch) {
  if (is_ascii(token.text)) {
    for (char& c : token.text)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return;
  }
  scratch.clear();
  scratch.reserve(50);
  // Beyond ASCII, lowercasing can change the byte length, hence the separate buffer instead of an
  // edit in place.
  LowerCaser::to_lowercase_into(token.text, scratch);
  // The old text's buffer serves the next token.
  token.text.swap(scratch);
}

namespace {

sb_stemmer* new_english_stemmer() {
  sb_stemmer* s = sb_stemmer_new("english", "UTF_8");
  // The algorithm and encoding are built in: only memory can be missing.
  SKARVEL_CHECK(s != nullptr, "memory allocation failed: could not create the English stemmer");
  return s;
}

}  // namespace

StemmingFilter::StemmingFilter() : stemmer_(new_english_stemmer()) {}
// A copy gets its own stemmer, since each object deletes its stemmer and stemming keeps its result
// inside it.
StemmingFilter::StemmingFilter(const StemmingFilter&) : stemmer_(new_english_stemmer()) {}
StemmingFilter::~StemmingFilter() { sb_stemmer_delete(stemmer_); }

void StemmingFilter::stem(Token& token) {
  const sb_symbol* out =
      sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(token.text.data()), static_cast<int>(token.text.size()));
  SKARVEL_CHECK(out != nullptr, "memory allocation failed while stemming a token");
  const int len = sb_stemmer_length(stemmer_);
  // An unchanged word needs no rewrite.
  if (static_cast<size_t>(len) == token.text.size() &&
      token.text.compare(0, token.text.size(), reinterpret_cast<const char*>(out), static_cast<size_t>(len)) == 0)
    return;
  token.text.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(len));
}

}  // namespace skarvel
