// Which segments make up the index right now: the uncommitted register
// (segments flushed since the last commit, and merges of those) and the
// committed one (the last commit's segments, and merges of those), under one
// read/write lock. A segment id is in at most one register. Entries are
// values: callers get clones and hand whole entries back, so a caller that
// fails half-way leaves the registers as they were. Only the updater thread
// changes them; any thread reads them.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "skarvel-common/bitset.h"
#include "skarvel-common/error.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/index/index_meta.h"
#include "skarvel/src/indexer/delete_cursor.h"
#include "skarvel/src/indexer/updater_thread.h"

namespace skarvel {

// The updater's record of one segment: its meta, the documents still alive
// after the deletes applied at flush (none when no delete touched it then),
// and its position in the delete queue. A copy shares the meta, copies the
// bit set and clones the cursor (same position, moving on its own).
class SegmentEntry {
 public:
  // `cursor` may be none: a segment of a writer without a delete queue.
  SegmentEntry(SegmentMeta meta, std::optional<BitSet> alive_bitset, std::unique_ptr<DeleteCursor> cursor);
  SegmentEntry(const SegmentEntry& other);
  SegmentEntry& operator=(const SegmentEntry& other);
  SegmentEntry(SegmentEntry&&) noexcept = default;
  SegmentEntry& operator=(SegmentEntry&&) noexcept = default;
  ~SegmentEntry() = default;

  const SegmentId& segment_id() const { return meta_.id(); }
  const SegmentMeta& meta() const { return meta_; }
  void set_meta(SegmentMeta meta) { meta_ = std::move(meta); }
  const std::optional<BitSet>& alive_bitset() const { return alive_bitset_; }
  void set_alive_bitset(std::optional<BitSet> alive) { alive_bitset_ = std::move(alive); }
  // None without a delete queue.
  DeleteCursor* delete_cursor() const { return cursor_.get(); }

 private:
  SegmentMeta meta_;
  std::optional<BitSet> alive_bitset_;
  std::unique_ptr<DeleteCursor> cursor_;
};

// "[Seg(0011aabb), Seg(…)]".
std::string debug_segment_ids(std::span<const SegmentId> ids);
// "InnerSegmentMeta { segment_id: Seg(0011aabb), max_doc: 3, deletes: Some(DeleteMeta { num_deleted_docs: 1, opstamp: 7 }) }".
std::string debug_segment_meta(const SegmentMeta& meta);

using SegmentIdSet = std::unordered_set<SegmentId, SegmentIdHash>;

// A map from segment id to entry, iterated in hash order; no locking.
class SegmentRegister {
 public:
  // Replaces an entry already stored under the same id.
  void insert(SegmentEntry entry);
  // An absent id is no error.
  void remove(const SegmentId& id);
  std::optional<SegmentEntry> get(const SegmentId& id) const;
  bool contains_all(std::span<const SegmentId> ids) const;
  std::vector<SegmentEntry> entries() const;
  std::vector<SegmentId> ids() const;
  // The metas of the entries whose id is not in `in_merge`.
  std::vector<SegmentMeta> mergeable_metas(const SegmentIdSet& in_merge) const;
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }

 private:
  friend class SegmentManager;
  std::unordered_map<SegmentId, SegmentEntry, SegmentIdHash> entries_;
};

// Which register an end of merge changed.
enum class SegmentsStatus : uint8_t { Uncommitted, Committed };

class SegmentManager {
 public:
  // The state an index writer starts with: the loaded meta's segments
  // committed, nothing uncommitted.
  explicit SegmentManager(std::vector<SegmentEntry> committed = {});

  void add_segment(SegmentEntry entry) SKARVEL_REQUIRES(updater_thread) SKARVEL_EXCLUDES(mu_);
  // Both registers cleared, then `entries` committed in order (a later
  // entry with an id already seen replaces the earlier one).
  void commit(std::vector<SegmentEntry> entries) SKARVEL_REQUIRES(updater_thread) SKARVEL_EXCLUDES(mu_);
  // Puts back registers saved with `uncommitted_entries`/`committed_entries`
  // (a commit that could not be saved).
  void restore(std::vector<SegmentEntry> uncommitted, std::vector<SegmentEntry> committed)
      SKARVEL_REQUIRES(updater_thread) SKARVEL_EXCLUDES(mu_);
  // Clones of the uncommitted entries, then of the committed ones.
  std::vector<SegmentEntry> segment_entries() const SKARVEL_EXCLUDES(mu_);
  std::vector<SegmentEntry> uncommitted_entries() const SKARVEL_EXCLUDES(mu_);
  std::vector<SegmentEntry> committed_entries() const SKARVEL_EXCLUDES(mu_);
  std::vector<SegmentMeta> committed_metas() const SKARVEL_EXCLUDES(mu_);
  // Drops every committed entry without a live document (its deleted count
  // is its max_doc, 0 included).
  void remove_empty_segments() SKARVEL_REQUIRES(updater_thread) SKARVEL_EXCLUDES(mu_);
  // (committed, uncommitted) metas of the entries not in `in_merge`.
  std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> mergeable_segments(const SegmentIdSet& in_merge) const
      SKARVEL_EXCLUDES(mu_);
  // Clones of the entries of `ids`, in that order, when all of them are in
  // one register; InvalidArgument otherwise.
  Result<std::vector<SegmentEntry>> start_merge(std::span<const SegmentId> ids) const SKARVEL_EXCLUDES(mu_);
  // Replaces `merged` by `result` (none: a merge without documents) in the
  // register holding all of them and says which it was; InvalidArgument,
  // logged, with nothing changed when neither holds them all.
  Result<SegmentsStatus> end_merge(std::span<const SegmentId> merged, std::optional<SegmentEntry> result)
      SKARVEL_REQUIRES(updater_thread) SKARVEL_EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  SegmentRegister uncommitted_ SKARVEL_GUARDED_BY(mu_);
  SegmentRegister committed_ SKARVEL_GUARDED_BY(mu_);
};

}  // namespace skarvel
