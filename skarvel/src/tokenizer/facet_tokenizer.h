// The token stream of a facet value: one token per prefix of its path, the
// root (empty) first, so that a search for any ancestor finds the document.
// The input is the facet's encoded text, its segments joined by the byte 0
// with no leading separator (the root is the empty text); each token is the
// whole prefix up to its segment, separators included. A TokenStream, so
// the postings writers index it as they do text; positions mean nothing to
// facet fields and are left as the caller's token has them.
#pragma once

#include <cstddef>
#include <string_view>

#include <skarvel/tokenizer.h>

namespace skarvel {

class FacetTokenStream final : public TokenStream {
 public:
  // `token` is the caller's, handed in with empty text, and filled in place.
  FacetTokenStream(std::string_view encoded, Token& token) : text_(encoded), token_(token) {}

  // Moves to the next token; false when there is none (and ever after).
  bool advance() override;
  const Token& token() const override { return token_; }
  Token& token_mut() override { return token_; }
  // Runs the whole stream into `sink`, one call per token in order.
  template <typename Sink>
  void process(Sink&& sink) {
    while (advance()) sink(token_);
  }

 private:
  enum class State { RootNotEmitted, UpToPosition, Terminated };
  State state_ = State::RootNotEmitted;
  size_t pos_ = 0;  // in UpToPosition: the end of the prefix emitted
  std::string_view text_;
  Token& token_;
};

}  // namespace skarvel
