/*
 * Lends the engine one reusable analyzer: asking for a stream resets the tokenizer's own on the
 * new text and wraps it in a forwarding adapter, so a later request also moves any stream handed
 * out before.
 */
#include "search/tokenizer.h"

namespace kavro {

namespace {

class BorrowedNostrStream final : public skarvel::TokenStream {
 public:
  explicit BorrowedNostrStream(NostrTokenStream& stream) : stream_(stream) {}
  bool advance() override { return stream_.advance(); }
  const skarvel::Token& token() const override { return stream_.token(); }
  skarvel::Token& token_mut() override { return stream_.token_mut(); }

 private:
  NostrTokenStream& stream_;
};

}  // namespace

NostrTokenizer::NostrTokenizer(size_t limit) : stream_(std::string_view(), limit) {}

std::unique_ptr<skarvel::TokenStream> NostrTokenizer::token_stream(std::string_view text) {
  stream_.reset(text);
  return std::make_unique<BorrowedNostrStream>(stream_);
}

std::unique_ptr<skarvel::Tokenizer> NostrTokenizer::clone_boxed() const {
  // The copy keeps the length limit and fills its own token.
  return std::make_unique<NostrTokenizer>(*this);
}

}  // namespace kavro
