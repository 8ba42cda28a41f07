// The fixed doc sets (empty, all-documents, constant-score, bit set), the
// score combiners and the Weight's default entry points.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/bitset_docset.h"
#include "skarvel/src/query/const_scorer.h"
#include "skarvel/src/query/empty_scorer.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/weight.h"
#include "skarvel/tests/support/docset_contract.h"
#include "skarvel/tests/support/segment_double.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using test::check_docset_contract;
using test::ContractOptions;
using test::VecDocSet;

// The ids 0 to n - 1, which is what a set over all documents of an n-document segment must yield;
// empty for 0.
std::vector<DocId> range(DocId n) {
  std::vector<DocId> out(n);
  for (DocId i = 0; i < n; ++i) out[i] = i;
  return out;
}

// Reads doc() before the first advance(), because a doc set already stands on its first match when
// it is made; advancing first would lose that match. The set is left on TERMINATED.
std::vector<DocId> walk(DocSet& set) {
  std::vector<DocId> out;
  for (DocId d = set.doc(); d != TERMINATED; d = set.advance()) out.push_back(d);
  return out;
}

// The ids have to be below `max_value`, as they are in each call here.
BitSet bitset_of(uint32_t max_value, const std::vector<DocId>& docs) {
  BitSet set = BitSet::with_max_value(max_value);
  for (DocId d : docs) set.insert(d);
  return set;
}

// Every third document deleted.
const std::function<bool(DocId)> kAliveUnlessThird = [](DocId d) { return d % 3 != 0; };

TEST(AllScorer, ASegmentOfThreeYieldsZeroOneTwoThenTerminated) {
  AllScorer all(3);
  EXPECT_EQ(walk(all), (std::vector<DocId>{0, 1, 2}));
  // Advancing again at the end stays at the end.
  EXPECT_EQ(all.advance(), TERMINATED);
  AllScorer again(3);
  EXPECT_EQ(again.seek(5), TERMINATED);
  AllScorer fresh(3);
  // Counting consumes the set: it runs from the current document to the end, so a second count
  // finds 0. That is why each check above starts from a new scorer.
  EXPECT_EQ(fresh.count_including_deleted(), 3u);
  EXPECT_EQ(fresh.doc(), TERMINATED);
  EXPECT_EQ(fresh.count_including_deleted(), 0u);
}

TEST(AllScorer, SeekDangerBehindTheCurrentDocReportsItWithoutMoving) {
  AllScorer all(10);
  all.seek(7);
  // The result says whether the target matches, and if not, from which document on a match can
  // follow. For a target behind the current doc that is the current doc, 7.
  EXPECT_EQ(all.seek_danger(4), (SeekDangerResult{false, 7}));
  EXPECT_EQ(all.doc(), 7u);
  EXPECT_EQ(all.seek_danger(7), (SeekDangerResult{true, 7}));
  // TERMINATED doesn't count as a match even when it is the target, and asking for it leaves the
  // scorer on 7.
  EXPECT_EQ(all.seek_danger(TERMINATED), (SeekDangerResult{false, TERMINATED}));
  EXPECT_EQ(all.doc(), 7u);
  // 12 lies past the last document, 9, so nothing can follow.
  EXPECT_EQ(all.seek_danger(12), (SeekDangerResult{false, TERMINATED}));
}

TEST(AllScorer, FillsConsecutiveIdsStoppingAtMaxDocAndScoresOne) {
  AllScorer all(70);
  EXPECT_EQ(all.score(), 1.0f);
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
  // 70 documents fill one block of 64 and leave 6. After a full block the scorer stands on the
  // next document not yet handed over, 64.
  ASSERT_EQ(all.fill_buffer(DocBuffer(buffer)), 64u);
  EXPECT_EQ(buffer[63], 63u);
  EXPECT_EQ(all.doc(), 64u);
  ASSERT_EQ(all.fill_buffer(DocBuffer(buffer)), 6u);
  // Just the first 6 slots belong to this call; the return value tells how many to read.
  EXPECT_EQ(buffer[5], 69u);
  EXPECT_EQ(all.doc(), TERMINATED);
  EXPECT_EQ(all.fill_buffer(DocBuffer(buffer)), 0u);
  // The hint and the cost are those of the whole segment: they still say 70 when the scorer is
  // exhausted.
  EXPECT_EQ(all.size_hint(), 70u);
  EXPECT_EQ(all.cost(), 70u);
}

