// Deletes applied when a segment is flushed: which documents each queued
// delete removes given the documents' opstamps, where the cursor stops, and
// that failures of the reader and of the weights come back as they are.
// Deletes select documents with term weights over the real postings of a
// segment written in memory.
#include "skarvel/src/indexer/apply_deletes.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/delete_queue.h"
#include "skarvel/src/query/weight.h"
#include "skarvel/tests/indexer/fakes.h"
#include "skarvel/tests/support/memory_segment.h"
#include "skarvel/tests/support/vec_docset.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

constexpr Field kBody = test::kTermField;

using test::term_delete;

// A weight that fails to make its scorer, or whose walk ends on damage
// after document 0.
class BrokenWeight final : public Weight {
 public:
  enum class Where { Scorer, Walk };
  explicit BrokenWeight(Where where) : where_(where) {}

  static SkarvelError error() { return SkarvelError::invalid_data("postings past the data"); }

  Result<std::unique_ptr<Scorer>> scorer(const SegmentView&, Score) const override {
    if (where_ == Where::Scorer) return error();
    return std::unique_ptr<Scorer>(test::VecDocSet::damaged({0}, error()));
  }
  Result<Explanation> explain(const SegmentView&, DocId doc) const override { return document_does_not_match(doc); }

 private:
  Where where_;
};

// A delete: its opstamp and the documents its query matches, whatever
// their opstamps.
struct Delete {
  Opstamp opstamp;
  std::vector<DocId> matches;
};

class FlushDeletesTest : public ::testing::Test {
 protected:
  // A segment of one document per opstamp; delete k matches its documents
  // through the term "d<k>". Queues the deletes in order.
  void build(size_t num_docs, const std::vector<Delete>& deletes) {
    std::vector<std::vector<std::string>> tokens(num_docs);
    for (size_t k = 0; k < deletes.size(); ++k) {
      for (DocId d : deletes[k].matches) tokens[d].push_back(term(k));
    }
    test::MemorySegmentBuilder b(static_cast<uint32_t>(num_docs));
    b.add_field(kBody, RecordOption::Basic);
    for (size_t d = 0; d < num_docs; ++d) b.add_text(static_cast<DocId>(d), kBody, tokens[d]);
    memory_ = b.build();
    segment_.emplace(index_, index_inventory(index_).new_segment_meta(SegmentId::generate_random(),
                                                                      static_cast<uint32_t>(num_docs)));
    for (size_t k = 0; k < deletes.size(); ++k) {
      queue(deletes[k].opstamp, term_delete(term(k)));
    }
  }
  void queue(Opstamp opstamp, std::shared_ptr<const Weight> weight) { queue_.push({opstamp, std::move(weight)}); }
  SegmentViewOpener opener() {
    return [this](const Segment& segment) -> Result<std::unique_ptr<SegmentView>> {
      ++opened_;
      EXPECT_EQ(segment.id(), segment_->id());
      if (open_error_) return *open_error_;
      return std::unique_ptr<SegmentView>(std::make_unique<SegmentReader>(*memory_));
    };
  }
  Result<std::optional<BitSet>> apply(const std::vector<Opstamp>& doc_opstamps) {
    return apply_flush_deletes(*segment_, *cursor_, doc_opstamps, opener());
  }
  // The documents a bit set holds.
  static std::vector<DocId> members(const BitSet& set) {
    std::vector<DocId> out;
    for (DocId d = 0; d < set.max_value(); ++d) {
      if (set.contains(d)) out.push_back(d);
    }
    return out;
  }
  static std::string term(size_t k) { return "d" + std::to_string(k); }

  kavro::ScratchDir scratch_;
  Index index_ = *IndexBuilder().schema(Schema()).create_at(scratch_.path().string());
  std::optional<SegmentReader> memory_;
  std::optional<Segment> segment_;
  DeleteQueue queue_;
  std::unique_ptr<DeleteCursor> cursor_ = queue_.cursor();
  int opened_ = 0;
  std::optional<SkarvelError> open_error_;
};

struct Row {
  std::string name;
  std::vector<Opstamp> doc_opstamps;
  std::vector<Delete> deletes;
  std::optional<std::vector<DocId>> alive;  // none: no bit set
  std::optional<Opstamp> left;              // the first delete the cursor leaves for the commit
};

std::vector<Row> rows() {
  std::vector<Row> out = {
      {"a delete at 12 removes the documents stamped 10 and 11, not 12", {10, 11, 12}, {{12, {0, 1, 2}}},
       std::vector<DocId>{2}, std::nullopt},
      {"a delete at 13, after the newest document, waits for the commit", {10, 11, 12}, {{13, {0, 1, 2}}},
       std::nullopt, 13},
      {"of deletes at 12 and 13 only the first applies", {10, 11, 12}, {{12, {0, 1, 2}}, {13, {0, 1, 2}}},
       std::vector<DocId>{2}, 13},
      {"a delete matching only documents added after it hits nothing", {10, 11, 12}, {{11, {1, 2}}},
       std::nullopt, std::nullopt},
      {"a delete matching nothing leaves no bit set", {10, 11}, {{11, {}}}, std::nullopt, std::nullopt},
      {"two deletes of one document remove it once", {10, 11, 12}, {{11, {0}}, {12, {0}}},
       std::vector<DocId>{1, 2}, std::nullopt},
      {"two deletes overlapping on a document", {10, 11, 12}, {{11, {0}}, {12, {0, 1}}}, std::vector<DocId>{2},
       std::nullopt},
      {"deletes between documents remove only the earlier ones", {10, 12, 14}, {{11, {0, 1, 2}}, {13, {1, 2}}},
       std::vector<DocId>{2}, std::nullopt},
      {"the newest document need not be the last", {12, 10, 11}, {{12, {0, 1, 2}}}, std::vector<DocId>{0},
       std::nullopt},
  };
  // Matches handed over in several blocks of 64: 200 documents stamped 100
  // to 299, a delete at 250 of the even ones, one at 400 left pending.
  Row many{"matches in several blocks", {}, {{250, {}}, {400, {}}}, std::vector<DocId>{}, 400};
  for (DocId d = 0; d < 200; ++d) {
    many.doc_opstamps.push_back(100 + d);
    if (d % 2 == 0) many.deletes[0].matches.push_back(d);
    many.deletes[1].matches.push_back(d);
    if (d % 2 == 1 || 100 + d >= 250) many.alive->push_back(d);
  }
  out.push_back(std::move(many));
  return out;
}

