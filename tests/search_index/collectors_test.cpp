// The collectors of a search against brute force: a real index of the
// search schema in several segments, some with deletions, one without any
// created_at value, where every document's fast values are read directly
// and every match is found by walking the weight's scorer by hand.
#include "search_index/collectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "search/tokenizer.h"
#include "search_index/search_index.h"
#include "search_index/top_n_buffer.h"
#include "support/engine_result.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include <skarvel/boolean_query.h>
#include <skarvel/const_score_query.h>
#include <skarvel/explanation.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/reader.h>
#include <skarvel/searcher.h>
#include <skarvel/segment_view.h>
#include <skarvel/term.h>
#include <skarvel/term_query.h>

namespace kavro {
namespace {

using skarvel::DocId;
using skarvel::Score;

// Model times count up from here, so a bound such as kBase - 2 can lie before the earliest time
// without the unsigned value wrapping below zero.
constexpr uint64_t kBase = 1'700'000'000;
// The list is short so that random documents of one to four words and queries of one or two words
// meet often, and matches, ties and repeated words are common.
const std::vector<std::string> kWords = {"kayak", "brook", "cedar", "delta", "ember", "fjord"};

// What a test puts into one document; any fast value may be left out.
struct ModelDoc {
  // An empty optional means the field is not added to the document at all, which is different from
  // a stored 0: kind 0 is a real kind in these tests.
  std::optional<uint64_t> seq, kind, created_at;
  // A word may occur more than once. That raises its frequency in the text, and with it the score,
  // but does not change whether the document matches.
  std::vector<std::string> words;
};

// The documents of each commit become one segment; the deleted seqs go in a
// last commit, so that the earlier segments carry alive bitsets.
class SegmentedIndex {
 public:
  // Builds the whole index up front: the tokenizer is registered before the first document is
  // written, each inner list is committed on its own, deletions follow, and the searcher is taken
  // last so that it sees all of it. Nothing changes the index afterwards.
  SegmentedIndex(const std::vector<std::vector<ModelDoc>>& segments, const std::vector<uint64_t>& deleted_seqs) {
    index_.emplace(engine(skarvel::IndexBuilder().schema(search_schema()).create_at(scratch_.path().string())));
    index_->register_tokenizer(kNostrTokenizerName, std::make_unique<NostrTokenizer>());
    // With several search threads the executor is a real pool, so the segment steps may run
    // concurrently; one of the tests on the run over segments asserts this.
    engine(index_->set_search_threads(4));
    const skarvel::Schema& schema = index_->schema();
    // The members are filled by position, so this order has to follow the declaration of
    // SearchFields.
    fields_ = SearchFields{engine(schema.get_field("seq")),    engine(schema.get_field("kind")),
                           engine(schema.get_field("pubkey")), engine(schema.get_field("created_at")),
                           engine(schema.get_field("text")),   engine(schema.get_field("names")),
                           engine(schema.get_field("facets"))};
    // A single indexing thread keeps the documents of one commit together instead of spreading
    // them over a segment per thread.
    skarvel::IndexWriter writer = engine(index_->writer_with_num_threads(1, 16 << 20));
    for (const std::vector<ModelDoc>& docs : segments) {
      for (const ModelDoc& d : docs) {
        skarvel::IndexDocument doc;
        // An absent value is skipped rather than written as a default, which leaves the document
        // without a row in that column.
        if (d.seq) engine(doc.add_u64(fields_.seq, *d.seq));
        if (d.kind) engine(doc.add_u64(fields_.kind, *d.kind));
        if (d.created_at) engine(doc.add_u64(fields_.created_at, *d.created_at));
        std::string text;
        for (const std::string& w : d.words) text += w + " ";
        engine(doc.add_text(fields_.text, text));
        engine(writer.add_document(std::move(doc)));
      }
      // Both steps return a result that must be unwrapped: the inner one prepares the commit, the
      // outer one finishes it. Committing inside the loop is what separates the segments.
      engine(engine(writer.prepare_commit()).commit());
    }
    // Deletion goes by the seq term, so a document without a seq cannot be deleted. With an empty
    // list there is no extra commit.
    if (!deleted_seqs.empty()) {
      for (uint64_t seq : deleted_seqs) engine(writer.delete_term(skarvel::Term::from_u64(fields_.seq, seq)));
      engine(engine(writer.prepare_commit()).commit());
    }
    // With manual reload the reader does not follow later commits by itself, so it has to be built
    // after the last one.
    reader_.emplace(engine(index_->reader_builder().reload_mode(skarvel::ReloadMode::Manual).try_into()));
    searcher_ = reader_->searcher();
  }

  const skarvel::Searcher& searcher() const { return *searcher_; }
  const skarvel::Executor& executor() const { return index_->search_executor(); }
  const SearchFields& fields() const { return fields_; }

