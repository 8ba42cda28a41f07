// Top-documents collection: the candidate buffer and the merge against a
// sorted-list model (pages are the model's list sliced, so paging on neither
// loses nor repeats a document at score ties), segment collection with and
// without deleted documents over fixed scores and over a term query on
// written segments, and the buffer's room taken only as it fills.
#include "skarvel/src/collector/top_docs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/collector/top_n_buffer.h"
#include "skarvel/src/executor/executor.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/reader/searcher.h"
#include "skarvel/tests/reader/last_commit.h"
#include "skarvel/tests/reader/written_index.h"
#include "skarvel/tests/support/docset_contract.h"
#include "skarvel/tests/support/segment_double.h"
#include "skarvel/tests/support/vec_docset.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Page = std::vector<ScoredDoc>;

ScoredDoc at(Score score, uint32_t segment, DocId doc) { return {score, DocAddress{segment, doc}}; }

// The model: every document best first (larger score, then smaller
// address), sliced by the offset and the limit.
Page model_page(Page all, size_t limit, size_t offset) {
  // Addresses are unique in the lists passed here, so the order is total and the unstable sort has
  // one possible result. The scores hold no NaN, which would break this comparison.
  std::sort(all.begin(), all.end(), [](const ScoredDoc& a, const ScoredDoc& b) {
    if (a.feature != b.feature) return a.feature > b.feature;
    return a.address.segment_ord != b.address.segment_ord ? a.address.segment_ord < b.address.segment_ord
                                                          : a.address.doc_id < b.address.doc_id;
  });
  // Checked before the slice, since an iterator past the end would be undefined. It also covers an
  // empty list.
  if (offset >= all.size()) return {};
  // The end is clamped to the list: 10 documents with offset 8 and limit 5 give min(10, 13) = 10,
  // a last page of two.
  return Page(all.begin() + static_cast<std::ptrdiff_t>(offset),
              all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), offset + limit)));
}

// Text for a failed assertion, such as "5.000000@(0,1) " for score 5 at segment 0, doc 1.
std::string describe(const Page& page) {
  std::string out;
  for (const ScoredDoc& d : page)
    out += std::to_string(d.feature) + "@(" + std::to_string(d.address.segment_ord) + "," +
           std::to_string(d.address.doc_id) + ") ";
  return out;
}

// Scores from a handful of values, so that ties are everywhere.
Score tied_score(std::mt19937_64& rng) { return 0.5f * static_cast<Score>(1 + rng() % 6); }

// --- The buffer and the merge ----------------------------------------------

TEST(TopNBuffer, IntoSortedIsTheModelsBestTopNWhateverTheOrderOfArrival) {
  std::mt19937_64 rng(kavro::test::test_seed());
  for (size_t round = 0; round < kavro::test::sanitized_steps(300); ++round) {
    // Zero is among the sizes drawn, and n may be below top_n or far above it, so buffers that
    // never fill and buffers that truncate many times both occur.
    const size_t top_n = rng() % 40;
    const size_t n = rng() % 200;
    Page all;
    std::set<DocId> used;
    // Draws until n distinct ids are found. At most 199 are wanted out of 1000, so the loop ends.
    while (all.size() < n) {
      const DocId doc = static_cast<DocId>(rng() % 1000);
      // A document may be pushed once per segment; a repeated id is skipped together with its
      // score.
      if (used.insert(doc).second) all.push_back(at(tied_score(rng), 0, doc));
    }
    // In increasing doc order, as a segment's walk pushes, and shuffled.
    for (bool ascending : {true, false}) {
      Page order = all;
      if (ascending)
        std::sort(order.begin(), order.end(),
                  [](const ScoredDoc& a, const ScoredDoc& b) { return a.address.doc_id < b.address.doc_id; });
      else
        std::shuffle(order.begin(), order.end(), rng);
      // A new buffer for each order, as into_sorted consumes it.
      TopNBuffer<Score, DocId> buffer(top_n);
      for (const ScoredDoc& d : order) {
        buffer.push(d.feature, d.address.doc_id);
        // Checked after every push, so a truncation that comes too late is caught at the push that
        // overshoots.
        ASSERT_LE(buffer.size(), buffer.room());
      }
      // The buffer holds bare doc ids, so segment 0 is put back to compare with the model's full
      // addresses.
      Page got;
      for (const auto& e : std::move(buffer).into_sorted()) got.push_back(at(e.feature, 0, e.doc));
      ASSERT_EQ(got, model_page(all, top_n, 0)) << "top_n " << top_n << ", ascending " << ascending;
    }
  }
}

