// Reading through threads of the caller's very snapshot: the answer is the
// caller's own, a commit in between keeps the work on the caller's thread,
// and a failure anywhere gives no answer.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "store/record_reads.h"
#include "store/snapshot_threads.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/reader_slots.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"

namespace kavro {
namespace {

constexpr uint64_t kRecords = 6000;

class SnapshotThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_test_store(dir.path());
    write_all("first ");
    for (uint64_t seq = 1; seq <= kRecords; ++seq) seqs.push_back(seq);
  }

  // Every record written again under the prefix, in one commit.
  void write_all(const std::string& prefix) {
    WriteTxn w = must(store->begin_write());
    for (uint64_t seq = 1; seq <= kRecords; ++seq) {
      const auto key = native_key(seq);
      must(w.txn().put(store->tables.events, key_view(key), prefix + std::to_string(seq)));
    }
    ASSERT_TRUE(w.commit());
  }

  // Each record as read through the thread's transaction, and which threads read.
  Result<std::vector<std::string>> read_all(Txn& txn) {
    return map_in_snapshot<std::string>(*store, txn, seqs, [&](Txn& t, uint64_t seq) -> Result<std::string> {
      {
        std::lock_guard g(mu);
        threads.insert(std::this_thread::get_id());
      }
      auto got = record_by_seq(store->tables, t, seq);
      if (!got) return got.error().to_error();
      return got->value_or("missing");
    });
  }

  void expect_all(const std::vector<std::string>& got, const std::string& prefix) {
    ASSERT_EQ(got.size(), kRecords);
    for (uint64_t seq = 1; seq <= kRecords; ++seq) ASSERT_EQ(got[seq - 1], prefix + std::to_string(seq)) << seq;
  }

  ScratchDir dir;
  std::shared_ptr<Store> store;
  std::vector<uint64_t> seqs;
  std::mutex mu;
  std::set<std::thread::id> threads;
};

TEST_F(SnapshotThreadsTest, ALongListIsReadOnSeveralThreadsEachSeeingTheCallersSnapshot) {
  Txn txn = must(store->begin_read());
  const std::vector<std::string> got = must(read_all(txn));
  expect_all(got, "first ");
  EXPECT_EQ(threads.size(), snapshot_threads_for(kRecords));
  EXPECT_GT(threads.size(), 1u);
  // The further transactions ended with their threads.
  EXPECT_EQ(reader_slots(*store->envs, store->events_env), 1);
}

TEST_F(SnapshotThreadsTest, ACommitAfterTheCallersSnapshotKeepsTheReadsOnItsThreadAndItsSnapshot) {
  Txn txn = must(store->begin_read());
  write_all("second ");
  EXPECT_TRUE(same_snapshot_reads(*store, txn, 7).empty());
  const std::vector<std::string> got = must(read_all(txn));
  expect_all(got, "first ");
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  // A transaction begun after the commit spreads again, and sees it.
  Txn later = must(store->begin_read());
  threads.clear();
  expect_all(must(read_all(later)), "second ");
  EXPECT_GT(threads.size(), 1u);
}

TEST_F(SnapshotThreadsTest, FewerTransactionsOrAShortListUseFewerThreads) {
  Txn txn = must(store->begin_read());
  {
    // The third further transaction can't be begun: the caller and two more.
    test::FailAt fail("snapshot.begin_read", {3});
    expect_all(must(read_all(txn)), "first ");
    EXPECT_EQ(threads.size(), 3u);
  }
  threads.clear();
  seqs.resize(kSeqsPerSnapshotThread * 2 - 1);
  const std::vector<std::string> got = must(read_all(txn));
  EXPECT_EQ(got.back(), "first " + std::to_string(seqs.size()));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_TRUE(must(map_in_snapshot<int>(*store, txn, std::vector<uint64_t>{},
                                        [](Txn&, uint64_t) -> Result<int> { return 1; }))
                  .empty());
}

TEST_F(SnapshotThreadsTest, AFailureOrAnExceptionOnAnyThreadGivesNoList) {
  Txn txn = must(store->begin_read());
  const uint64_t last = kRecords;  // on the last thread's share
  auto failed = map_in_snapshot<int>(*store, txn, seqs, [&](Txn&, uint64_t seq) -> Result<int> {
    if (seq == last) return Error("no such luck");
    return 1;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no such luck");
  auto thrown = map_in_snapshot<int>(*store, txn, seqs, [&](Txn&, uint64_t seq) -> Result<int> {
    if (seq == last) throw std::runtime_error("out of memory");
    return 1;
  });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "a worker thread failed: out of memory");
  EXPECT_EQ(reader_slots(*store->envs, store->events_env), 1);
}

}  // namespace
}  // namespace kavro
