// The writer thread "lmdb-writer": the one holder of the store's write
// transactions. Everything that wants something written sends it a
// WriterRequest over one unbounded FIFO channel; it stores events in batches,
// one transaction a batch, and runs the store's background work in bounded
// turns between them. Every request gets exactly one answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "deletion/pending/pending_deletion.h"
#include "lmdb/lmdb.h"
#include "store/derived_prep.h"
#include "store/insert_outcome.h"
#include "writer/phases.h"

namespace kavro {

class Store;

using SharedRecord = std::shared_ptr<const std::string>;

// ---- the neighbours the writer hands work to; null or absent: not there ----

// One stored event for the live subscriptions.
struct LiveEntry {
  uint64_t seq = 0;
  SharedRecord record;
  bool stored = true;
};

// The live subscription threads' shards.
class LiveShards {
 public:
  virtual ~LiveShards() = default;
  // Hands the list (batch order, never empty) to every shard; blocks while a
  // shard's channel is full.
  virtual void broadcast(std::vector<LiveEntry> entries) = 0;
};

// The search indexer's work: events stored (store order) and seqs removed.
struct SearchWork {
  std::vector<std::pair<uint64_t, SharedRecord>> stored;
  std::vector<uint64_t> removed;
};
// A send to an indexer that is gone is ignored.
using SearchFeed = ChannelSender<SearchWork>;

// One step of the ranking walk, in a write transaction of its own; whether
// more steps are wanted.
class RankingWalk {
 public:
  virtual ~RankingWalk() = default;
  virtual LmdbResult<bool> step(Store& store) = 0;
};

// When the deletion worker wants turns: what it tells the writer's wait.
struct PurgeSchedule {
  std::optional<MonoClock::time_point> first_due;  // its first timed item
  uint64_t timed = 0;                              // timed items queued
  uint64_t jobs = 0;
  // Every job is unplanned and a planning thread of its class is running.
  bool every_job_waits_on_planning = false;
  MonoClock::time_point next_chunk{};
};

// The worker sets these when a chunk ends (next_chunk := that end); the
// writer pushes next_chunk back after every batch.
struct PurgePacing {
  MonoClock::time_point next_chunk{};
  MonoClock::time_point last_chunk_end{};
  MonoClock::duration last_chunk_took{};
};

// The deletion worker, run in the writer's purge and queue phases.
class DeletionWorker {
 public:
  virtual ~DeletionWorker() = default;
  // One turn; returns at once before its next chunk is due. Logs its own failures.
  virtual void turn(Store& store, const SearchFeed* search) = 0;
  // Stops a queued deletion: success or the reason it can't.
  virtual Status cancel(Store& store, uint64_t id) = 0;
  virtual PurgeSchedule schedule() const = 0;
  virtual PurgePacing& pacing() = 0;
};

// When the deletion worker next wants a turn; `pending`: the deletions in the
// store's current list.
std::optional<MonoClock::time_point> purge_next_turn_at(const PurgeSchedule& s, uint64_t pending,
                                                        MonoClock::time_point now);
// After a batch: a chunk that took d is followed by at least d without one.
void pace_purge(PurgePacing& p);

// ---- requests ----

// The outcome of one Write: never InsertOutcome::error (failures are Errors).
using WriteResult = Result<InsertOutcome>;

inline constexpr const char* kWriterGone = "writer thread is gone";
inline constexpr const char* kWriterDropped = "writer thread dropped the request";
inline constexpr const char* kWriterStopped = "the writer stopped";
// The writer's own failures, each an Error of its kind with the text above as
// its message: what to do with one is decided by its kind, never its text.
inline Error writer_gone_error() { return Error(kWriterGone, ErrorKind::writer_gone); }
inline Error writer_dropped_error() { return Error(kWriterDropped, ErrorKind::writer_dropped); }
inline Error writer_stopped_error() { return Error(kWriterStopped, ErrorKind::writer_stopped); }

// The answer to one Write, called exactly once: a reply dropped uncalled (the
// writer failed partway) answers "writer thread dropped the request" itself.
class WriteReply {
 public:
  using Fn = std::function<void(WriteResult)>;
  WriteReply() = default;
  explicit WriteReply(Fn fn) : fn_(std::move(fn)) {}
  WriteReply(WriteReply&& o) noexcept : fn_(std::exchange(o.fn_, nullptr)) {}
  WriteReply& operator=(WriteReply&& o) noexcept;
  WriteReply(const WriteReply&) = delete;
  WriteReply& operator=(const WriteReply&) = delete;
  ~WriteReply();
  // A second call is a broken invariant.
  void operator()(WriteResult r);
  bool pending() const { return static_cast<bool>(fn_); }