// The order key of a tie at the boundary: b ties the entry the truncation
// left out (c) with a lower address, so it ranks before it and enters.
TEST(MergeSegmentResults, ATieWithTheLeftOutEntryAndALowerAddressStillEnters) {
  // Best first these rank y, b, a, c, z, w: the three documents scoring 1.0 go by doc id, 3 before
  // 5 before 7.
  const ScoredDoc y = at(3.0f, 0, 9), a = at(1.0f, 0, 5), c = at(1.0f, 0, 7), z = at(0.5f, 0, 1),
                  w = at(0.4f, 0, 2), b = at(1.0f, 0, 3);
  // The order of arrival matters: b comes last, after the truncation that left out c.
  const std::vector<Page> segments = {{y, a, c, z, w, b}};
  // The same list is cut at three places. A merge that turned b away for merely equalling the
  // threshold would give {y, a} here and repeat or lose a document on the next page.
  EXPECT_EQ(merge_segment_results(segments, 2, 0), (Page{y, b}));
  EXPECT_EQ(merge_segment_results(segments, 2, 2), (Page{a, c}));
  EXPECT_EQ(merge_segment_results(segments, 1, 1), (Page{b}));

  // With 2 wanted the buffer has room for 4. y, a, c and z fill it, and w then truncates it to y
  // and a, with c the best entry left out.
  TopNBuffer<Score, DocAddress> buffer(2);
  for (const ScoredDoc& d : segments[0]) buffer.push(d.feature, d.address);
  // The threshold is the score of c, and b equals it. Comparing scores alone would drop b, so the
  // address has to decide.
  EXPECT_EQ(buffer.threshold(), 1.0f);
  const auto sorted = std::move(buffer).into_sorted();
  ASSERT_EQ(sorted.size(), 2u);
  // b also displaces a, which was kept by the truncation but has the larger doc id.
  EXPECT_EQ(sorted[1].doc, b.address);
}

// Compares single random pages with the model first, then walks whole result lists page by page.
TEST(MergeSegmentResults, EveryPageIsTheModelsListSlicedSoPagesNeitherLoseNorRepeat) {
  std::mt19937_64 rng(kavro::test::test_seed());
  for (size_t round = 0; round < kavro::test::sanitized_steps(200); ++round) {
    const size_t num_segments = 1 + rng() % 6;
    std::vector<Page> segments(num_segments);
    Page all;
    for (uint32_t s = 0; s < num_segments; ++s) {
      // Ids are unique within a segment only; the same doc id may occur in several segments, where
      // the segment number tells them apart.
      std::set<DocId> used;
      const size_t n = rng() % 60;
      while (segments[s].size() < n) {
        const DocId doc = static_cast<DocId>(rng() % 200);
        if (used.insert(doc).second) segments[s].push_back(at(tied_score(rng), s, doc));
      }
      // Segment results come unordered, so the merge must not rely on the order within a segment.
      std::shuffle(segments[s].begin(), segments[s].end(), rng);
      all.insert(all.end(), segments[s].begin(), segments[s].end());
    }
    for (int k = 0; k < 5; ++k) {
      // Offsets go up to 119 while a round may have far fewer documents, so pages past the end are
      // drawn too. The limit starts at 1 because zero stops the program.
      const size_t limit = 1 + rng() % 30, offset = rng() % 120;
      ASSERT_EQ(merge_segment_results(segments, limit, offset), model_page(all, limit, offset))
          << "limit " << limit << ", offset " << offset;
    }
    const size_t limit = 1 + rng() % 7;
    Page paged;
    // There is no bound on the offset; the first short page ends the loop. When the total is a
    // multiple of the limit that page is empty: 14 documents by 7 give pages of 7, 7 and 0.
    for (size_t offset = 0;; offset += limit) {
      const Page page = merge_segment_results(segments, limit, offset);
      paged.insert(paged.end(), page.begin(), page.end());
      if (page.size() < limit) break;
    }
    // Comparing the joined pages with the whole list finds a document lost or repeated at a page
    // boundary, which the size of a single page would not show.
    ASSERT_EQ(paged, model_page(all, all.size(), 0)) << "pages of " << limit;
  }
}

