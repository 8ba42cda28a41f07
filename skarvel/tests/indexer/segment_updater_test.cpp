// The segment updater over a real index folder, on segments written by the
// segment writer, with the real delete queue and delete pass and a stand-in
// for the merge body: what commits write to meta.json, which merges start,
// what every request is answered, and what a kill, a failed save, a failed
// or throwing merge and the last handle going on a merge thread leave
// behind. Commits of segments and deletes run under the real index writer;
// what the writer cannot steer (the order of queued tasks, merges, a held
// or failing delete pass, recovery after a failed commit, which the writer
// refuses) drives the updater directly, with its threads, as the writer
// does.
#include "skarvel/src/indexer/segment_updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "skarvel/src/document/index_document.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/indexer/task_pool.h"
#include "skarvel/tests/directory/fail_at.h"
#include "skarvel/tests/indexer/updater_fakes.h"
#include "support/eventually.h"

namespace skarvel {
namespace {

using test::StandaloneUpdater;

std::shared_ptr<const MergePolicy> policy_of(size_t min_num_segments) {
  auto p = std::make_shared<LogMergePolicy>();
  p->min_num_segments = min_num_segments;
  return p;
}

// A policy that never proposes: merges start only when a test asks.
std::shared_ptr<const MergePolicy> no_merges() { return policy_of(1000); }

std::vector<SegmentId> ids_of(const std::vector<SegmentMeta>& metas) {
  std::vector<SegmentId> out;
  for (const SegmentMeta& m : metas) out.push_back(m.id());
  return out;
}

std::vector<SegmentId> sorted(std::vector<SegmentId> v) {
  std::sort(v.begin(), v.end());
  return v;
}

void expect_system_error(const SkarvelError& e, std::string_view text) {
  EXPECT_EQ(e.kind(), SkarvelError::Kind::SystemError);
  EXPECT_EQ(e.message(), text);
}

TEST(UpdaterThreadNames, AreTheFixedTexts) {
  EXPECT_EQ(updater_thread_name(), "segment_updater");
  EXPECT_EQ(merge_thread_name(0), "merge_thread_0");
  EXPECT_EQ(merge_thread_name(3), "merge_thread_3");
}

TEST(MergePanicHandler, LogsOnlyUnexpectedTexts) {
  test::LogCapture log;
  merge_panic_handler(std::string("Panic caught in merge thread"));
  merge_panic_handler(std::nullopt);
  EXPECT_TRUE(log.all().empty());
  merge_panic_handler(std::string("index out of range"));
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_TRUE(log.has(LogLevel::Error, "skarvel::indexer::segment_updater", "uncaught merge panic"));
}

TEST(TaskPoolTest, OneThreadRunsTasksInQueueOrderAndDrainsOnShutdown) {
  auto pool = TaskPool::start(1, [](size_t) { return std::string("order_test"); }, "spawn failed");
  ASSERT_TRUE(pool.ok());
  std::vector<int> seen;  // only the pool thread writes, shutdown joins it
  std::string name;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE((*pool)->submit([&seen, &name, i] {
      if (i == 0) name = test::this_thread_name();
      seen.push_back(i);
    }));
  }
  (*pool)->shutdown();
  EXPECT_FALSE((*pool)->submit([] {}));
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(seen, want);
  EXPECT_EQ(name, "order_test");
}

class SegmentUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override { w_.start(); }
  SegmentUpdater& u() { return w_.updater(); }
  void add(const SegmentEntry& e) { ASSERT_TRUE(u().schedule_add_segment(e).wait().ok()); }
  Opstamp commit(Opstamp opstamp, std::optional<std::string> payload) {
    Result<Opstamp> r = u().schedule_commit(opstamp, std::move(payload)).wait();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : 0;
  }
  StandaloneUpdater w_;
};

TEST_F(SegmentUpdaterTest, TasksRunInQueueOrderAndEveryRequestIsAnswered) {
  u().set_merge_policy(no_merges());
  std::vector<FutureResult<void>> adds;
  std::vector<SegmentId> added;
  for (int i = 0; i < 50; ++i) {
    SegmentEntry e = w_.entry(10 + i);
    added.push_back(e.segment_id());
    adds.push_back(u().schedule_add_segment(std::move(e)));
  }
  // Queued behind every add without waiting on them: it commits them all.
  FutureResult<Opstamp> c = u().schedule_commit(9, "p");
  for (FutureResult<void>& f : adds) EXPECT_TRUE(std::move(f).wait().ok());
  ASSERT_TRUE(std::move(c).wait().ok());
  EXPECT_EQ(sorted(ids_of(w_.saved_meta().segments)), sorted(added));
}

