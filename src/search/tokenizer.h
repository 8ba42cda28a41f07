// The "nostr" analyzer as the search engine's tokenizer registry takes it:
// the index tokenizes the text and names fields with it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "search/text.h"
#include <skarvel/tokenizer.h>

namespace kavro {

// The name the index registers it under, which the schema's text fields name.
inline constexpr std::string_view kNostrTokenizerName = "nostr";

// Owns the one token and the working buffers its streams fill, so one stream
// at a time, on one thread; the engine clones it for each of its workers.
class NostrTokenizer final : public skarvel::Tokenizer {
 public:
  explicit NostrTokenizer(size_t limit = kNostrTokenLimit);

  // Resets the token (empty, offsets 0, no position yet, length 1). The
  // stream borrows this tokenizer and `text`: it is used while both live.
  std::unique_ptr<skarvel::TokenStream> token_stream(std::string_view text) override;
  std::unique_ptr<skarvel::Tokenizer> clone_boxed() const override;

 private:
  NostrTokenStream stream_;
};

}  // namespace kavro
