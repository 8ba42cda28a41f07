// The store's HyperLogLog sketches of popular tags keys: promotion once the
// tally and the true count reach a thousand, updates in place, computing one
// from the stored events, and reading what is stored.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

#include "base/endian.h"
#include "base/text.h"
#include "headers/headers.h"
#include "hll/hll.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "store/hll_store.h"
#include "store/store.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_access.h"
#include "support/test_store.h"
#include "tally/tally.h"

namespace kavro {
namespace {

using Pubkey = std::array<uint8_t, 32>;

std::string hex_of(const Pubkey& p) { return to_hex(p); }

struct HllStore : ::testing::Test {
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  std::mt19937_64 rng{test::test_seed()};
  uint64_t next_seq = 1;

  Pubkey random_pubkey() {
    Pubkey p;
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    return p;
  }

  // An event by `author` tagged ["t", "nostr"], its record under a new seq, its
  // tags entry in the memtable (or straight in LMDB); the seq.
  uint64_t store_event(WriteTxn& w, const std::string& key, const Pubkey& author,
                       std::optional<std::string> expiration = std::nullopt, bool in_lmdb = false) {
    const uint64_t seq = next_seq++;
    Event e;
    e.id = to_hex(random_pubkey());
    e.pubkey = hex_of(author);
    e.created_at = 1700000000 + seq;
    e.kind = 1;
    e.tags = {{"t", "nostr"}};
    if (expiration) e.tags.push_back({"expiration", *expiration});
    e.sig = std::string(128, '0');
    const Bytes rec = Record::encode(e, kNoAnalysis);
    const auto k = native_key(seq);
    EXPECT_TRUE(w.txn().put(store->tables.events, key_view(k), rec));
    const std::string value = IndexValue{static_cast<uint32_t>(e.created_at), seq}.encode();
    if (in_lmdb)
      EXPECT_TRUE(w.txn().put(store->tables.tags, key, value));
    else
      store->memtable().put(kColumnTags, key, value, w.commit_number());
    return seq;
  }

  std::optional<std::string> stored(WriteTxn& w, const std::string& key) {
    auto r = w.txn().get(store->tables.hll, key);
    EXPECT_TRUE(r);
    if (!r || !*r) return std::nullopt;
    return std::string(**r);
  }

  // The bytes this transaction's writes to "main" have logged so far.
  static size_t logged(WriteTxn& w) { return w.txn().journal().log->bytes().size(); }
};

// An author of rank 57 in the first register from `from` on below 57.
Pubkey rank57_at(const Hll& h, unsigned offset, int from) {
  Pubkey p{};
  for (int r = from; r < 256; ++r)
    if (h.registers()[r] < 57) {
      p[offset] = static_cast<uint8_t>(r);
      return p;
    }
  ADD_FAILURE() << "every register at 57";
  return p;
}

const std::string kKey = tags_key("t", TagValue::key_from_text("nostr"), uint16_t{1});

TEST_F(HllStore, PromotedAtTheThousandthValueThenUpdatedInPlace) {
  // A journal makes the transaction log its puts, so a write shows.
  store->envs->set_journal(std::make_shared<RepackJournal>(0, -1, -1));
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  const unsigned offset = Hll::offset_of_value("nostr");
  Hll expected;
  for (int i = 0; i < 999; ++i) {
    const Pubkey p = random_pubkey();
    expected.add(p.data(), offset);
    store_event(*w, kKey, p);
    ASSERT_TRUE(update_hll(*store, *w, kKey, p.data()));
  }
  EXPECT_FALSE(stored(*w, kKey)) << "999 values";
  EXPECT_EQ(store->counters().tally().estimate(kKey), 999);
  EXPECT_EQ(logged(*w), 0u);
  // Unpromoted: read_hll computes it and stores nothing.
  auto read = read_hll(*store, w->txn(), kKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, expected);
  EXPECT_FALSE(stored(*w, kKey));

  const Pubkey last = random_pubkey();
  expected.add(last.data(), offset);
  store_event(*w, kKey, last);
  ASSERT_TRUE(update_hll(*store, *w, kKey, last.data()));
  auto s = stored(*w, kKey);
  ASSERT_TRUE(s) << "1000 values";
  EXPECT_EQ(*s, expected.bytes());

  // From now on, inserts update the stored registers, and only when one rises.
  const Pubkey riser = rank57_at(expected, offset, 0);
  size_t before = logged(*w);
  ASSERT_TRUE(update_hll(*store, *w, kKey, last.data()));
  EXPECT_EQ(logged(*w), before) << "an author already counted writes nothing";
  ASSERT_TRUE(update_hll(*store, *w, kKey, riser.data()));
  EXPECT_GT(logged(*w), before);
  expected.add(riser.data(), offset);
  EXPECT_EQ(stored(*w, kKey), std::string(expected.bytes()));
  // The stored sketch is what read_hll gives, even where it differs from a
  // fresh computation (the riser has no tags value).
  auto again = read_hll(*store, w->txn(), kKey);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);

