// Deletions run to their end in the command's own process: by filter, by age
// and by ids on a store with data, earlier unfinished deletions carried along,
// the search index told of every removal, a failure mid-sweep resumed, and a
// damaged "next_seq" refused instead of queueing a deletion that covers nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "control/deletions.h"
#include "deletion/purge/offline.h"
#include "deletion/purge/purge.h"
#include "deletion/select/select.h"
#include "record/record.h"
#include "store/pending_records.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "tables/tables.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMap = uint64_t{256} << 20;
constexpr uint32_t kDay = 86400;

// Remembers what a run asked of the search index.
class FakeIndex final : public SearchIndexCell {
 public:
  Status delete_seqs(std::vector<uint64_t> seqs) override {
    if (refuse_deletes) return Error("the index writer refuses");
    for (uint64_t s : seqs) {
      EXPECT_EQ(commits, 0) << "documents are dropped before the one commit at the end";
      deleted.insert(s);
    }
    return {};
  }
  Status commit() override {
    ++commits;
    return {};
  }
  std::set<uint64_t> deleted;
  int commits = 0;
  bool refuse_deletes = false;
};

std::set<uint64_t> members(const SeqSet& s) {
  std::set<uint64_t> out;
  s.for_each([&](uint64_t q) {
    out.insert(q);
    return true;
  });
  return out;
}

class OfflineDeletion : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = must(Store::open((dir.path() / "db").string(), kMap, {}, Store::OpenMode::writable));
  Author alice, bob;
  uint32_t now = unix_now();
  // seq -> id of every stored event
  std::vector<std::pair<uint64_t, Bytes32>> stored;

  void TearDown() override {
    if (store) must(store->close());
  }

  uint64_t put(const Bytes& record) {
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    InsertOutcome out = store->insert(w, record, nullptr, now, removed);
    EXPECT_TRUE(out.code == InsertOutcome::stored || out.code == InsertOutcome::stored_older) << out.code;
    must(w.commit());
    Bytes32 id;
    std::memcpy(id.data(), view_of(record).id(), 32);
    stored.emplace_back(out.seq, id);
    return out.seq;
  }

  // Notes old and new by two authors, reactions, and a profile with an
  // older version kept as history.
  void fill() {
    for (int i = 0; i < 40; ++i) {
      const Author& who = i % 2 ? bob : alice;
      const uint32_t at = now - (i % 4 < 2 ? 100 : 10) * kDay - static_cast<uint32_t>(i);
      put(quick_record(who.hex(), 1, at, {}, "note " + std::to_string(i)));
    }
    for (int i = 0; i < 6; ++i) put(quick_record(alice.hex(), 7, now - 50 * kDay + i, {}, "+"));
    put(quick_record(bob.hex(), 0, now - 200 * kDay, {}, "{\"name\":\"old\"}"));
    put(quick_record(bob.hex(), 0, now - 5 * kDay, {}, "{\"name\":\"new\"}"));
  }

  // A new database in place of the one there, filled.
  void start_afresh() {
    must(store->close());
    store.reset();
    stored.clear();
    std::filesystem::remove_all(dir.path() / "db");
    store = must(Store::open((dir.path() / "db").string(), kMap, {}, Store::OpenMode::writable));
    fill();
  }

  SpecTarget by_filter(std::optional<std::string> text, std::optional<uint64_t> age) {
    std::optional<std::string_view> view;
    if (text) view = *text;
    Filter f = must(deletion_spec_from_args(view, age, unix_now(), {}));
    return must(deletion_target_from_filter(*store, std::move(f), view, age.has_value()));
  }

  bool linked(uint64_t seq) {
    auto txn = must(store->begin_read());
    return must(record_by_seq(store->tables, txn, seq)).has_value();
  }
  // No deletion's key is left in `pending` (its id counter stays).
  bool pending_is_empty() {
    auto txn = must(store->begin_read());
    auto cursor = must(txn.open_cursor(store->tables.pending));
    for (auto e = must(cursor.first()); e; e = must(cursor.next())) {
      if (PendingKey::decode(e->key)) return false;
    }
    return true;
  }
  // The ids of the records stored now.
  std::set<Bytes32> ids_stored() {
    std::set<Bytes32> ids;
    auto txn = must(store->begin_read());
    auto cursor = must(txn.open_cursor(store->tables.events));
    for (auto e = must(cursor.first()); e; e = must(cursor.next())) {
      const uint64_t seq = *read_native_key(e->key);
      auto record = must(record_by_seq(store->tables, txn, seq));
      if (!record) continue;
      Bytes32 id;
      std::memcpy(id.data(), Record::decode_header(*record)->id(), 32);
      ids.insert(id);
    }
    return ids;
  }
  void queue_unfinished(SpecTarget target) { (void)must(queue_deletion_here(*store, std::move(target))); }

  // After a run: exactly the events of `gone` removed, the rest kept (an
  // older version made current again is stored anew), nothing queued.
  void expect_after_run(const std::set<uint64_t>& gone) {
    std::set<Bytes32> kept;
    for (const auto& [seq, id] : stored) {
      if (!gone.count(seq)) kept.insert(id);
    }
    EXPECT_EQ(ids_stored(), kept);
    EXPECT_TRUE(pending_is_empty());
    EXPECT_TRUE(store->deletions().matcher()->specs().empty());
    EXPECT_EQ(must(list_deletions(*store)), std::vector<DeletionRow>{});
    EXPECT_STORE_OK(store);
  }
};

