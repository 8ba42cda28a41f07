/*
 * Builds an index writer, feeds it and takes it down in order. Documents are stamped from a shared
 * counter, checked in the caller's thread and sent through a queue to the workers; deletes take
 * stamps from the same counter and go to the delete queue, which workers and segment entries read
 * through their own cursors. Preparing a commit swaps the document queue, waits for the workers to
 * end and starts as many new ones; a failure there makes the writer refuse further work. The index
 * lock is held from before the metas are read until the threads have ended.
 */
#include "skarvel/src/indexer/index_writer.h"

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "skarvel-common/log.h"
#include "skarvel/src/document/index_document.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/src/indexer/merger.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {
namespace {

constexpr std::string_view kWriterTarget = "skarvel::indexer::index_writer";
constexpr std::string_view kLockMessage =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";
constexpr std::string_view kWorkerErrorTemplate =
    "{}. A worker thread encountered an error (io::Error most likely) or panicked.";
constexpr std::string_view kWriterKilledByWorker =
    "The index writer was killed. It can happen if an indexing worker encountered an Io error for instance.";
constexpr std::string_view kUnfit =
    "The index writer is unusable after a failed commit: drop it and open a new one";

SkarvelError worker_error(std::string_view what) {
  return SkarvelError::error_in_thread(fmt::format(fmt::runtime(kWorkerErrorTemplate), what));
}

// The CPUs cgroup v2 lets the process use: the smallest quota over its
// cgroup and those above it, rounded up; none without a quota.
std::optional<size_t> cgroup_cpu_limit() {
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  std::optional<std::string> path;
  while (std::getline(cgroup, line)) {
    // The cgroup v2 entry has hierarchy 0 and no controller list: "0::/app/web" gives the path
    // "/app/web".
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (!path) return std::nullopt;
  std::optional<size_t> limit;
  // relative_path() drops the leading slash, as appending an absolute path would replace
  // /sys/fs/cgroup instead of extending it.
  std::filesystem::path dir = std::filesystem::path("/sys/fs/cgroup") / std::filesystem::path(*path).relative_path();
  for (;;) {
    std::ifstream max(dir / "cpu.max");
    std::string quota;
    uint64_t period = 0;
    // The file holds a quota and a period, with "max" for no quota. Where it is missing the
    // extraction fails and this level sets no limit.
    if (max >> quota >> period && quota != "max" && period > 0) {
      try {
        const uint64_t q = std::stoull(quota);
        // Rounded up: a quota of 150000 over a period of 100000 gives (150000 + 99999) / 100000 =
        // 2 CPUs. The floor of 1 covers a quota of 0.
        const size_t cpus = static_cast<size_t>(std::max<uint64_t>(1, (q + period - 1) / period));
        limit = limit ? std::min(*limit, cpus) : cpus;
      } catch (const std::exception&) {
        // An unreadable quota limits nothing.
      }
    }
    // The root itself is read before the walk stops. The parent tests end it for a path that never
    // meets the root, since the parent of "/" is "/" again.
    if (dir == "/sys/fs/cgroup" || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return limit;
}

}  // namespace

Result<size_t> available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return SkarvelError(IoError::last_os_error());
  // Both the affinity count and the quota are at least 1, so the result is never 0.
  size_t cpus = static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
  if (const std::optional<size_t> quota = cgroup_cpu_limit()) cpus = std::min(cpus, *quota);
  return cpus;
}

Result<std::unique_ptr<IndexWriter::State>> IndexWriter::State::create(const Index& index, size_t num_workers,
                                                                      size_t budget_per_worker, Merges merges) {
  if (num_workers == 0) return SkarvelError::invalid_argument("an index writer needs at least one indexing thread");
  if (budget_per_worker <= kFlushMarginBytes)
    return SkarvelError::invalid_argument(fmt::format(
        "the memory budget per indexing thread (={}) must be above the flush margin of {} bytes", budget_per_worker,
        kFlushMarginBytes));
  auto s = std::make_unique<State>(index, num_workers, budget_per_worker);

  // Taken before the metas are loaded, so that no other writer can commit between that reading and
  // this writer's first operation. From here on, an early return destroys the state, which gives
  // the lock back.
  Result<std::unique_ptr<LockGuard>> lock = index_directory(index).acquire_lock(writer_lock());
  if (!lock.ok()) {
    const LockError* cause = lock.error().lock_error();
    if (cause == nullptr) return std::move(lock).error();
    return SkarvelError::lock_failure(*cause, std::string(kLockMessage));
  }
  s->lock = std::move(*lock);

  auto [sender, receiver] = make_operation_queue();
  s->sender.emplace(std::move(sender));

  SKARVEL_ASSIGN_OR_RETURN(IndexMeta meta, load_metas(index));
  // Stamps go on from the last commit: if it has opstamp 40, the next operation gets 40 and the
  // one after it 41.
  s->stamper = std::make_shared<std::atomic<Opstamp>>(meta.opstamp);

  SKARVEL_ASSIGN_OR_RETURN(s->threads, UpdaterThreads::start());
  std::vector<SegmentEntry> committed;
  // Each committed segment gets its own cursor while nobody can push yet, so it sees every delete
  // made through this writer.
  for (const SegmentMeta& m : meta.segments) committed.emplace_back(m, std::nullopt, s->delete_queue.cursor());
  auto deletes = std::make_shared<SegmentDeletesAdvancer>(index);
  // The meta is moved away here, so its opstamp and segments have to be read above.
  s->updater.emplace(SegmentUpdater::create(SegmentUpdater::Parts{
      .index = index,
      .active_meta = std::move(meta),
      .committed = std::move(committed),
      .stamper = s->stamper,
      .deletes = deletes,
      .merger = merges.merger ? std::move(merges.merger) : std::make_shared<IndexSegmentMerger>(index, deletes),
      .threads = s->threads,
  }));
  s->updater->set_merge_policy(merges.policy ? std::move(merges.policy) : std::make_shared<const LogMergePolicy>());

  // Files of commits that never landed (a delete file written before a
  // meta.json that never was) would make the same commit fail when it is
  // made again: collected before any worker can write.
  (void)index_directory(index).collect_garbage([u = *s->updater] { return u.list_files(); });

  s->status = std::make_shared<IndexWriterStatus>(std::move(receiver));
  // If one worker fails to start, the error destroys the state, whose destructor joins those
  // already running.
  for (size_t i = 0; i < num_workers; ++i) SKARVEL_TRY(s->add_indexing_worker());
  return s;
}

Result<IndexWriter> IndexWriter::State::open(const Index& index, size_t num_workers, size_t budget_per_worker,
                                             Merges merges) {
  SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<State> state,
                           create(index, num_workers, budget_per_worker, std::move(merges)));
  return IndexWriter(std::move(state));
}

// Waits for every worker, even after a failure, and returns the first bad outcome in the order the
// workers were started, not the order they failed in. Each caller replaces the sender first, which
// closes the queue the workers read.
std::optional<WorkerOutcome> IndexWriter::State::join_workers() {
  std::vector<IndexingWorker> ended = std::move(workers);
  workers.clear();
  std::optional<WorkerOutcome> failed;
  for (IndexingWorker& w : ended) {
    WorkerOutcome end = w.join();
    if (!failed && (end.panicked || !end.result.ok())) failed = std::move(end);
  }
  return failed;
}

IndexWriter::State::~State() {
  // A creation that failed early gets here with some parts not yet set, hence the tests.
  if (updater) updater->kill();
  close_queue();
  (void)join_workers();
  // Killed, running merges stop at their next step; an end of merge
  // already queued still runs but writes no meta.json. Waited for before
  // the lock goes: none may create or rename a file once another writer
  // can take it.
  if (updater) updater->wait_merging_thread();
  if (threads) threads->shutdown();
  updater.reset();
  threads.reset();
  status.reset();
  lock.reset();
}

Result<void> IndexWriter::State::add_indexing_worker() {
  // Once the writer has been killed there is no receiver to hand out, so no worker can be added.
  std::optional<OperationReceiver> receiver = status->operation_receiver();
  if (!receiver) return SkarvelError::error_in_thread(std::string(kWriterKilledByWorker));
  // The cursor is made before the worker starts, so it misses no delete pushed after the worker's
  // first document.
  WorkerParts parts{
      .receiver = std::move(*receiver),
      .guard = WriterKillGuard(status),
      .updater = *updater,
      .cursor = delete_queue.cursor(),
      .memory_budget = budget_per_worker,
      .index = index,
  };
  SKARVEL_ASSIGN_OR_RETURN(IndexingWorker worker, IndexingWorker::start(next_worker_id, std::move(parts)));
  // Carried on across commits, so a replacement does not take the id of a worker that has ended.
  ++next_worker_id;
  workers.push_back(std::move(worker));
  return {};
}

// Dropping the old sender closes the workers' queue. The new queue's receiver goes away on return,
// so the sender that stays in place leads nowhere.
void IndexWriter::State::close_queue() {
  auto [fresh, receiver] = make_operation_queue(1);
  sender.emplace(std::move(fresh));
}

Result<void> IndexWriter::State::refuse_when_unfit() const {
  if (unfit.load()) return SkarvelError::error_in_thread(std::string(kUnfit));
  return {};
}

IndexWriter::IndexWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&&) noexcept = default;
IndexWriter::~IndexWriter() = default;

