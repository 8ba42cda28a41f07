// The two segment registers: what each operation leaves in which register,
// what a merge may take and give back, and the texts of its log lines.
#include "skarvel/src/indexer/segment_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "skarvel/src/indexer/delete_queue.h"
#include "skarvel/tests/index/segment_ids.h"
#include "skarvel/tests/indexer/fakes.h"
#include "skarvel/tests/support/stand_in_updater.h"

namespace skarvel {
namespace {

using test::id_of;

// Tests build a manager from hand-made entries, run an operation and compare the ids left behind.
// Entries given to the SegmentManager constructor start out committed, and those given to
// add_segment start out uncommitted. The inventory and the queue belong to the fixture, so they
// outlive the managers and entries that a test holds as locals.
class SegmentManagerTest : public ::testing::Test {
 protected:
  // With `deleted` at 0 the meta gets no delete record at all, not a record with a count of 0. No
  // alive bitset is passed in either case, so the deletions exist only as a number in the meta:
  // entry(3, 1000, 999) stands for a segment with one live document.
  SegmentEntry entry(uint8_t id, uint32_t max_doc = 10, uint32_t deleted = 0) {
    std::optional<DeleteMeta> del;
    if (deleted > 0) del = DeleteMeta{deleted, 1};
    return SegmentEntry(inventory_.track({id_of(id), max_doc, del}), std::nullopt, queue_.cursor());
  }
  static std::vector<SegmentId> ids(const std::vector<SegmentEntry>& entries) {
    std::vector<SegmentId> out;
    for (const SegmentEntry& e : entries) out.push_back(e.segment_id());
    return out;
  }
  // Used on both sides of a comparison where the order inside a register is not part of what is
  // tested.
  static std::vector<SegmentId> sorted(std::vector<SegmentId> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  SegmentMetaInventory inventory_;
  DeleteQueue queue_;
};

TEST_F(SegmentManagerTest, SegmentEntriesListTheUncommittedBeforeTheCommitted) {
  const test::StandInUpdater updater;
  SegmentManager m({entry(1), entry(2)});
  m.add_segment(entry(3));
  m.add_segment(entry(4));
  const std::vector<SegmentId> got = ids(m.segment_entries());
  ASSERT_EQ(got.size(), 4u);
  // Each half is compared as a set. Uncommitted before committed is required, but the order within
  // a register is left open.
  EXPECT_EQ(sorted({got[0], got[1]}), sorted({id_of(3), id_of(4)}));
  EXPECT_EQ(sorted({got[2], got[3]}), sorted({id_of(1), id_of(2)}));
}

TEST_F(SegmentManagerTest, CommitEmptiesTheUncommittedAndCommitsExactlyTheGivenEntries) {
  const test::StandInUpdater updater;
  // Segments 1 and 2 are missing from the list given to commit, so both must be gone afterwards.
  // The list replaces the committed register and is not added to it.
  SegmentManager m({entry(1)});
  m.add_segment(entry(2));
  std::vector<SegmentEntry> given;
  given.push_back(entry(5, 10));
  given.push_back(entry(6));
  given.push_back(entry(5, 77));  // the later one of an id wins
  m.commit(std::move(given));
  EXPECT_TRUE(m.uncommitted_entries().empty());
  const std::vector<SegmentEntry> committed = m.committed_entries();
  EXPECT_EQ(sorted(ids(committed)), sorted({id_of(5), id_of(6)}));
  // The register's order is not fixed here, so the entry is looked up by its id. A max_doc of 77
  // shows that the second entry for id 5 replaced the one with 10.
  for (const SegmentEntry& e : committed) {
    if (e.segment_id() == id_of(5)) {
      EXPECT_EQ(e.meta().max_doc(), 77u);
    }
  }
}

TEST_F(SegmentManagerTest, StartMergeTakesOneRegisterInTheListsOrderAndRefusesASplit) {
  const test::StandInUpdater updater;
  SegmentManager m({entry(1), entry(2), entry(3)});
  m.add_segment(entry(4));
  m.add_segment(entry(5));

  // The order 3, 1, 2 is neither the order of insertion nor that of the ids, so the unsorted
  // comparison below proves that the result follows the request.
  const std::vector<SegmentId> committed_order = {id_of(3), id_of(1), id_of(2)};
  auto c = m.start_merge(committed_order);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(ids(*c), committed_order);
  const std::vector<SegmentId> uncommitted_order = {id_of(5), id_of(4)};
  auto u = m.start_merge(uncommitted_order);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(ids(*u), uncommitted_order);

  // {1, 4} takes one segment from each register and {9} is in neither. Both must fail with the
  // same error.
  for (const std::vector<SegmentId>& bad : {std::vector<SegmentId>{id_of(1), id_of(4)}, {id_of(9)}}) {
    auto r = m.start_merge(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
    EXPECT_EQ(r.error().message(), "Merge operation sent for segments that are not all uncommitted or committed.");
  }
}

TEST_F(SegmentManagerTest, EndMergeReplacesTheInputsInTheirRegisterAndSaysWhich) {
  const test::StandInUpdater updater;
  SegmentManager m({entry(1), entry(2)});
  m.add_segment(entry(3));
  m.add_segment(entry(4));

  // No start_merge comes before this, so end_merge has to find the register from the input ids
  // alone. Entry 7 must land where 1 and 2 were.
  const std::vector<SegmentId> committed_inputs = {id_of(1), id_of(2)};
  auto c = m.end_merge(committed_inputs, entry(7));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, SegmentsStatus::Committed);
  EXPECT_EQ(ids(m.committed_entries()), std::vector<SegmentId>{id_of(7)});

  // A merge that left no document brings nothing back.
  const std::vector<SegmentId> uncommitted_inputs = {id_of(3), id_of(4)};
  auto u = m.end_merge(uncommitted_inputs, std::nullopt);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(*u, SegmentsStatus::Uncommitted);
  EXPECT_TRUE(m.uncommitted_entries().empty());
  EXPECT_EQ(ids(m.committed_entries()), std::vector<SegmentId>{id_of(7)});
}

TEST_F(SegmentManagerTest, EndMergeOfSegmentsNoLongerThereWarnsAndChangesNothing) {
  const test::StandInUpdater updater;
  // The capture starts before the manager is built, so a log line from the constructor or from
  // add_segment would also break the count of two below.
  test::LogCapture log;
  SegmentManager m({entry(1)});
  m.add_segment(entry(2));
  // Both segments still exist, but 1 is committed and 2 is uncommitted. No single register holds
  // the whole list, which is enough for the error, and entry 7 must then appear in neither
  // register.
  const std::vector<SegmentId> gone = {id_of(1), id_of(2)};
  auto r = m.end_merge(gone, entry(7));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().message(),
            "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, "
            "and can happen after a rollback for instance.");
  EXPECT_EQ(ids(m.committed_entries()), std::vector<SegmentId>{id_of(1)});
  EXPECT_EQ(ids(m.uncommitted_entries()), std::vector<SegmentId>{id_of(2)});

