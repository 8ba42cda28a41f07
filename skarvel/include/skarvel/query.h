// A Query is what a caller asks for (a term, a range, a combination); asked
// for its Weight under a scoring mode it is compiled once per searcher, and
// the weight makes one scorer per segment. Queries know a searcher only as
// a SearcherView, so the searcher, which sits above them, implements it.
#pragma once

#include <skarvel/docset.h>
#include <skarvel/error.h>
#include <skarvel/explanation.h>
#include <skarvel/schema.h>
#include <skarvel/segment_view.h>
#include <skarvel/term.h>
#include <skarvel/weight.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace skarvel {

// A document of a searcher: the position of its segment in the searcher's
// list, and its id there.
struct DocAddress {
  uint32_t segment_ord = 0;
  DocId doc_id = 0;
  bool operator==(const DocAddress&) const = default;
};

// The corpus figures BM25 needs; deleted documents count.
class Bm25Statistics {
 public:
  virtual ~Bm25Statistics() = default;
  // Tokens indexed in `field` over all segments.
  virtual Result<uint64_t> total_num_tokens(Field field) const = 0;
  // Documents over all segments.
  virtual Result<uint64_t> total_num_docs() const = 0;
  // Documents holding `term`, summed over segments.
  virtual Result<uint64_t> doc_freq(const Term& term) const = 0;
};

// What a query sees of a searcher: its schema, its segments in order and
// the statistics summed over them.
class SearcherView : public Bm25Statistics {
 public:
  virtual const Schema& schema() const = 0;
  virtual size_t num_segments() const = 0;
  // REQUIRES: ord < num_segments().
  virtual const SegmentView& segment(size_t ord) const = 0;
};

// Whether a weight scores, and what it reads its schema and statistics from.
class ScoringMode {
 public:
  // Scores from `statistics` (the searcher itself, usually).
  static ScoringMode enabled(const SearcherView& searcher, const Bm25Statistics& statistics) {
    return ScoringMode(&searcher.schema(), &searcher, &statistics);
  }
  static ScoringMode enabled(const SearcherView& searcher) { return enabled(searcher, searcher); }
  // Matches only; `searcher` may be null (the index writer has none).
  static ScoringMode disabled(const Schema& schema, const SearcherView* searcher = nullptr) {
    return ScoringMode(&schema, searcher, nullptr);
  }

  bool is_enabled() const { return statistics_ != nullptr; }
  const Schema& schema() const { return *schema_; }
  // Null when disabled without a searcher.
  const SearcherView* searcher() const { return searcher_; }
  // Null when disabled.
  const Bm25Statistics* statistics() const { return statistics_; }

 private:
  ScoringMode(const Schema* schema, const SearcherView* searcher, const Bm25Statistics* statistics)
      : schema_(schema), searcher_(searcher), statistics_(statistics) {}
  const Schema* schema_;
  const SearcherView* searcher_;
  const Bm25Statistics* statistics_;
};

class Query {
 public:
  using TermVisitor = std::function<void(const Term& term, bool positions_needed)>;

  virtual ~Query() = default;
  virtual std::unique_ptr<Query> box_clone() const = 0;
  // "TermQuery(Term(field=0, type=Str, \"a\"))".
  virtual std::string debug() const = 0;

  virtual Result<std::unique_ptr<Weight>> weight(const ScoringMode& mode) const = 0;
  // The explanation of one document's score, from a weight with scoring
  // enabled on the whole searcher. InvalidArgument for an address whose
  // segment is not the searcher's.
  virtual Result<Explanation> explain(const SearcherView& searcher, DocAddress address) const;
  // The searcher's alive documents that match, from a weight with scoring
  // disabled; the first segment's error is returned.
  virtual Result<uint64_t> count(const SearcherView& searcher) const;
  // Every term the query holds, with whether it needs positions.
  virtual void query_terms(const TermVisitor& visitor) const = 0;
};

}  // namespace skarvel
