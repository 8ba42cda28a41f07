// The expiry sweep: what is due goes in order up to and including now, values
// without their event or that the deletion worker has, and the chunks.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deletion/pending/seq_set.h"
#include "store/expiry.h"
#include "store/store.h"
#include "support/events.h"
#include "support/inserting_store.h"
#include "support/store_access.h"
#include "support/store_invariants.h"
#include "tables/tables.h"

namespace kavro {
namespace {

// Checks sweep_expired against a scratch store by seeding the expiring list, sweeping it, and
// comparing the returned seqs and flags with what is left. Values get into the list in two ways:
// with a stored event that carries an expiration tag, or written straight into the table with no
// event behind them. The sweep takes no time argument, so each test reads unix_now() first and
// places its expirations relative to that.
class SweepTest : public InsertingStoreTest {
 protected:
  // Writes the list value alone, so the seq has no record unless the test stores one. All values
  // share kListKey and differ only in their encoded expiration and seq.
  void put_expiring(uint32_t expiration, uint64_t seq) {
    put_lmdb(store->tables.expiring, kListKey, ExpiringValue{expiration, seq}.encode());
  }
  std::vector<std::string> expiring() {
    std::vector<std::string> out;
    for (auto& [k, v] : table(store->tables.expiring)) out.push_back(v);
    return out;
  }
  Bytes expiring_note(const Author& a, uint32_t expiration) {
    return make_record(a, 1, 1000, {{"expiration", std::to_string(expiration)}, {"t", "x"}});
  }
};

TEST_F(SweepTest, RemovesWhatIsDueInOrderUpToAndIncludingNow) {
  const uint32_t now = unix_now();
  uint64_t at_now = stored(expiring_note(alice, now), now - 100);
  uint64_t earlier = stored(expiring_note(bob, now - 50), now - 100);
  uint64_t later = stored(expiring_note(carol, now + 1000));
  // Cleared here so that finding it true after the sweep shows that the sweep set it.
  StoreTestAccess::set_unlinked_pending(*store, false);

  auto r = must(sweep_expired(*store, 10));
  // Stored in the opposite order, so this order comes from the expirations: now - 50 before now.
  EXPECT_EQ(r.seqs, (std::vector<uint64_t>{earlier, at_now}));
  EXPECT_EQ(r.handled, 2u);
  EXPECT_FALSE(r.full);
  EXPECT_TRUE(unlinked(earlier));
  EXPECT_TRUE(unlinked(at_now));
  EXPECT_FALSE(unlinked(later));
  EXPECT_TRUE(store->writer_state().unlinked_pending());
  EXPECT_EQ(expiring(), std::vector<std::string>{(ExpiringValue{now + 1000, later}.encode())});
  EXPECT_STORE_OK(store);

  // Forgetting them deletes their records.
  EXPECT_EQ(must(remove_records_turn(*store)), 2u);
  EXPECT_FALSE(has_record(earlier));
  EXPECT_FALSE(has_record(at_now));
  EXPECT_TRUE(has_record(later));
  EXPECT_STORE_OK(store);
}

TEST_F(SweepTest, AValueWithoutItsEventOrThatTheWorkerHasGoesAndIsReported) {
  const uint32_t now = unix_now();
  put_expiring(now - 10, 999);  // no record
  uint64_t busy = stored(expiring_note(alice, now - 5), now - 100);
  store->guards().set_sweeping(std::make_shared<const SeqSet>(SeqSet{busy}));

  auto r = must(sweep_expired(*store, 10));
  // Ordered by expiration again: 999 at now - 10, busy at now - 5.
  EXPECT_EQ(r.seqs, (std::vector<uint64_t>{999, busy}));
  EXPECT_TRUE(expiring().empty());
  // The worker removes that event itself.
  EXPECT_FALSE(unlinked(busy));
  store->guards().set_sweeping(nullptr);
}

TEST_F(SweepTest, AChunkFilledExactlyIsFull) {
  const uint32_t now = unix_now();
  for (uint64_t seq = 1; seq <= 3; ++seq) put_expiring(now - 10, seq);

  struct Step {
    uint64_t chunk;
    std::vector<uint64_t> seqs;
    bool full;
  };
  // Full means the chunk was used up, not that more is due: the second step takes seq 3, the last
  // value, and still reports full. Only the third, finding nothing, does not.
  for (const Step& s : {Step{2, {1, 2}, true}, Step{1, {3}, true}, Step{5, {}, false}}) {
    SCOPED_TRACE(s.chunk);
    auto r = must(sweep_expired(*store, s.chunk));
    EXPECT_EQ(r.seqs, s.seqs);
    EXPECT_EQ(r.handled, s.seqs.size());
    EXPECT_EQ(r.full, s.full);
  }
  for (uint64_t seq = 4; seq <= 6; ++seq) put_expiring(now - 10, seq);
  EXPECT_TRUE(must(sweep_expired(*store, 3)).full);
}

TEST_F(SweepTest, ReadsManyPagesAndStopsAtTheFirstValueNotDue) {
  const uint32_t now = unix_now();
  {
    // Seqs without records, interleaved so that due and later values share pages.
    auto w = write();
    for (uint64_t seq = 1; seq <= 2000; ++seq) {
      uint32_t exp = seq <= 1500 ? now - 3000 + static_cast<uint32_t>(seq) : now + static_cast<uint32_t>(seq);
      // Seqs fall as expirations rise, so sorting by seq would give the wrong order: the first
      // value is seq 3000 at now - 2999, the last due one seq 1501 at now - 1500.
      must(w.txn().put(store->tables.expiring, kListKey, ExpiringValue{exp, 3001 - seq}.encode(), 0));
    }
    must(w.commit());
  }
  auto first = must(sweep_expired(*store, 1000));
  EXPECT_TRUE(first.full);
  // Only 500 due values remain, so this sweep ends at the first later value, well short of its
  // chunk.
  auto second = must(sweep_expired(*store, 10000));
  EXPECT_FALSE(second.full);
  std::vector<uint64_t> all = first.seqs;
  all.insert(all.end(), second.seqs.begin(), second.seqs.end());
  std::vector<uint64_t> want;
  for (uint64_t seq = 1; seq <= 1500; ++seq) want.push_back(3001 - seq);
  EXPECT_EQ(all, want);
  EXPECT_EQ(expiring().size(), 500u);
}

}  // namespace
}  // namespace kavro
