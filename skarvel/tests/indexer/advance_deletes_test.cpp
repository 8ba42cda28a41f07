// Deletes brought up to an opstamp on segments written by the segment
// writer, with operations read from the real delete queue: which documents
// go, the delete file's exact bytes and name, when no file is written, how
// the flush's alive set and the newest delete file combine, and that a
// failure leaves the meta and the files it names as they were.
#include "skarvel/src/index/advance_deletes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/directory/faulty_directory.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/delete_queue.h"
#include "skarvel/src/query/weight.h"
#include "skarvel/tests/indexer/fakes.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/written_segment.h"

namespace skarvel {
namespace {

using test::must;

// A delete operation: its opstamp and the documents it names.
struct Op {
  Opstamp opstamp;
  std::set<DocId> docs;
};

// Its term, which the documents it names hold.
std::string op_term(Opstamp opstamp) { return "op" + std::to_string(opstamp); }

// Document d holds "d<d>" and the term of every operation naming it.
std::vector<Document> docs_named_by(uint32_t num_docs, const std::vector<Op>& ops) {
  std::vector<Document> docs;
  for (DocId d = 0; d < num_docs; ++d) {
    std::vector<std::string> terms = {"d" + std::to_string(d)};
    for (const Op& op : ops) {
      if (op.docs.contains(d)) terms.push_back(op_term(op.opstamp));
    }
    docs.push_back(test::doc_with_terms(terms));
  }
  return docs;
}

// The delete file body of `max_doc` documents without `deleted`.
std::vector<uint8_t> body_without(uint32_t max_doc, const std::set<DocId>& deleted) {
  BitSet alive = BitSet::with_max_value_and_full(max_doc);
  for (DocId d : deleted) alive.remove(d);
  std::vector<uint8_t> body;
  alive.serialize(body);
  return body;
}

std::vector<uint8_t> delete_file_body(const Segment& segment) {
  const OwnedBytes bytes = must(must(segment.open_read(SegmentComponent::Delete), "open .del").read_bytes(), ".del");
  return std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.len());
}

// An index folder with one segment of numbered documents, the delete queue
// and the segment's cursor on it, made before the operations are queued.
class AdvanceDeletesTest : public ::testing::Test {
 protected:
  // Writes the segment and queues the operations in order.
  void build(uint32_t num_docs, const std::vector<Op>& ops) {
    meta_ = folder_.write(docs_named_by(num_docs, ops)).meta();
    for (const Op& op : ops) queue_.push({op.opstamp, test::term_delete(op_term(op.opstamp))});
  }
  Result<void> advance(Opstamp target, const std::optional<BitSet>& pending = std::nullopt) {
    return advance_deletes(segment(), *meta_, pending, *cursor_, target);
  }
  Segment segment() const { return index_segment(folder_.index(), *meta_); }
  // The folder's delete files.
  std::set<std::string> delete_files() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_.path())) {
      if (e.path().extension() == ".del") out.insert(e.path().filename().string());
    }
    return out;
  }
  // The documents the segment's reader sees deleted under the meta.
  std::set<DocId> deleted_docs() const {
    const SegmentReader reader = must(SegmentReader::open(segment()), "open the segment");
    std::set<DocId> out;
    for (DocId d = 0; d < reader.max_doc(); ++d) {
      if (reader.alive_bitset() != nullptr && !reader.alive_bitset()->contains(d)) out.insert(d);
    }
    EXPECT_EQ(reader.num_deleted_docs(), out.size());
    return out;
  }

  test::IndexFolder folder_{test::term_schema()};
  std::optional<SegmentMeta> meta_;
  DeleteQueue queue_;
  std::unique_ptr<DeleteCursor> cursor_ = queue_.cursor();
};

struct Row {
  const char* name;
  uint32_t num_docs;
  std::vector<Op> ops;
  Opstamp target;
  std::set<DocId> deleted;      // empty: no file is written
  std::optional<Opstamp> left;  // the first operation the cursor keeps
};

class AdvanceDeletesRows : public AdvanceDeletesTest, public ::testing::WithParamInterface<Row> {};

TEST_P(AdvanceDeletesRows, DeleteTheMatchesOfOperationsUpToTheTargetAndWriteAFileOnlyWhenTheCountGrows) {
  const Row& row = GetParam();
  build(row.num_docs, row.ops);
  const SegmentMeta before = *meta_;
  ASSERT_TRUE(advance(row.target).ok());
  EXPECT_EQ(cursor_->pending_opstamp(), row.left);
  if (row.deleted.empty()) {
    EXPECT_TRUE(meta_->same_record(before));
    EXPECT_TRUE(delete_files().empty());
    return;
  }
  EXPECT_EQ(meta_->num_deleted_docs(), row.deleted.size());
  EXPECT_EQ(meta_->delete_opstamp(), row.target);
  const std::string name = meta_->id().uuid_string() + "." + std::to_string(row.target) + ".del";
  EXPECT_EQ(meta_->relative_path(SegmentComponent::Delete), name);
  EXPECT_EQ(delete_files(), std::set<std::string>{name});
  EXPECT_EQ(delete_file_body(segment()), body_without(row.num_docs, row.deleted));
  EXPECT_EQ(deleted_docs(), row.deleted);
}