  // It stays promoted across commits and restarts the tally doesn't survive.
  ASSERT_TRUE(w->commit());
  store.reset();
  store = open_test_store(dir.path());
  store->envs->set_journal(std::make_shared<RepackJournal>(0, -1, -1));
  auto w2 = store->begin_write();
  ASSERT_TRUE(w2);
  EXPECT_EQ(store->counters().tally().estimate(kKey), 0);
  Pubkey riser2{};
  riser2[offset] = riser[offset];
  riser2[offset + 7] = 1;  // rank 56, below the 57 already there
  before = logged(*w2);
  ASSERT_TRUE(update_hll(*store, *w2, kKey, riser2.data()));
  EXPECT_EQ(logged(*w2), before);
  const Pubkey fresh = rank57_at(expected, offset, riser[offset] + 1);
  ASSERT_TRUE(expected.add(fresh.data(), offset));
  ASSERT_TRUE(update_hll(*store, *w2, kKey, fresh.data()));
  EXPECT_GT(logged(*w2), before);
  EXPECT_EQ(stored(*w2, kKey), std::string(expected.bytes()));
}

TEST_F(HllStore, BothTheTallyAndTheTrueCountMustReachAThousand) {
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  // 1200 values that never went through update_hll: the tally is at 1 on the
  // next insert, so no promotion.
  const std::string cold = tags_key("t", TagValue::key_from_text("cold"), uint16_t{1});
  for (int i = 0; i < 1200; ++i) store_event(*w, cold, random_pubkey());
  Pubkey p = random_pubkey();
  store_event(*w, cold, p);
  ASSERT_TRUE(update_hll(*store, *w, cold, p.data()));
  EXPECT_FALSE(stored(*w, cold));

  // A tally already far above 1000 (as a collision with a popular key would
  // leave it): the true count still waits for the thousandth value.
  const std::string hot = tags_key("t", TagValue::key_from_text("hot"), uint16_t{1});
  for (int i = 0; i < 1500; ++i) store->counters().tally().increment(hot);
  for (int i = 1; i <= 1000; ++i) {
    const Pubkey a = random_pubkey();
    store_event(*w, hot, a, std::nullopt, /*in_lmdb=*/i % 3 == 0);
    ASSERT_TRUE(update_hll(*store, *w, hot, a.data()));
    ASSERT_EQ(stored(*w, hot).has_value(), i == 1000) << i << " values";
    if (i == 1000) {
      auto computed = compute_hll(*store, w->txn(), hot);
      ASSERT_TRUE(computed);
      EXPECT_EQ(*stored(*w, hot), computed->bytes());
    }
  }
}

TEST_F(HllStore, ComputeLeavesOutExpiredAndMissingEvents) {
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  const unsigned offset = Hll::offset_of_value("nostr");
  // Authors that each set a register of their own.
  auto author = [&](uint8_t reg) {
    Pubkey p = random_pubkey();
    p[offset] = reg;
    return p;
  };
  Hll expected;
  const Pubkey kept = author(1), future = author(2), past = author(3), zero = author(4), lmdb = author(5);
  store_event(*w, kKey, kept);
  store_event(*w, kKey, future, "4000000000");
  store_event(*w, kKey, past, "1000");
  store_event(*w, kKey, zero, "0");
  store_event(*w, kKey, lmdb, std::nullopt, /*in_lmdb=*/true);
  // A seq with no record, and one whose record is too short.
  for (uint64_t seq : {next_seq++, next_seq++}) {
    if (seq % 2 == 0) {
      const auto k = native_key(seq);
      ASSERT_TRUE(w->txn().put(store->tables.events, key_view(k), std::string(134, '\0')));
    }
    store->memtable().put(kColumnTags, kKey, IndexValue{1, seq}.encode(), w->commit_number());
  }
  for (const Pubkey* p : {&kept, &future, &lmdb}) expected.add(p->data(), offset);

  auto h = compute_hll(*store, w->txn(), kKey);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, expected);
  EXPECT_EQ(h->registers()[3], 0) << "expired";
  EXPECT_EQ(h->registers()[4], 0) << "expiration 0";
  EXPECT_FALSE(stored(*w, kKey));