TEST(MergeSegmentResults, OrdersValuesOtherThanScoresTheSameWay) {
  using Dated = RankedDoc<uint64_t>;
  // The two values of 300 tie across segments: {0, 1} goes before {1, 0} because the segment is
  // compared before the doc id. The 100 is fourth and falls outside the limit of 3.
  const std::vector<std::vector<Dated>> segments = {{{100, {0, 4}}, {300, {0, 1}}}, {{300, {1, 0}}, {200, {1, 2}}}};
  EXPECT_EQ(merge_segment_results(segments, 3, 0),
            (std::vector<Dated>{{300, {0, 1}}, {300, {1, 0}}, {200, {1, 2}}}));
}

// NaN compares false with everything, so a plain comparison of scores would give no consistent
// order; these checks pin down where it goes.
TEST(TopNBuffer, NaNRanksAfterEveryNumberAndTiesOtherNaNs) {
  const Score nan = std::numeric_limits<Score>::quiet_NaN();
  TopNBuffer<Score, DocId> buffer(4);
  // Docs 4, 14, 19, 29 and 34 score 4, the best number here; multiples of 3 such as 9 and 24 are
  // NaN. Four of the five are kept, the lowest id first.
  for (DocId d = 0; d < 40; ++d) buffer.push(d % 3 == 0 ? nan : static_cast<Score>(d % 5), d);
  const auto sorted = std::move(buffer).into_sorted();
  ASSERT_EQ(sorted.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(sorted[i].feature, 4.0f);
  EXPECT_EQ(sorted[0].doc, 4u);

  // Three NaNs and one number, which arrives last. The number ranks first although it is negative,
  // and the NaNs tie among themselves, so the lowest id, 2, takes the second place.
  TopNBuffer<Score, DocId> nans(2);
  for (DocId d : {7u, 2u, 5u}) nans.push(nan, d);
  nans.push(-1.0f, 9);
  const auto kept = std::move(nans).into_sorted();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].doc, 9u);
  EXPECT_EQ(kept[1].doc, 2u);
}

TEST(TopNBuffer, TakesItsRoomOnlyAsEntriesArrive) {
  // Twice this size does not fit a size_t, so the room has to stop at the largest value instead of
  // wrapping round to a small one.
  const size_t huge = std::numeric_limits<size_t>::max() - 5;
  TopNBuffer<Score, DocAddress> buffer(huge);
  EXPECT_EQ(buffer.room(), std::numeric_limits<size_t>::max());
  // Nothing is allocated before the first push, however large the size asked for.
  EXPECT_EQ(buffer.capacity(), 0u);
  for (DocId d = 0; d < 3; ++d) buffer.push(1.0f, DocAddress{0, d});
  EXPECT_LE(buffer.capacity(), 16u);

  // A small room is never overshot by the growth.
  TopNBuffer<Score, DocId> small(5);
  // Rising scores make each document better than all before it, so the buffer keeps refilling and
  // truncating. Its room is 10; growth by plain doubling would step from 8 to 16.
  for (DocId d = 0; d < 100; ++d) {
    small.push(static_cast<Score>(d), d);
    ASSERT_LE(small.capacity(), small.room());
  }
}