 private:
  // Declared first and therefore destroyed last: the directory must outlive the index, reader and
  // searcher that work on it.
  ScratchDir scratch_;
  std::optional<skarvel::Index> index_;
  std::optional<skarvel::IndexReader> reader_;
  // Shared ownership of one snapshot, so the references handed out by searcher() stay valid as
  // long as this object lives.
  std::shared_ptr<const skarvel::Searcher> searcher_;
  SearchFields fields_;
};

// ---- the query and the brute force ----

struct QuerySpec {
  std::vector<std::string> words;     // any of them
  std::optional<uint64_t> must_kind;  // a selecting clause scoring 0
};

// Builds the query that model_matches() mirrors. The words are optional clauses of one boolean
// query, so one of them is enough. A required kind wraps that query in a second one with two Must
// clauses: words {kayak} with kind 7 becomes (kayak) AND (kind = 7, scoring 0).
std::unique_ptr<skarvel::Query> make_query(const SearchFields& f, const QuerySpec& spec) {
  std::vector<skarvel::QueryClause> words;
  for (const std::string& w : spec.words) {
    words.emplace_back(skarvel::Occur::Should, std::make_unique<skarvel::TermQuery>(skarvel::Term::from_text(f.text, w),
                                                                                    skarvel::RecordOption::WithFreqs));
  }
  auto any_word = std::make_unique<skarvel::BooleanQuery>(std::move(words));
  if (!spec.must_kind) return any_word;
  std::vector<skarvel::QueryClause> both;
  both.emplace_back(skarvel::Occur::Must, std::move(any_word));
  // The constant score of 0 makes the kind clause a pure filter: a document keeps the score its
  // words gave it, with or without the clause.
  both.emplace_back(skarvel::Occur::Must,
                    std::make_unique<skarvel::ConstScoreQuery>(
                        std::make_unique<skarvel::TermQuery>(skarvel::Term::from_u64(f.kind, *spec.must_kind),
                                                             skarvel::RecordOption::Basic),
                        0.0f));
  return std::make_unique<skarvel::BooleanQuery>(std::move(both));
}

// The same decision as make_query(), taken from the model alone. It knows nothing of deletions or
// windows; kept() adds those.
bool model_matches(const ModelDoc& d, const QuerySpec& spec) {
  // This compares two optionals, so a document without a kind differs from any required kind and
  // is refused, as it has no term for the kind clause to find.
  if (spec.must_kind && d.kind != spec.must_kind) return false;
  for (const std::string& w : spec.words)
    if (std::find(d.words.begin(), d.words.end(), w) != d.words.end()) return true;
  // Reached when none of the words is present, and also for an empty word list.
  return false;
}

// One doc id of a segment as read directly: the alive bit, each fast value
// through its column's rows, and whether (and how) the scorer matches it.
struct BruteDoc {
  // Doc ids are local to their segment and start at 0 in each, so a hit needs its segment ordinal
  // as well to be identified.
  DocId doc = 0;
  bool alive = true;
  std::optional<uint64_t> seq, kind, created_at;
  bool matches = false;
  Score score = 0;
};

// The docs lie at the index of their own doc id, deleted ones included, so docs[d].doc == d.
// brute_segment() relies on this when it marks the matches.
struct BruteSegment {
  // False when the segment has no such column at all, in which case kept() does not apply the
  // window to it.
  bool has_created_at = false;
  std::vector<BruteDoc> docs;
};

// Gives no value in two cases: the segment lacks the column, or the document has no row in it. The
// row range indexes the column's values, so rows.start is the document's first value and later
// ones are ignored.
std::optional<uint64_t> first_value(const std::optional<skarvel::FastFieldColumn>& column, DocId doc) {
  if (!column) return std::nullopt;
  const skarvel::ValueRows rows = column->value_rows(doc);
  if (rows.empty()) return std::nullopt;
  return column->value(rows.start);
}

// Works in two passes: the first records alive bit and values for every doc id below max_doc(),
// the second walks the scorer and marks what it yields. The window plays no part here, so one
// result can be judged against any window.
BruteSegment brute_segment(const skarvel::Weight& scoring, const skarvel::SegmentView& segment) {
  const auto seqs = engine(segment.fast_field_u64("seq"));
  const auto kinds = engine(segment.fast_field_u64("kind"));
  const auto times = engine(segment.fast_field_u64("created_at"));
  BruteSegment out;
  out.has_created_at = times.has_value();
  for (DocId d = 0; d < segment.max_doc(); ++d) {
    BruteDoc b;
    b.doc = d;
    // A segment without deletions has no bitset, so a null pointer means that every doc is alive.
    b.alive = segment.alive_bitset() == nullptr || segment.alive_bitset()->contains(d);
    b.seq = first_value(seqs, d);
    b.kind = first_value(kinds, d);
    b.created_at = first_value(times, d);
    out.docs.push_back(b);
  }
  // A boost of 1 leaves the scores as the weight computes them, so they can be compared for
  // equality with those of the collectors.
  std::unique_ptr<skarvel::Scorer> scorer = engine(scoring.scorer(segment, 1.0f));
  // A new scorer already stands on its first match. Calling advance() before reading doc() would
  // lose that match.
  for (DocId d = scorer->doc(); d != skarvel::TERMINATED; d = scorer->advance()) {
    out.docs[d].matches = true;
    out.docs[d].score = scorer->score();
  }
  // advance() returns a bare doc id and has no room for an error, so the status is asked after the
  // loop; otherwise a walk cut short would pass for a complete one.
  engine(scorer->status());
  return out;
}

// Whether a collector with this window keeps the doc.
bool kept(const BruteSegment& s, const BruteDoc& d, const std::optional<TimeWindow>& window) {
  // The scorer's walk does not settle whether a doc is alive, so the two conditions are tested
  // separately.
  if (!d.alive || !d.matches) return false;
  // A segment without the column is kept whole even under a window. That differs from a single doc
  // lacking the value in a segment that has the column.
  if (!window || !s.has_created_at) return true;
  // Under an active window a doc without a time is dropped, as there is nothing to compare with
  // the bounds.
  return d.created_at && window->contains(*d.created_at);
}

// Higher scores first, then the lower segment ordinal, then the lower doc id. std::strong_order
// gives floats a total order, which std::sort needs. Two hits of 1.5 at (0, 9) and (1, 0) rank in
// that order, since the ordinal decides before the doc id.
bool score_better(const RelevanceHit& a, const RelevanceHit& b) {
  if (auto c = std::strong_order(a.score, b.score); c != 0) return c > 0;
  return std::pair(a.segment_ord, a.doc) < std::pair(b.segment_ord, b.doc);
}

// The reference order for field values. Position breaks ties in the same direction whether the
// values rise or fall; only the comparison of two present values is reversed.
struct ValueBetter {
  bool descending;
  bool operator()(const FieldOrderHit& a, const FieldOrderHit& b) const {
    if (a.key != b.key) {
      // Exactly one key is missing here, because two missing keys compare equal and fall through
      // to the position. The hit with a value wins, ascending as well as descending.
      if (!a.key || !b.key) return a.key.has_value();
      return descending ? *a.key > *b.key : *a.key < *b.key;
    }
    return std::pair(a.segment_ord, a.doc) < std::pair(b.segment_ord, b.doc);
  }
};

// Every kept doc of every segment, in the order of merit.
std::vector<RelevanceHit> brute_relevance(const std::vector<BruteSegment>& segments,
                                          const std::optional<TimeWindow>& window) {
  std::vector<RelevanceHit> out;
  for (uint32_t ord = 0; ord < segments.size(); ++ord)
    for (const BruteDoc& d : segments[ord].docs)
      if (kept(segments[ord], d, window)) out.push_back({d.score, ord, d.doc});
  // No two hits share segment and doc, so the order has no equal elements and the unstable
  // std::sort still gives one definite result.
  std::sort(out.begin(), out.end(), score_better);
  return out;
}

std::vector<FieldOrderHit> brute_field_order(const std::vector<BruteSegment>& segments,
                                             const std::optional<TimeWindow>& window, bool descending) {
  // The key is copied as an optional: without a window, docs that have no time stay in the list
  // and sort to its end.
  std::vector<FieldOrderHit> out;
  for (uint32_t ord = 0; ord < segments.size(); ++ord)
    for (const BruteDoc& d : segments[ord].docs)
      if (kept(segments[ord], d, window)) out.push_back({d.created_at, ord, d.doc});
  std::sort(out.begin(), out.end(), ValueBetter{descending});
  return out;
}

// Picks a segment's own best n from a list already in order of merit. Filtering keeps that order,
// so the first n hits with this ordinal are the ones a segment step limited to n should keep.
template <typename Hit>
std::vector<Hit> of_segment(const std::vector<Hit>& hits, uint32_t ord, uint64_t n) {
  std::vector<Hit> out;
  for (const Hit& h : hits)
    if (h.segment_ord == ord && out.size() < n) out.push_back(h);
  return out;
}

// Puts hits into a neutral order, for comparing which hits a segment step kept without demanding
// an order it does not promise. It sorts its own copy.
template <typename Hit>
std::vector<Hit> by_position(std::vector<Hit> hits) {
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return std::pair(a.segment_ord, a.doc) < std::pair(b.segment_ord, b.doc);
  });
  return hits;
}

// The page a search should return: with 10 hits, from 8 and n 5 it gives hits 8 and 9, and from 10
// on it is empty.
template <typename Hit>
std::vector<Hit> slice(const std::vector<Hit>& all, uint64_t from, uint64_t n) {
  if (from >= all.size()) return {};
  return std::vector<Hit>(all.begin() + static_cast<std::ptrdiff_t>(from),
                          all.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(all.size(), from + n)));
}

// ---- the fixture: random documents in five segments ----

struct RandomCorpus {
  std::vector<std::vector<ModelDoc>> segments;
  std::vector<uint64_t> deleted;
  // Holds the documents that have a seq, deleted ones included, so a seq read from a segment leads
  // back to its model. Documents without one cannot be looked up.
  std::map<uint64_t, ModelDoc> by_seq;
};

// All draws come from one generator in a fixed order, so a seed gives the same corpus again.
// Adding or moving a draw changes everything drawn after it, including the queries and windows of
// a test that goes on with the same generator.
RandomCorpus random_corpus(std::mt19937_64& rng) {
  RandomCorpus c;
  uint64_t seq = 1;
  // The remainder is 0 to 99, so chance(3) holds for 0, 1 and 2, about three draws in a hundred.
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };
  // The last segment holds no created_at value at all.
  const std::vector<size_t> sizes = {150, 200, 70, 90, 40};
  for (size_t s = 0; s < sizes.size(); ++s) {
    // True for the last entry alone: with five sizes, s is 4 and s + 1 equals 5.
    const bool timeless = s + 1 == sizes.size();
    std::vector<ModelDoc> docs;
    for (size_t i = 0; i < sizes[s]; ++i) {
      ModelDoc d;
      // The counter moves only when a seq is given out, so seqs are unique and rise without gaps
      // from 1.
      if (!chance(3)) d.seq = seq++;
      if (!chance(5)) d.kind = std::vector<uint64_t>{0, 1, 7}[rng() % 3];
      // Few distinct times: ties within and across segments are common.
      if (!timeless && !chance(5)) d.created_at = kBase + rng() % 20;
      // One to four words, drawn independently, so repeats happen and give documents different
      // frequencies of the same word.
      const size_t n = 1 + rng() % 4;
      for (size_t w = 0; w < n; ++w) d.words.push_back(kWords[rng() % kWords.size()]);
      // The copy is taken once all fields and words are set; taken earlier, check_model() would
      // compare against an incomplete document.
      if (d.seq) c.by_seq[*d.seq] = d;
      docs.push_back(d);
    }
    c.segments.push_back(std::move(docs));
  }
  // The map is walked in seq order, which keeps the draws reproducible. About a fifth of the
  // documents with a seq are chosen, from whichever segment they are in.
  for (const auto& [s, d] : c.by_seq)
    if (chance(20)) c.deleted.push_back(s);
  return c;
}

// The same word may be drawn twice, which gives two clauses on one term; the model still matches
// it as a single word.
QuerySpec random_query(std::mt19937_64& rng) {
  QuerySpec q;
  // At most two scored words: their sum is the same whichever walk adds it.
  const size_t n = 1 + rng() % 2;
  for (size_t i = 0; i < n; ++i) q.words.push_back(kWords[rng() % kWords.size()]);
  // About one query in three also demands a kind, taken from the values the corpus uses.
  if (rng() % 3 == 0) q.must_kind = std::vector<uint64_t>{0, 1, 7}[rng() % 3];
  return q;
}

