/*
 * Keeps the uncommitted and committed segment registers and moves entries through them as segments
 * are added, committed and merged. SegmentRegister is a plain map without locking; SegmentManager
 * takes the shared lock for reads and the exclusive one for changes, held over the whole operation
 * so that readers see no half-made change. A merge takes clones with start_merge, works on them
 * without the lock, and comes back through end_merge, which looks the inputs up afresh because the
 * registers may have changed in between.
 */
#include "skarvel/src/indexer/segment_manager.h"

#include <fmt/format.h>

#include "skarvel-common/log.h"

namespace skarvel {

namespace {
constexpr std::string_view kManagerTarget = "skarvel::indexer::segment_manager";

// A unique_ptr cannot be copied, so copying an entry goes through here; an entry without a cursor
// yields a copy without one.
std::unique_ptr<DeleteCursor> clone_cursor(const std::unique_ptr<DeleteCursor>& c) {
  return c ? c->clone() : nullptr;
}
}  // namespace

SegmentEntry::SegmentEntry(SegmentMeta meta, std::optional<BitSet> alive_bitset, std::unique_ptr<DeleteCursor> cursor)
    : meta_(std::move(meta)), alive_bitset_(std::move(alive_bitset)), cursor_(std::move(cursor)) {}

SegmentEntry::SegmentEntry(const SegmentEntry& other)
    : meta_(other.meta_), alive_bitset_(other.alive_bitset_), cursor_(clone_cursor(other.cursor_)) {}

SegmentEntry& SegmentEntry::operator=(const SegmentEntry& other) {
  if (this != &other) {
    meta_ = other.meta_;
    alive_bitset_ = other.alive_bitset_;
    cursor_ = clone_cursor(other.cursor_);
  }
  return *this;
}

std::string debug_segment_ids(std::span<const SegmentId> ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += ids[i].debug();
  }
  out += "]";
  return out;
}

std::string debug_segment_meta(const SegmentMeta& meta) {
  const InnerSegmentMeta& m = meta.inner();
  const std::string deletes =
      m.deletes ? fmt::format("Some(DeleteMeta {{ num_deleted_docs: {}, opstamp: {} }})", m.deletes->num_deleted_docs,
                              m.deletes->opstamp)
                : "None";
  // Doubled braces are fmt's escape for a single literal brace.
  return fmt::format("InnerSegmentMeta {{ segment_id: {}, max_doc: {}, deletes: {} }}", m.segment_id.debug(),
                     m.max_doc, deletes);
}

void SegmentRegister::insert(SegmentEntry entry) {
  // Copied out first: segment_id() refers into the entry's own meta, which the next line moves
  // from.
  const SegmentId id = entry.segment_id();
  entries_.insert_or_assign(id, std::move(entry));
}

void SegmentRegister::remove(const SegmentId& id) { entries_.erase(id); }

// The result is a copy with its own cursor, so advancing it or changing its bit set leaves the
// stored entry alone.
std::optional<SegmentEntry> SegmentRegister::get(const SegmentId& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// True for an empty list, and a repeated id passes as well. An empty merge therefore counts as
// uncommitted in start_merge and end_merge, which test that register first.
bool SegmentRegister::contains_all(std::span<const SegmentId> ids) const {
  for (const SegmentId& id : ids) {
    if (!entries_.contains(id)) return false;
  }
  return true;
}

std::vector<SegmentEntry> SegmentRegister::entries() const {
  std::vector<SegmentEntry> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(entry);
  return out;
}

std::vector<SegmentId> SegmentRegister::ids() const {
  std::vector<SegmentId> out;
  out.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) out.push_back(id);
  return out;
}

// Copies only the metas, sparing the bit set copies and cursor clones that entries() makes.
std::vector<SegmentMeta> SegmentRegister::mergeable_metas(const SegmentIdSet& in_merge) const {
  std::vector<SegmentMeta> out;
  for (const auto& [id, entry] : entries_) {
    if (!in_merge.contains(id)) out.push_back(entry.meta());
  }
  return out;
}

SegmentManager::SegmentManager(std::vector<SegmentEntry> committed) {
  WriterMutexLock lock(mu_);
  for (SegmentEntry& e : committed) committed_.insert(std::move(e));
}

void SegmentManager::add_segment(SegmentEntry entry) {
  WriterMutexLock lock(mu_);
  uncommitted_.insert(std::move(entry));
}

// The entries are the caller's own values, so clearing both registers first cannot lose them. An
// uncommitted segment that is not among them is dropped from the manager.
void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  WriterMutexLock lock(mu_);
  uncommitted_.clear();
  committed_.clear();
  for (SegmentEntry& e : entries) committed_.insert(std::move(e));
}