TEST_F(OfflineDeletion, ByFilterAgeAndIdsRemovesWhatIsCoveredAndNothingElse) {
  struct Case {
    const char* name;
    std::optional<std::string> filter;
    std::optional<uint64_t> age;
    bool by_ids;
  };
  const Case cases[] = {
      {"filter", R"({"kinds":[1],"authors":["AUTHOR"]})", std::nullopt, false},
      {"age", std::nullopt, 90 * kDay, false},
      {"filter and age", R"({"kinds":[1]})", 90 * kDay, false},
      {"filter with a limit", R"({"kinds":[1],"limit":5})", std::nullopt, false},
      {"ids", std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_afresh();

    SpecTarget target;
    std::set<uint64_t> gone;
    if (c.by_ids) {
      // A note, a reaction, the current profile (its older version comes back)
      // and an id that isn't stored.
      std::vector<Bytes32> ids = {stored[3].second, stored[42].second, stored.back().second, Bytes32{}};
      SeqSet seqs = must(select_by_ids(*store, ids));
      gone = members(seqs);
      EXPECT_EQ(gone.size(), 3u);
      target = SeqsTarget(std::move(seqs));
    } else {
      std::optional<std::string> text = c.filter;
      if (text) {
        const auto at = text->find("AUTHOR");
        if (at != std::string::npos) text->replace(at, 6, alice.hex());
      }
      std::optional<std::string_view> view;
      if (text) view = *text;
      gone = members(must(select_events(*store, must(deletion_spec_from_args(view, c.age, unix_now(), {})))));
      ASSERT_FALSE(gone.empty());
      target = by_filter(text, c.age);
    }
    FakeIndex index;
    MonoClock::time_point last = MonoClock::now();
    const uint64_t removed = must(Purge::run_offline(*store, store, std::move(target), &index, last));
    EXPECT_EQ(removed, gone.size());
    std::set<uint64_t> unlinked;
    for (const auto& [seq, id] : stored) {
      if (!linked(seq)) unlinked.insert(seq);
    }
    EXPECT_EQ(index.deleted, unlinked) << "every seq taken out of the store leaves the index";
    EXPECT_EQ(index.commits, 1);
    expect_after_run(gone);
  }
}

// Dropped, the error would leave the removed events' documents in the index
// for good, behind a commit that says it is current.
TEST_F(OfflineDeletion, AnIndexRefusingADeletionEndsTheRunWithoutACommit) {
  fill();
  FakeIndex index;
  index.refuse_deletes = true;
  MonoClock::time_point last = MonoClock::now();
  auto run = Purge::run_offline(*store, store, by_filter(R"({"kinds":[7]})", std::nullopt), &index, last);
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message(), "the index writer refuses");
  EXPECT_EQ(index.commits, 0);
}

TEST_F(OfflineDeletion, EarlierUnfinishedDeletionsRunToTheirEndAndCount) {
  fill();
  // A NIP-09 deletion of one of alice's notes and a picked one of two of bob's.
  DeletionTarget nip09;
  nip09.author = alice.pk();
  nip09.ids = {stored[0].second};
  nip09.until = now;
  queue_unfinished(nip09);
  queue_unfinished(SeqsTarget{{stored[1].first, stored[3].first}});
  const std::set<uint64_t> reactions = members(must(select_events(*store, must(deletion_spec_from_args(R"({"kinds":[7]})", std::nullopt, now, {})))));
  ASSERT_EQ(reactions.size(), 6u);

  MonoClock::time_point last = MonoClock::now();
  const uint64_t removed = must(Purge::run_offline(*store, store, by_filter(R"({"kinds":[7]})", std::nullopt), nullptr, last));
  EXPECT_EQ(removed, 9u);
  std::set<uint64_t> gone = reactions;
  gone.insert({stored[0].first, stored[1].first, stored[3].first});
  expect_after_run(gone);
}