  const std::vector<test::LogCapture::Line> lines = log.all();
  // This has to be an ASSERT, because the lines are indexed right after it.
  ASSERT_EQ(lines.size(), 2u);
  const std::string s1 = id_of(1).debug();
  const std::string s2 = id_of(2).debug();
  EXPECT_EQ(lines[0].level, LogLevel::Warn);
  EXPECT_EQ(lines[0].target, "skarvel::indexer::segment_manager");
  EXPECT_EQ(lines[0].message,
            "segment_ids: [" + s1 + ", " + s2 + "], committed_ids: [" + s1 + "], uncommitted_ids [" + s2 + "]");
  EXPECT_EQ(lines[1].message, "couldn't find segment in SegmentManager");
}

TEST_F(SegmentManagerTest, RemoveEmptySegmentsDropsCommittedOnesWithoutALiveDocument) {
  const test::StandInUpdater updater;
  struct Row {
    uint32_t max_doc, deleted;
    bool kept;
  };
  // Live documents are max_doc minus deleted: 0, 0, 1 and 5. The ids are the row index plus 1, so
  // segments 3 and 4 are expected to stay.
  const Row rows[] = {{1000, 1000, false}, {0, 0, false}, {1000, 999, true}, {5, 0, true}};
  std::vector<SegmentEntry> committed;
  for (size_t i = 0; i < std::size(rows); ++i) {
    committed.push_back(entry(static_cast<uint8_t>(i + 1), rows[i].max_doc, rows[i].deleted));
  }
  SegmentManager m(std::move(committed));
  m.add_segment(entry(9, 0));  // only the committed register is swept
  m.remove_empty_segments();
  std::vector<SegmentId> want;
  for (size_t i = 0; i < std::size(rows); ++i) {
    if (rows[i].kept) want.push_back(id_of(static_cast<uint8_t>(i + 1)));
  }
  EXPECT_EQ(sorted(ids(m.committed_entries())), sorted(want));
  EXPECT_EQ(ids(m.uncommitted_entries()), std::vector<SegmentId>{id_of(9)});
}

TEST_F(SegmentManagerTest, MergeableSegmentsLeaveOutThoseInMerge) {
  const test::StandInUpdater updater;
  SegmentManager m({entry(1), entry(2)});
  m.add_segment(entry(3));
  m.add_segment(entry(4));
  // One segment of each register is named as being in merge, so the filter has to work on both
  // sides. The committed list comes first in the result, the reverse of segment_entries.
  const auto [committed, uncommitted] = m.mergeable_segments({id_of(1), id_of(4)});
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed[0].id(), id_of(2));
  ASSERT_EQ(uncommitted.size(), 1u);
  EXPECT_EQ(uncommitted[0].id(), id_of(3));
}

TEST_F(SegmentManagerTest, InsertingAnIdAlreadyPresentReplacesTheEntry) {
  // This works on a register directly, without a manager around it.
  SegmentRegister r;
  r.insert(entry(1, 10));
  r.insert(entry(1, 20));
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.get(id_of(1))->meta().max_doc(), 20u);
  EXPECT_FALSE(r.get(id_of(2)).has_value());
  r.remove(id_of(2));  // absent: no error
  EXPECT_TRUE(r.contains_all(std::vector<SegmentId>{id_of(1)}));
}