std::set<DocId> evens(DocId below) {
  std::set<DocId> out;
  for (DocId d = 0; d < below; d += 2) out.insert(d);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdvanceDeletesRows,
    ::testing::Values(
        Row{"AnOperationAtTheTargetIsAppliedAndALaterOneIsNot", 10, {{5, {1}}, {6, {2}}}, 5, {1}, 6},
        Row{"OperationsOverlappingOnADocumentDeleteItOnce", 10, {{2, {1, 2}}, {3, {2, 3}}}, 4, {1, 2, 3}, std::nullopt},
        Row{"AnOperationMatchingNothingWritesNoFile", 10, {{5, {}}}, 5, {}, std::nullopt},
        Row{"OnlyLaterOperationsWriteNoFile", 10, {{9, {0}}}, 5, {}, 9},
        Row{"NoOperationAndNoFlushDeletesWriteNoFile", 10, {}, 5, {}, std::nullopt},
        Row{"MatchesHandedOverInSeveralBlocks", 300, {{7, evens(300)}}, 7, evens(300), std::nullopt}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The body is max_doc as 4 bytes, then the alive words as 8 bytes each,
// little-endian; the bits of ids past max_doc are clear.
TEST_F(AdvanceDeletesTest, TheFileOfSixtyFourDocumentsWithoutTheFirstIsOneWordOfAliveBits) {
  build(64, {{3, {0}}});
  ASSERT_TRUE(advance(3).ok());
  EXPECT_EQ(delete_file_body(segment()),
            (std::vector<uint8_t>{0x40, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
}

TEST_F(AdvanceDeletesTest, TheFileOfSixtyFiveDocumentsEndsWithAWordOfOneBit) {
  build(65, {{3, {}}, {4, {0}}});
  // Nothing deleted: no file for the full set.
  ASSERT_TRUE(advance(3).ok());
  EXPECT_TRUE(delete_files().empty());
  ASSERT_TRUE(advance(4).ok());
  EXPECT_EQ(delete_file_body(segment()), (std::vector<uint8_t>{0x41, 0, 0, 0, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                                0xff, 0xff, 0x01, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(AdvanceDeletesTest, ASecondPassForTheSameTargetReturnsAtOnce) {
  build(10, {{5, {2}}});
  const std::unique_ptr<DeleteCursor> unmoved = cursor_->clone();
  ASSERT_TRUE(advance(5).ok());
  const SegmentMeta after_first = *meta_;
  // A pass that did its work would move this cursor past the operation.
  ASSERT_TRUE(advance_deletes(segment(), *meta_, std::nullopt, *unmoved, 5).ok());
  EXPECT_EQ(unmoved->pending_opstamp(), 5u);
  EXPECT_TRUE(meta_->same_record(after_first));
}

TEST_F(AdvanceDeletesTest, DeletesOfDocumentsAlreadyDeletedWriteNoFileAndKeepTheDeleteOpstamp) {
  build(10, {{5, {2}}, {7, {2}}});
  ASSERT_TRUE(advance(5).ok());
  const std::set<std::string> files = delete_files();
  const SegmentMeta after_first = *meta_;
  ASSERT_TRUE(advance(8).ok());
  EXPECT_TRUE(meta_->same_record(after_first));
  EXPECT_EQ(meta_->delete_opstamp(), 5u);
  EXPECT_EQ(delete_files(), files);
  EXPECT_FALSE(cursor_->pending_opstamp().has_value());
}

// The flush's alive set holds only the deletes of the flush; a file written
// since also holds deletes of commits, which a later pass must keep.
TEST_F(AdvanceDeletesTest, TheFlushAliveSetIsCombinedWithTheNewestFileOnEveryPass) {
  build(10, {{4, {1}}, {6, {4}}});
  BitSet pending = BitSet::with_max_value_and_full(10);
  pending.remove(3);
  // The first pass writes the flush's delete alone.
  ASSERT_TRUE(advance(2, pending).ok());
  EXPECT_EQ(deleted_docs(), std::set<DocId>{3});
  EXPECT_EQ(meta_->delete_opstamp(), 2u);
  ASSERT_TRUE(advance(5, pending).ok());
  EXPECT_EQ(deleted_docs(), (std::set<DocId>{1, 3}));
  ASSERT_TRUE(advance(7, pending).ok());
  EXPECT_EQ(deleted_docs(), (std::set<DocId>{1, 3, 4}));
  EXPECT_EQ(meta_->num_deleted_docs(), 3u);
  EXPECT_EQ(meta_->delete_opstamp(), 7u);
  // The pending set is the caller's and stays as it was.
  EXPECT_EQ(pending.len(), 9u);
}

TEST_F(AdvanceDeletesTest, AFlushAliveSetOfAnotherSizeStopsTheProgram) {
  build(10, {});
  EXPECT_DEATH((void)advance(2, BitSet::with_max_value_and_full(11)),
               "the flush's alive set covers the segment's documents");
}

// A weight that cannot make its scorer.
class FailingWeight final : public Weight {
 public:
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView&, Score) const override {
    return SkarvelError::invalid_data("postings past the data");
  }
  Result<Explanation> explain(const SegmentView&, DocId doc) const override { return document_does_not_match(doc); }
};

// Of a write into the new file, of its record in the managed list (the
// first sync), of its data sync (the last), of its creation, of a weight.
enum class Failure { Write, Register, Sync, FileThere, Weight };

class AdvanceDeletesFailure : public ::testing::TestWithParam<Failure> {};

// The segment already has a delete file; the next pass fails part-way.
TEST_P(AdvanceDeletesFailure, LeavesTheMetaAndTheFilesItNamesUnchanged) {
  RamDirectory ram;
  FaultyDirectory disk(ram.clone_box());
  test::IndexFolder folder(test::term_schema(), {}, [&](const std::string&) { return disk.clone_box(); });
  const std::vector<Op> ops = {{3, {1}}, {5, {2}}};
  SegmentMeta meta = folder.write(docs_named_by(10, ops)).meta();
  DeleteQueue queue;
  const std::unique_ptr<DeleteCursor> cursor = queue.cursor();
  const auto pass = [&](Opstamp target) {
    return advance_deletes(index_segment(folder.index(), meta), meta, std::nullopt, *cursor, target);
  };
  queue.push({3, test::term_delete(op_term(3))});
  const uint64_t syncs_before = disk.count(FaultKind::Sync);
  ASSERT_TRUE(pass(3).ok());
  const uint64_t syncs_of_a_pass = disk.count(FaultKind::Sync) - syncs_before;
  const SegmentMeta before = meta;
  const std::vector<uint8_t> old_body = delete_file_body(index_segment(folder.index(), before));

  queue.push({5, GetParam() == Failure::Weight ? std::make_shared<FailingWeight>() : test::term_delete(op_term(5))});
  switch (GetParam()) {
    case Failure::Write: disk.fail_nth(FaultKind::Write, 1); break;
    case Failure::Register: disk.fail_nth(FaultKind::Sync, 1); break;
    case Failure::Sync: disk.fail_nth(FaultKind::Sync, syncs_of_a_pass); break;
    case Failure::FileThere:
      must(test::write_component(index_segment(folder.index(), before.with_delete_meta(2, 6)), SegmentComponent::Delete,
                                 std::vector<uint8_t>{1, 2, 3}),
           "a file under the next name");
      break;
    case Failure::Weight: break;
  }
  const std::vector<std::string> files = ram.paths();
  const Result<void> r = pass(6);
  ASSERT_FALSE(r.ok());
  switch (GetParam()) {
    case Failure::Write:
    case Failure::Sync: EXPECT_EQ(r.error().kind(), SkarvelError::Kind::IoError) << r.error().to_string(); break;
    case Failure::Register:
    case Failure::FileThere:
      ASSERT_NE(r.error().open_write_error(), nullptr) << r.error().to_string();
      EXPECT_EQ(r.error().open_write_error()->kind, GetParam() == Failure::Register
                                                        ? OpenWriteError::Kind::IoError
                                                        : OpenWriteError::Kind::FileAlreadyExists);
      break;
    case Failure::Weight:
      EXPECT_EQ(r.error().debug(), SkarvelError::invalid_data("postings past the data").debug());
      break;
  }
  EXPECT_TRUE(meta.same_record(before));
  for (const std::string& f : files) EXPECT_TRUE(must(ram.exists(f), "exists")) << f;
  EXPECT_EQ(delete_file_body(index_segment(folder.index(), meta)), old_body);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdvanceDeletesFailure,
                         ::testing::Values(Failure::Write, Failure::Register, Failure::Sync, Failure::FileThere,
                                           Failure::Weight),
                         [](const ::testing::TestParamInfo<Failure>& info) {
                           switch (info.param) {
                             case Failure::Write: return std::string("OfAWrite");
                             case Failure::Register: return std::string("OfItsRecordInTheManagedList");
                             case Failure::Sync: return std::string("OfItsDataSync");
                             case Failure::FileThere: return std::string("OfAFileThereUnderTheNewName");
                             case Failure::Weight: return std::string("OfAWeight");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace skarvel
