// The texts search reads from a record, and the "nostr" text analyzer.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"
#include <skarvel/tokenizer.h>

namespace kavro {

// Copies `text` to `out` (room for text.size() bytes) with A-Z lower-cased,
// eight bytes at a time where it can; false, with `out` partly written, when
// the text isn't ASCII.
bool lower_ascii(std::string_view text, char* out);

namespace Record {
std::string search_text(const RecordView& view);
// False only when search_text(view) is sure to lack a token equal to one of
// the terms, told from the record's bytes without building the text: the
// tokens of an ASCII text are lower-cased pieces of it, so when the text's
// sources (a content that isn't a JSON object, the searched tags' values)
// are ASCII, a term that is a piece of none of them is no token.
bool search_text_may_hold(const RecordView& view, const std::vector<std::string>& terms);
// At most 512 bytes, cut at a character boundary.
std::string names_text(const RecordView& view);
}  // namespace Record

// Tokens of 40 bytes or more are dropped.
inline constexpr size_t kNostrTokenLimit = 40;

// The "nostr" analyzer: simple tokens, long ones dropped, lower-cased, folded to ASCII.
class NostrTokenStream {
 public:
  explicit NostrTokenStream(std::string_view text, size_t limit = kNostrTokenLimit);
  // Starts over on another text, keeping the buffers.
  void reset(std::string_view text);
  bool advance();
  const skarvel::Token& token() const { return token_; }
  skarvel::Token& token_mut() { return token_; }
  const skarvel::Token* next() { return advance() ? &token_ : nullptr; }
  void process(const std::function<void(const skarvel::Token&)>& sink);

 private:
  skarvel::SimpleTokenStream inner_;
  skarvel::Token token_;
  size_t limit_;
  std::string scratch_a_, scratch_b_;
};

// Every token of the text in order, repeats kept.
std::vector<std::string> tokenize_words(std::string_view text);
// Passes each token to `sink` until it returns false (or the text ends); uses the
// calling thread's analyzer buffers.
void for_each_token(std::string_view text, const std::function<bool(std::string_view)>& sink);

}  // namespace kavro