TEST(MergeSegmentResults, AHugeOffsetGivesAnEmptyPageWithoutReservingIt) {
  const std::vector<Page> segments = {{at(1.0f, 0, 0), at(2.0f, 0, 1)}};
  // Limit plus offset overflows here. A wrapped sum of 4 would wrongly look like a small page.
  EXPECT_TRUE(merge_segment_results(segments, 10, std::numeric_limits<size_t>::max() - 5).empty());
  // This sum does not overflow, but room for that many entries could not be allocated.
  EXPECT_TRUE(merge_segment_results(segments, 10, size_t{1} << 60).empty());
  // The overflow comes from the limit this time. The offset skips doc 1, the better of the two,
  // and leaves doc 0.
  EXPECT_EQ(merge_segment_results(segments, std::numeric_limits<size_t>::max(), 1), (Page{at(1.0f, 0, 0)}));
  // The number of documents to collect per segment, limit plus offset, also stops at the largest
  // value.
  EXPECT_EQ(TopDocs(10, std::numeric_limits<size_t>::max()).top_n(), std::numeric_limits<size_t>::max());
}

// EXPECT_DEATH runs the statement in a child process and matches the message against its error
// output, so the test itself goes on.
TEST(TopDocsDeathTest, ALimitOfZeroStopsTheProgram) {
  EXPECT_DEATH((void)TopDocs(0, 5), "Limit must be greater than 0");
  // The limit is checked even when there are no segments to merge.
  EXPECT_DEATH((void)merge_segment_results(std::vector<Page>{}, 0, 0), "Limit must be greater than 0");
}

// --- Segment collection over fixed scores ----------------------------------

// A segment of fixed (doc, score) lists, with deletes or none.
class ListSegment final : public test::SegmentDouble {
 public:
  // docs and scores run in parallel: scores[i] belongs to docs[i], not to doc id i. Deleted ids
  // must be below max_doc, as num_docs subtracts their number.
  ListSegment(uint32_t max_doc, std::vector<DocId> docs, std::vector<Score> scores, std::set<DocId> deleted = {})
      : max_doc_(max_doc), docs_(std::move(docs)), scores_(std::move(scores)), deleted_(std::move(deleted)) {
    // Reads the members, since the parameters have been moved from by now. Without deletes no
    // bitset is built, so the collector sees a null one and its path without deletes is tested
    // too.
    if (!deleted_.empty()) alive_ = test::alive_bitset(max_doc_, [&](DocId d) { return !deleted_.contains(d); });
  }

  uint32_t max_doc() const override { return max_doc_; }
  uint32_t num_docs() const override { return max_doc_ - static_cast<uint32_t>(deleted_.size()); }
  // Null means that no document is deleted.
  const AliveBitSet* alive_bitset() const override { return alive_ ? &*alive_ : nullptr; }
  // ListWeight reads the lists directly, so a query that asks for postings here gets an error
  // instead of an empty result.
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field) const override {
    return SkarvelError::internal_error("a list segment has no postings");
  }
  const FieldNormReaders* fieldnorm_readers() const override { return nullptr; }

  const std::vector<DocId>& docs() const { return docs_; }
  const std::vector<Score>& scores() const { return scores_; }
  bool alive(DocId d) const { return !deleted_.contains(d); }
  // Its postings end on damage after the documents.
  std::optional<SkarvelError> damage;

 private:
  uint32_t max_doc_;
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  std::set<DocId> deleted_;
  std::optional<ReadOnlyBitSet> alive_;
};

// Scores each ListSegment's lists, and can note what its pruning callback
// answered for each document.
class ListWeight final : public Weight {
 public:
  struct Answer {
    DocId doc;
    Score returned;
  };

