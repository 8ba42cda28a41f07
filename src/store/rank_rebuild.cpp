// The data of the ranked sorts at open: when the parameters it was built with
// changed, scores, applied and ranked are recomputed from engagement and wot.
// "rank_params" is deleted first and written last, so a rebuild cut short is
// redone from the start by the next open; resetting every score before
// re-applying the engagements makes a repeated rebuild end the same.
#include "store/rank_rebuild.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "log/log.h"
#include "base/endian.h"
#include "store/log_target.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "tables/score_record.h"
#include "wot/wot.h"

namespace kavro {

namespace {


// Each write transaction of the walks covers at most this many entries.
constexpr size_t kBatch = 10000;

constexpr size_t kScoreSize = ScoreRecord::kSize;
constexpr size_t kScoreFlags = ScoreRecord::kFlagsAt;
constexpr size_t kScoreAuthor = ScoreRecord::kAuthorAt;

// The engagement record: three u32 markers, then an i128 amount.
constexpr size_t kEngagementSize = 28;
constexpr size_t kEngagementAmount = 12;

// The author bytes count only while bit 0 says they are there; the ranking
// side's own flag survives, nothing else does.
void settle_author(std::string& rec) {
  const auto flags = static_cast<uint8_t>(rec[kScoreFlags]);
  uint8_t kept = flags & ScoreRecord::kProfileFlag;
  if (flags & ScoreRecord::kAuthorPresent) kept |= ScoreRecord::kAuthorPresent;
  else std::memset(rec.data() + kScoreAuthor, 0, kScoreSize - kScoreAuthor);
  rec[kScoreFlags] = static_cast<char>(kept);
}

struct Entry {
  std::string key;
  std::string value;
};

// Walks the plain table in batches of kBatch entries, each in a write
// transaction of its own: the batch is copied out, the cursor closed, then
// `apply` runs on each entry and the transaction commits. A batch resumes at
// the first key after the last one of the batch before.
template <typename Apply>
LmdbStatus walk_in_batches(Store& store, Table table, Apply&& apply) REQUIRES(writer_thread) {
  std::optional<std::string> after;
  std::vector<Entry> batch;
  batch.reserve(kBatch);
  for (;;) {
    auto begun = store.begin_write();
    if (!begun) return begun.error();
    WriteTxn wtxn = std::move(begun).value();
    batch.clear();
    {
      auto cursor = wtxn.txn().open_cursor(table);
      if (!cursor) return cursor.error();
      auto at = after ? cursor->get(MDB_SET_RANGE, *after) : cursor->first();
      if (!at) return at.error();
      if (after && *at && (*at)->key == *after) {
        at = cursor->next();
        if (!at) return at.error();
      }
      while (*at) {
        batch.push_back(Entry{std::string((*at)->key), std::string((*at)->value)});
        if (batch.size() == kBatch) break;
        at = cursor->next();
        if (!at) return at.error();
      }
    }
    if (batch.empty()) return {};
    for (const Entry& e : batch)
      if (auto st = apply(wtxn.txn(), e); !st) return st;
    if (auto st = wtxn.commit(); !st) return st;
    if (batch.size() < kBatch) return {};
    after = batch.back().key;
  }
}

// Puts one value under a key of ranked; an equal value already there stays single.
LmdbStatus put_ranked(Txn& txn, Table ranked, std::string_view key, std::string_view value) {
  auto put = txn.put(ranked, key, value, MDB_NODUPDATA);
  if (!put) return put.error();
  return {};
}

}  // namespace

LmdbStatus rebuild_rank_scores(Store& store) {
  const Tables& tables = store.tables;
  const StoreSettings& settings = store.settings();
  const std::optional<WotParams>& wot = settings.wot;
  const uint32_t half_life = std::max<uint32_t>(1, settings.hot_half_life);
  RankParamsValue params{half_life, std::max<uint64_t>(1, settings.rank_step_thousandths), std::nullopt};
  if (wot) params.wot = wot->stored();
  const std::string current = params.encode();

  {
    auto snapshot = store.begin_read();
    if (!snapshot) return snapshot.error();
    auto stored = snapshot->get(tables.meta, meta_key::rank_params);
    if (!stored) return stored.error();
    if (*stored && **stored == current) return {};
  }

  KLOG(Info, kStoreLog, "rebuilding scores for ranked sorts");

  {
    auto begun = store.begin_write();
    if (!begun) return begun.error();
    WriteTxn wtxn = std::move(begun).value();
    Txn& txn = wtxn.txn();
    for (Table t : {tables.ranked, tables.applied, tables.rank_queue})
      if (auto st = txn.clear_table(t); !st) return st;
    for (std::string_view k : {meta_key::rank_walk, meta_key::rank_params}) {
      auto d = txn.del(tables.meta, k);
      if (!d) return d.error();
    }
    if (auto st = wtxn.commit(); !st) return st;
  }

  // Every weighted part back to zero, so that re-applying counts each engagement once.
  auto reset = [&](Txn& txn, const Entry& e) -> LmdbStatus {
    if (e.value.size() != kScoreSize) return {};
    std::string rec = e.value;
    std::memset(rec.data(), 0, ScoreRecord::kWeightedSize);
    settle_author(rec);
    auto put = txn.put(tables.scores, e.key, rec);
    if (!put) return put.error();
    return {};
  };
  if (auto st = walk_in_batches(store, tables.scores, reset); !st) return st;

  // Engagement keys are sorted by engager: one weight lookup per engager.
  std::string last_engager;
  uint64_t last_weight = 0;
  auto reapply = [&](Txn& txn, const Entry& e) -> LmdbStatus {
    if (e.key.size() != 64) invariant_failed("an engagement key is not 64 bytes long");
    const std::string_view engager = std::string_view(e.key).substr(0, 32);
    const std::string_view target = std::string_view(e.key).substr(32);
    if (engager != last_engager) {
      uint64_t t = 1000;
      if (wot) {
        auto w = wot_weight(txn, tables, *wot, reinterpret_cast<const uint8_t*>(engager.data()));
        if (!w) return w.error();
        t = static_cast<uint64_t>(weight_thousandths(*w));
        if (t > 0) {
          auto put = txn.put(tables.applied, engager, u64le(t));
          if (!put) return put.error();
        }
      }
      last_engager.assign(engager);
      last_weight = t;
    }
    const uint64_t t = last_weight;

    auto got = txn.get(tables.scores, target);
    if (!got) return got.error();
    if (!*got || (*got)->size() != kScoreSize) return {};
    std::string rec(**got);
    // Engaging with one's own event counts nothing.
    if ((static_cast<uint8_t>(rec[kScoreFlags]) & ScoreRecord::kAuthorPresent) &&
        std::string_view(rec).substr(kScoreAuthor, 32) == engager)
      return {};

    if (e.value.size() == kEngagementSize) {
      for (size_t i = 0; i < 3; ++i) {
        if (load_le(e.value.data() + 4 * i, 4) == 0) continue;
        char* counter = rec.data() + 8 * i;
        store_le(counter, load_le(counter, 8) + t, 8);
      }
      const u128 amount = load_u128le(e.value.data() + kEngagementAmount);
      char* total = rec.data() + 24;
      store_u128le(total, load_u128le(total) + u128{t} * amount);
    }
    settle_author(rec);
    auto put = txn.put(tables.scores, target, rec);
    if (!put) return put.error();
    return {};
  };
  if (auto st = walk_in_batches(store, tables.engagement, reapply); !st) return st;

  auto sort_entries = [&](Txn& txn, const Entry& e) -> LmdbStatus {
    const std::optional<ScoreRecord> rec = ScoreRecord::decode(e.value);
    if (!rec) return {};
    for (const auto& [rank, score] : rec->ranks(half_life))
      if (auto st = put_ranked(txn, tables.ranked, rank_entry_key(rank, rec->kind), rank_entry_value(score, rec->seq));
          !st)
        return st;
    return {};
  };
  if (auto st = walk_in_batches(store, tables.scores, sort_entries); !st) return st;

  if (wot) {
    auto trust_entries = [&](Txn& txn, const Entry& e) -> LmdbStatus {
      if (e.key.size() != 32) return {};
      const std::optional<WotNode> node = WotNode::decode(e.value);
      // Every weighted pubkey gets its applied weight, not only those that
      // engaged already: their later engagement then weighs what the rank
      // walk would have given them, not 0 until their trust moves.
      const auto* pubkey = reinterpret_cast<const uint8_t*>(e.key.data());
      if (const int64_t t = weight_thousandths(wot_weight(*wot, pubkey, node)); t > 0) {
        auto put = txn.put(tables.applied, e.key, u64le(static_cast<uint64_t>(t)));
        if (!put) return put.error();
      }
      if (!node || node->estimate <= 0) return {};
      auto seq = profile_seq(txn, tables.replaceable, reinterpret_cast<const uint8_t*>(e.key.data()));
      if (!seq) return seq.error();
      if (!*seq || **seq >= kSeqLimit) return {};
      return put_ranked(txn, tables.ranked, kProfileRankKey,
                        ProfileRankValue{static_cast<uint64_t>(node->estimate), **seq}.encode());
    };
    if (auto st = walk_in_batches(store, tables.wot, trust_entries); !st) return st;
  }

  auto begun = store.begin_write();
  if (!begun) return begun.error();
  WriteTxn wtxn = std::move(begun).value();
  auto put = wtxn.txn().put(tables.meta, meta_key::rank_params, current);
  if (!put) return put.error();
  return wtxn.commit();
}

}  // namespace kavro
