// The `pending` table's records: deletion ids, picked sets and progress,
// removing a deletion's keys, and the matcher published before the commit and
// withdrawn after a failed one.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/fail_point.h"
#include "base/text.h"
#include "deletion/pending/deletion_json.h"
#include "store/pending_records.h"
#include "store/store.h"
#include "support/events.h"
#include "support/pending_store.h"
#include "support/scratch_dir.h"
#include "tables/tables.h"

namespace kavro {
namespace {

using namespace pending_store;

std::shared_ptr<const Spec> queue_committed(Store& store, SpecTarget target, uint64_t watermark = 100) {
  WriteTxn w = must(store.begin_write());
  auto spec = must(Pending::queue(store, w, std::move(target), watermark));
  must(w.commit());
  Pending::clear_uncommitted(store);
  return spec;
}

TEST(PendingRecords, IdsStartAtOneAndAreNeverGivenBack) {
  ScratchDir dir;
  auto store = open_store(dir);
  Author a;
  EXPECT_FALSE(raw(*store, "next_pending"));
  auto first = queue_committed(*store, vanish_of(a));
  EXPECT_EQ(first->id, 1u);
  EXPECT_EQ(raw(*store, "next_pending"), u64be(2));
  EXPECT_EQ(raw(*store, key(1, PendingPart::Spec)), spec_to_json(*first));
  {
    // A deletion with no picked set or progress is removed without error.
    WriteTxn w = must(store->begin_write());
    must(Pending::remove(*store, w, 1));
    must(w.commit());
  }
  EXPECT_FALSE(raw(*store, key(1, PendingPart::Spec)));
  EXPECT_EQ(raw(*store, "next_pending"), u64be(2));
  EXPECT_EQ(queue_committed(*store, vanish_of(a))->id, 2u);
  // Meta keeps no deletion counter of its own.
  Txn txn = must(store->begin_read());
  EXPECT_FALSE(must(txn.get(store->tables.meta, meta_key::next_pending)));
}

int fail_main_commit(const char* where) { return std::string_view(where) == "txn.before_main_commit" ? EIO : 0; }

TEST(PendingRecords, AQueuedDeletionIsHiddenBeforeItsCommitAndWithdrawnWhenTheCommitFails) {
  ScratchDir dir;
  auto store = open_store(dir);
  Author a, b;
  const std::string note = make_record(a, 1, 1000);
  {
    WriteTxn w = must(store->begin_write());
    auto one = must(Pending::queue(*store, w, vanish_of(a), 100));
    auto two = must(Pending::queue(*store, w, SeqsTarget{{7}}, 100));
    EXPECT_EQ(one->id, 1u);
    EXPECT_EQ(two->id, 2u);
    // Readers hide it at once, before the commit.
    EXPECT_EQ(matcher_ids(*store), (std::vector<uint64_t>{1, 2}));
    EXPECT_TRUE(store->deletions().matcher()->hides(5, view_of(note)));
    fail_point_hook().store(&fail_main_commit);
    auto committed = w.commit();
    fail_point_hook().store(nullptr);
    ASSERT_FALSE(committed.ok());
  }
  Pending::withdraw_uncommitted(*store);
  EXPECT_TRUE(matcher_ids(*store).empty());
  EXPECT_FALSE(store->deletions().matcher()->hides(5, view_of(note)));
  // The abandoned transaction's ids are handed out again.
  auto again = queue_committed(*store, vanish_of(b));
  EXPECT_EQ(again->id, 1u);
  EXPECT_EQ(matcher_ids(*store), (std::vector<uint64_t>{1}));
  // Committed and cleared: a later failed transaction withdraws only its own.
  {
    WriteTxn w = must(store->begin_write());
    (void)must(Pending::queue(*store, w, vanish_of(a), 100));
    w.abort();
  }
  Pending::withdraw_uncommitted(*store);
  EXPECT_EQ(matcher_ids(*store), (std::vector<uint64_t>{1}));
}

TEST(PendingRecords, PickedSetsAndProgressRoundTrip) {
  ScratchDir dir;
  auto store = open_store(dir);
  SeqSet picked{3, 9, uint64_t{1} << 40};
  auto spec = queue_committed(*store, SeqsTarget(picked));
  {
    Txn txn = must(store->begin_read());
    auto loaded = must(Pending::load_picked(*store, txn, spec->id));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(**loaded, picked);
    EXPECT_FALSE(must(Pending::load_picked(*store, txn, 99)));
    EXPECT_FALSE(must(load_progress(*store, txn, spec->id)));
  }
  {
    WriteTxn w = must(store->begin_write());
    must(save_progress(*store, w, spec->id, Progress::in_table(2, std::pair<std::string, std::string>{"ab", "cd"})));
    must(w.commit());
  }
  {
    Txn txn = must(store->begin_read());
    EXPECT_EQ(must(load_progress(*store, txn, spec->id)),
              Progress::in_table(2, std::pair<std::string, std::string>{"ab", "cd"}));
  }
  // A progress that isn't JSON reads as none; picked bytes that aren't a set are an error.
  put_raw(*store, key(spec->id, PendingPart::Progress), "sweeping");
  put_raw(*store, key(spec->id, PendingPart::Picked), std::string(8, '\xFF'));
  Txn txn = must(store->begin_read());
  EXPECT_FALSE(must(load_progress(*store, txn, spec->id)));
  EXPECT_FALSE(Pending::load_picked(*store, txn, spec->id).ok());
}

TEST(PendingRecords, ConcurrentWithdrawalsLoseNone) {
  ScratchDir dir;
  auto store = open_store(dir);
  constexpr uint64_t kSpecs = 400;
  std::vector<std::shared_ptr<const Spec>> specs;
  for (uint64_t id = 1; id <= kSpecs; ++id)
    specs.push_back(std::make_shared<const Spec>(Spec{id, 10, SeqsTarget{{id}}}));
  store->deletions().set_matcher(PendingMatcher::build(specs));
  // Each thread withdraws its own ids; a publication rebuilt from a matcher
  // other than the one it replaces would put withdrawn specs back.
  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t id = 1 + t; id <= kSpecs; id += 4) withdraw_from_matcher(*store, id);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(store->deletions().matcher()->specs().empty());
}

TEST(PendingRecords, DescribesEachTarget) {
  Author a;
  struct Case {
    SpecTarget target;
    std::string text;
  };
  const std::vector<Case> cases = {
      {must(FilterTarget::parse(R"({"kinds":[1]})", std::nullopt, {})), R"(deletion 7 of what {"kinds":[1]} matches)"},
      {SeqsTarget{{1, 2, 3}}, "deletion 7 of 3 events picked"},
      {DeletionTarget{}, "NIP-09 deletion 7"},
      {vanish_of(a), "request to vanish 7 by " + a.hex()},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_spec(Spec{7, 1, c.target}), c.text);
  EXPECT_EQ(count_phrase(1, "event", "events"), "1 event");
  EXPECT_EQ(count_phrase(0, "event", "events"), "0 events");
  EXPECT_EQ(count_phrase(3, "NIP-09 deletion", "NIP-09 deletions"), "3 NIP-09 deletions");
}

}  // namespace
}  // namespace kavro