// A commit that died after writing its delete file and before meta.json
// left the file; a commit of the same opstamp cannot write it again.
TEST_F(SegmentUpdaterTest, AFailedDeleteAdvanceIsAnsweredAndChangesNothing) {
  u().set_merge_policy(no_merges());
  const SegmentEntry a = w_.entry(10);
  add(a);
  w_.delete_term("s0d1");
  const Opstamp opstamp = w_.stamper->fetch_add(1);
  std::ofstream(w_.root() / a.meta().with_delete_meta(1, opstamp).relative_path(SegmentComponent::Delete)) << "x";
  Result<Opstamp> r = u().schedule_commit(opstamp, "p").wait();
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().open_write_error(), nullptr) << r.error().to_string();
  EXPECT_EQ(r.error().open_write_error()->kind, OpenWriteError::Kind::FileAlreadyExists);
  EXPECT_EQ(w_.saved_meta().opstamp, 0u);
  EXPECT_EQ(u().active_meta()->opstamp, 0u);
  // The entry kept its place in the queue: the next commit deletes.
  commit(w_.stamper->fetch_add(1), "p");
  ASSERT_EQ(w_.saved_meta().segments.size(), 1u);
  EXPECT_EQ(w_.saved_meta().segments[0].num_deleted_docs(), 1u);
}

TEST_F(SegmentUpdaterTest, AFailedMetaSaveRestoresTheRegistersAndTheNextCommitRedoesIt) {
  u().set_merge_policy(no_merges());
  const SegmentEntry empty = w_.entry(20, 20);
  const SegmentEntry kept = w_.entry(30);
  add(empty);
  add(kept);
  {
    test::FailAt fail("atomic_write.rename");
    Result<Opstamp> r = u().schedule_commit(7, "p7").wait();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkarvelError::Kind::IoError);
  }
  EXPECT_EQ(w_.saved_meta().opstamp, 0u);
  EXPECT_EQ(u().active_meta()->opstamp, 0u);
  // Both back, the empty one included.
  EXPECT_EQ(u().segment_entries().size(), 2u);
  // And uncommitted: their merge rewrites no meta.json.
  ASSERT_TRUE(u().schedule_merge({empty.segment_id(), kept.segment_id()}).wait().ok());
  EXPECT_TRUE(w_.saved_meta().segments.empty());
  commit(8, "p8");
  const IndexMeta saved = w_.saved_meta();
  EXPECT_EQ(saved.opstamp, 8u);
  ASSERT_EQ(saved.segments.size(), 1u);
  EXPECT_EQ(saved.segments[0].max_doc(), 30u);
}

// The restored registers matter when a merge of committed segments ends
// after the failed commit: it saves meta.json with the previous commit's
// opstamp and payload, which must not name segments no commit has made.
TEST_F(SegmentUpdaterTest, AnEndOfMergeAfterAFailedSaveNeverWritesUncommittedSegmentsUnderTheOldPayload) {
  u().set_merge_policy(no_merges());
  const SegmentEntry c1 = w_.entry(100), c2 = w_.entry(200);
  add(c1);
  add(c2);
  commit(5, "p5");
  const SegmentEntry later = w_.entry(50);
  add(later);

  w_.merger->gate.close();
  auto merge = u().schedule_merge({c1.segment_id(), c2.segment_id()});
  w_.merger->gate.await_waiting(1);
  {
    test::FailAt fail("atomic_write.rename");
    EXPECT_FALSE(u().schedule_commit(9, "p9").wait().ok());
  }
  w_.merger->gate.open();
  Result<std::optional<SegmentMeta>> merged = std::move(merge).wait();
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  ASSERT_TRUE(merged->has_value());

  IndexMeta saved = w_.saved_meta();
  EXPECT_EQ(saved.opstamp, 5u);
  EXPECT_EQ(saved.payload, "p5");
  EXPECT_EQ(ids_of(saved.segments), std::vector<SegmentId>{(*merged)->id()});

  commit(10, "p10");
  saved = w_.saved_meta();
  EXPECT_EQ(saved.payload, "p10");
  EXPECT_EQ(ids_of(saved.segments), (std::vector<SegmentId>{(*merged)->id(), later.segment_id()}));
}

// A commit running when the writer goes and one queued behind it both
// answer "Segment updater killed"; a commit asked for afterwards is refused
// at once; meta.json keeps the last written commit.
class KilledUpdaterTest : public ::testing::Test {
 protected:
  // The real delete pass, held at a gate.
  struct GatedDeletes final : DeletesAdvancer {
    explicit GatedDeletes(std::shared_ptr<DeletesAdvancer> inner) : inner(std::move(inner)) {}
    test::Gate gate;
    std::shared_ptr<DeletesAdvancer> inner;
    Result<void> advance_deletes(SegmentEntry& entry, Opstamp target) override {
      gate.pass();
      return inner->advance_deletes(entry, target);
    }
  };
  StandaloneUpdater w_;
  std::shared_ptr<GatedDeletes> slow_ = std::make_shared<GatedDeletes>(w_.deletes);
};

