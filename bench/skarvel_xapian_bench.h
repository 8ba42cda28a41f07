// The engine's Xapian reference: the notes' texts, each token of the relay
// analyzer a term (its wdf the token's count, the document's length their
// sum, no positions), in one transaction.
#pragma once

#include <xapian.h>

#include <memory>
#include <vector>

#include "skarvel_notes_bench.h"

namespace kavro::bench {

inline void add_to_xapian(Xapian::WritableDatabase& db, const std::vector<Note>& notes) {
  RelayLikeTokenizer analyzer;
  db.begin_transaction();
  for (const Note& note : notes) {
    Xapian::Document d;
    std::unique_ptr<skarvel::TokenStream> tokens = analyzer.token_stream(note.text);
    while (tokens->advance()) d.add_term(tokens->token().text);
    db.add_document(d);
  }
  db.commit_transaction();
}

}  // namespace kavro::bench
