#include "skarvel/src/indexer/segment_updater.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "skarvel-common/log.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel-common/weak_inventory.h"
#include "skarvel/src/indexer/task_pool.h"
#include "skarvel/src/indexer/updater_thread.h"

namespace skarvel {

namespace {
constexpr std::string_view kUpdaterTarget = "skarvel::indexer::segment_updater";
constexpr std::string_view kMergeFailed = "Merge operation failed.";

// A decided merge. Its segments count as in merge while any copy lives.
struct MergeOperation {
  Opstamp target_opstamp;
  std::vector<SegmentId> segment_ids;
};
using SharedMergeOperation = std::shared_ptr<const MergeOperation>;

// The live merge operations: an operation counts as in merge from `track`
// until its last reference is dropped.
using MergeInventory = WeakInventory<MergeOperation>;

// The ids of every live operation's segments.
SegmentIdSet segments_in_merge(const MergeInventory& merges) {
  SegmentIdSet out;
  for (const SharedMergeOperation& op : merges.list()) out.insert(op->segment_ids.begin(), op->segment_ids.end());
  return out;
}

std::string debug_tracked(const std::optional<SegmentMeta>& meta) {
  return meta ? fmt::format("Some(Tracked({}))", debug_segment_meta(*meta)) : "None";
}

// One segment list as the policy sees it: a lone segment without deletes
// has nothing to merge with.
void drop_lone_segment(std::vector<SegmentMeta>& metas) {
  if (metas.size() == 1 && !metas[0].has_deletes()) metas.clear();
}

std::vector<SegmentEntry> concat(std::vector<SegmentEntry> a, const std::vector<SegmentEntry>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs `job` on `pool` and sends what it returns; a pool that refuses the
// job (it is shutting down) answers "Segment updater killed" at once.
template <typename T, typename Job>
void run_on(TaskPool& pool, OneShotSender<T> sender, Job job) {
  auto shared_sender = std::make_shared<OneShotSender<T>>(std::move(sender));
  const bool queued =
      pool.submit([job = std::move(job), shared_sender]() mutable { shared_sender->send(job()); });
  if (!queued) shared_sender->send(SkarvelError::system_error(std::string(kUpdaterKilled)));
}
}  // namespace

Result<void> check_merged_doc_count(uint64_t docs) {
  if (docs < kMergedDocLimit) return {};
  return SkarvelError::invalid_argument(fmt::format(
      "The segment resulting from this merge would have {} docs,which exceeds the limit {}.", docs, kMergedDocLimit));
}

std::string updater_thread_name() { return "segment_updater"; }
std::string merge_thread_name(size_t i) { return fmt::format("merge_thread_{}", i); }

void merge_panic_handler(const std::optional<std::string>& payload) {
  if (payload && *payload != kPanicCaughtInMergeThread) SKARVEL_LOG(Error, kUpdaterTarget, "uncaught merge panic");
}

Result<std::shared_ptr<UpdaterThreads>> UpdaterThreads::start() {
  std::shared_ptr<UpdaterThreads> t(new UpdaterThreads());
  SKARVEL_ASSIGN_OR_RETURN(t->updater_, TaskPool::start(
                                            1, [](size_t) { return updater_thread_name(); },
                                            "Failed to spawn segment updater thread"));
  SKARVEL_ASSIGN_OR_RETURN(t->merges_, TaskPool::start(4, merge_thread_name, "Failed to spawn segment merging thread",
                                                       merge_panic_handler));
  return t;
}

UpdaterThreads::~UpdaterThreads() { shutdown(); }

void UpdaterThreads::shutdown() {
  // The updater thread never waits for a merge; a merge ending after the
  // updater pool stopped is answered "Segment updater killed".
  if (updater_) updater_->shutdown();
  if (merges_) merges_->shutdown();
}

struct SegmentUpdater::State : std::enable_shared_from_this<SegmentUpdater::State> {
  // Constant after construction.
  Index index;
  Stamper stamper;
  std::shared_ptr<DeletesAdvancer> deletes;
  std::shared_ptr<SegmentMerger> merger;
  std::shared_ptr<UpdaterThreads> threads;

  SegmentManager segments;
  MergeInventory merges;
  // Shared with the merger (MergeCancel): running merges read it.
  const std::shared_ptr<std::atomic<bool>> killed_flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& killed = *killed_flag;

  mutable SharedMutex policy_mu;
  std::shared_ptr<const MergePolicy> policy SKARVEL_GUARDED_BY(policy_mu);
  mutable SharedMutex meta_mu;
  std::shared_ptr<const IndexMeta> active SKARVEL_GUARDED_BY(meta_mu);