TEST_F(KilledUpdaterTest, QueuedCommitsAnswerKilledAndWriteNothing) {
  w_.start(slow_);
  w_.updater().set_merge_policy(no_merges());
  ASSERT_TRUE(w_.updater().schedule_add_segment(w_.entry(10)).wait().ok());

  slow_->gate.close();
  FutureResult<Opstamp> running = w_.updater().schedule_commit(5, "p5");
  slow_->gate.await_waiting(1);
  FutureResult<Opstamp> queued = w_.updater().schedule_commit(6, "p6");
  w_.updater().kill();
  Result<Opstamp> refused = w_.updater().schedule_commit(7, "p7").wait();
  ASSERT_FALSE(refused.ok());
  expect_system_error(refused.error(), kUpdaterKilled);
  EXPECT_FALSE(w_.updater().schedule_add_segment(w_.entry(3)).wait().ok());

  slow_->gate.open();
  for (FutureResult<Opstamp>* f : {&running, &queued}) {
    Result<Opstamp> r = std::move(*f).wait();
    ASSERT_FALSE(r.ok());
    expect_system_error(r.error(), kUpdaterKilled);
  }
  EXPECT_EQ(w_.saved_meta().opstamp, 0u);
  EXPECT_EQ(w_.saved_meta().payload, std::nullopt);
}

// An end of merge already running when the writer goes still swaps the
// segments but writes no meta.json, and says so.
TEST_F(KilledUpdaterTest, AnEndOfMergeAfterTheKillLogsTheSkippedWrite) {
  test::LogCapture log;
  w_.start(slow_);
  w_.updater().set_merge_policy(no_merges());
  const SegmentEntry a = w_.entry(10), b = w_.entry(20);
  ASSERT_TRUE(w_.updater().schedule_add_segment(a).wait().ok());
  ASSERT_TRUE(w_.updater().schedule_add_segment(b).wait().ok());
  ASSERT_TRUE(w_.updater().schedule_commit(5, "p5").wait().ok());
  w_.stamper->store(6);
  // A delete committed while the merge runs, which the merged segment has
  // not seen: the end of merge catches it up, and is held there.
  w_.merger->gate.close();
  auto merge = w_.updater().schedule_merge({a.segment_id(), b.segment_id()});
  w_.merger->gate.await_waiting(1);
  w_.delete_term("s0d0");
  ASSERT_TRUE(w_.updater().schedule_commit(7, "p7").wait().ok());
  slow_->gate.close();
  w_.merger->gate.open();
  slow_->gate.await_waiting(1);
  w_.updater().kill();
  slow_->gate.open();
  ASSERT_TRUE(std::move(merge).wait().ok());
  EXPECT_EQ(sorted(ids_of(w_.saved_meta().segments)), sorted({a.segment_id(), b.segment_id()}));
  EXPECT_TRUE(log.has(LogLevel::Warn, "skarvel::indexer::segment_updater",
                      "End merge of " + debug_segment_ids(std::vector<SegmentId>{a.segment_id(), b.segment_id()}) +
                          ": meta.json not written, the segment updater was killed"));
}

TEST_F(SegmentUpdaterTest, AFirstLoneSegmentStartsNoMergeEvenWithAMinimumOfOne) {
  u().set_merge_policy(policy_of(1));
  add(w_.entry(10));
  commit(3, std::nullopt);
  EXPECT_EQ(w_.merger->calls.load(), 0);
  // A lone segment with deletes does reach the policy; its merge is held
  // until it runs, as one starting after the stop's kill merges nothing.
  w_.merger->gate.close();
  add(w_.entry(10, 4));
  w_.merger->gate.await_waiting(1);
  w_.merger->gate.open();
  w_.stop();
  EXPECT_EQ(w_.merger->calls.load(), 1);
}

TEST_F(SegmentUpdaterTest, UncommittedProposalsTakeAFreshOpstampOnlyWhenProposedAndCommittedOnesTheActiveMetas) {
  u().set_merge_policy(policy_of(2));
  w_.merger->gate.close();
  w_.stamper->store(100);
  add(w_.entry(10));  // a lone segment: nothing proposed, no opstamp taken
  add(w_.entry(20));  // planning takes 100 for the proposal
  w_.merger->gate.await_waiting(1);
  ASSERT_EQ(w_.merger->recorded().size(), 1u);
  EXPECT_EQ(w_.merger->recorded()[0].target, 100u);
  EXPECT_EQ(w_.stamper->load(), 101u);
  w_.merger->gate.open();
  w_.stop();

  StandaloneUpdater w2;
  w2.start();
  w2.updater().set_merge_policy(no_merges());
  ASSERT_TRUE(w2.updater().schedule_add_segment(w2.entry(10)).wait().ok());
  ASSERT_TRUE(w2.updater().schedule_add_segment(w2.entry(20)).wait().ok());
  ASSERT_TRUE(w2.updater().schedule_commit(55, std::nullopt).wait().ok());
  w2.updater().set_merge_policy(policy_of(2));
  // Held until it runs: a merge that starts after the stop's kill merges
  // nothing.
  w2.merger->gate.close();
  ASSERT_TRUE(w2.updater().schedule_add_segment(w2.entry(30)).wait().ok());  // lone uncommitted; plans committed
  w2.merger->gate.await_waiting(1);
  w2.merger->gate.open();
  w2.stop();
  ASSERT_EQ(w2.merger->recorded().size(), 1u);
  EXPECT_EQ(w2.merger->recorded()[0].target, 55u);
}