// Each bound runs from kBase - 2 to kBase + 21, while the documents' times run from kBase to kBase
// + 19, so windows can cover all times, some, or miss them on either side. About a quarter of the
// draws give no window.
std::optional<TimeWindow> random_window(std::mt19937_64& rng) {
  if (rng() % 4 == 0) return std::nullopt;
  // Sometimes since > until, which keeps nothing.
  return TimeWindow{kBase - 2 + rng() % 24, kBase - 2 + rng() % 24};
}

// Every test using this fixture gets a new one, so it starts from the seed with its own corpus and
// index and does not depend on which tests ran before.
class CollectorsAgainstBruteForce : public ::testing::Test {
 protected:
  CollectorsAgainstBruteForce()
      : seed_(test::test_seed()),
        rng_(seed_),
        corpus_(random_corpus(rng_)),
        index_(corpus_.segments, corpus_.deleted) {}

  const skarvel::Searcher& searcher() const { return index_.searcher(); }

  // One query in two forms: the scoring weight for relevance and for the brute force, the matching
  // weight for collectors that do not look at scores.
  struct Weights {
    std::unique_ptr<skarvel::Weight> scoring, matching;
  };
  // The query is gone when this returns and the weights are used afterwards, while the searcher
  // they were made for lives on in the fixture.
  Weights weights(const QuerySpec& spec) const {
    std::unique_ptr<skarvel::Query> query = make_query(index_.fields(), spec);
    return Weights{engine(query->weight(skarvel::ScoringMode::enabled(searcher()))),
                   engine(query->weight(skarvel::ScoringMode::disabled(searcher().schema(), &searcher())))};
  }

  // The result is indexed by segment ordinal. It depends on the query alone, so a trial computes
  // it once and compares all its collectors and both sort directions with it.
  std::vector<BruteSegment> brute(const skarvel::Weight& scoring) const {
    std::vector<BruteSegment> out;
    for (size_t ord = 0; ord < searcher().num_segments(); ++ord)
      out.push_back(brute_segment(scoring, searcher().segment(ord)));
    return out;
  }

  // Every live doc with a seq matches exactly when the model says it does:
  // the scorer walked by hand is a sound reference.
  void check_model(const std::vector<BruteSegment>& segments, const QuerySpec& spec) const {
    // The loop does not look at the alive bit, so deleted docs are compared too: whether the
    // scorer matches a doc is a separate question from whether a collector may keep it.
    for (const BruteSegment& s : segments)
      for (const BruteDoc& d : s.docs)
        if (d.seq) {
          // A failed ASSERT leaves this function, not the test that called it. The seq is looked
          // up with at(), which throws if a segment holds a seq that the corpus never gave out.
          ASSERT_EQ(d.matches, model_matches(corpus_.by_seq.at(*d.seq), spec)) << "seq " << *d.seq;
        }
  }

  // Runs a step on each segment through the index's executor and unwraps the results, one per
  // ordinal. The step may run on several threads at once, so whatever it captures by reference has
  // to stand concurrent use.
  template <typename R>
  std::vector<R> on_segments(
      const std::function<skarvel::Result<R>(uint32_t, const skarvel::SegmentView&)>& step) const {
    return engine(run_on_segments<R>(index_.executor(), searcher(), step));
  }

  // Here k limits each segment separately; the lists are not merged. It needs a weight made with
  // scoring enabled.
  std::vector<std::vector<RelevanceHit>> relevance(const skarvel::Weight& w, uint64_t k,
                                                   const std::optional<TimeWindow>& window) {
    return on_segments<std::vector<RelevanceHit>>([&](uint32_t ord, const skarvel::SegmentView& seg) {
      return collect_relevance_segment(w, ord, seg, k, columns_, window);
    });
  }
  // The n given here becomes the collector's limit as it stands. A caller that wants a later page
  // passes n + offset for it, and the offset besides.
  std::vector<std::vector<FieldOrderHit>> field_order(const skarvel::Weight& w, uint64_t n,
                                                      const std::optional<TimeWindow>& window, bool descending,
                                                      uint64_t offset = 0) {
    // The lambda captures the collector by reference. That holds because the run has finished on
    // all segments before this function returns.
    const FieldOrderCollector c{std::string(kCreatedAtField), descending, offset, n, &columns_, window};
    return on_segments<std::vector<FieldOrderHit>>(
        [&](uint32_t ord, const skarvel::SegmentView& seg) { return c.search_segment(w, ord, seg); });
  }

  // The order of declaration matters: members are initialised in this order, and the generator
  // needs the seed, the corpus the generator, and the index the corpus.
  uint64_t seed_;
  std::mt19937_64 rng_;
  RandomCorpus corpus_;
  SegmentedIndex index_;
  // One cache serves all trials of a test, so later trials read through columns opened by earlier
  // ones. The collectors hold a pointer to it and must not outlive the fixture.
  ColumnCache columns_;
};

// Checks the segment steps on their own, before any merging, so a failure names the segment and
// the collector at fault.
TEST_F(CollectorsAgainstBruteForce, EverySegmentStepKeepsExactlyTheLiveMatchesInTheWindow) {
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed_));
  ASSERT_EQ(searcher().num_segments(), 5u);
  size_t with_deletes = 0;
  // The comparison adds 0 or 1, so this counts the segments that carry an alive bitset. The check
  // below makes sure the deletion path is really exercised.
  for (size_t ord = 0; ord < searcher().num_segments(); ++ord)
    with_deletes += searcher().segment(ord).alive_bitset() != nullptr;
  ASSERT_GE(with_deletes, 3u);

  for (size_t trial = 0; trial < test::model_steps(150); ++trial) {
    const QuerySpec spec = random_query(rng_);
    const std::optional<TimeWindow> window = random_window(rng_);
    // Small limits force a segment step to discard hits, while 1000 is more than the 200 documents
    // of the largest segment, so nothing is cut there.
    const uint64_t k = std::vector<uint64_t>{1, 2, 3, 5, 17, 64, 1000}[rng_() % 7];
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " k " << k << " window "
                                      << (window ? std::to_string(window->since - kBase) + ".." +
                                                       std::to_string(window->until - kBase)
                                                 : "none"));
    const Weights w = weights(spec);
    // The reference uses the scoring weight, because the expected relevance order needs real
    // scores; its matches serve the other collectors as well.
    const std::vector<BruteSegment> segments = brute(*w.scoring);
    check_model(segments, spec);

    const std::vector<RelevanceHit> best_scores = brute_relevance(segments, window);
    const auto scored = relevance(*w.scoring, k, window);
    // Both sides are brought into positional order first, so this compares which hits were kept,
    // and with what score, not how they were arranged.
    for (uint32_t ord = 0; ord < segments.size(); ++ord)
      EXPECT_EQ(by_position(scored[ord]), by_position(of_segment(best_scores, ord, k))) << "relevance, segment " << ord;

    // The expected list is rebuilt for each direction, as a limit of k keeps the newest docs in
    // one case and the oldest in the other.
    for (const bool descending : {true, false}) {
      const std::vector<FieldOrderHit> best_values = brute_field_order(segments, window, descending);
      const auto valued = field_order(*w.matching, k, window, descending);
      for (uint32_t ord = 0; ord < segments.size(); ++ord)
        EXPECT_EQ(by_position(valued[ord]), by_position(of_segment(best_values, ord, k)))
            << "field order, descending " << descending << ", segment " << ord;
    }

    // Three cases are meant to occur: no list, which filters nothing; a list with some kinds; and
    // an empty list, which lets no doc through.
    std::optional<std::vector<uint64_t>> kinds;
    if (rng_() % 2 == 0) {
      kinds.emplace();
      // No document has kind 9, so a list may name a kind that finds nothing. Each kind enters the
      // list with even chance.
      for (uint64_t kind : {0, 1, 7, 9})
        if (rng_() % 2 == 0) kinds->push_back(kind);
    }
    // The null pointer stands for "no list"; an empty list is passed as a real, empty vector, so
    // the two cases stay distinct.
    const SeqCollector seq_collector{&columns_, window,
                                     kinds ? std::make_shared<const std::vector<uint64_t>>(*kinds) : nullptr};
    const CountCollector count_collector{&columns_, window};
    const auto seqs = on_segments<std::vector<uint64_t>>([&](uint32_t ord, const skarvel::SegmentView& seg) {
      return seq_collector.search_segment(*w.matching, ord, seg);
    });
    const auto counts = on_segments<uint64_t>([&](uint32_t ord, const skarvel::SegmentView& seg) {
      return count_collector.search_segment(*w.matching, ord, seg);
    });
    for (uint32_t ord = 0; ord < segments.size(); ++ord) {
      std::vector<uint64_t> want_seqs;
      uint64_t want_count = 0;
      for (const BruteDoc& d : segments[ord].docs) {
        if (!kept(segments[ord], d, window)) continue;
        // Counted before kind and seq are looked at: the count covers docs without a seq or
        // outside the list, which the seq collector leaves out.
        ++want_count;
        // Without a list a missing kind is accepted; with one, a doc needs a kind that the list
        // names.
        const bool kind_ok = !kinds || (d.kind && std::find(kinds->begin(), kinds->end(), *d.kind) != kinds->end());
        if (d.seq && kind_ok) want_seqs.push_back(*d.seq);
      }
      // Compared without sorting: the docs were visited by rising doc id, and the collector has to
      // report in that same order.
      EXPECT_EQ(seqs[ord], want_seqs) << "seqs in the walk's order, segment " << ord;
      EXPECT_EQ(counts[ord], want_count) << "count, segment " << ord;
    }
  }
}