size_t IndexWriter::num_workers() const { return state_->num_workers; }
size_t IndexWriter::memory_budget_per_worker() const { return state_->budget_per_worker; }

Result<Opstamp> IndexWriter::add_document(IndexDocument document) const {
  State& s = *state_;
  // Taken before the checks, so a refused document still uses up an opstamp: gaps in the numbering
  // are normal.
  const Opstamp opstamp = s.stamper->fetch_add(1);
  SKARVEL_TRY(s.refuse_when_unfit());
  Document doc = DocumentAccess::take(std::move(document));
  // Checked here, in the caller's thread: a worker that met it would stop,
  // killing the writer and losing the documents of its segment.
  SKARVEL_TRY(check_document(doc, s.index.schema()));
  AddBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(doc)});
  // A result that tests true means the batch was not taken. On success the document is only
  // queued: an error met while indexing it shows up when the workers are joined.
  if (s.status->is_alive() && !s.sender->send(std::move(batch))) return opstamp;
  return worker_error("An index writer was killed.");
}

Result<Opstamp> IndexWriter::delete_term(const Term& term) const {
  State& s = *state_;
  // Document ids only: a delete reads no frequency and no position.
  Result<std::unique_ptr<Weight>> weight =
      TermQuery(term, RecordOption::Basic).weight(ScoringMode::disabled(s.index.schema()));
  // The weight's error is looked at only after the check for a failed commit, so an unusable
  // writer reports that first.
  const Opstamp opstamp = s.stamper->fetch_add(1);
  SKARVEL_TRY(s.refuse_when_unfit());
  // Returned, not dropped: a delete lost silently would leave its
  // documents searchable.
  if (!weight.ok()) return std::move(weight).error();
  // The stamp sets the delete's reach: with a document added at 5, its term deleted at 6 and the
  // same document added again at 7, only the first copy goes.
  s.delete_queue.push(DeleteOperation{opstamp, std::shared_ptr<const Weight>(std::move(*weight))});
  return opstamp;
}