TEST_F(SegmentUpdaterTest, SegmentsInARunningMergeAreNotProposedAgainUntilItEnds) {
  u().set_merge_policy(policy_of(2));
  w_.merger->gate.close();
  const SegmentEntry a = w_.entry(10), b = w_.entry(10), c = w_.entry(10), d = w_.entry(10);
  add(a);
  add(b);  // {a, b} starts and waits at the gate
  w_.merger->gate.await_waiting(1);
  add(c);  // a and b are in merge: c is alone
  EXPECT_EQ(w_.merger->recorded().size(), 1u);
  add(d);  // {c, d}
  w_.merger->gate.await_waiting(2);
  const auto calls = w_.merger->recorded();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(sorted(calls[0].ids), sorted({a.segment_id(), b.segment_id()}));
  EXPECT_EQ(sorted(calls[1].ids), sorted({c.segment_id(), d.segment_id()}));
  w_.merger->gate.open();
  // The two merged segments then merge with each other.
  ASSERT_TRUE(kavro::test::eventually([&] {
    const std::vector<SegmentEntry> now = u().segment_entries();
    return now.size() == 1 && now[0].meta().max_doc() == 40;
  })) << "the third merge never ended";
  EXPECT_EQ(w_.merger->calls.load(), 3);
}

TEST_F(SegmentUpdaterTest, AMergeThatThrowsIsAnsweredPanickedAndTheUpdaterGoesOn) {
  test::LogCapture log;
  u().set_merge_policy(no_merges());
  const SegmentEntry a = w_.entry(10), b = w_.entry(20);
  add(a);
  add(b);
  w_.merger->throw_text = true;
  Result<std::optional<SegmentMeta>> r = u().schedule_merge({a.segment_id(), b.segment_id()}).wait();
  ASSERT_FALSE(r.ok());
  expect_system_error(r.error(), "Merge thread panicked: boom");
  w_.merger->throw_text = false;
  w_.merger->throw_other = true;
  r = u().schedule_merge({a.segment_id(), b.segment_id()}).wait();
  ASSERT_FALSE(r.ok());
  expect_system_error(r.error(), "Merge thread panicked: UNKNOWN");
  EXPECT_TRUE(log.has(LogLevel::Warn, "skarvel::indexer::segment_updater",
                      "Merge of " + debug_segment_ids(std::vector<SegmentId>{a.segment_id(), b.segment_id()}) +
                          " was cancelled: SystemError(\"Merge thread panicked: boom\")"));
  EXPECT_FALSE(log.has(LogLevel::Error, "skarvel::indexer::segment_updater", "uncaught merge panic"));
  // The inputs stay, the merge threads still run.
  w_.merger->throw_other = false;
  commit(4, std::nullopt);
  EXPECT_EQ(w_.saved_meta().segments.size(), 2u);
  r = u().schedule_merge({a.segment_id(), b.segment_id()}).wait();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->max_doc(), 30u);
}

TEST_F(SegmentUpdaterTest, MergesThatCannotStartOrFailAreAnsweredAndLeaveTheRegisters) {
  test::LogCapture log;
  u().set_merge_policy(no_merges());
  const SegmentEntry committed = w_.entry(10);
  add(committed);
  commit(3, std::nullopt);
  const SegmentEntry uncommitted = w_.entry(20);
  add(uncommitted);

  Result<std::optional<SegmentMeta>> split =
      u().schedule_merge({committed.segment_id(), uncommitted.segment_id()}).wait();
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_TRUE(log.has(LogLevel::Warn, "skarvel::indexer::segment_updater",
                      "Starting the merge failed for the following reason. This is not fatal. "));

  w_.merger->fail = true;
  Result<std::optional<SegmentMeta>> failed = u().schedule_merge({uncommitted.segment_id()}).wait();
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is_io(IoErrorKind::StorageFull));
  EXPECT_EQ(u().segment_entries().size(), 2u);
}

TEST_F(SegmentUpdaterTest, AMergeOfNoLiveDocumentsDropsItsInputsAndOneOfTwoToTheThirtyFirstIsRefused) {
  test::LogCapture log;
  u().set_merge_policy(no_merges());
  const SegmentEntry gone1 = w_.entry(10, 10), gone2 = w_.entry(5, 5);
  add(gone1);
  add(gone2);
  Result<std::optional<SegmentMeta>> none = u().schedule_merge({gone1.segment_id(), gone2.segment_id()}).wait();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(u().segment_entries().empty());
  EXPECT_EQ(w_.merger->calls.load(), 0);
  EXPECT_TRUE(log.has(LogLevel::Info, "skarvel::indexer::segment_updater", "End merge None"));

  const SegmentEntry big1 = w_.unwritten_entry(1u << 30), big2 = w_.unwritten_entry(1u << 30);
  add(big1);
  add(big2);
  Result<std::optional<SegmentMeta>> r = u().schedule_merge({big1.segment_id(), big2.segment_id()}).wait();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(r.error().message(),
            "The segment resulting from this merge would have 2147483648 docs,which exceeds the limit 2147483648.");
}