class FlushDeletesRows : public FlushDeletesTest, public ::testing::WithParamInterface<Row> {};

TEST_P(FlushDeletesRows, RemoveTheMatchingDocumentsAddedBeforeEachDeleteAndStopAfterTheNewestDocument) {
  const Row& row = GetParam();
  build(row.doc_opstamps.size(), row.deletes);
  const Result<std::optional<BitSet>> r = apply(row.doc_opstamps);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(cursor_->pending_opstamp(), row.left);
  if (!row.alive) {
    EXPECT_FALSE(r->has_value());
    return;
  }
  ASSERT_TRUE(r->has_value());
  const BitSet& alive = **r;
  EXPECT_EQ(alive.max_value(), row.doc_opstamps.size());
  EXPECT_EQ(members(alive), *row.alive);
  // The count drops once per removed document, however often it was hit.
  EXPECT_EQ(alive.len(), row.alive->size());
}

INSTANTIATE_TEST_SUITE_P(Cases, FlushDeletesRows, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name;
                           for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST_F(FlushDeletesTest, WithNoPendingDeleteTheSegmentIsNotOpenedAndNoBitIsSet) {
  build(3, {});
  const Result<std::optional<BitSet>> r = apply({10, 11, 12});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(opened_, 0);
  // Nothing is read of the opstamps either.
  const Result<std::optional<BitSet>> empty = apply({});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  EXPECT_EQ(opened_, 0);
}

TEST_F(FlushDeletesTest, AnOpenerErrorComesBackUnchangedAndTheCursorStays) {
  build(3, {{11, {0}}});
  open_error_ = SkarvelError::io(IoErrorKind::NotFound, "segment file missing");
  const Result<std::optional<BitSet>> r = apply({10, 11, 12});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().debug(), open_error_->debug());
  EXPECT_EQ(cursor_->pending_opstamp(), 11u);
}

TEST_F(FlushDeletesTest, AWeightErrorComesBackUnchangedWhetherFromItsScorerOrItsWalk) {
  for (const BrokenWeight::Where where : {BrokenWeight::Where::Scorer, BrokenWeight::Where::Walk}) {
    SCOPED_TRACE(where == BrokenWeight::Where::Scorer ? "scorer" : "walk");
    queue_ = DeleteQueue();
    cursor_ = queue_.cursor();
    build(3, {{11, {0}}});
    queue(12, std::make_shared<BrokenWeight>(where));
    queue(13, term_delete(term(0)));
    const Result<std::optional<BitSet>> r = apply({10, 11, 12});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().debug(), BrokenWeight::error().debug());
    EXPECT_EQ(cursor_->pending_opstamp(), 12u);  // no entry is made of this segment
  }
}

TEST_F(FlushDeletesTest, AnEmptyOpstampListWithAPendingDeleteStops) {
  build(1, {{11, {0}}});
  EXPECT_DEATH((void)apply({}), "Empty DocOpstamp is forbidden");
}

TEST_F(FlushDeletesTest, AMatchBeyondTheOpstampListStops) {
  build(4, {{11, {3}}});
  EXPECT_DEATH((void)apply({10, 11, 12}), "document 3 is beyond the 3 document opstamps");
}

// As the commit applies deletes to a segment: every matching document goes,
// whatever the delete's opstamp.
TEST(DeleteMatchingDocs, WithoutAMappingEveryMatchIsHitAndARepeatedHitCountsOnce) {
  BitSet alive = BitSet::with_max_value_and_full(5);
  bool hit = false;
  const DeleteOperation op{0, nullptr};
  delete_matching_docs(DocOpstamp::none(), op, alive, hit, {});
  EXPECT_FALSE(hit);
  const std::vector<uint32_t> first = {1, 3};
  const std::vector<uint32_t> again = {3};
  delete_matching_docs(DocOpstamp::none(), op, alive, hit, first);
  delete_matching_docs(DocOpstamp::none(), op, alive, hit, again);
  EXPECT_TRUE(hit);
  EXPECT_EQ(alive.len(), 3u);
  EXPECT_FALSE(alive.contains(1));
  EXPECT_FALSE(alive.contains(3));
  EXPECT_TRUE(alive.contains(0) && alive.contains(2) && alive.contains(4));
}

TEST(DocOpstamp, AMappedDocumentIsDeletedOnlyByALaterDelete) {
  const std::vector<Opstamp> stamps = {10, 11};
  const DocOpstamp mapping = DocOpstamp::mapping(stamps);
  EXPECT_FALSE(mapping.is_deleted(0, 10));
  EXPECT_TRUE(mapping.is_deleted(0, 11));
  EXPECT_FALSE(mapping.is_deleted(1, 11));
  EXPECT_TRUE(DocOpstamp::none().is_deleted(7, 0));
}

}  // namespace
}  // namespace skarvel