// Pages through the results as a caller would and checks each page against the same stretch of the
// full reference order, for relevance and for both directions of field order.
TEST_F(CollectorsAgainstBruteForce, PagesWithOffsetsConcatenateToTheWholeOrder) {
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed_));
  for (size_t trial = 0; trial < test::model_steps(40); ++trial) {
    const QuerySpec spec = random_query(rng_);
    const std::optional<TimeWindow> window = random_window(rng_);
    const uint64_t n = std::vector<uint64_t>{1, 3, 7, 32}[rng_() % 4];
    SCOPED_TRACE(::testing::Message() << "trial " << trial << " page " << n);
    const Weights w = weights(spec);
    const std::vector<BruteSegment> segments = brute(*w.scoring);

    // As the run pages: each page collects n + offset per segment again.
    const std::vector<RelevanceHit> all_scores = brute_relevance(segments, window);
    std::vector<RelevanceHit> scores;
    // The loop has no bound of its own and ends at the first page shorter than n. With 14 hits and
    // n 7 that is the empty page at offset 14.
    for (uint64_t offset = 0;; offset += n) {
      // Each segment has to deliver n + offset hits, because all the better ones may lie in one
      // segment: for offset 14 and n 7, the best 21 could come from there.
      const std::vector<RelevanceHit> page = combine_relevance(relevance(*w.scoring, n + offset, window), n, offset);
      ASSERT_EQ(page, slice(all_scores, offset, n)) << "relevance page at " << offset;
      scores.insert(scores.end(), page.begin(), page.end());
      if (page.size() < n) break;
    }
    // With every page already compared, this shows that paging ended where the reference ends,
    // with nothing left over.
    EXPECT_EQ(scores, all_scores);

    for (const bool descending : {true, false}) {
      const std::vector<FieldOrderHit> all_values = brute_field_order(segments, window, descending);
      std::vector<FieldOrderHit> values;
      // The same loop for field values. The offset goes to the segment step as well as to the
      // merge, and the merge must be told the same direction as the step.
      for (uint64_t offset = 0;; offset += n) {
        const std::vector<FieldOrderHit> page = combine_field_order(
            field_order(*w.matching, n + offset, window, descending, offset), n, offset, descending);
        ASSERT_EQ(page, slice(all_values, offset, n))
            << "field order page at " << offset << ", descending " << descending;
        values.insert(values.end(), page.begin(), page.end());
        if (page.size() < n) break;
      }
      EXPECT_EQ(values, all_values);
    }
  }
}

// ---- ties, windows and missing values on small hand-made indexes ----

std::unique_ptr<skarvel::Weight> weight_of(const SegmentedIndex& index, const QuerySpec& spec, bool scoring) {
  // The query lives just long enough to make the weight; the index has to outlive the weight that
  // is returned.
  std::unique_ptr<skarvel::Query> query = make_query(index.fields(), spec);
  const skarvel::Searcher& s = index.searcher();
  // With scoring disabled the mode still gets the schema and the searcher, so the query can be
  // resolved without scores being prepared.
  return engine(
      query->weight(scoring ? skarvel::ScoringMode::enabled(s) : skarvel::ScoringMode::disabled(s.schema(), &s)));
}

// The same as the fixture's on_segments(), for tests that build an index of their own.
template <typename R>
std::vector<R> each_segment(const SegmentedIndex& index,
                            const std::function<skarvel::Result<R>(uint32_t, const skarvel::SegmentView&)>& step) {
  return engine(run_on_segments<R>(index.executor(), index.searcher(), step));
}

// With score and time the same everywhere, position alone decides the order, so a mistake in
// breaking ties shows at once.
TEST(CollectorTies, EqualKeysAcrossSegmentsComeByOrdinalThenDoc) {
  // Three segments of three documents alike: equal scores, equal times.
  const ModelDoc same{std::nullopt, 1, kBase, {"kayak"}};
  std::vector<std::vector<ModelDoc>> segments(3, std::vector<ModelDoc>(3, same));
  uint64_t seq = 1;
  // The seqs differ, but neither order looks at them, so the nine docs stay tied.
  for (auto& docs : segments)
    for (ModelDoc& d : docs) d.seq = seq++;
  const SegmentedIndex index(segments, {});
  ColumnCache columns;
  const QuerySpec spec{{"kayak"}, std::nullopt};
  const auto scoring = weight_of(index, spec, true);
  const auto matching = weight_of(index, spec, false);

  // The expected order runs (0,0), (0,1), (0,2), (1,0) and so on to (2,2).
  std::vector<std::pair<uint32_t, DocId>> want;
  for (uint32_t ord = 0; ord < 3; ++ord)
    for (DocId doc = 0; doc < 3; ++doc) want.emplace_back(ord, doc);

  // Sizes 2 and 4 make pages that cross segment borders: with 2, the page at offset 2 is (0,2),
  // (1,0). With 4, the last page at offset 8 holds a single hit.
  for (uint64_t n : {1, 2, 4, 9}) {
    std::vector<std::pair<uint32_t, DocId>> by_score, by_time;
    for (uint64_t offset = 0; offset < 9; offset += n) {
      const auto scored =
          each_segment<std::vector<RelevanceHit>>(index, [&](uint32_t ord, const skarvel::SegmentView& seg) {
            return collect_relevance_segment(*scoring, ord, seg, n + offset, columns, std::nullopt);
          });
      for (const RelevanceHit& h : combine_relevance(scored, n, offset)) by_score.emplace_back(h.segment_ord, h.doc);
      // The limit is n + offset, as for the relevance step above, so that the merge can skip the
      // offset and still fill the page.
      const FieldOrderCollector c{std::string(kCreatedAtField), true, offset, n + offset, &columns, std::nullopt};
      const auto valued = each_segment<std::vector<FieldOrderHit>>(
          index, [&](uint32_t ord, const skarvel::SegmentView& seg) { return c.search_segment(*matching, ord, seg); });
      for (const FieldOrderHit& h : combine_field_order(valued, n, offset, true))
        by_time.emplace_back(h.segment_ord, h.doc);
    }
    EXPECT_EQ(by_score, want) << "pages of " << n;
    EXPECT_EQ(by_time, want) << "pages of " << n;
  }
}

// Feeds hand-made hits straight into the merge, in the least favourable order: the best docs
// arrive last with a key that merely equals those before them.
TEST(CollectorCombine, AdmitsByTheWholeOrderKeyNotTheKeyAlone) {
  // A segment hands its hits out unsorted: equal keys may arrive with
  // falling doc ids, so a key that merely ties the threshold can still be
  // among the best.
  std::vector<FieldOrderHit> values;
  std::vector<RelevanceHit> scores;
  // The decrement happens in the condition, so the body sees 9 down to 0 and the unsigned counter
  // is never used after it wraps.
  for (DocId doc = 10; doc-- > 0;) {
    values.push_back({kBase, 0, doc});
    scores.push_back({1.5f, 0, doc});
  }
  // A later segment's equal keys rank after the first's.
  values.push_back({kBase, 1, 0});
  // Here too the later segment's doc 0 ranks after doc 9 of the first, so the scores hold 11 hits
  // and the values, with the missing one, 12.
  scores.push_back({1.5f, 1, 0});
  // Missing values rank after every value, in both directions.
  values.insert(values.begin(), {std::nullopt, 0, 11});

  // Reduces hits of either kind to their positions, so that one expected list can be compared with
  // both merges.
  const auto docs = [](const auto& hits) {
    std::vector<std::pair<uint32_t, DocId>> out;
    for (const auto& h : hits) out.emplace_back(h.segment_ord, h.doc);
    return out;
  };
  using Docs = std::vector<std::pair<uint32_t, DocId>>;
  for (const bool descending : {true, false}) {
    // Docs 0 and 1 come at the end of the falling run. If a key equal to the current worst were
    // refused, the first docs to arrive, 9 and 8, would stay in their place.
    EXPECT_EQ(docs(combine_field_order({values}, 2, 0, descending)), (Docs{{0, 0}, {0, 1}}));
    EXPECT_EQ(docs(combine_field_order({values}, 2, 8, descending)), (Docs{{0, 8}, {0, 9}}));
    // Ten hits are skipped and two remain, so a page of three comes back with two: the later
    // segment's hit, then the one without a value.
    EXPECT_EQ(docs(combine_field_order({values}, 3, 10, descending)), (Docs{{1, 0}, {0, 11}}));
  }
  EXPECT_EQ(docs(combine_relevance({scores}, 2, 0)), (Docs{{0, 0}, {0, 1}}));
  // Skipping nine leaves doc 9 of the first segment, followed by the hit of the second.
  EXPECT_EQ(docs(combine_relevance({scores}, 2, 9)), (Docs{{0, 9}, {1, 0}}));
  // The offset equals the number of hits, which gives an empty page and not an error.
  EXPECT_TRUE(combine_relevance({scores}, 5, 11).empty());
  EXPECT_TRUE(combine_field_order({}, 5, 0, true).empty());
}