TEST_F(SegmentUpdaterTest, AnEndedMergeOfCommittedSegmentsRewritesMetaJsonWithTheLastCommit) {
  test::LogCapture log;
  u().set_merge_policy(no_merges());
  const SegmentEntry a = w_.entry(10), b = w_.entry(20);
  add(a);
  add(b);
  commit(6, "p6");
  Result<std::optional<SegmentMeta>> merged = u().schedule_merge({a.segment_id(), b.segment_id()}).wait();
  ASSERT_TRUE(merged.ok());
  const IndexMeta saved = w_.saved_meta();
  EXPECT_EQ(saved.opstamp, 6u);
  EXPECT_EQ(saved.payload, "p6");
  EXPECT_EQ(ids_of(saved.segments), std::vector<SegmentId>{(*merged)->id()});
  EXPECT_TRUE(log.has(LogLevel::Info, "skarvel::indexer::segment_updater",
                      "Starting merge  - " +
                          debug_segment_ids(std::vector<SegmentId>{a.segment_id(), b.segment_id()})));
  EXPECT_TRUE(log.has(LogLevel::Info, "skarvel::indexer::segment_updater",
                      "End merge Some(Tracked(" + debug_segment_meta(**merged) + "))"));
}

TEST_F(SegmentUpdaterTest, AnEndOfMergeCatchesUpDeletesOlderThanTheLastCommit) {
  u().set_merge_policy(no_merges());
  const SegmentEntry a = w_.entry(10), b = w_.entry(20);
  add(a);
  add(b);
  commit(2, std::nullopt);
  w_.stamper->store(3);
  w_.merger->gate.close();
  auto merge = u().schedule_merge({a.segment_id(), b.segment_id()});
  w_.merger->gate.await_waiting(1);
  // A delete the merge did not see, committed while it ran, and one queued
  // since but not committed.
  w_.delete_term("s0d0");
  commit(w_.stamper->fetch_add(1), std::nullopt);
  w_.delete_term("s1d0");
  w_.merger->gate.open();
  Result<std::optional<SegmentMeta>> merged = std::move(merge).wait();
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  ASSERT_TRUE(merged->has_value());
  EXPECT_EQ((*merged)->max_doc(), 30u);
  EXPECT_EQ((*merged)->num_deleted_docs(), 1u);
  EXPECT_EQ((*merged)->delete_opstamp(), 4u);
  const IndexMeta saved = w_.saved_meta();
  ASSERT_EQ(saved.segments.size(), 1u);
  EXPECT_EQ(saved.segments[0].num_deleted_docs(), 1u);
  commit(w_.stamper->fetch_add(1), std::nullopt);
  EXPECT_EQ(w_.saved_meta().segments[0].num_deleted_docs(), 2u);
}

// The updater as the index writer drives it: segments added by its
// workers, deletes from its queue, commits with a payload.
class UpdaterUnderTheWriterTest : public ::testing::Test {
 protected:
  // `n` documents, document d holding `name` and "<name>d<d>".
  void add(const std::string& name, int n) {
    for (int d = 0; d < n; ++d) {
      IndexDocument doc;
      ASSERT_TRUE(doc.add_text(test::kTermField, name).ok());
      ASSERT_TRUE(doc.add_text(test::kTermField, name + "d" + std::to_string(d)).ok());
      ASSERT_TRUE(writer_.add_document(std::move(doc)).ok());
    }
  }
  void remove(const std::string& term) {
    ASSERT_TRUE(writer_.delete_term(Term::from_text(test::kTermField, term)).ok());
  }
  PreparedCommit prepare() {
    Result<PreparedCommit> p = writer_.prepare_commit();
    SKARVEL_CHECK(p.ok(), "a commit prepared");
    return std::move(*p);
  }
  Opstamp commit(std::optional<std::string> payload = std::nullopt) {
    PreparedCommit p = prepare();
    if (payload) p.set_payload(*payload);
    Result<Opstamp> r = std::move(p).commit();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    return r.ok() ? *r : 0;
  }
  IndexMeta saved_meta() const {
    SegmentMetaInventory other;
    Result<IndexMeta> m = load_metas(index_directory(index_), other);
    SKARVEL_CHECK(m.ok(), "meta.json reads back");
    return std::move(*m);
  }

  kavro::ScratchDir scratch_;
  Index index_ = *IndexBuilder().schema(test::term_schema()).create_at(scratch_.path().string());
  IndexWriter writer_ = *index_.writer_with_num_threads(1, 16'777'216);
};