  // The cast is by reference, so a segment of another type throws instead of being misread. The
  // boost is not used: scores come out as listed.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score) const override {
    const auto& s = dynamic_cast<const ListSegment&>(reader);
    if (s.damage) return std::unique_ptr<Scorer>(test::VecDocSet::damaged(s.docs(), *s.damage));
    return std::unique_ptr<Scorer>(std::make_unique<test::VecDocSet>(s.docs(), s.scores()));
  }
  Result<Explanation> explain(const SegmentView&, DocId doc) const override { return document_does_not_match(doc); }
  // Runs the base class's walk with a wrapper round the callback. The callback's answer is passed
  // on unchanged, so recording does not alter what is pruned.
  Result<void> for_each_pruning(Score threshold, const SegmentView& reader,
                                const PruningCallback& callback) const override {
    return Weight::for_each_pruning(threshold, reader, [&](DocId doc, Score score) {
      const Score returned = callback(doc, score);
      if (record_answers) answers.push_back({doc, returned});
      return returned;
    });
  }
  // Noted only when asked, by a test that walks one segment on its thread.
  bool record_answers = false;
  // Mutable because the walk is const. There is no lock, so recording must stay off when several
  // threads walk segments with one weight.
  mutable std::vector<Answer> answers;
};

// Serves the segments by position. The term statistics are all zero, as ListWeight scores without
// them.
class ListSearcher final : public SearcherView {
 public:
  explicit ListSearcher(std::vector<ListSegment> segments) : segments_(std::move(segments)) {}
  const Schema& schema() const override { return schema_; }
  size_t num_segments() const override { return segments_.size(); }
  const SegmentView& segment(size_t ord) const override { return segments_[ord]; }
  Result<uint64_t> total_num_tokens(Field) const override { return 0; }
  Result<uint64_t> total_num_docs() const override { return 0; }
  Result<uint64_t> doc_freq(const Term&) const override { return 0; }

  // Every alive document with its score.
  Page alive_docs() const {
    // Comes out by segment and then doc, not by score; model_page does the ranking.
    Page out;
    for (uint32_t s = 0; s < segments_.size(); ++s)
      for (size_t i = 0; i < segments_[s].docs().size(); ++i)
        if (segments_[s].alive(segments_[s].docs()[i]))
          out.push_back(at(segments_[s].scores()[i], s, segments_[s].docs()[i]));
    return out;
  }

 private:
  Schema schema_;
  std::vector<ListSegment> segments_;
};

// Matches and deletes are drawn separately, so deletes hit both matching and other documents. A
// segment may end up with no matches, or with no deletes even when they were asked for.
ListSegment random_segment(std::mt19937_64& rng, bool with_deletes) {
  const uint32_t max_doc = 1 + static_cast<uint32_t>(rng() % 300);
  std::vector<DocId> docs;
  std::vector<Score> scores;
  std::set<DocId> deleted;
  for (DocId d = 0; d < max_doc; ++d) {
    // Walking d upward keeps the docs in increasing order.
    if (rng() % 3 == 0) {
      docs.push_back(d);
      scores.push_back(tied_score(rng));
    }
    if (with_deletes && rng() % 4 == 0) deleted.insert(d);
  }
  return ListSegment(max_doc, std::move(docs), std::move(scores), std::move(deleted));
}