  State(Parts p)
      : index(std::move(p.index)),
        stamper(std::move(p.stamper)),
        deletes(std::move(p.deletes)),
        merger(std::move(p.merger)),
        threads(std::move(p.threads)),
        segments(std::move(p.committed)),
        policy(std::make_shared<const LogMergePolicy>()),
        active(std::make_shared<const IndexMeta>(std::move(p.active_meta))) {}

  std::shared_ptr<const IndexMeta> active_meta() const SKARVEL_EXCLUDES(meta_mu) {
    ReaderMutexLock lock(meta_mu);
    return active;
  }
  std::shared_ptr<const MergePolicy> merge_policy() const SKARVEL_EXCLUDES(policy_mu) {
    ReaderMutexLock lock(policy_mu);
    return policy;
  }

  // Runs `task` on the updater thread and sends what it returns; a killed
  // updater or a stopped pool answers "Segment updater killed" at once.
  // `task` says SKARVEL_REQUIRES(updater_thread).
  template <typename T, typename F>
  FutureResult<T> schedule_task(F task) {
    if (killed.load()) return FutureResult<T>::ready(SkarvelError::system_error(std::string(kUpdaterKilled)));
    auto [future, sender] = FutureResult<T>::pending(std::string(kUpdaterFutureLost));
    run_on(threads->updater(), std::move(sender), [self = shared_from_this(), task = std::move(task)]() mutable {
      const ActingUpdater updater;
      return task(*self);
    });
    return std::move(future);
  }