TEST_F(UpdaterUnderTheWriterTest, ACommitWithNoSegmentsWritesTheOpstampAndPayload) {
  remove("nobody");  // takes opstamp 0
  EXPECT_EQ(commit("{\"last_seq\":7}"), 1u);
  const IndexMeta saved = saved_meta();
  EXPECT_TRUE(saved.segments.empty());
  EXPECT_EQ(saved.opstamp, 1u);
  EXPECT_EQ(saved.payload, "{\"last_seq\":7}");
}

TEST_F(UpdaterUnderTheWriterTest, CommittedSegmentsAreSavedLargestFirstAndEmptyOnesDroppedWithTheirFiles) {
  for (const auto& [name, n] : std::vector<std::pair<std::string, int>>{{"a", 10}, {"b", 500}, {"c", 100}, {"gone", 300}}) {
    add(name, n);
    commit();
  }
  const IndexMeta before = saved_meta();
  ASSERT_EQ(before.segments.size(), 4u);
  const SegmentMeta gone = before.segments[1];
  ASSERT_EQ(gone.max_doc(), 300u);
  remove("gone");
  commit();
  std::vector<uint32_t> sizes;
  for (const SegmentMeta& m : saved_meta().segments) sizes.push_back(m.max_doc());
  EXPECT_EQ(sizes, (std::vector<uint32_t>{500, 100, 10}));
  for (const std::string& f : gone.list_files()) EXPECT_FALSE(std::filesystem::exists(scratch_.path() / f)) << f;
}

TEST_F(UpdaterUnderTheWriterTest, ACommitAdvancesEveryEntrysDeletesToItsOpstamp) {
  add("s", 10);
  remove("sd9");  // applied when the segment is flushed, written by the commit
  commit();
  ASSERT_EQ(saved_meta().segments.size(), 1u);
  EXPECT_EQ(saved_meta().segments[0].num_deleted_docs(), 1u);

  for (int d = 0; d < 4; ++d) remove("sd" + std::to_string(d));
  PreparedCommit prepared = prepare();
  const Opstamp first = prepared.opstamp();
  // Stamped after the commit, queued before it runs.
  for (int d = 4; d < 8; ++d) remove("sd" + std::to_string(d));
  ASSERT_TRUE(std::move(prepared).commit().ok());
  IndexMeta saved = saved_meta();
  ASSERT_EQ(saved.segments.size(), 1u);
  EXPECT_EQ(saved.segments[0].num_deleted_docs(), 5u);
  EXPECT_EQ(saved.segments[0].delete_opstamp(), first);

  const Opstamp second = commit();
  saved = saved_meta();
  EXPECT_EQ(saved.segments[0].num_deleted_docs(), 9u);
  EXPECT_EQ(saved.segments[0].delete_opstamp(), second);
  const SegmentReader reader = *SegmentReader::open(index_segment(index_, saved.segments[0]));
  EXPECT_EQ(reader.num_docs(), 1u);
  EXPECT_TRUE(reader.alive_bitset()->contains(8));
}

TEST_F(UpdaterUnderTheWriterTest, CollectionAfterACommitDeletesManagedFilesNoSegmentNames) {
  ASSERT_TRUE(index_directory(index_).register_managed_file("orphan.idx").ok());
  std::ofstream(scratch_.path() / "orphan.idx") << "x";
  add("s", 10);
  commit();
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "orphan.idx"));
  const IndexMeta saved = saved_meta();
  ASSERT_EQ(saved.segments.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / saved.segments[0].relative_path(SegmentComponent::Postings)));
}

// The writer lets go of its handle while a merge runs: the merge job's copy
// is the last, and goes on the merge thread when the job ends there. The
// threads, owned by the writer, are joined by it and not from that thread.
TEST(SegmentUpdaterLastHandle, DroppedOnAMergeThreadFreesTheUpdaterThere) {
  StandaloneUpdater w;
  auto probe = std::make_shared<test::DropProbe>();
  w.merger->probe = probe;
  test::FakeMerger* merger = w.merger.get();
  w.start();
  w.merger = nullptr;  // the updater holds the only reference
  w.updater().set_merge_policy(policy_of(2));
  merger->gate.close();
  ASSERT_TRUE(w.updater().schedule_add_segment(w.entry(10)).wait().ok());
  ASSERT_TRUE(w.updater().schedule_add_segment(w.entry(10)).wait().ok());
  merger->gate.await_waiting(1);
  w.updater().kill();
  w.drop_handle();
  // A task queued behind the updater's last one: once it runs, that one has
  // been freed, and the merge job holds the last handle.
  auto [barrier, reached] = FutureResult<void>::pending("barrier");
  ASSERT_TRUE(w.threads()->updater().submit([r = std::move(reached)]() mutable { r.send({}); }));
  ASSERT_TRUE(std::move(barrier).wait().ok());
  merger->gate.open();
  w.threads()->shutdown();
  MutexLock lock(probe->mu);
  EXPECT_TRUE(probe->thread.starts_with("merge_thread_")) << probe->thread;
}