void SegmentManager::restore(std::vector<SegmentEntry> uncommitted, std::vector<SegmentEntry> committed) {
  WriterMutexLock lock(mu_);
  uncommitted_.clear();
  committed_.clear();
  for (SegmentEntry& e : uncommitted) uncommitted_.insert(std::move(e));
  for (SegmentEntry& e : committed) committed_.insert(std::move(e));
}

// Both registers are read under one lock. Calling the two single getters in turn could let a
// commit slip in between, so that a segment shows up in both lists or in neither.
std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  ReaderMutexLock lock(mu_);
  std::vector<SegmentEntry> out = uncommitted_.entries();
  std::vector<SegmentEntry> committed = committed_.entries();
  // The entries are already clones, so they are moved to avoid cloning each cursor a second time.
  out.insert(out.end(), std::make_move_iterator(committed.begin()), std::make_move_iterator(committed.end()));
  return out;
}

std::vector<SegmentEntry> SegmentManager::uncommitted_entries() const {
  ReaderMutexLock lock(mu_);
  return uncommitted_.entries();
}

std::vector<SegmentEntry> SegmentManager::committed_entries() const {
  ReaderMutexLock lock(mu_);
  return committed_.entries();
}

std::vector<SegmentMeta> SegmentManager::committed_metas() const {
  ReaderMutexLock lock(mu_);
  // An empty exclusion set lets every committed meta through.
  return committed_.mergeable_metas({});
}

void SegmentManager::remove_empty_segments() {
  WriterMutexLock lock(mu_);
  // Uncommitted entries are left alone even when they have no live document.
  std::erase_if(committed_.entries_, [](const auto& kv) { return kv.second.meta().num_docs() == 0; });
}

std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> SegmentManager::mergeable_segments(
    const SegmentIdSet& in_merge) const {
  ReaderMutexLock lock(mu_);
  return {committed_.mergeable_metas(in_merge), uncommitted_.mergeable_metas(in_merge)};
}

// Ids split over the two registers are refused: with A uncommitted and B committed, neither
// register contains both. The lock is kept from the test to the last copy, so an id that passed
// the test cannot disappear before it is fetched.
Result<std::vector<SegmentEntry>> SegmentManager::start_merge(std::span<const SegmentId> ids) const {
  ReaderMutexLock lock(mu_);
  const SegmentRegister* reg = nullptr;
  if (uncommitted_.contains_all(ids)) {
    reg = &uncommitted_;
  } else if (committed_.contains_all(ids)) {
    reg = &committed_;
  } else {
    return SkarvelError::invalid_argument(
        "Merge operation sent for segments that are not all uncommitted or committed.");
  }
  std::vector<SegmentEntry> out;
  out.reserve(ids.size());
  for (const SegmentId& id : ids) {
    std::optional<SegmentEntry> e = reg->get(id);
    if (!e) {
      invariant_failed(fmt::format(
          "Segment id not found {}. Should never happen because of the contains all if-block.", id.debug()));
    }
    out.push_back(std::move(*e));
  }
  return out;
}

// The register is chosen by where the inputs are now, not where they were when the merge began. If
// A and B were uncommitted at start_merge and a commit has since put both in the committed
// register, the result goes there and the status is Committed. If even one input is gone from both
// registers, the result is refused.
Result<SegmentsStatus> SegmentManager::end_merge(std::span<const SegmentId> merged,
                                                 std::optional<SegmentEntry> result) {
  WriterMutexLock lock(mu_);
  SegmentRegister* reg = nullptr;
  SegmentsStatus status;
  if (uncommitted_.contains_all(merged)) {
    reg = &uncommitted_;
    status = SegmentsStatus::Uncommitted;
  } else if (committed_.contains_all(merged)) {
    reg = &committed_;
    status = SegmentsStatus::Committed;
  } else {
    const std::vector<SegmentId> committed = committed_.ids();
    const std::vector<SegmentId> uncommitted = uncommitted_.ids();
    SKARVEL_LOG(Warn, kManagerTarget, "segment_ids: {}, committed_ids: {}, uncommitted_ids {}", debug_segment_ids(merged),
                debug_segment_ids(committed), debug_segment_ids(uncommitted));
    SKARVEL_LOG(Warn, kManagerTarget, "couldn't find segment in SegmentManager");
    return SkarvelError::invalid_argument(
        "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, and "
        "can happen after a rollback for instance.");
  }
  // The test above has passed for all inputs, so nothing can fail half-way from here. Removing
  // comes before inserting, so that a result under the id of an input would not be erased again.
  for (const SegmentId& id : merged) reg->remove(id);
  if (result) reg->insert(std::move(*result));
  return status;
}

}  // namespace skarvel