// Doc 0 is no document of an empty segment.
TEST(AllScorer, OfAnEmptySegmentStandsOnTerminated) {
  AllScorer all(0);
  EXPECT_EQ(all.doc(), TERMINATED);
  EXPECT_EQ(all.count_including_deleted(), 0u);
  AllScorer again(0);
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
  // The buffer must not get a doc 0 here, so filling has to start from the exhausted state and not
  // from id 0.
  EXPECT_EQ(again.fill_buffer(DocBuffer(buffer)), 0u);
}

TEST(AllScorer, CountsTheAliveDocumentsFromTheCurrentOne) {
  const ReadOnlyBitSet alive = test::alive_bitset(10, kAliveUnlessThird);
  AllScorer all(10);
  all.seek(4);  // 4 5 7 8 alive; 6 and 9 deleted
  EXPECT_EQ(all.count(alive), 4u);
  EXPECT_EQ(all.doc(), TERMINATED);
}

TEST(EmptyScorer, MatchesNothingCountsZeroAndScoresZero) {
  EmptyScorer empty;
  EXPECT_EQ(empty.doc(), TERMINATED);
  EXPECT_EQ(empty.advance(), TERMINATED);
  EXPECT_EQ(empty.seek(3), TERMINATED);
  EXPECT_EQ(empty.seek_danger(5), (SeekDangerResult{false, TERMINATED}));
  // The largest id comes back as given, so that the reported document isn't below the target even
  // here.
  EXPECT_EQ(empty.seek_danger(0xFFFFFFFF), (SeekDangerResult{false, 0xFFFFFFFF}));
  std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
  EXPECT_EQ(empty.fill_buffer(DocBuffer(buffer)), 0u);
  EXPECT_EQ(empty.size_hint(), 0u);
  EXPECT_EQ(empty.cost(), 0u);
  EXPECT_EQ(empty.count(test::alive_bitset(4, kAliveUnlessThird)), 0u);
  EXPECT_EQ(empty.count_including_deleted(), 0u);
  EXPECT_EQ(empty.score(), 0.0f);
}

TEST(ConstScorer, GivesEveryMatchItsScoreWhateverItWraps) {
  // Three kinds of inner set: a scorer held by value, a scorer behind an owning pointer, and a
  // plain doc set. The last two are given no scores of their own.
  ConstScorer<AllScorer> over_all(AllScorer(5), 0.25f);
  ConstScorer<std::unique_ptr<Scorer>> over_box(std::make_unique<VecDocSet>(std::vector<DocId>{2, 4}), 3.0f);
  ConstScorer<BitSetDocSet> over_bits(BitSetDocSet(bitset_of(100, {7, 70})), 0.0f);
  for (DocId d = over_all.doc(); d != TERMINATED; d = over_all.advance()) EXPECT_EQ(over_all.score(), 0.25f);
  // 3 lies between the matches 2 and 4, so it is no match and 4 is the next candidate.
  EXPECT_EQ(over_box.seek_danger(3), (SeekDangerResult{false, 4}));
  EXPECT_EQ(over_box.score(), 3.0f);
  EXPECT_EQ(walk(over_bits), (std::vector<DocId>{7, 70}));
  // Asked after the walk, the hint still counts both bits.
  EXPECT_EQ(over_bits.size_hint(), 2u);
}

TEST(ConstScorer, OverAnExhaustedDocSetStandsOnTerminatedAndCountsZero) {
  ConstScorer<BitSetDocSet> over(BitSetDocSet(bitset_of(64, {})), 1.0f);
  EXPECT_EQ(over.doc(), TERMINATED);
  // The count with an alive set must be 0 too, although that set has live documents.
  EXPECT_EQ(over.count(test::alive_bitset(64, kAliveUnlessThird)), 0u);
  EXPECT_EQ(over.count_including_deleted(), 0u);
}

TEST(BitSetDocSet, AnEmptySetIsExhaustedAtOnce) {
  // No possible id, a single one, exactly one 64-bit word, and many words: with no bit set, the
  // search for a first document has to run off the end in each case.
  for (uint32_t max : {0u, 1u, 64u, 1000u}) {
    BitSetDocSet set(BitSet::with_max_value(max));
    EXPECT_EQ(set.doc(), TERMINATED) << max;
    EXPECT_EQ(set.size_hint(), 0u);
    EXPECT_EQ(set.cost(), 0u);
    EXPECT_EQ(set.advance(), TERMINATED);
  }
}

