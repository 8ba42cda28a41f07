// A store with the ranking side, for the ranking tests: inserts and removals
// in transactions of their own, the ranking tables read back, and the rank
// walks run until they have nothing left to do.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rank/engagement.h"
#include "base/unix_now.h"
#include "rank/weight_walk.h"
#include "store/store.h"
#include "support/events.h"
#include "support/store_access.h"
#include "support/test_store.h"
#include "tables/score_record.h"

namespace kavro {

using TableRows = std::vector<std::pair<std::string, std::string>>;

struct RankingStore {
  explicit RankingStore(const std::filesystem::path& dir, std::optional<WotParams> wot = std::nullopt)
      : store(open_test_store(dir)) {
    StoreTestAccess::set_derived(*store, std::make_shared<RankingData>());
    StoreTestAccess::settings(*store).wot = std::move(wot);
  }

  // The record's seq; it must be stored.
  uint64_t insert(const Bytes& rec, uint32_t now = unix_now()) {
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    const InsertOutcome out = store->insert(w, rec, nullptr, now, removed);
    EXPECT_EQ(out.code, InsertOutcome::stored);
    must(w.commit());
    return out.seq;
  }
  void remove(uint64_t seq) { unlink_event(*store, seq); }

  std::optional<ScoreRecord> score(const Key32& key) {
    Txn txn = must(store->begin_read());
    auto v = must(txn.get(store->tables.scores, bytes_of(key)));
    if (!v) return std::nullopt;
    return ScoreRecord::decode(*v);
  }
  std::optional<EngagementRecord> engagement(const Key32& engager, const Key32& key) {
    Txn txn = must(store->begin_read());
    auto v = must(txn.get(store->tables.engagement, engagement_key(engager.data(), key.data())));
    if (!v) return std::nullopt;
    return EngagementRecord::decode(*v);
  }
  std::optional<ZapTotals> zaps(const Key32& key) {
    Txn txn = must(store->begin_read());
    auto v = must(txn.get(store->tables.zaps, bytes_of(key)));
    if (!v) return std::nullopt;
    return ZapTotals::decode(*v);
  }
  TableRows dump(Table t) {
    Txn txn = must(store->begin_read());
    Cursor c = must(txn.open_cursor(t));
    TableRows out;
    for (auto at = must(c.first()); at; at = must(c.next())) out.emplace_back(at->key, at->value);
    return out;
  }
  // Steps until a step finds nothing to do; how many did work.
  size_t drain_walks(size_t most = 1000000) {
    size_t steps = 0;
    while (must(ranking_walk_step(*store))) {
      if (++steps == most) {
        ADD_FAILURE() << "the rank walks did not drain in " << most << " steps";
        break;
      }
    }
    return steps;
  }

  std::shared_ptr<Store> store;
};

inline Key32 id_of(const Bytes& record) { return key_of(view_of(record).id()); }

}  // namespace kavro
