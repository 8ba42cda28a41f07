// A seeded corpus for the search reference suite, indexed by the real writer
// into the index shapes searches must agree on: one, five and twenty
// segments, each without and with deletes, and five segments merged into one
// after their deletes. The documents are lowercase dictionary words drawn by
// a Zipf law: most of at most 40 tokens (exact field norms), some long ones
// (rounded norms), some whose one word nearly fills them (a term frequency
// past the rounded length), and many identical short ones (exact score
// ties), some of them in runs of consecutive copies: a segment's list then
// holds ties in no order, and the merge of the segments' lists must keep
// those that rank first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <skarvel/index.h>
#include <skarvel/schema.h>

#include "skarvel/src/query/query.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/src/reader/searcher.h"

namespace skarvel::test {

// "body" (text, "default" analyzer, with frequencies and norms), then "uid"
// (u64, indexed and fast: what deletes name and what maps a doc id back).
constexpr Field kCorpusBody = 0;
constexpr Field kCorpusUid = 1;

struct CorpusSpec {
  uint64_t seed = 0;
  size_t num_docs = 0;
  size_t vocabulary = 0;  // words drawn from the dictionary
};

struct Corpus {
  std::vector<std::string> words;                // by Zipf rank, the most frequent first
  std::vector<std::vector<std::string>> tokens;  // per uid, which is the add order
  std::vector<uint64_t> deleted;                 // what the shapes with deletes delete, ascending
  // The words of the runs of identical documents, whose copies share a
  // segment and tie at the top of these words' rankings.
  std::vector<std::string> run_words;
};

// Errors stop the program: without its dictionary the suite cannot run.
Corpus make_corpus(const CorpusSpec& spec);

struct ShapeSpec {
  std::string name;
  size_t segments = 1;  // commits of consecutive uids
  bool deletes = false;
  bool merged = false;  // into one segment, after the deletes
};
// The seven shapes, in the order the suite reports them.
std::vector<ShapeSpec> corpus_shapes();
// The uids [first, end) of each commit of a shape of `n` documents.
std::vector<std::pair<uint64_t, uint64_t>> commit_ranges(size_t n, const ShapeSpec& shape);

struct IndexedShape {
  ShapeSpec spec;
  Index index;
  IndexReader reader;
  std::shared_ptr<const Searcher> searcher;
  // Per segment in the searcher's order, the uid of each doc id, deleted
  // documents included.
  std::vector<std::vector<uint64_t>> uids;
  std::map<uint64_t, DocAddress> address;  // of every uid the segments hold
  bool alive(DocAddress a) const;
};

// Writes the corpus into a new index in memory and loads it. An engine
// error on the way stops the program, naming the step.
std::unique_ptr<IndexedShape> index_corpus(const Corpus& corpus, const ShapeSpec& shape);

}  // namespace skarvel::test