TEST(TopDocsSearch, EveryPageOverFixedScoresIsTheModelsListSliced) {
  std::mt19937_64 rng(kavro::test::test_seed());
  // One pool serves all rounds; it is created once because starting threads each round would only
  // slow the test.
  const Result<Executor> pool = Executor::multi_thread(3, "collector-test-");
  ASSERT_TRUE(pool.ok()) << pool.error().to_string();
  for (size_t round = 0; round < kavro::test::sanitized_steps(60); ++round) {
    std::vector<ListSegment> segments;
    // Zero segments is one of the cases: the page must then be empty and the count 0.
    const size_t n = rng() % 5;
    for (size_t i = 0; i < n; ++i) segments.push_back(random_segment(rng, rng() % 2 == 0));
    const ListSearcher searcher(std::move(segments));
    const Page all = searcher.alive_docs();
    // Rounds alternate between one thread and the pool, and the pages must not depend on which is
    // used.
    const Executor executor = round % 2 == 0 ? Executor::single_thread() : *pool;
    for (int k = 0; k < 4; ++k) {
      const size_t limit = 1 + rng() % 40, offset = rng() % 100;
      const ListWeight weight;
      const TopDocs top(limit, offset);
      Result<Page> page = top.search(weight, searcher, executor);
      ASSERT_TRUE(page.ok()) << page.error().to_string();
      ASSERT_EQ(*page, model_page(all, limit, offset)) << "limit " << limit << ", offset " << offset;
      Result<CountedPage> counted = top.search_with_count(weight, searcher, executor);
      ASSERT_TRUE(counted.ok()) << counted.error().to_string();
      EXPECT_EQ(counted->page, *page);
      // The count covers all alive matches, whatever the limit and offset, so it is the same for
      // each of the four pages.
      EXPECT_EQ(counted->count, all.size());
    }
  }
}