// Indexing workers add segments while merges end on the updater thread:
// every add is answered, and the last commit holds every document once.
TEST(SegmentUpdaterConcurrency, ProducersAddingSegmentsWhileMergesEnd) {
  StandaloneUpdater w;
  w.start();
  w.updater().set_merge_policy(policy_of(3));
  constexpr int kProducers = 4;
  const int per_producer = 40;
  std::atomic<uint64_t> docs{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) {
        const uint32_t n = static_cast<uint32_t>(1 + (p * 31 + i * 7) % 50);
        docs += n;
        Result<void> r = w.updater().schedule_add_segment(w.entry(n)).wait();
        EXPECT_TRUE(r.ok());
        if (i % 10 == 9) {
          EXPECT_TRUE(w.updater().schedule_commit(w.stamper->fetch_add(1), "c").wait().ok());
        }
      }
    });
  }
  for (std::thread& t : producers) t.join();
  const Opstamp last = w.stamper->fetch_add(1);
  ASSERT_TRUE(w.updater().schedule_commit(last, "last").wait().ok());
  const IndexMeta saved = w.saved_meta();
  uint64_t saved_docs = 0;
  for (const SegmentMeta& m : saved.segments) saved_docs += m.num_docs();
  // Merges still running may have replaced inputs since, never lost them.
  EXPECT_EQ(saved_docs, docs.load());
  EXPECT_GT(w.merger->calls.load(), 0);
  const std::vector<SegmentId> ids = sorted(ids_of(saved.segments));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  w.stop();
}

// Waiting for merges: the live count follows every operation from its start
// to its end, wait_merging_thread returns only once none is left, and a
// kill stops the merges running and those still queued.
TEST_F(SegmentUpdaterTest, WaitMergingThreadReturnsAtOnceWithoutMergesAndOnlyAfterAHeldMergeEnded) {
  u().set_merge_policy(no_merges());
  EXPECT_EQ(u().merges_in_flight(), 0u);
  u().wait_merging_thread();

  const SegmentEntry a = w_.entry(10), b = w_.entry(20);
  add(a);
  add(b);
  w_.merger->gate.close();
  auto merge = u().schedule_merge({a.segment_id(), b.segment_id()});
  w_.merger->gate.await_waiting(1);
  EXPECT_EQ(u().merges_in_flight(), 1u);
  std::vector<SegmentId> seen_after_wait;
  std::thread waiter([&] {
    u().wait_merging_thread();
    seen_after_wait = ids_of([&] {
      std::vector<SegmentMeta> metas;
      for (const SegmentEntry& e : u().segment_entries()) metas.push_back(e.meta());
      return metas;
    }());
  });
  w_.merger->gate.open();
  waiter.join();
  Result<std::optional<SegmentMeta>> merged = std::move(merge).wait();
  ASSERT_TRUE(merged.ok() && merged->has_value());
  // The end of merge had published the merged segment in place of its
  // inputs when the wait returned.
  EXPECT_EQ(seen_after_wait, std::vector<SegmentId>{(*merged)->id()});
  EXPECT_EQ(u().merges_in_flight(), 0u);
}

TEST_F(SegmentUpdaterTest, TheLiveCountFollowsConcurrentMergesUpAndDownToZero) {
  u().set_merge_policy(no_merges());
  // Five merges of two segments: four run at once on the merge threads,
  // the fifth waits in the queue and counts all the same.
  std::vector<std::vector<SegmentId>> pairs;
  for (int m = 0; m < 5; ++m) {
    const SegmentEntry x = w_.entry(3), y = w_.entry(4);
    add(x);
    add(y);
    pairs.push_back({x.segment_id(), y.segment_id()});
  }
  w_.merger->gate.close();
  std::vector<FutureResult<std::optional<SegmentMeta>>> merges;
  for (const std::vector<SegmentId>& p : pairs) merges.push_back(u().schedule_merge(p));
  w_.merger->gate.await_waiting(4);
  EXPECT_EQ(u().merges_in_flight(), 5u);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { u().wait_merging_thread(); });
  w_.merger->gate.open();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(u().merges_in_flight(), 0u);
  EXPECT_EQ(w_.merger->calls.load(), 5);
  for (auto& f : merges) {
    Result<std::optional<SegmentMeta>> r = std::move(f).wait();
    EXPECT_TRUE(r.ok() && r->has_value());
  }
  EXPECT_EQ(u().segment_entries().size(), 5u);
}