TEST(BitSetDocSet, SeeksWithinTheWordAndPastTheMaxValue) {
  // Ids 3 to 63 share the first 64-bit word, 64 opens the second, the third (128 to 191) is empty,
  // 200 is in the fourth and 299 in the fifth. The targets below rise, as seek goes forward only.
  BitSetDocSet set(bitset_of(300, {3, 9, 40, 63, 64, 200, 299}));
  EXPECT_EQ(set.doc(), 3u);
  // 9 is in the same word but below the target, so the bits under 10 have to be masked off to get
  // 40.
  EXPECT_EQ(set.seek(10), 40u);   // inside the current word
  EXPECT_EQ(set.seek(40), 40u);   // the current doc does not move
  EXPECT_EQ(set.seek(64), 64u);   // the next word's first bit
  EXPECT_EQ(set.seek(130), 200u); // a jump over an empty word
  EXPECT_EQ(set.seek(299), 299u);
  EXPECT_EQ(set.advance(), TERMINATED);
  BitSetDocSet other(bitset_of(300, {3, 299}));
  // 300 is the max value itself, one past the largest id the set can hold.
  EXPECT_EQ(other.seek(300), TERMINATED);
  EXPECT_EQ(other.advance(), TERMINATED);
}

// The fixed doc sets against their document lists, under random calls.
TEST(DocSetContract, FixedDocSetsAnswerAsTheirSortedDocuments) {
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  // Covers the largest set made below, whose ids stay under 2000.
  const ReadOnlyBitSet alive = test::alive_bitset(2100, kAliveUnlessThird);
  ContractOptions opt;
  opt.alive = &alive;
  // Empty and tiny segments, and the sizes on both sides of a 64-document block.
  for (uint32_t max : {0u, 1u, 3u, 63u, 64u, 65u, 1000u}) {
    // The check gets a function that makes the set, not a set, so it can start over with a new
    // one. Each call draws its own seed from the one generator, so the test's seed settles the
    // whole run.
    check_docset_contract("AllScorer(" + std::to_string(max) + ")", range(max),
                          [&] { return std::make_unique<AllScorer>(max); }, rng(), opt);
    // A copy, so that the expected score of 0.5 applies to the constant scorer and not to the
    // other sets checked with `opt`.
    ContractOptions scored = opt;
    scored.score_of = [](DocId) { return 0.5f; };
    check_docset_contract("ConstScorer<AllScorer>(" + std::to_string(max) + ")", range(max),
                          [&] { return std::make_unique<ConstScorer<AllScorer>>(AllScorer(max), 0.5f); }, rng(),
                          scored);
  }
  check_docset_contract("EmptyScorer", {}, [] { return std::make_unique<EmptyScorer>(); }, rng(), opt);
  const size_t cases = kavro::test::sanitized_steps(60);
  for (size_t c = 0; c < cases; ++c) {
    const uint32_t max = static_cast<uint32_t>(rng() % 2001);
    // The cases go through the densities in turn. With 2000 documents, 0.001 leaves about 2 of
    // them and long empty stretches, while 1.0 picks each one and leaves no gap.
    const double density = std::array<double, 5>{0.001, 0.02, 0.3, 0.9, 1.0}[c % 5];
    std::vector<DocId> docs;
    std::bernoulli_distribution pick(density);
    for (DocId d = 0; d < max; ++d) {
      if (pick(rng)) docs.push_back(d);
    }
    const std::string label = "BitSetDocSet(" + std::to_string(docs.size()) + " of " + std::to_string(max) + ")";
    check_docset_contract(label, docs, [&] { return std::make_unique<BitSetDocSet>(bitset_of(max, docs)); },
                          rng(), opt);
    // The test double is held to the same contract, since other tests use it in place of real
    // postings.
    check_docset_contract("VecDocSet", docs, [&] { return std::make_unique<VecDocSet>(docs); }, rng(), opt);
  }
}

TEST(ScoreCombiners, EveryCombinerTheFactoryMakesStartsAtZero) {
  const SumCombinerFactory factory;
  VecDocSet scorer({1}, {2.5f});
  for (int i = 0; i < 3; ++i) {
    SumCombiner c = factory();
    EXPECT_EQ(c.score(), 0.0f);
    // Updating twice with the same scorer adds its score twice: 2.5 + 2.5 = 5.
    c.update(scorer);
    c.update(scorer);
    EXPECT_EQ(c.score(), 5.0f);
    c.clear();
    EXPECT_EQ(c.score(), 0.0f);
    // Leaves this combiner at 2.5 when it goes away; the next round's check for 0 then shows that
    // nothing carries over through the factory.
    c.update(scorer);
  }
  // Without scoring the combiner answers 1.0 whatever it is fed, and clearing doesn't turn that
  // into 0.
  NoOpCombiner none = NoOpCombinerFactory{}();
  none.update(scorer);
  EXPECT_EQ(none.score(), 1.0f);
  none.clear();
  EXPECT_EQ(none.score(), 1.0f);
}