 private:
  Fn fn_;
};

using QueuedSpec = Result<std::shared_ptr<const Spec>>;

struct WriterRequest {
  struct Write {
    // The event's index entries computed before sending; absent when the
    // record didn't decode.
    std::optional<std::vector<IndexEntry>> prefetched;
    SharedRecord record;
    WriteReply reply;
    MonoClock::time_point queued_at{};
    // The ranking side's part worked out before sending; none without one.
    std::optional<DerivedPrep> prepared;
  };
  struct DeletionBox {
    Spec spec;
    OneShotSender<QueuedSpec> reply;
  };
  struct QueueDeletion {
    std::unique_ptr<DeletionBox> box;
  };
  struct CancelDeletion {
    uint64_t id = 0;
    OneShotSender<Status> reply;
  };
  struct Stop {};
  std::variant<Write, QueueDeletion, CancelDeletion, Stop> v;
};

using WriterChannel = Channel<WriterRequest>;

// Answers a request the writer won't process ("the writer stopped" and the like).
void refuse_request(WriterRequest& request, const Error& why);

// ---- the writer thread ----

// The after-batch merge thresholds and the deletion filter's save interval;
// tests lower them.
struct WriterLimits {
  uint64_t batch_merge_slots = 1'500'000;
  uint64_t large_batch_merge_slots = 25'000'000;
  MonoClock::duration filter_save_every = std::chrono::seconds(600);
};

// Owned by the writer thread for its whole life. Dropping it closes the
// request channel and answers whatever is still queued "the writer stopped".
struct WriterContext {
  WriterContext() = default;
  WriterContext(WriterContext&&) = default;
  WriterContext& operator=(WriterContext&&) = default;
  ~WriterContext();

  std::unique_ptr<DeletionWorker> purge;
  std::shared_ptr<WriterChannel> requests;
  std::optional<SearchFeed> search;
  std::shared_ptr<Store> store;
  std::shared_ptr<LiveShards> shards;
  std::shared_ptr<RankingWalk> ranking;
  WriterLimits limits;
};

// Kept for the slow-batch warning.
struct SlowWrites {
  uint64_t count = 0;
  std::optional<MonoClock::time_point> last_said;
};

// The writer's join handle, guarded.
struct WriterJoin {
  Mutex mu;
  std::optional<std::thread> thread GUARDED_BY(mu);
  std::shared_ptr<std::atomic<bool>> panicked GUARDED_BY(mu);
};

struct WriteJob;

// The sending side, held by everyone who writes. Copies share the channel;
// once every copy is gone the writer stops as on a Stop request.
class Writer {
 public:
  // A channel: this sending end, and the receiving end for the WriterContext.
  static std::pair<Writer, std::shared_ptr<WriterChannel>> channel(std::shared_ptr<Store> store);

  // Computes the index entries here, counts the write as waiting and sends
  // it; when the writer is gone the reply gets "writer thread is gone".
  void send_write(SharedRecord record, WriteReply reply) const;
  // send_write whose reply goes into the returned one-shot channel.
  OneShotReceiver<WriteResult> submit_and_wait(SharedRecord record) const;
  // Any request; it comes back when the writer is gone.
  std::optional<WriterRequest> send(WriterRequest r) const;

  const std::shared_ptr<Store>& store() const { return store_; }
  // Whether writes are read ahead before they are queued (handoff.h).
  const std::shared_ptr<PrefetchState>& prefetch_gate() const { return gate_; }

  // The thread's body; returns when the writer stops.
  static void run(WriterContext ctx);
  // Starts "lmdb-writer" running `run`, keeping its handle in `slot`.
  static Status start(WriterContext ctx, WriterJoin& slot);
  // Sends Stop and joins the thread; logs "the writer thread panicked" when it did.
  static void stop(const Writer& writer, WriterJoin& slot);

  // The thread's batches (batch.cpp), writer thread only: stores the batch in
  // one transaction and answers every job; a failed batch is retried one event
  // at a time. The stored events go to `shards` before the commit unless
  // `handoff_done`.
  static void write_batch(Store& store, std::vector<WriteJob>& batch, const SearchFeed* search, LiveShards* shards,
                          bool handoff_done);

 private:
  Writer(std::shared_ptr<Store> store, ChannelSender<WriterRequest> tx)
      : store_(std::move(store)), tx_(std::move(tx)), gate_(std::make_shared<PrefetchState>()) {}
  std::shared_ptr<Store> store_;
  ChannelSender<WriterRequest> tx_;
  std::shared_ptr<PrefetchState> gate_;
};

// Waits for submit_and_wait's answer; "writer thread dropped the request"
// when the channel closed without one. Blocks its caller: tasks on the run
// time await the form in writer/handoff_async.h instead.
WriteResult send_to_writer(const Writer& writer, SharedRecord record);

// ---- batch writes (batch.cpp); writer thread only ----

// One event of a batch.
struct WriteJob {
  std::optional<std::vector<IndexEntry>> prefetched;
  SharedRecord record;
  WriteReply reply;
  std::optional<DerivedPrep> prepared = std::nullopt;
};

// Queues the deletion below meta "next_seq" in a write transaction of its own.
QueuedSpec queue_deletion(Store& store, Spec spec);

// Observes the batch's writes in the two latency histograms and warns about
// slow ones, at most every 10 s; the warning logged, if any.
std::optional<std::string> report_slow_batch(const std::vector<SharedRecord>& records,
                                             const std::vector<MonoClock::time_point>& queued,
                                             MonoClock::time_point batch_start,
                                             std::optional<PhaseDuration> longest, SlowWrites& slow,
                                             MonoClock::time_point now = MonoClock::now());

// kavro_relay_write_queue_wait_seconds and kavro_relay_write_batch_seconds.
Histogram& write_queue_wait_seconds();
Histogram& write_batch_seconds();

}  // namespace kavro
