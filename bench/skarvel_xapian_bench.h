// The engine's Xapian reference: the notes' texts, each token of the relay
// analyzer a term (xapian_reference.h), in one transaction.
#pragma once

#include <xapian.h>

#include <memory>
#include <vector>

#include "skarvel_notes_bench.h"
#include "xapian_reference.h"

namespace kavro::bench {

inline void add_to_xapian(Xapian::WritableDatabase& db, const std::vector<Note>& notes) {
  RelayLikeTokenizer analyzer;
  add_to_xapian(db, notes.size(), [&](size_t i, auto&& add) {
    std::unique_ptr<skarvel::TokenStream> tokens = analyzer.token_stream(notes[i].text);
    while (tokens->advance()) add(tokens->token().text);
  });
}

}  // namespace kavro::bench