Result<PreparedCommit> IndexWriter::prepare_commit() {
  State& s = *state_;
  SKARVEL_TRY(s.refuse_when_unfit());
  SKARVEL_LOG(Info, kWriterTarget, "Preparing commit");
  // Replacing the sender closes the old workers' queue, so they can end. The new status goes with
  // the new queue; the old workers' guards were made with the old status, so they do not act on
  // the new one.
  auto [sender, receiver] = make_operation_queue();
  s.sender.emplace(std::move(sender));
  s.status = std::make_shared<IndexWriterStatus>(std::move(receiver));

  // Their replacements start once every old worker ended well.
  const size_t ended = s.workers.size();
  std::optional<SkarvelError> first_error;
  if (std::optional<WorkerOutcome> failed = s.join_workers()) {
    first_error = failed->panicked ? SkarvelError::error_in_thread("Any { .. }") : std::move(failed->result).error();
  }
  // The count was taken before join_workers() emptied the list. The loop is skipped when an old
  // worker failed and stops at the first failed start.
  for (size_t i = 0; i < ended && !first_error; ++i) {
    if (Result<void> started = s.add_indexing_worker(); !started.ok()) first_error = std::move(started).error();
  }
  if (first_error) {
    // Documents may be lost or workers lacking at this point, so later adds, deletes and commits
    // are refused rather than built on a partial state.
    s.unfit.store(true);
    return std::move(*first_error);
  }
  // Stamped after the join, so it is above every document the old workers held: documents 10 to 12
  // are followed by commit 13 at the earliest.
  const Opstamp opstamp = s.stamper->fetch_add(1);
  SKARVEL_LOG(Info, kWriterTarget, "Prepared commit {}", opstamp);
  // The prepared commit is given this writer's address, so the writer must stay in place while it
  // is in use.
  return PreparedCommit(this, opstamp);
}

Result<void> IndexWriter::wait_merging_threads() && {
  State& s = *state_;
  // No more documents can arrive; the workers finish their queue, and what they flush may still
  // lead to merges, so they are joined before the merges are waited for.
  s.close_queue();
  const std::optional<WorkerOutcome> failed = s.join_workers();
  // Not killed: running merges end and publish, and the merges they plan
  // in turn, until none is left.
  s.updater->wait_merging_thread();
  // Destroyed before the outcome is looked at, so the lock is free again even when an error is
  // returned. The kill in the destructor cuts nothing short, as the merges have ended.
  state_.reset();
  if (failed) return worker_error(failed->panicked ? "Worker thread panicked." : "Worker thread failed.");
  return {};
}

Result<IndexWriter> Index::writer(size_t memory_budget) const {
  SKARVEL_ASSIGN_OR_RETURN(const size_t cpus, available_parallelism());
  // More CPUs than the cap add no threads, and the budget is then shared among fewer of them.
  return writer_with_num_threads(std::min(cpus, kMaxIndexingThreads), memory_budget);
}

Result<IndexWriter> Index::writer_with_num_threads(size_t num_threads, size_t memory_budget) const {
  // The creation refuses 0 threads; the division must not meet them first.
  const size_t per_thread = num_threads == 0 ? 0 : memory_budget / num_threads;
  // The budget is for the whole writer and each thread gets an equal share, rounded down. The
  // flush margin is checked against that share, so a total accepted for 2 threads may be refused
  // for 8.
  return IndexWriter::State::open(*this, num_threads, per_thread, {});
}

}  // namespace skarvel