TEST(CollectSegmentByScore, TheEdgeCasesOfSegmentCollection) {
  struct Case {
    const char* name;
    std::vector<Score> scores;  // of docs 0, 1, ...
    std::set<DocId> deleted;
    size_t top_n;
    Page collected;  // sorted here; the segment result comes unordered
    // One entry for each document the walk offered, with the threshold the callback gave back. A
    // document missing from the list was pruned by the walk.
    std::vector<ListWeight::Answer> answers;
  };
  const Score low = kLowestScore;
  // In the last case docs 0 and 1 fill the room, and doc 2 truncates to 5 with threshold 4. Doc 4
  // (8) enters; doc 5 (7) truncates {5, 8} to 8, raising the threshold to 5, and enters. Doc 6 (6)
  // truncates {8, 7}, raising it to 7, and stays out. In the first case the room of 20 never
  // fills, so the threshold stays at its lowest.
  const std::vector<Case> cases = {
      {"fewer matches than top_n: all of them", {5, 4, 3, 2, 1}, {}, 10,
       {at(5, 0, 0), at(4, 0, 1), at(3, 0, 2), at(2, 0, 3), at(1, 0, 4)},
       {{0, low}, {1, low}, {2, low}, {3, low}, {4, low}}},
      // Room 4: doc 4 truncates to {5, 4}, leaving out 3@2, and ties it with
      // a larger doc id; the walk no longer offers doc 5's equal score.
      {"a score equal to the threshold is not collected", {5, 4, 3, 2, 3, 3, 1}, {}, 2,
       {at(5, 0, 0), at(4, 0, 1)},
       {{0, low}, {1, low}, {2, low}, {3, low}, {4, 3}}},
      // Room 2: doc 3 scores best but is deleted, and answers what the
      // callback answered last.
      {"a deleted document never enters and keeps the threshold", {5, 4, 3, 9, 8, 7, 6}, {3}, 1,
       {at(8, 0, 4)},
       {{0, low}, {1, low}, {2, 4}, {3, 4}, {4, 4}, {5, 5}, {6, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DocId> docs(c.scores.size());
    for (DocId d = 0; d < docs.size(); ++d) docs[d] = d;
    const ListSegment segment(static_cast<uint32_t>(docs.size()), docs, c.scores, c.deleted);
    ListWeight weight;
    weight.record_answers = true;
    // Called on one segment directly, without an executor, so the answers are noted on this
    // thread.
    Result<Page> got = collect_segment_by_score(weight, 0, segment, c.top_n);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    // The merge puts the unordered segment result in order, so the comparison does not depend on
    // how the buffer arranges its entries.
    EXPECT_EQ(merge_segment_results(std::vector<Page>{*got}, c.top_n, 0), c.collected) << describe(*got);
    // Stops the test when the numbers differ, since the loop below indexes both lists. This is
    // also the check that pruned documents were not offered.
    ASSERT_EQ(weight.answers.size(), c.answers.size());
    for (size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(weight.answers[i].doc, c.answers[i].doc) << i;
      EXPECT_EQ(weight.answers[i].returned, c.answers[i].returned) << "doc " << c.answers[i].doc;
    }
  }
}

// Docs 0 to 6 scoring 5, 4, 3, 2, 2, 2, 1; doc 3 deleted, or none.
ListSegment edge_segment(bool with_delete) {
  // max_doc is 8 while the last match is doc 6, so doc 7 exists but matches nothing.
  return ListSegment(8, {0, 1, 2, 3, 4, 5, 6}, {5, 4, 3, 2, 2, 2, 1},
                     with_delete ? std::set<DocId>{3} : std::set<DocId>{});
}

TEST(TopDocsSearch, TheEdgeCasesOfPages) {
  // 40 documents over 4 segments, scores 40 down to 1 interleaved, and one
  // tie across segments.
  std::vector<ListSegment> segments;
  for (uint32_t s = 0; s < 4; ++s) {
    std::vector<DocId> docs;
    std::vector<Score> scores;
    for (DocId d = 0; d < 10; ++d) {
      docs.push_back(d);
      // Scores run across the segments: doc 0 scores 40, 39, 38 and 37 in segments 0 to 3, doc 1
      // goes on with 36, and doc 9 of segment 3 scores 1.
      scores.push_back(static_cast<Score>(40 - (d * 4 + s)));
    }
    // Its 37 becomes 40, which moves it to second place. From the fifth place on the ranking is as
    // before.
    if (s == 3) scores[0] = 40;  // ties segment 0's doc 0
    segments.emplace_back(10, std::move(docs), std::move(scores));
  }
  const ListSearcher searcher(std::move(segments));
  const ListWeight weight;
  const auto page = [&](size_t limit, size_t offset) { return *TopDocs(limit, offset).search(weight, searcher, Executor::single_thread()); };

  EXPECT_EQ(page(2, 0), (Page{at(40, 0, 0), at(40, 3, 0)})) << "equal scores by segment, then doc";
  const Page third = page(10, 20);
  ASSERT_EQ(third.size(), 10u) << "offset 20 limit 10: the 21st to 30th";
  EXPECT_EQ(third, model_page(searcher.alive_docs(), 10, 20));
  // Place r holds score 41 - r from the fifth on, so the 21st scores 20 = 40 - (5 * 4 + 0), which
  // is doc 5 of segment 0.
  EXPECT_EQ(third.front(), at(20, 0, 5));
  EXPECT_EQ(page(10, 35).size(), 5u);
  // An offset equal to the number of documents is already past the last one.
  EXPECT_TRUE(page(10, 40).empty());
}

TEST(TopDocsSearch, AWeightsErrorEndsTheCollectionWithIt) {
  std::vector<ListSegment> segments;
  segments.push_back(edge_segment(false));
  segments.push_back(edge_segment(true));
  // The first segment stays whole, so its good results must not hide the error of the second.
  segments[1].damage = SkarvelError::invalid_data("damaged postings");
  const ListSearcher searcher(std::move(segments));
  const ListWeight weight;
  // The error has to come through both ways of running segments, in the calling thread and from a
  // pool.
  for (const Executor& executor : {Executor::single_thread(), *Executor::multi_thread(2, "collector-test-")}) {
    // With 5 wanted the room is 10, more than the 7 matches of a segment. Nothing is pruned, and
    // the walk reaches the damage behind the last document.
    Result<Page> page = TopDocs(5).search(weight, searcher, executor);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().to_string(), SkarvelError::invalid_data("damaged postings").to_string());
    Result<CountedPage> counted = TopDocs(5).search_with_count(weight, searcher, executor);
    ASSERT_FALSE(counted.ok());
    // Counting collects no page but walks the same postings, so it must report the damage too.
    Result<uint64_t> count = count_matches(weight, searcher, executor);
    ASSERT_FALSE(count.ok());
  }
}

// --- A term query over written segments ------------------------------------

TEST(TopDocsSearch, ATermQueryOverWrittenSegmentsPagesAsItsScoredMatchesSorted) {
  test::WrittenIndex w;
  const std::vector<SegmentMeta> metas = {w.add_segment(), w.add_segment({1, 3}), w.add_segment(),
                                          w.add_segment({0})};
  w.commit(metas);
  Result<std::shared_ptr<const Searcher>> opened = test::last_commit_searcher(w.index());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  // A reference into the shared pointer that `opened` holds, which lives to the end of the test.
  const Searcher& searcher = **opened;
  const Result<Executor> pool = Executor::multi_thread(2, "collector-test-");
  ASSERT_TRUE(pool.ok());

  // Each term written to the body field is queried in turn, so the lists differ in length and
  // scores.
  for (const auto& [token, postings] : test::written_terms().at(test::kBodyField)) {
    SCOPED_TRACE(token);
    const TermQuery query(Term::from_text(test::kBodyField, token), RecordOption::WithFreqs);
    Result<std::unique_ptr<Weight>> weight = query.weight(ScoringMode::enabled(searcher));
    ASSERT_TRUE(weight.ok()) << weight.error().to_string();
    // The model: every alive match, scored by the weight's exhaustive walk.
    Page all;
    for (uint32_t s = 0; s < searcher.num_segments(); ++s) {
      const AliveBitSet* alive = searcher.segment(s).alive_bitset();
      ASSERT_TRUE((*weight)->for_each(searcher.segment(s), [&](DocId d, Score score) {
        // The exhaustive walk also gives deleted documents, so they are filtered out here; a null
        // bitset keeps them all.
        if (alive == nullptr || alive->contains(d)) all.push_back(at(score, s, d));
      }).ok());
    }
    Result<uint64_t> expected_count = query.count(searcher);
    ASSERT_TRUE(expected_count.ok());
    // Checks the model against the query's own count first, so that a wrong model is not taken for
    // a paging error.
    ASSERT_EQ(*expected_count, all.size());

    for (const Executor& executor : {Executor::single_thread(), *pool}) {
      for (size_t limit : {1u, 2u, 3u, 7u}) {
        Page paged;
        // The bound includes all.size(), so when the total is a multiple of the limit the last
        // page asked for is empty: 6 matches by 3 use offsets 0, 3 and 6.
        for (size_t offset = 0; offset <= all.size(); offset += limit) {
          Result<Page> page = TopDocs(limit, offset).search(**weight, searcher, executor);
          ASSERT_TRUE(page.ok()) << page.error().to_string();
          // Scores are compared exactly, so the pruned walk must compute the same value for a
          // document as the exhaustive one.
          ASSERT_EQ(*page, model_page(all, limit, offset)) << "limit " << limit << ", offset " << offset;
          paged.insert(paged.end(), page->begin(), page->end());
        }
        EXPECT_EQ(paged, model_page(all, all.size(), 0));
      }
      // The page starts at the second match and holds three at most, while the count must still
      // cover all matches.
      Result<CountedPage> counted = TopDocs(3, 1).search_with_count(**weight, searcher, executor);
      ASSERT_TRUE(counted.ok()) << counted.error().to_string();
      EXPECT_EQ(counted->page, model_page(all, 3, 1));
      EXPECT_EQ(counted->count, all.size());

      // Counting needs no scores, so a weight built without scoring must find the same number of
      // alive matches.
      Result<std::unique_ptr<Weight>> unscored = query.weight(ScoringMode::disabled(searcher.schema(), &searcher));
      ASSERT_TRUE(unscored.ok());
      Result<uint64_t> count = count_matches(**unscored, searcher, executor);
      ASSERT_TRUE(count.ok()) << count.error().to_string();
      EXPECT_EQ(*count, all.size());
    }
  }
}

}  // namespace
}  // namespace skarvel
