// The engagement, zap and score data of the ranked sorts: what each event
// contributes to the events and profiles it engages with, weighted by the
// web of trust, kept in the writer's transaction as events are stored and
// removed, and read ahead on other threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"
#include "rank/zap.h"
#include "store/hooks.h"
#include "tables/score_record.h"

namespace kavro {

class Store;
class WriteTxn;
struct RecordView;
struct Tables;

// The value of `engagement`, 28 bytes little-endian: one author's counts of
// each kind of contribution to one target, and the millisatoshi they zapped.
struct EngagementRecord {
  static constexpr size_t kSize = 28;
  uint32_t engaged = 0;
  uint32_t replied = 0;
  uint32_t reacted = 0;
  u128 zapped = 0;

  bool empty() const { return engaged == 0 && replied == 0 && reacted == 0 && zapped == 0; }
  std::string encode() const;
  // None for any length but 28.
  static std::optional<EngagementRecord> decode(std::string_view bytes);
  bool operator==(const EngagementRecord&) const = default;
};

// The value of `zaps`, 24 bytes little-endian.
struct ZapTotals {
  static constexpr size_t kSize = 24;
  uint64_t count = 0;
  u128 amount = 0;

  std::string encode() const;
  static std::optional<ZapTotals> decode(std::string_view bytes);
  bool operator==(const ZapTotals&) const = default;
};

// The state of a rank walk under meta "rank_walk", 81 bytes little-endian.
struct RankWalkState {
  static constexpr size_t kSize = 81;
  Key32 author{};
  int64_t old_weight = 0;
  int64_t new_weight = 0;
  std::optional<Key32> position;

  std::string encode() const;
  static std::optional<RankWalkState> decode(std::string_view bytes);
};

enum class TargetKind : uint8_t { event = 0, profile = 1 };

// What one event contributes to one target.
struct EngagementItem {
  Key32 engager{};
  u128 amount = 0;
  uint32_t engaged = 0;
  uint32_t replied = 0;
  uint32_t reacted = 0;
  TargetKind target_kind = TargetKind::event;
  Key32 target{};  // an event id, or the profile's pubkey
  bool operator==(const EngagementItem&) const = default;
};

// The key under which a profile's zaps are scored: SHA-256 of "zaps received
// by", a space and the pubkey, shared by every version of the profile.
Key32 profile_score_key(const uint8_t* pubkey32);
// The key of `zaps` for a zapped address text (kind:pubkey:d).
Key32 zap_target_key(std::string_view address);

// What the event contributes, merged to one item per (engager, target), in
// that order; no storage access.
std::vector<EngagementItem> engagement_items(const RecordView& record, const std::optional<Zap>& zap);

enum class Apply : uint8_t { add, remove };

// The writer's transaction: one item added or taken out.
LmdbStatus apply_engagement(Store& store, WriteTxn& wtxn, const EngagementItem& item, Apply how);
LmdbStatus apply_zap_totals(Store& store, WriteTxn& wtxn, const Zap& zap, Apply how);
// An entry of `ranked` that a score record's change deletes or puts.
struct RankedChange {
  RankKind rank;
  uint16_t kind;
  uint64_t score;
  uint64_t seq;
  bool put;
};
// Appends what moving a record from old_record (none when its seq is 0) to
// new_record changes in `ranked`: the old entries to delete, then the new
// ones to put. An entry both give, for one seq under one key, stays as it is.
void ranked_changes(const ScoreRecord& old_record, const ScoreRecord& new_record, uint32_t half_life,
                    std::vector<RankedChange>& out);
// Deletes or puts the one entry in the transaction.
LmdbStatus apply_ranked_change(const Tables& tables, Txn& txn, const RankedChange& change);
// Deletes the old record's ranked entries, puts the new one's and the record.
LmdbStatus store_score_record(Store& store, Txn& txn, const Key32& key, const ScoreRecord& old_record,
                              const ScoreRecord& new_record);
// The weight the engager's contribution to the target carries now.
LmdbResult<int64_t> engager_weight(Store& store, Txn& txn, const Key32& engager, const Key32& target_key);

// An event just stored under seq: what it contributes. `prepared`: whether
// a receipt's zap request was found to verify before the write was queued
// (null: it is verified here).
LmdbStatus record_engagement(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record,
                             const DerivedPrep* prepared = nullptr);
// An event removed from under seq: what it contributed is taken out.
LmdbStatus forget_derived_data(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record);

// Reads what the two above will read for the record, keeping nothing.
LmdbStatus prefetch_ranking_data(const Store& store, Txn& snapshot, const RecordView& record);
// The same for stored events about to be removed, in a snapshot of its own;
// passes over every error.
void prefetch_ranking_chunk(const Store& store, const std::vector<uint64_t>& seqs);

// The store's ranking side.
class RankingData : public DerivedData {
 public:
  DerivedPrep prepare(const RecordView& record) const override;
  LmdbStatus at_insert(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record,
                       const DerivedPrep* prepared) REQUIRES(writer_thread) override;
  LmdbStatus forget(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record)
      REQUIRES(writer_thread) override;
  LmdbStatus prefetch(const Store& store, Txn& snapshot, const RecordView& record) override;
  void prefetch_removals(const Store& store, const std::vector<uint64_t>& seqs) override;
};

}  // namespace kavro