// A stand-in weight matching every doc of any segment view, scoring
// 1 + doc % 3; or failing, as a walk over damaged postings does.
class EveryDocScorer final : public skarvel::Scorer {
 public:
  // Follows the convention that a new scorer stands on its first doc; an empty range starts out
  // finished.
  explicit EveryDocScorer(DocId end) : end_(end), doc_(end == 0 ? skarvel::TERMINATED : 0) {}
  DocId advance() override {
    // Once finished it stays finished, however often it is called. With an end of 3 the walk gives
    // 0, 1, 2 and then TERMINATED.
    if (doc_ != skarvel::TERMINATED) doc_ = doc_ + 1 < end_ ? doc_ + 1 : skarvel::TERMINATED;
    return doc_;
  }
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return end_; }
  // The scores repeat as 1, 2, 3, 1 along the doc ids, which gives both differences and ties
  // without a real query.
  Score score() override { return 1.0f + static_cast<Score>(doc_ % 3); }

 private:
  DocId end_, doc_;
};

// Serves as scoring and as matching weight alike, since it ignores the boost and its scorer can
// always score.
class EveryDocWeight final : public skarvel::Weight {
 public:
  explicit EveryDocWeight(bool fails = false) : fails_(fails) {}
  skarvel::Result<std::unique_ptr<skarvel::Scorer>> scorer(const skarvel::SegmentView& segment, Score) const override {
    // Fails when the scorer is requested, before any doc is seen, so a collector meets the error
    // at the start of its walk.
    if (fails_) return skarvel::SkarvelError::invalid_data("postings cut short");
    // The range is max_doc(), which includes deleted docs. They are yielded as matches, and
    // leaving them out is up to the collectors.
    return std::unique_ptr<skarvel::Scorer>(std::make_unique<EveryDocScorer>(segment.max_doc()));
  }
  skarvel::Result<skarvel::Explanation> explain(const skarvel::SegmentView&, DocId) const override {
    return skarvel::SkarvelError::internal_error("not explained");
  }

 private:
  bool fails_;
};

// A segment whose column lookups are counted, may wait first, and may hide
// a field's column as a segment written without it would.
class ProbeSegment final : public skarvel::SegmentView {
 public:
  // Keeps a reference to the wrapped segment, which therefore has to outlive this view.
  explicit ProbeSegment(const skarvel::SegmentView& inner, std::string hidden = {})
      : inner_(inner), hidden_(std::move(hidden)) {}
  uint32_t max_doc() const override { return inner_.max_doc(); }
  uint32_t num_docs() const override { return inner_.num_docs(); }
  const skarvel::AliveBitSet* alive_bitset() const override { return inner_.alive_bitset(); }
  // The id is that of the wrapped segment, so the view and the segment cannot be told apart by id.
  const skarvel::SegmentId& segment_id() const override { return inner_.segment_id(); }
  skarvel::Result<std::optional<skarvel::FastFieldColumn>> fast_field_u64(std::string_view name) const override {
    // Counted before the wait and before the hiding, so a lookup that finds nothing counts as
    // well.
    ++lookups;
    // Runs on the thread that asked for the column, which lets a test hold an opening in the
    // middle. It has to be set before the view is used from another thread.
    if (before_lookup) before_lookup();
    // A hidden column is a successful result holding nothing, not an error; a missing column has
    // to look like that to the collectors.
    if (name == hidden_) return std::optional<skarvel::FastFieldColumn>();
    return inner_.fast_field_u64(name);
  }

  // Mutable because the lookup is a const method, and atomic because lookups may come from
  // different threads.
  mutable std::atomic<int> lookups{0};
  std::function<void()> before_lookup;

 private:
  const skarvel::SegmentView& inner_;
  std::string hidden_;
};

// What the four collectors give over these segments, one after another.
struct FourCollectors {
  std::vector<uint64_t> seqs;  // sorted
  uint64_t count = 0;
  std::vector<RelevanceHit> by_score;
  std::vector<FieldOrderHit> by_time;          // newest first
  std::optional<skarvel::SkarvelError> error;  // the first step's, if any failed
};

// Runs everything on the calling thread, segment by segment. The ordinal in the hits is the
// position in the list passed in, which need not be the segment's ordinal in its searcher.
FourCollectors collect_all(const std::vector<const skarvel::SegmentView*>& segments, const skarvel::Weight& scoring,
                           const skarvel::Weight& matching, ColumnCache& columns,
                           const std::optional<TimeWindow>& window) {
  FourCollectors out;
  const SeqCollector seqs{&columns, window, nullptr};
  const CountCollector count{&columns, window};
  // The limit of 100 is above the number of docs in these tests, so nothing is cut off and the
  // sizes can be compared directly.
  const FieldOrderCollector by_time{std::string(kCreatedAtField), true, 0, 100, &columns, window};
  std::vector<std::vector<RelevanceHit>> scored;
  std::vector<std::vector<FieldOrderHit>> valued;
  // Says whether a step failed and remembers the first error only. The remaining steps still run,
  // and a result is dereferenced only after this has returned false.
  const auto failed = [&](auto& r) {
    if (r.ok()) return false;
    if (!out.error) out.error = r.error();
    return true;
  };
  for (uint32_t ord = 0; ord < segments.size(); ++ord) {
    const skarvel::SegmentView& segment = *segments[ord];
    auto s = seqs.search_segment(matching, ord, segment);
    if (!failed(s)) out.seqs.insert(out.seqs.end(), s->begin(), s->end());
    auto c = count.search_segment(matching, ord, segment);
    if (!failed(c)) out.count += *c;
    auto r = collect_relevance_segment(scoring, ord, segment, 100, columns, window);
    if (!failed(r)) scored.push_back(*r);
    auto f = by_time.search_segment(matching, ord, segment);
    if (!failed(f)) valued.push_back(*f);
  }
  // Sorted because the order of the segments in the index is not fixed by the tests; callers can
  // then compare with a plain rising list.
  std::sort(out.seqs.begin(), out.seqs.end());
  out.by_score = combine_relevance(scored, 100, 0);
  out.by_time = combine_field_order(valued, 100, 0, true);
  return out;
}