// A weight over fixed documents whose scores are their ids / 10.
class ListWeight final : public Weight {
 public:
  explicit ListWeight(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  // Its scorer() fails outright, so no document is reached; `damaged` instead gives a scorer that
  // walks its documents and then holds an error.
  static ListWeight failing() {
    ListWeight w({});
    w.fail_ = true;
    return w;
  }
  // Postings whose walk ends on damage after the documents.
  static ListWeight damaged(std::vector<DocId> docs) {
    ListWeight w(std::move(docs));
    w.damaged_ = true;
    return w;
  }
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView&, Score boost) const override {
    if (fail_) return SkarvelError::invalid_data("postings past the data");
    std::vector<Score> scores;
    // Doc 5 with boost 1.0 scores 0.5, and with boost 2.0 it would score 1.0.
    for (DocId d : docs_) scores.push_back(static_cast<Score>(d) / 10.0f * boost);
    // The damaged list is made without these scores, so a test on it can check which documents
    // come but not their id / 10 scores.
    if (damaged_) return std::unique_ptr<Scorer>(VecDocSet::damaged(docs_, SkarvelError::invalid_data("cut")));
    return std::unique_ptr<Scorer>(std::make_unique<VecDocSet>(docs_, scores));
  }
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override {
    SKARVEL_ASSIGN_OR_RETURN(auto s, scorer(reader, 1.0f));
    // A seek lands on the first document at or after the target, so landing elsewhere means that
    // `doc` isn't in the list.
    if (s->seek(doc) != doc) return document_does_not_match(doc);
    return Explanation("ListWeight", s->score());
  }

 private:
  std::vector<DocId> docs_;
  bool fail_ = false;
  bool damaged_ = false;
};

class FixedSegment final : public test::SegmentDouble {
 public:
  FixedSegment(uint32_t max_doc, std::optional<ReadOnlyBitSet> alive) : max_doc_(max_doc), alive_(std::move(alive)) {}
  uint32_t max_doc() const override { return max_doc_; }
  // Follows the alive set when there is one, so that it agrees with alive_bitset().
  uint32_t num_docs() const override {
    return alive_ ? static_cast<uint32_t>(alive_->num_set_bits()) : max_doc_;
  }
  // Null stands for a segment without deletions. Otherwise the pointer leads into this object and
  // is good for as long as the segment lives.
  const AliveBitSet* alive_bitset() const override { return alive_ ? &*alive_ : nullptr; }
  // ListWeight makes its scorer from its own list and doesn't read the segment, so a call that
  // lands here shows up as an error.
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field) const override {
    return SkarvelError::invalid_argument("a segment of fixed documents has no fields");
  }
  const FieldNormReaders* fieldnorm_readers() const override { return nullptr; }

 private:
  uint32_t max_doc_;
  std::optional<ReadOnlyBitSet> alive_;
};

TEST(WeightDefaults, CountUsesTheAliveBitSetOnlyWhenTheSegmentHasOne) {
  const ListWeight weight(range(30));
  EXPECT_EQ(weight.count(FixedSegment(30, std::nullopt)).value(), 30u);
  // Of 0 to 29, the ten multiples of 3 are deleted, which leaves 20.
  EXPECT_EQ(weight.count(FixedSegment(30, test::alive_bitset(30, kAliveUnlessThird))).value(), 20u);
}

TEST(WeightDefaults, ForEachNoScoreHandsOverBlocksOf64AndAShortLastOne) {
  struct Row {
    DocId total;
    std::vector<size_t> blocks;
  };
  const std::vector<Row> rows = {
      {0, {0}}, {1, {1}}, {63, {63}}, {64, {64, 0}}, {100, {64, 36}}, {1000, {}},
  };
  for (const Row& row : rows) {
    std::vector<size_t> blocks;
    std::vector<DocId> seen;
    ASSERT_TRUE(ListWeight(range(row.total))
                    .for_each_no_score(FixedSegment(row.total, std::nullopt),
                                       [&](std::span<const DocId> docs) {
                                         blocks.push_back(docs.size());
                                         seen.insert(seen.end(), docs.begin(), docs.end());
                                       })
                    .ok());
    EXPECT_EQ(seen, range(row.total)) << row.total;
    if (row.total == 1000) {
      ASSERT_EQ(blocks.size(), 16u);
      EXPECT_EQ(blocks.back(), 40u);  // 15 x 64 + 40
    } else {
      EXPECT_EQ(blocks, row.blocks) << row.total;
    }
  }
}