// A merge that reads the kill between its steps, as the real merger does:
// it holds at a gate after its first step, then stops if killed before the
// merge proper (FakeMerger's) writes anything.
class SteppedMerger final : public SegmentMerger {
 public:
  explicit SteppedMerger(std::shared_ptr<test::FakeMerger> inner) : inner_(std::move(inner)) {}
  test::Gate gate;
  std::atomic<int> started{0};
  Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>& inputs, Opstamp target) override {
    ++started;
    SKARVEL_TRY(cancel().check());
    gate.pass();
    SKARVEL_TRY(cancel().check());
    return inner_->merge(inputs, target);
  }

 private:
  const std::shared_ptr<test::FakeMerger> inner_;
};

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(SegmentUpdaterKill, RunningMergesStopAtTheirNextStepAndQueuedOnesNeverStart) {
  StandaloneUpdater w;
  auto stepped = std::make_shared<SteppedMerger>(w.merger);
  // The fixture's pieces, with the stepped merger in place of its own.
  auto threads = UpdaterThreads::start();
  ASSERT_TRUE(threads.ok());
  std::optional<SegmentUpdater> u(SegmentUpdater::create(
      SegmentUpdater::Parts{w.index(), *load_metas(w.index()), {}, w.stamper, w.deletes, stepped, *threads}));
  u->set_merge_policy(no_merges());
  std::vector<std::vector<SegmentId>> pairs;
  for (int m = 0; m < 5; ++m) {
    const SegmentEntry x = w.entry(3), y = w.entry(4);
    ASSERT_TRUE(u->schedule_add_segment(x).wait().ok());
    ASSERT_TRUE(u->schedule_add_segment(y).wait().ok());
    pairs.push_back({x.segment_id(), y.segment_id()});
  }
  ASSERT_TRUE(u->schedule_commit(w.stamper->fetch_add(1), "before").wait().ok());
  const std::set<std::string> files_before = files_in(w.root());

  stepped->gate.close();
  std::vector<FutureResult<std::optional<SegmentMeta>>> merges;
  for (const std::vector<SegmentId>& p : pairs) merges.push_back(u->schedule_merge(p));
  stepped->gate.await_waiting(4);
  u->kill();
  stepped->gate.open();
  u->wait_merging_thread();
  EXPECT_EQ(u->merges_in_flight(), 0u);

  for (auto& f : merges) {
    Result<std::optional<SegmentMeta>> r = std::move(f).wait();
    ASSERT_FALSE(r.ok());
    expect_system_error(r.error(), kUpdaterKilled);
  }
  // Four stopped after their first step; the fifth, started after the
  // kill, never reached the merger.
  EXPECT_EQ(stepped->started.load(), 4);
  EXPECT_EQ(w.merger->calls.load(), 0);
  EXPECT_EQ(files_in(w.root()), files_before);
  EXPECT_EQ(w.saved_meta().payload, "before");
  EXPECT_EQ(u->segment_entries().size(), 10u);
  u.reset();
  (*threads)->shutdown();
}

// The real delete pass, held at a gate on its first call.
class GatedDeletes final : public DeletesAdvancer {
 public:
  explicit GatedDeletes(std::shared_ptr<DeletesAdvancer> inner) : inner_(std::move(inner)) {}
  test::Gate gate;
  std::atomic<int> calls{0};
  Result<void> advance_deletes(SegmentEntry& entry, Opstamp target) override {
    if (++calls == 1) gate.pass();
    return inner_->advance_deletes(entry, target);
  }

 private:
  const std::shared_ptr<DeletesAdvancer> inner_;
};

TEST(SegmentUpdaterKill, TheRealMergerStopsBetweenItsStepsOnceTheUpdaterIsKilled) {
  StandaloneUpdater w;
  auto gated = std::make_shared<GatedDeletes>(w.deletes);
  // The merger advances its inputs' deletes one by one, checking for the
  // kill before each: held in the first, it must not go on to the second.
  auto merger = std::make_shared<IndexSegmentMerger>(w.index(), gated);
  auto threads = UpdaterThreads::start();
  ASSERT_TRUE(threads.ok());
  std::optional<SegmentUpdater> u(SegmentUpdater::create(
      SegmentUpdater::Parts{w.index(), *load_metas(w.index()), {}, w.stamper, w.deletes, merger, *threads}));
  u->set_merge_policy(no_merges());
  const SegmentEntry x = w.entry(3), y = w.entry(4);
  ASSERT_TRUE(u->schedule_add_segment(x).wait().ok());
  ASSERT_TRUE(u->schedule_add_segment(y).wait().ok());
  ASSERT_TRUE(u->schedule_commit(w.stamper->fetch_add(1), "before").wait().ok());
  const std::set<std::string> files_before = files_in(w.root());

  gated->gate.close();
  FutureResult<std::optional<SegmentMeta>> merge = u->schedule_merge({x.segment_id(), y.segment_id()});
  gated->gate.await_waiting(1);
  u->kill();
  gated->gate.open();
  Result<std::optional<SegmentMeta>> r = std::move(merge).wait();
  ASSERT_FALSE(r.ok());
  expect_system_error(r.error(), kUpdaterKilled);
  u->wait_merging_thread();
  EXPECT_EQ(gated->calls.load(), 1) << "the second input's deletes were advanced after the kill";
  EXPECT_EQ(files_in(w.root()), files_before);
  u.reset();
  (*threads)->shutdown();
}

}  // namespace
}  // namespace skarvel