// Seqs 10 to 14 carry the time kBase plus their own number, and seq 20 has none, so the expected
// seqs show directly which times passed the window.
TEST(CollectorWindow, BothBoundsAreIncludedAndADocWithoutATimeNeverPasses) {
  std::vector<ModelDoc> docs;
  for (uint64_t t = 10; t <= 14; ++t) docs.push_back({t, 1, kBase + t, {"kayak"}});
  docs.push_back({20, 1, std::nullopt, {"kayak"}});
  const SegmentedIndex index({docs}, {});
  ColumnCache columns;
  const QuerySpec spec{{"kayak"}, std::nullopt};
  const auto scoring = weight_of(index, spec, true);
  const auto matching = weight_of(index, spec, false);

  // The seqs of a case also give the expected size for count, relevance and field order: all four
  // collectors must agree on the same docs.
  struct Case {
    const char* claim;
    std::optional<TimeWindow> window;
    std::vector<uint64_t> seqs;
  };
  const std::vector<Case> cases = {
      {"no window keeps every doc, with a time or not", std::nullopt, {10, 11, 12, 13, 14, 20}},
      {"both bounds are included", TimeWindow{kBase + 11, kBase + 13}, {11, 12, 13}},
      {"one instant", TimeWindow{kBase + 14, kBase + 14}, {14}},
      {"since above until keeps nothing", TimeWindow{kBase + 13, kBase + 11}, {}},
      {"a window past every doc", TimeWindow{kBase + 100, kBase + 200}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    const FourCollectors got = collect_all({&index.searcher().segment(0)}, *scoring, *matching, columns, c.window);
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(got.seqs, c.seqs);
    EXPECT_EQ(got.count, c.seqs.size());
    EXPECT_EQ(got.by_score.size(), c.seqs.size());
    // An ASSERT, since the checks below index into the list and read its last element.
    ASSERT_EQ(got.by_time.size(), c.seqs.size());
    // Newest first; without a window the doc without a time comes last.
    for (size_t i = 0; i + 1 < got.by_time.size(); ++i)
      EXPECT_TRUE(ValueBetter{true}(got.by_time[i], got.by_time[i + 1]));
    if (!c.window) {
      // Without a window all six docs are kept, and the one in last place must be seq 20, whose
      // key is empty.
      EXPECT_FALSE(got.by_time.back().key);
    }
  }
}

TEST(CollectorWindow, ASegmentWithoutACreatedAtColumnIsCollectedWithoutTheWindow) {
  // The engine writes every fast field's column; a segment without one
  // (another writer's) is seen through a view that hides it.
  std::vector<ModelDoc> timed, other;
  for (uint64_t t = 1; t <= 6; ++t) timed.push_back({t, 1, kBase + t, {"kayak"}});
  timed.push_back({7, 1, std::nullopt, {"kayak"}});
  for (uint64_t t = 11; t <= 13; ++t) other.push_back({t, 1, kBase + t, {"kayak"}});
  const SegmentedIndex index({timed, other}, {3, 12});
  // Which commit ended up as ordinal 0 is not taken for granted. The timed list has seven
  // documents and the other three, and max_doc() still counts the deleted ones, so the size tells
  // them apart.
  const bool timed_first = index.searcher().segment(0).max_doc() == timed.size();
  const skarvel::SegmentView& with_column = index.searcher().segment(timed_first ? 0 : 1);
  // The documents in this segment do have times, but the view hides them, so collectors must treat
  // the segment as one that never had the column.
  const ProbeSegment timeless(index.searcher().segment(timed_first ? 1 : 0), std::string(kCreatedAtField));
  // This weight also yields the deleted seqs 3 and 12, so their absence from the expected lists
  // shows that the collectors check the alive bits themselves.
  const EveryDocWeight every;
  // Later than every time in the index, so a segment on which the window is applied contributes
  // nothing.
  const std::optional<TimeWindow> window = TimeWindow{kBase + 100, kBase + 200};

  struct Case {
    const char* claim;
    std::vector<const skarvel::SegmentView*> segments;
    std::optional<TimeWindow> window;
    std::vector<uint64_t> seqs;
    std::vector<std::optional<uint64_t>> times;  // by_time's keys, in order
  };
  const std::optional<uint64_t> none;
  // In the last case seq 3 is deleted, leaving the times of 6, 5, 4, 2 and 1. After them come
  // three empty keys: seq 7, which has no time, and seqs 11 and 13, whose column is hidden.
  const std::vector<Case> cases = {
      {"with its column the window drops every doc", {&with_column}, window, {}, {}},
      {"without one the window is not applied", {&timeless}, window, {11, 13}, {none, none}},
      {"beside a timed segment its docs rank with those without a time",
       {&with_column, &timeless},
       std::nullopt,
       {1, 2, 4, 5, 6, 7, 11, 13},
       {kBase + 6, kBase + 5, kBase + 4, kBase + 2, kBase + 1, none, none, none}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim);
    // A new cache for each case, so that no case reads a column left behind by another.
    ColumnCache columns;
    const FourCollectors got = collect_all(c.segments, every, every, columns, c.window);
    ASSERT_FALSE(got.error) << got.error->to_string();
    EXPECT_EQ(got.seqs, c.seqs);
    EXPECT_EQ(got.count, c.seqs.size());
    EXPECT_EQ(got.by_score.size(), c.seqs.size());
    std::vector<std::optional<uint64_t>> times;
    for (const FieldOrderHit& h : got.by_time) times.push_back(h.key);
    EXPECT_EQ(times, c.times);
  }
}

TEST(CollectorWindow, AFailingWalkEndsEveryStepWithItsError) {
  const SegmentedIndex index({{{1, 1, kBase, {"kayak"}}}}, {});
  const EveryDocWeight failing(true);
  ColumnCache columns;
  // Runs with and without a window, since a collector may take a different path for each. The
  // window includes the document's time, so it is not the window that ends the walk.
  for (const std::optional<TimeWindow>& window : {std::optional<TimeWindow>(), std::optional(TimeWindow{0, kBase})}) {
    const skarvel::SegmentView& segment = index.searcher().segment(0);
    const SeqCollector seqs{&columns, window, nullptr};
    const CountCollector count{&columns, window};
    const FieldOrderCollector by_time{std::string(kCreatedAtField), true, 0, 10, &columns, window};
    // Asking for error() at once presumes that each step failed, which the weight guarantees by
    // refusing to give a scorer.
    const std::vector<std::string> errors = {
        seqs.search_segment(failing, 0, segment).error().to_string(),
        count.search_segment(failing, 0, segment).error().to_string(),
        by_time.search_segment(failing, 0, segment).error().to_string(),
        collect_relevance_segment(failing, 0, segment, 10, columns, window).error().to_string(),
    };
    // The text given in the weight comes back inside the engine's own wording for invalid data,
    // unchanged by the four steps.
    for (const std::string& e : errors) EXPECT_EQ(e, "An IO error occurred: 'postings cut short'");
  }
}

// All five docs match the query, so what is missing from a result was left out for its seq or its
// kind.
TEST(CollectorSeqs, DocsWithoutASeqOrWithoutAListedKindAreNotReported) {
  const std::vector<ModelDoc> docs = {
      {1, 1, kBase, {"kayak"}},
      {std::nullopt, 1, kBase, {"kayak"}},
      {3, std::nullopt, kBase, {"kayak"}},
      {4, 7, kBase, {"kayak"}},
      {5, 0, kBase, {"kayak"}},
  };
  const SegmentedIndex index({docs}, {});
  ColumnCache columns;
  const auto matching = weight_of(index, QuerySpec{{"kayak"}, std::nullopt}, false);
  struct Case {
    std::optional<std::vector<uint64_t>> kinds;
    std::vector<uint64_t> seqs;
  };
  // The result follows the docs, not the list: kinds {7, 1} give seqs 1 and 4. Asking for kind 0
  // finds seq 5 but not seq 3, because a missing kind is not kind 0. Without a list seq 3 is
  // reported.
  const std::vector<Case> cases = {
      {std::nullopt, {1, 3, 4, 5}},
      {std::vector<uint64_t>{7, 1}, {1, 4}},
      {std::vector<uint64_t>{0}, {5}},
      {std::vector<uint64_t>{}, {}},
  };
  for (const Case& c : cases) {
    const SeqCollector collector{&columns, std::nullopt,
                                 c.kinds ? std::make_shared<const std::vector<uint64_t>>(*c.kinds) : nullptr};
    EXPECT_EQ(engine(collector.search_segment(*matching, 0, index.searcher().segment(0))), c.seqs)
        << (c.kinds ? "with a kinds list of " + std::to_string(c.kinds->size()) : "without a kinds list");
  }
}

// std::sort is the reference. The inputs are built from ascending runs, the shape that comes about
// when the seqs of several segments are joined.
TEST(CollectorSeqs, SortingSeqsGivesTheSortedListWhateverRunsTheyCome) {
  std::mt19937_64 rng(test::test_seed());
  // n ascending runs of random lengths over overlapping ranges, duplicates among them.
  const auto runs_of = [&](size_t n) {
    std::vector<uint64_t> all;
    // A run holds 1 to 40 values below 500. Two neighbours may happen to join into one longer run,
    // so n is the most there can be, not an exact number.
    for (size_t r = 0; r < n; ++r) {
      std::vector<uint64_t> run(1 + rng() % 40);
      for (uint64_t& v : run) v = rng() % 500;
      std::sort(run.begin(), run.end());
      all.insert(all.end(), run.begin(), run.end());
    }
    return all;
  };
  // The small cases cover the empty list, one value, a list already sorted with a duplicate, a
  // falling one, and three uneven runs: 5 6, then 1 2 9, then 0.
  std::vector<std::vector<uint64_t>> cases = {{}, {7}, {1, 2, 2, 3}, {3, 2, 1}, {5, 6, 1, 2, 9, 0}};
  for (size_t n : {2u, 3u, 7u, 63u, 64u, 65u, 200u}) cases.push_back(runs_of(n));
  // Unsorted values over the full 64-bit range, where ascending stretches are short and numerous.
  std::vector<uint64_t> shuffled(3000);
  for (uint64_t& v : shuffled) v = rng();
  cases.push_back(shuffled);
  for (const std::vector<uint64_t>& c : cases) {
    std::vector<uint64_t> got = c, want = c;
    sort_seqs(got);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << "a list of " << c.size();
  }
}

// ---- the top-N buffer ----

TEST(TopNBufferRules, KeepsTheBestAndTurnsAwayWhatCannotEnter) {
  using Buffer = TopNBuffer<std::optional<uint64_t>, DocId, FieldValueOrder>;
  // The buffer is to keep two entries, the largest values first. It holds up to four before it
  // trims, which is why the first four pushes below all stay.
  Buffer buffer(2, FieldValueOrder{true});
  // A multiset, because the entries have no promised order before into_sorted(). It reads each
  // key's value, so it may be used only while no missing key is held.
  const auto keys = [&] {
    std::multiset<uint64_t> out;
    for (const Buffer::Entry& e : buffer.entries()) out.insert(*e.key);
    return out;
  };
  DocId doc = 0;
  // Docs are numbered in the order of the pushes, so a later push always has the higher doc id and
  // loses a tie.
  for (uint64_t key : {5, 3, 9, 7}) buffer.push(key, doc++);
  EXPECT_EQ(keys(), (std::multiset<uint64_t>{3, 5, 7, 9})) << "no threshold yet: every key enters";
  EXPECT_FALSE(buffer.threshold());

  // The fifth finds the buffer full: the trim keeps 9 and 7 and sets the
  // threshold at 5, which the 4 itself no longer beats.
  buffer.push(4, doc++);
  EXPECT_EQ(keys(), (std::multiset<uint64_t>{7, 9}));
  ASSERT_TRUE(buffer.threshold());
  EXPECT_EQ(*buffer.threshold(), std::optional<uint64_t>(5));

  buffer.push(5, doc++);
  EXPECT_EQ(keys(), (std::multiset<uint64_t>{7, 9})) << "a key equal to the threshold is turned away";
  // 6 beats the threshold of 5 and enters although 7 and 9 are better: the buffer sorts out the
  // surplus later, not at each push.
  buffer.push(6, doc++);
  EXPECT_EQ(keys(), (std::multiset<uint64_t>{6, 7, 9}));
  buffer.push(std::nullopt, doc++);
  EXPECT_EQ(buffer.size(), 3u) << "no value never enters once a threshold exists";

  std::vector<uint64_t> handed_out;
  // Uses up the buffer: it is called on an rvalue and trims to the two best, so the 6 is dropped
  // and the buffer is not touched again.
  for (const Buffer::Entry& e : std::move(buffer).into_sorted()) handed_out.push_back(*e.key);
  EXPECT_EQ(handed_out, (std::vector<uint64_t>{9, 7}));
}

// Docs are pushed by rising id, which the buffer needs: it refuses a key equal to its threshold,
// and that gives the right answer only if the newcomer has the higher doc.
TEST(TopNBufferRules, TrimsToExactlyTheBestWithTiesToTheLowerDoc) {
  using Buffer = TopNBuffer<Score, DocId, ScoreOrder>;
  std::mt19937_64 rng(test::test_seed());
  for (uint64_t n : {1, 2, 3, 10}) {
    Buffer buffer(n);
    std::vector<std::pair<Score, DocId>> all;
    for (DocId doc = 0; doc < 200; ++doc) {
      // Six possible scores from 0 to 2.5 in steps of a half, spread over 200 docs, so the border
      // of the best n nearly always falls inside a group of ties.
      const Score score = static_cast<Score>(rng() % 6) / 2;
      all.emplace_back(score, doc);
      buffer.push(score, doc);
    }
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    std::vector<std::pair<Score, DocId>> got;
    for (const Buffer::Entry& e : std::move(buffer).into_sorted()) got.emplace_back(e.key, e.pos);
    EXPECT_EQ(got, std::vector(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n))) << "n " << n;
  }
  // Without values the missing ones rank last, ascending as descending.
  for (const bool descending : {true, false}) {
    // The first four pushes fill the buffer, and the 6 forces a trim that keeps 4 and 8 and sets a
    // threshold with a missing key. A threshold exists, yet 6 beats it, as any value beats none.
    // Descending ends with 8, 6 and ascending with 4, 6.
    TopNBuffer<std::optional<uint64_t>, DocId, FieldValueOrder> buffer(2, FieldValueOrder{descending});
    buffer.push(std::nullopt, 0);
    buffer.push(4, 1);
    buffer.push(std::nullopt, 2);
    buffer.push(8, 3);
    buffer.push(6, 4);
    std::vector<std::optional<uint64_t>> got;
    for (const auto& e : std::move(buffer).into_sorted()) got.push_back(e.key);
    EXPECT_EQ(got,
              descending ? (std::vector<std::optional<uint64_t>>{8, 6}) : (std::vector<std::optional<uint64_t>>{4, 6}));
  }
}