TEST(WeightDefaults, ForEachPassesEveryDocumentWithItsScore) {
  std::vector<std::pair<DocId, Score>> seen;
  ASSERT_TRUE(ListWeight({2, 5, 9}).for_each(FixedSegment(10, std::nullopt), [&](DocId d, Score s) {
    seen.emplace_back(d, s);
  }).ok());
  // Exact comparison works here: 2 / 10 in float rounds to the same value as the literal 0.2f, and
  // the boost of 1.0 changes nothing.
  EXPECT_EQ(seen, (std::vector<std::pair<DocId, Score>>{{2, 0.2f}, {5, 0.5f}, {9, 0.9f}}));
}

// A score equal to the threshold is not passed on; the callback's answer
// becomes the threshold.
TEST(WeightDefaults, ForEachPruningPassesOnlyScoresAboveTheRisingThreshold) {
  std::vector<DocId> seen;
  ASSERT_TRUE(ListWeight({1, 3, 5, 2 + 2, 6, 8})
                  .for_each_pruning(0.3f, FixedSegment(10, std::nullopt),
                                    [&](DocId d, Score) {
                                      seen.push_back(d);
                                      // The answer for 8 drops back to 0.3, but 8 is the last
                                      // document, so no score is compared with it.
                                      return d == 5 ? 0.6f : 0.3f;
                                    })
                  .ok());
  // 1 and 3 are not above 0.3; 5 raises the threshold to 0.6, so 6 is not above it.
  EXPECT_EQ(seen, (std::vector<DocId>{5, 8}));
}

TEST(WeightDefaults, AScorerErrorIsReturnedBeforeAnyCallback) {
  const ListWeight weight = ListWeight::failing();
  const FixedSegment segment(10, std::nullopt);
  bool called = false;
  // Generic, because the count and the walks return different Result types. A failed ASSERT in it
  // leaves this lambda, not the test.
  const auto check = [](const auto& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidData));
  };
  check(weight.count(segment));
  check(weight.for_each(segment, [&](DocId, Score) { called = true; }));
  check(weight.for_each_no_score(segment, [&](std::span<const DocId>) { called = true; }));
  check(weight.for_each_pruning(0.0f, segment, [&](DocId, Score) {
    called = true;
    return 0.0f;
  }));
  // One flag for the three walks: a failure to make the scorer must come before any of them hands
  // over a document or even an empty block.
  EXPECT_FALSE(called);
}

// A walk cut short by damaged postings returns their error after the loop.
TEST(WeightDefaults, DamageThatEndsTheWalkIsReturnedAfterIt) {
  const ListWeight weight = ListWeight::damaged({1, 2, 3});
  const FixedSegment segment(10, std::nullopt);
  std::vector<DocId> seen;
  const auto check = [](const auto& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidData));
  };
  check(weight.count(segment));
  // Both ways of counting are tried, with and without an alive set; neither may return the partial
  // count as if it were whole.
  check(weight.count(FixedSegment(10, test::alive_bitset(10, kAliveUnlessThird))));
  check(weight.for_each(segment, [&](DocId d, Score) { seen.push_back(d); }));
  check(weight.for_each_no_score(segment, [&](std::span<const DocId> docs) { seen.insert(seen.end(), docs.begin(), docs.end()); }));
  // The damaged scorer carries no scores of its own, and its documents still pass a threshold of
  // 0.0.
  check(weight.for_each_pruning(0.0f, segment, [&](DocId d, Score) {
    seen.push_back(d);
    return 0.0f;
  }));
  // What came before the damage was handed over all the same.
  EXPECT_EQ(seen, (std::vector<DocId>{1, 2, 3, 1, 2, 3, 1, 2, 3}));
}

TEST(WeightDefaults, ADocumentThatDoesNotMatchIsAnInvalidArgument) {
  const ListWeight weight({2, 5});
  const FixedSegment segment(10, std::nullopt);
  EXPECT_EQ(weight.explain(segment, 5).value(), Explanation("ListWeight", 0.5f));
  // 7 is past the last listed document, so the seek ends on TERMINATED, and the message names the
  // document asked for, not where the seek stopped.
  const Result<Explanation> e = weight.explain(segment, 7);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(e.error().message(), "Document #(7) does not match");
}

}  // namespace
}  // namespace skarvel