TEST_F(OfflineDeletion, AnEmptyStoreQueuesBelowOneAndRemovesNothing) {
  auto spec = must(queue_deletion_here(*store, SeqsTarget{}));
  EXPECT_EQ(spec->watermark, 1u);
  MonoClock::time_point last = MonoClock::now();
  EXPECT_EQ(must(Purge::run_offline(*store, store, by_filter(R"({"kinds":[1]})", std::nullopt), nullptr, last)), 0u);
  expect_after_run({});

  fill();
  EXPECT_EQ(must(queue_deletion_here(*store, SeqsTarget{}))->watermark, stored.back().first + 1);
}

// Taken as 0, the value would queue a deletion covering nothing and the
// command would report success having deleted nothing.
TEST_F(OfflineDeletion, ADamagedNextSeqFailsTheRunAndQueuesNothing) {
  fill();
  const std::string values[] = {std::string("\x01\x02\x03", 3), std::string(8, '\0'), std::string(9, '\x01')};
  for (const std::string& damaged : values) {
    SCOPED_TRACE(damaged.size());
    {
      WriteTxn w = must(store->begin_write());
      must(w.txn().put(store->tables.meta, meta_key::next_seq, damaged));
      must(w.commit());
    }
    MonoClock::time_point last = MonoClock::now();
    auto run = Purge::run_offline(*store, store, by_filter(R"({"kinds":[1]})", std::nullopt), nullptr, last);
    ASSERT_FALSE(run.ok());
    EXPECT_EQ(run.error().message(), "couldn't queue the deletion");
    EXPECT_NE(run.error().one_line().find("meta \"next_seq\""), std::string::npos) << run.error().one_line();
    EXPECT_TRUE(pending_is_empty());
    EXPECT_TRUE(store->deletions().matcher()->specs().empty()) << "nothing hidden by a deletion that was never queued";
  }
  {
    WriteTxn w = must(store->begin_write());
    must(w.txn().put(store->tables.meta, meta_key::next_seq, u64be(stored.back().first + 1)));
    must(w.commit());
  }
  expect_after_run({});
}

// A failed commit mid-sweep (at a few points of it) ends the run with its
// error; the deletion stays queued at its last saved stage, and the next run
// finishes it.
TEST_F(OfflineDeletion, AFailureMidSweepEndsTheRunAndTheNextRunFinishesIt) {
  for (uint64_t failing : {4, 8, 14}) {
    SCOPED_TRACE(failing);
    start_afresh();
    SeqSet picked;
    for (size_t i = 0; i < 30; ++i) picked.insert(stored[i].first);
    const std::set<uint64_t> gone = members(picked);
    const uint64_t id = must(queue_deletion_here(*store, SeqsTarget(std::move(picked))))->id;

    FakeIndex index;
    MonoClock::time_point last = MonoClock::now();
    {
      auto worker = must(Purge::create(*store, store, false));
      worker->set_sweep_threshold_for_test(10);
      worker->set_chunks_for_test(4, 8);
      test::FailAt fail("txn.before_main_commit", {failing});
      auto run = worker->run_to_end(*store, &index, last);
      ASSERT_FALSE(run.ok());
    }
    const std::vector<DeletionRow> rows = must(list_deletions(*store));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    EXPECT_TRUE(rows[0].stage == "undoing" || rows[0].stage == "sweeping" || rows[0].stage == "forgetting")
        << rows[0].stage;
    EXPECT_TRUE(rows[0].stage != "undoing" || rows[0].done > 0)
        << "the failure came after the sweep began: " << rows[0].line;

    auto worker = must(Purge::create(*store, store, false));
    (void)must(worker->run_to_end(*store, &index, last));
    EXPECT_EQ(index.deleted, gone);
    expect_after_run(gone);
  }
}

TEST_F(OfflineDeletion, AProgressLineAtMostOnceASecond) {
  fill();
  MonoClock::time_point last = MonoClock::now();
  testing::internal::CaptureStderr();
  (void)must(Purge::run_offline(*store, store, SeqsTarget{{stored[0].first}}, nullptr, last));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a run under a second writes no progress line";

  last = MonoClock::now() - 2s;
  const auto before = last;
  testing::internal::CaptureStderr();
  (void)must(Purge::run_offline(*store, store, SeqsTarget{{stored[1].first}}, nullptr, last));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "deleted 1 events so far\n");
  EXPECT_GT(last, before);
  expect_after_run({stored[0].first, stored[1].first});
}

}  // namespace
}  // namespace kavro