// ---- columns ----

std::vector<std::vector<ModelDoc>> two_small_segments() {
  // One segment of two docs, the second without a time, and one of a single doc. The differing
  // sizes let a test find out which is which.
  return {{{1, 1, kBase, {"kayak"}}, {2, 1, std::nullopt, {"kayak"}}}, {{3, 7, kBase + 1, {"brook"}}}};
}

TEST(CollectorColumns, OpensEachSegmentsColumnOnceThroughTheSharedCache) {
  const SegmentedIndex index(two_small_segments(), {});
  ColumnCache cache;
  // The views pass lookups on unchanged and only count them, so the count shows how often the
  // cache went to the segment.
  ProbeSegment first(index.searcher().segment(0)), second(index.searcher().segment(1));
  engine(open_column(cache, first, "seq"));
  engine(open_column(cache, first, "seq"));
  EXPECT_EQ(first.lookups.load(), 1) << "the second open is the cached column";
  engine(open_column(cache, first, "kind"));
  engine(open_column(cache, second, "seq"));
  EXPECT_EQ(first.lookups.load(), 2);
  EXPECT_EQ(second.lookups.load(), 1);
  // One entry for each pair of segment and field: the first segment's seq and kind, and the
  // second's seq.
  EXPECT_EQ(cache.size(), 3u);
}

// One thread is held inside a column lookup while the main thread opens a column of another
// segment through the same cache. That second opening can finish in time only if no lock is held
// during the first.
TEST(CollectorColumns, TheCacheIsNotLockedWhileAColumnOpens) {
  const SegmentedIndex index(two_small_segments(), {});
  ColumnCache cache;
  ProbeSegment slow(index.searcher().segment(0));
  // The two signals fix the order: entered says that the slow opening is under way, other_done
  // that the other one has finished.
  std::promise<void> entered, other_done;
  std::future<void> other_done_seen = other_done.get_future();
  // Written by the opener thread and read after the join, so it needs no lock.
  bool saw_other = false;
  slow.before_lookup = [&] {
    entered.set_value();
    // Generous: only a search blocked on the cache's lock misses it.
    saw_other = other_done_seen.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  };
  std::thread opener([&] { engine(open_column(cache, slow, "seq")); });
  entered.get_future().wait();
  // If the cache were locked here, this call would block until the wait above gives up; the opener
  // would then go on, and the test would fail instead of hanging.
  engine(open_column(cache, index.searcher().segment(1), "seq"));
  other_done.set_value();
  opener.join();
  EXPECT_TRUE(saw_other) << "another search opened a column while this one was opening";
  EXPECT_EQ(cache.size(), 2u);
}