  // Committed, a read snapshot computes the same.
  ASSERT_TRUE(w->commit());
  auto r = store->begin_read();
  ASSERT_TRUE(r);
  auto h2 = read_hll(*store, *r, kKey);
  ASSERT_TRUE(h2);
  EXPECT_EQ(*h2, expected);
}

TEST_F(HllStore, HeadersAreReadBeforeRecords) {
  auto opened = open_headers(*store->envs, store->tables, dir.path().string(), true);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(*opened);
  StoreTestAccess::set_headers(*store, (*opened)->file);
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  const unsigned offset = Hll::offset_of_value("nostr");
  Pubkey record_author = random_pubkey(), header_author = random_pubkey(), expired_author = random_pubkey();
  record_author[offset] = 1;
  header_author[offset] = 2;
  expired_author[offset] = 3;
  // seq 1: a record and no header. seq 2: a header whose pubkey differs from its
  // record's. seq 3: a record that counts, but a header that has expired.
  store_event(*w, kKey, record_author);
  const uint64_t s2 = store_event(*w, kKey, random_pubkey());
  const uint64_t s3 = store_event(*w, kKey, expired_author);
  Header h2;
  h2.id = random_pubkey();
  h2.pubkey = header_author;
  ASSERT_TRUE(store->side_files().headers()->write(s2, h2));
  Header h3;
  h3.id = random_pubkey();
  h3.pubkey = expired_author;
  h3.expiration = 1;
  ASSERT_TRUE(store->side_files().headers()->write(s3, h3));

  auto h = compute_hll(*store, w->txn(), kKey);
  ASSERT_TRUE(h);
  Hll expected;
  expected.add(record_author.data(), offset);
  expected.add(header_author.data(), offset);
  EXPECT_EQ(*h, expected);
}

TEST_F(HllStore, AStoredValueOfTheWrongLengthReadsAsZeros) {
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->txn().put(store->tables.hll, kKey, std::string(10, '\x09')));
  auto r = read_hll(*store, w->txn(), kKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Hll{});
  Pubkey p{};
  p[Hll::offset_of_value("nostr")] = 77;
  ASSERT_TRUE(update_hll(*store, *w, kKey, p.data()));
  auto s = stored(*w, kKey);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 256u);
  Hll expected;
  expected.add(p.data(), Hll::offset_of_value("nostr"));
  EXPECT_EQ(*s, expected.bytes());
}

}  // namespace
}  // namespace kavro