TEST_F(SegmentManagerTest, ACopiedEntrySharesItsMetaCopiesItsBitsAndMovesItsCursorAlone) {
  queue_.push({5, nullptr});
  queue_.push({6, nullptr});
  BitSet alive = BitSet::with_max_value_and_full(10);
  // The cursor is taken after both pushes and is still expected to stand at the first operation,
  // opstamp 5. Advancing the copy's cursor moves only that one on to 6.
  SegmentEntry a(inventory_.track({id_of(1), 10, {}}), alive, queue_.cursor());
  SegmentEntry b = a;
  EXPECT_TRUE(b.meta().same_record(a.meta()));
  b.delete_cursor()->advance();
  EXPECT_EQ(a.delete_cursor()->pending_opstamp(), 5u);
  EXPECT_EQ(b.delete_cursor()->pending_opstamp(), 6u);
  // The set is copied out, changed and put back on `b`. Document 3 must still be alive in `a`, so
  // the two entries may not share one bitset.
  BitSet changed = *b.alive_bitset();
  changed.remove(3);
  b.set_alive_bitset(changed);
  EXPECT_TRUE(a.alive_bitset()->contains(3));
}

TEST(SegmentTexts, IdsAndMetasPrintInTheirDebugForms) {
  SegmentMetaInventory inv;
  // The byte given to id_of shows up as the first two hex digits of the printed id, with zeros
  // after it.
  const SegmentMeta plain = inv.track({id_of(0xab), 3, {}});
  const SegmentMeta deleted = inv.track({id_of(0xcd), 9, DeleteMeta{2, 7}});
  EXPECT_EQ(debug_segment_meta(plain), "InnerSegmentMeta { segment_id: Seg(ab000000), max_doc: 3, deletes: None }");
  EXPECT_EQ(debug_segment_meta(deleted),
            "InnerSegmentMeta { segment_id: Seg(cd000000), max_doc: 9, deletes: Some(DeleteMeta { num_deleted_docs: 2, "
            "opstamp: 7 }) }");
  const std::vector<SegmentId> ids = {id_of(0xab), id_of(0xcd)};
  EXPECT_EQ(debug_segment_ids(ids), "[Seg(ab000000), Seg(cd000000)]");
  EXPECT_EQ(debug_segment_ids({}), "[]");
}

}  // namespace
}  // namespace skarvel