  // Writes meta.json of the committed segments with this opstamp and
  // payload. False, with nothing written, once the updater is killed.
  Result<bool> write_meta(Opstamp opstamp, const std::optional<std::string>& payload) SKARVEL_REQUIRES(updater_thread)
      SKARVEL_EXCLUDES(meta_mu) {
    if (killed.load()) return false;
    segments.remove_empty_segments();
    std::vector<SegmentMeta> metas = segments.committed_metas();
    std::stable_sort(metas.begin(), metas.end(),
                     [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
    auto meta = std::make_shared<IndexMeta>();
    meta->index_settings = index_settings(index);
    meta->segments = std::move(metas);
    meta->schema = index.schema();
    meta->opstamp = opstamp;
    meta->payload = payload;
    SKARVEL_TRY(save_metas(*meta, index_directory(index)));
    WriterMutexLock lock(meta_mu);
    active = std::move(meta);
    return true;
  }

  void collect_garbage() {
    // Its failures are the directory's to log; the next collection retries.
    (void)index_directory(index).collect_garbage([this] { return list_files(); });
  }

  std::unordered_set<std::string> list_files() const {
    std::unordered_set<std::string> out;
    for (const SegmentMeta& m : index_inventory(index).all()) {
      for (std::string& f : m.list_files()) out.insert(std::move(f));
    }
    out.insert(std::string(kMetaFileName));
    return out;
  }

  Result<Opstamp> run_commit(Opstamp opstamp, const std::optional<std::string>& payload)
      SKARVEL_REQUIRES(updater_thread) {
    // Kept to put back when no meta.json names the commit: a later end of
    // merge must not save uncommitted segments under the previous payload.
    std::vector<SegmentEntry> before_uncommitted = segments.uncommitted_entries();
    std::vector<SegmentEntry> before_committed = segments.committed_entries();
    std::vector<SegmentEntry> entries = concat(before_uncommitted, before_committed);
    for (SegmentEntry& e : entries) SKARVEL_TRY(deletes->advance_deletes(e, opstamp));
    segments.commit(std::move(entries));
    Result<bool> written = write_meta(opstamp, payload);
    if (!written.ok() || !*written) {
      segments.restore(std::move(before_uncommitted), std::move(before_committed));
      if (!written.ok()) return std::move(written).error();
      return SkarvelError::system_error(std::string(kUpdaterKilled));
    }
    // Released before the collection: their metas, alive in the inventory,
    // would keep the files of the segments this commit dropped.
    before_uncommitted.clear();
    before_committed.clear();
    collect_garbage();
    plan_merges();
    return opstamp;
  }

  void plan_merges() SKARVEL_REQUIRES(updater_thread) {
    // A killed updater starts nothing: its merges would only stop again.
    if (killed.load()) return;
    const SegmentIdSet in_merge = segments_in_merge(merges);
    auto [committed, uncommitted] = segments.mergeable_segments(in_merge);
    drop_lone_segment(committed);
    drop_lone_segment(uncommitted);
    const std::shared_ptr<const MergePolicy> p = merge_policy();
    std::vector<SharedMergeOperation> planned;
    std::vector<MergeProposal> proposals = p->compute_merge_candidates(uncommitted);
    // Stamped only when there is a merge to stamp: a plan without one must
    // not use up the opstamp the next operation or commit expects.
    if (!proposals.empty()) {
      const Opstamp current = stamper->fetch_add(1);
      for (MergeProposal& m : proposals) planned.push_back(merges.track(MergeOperation{current, std::move(m.segment_ids)}));
    }
    const Opstamp commit_opstamp = active_meta()->opstamp;
    for (MergeProposal& m : p->compute_merge_candidates(committed)) {
      planned.push_back(merges.track(MergeOperation{commit_opstamp, std::move(m.segment_ids)}));
    }
    for (SharedMergeOperation& m : planned) {
      // Nobody waits on a planned merge: its answer is dropped.
      auto [future, sender] = FutureResult<std::optional<SegmentMeta>>::pending(std::string(kMergeFailed));
      start_merge(std::move(m), std::move(sender));
    }
  }

  void start_merge(SharedMergeOperation merge, OneShotSender<std::optional<SegmentMeta>> sender)
      SKARVEL_REQUIRES(updater_thread) {
    SKARVEL_CHECK(!merge->segment_ids.empty(), "Segment_ids cannot be empty.");
    Result<std::vector<SegmentEntry>> entries = segments.start_merge(merge->segment_ids);
    if (!entries.ok()) {
      SKARVEL_LOG(Warn, kUpdaterTarget, "Starting the merge failed for the following reason. This is not fatal. {}",
                  entries.error().to_string());
      sender.send(std::move(entries).error());
      return;
    }
    SKARVEL_LOG(Info, kUpdaterTarget, "Starting merge  - {}", debug_segment_ids(merge->segment_ids));
    run_on(threads->merges(), std::move(sender),
           [self = shared_from_this(), entries = std::move(*entries), merge]() mutable {
             return self->merge_job(std::move(entries), merge);
           });
  }

  // On a merge thread: merges, then waits for the end of the merge on the
  // updater thread.
  Result<std::optional<SegmentMeta>> merge_job(std::vector<SegmentEntry> entries, const SharedMergeOperation& merge) {
    Result<std::optional<SegmentEntry>> merged = merge_segments(entries, merge->target_opstamp);
    // Released before the end of merge: their metas, alive in the inventory,
    // would keep the merged-away files past its garbage collection.
    entries.clear();
    if (!merged.ok()) {
      SKARVEL_LOG(Warn, kUpdaterTarget, "Merge of {} was cancelled: {}", debug_segment_ids(merge->segment_ids),
                  merged.error().debug());
      return std::move(merged).error();
    }
    return schedule_task<std::optional<SegmentMeta>>(
               [merge, result = std::move(*merged)](State& self) SKARVEL_REQUIRES(updater_thread) mutable {
                 return self.end_merge(*merge, std::move(result));
               })
        .wait();
  }

  Result<std::optional<SegmentEntry>> merge_segments(const std::vector<SegmentEntry>& entries, Opstamp target) {
    // Queued before the kill, started after it: nothing to do any more.
    if (killed.load()) return SkarvelError::system_error(std::string(kUpdaterKilled));
    uint64_t live = 0;
    for (const SegmentEntry& e : entries) live += e.meta().num_docs();
    if (live == 0) return std::optional<SegmentEntry>();
    SKARVEL_TRY(check_merged_doc_count(live));
    try {
      return merger->merge(entries, target);
    } catch (const std::exception& e) {
      return SkarvelError::system_error(fmt::format("Merge thread panicked: {}", e.what()));
    } catch (...) {
      return SkarvelError::system_error("Merge thread panicked: UNKNOWN");
    }
  }

  Result<std::optional<SegmentMeta>> end_merge(const MergeOperation& merge, std::optional<SegmentEntry> merged)
      SKARVEL_REQUIRES(updater_thread) {
    std::optional<SegmentMeta> merged_meta;
    if (merged) merged_meta = merged->meta();
    SKARVEL_LOG(Info, kUpdaterTarget, "End merge {}", debug_tracked(merged_meta));
    std::shared_ptr<const IndexMeta> committed = active_meta();
    if (merged && merged->delete_cursor() != nullptr) {
      const std::optional<Opstamp> next = merged->delete_cursor()->clone()->pending_opstamp();
      if (next && *next < committed->opstamp) {
        Result<void> r = deletes->advance_deletes(*merged, committed->opstamp);
        if (!r.ok()) {
          SKARVEL_LOG(Error, kUpdaterTarget, "Merge of {} was cancelled (advancing deletes failed): {}",
                      debug_segment_ids(merge.segment_ids), r.error().debug());
          return std::move(r).error();
        }
        merged_meta = merged->meta();
      }
    }
    SKARVEL_ASSIGN_OR_RETURN(const SegmentsStatus status, segments.end_merge(merge.segment_ids, std::move(merged)));
    if (status == SegmentsStatus::Committed) {
      SKARVEL_ASSIGN_OR_RETURN(const bool written, write_meta(committed->opstamp, committed->payload));
      if (!written) {
        SKARVEL_LOG(Warn, kUpdaterTarget, "End merge of {}: meta.json not written, the segment updater was killed",
                    debug_segment_ids(merge.segment_ids));
      }
    }
    // The previous commit's meta names the merged-away segments: released
    // so that the collection can remove their files.
    committed.reset();
    plan_merges();
    collect_garbage();
    return merged_meta;
  }
};

Result<void> MergeCancel::check() const {
  if (cancelled()) return SkarvelError::system_error(std::string(kUpdaterKilled));
  return {};
}

SegmentUpdater SegmentUpdater::create(Parts parts) {
  auto state = std::make_shared<State>(std::move(parts));
  state->merger->cancel_ = MergeCancel(state->killed_flag);
  return SegmentUpdater(std::move(state));
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) {
  return state_->schedule_task<Opstamp>(
      [opstamp, payload = std::move(payload)](State& self)
          SKARVEL_REQUIRES(updater_thread) { return self.run_commit(opstamp, payload); });
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) {
  return state_->schedule_task<void>(
      [entry = std::move(entry)](State& self) SKARVEL_REQUIRES(updater_thread) mutable -> Result<void> {
        self.segments.add_segment(std::move(entry));
        self.plan_merges();
        return {};
      });
}

FutureResult<std::optional<SegmentMeta>> SegmentUpdater::schedule_merge(std::vector<SegmentId> ids) {
  SKARVEL_CHECK(!ids.empty(), "Segment_ids cannot be empty.");
  SKARVEL_CHECK(!state_->threads->updater().on_pool_thread(), "a merge was scheduled from the segment updater thread");
  if (state_->killed.load()) {
    return FutureResult<std::optional<SegmentMeta>>::ready(SkarvelError::system_error(std::string(kUpdaterKilled)));
  }
  auto [future, sender] = FutureResult<std::optional<SegmentMeta>>::pending(std::string(kMergeFailed));
  auto shared_sender = std::make_shared<OneShotSender<std::optional<SegmentMeta>>>(std::move(sender));
  // Placed on the updater thread, where the registers and the opstamps of
  // planned merges are decided.
  FutureResult<void> placed = state_->schedule_task<void>(
      [ids = std::move(ids), shared_sender](State& self) SKARVEL_REQUIRES(updater_thread) mutable -> Result<void> {
        bool uncommitted = false;
        for (const SegmentEntry& e : self.segments.uncommitted_entries()) {
          if (e.segment_id() == ids.front()) uncommitted = true;
        }
        const Opstamp target = uncommitted ? self.stamper->fetch_add(1) : self.active_meta()->opstamp;
        self.start_merge(self.merges.track(MergeOperation{target, std::move(ids)}), std::move(*shared_sender));
        return {};
      });
  Result<void> r = std::move(placed).wait();
  if (!r.ok()) return FutureResult<std::optional<SegmentMeta>>::ready(std::move(r).error());
  return std::move(future);
}

std::shared_ptr<const IndexMeta> SegmentUpdater::active_meta() const { return state_->active_meta(); }

std::shared_ptr<const MergePolicy> SegmentUpdater::merge_policy() const { return state_->merge_policy(); }

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  WriterMutexLock lock(state_->policy_mu);
  state_->policy = std::move(policy);
}

std::vector<SegmentEntry> SegmentUpdater::segment_entries() const { return state_->segments.segment_entries(); }

std::unordered_set<std::string> SegmentUpdater::list_files() const { return state_->list_files(); }

void SegmentUpdater::kill() { state_->killed.store(true); }

bool SegmentUpdater::is_killed() const { return state_->killed.load(); }

void SegmentUpdater::wait_merging_thread() const {
  SKARVEL_CHECK(!state_->threads->updater().on_pool_thread() && !state_->threads->merges().on_pool_thread(),
                "merges were waited for on one of the segment updater's threads");
  state_->merges.wait_until_none();
}

size_t SegmentUpdater::merges_in_flight() const { return state_->merges.live_count(); }

}  // namespace skarvel