TEST(CollectorColumns, AFieldWithoutAU64FastColumnIsReportedByName) {
  const SegmentedIndex index(two_small_segments(), {});
  ColumnCache cache;
  const skarvel::SegmentView& segment = index.searcher().segment(0);
  // Two fields that the schema has and one that it does not: all three are reported in the same
  // way, with the name that was asked for.
  for (const char* field : {"pubkey", "text", "no_such_field"}) {
    skarvel::Result<skarvel::FastFieldColumn> column = open_column(cache, segment, field);
    ASSERT_FALSE(column.ok()) << field;
    EXPECT_EQ(column.error().kind(), skarvel::SkarvelError::Kind::SchemaError) << field;
    EXPECT_EQ(column.error().to_string(),
              "Schema error: 'Field `" + std::string(field) + "` is missing or is not configured as a fast field.'");
  }
  EXPECT_EQ(cache.size(), 0u) << "nothing is cached on an error";

  // A fast field of another type.
  ScratchDir scratch;
  // A separate index with one fast field of signed integers, to show that being a fast field is
  // not enough when the type is another.
  skarvel::SchemaBuilder b;
  b.add_field(skarvel::FieldEntry(
      "signed", skarvel::FieldType::i64(skarvel::NumericOptions{
                    .indexed = false, .fieldnorms = false, .fast = true, .stored = false, .coerce = false})));
  skarvel::Index other =
      engine(skarvel::IndexBuilder().schema(std::move(b).build()).create_at(scratch.path().string()));
  {
    // The inner scope ends the writer before a reader is opened on the index.
    skarvel::IndexWriter writer = engine(other.writer_with_num_threads(1, 16 << 20));
    skarvel::IndexDocument doc;
    // Field 0 is the single field added to this schema.
    engine(doc.add_i64(0, -5));
    engine(writer.add_document(std::move(doc)));
    engine(engine(writer.prepare_commit()).commit());
  }
  const skarvel::IndexReader reader =
      engine(other.reader_builder().reload_mode(skarvel::ReloadMode::Manual).try_into());
  skarvel::Result<skarvel::FastFieldColumn> signed_column = open_column(cache, reader.searcher()->segment(0), "signed");
  ASSERT_FALSE(signed_column.ok());
  EXPECT_EQ(signed_column.error().to_string(),
            "Schema error: 'Field `signed` is missing or is not configured as a fast field.'");

  // The steps pass it on; the field order names its sort field its own way.
  const auto matching = weight_of(index, QuerySpec{{"kayak"}, std::nullopt}, false);
  // Sorts by a field that has no usable column. The open_column() error is not passed on as it is:
  // the step gives its own message, still a schema error and still naming the field.
  const FieldOrderCollector by_pubkey{"pubkey", true, 0, 10, &cache, std::nullopt};
  skarvel::Result<std::vector<FieldOrderHit>> hits = by_pubkey.search_segment(*matching, 0, segment);
  ASSERT_FALSE(hits.ok());
  EXPECT_EQ(hits.error().to_string(), "Schema error: 'Fast field not available: 'pubkey''");
}

TEST(CollectorColumns, ASearchsCacheReadsFirstValuesAndNoValueIsNotAnError) {
  const SegmentedIndex index(two_small_segments(), {});
  ColumnCache shared;
  // Which ordinal holds the two-document segment.
  const uint32_t pair = index.searcher().segment(0).max_doc() == 2 ? 0 : 1;
  // A view of one field over the shared cache. It takes the searcher so that a lookup can be made
  // by segment ordinal and doc.
  FastFieldCache times(shared, index.searcher(), std::string(kCreatedAtField));
  Result<std::optional<uint64_t>> first = times.get_or_open(pair, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, std::optional<uint64_t>(kBase));
  // Doc 1 has no time. The call succeeds with an empty optional, so callers can tell "no value"
  // from "no such column", which is an error below.
  Result<std::optional<uint64_t>> none = times.get_or_open(pair, 1);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  // Both reads went through the same column, and the other segment's was never opened.
  EXPECT_EQ(shared.size(), 1u);

  FastFieldCache missing(shared, index.searcher(), "pubkey");
  Result<std::optional<uint64_t>> error = missing.get_or_open(pair, 0);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().one_line(),
            "Schema error: 'Field `pubkey` is missing or is not configured as a fast field.'");
}

// ---- the run over segments ----

TEST(RunOnSegments, ResultsComeInSegmentOrderAndNoSegmentGivesNone) {
  std::vector<std::vector<ModelDoc>> segments;
  for (uint64_t s = 1; s <= 4; ++s) segments.push_back({{s, 1, kBase, {"kayak"}}});
  const SegmentedIndex index(segments, {});
  // On a single thread the results would be in order by themselves, so the test means something
  // only with a pool.
  ASSERT_FALSE(index.executor().is_single_thread());
  // Packs the doc's seq and the ordinal into one number: seq 3 in segment 2 gives 302, and the
  // remainder by 100 gives back the ordinal. The seq part is not checked, since the order of the
  // commits is not taken for granted.
  const auto seqs = each_segment<uint64_t>(index, [&](uint32_t ord, const skarvel::SegmentView& seg) {
    return skarvel::Result<uint64_t>(*first_value(engine(seg.fast_field_u64("seq")), 0) * 100 + ord);
  });
  ASSERT_EQ(seqs.size(), 4u);
  for (uint32_t ord = 0; ord < 4; ++ord) EXPECT_EQ(seqs[ord] % 100, ord);

  const SegmentedIndex empty({}, {});
  ASSERT_EQ(empty.searcher().num_segments(), 0u);
  // Atomic because the step could be called from pool threads; here it must not be called at all.
  std::atomic<int> calls{0};
  const auto none = each_segment<uint64_t>(empty, [&](uint32_t, const skarvel::SegmentView&) {
    ++calls;
    return skarvel::Result<uint64_t>(1);
  });
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(combine_relevance({}, 10, 0).empty());
}

TEST(RunOnSegments, AFailingSegmentsErrorComesBackAfterEverySegmentRan) {
  std::vector<std::vector<ModelDoc>> segments;
  for (uint64_t s = 1; s <= 4; ++s) segments.push_back({{s, 1, kBase, {"kayak"}}});
  const SegmentedIndex index(segments, {});
  // Makes a step that counts its calls in the counter it is given and fails for ordinal 1. The
  // step keeps a reference, so the counter must outlive the run.
  const auto fail_one = [](std::atomic<int>& calls) {
    return [&calls](uint32_t ord, const skarvel::SegmentView&) -> skarvel::Result<uint64_t> {
      ++calls;
      if (ord == 1) return skarvel::SkarvelError::internal_error("segment one is damaged");
      return uint64_t{ord};
    };
  };

  std::atomic<int> pool_calls{0};
  skarvel::Result<std::vector<uint64_t>> pooled =
      run_on_segments<uint64_t>(index.executor(), index.searcher(), fail_one(pool_calls));
  ASSERT_FALSE(pooled.ok());
  EXPECT_EQ(pooled.error().to_string(), "Internal error: 'segment one is damaged'");
  // The failure of ordinal 1 does not keep the others from running, so the count is the number of
  // segments.
  EXPECT_EQ(pool_calls.load(), 4) << "on a pool every segment is searched";

  std::atomic<int> single_calls{0};
  skarvel::Result<std::vector<uint64_t>> single =
      run_on_segments<uint64_t>(skarvel::Executor::single_thread(), index.searcher(), fail_one(single_calls));
  ASSERT_FALSE(single.ok());
  EXPECT_EQ(single.error().to_string(), "Internal error: 'segment one is damaged'");
  // Ordinal 0 succeeds and ordinal 1 fails, which makes two calls; ordinals 2 and 3 are not
  // reached.
  EXPECT_EQ(single_calls.load(), 2) << "on the calling thread the first error stops the walk";

  // A real step failing on every segment: its column error, whole.
  ColumnCache columns;
  const auto matching = weight_of(index, QuerySpec{{"kayak"}, std::nullopt}, false);
  const FieldOrderCollector by_pubkey{"pubkey", true, 0, 10, &columns, std::nullopt};
  // Here all segments fail at once, through one shared cache, and the caller gets a single error
  // whose kind is still the schema error.
  skarvel::Result<std::vector<std::vector<FieldOrderHit>>> failed = run_on_segments<std::vector<FieldOrderHit>>(
      index.executor(), index.searcher(),
      [&](uint32_t ord, const skarvel::SegmentView& seg) { return by_pubkey.search_segment(*matching, ord, seg); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), skarvel::SkarvelError::Kind::SchemaError);
}

TEST(RunOnSegments, AThrowingSegmentRethrowsOnceEverySegmentHasEnded) {
  std::vector<std::vector<ModelDoc>> segments;
  for (uint64_t s = 1; s <= 4; ++s) segments.push_back({{s, 1, kBase, {"kayak"}}});
  const SegmentedIndex index(segments, {});
  std::atomic<int> ended{0};
  // Spelled out as a std::function so that the lambda, which either returns a result or throws,
  // has the type the run takes.
  const std::function<skarvel::Result<uint64_t>(uint32_t, const skarvel::SegmentView&)> step =
      [&](uint32_t ord, const skarvel::SegmentView&) -> skarvel::Result<uint64_t> {
    if (ord == 2) {
      // Counted before the throw, so the failing segment is included in the total of four.
      ++ended;
      throw std::runtime_error("a step gone wrong");
    }
    ++ended;
    return uint64_t{ord};
  };
  EXPECT_THROW((void)run_on_segments<uint64_t>(index.executor(), index.searcher(), step), std::runtime_error);
  // Read straight after the exception arrives: the total is four only if the run waited for the
  // other segments first. It has to wait, since the step refers to locals of the caller that may
  // be gone once the exception has passed.
  EXPECT_EQ(ended.load(), 4);
}

}  // namespace
}  // namespace kavro
