// Warming records' pages: every read transaction ends, nothing changes, and
// missing records are passed over.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/fail_point.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "store/warm.h"
#include "support/events.h"
#include "support/reader_slots.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"

namespace kavro {
namespace {

int readers(const Store& store, uint64_t env) { return reader_slots(*store.envs, env); }

class WarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = open_test_store(dir.path());
    WriteTxn w = must(store->begin_write());
    // Records of a page, a page and a byte, several pages, and small ones, with gaps.
    const std::vector<size_t> sizes = {1, 4096, 4097, 3 * 4096 + 5, 200};
    for (uint64_t seq = 1; seq <= 400; ++seq) {
      // Leaves 57 of the 400 seqs missing, so lists counted up from 1 meet gaps as well as
      // records.
      if (seq % 7 == 0) continue;
      const auto key = native_key(seq);
      // Size and letter both follow from seq: seq 3 gets 12293 bytes of 'd'. expect_unchanged
      // works the letter out again, so the two formulas must stay the same.
      const std::string record(sizes[seq % sizes.size()], static_cast<char>('a' + seq % 26));
      ASSERT_TRUE(must(w.txn().put(store->tables.events, key_view(key), record)));
      stored.push_back(seq);
    }
    ASSERT_TRUE(w.commit());
  }

  void expect_unchanged() {
    // This transaction is a reader itself and lasts for the whole loop, so the tests count readers
    // before they call this.
    Txn r = must(store->begin_read());
    for (uint64_t seq : stored) {
      auto got = must(record_by_seq(store->tables, r, seq));
      ASSERT_TRUE(got) << seq;
      EXPECT_EQ(static_cast<unsigned char>((*got)[0]), 'a' + seq % 26);
    }
  }

  ScratchDir dir;
  std::shared_ptr<Store> store;
  std::vector<uint64_t> stored;
};

TEST_F(WarmTest, OneThreadsShareEndsItsTransactionWhateverItFinds) {
  const uint64_t events_env = store->events_env;
  // With an empty list there is nothing to look up, yet the transaction handed over must still be
  // ended.
  warm_record_pages(must(store->begin_read()), store->tables.events, {});
  EXPECT_EQ(readers(*store, events_env), 0);
  // Missing seqs (every seventh, and past the end) among stored ones.
  const std::vector<uint64_t> mixed = {7, 1, 2, 3, 4, 14, 1000, 9999999};
  warm_record_pages(must(store->begin_read()), store->tables.events, mixed);
  EXPECT_EQ(readers(*store, events_env), 0);
  EXPECT_EQ(readers(*store, 0), 0);
  expect_unchanged();
}

TEST_F(WarmTest, ListsOfEveryLengthLeaveNoReaderBehind) {
  // The lengths sit on both sides of the steps in ReadAheadPlan: 63 calls for no workers, 64 for
  // two, 255 for seven and 256 for eight.
  for (size_t n : {0u, 1u, 63u, 64u, 100u, 255u, 256u, 400u}) {
    std::vector<uint64_t> seqs;
    for (uint64_t seq = 1; seqs.size() < n; ++seq) seqs.push_back(seq);
    read_records_parallel(*store, seqs);
    EXPECT_EQ(readers(*store, 0), 0) << n;
    EXPECT_EQ(readers(*store, store->events_env), 0) << n;
  }
  expect_unchanged();
}

TEST(ReadAheadPlan, WorkersAndSharesFollowTheListLength) {
  struct Case {
    size_t n, transactions;
    std::vector<size_t> shares;
  };
  // Each share is n / transactions + 1, cut to what is left: 100 over 3 gives 34, 34 and the
  // remaining 32. No transactions means no shares.
  const Case cases[] = {
      {64, 2, {33, 31}},
      {256, 8, {33, 33, 33, 33, 33, 33, 33, 25}},
      {1000, 8, {126, 126, 126, 126, 126, 126, 126, 118}},
      {1000, 1, {1000}},
      {100, 3, {34, 34, 32}},
      {100, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_ahead_shares(c.n, c.transactions), c.shares) << c.n << " " << c.transactions;
  // One worker for each full 32 seqs, at most 8, and none below 64: 95 / 32 gives 2, 96 / 32 gives
  // 3.
  const std::pair<size_t, size_t> workers[] = {{63, 0}, {64, 2}, {95, 2}, {96, 3}, {255, 7}, {256, 8}, {100000, 8}};
  for (auto [n, w] : workers) EXPECT_EQ(read_ahead_workers(n), w) << n;
}

// Fails every transaction past the first: one worker takes the whole list
// (its share: read_ahead_shares(300, 1)).
int one_transaction(const char* where) {
  // Counts for the life of the process and is never reset, so another test using this hook would
  // find the one pass already spent.
  static std::atomic<int> passes{0};
  if (std::string_view(where) != "warm.begin_read") return 0;
  return ++passes > 1 ? 5 : 0;
}

TEST_F(WarmTest, WithOneTransactionTheWholeListIsStillReadAndNoReaderIsLeft) {
  std::vector<uint64_t> seqs;
  for (uint64_t seq = 1; seq <= 300; ++seq) seqs.push_back(seq);
  // The hook is global to the process, so it is cleared as soon as the read returns. By the table
  // above, 300 seqs call for eight workers.
  fail_point_hook().store(&one_transaction);
  read_records_parallel(*store, seqs);
  fail_point_hook().store(nullptr);
  EXPECT_EQ(readers(*store, 0), 0);
  EXPECT_EQ(readers(*store, store->events_env), 0);
  expect_unchanged();
}

}  // namespace
}  // namespace kavro
