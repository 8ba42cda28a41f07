// The single owner of an open index writer's segment state. Every change to
// the set of segments runs as a task on the one "segment_updater" thread, in
// queue order: added segments, commits (deletes advanced, everything
// committed, meta.json written, unused files collected) and the ends of
// merges. After each change the updater asks the merge policy for merges
// and runs them on the four "merge_thread_{}" threads; a merge comes back to
// the updater thread to end. Callers queue and wait on a FutureResult that
// always gets exactly one answer.
//
// The threads belong to the index writer (UpdaterThreads), not to the
// updater: the last SegmentUpdater handle may go on a merge or updater
// thread, and the owner, on its own thread, stops and joins the pools.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/future_result.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/index_meta.h"
#include "skarvel/src/indexer/delete_cursor.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/src/indexer/segment_manager.h"

namespace skarvel {

class TaskPool;

inline constexpr std::string_view kUpdaterKilled = "Segment updater killed";
inline constexpr std::string_view kUpdaterFutureLost =
    "A segment_updater future did not succeed. This should never happen.";
inline constexpr std::string_view kPanicCaughtInMergeThread = "Panic caught in merge thread";

// "segment_updater".
std::string updater_thread_name();
// "merge_thread_{i}".
std::string merge_thread_name(size_t i);
// What the merge threads do with an exception that escaped a task: an
// unexpected text is logged at error level as "uncaught merge panic".
void merge_panic_handler(const std::optional<std::string>& payload);

// The updater's two pools, owned by the index writer. Errors of `start`:
// SystemError "Failed to spawn segment updater thread" / "Failed to spawn
// segment merging thread".
class UpdaterThreads {
 public:
  static Result<std::shared_ptr<UpdaterThreads>> start();
  ~UpdaterThreads();
  // Stops both pools and joins them: tasks and merges already queued still
  // run. REQUIRES: not on one of their threads; called once the updater is
  // killed, by the owner.
  void shutdown();
  TaskPool& updater() { return *updater_; }
  TaskPool& merges() { return *merges_; }

 private:
  UpdaterThreads() = default;
  std::unique_ptr<TaskPool> updater_;
  std::unique_ptr<TaskPool> merges_;
};

// Tells a running merge that the updater was killed (the index writer is
// going). A merge reads it between its steps and stops at the next one with
// `check`'s error, writing nothing more: the writer waits for its merges
// before it lets go of the writer lock. Copies share one flag.
// A merged segment holds fewer documents than this.
inline constexpr uint64_t kMergedDocLimit = uint64_t{1} << 31;
// InvalidArgument "The segment resulting from this merge would have {}
// docs,which exceeds the limit {}." for `docs` at or above the limit.
Result<void> check_merged_doc_count(uint64_t docs);

class MergeCancel {
 public:
  // Never cancelled.
  MergeCancel() : killed_(std::make_shared<const std::atomic<bool>>(false)) {}
  explicit MergeCancel(std::shared_ptr<const std::atomic<bool>> killed) : killed_(std::move(killed)) {}
  bool cancelled() const { return killed_->load(); }
  // SystemError "Segment updater killed" once cancelled.
  Result<void> check() const;

 private:
  std::shared_ptr<const std::atomic<bool>> killed_;
};

// The body of a merge: the inputs' deletes advanced to `target`, then one
// new segment written from their live documents; none when nothing is left
// of them. Runs on the merge threads, several at once. Inputs without a
// live document never get here, nor inputs of 2^31 documents or more.
// Between its steps a merge returns `cancel().check()`'s error once the
// updater running it was killed.
class SegmentMerger {
 public:
  virtual ~SegmentMerger() = default;
  virtual Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>& inputs, Opstamp target) = 0;

 protected:
  // The kill flag of the updater that runs this merger; never cancelled
  // before one took it.
  const MergeCancel& cancel() const { return cancel_; }

 private:
  friend class SegmentUpdater;
  // Set by SegmentUpdater::create, before any merge runs: a merger serves
  // one updater at a time.
  MergeCancel cancel_;
};

// The opstamp counter shared with the index writer: each take is a
// fetch-and-add of 1 returning the previous value.
using Stamper = std::shared_ptr<std::atomic<Opstamp>>;

class SegmentUpdater {
 public:
  struct Parts {
    // Of the index the updater uses its managed directory (meta.json,
    // garbage collection), the schema and settings meta.json records, and
    // the inventory of living segment metas whose files a collection keeps.
    Index index;
    // The loaded meta; its segments start committed with `committed`.
    IndexMeta active_meta;
    std::vector<SegmentEntry> committed;
    Stamper stamper;
    // Called on the updater thread and the merge threads at once.
    std::shared_ptr<DeletesAdvancer> deletes;
    std::shared_ptr<SegmentMerger> merger;
    std::shared_ptr<UpdaterThreads> threads;
  };
  // With the default LogMergePolicy.
  static SegmentUpdater create(Parts parts);

  // The commit task: deletes advanced to `opstamp`, everything committed,
  // meta.json written with `payload`, files collected, merges planned;
  // answers the opstamp. A commit whose meta.json is not written (an error,
  // or a killed updater: SystemError "Segment updater killed") leaves the
  // registers as they were before it.
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload);
  FutureResult<void> schedule_add_segment(SegmentEntry entry);
  // Merges `ids` into one segment at the active meta's opstamp (committed
  // inputs) or a fresh one (uncommitted); answers the merged meta, none
  // when nothing was left. The ids must not be empty. Waits for the updater
  // thread to place the merge: REQUIRES not on that thread.
  FutureResult<std::optional<SegmentMeta>> schedule_merge(std::vector<SegmentId> ids);

  std::shared_ptr<const IndexMeta> active_meta() const;
  std::shared_ptr<const MergePolicy> merge_policy() const;
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);
  // Clones of the uncommitted entries, then of the committed ones.
  std::vector<SegmentEntry> segment_entries() const;
  // The files of every living segment meta, and meta.json: what a
  // collection keeps.
  std::unordered_set<std::string> list_files() const;

  // Set once by the index writer when it goes: new tasks are refused,
  // queued ones still run, meta.json is no longer written, no merge starts
  // and running merges stop at their next step.
  void kill();
  bool is_killed() const;

  // Blocks until no merge operation lives: every merge started has ended,
  // published or not, and freed its segments. REQUIRES: not on the
  // updater's threads (a merge waits for the updater thread to end it).
  void wait_merging_thread() const;
  // The merge operations alive now.
  size_t merges_in_flight() const;

  struct State;

 private:
  explicit SegmentUpdater(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace skarvel
