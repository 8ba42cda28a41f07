/*
 * Times the stages of storing an event one after another on a single CPU and gives CPU
 * microseconds per event. measure_stages checks the events, turns them into records, times the
 * encoding alone, then passes the records to writer_cost, which runs them through a real writer on
 * a scratch store. There the calling thread and the writer alternate through BatchGate: one queues
 * a batch while the other waits in step(). The stages on the calling thread are read from its
 * thread clock, the writer's from the process clock.
 */
#include "load_stages.h"

#include <fmt/format.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "analysis/analysis.h"
#include "record/record.h"
#include "relay/intake/preparers.h"
#include "store/store.h"
#include "writer/writer.h"

namespace kavro::load {

namespace fs = std::filesystem;

// ---- the stages ----

namespace {


// The clock decides whose work counts: the process clock sums all threads, the thread clock just
// the caller's.
double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Holds this thread (and the threads it starts) to its first allowed CPU while it lives.
class OneCore {
 public:
  // Threads inherit the affinity of the thread that starts them, so this must be built before the
  // writer starts. With CPUs 2, 3 and 5 allowed, it pins to 2.
  OneCore() {
    CPU_ZERO(&was_);
    if (sched_getaffinity(0, sizeof was_, &was_) != 0) return;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &was_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      held_ = sched_setaffinity(0, sizeof one, &one) == 0;
      return;
    }
  }
  ~OneCore() {
    if (held_) sched_setaffinity(0, sizeof was_, &was_);
  }
  OneCore(const OneCore&) = delete;
  OneCore& operator=(const OneCore&) = delete;

 private:
  cpu_set_t was_;
  // Set once the pinning has succeeded, so the destructor never restores a mask that wasn't read
  // or replaced.
  bool held_ = false;
};

// Holds the writer in the turn that follows every batch while the next batch
// is queued, so that the writer takes each batch whole.
class BatchGate : public RankingTurn {
 public:
  LmdbResult<bool> step(Store&) override {
    std::unique_lock l(mu_);
    ++held_;
    cv_.notify_all();
    // The flags are tested under the mutex, so a release() that comes before this wait isn't lost.
    cv_.wait(l, [&] { return go_ || open_; });
    // Used up here, so one release() lets one turn through; open_ stays set and lets all later
    // turns pass.
    go_ = false;
    return false;
  }
  void wait_held(uint64_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return held_ >= n; });
  }
  void release() {
    std::lock_guard l(mu_);
    go_ = true;
    cv_.notify_all();
  }
  void open_for_good() {
    std::lock_guard l(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t held_ = 0;
  bool go_ = false, open_ = false;
};

// The process's CPU time per event over the batches: the writer thread, the
// store's own threads and the index entries computed at each send.
Result<double> writer_cost(const std::vector<SharedRecord>& records, size_t batch, const fs::path& dir) {
  // Needs records that aren't empty and a batch above 0: a batch of 0 would never advance the
  // loop.
  fs::create_directories(dir / "bodies");
  auto opened = Store::open(dir.string(), uint64_t{16} << 30, StoreSettings{}, Store::OpenMode::writable);
  if (!opened) return std::move(opened).error().context("couldn't open the scratch store");
  std::shared_ptr<Store> store = std::move(opened).value();
  auto gate = std::make_shared<BatchGate>();
  auto [writer, rx] = Writer::channel(store);
  WriterContext ctx;
  ctx.store = store;
  ctx.requests = rx;
  ctx.ranking = gate;
  WriterJoin join;
  if (Status started = Writer::start(std::move(ctx), join); !started) return started.error();
  auto failures = std::make_shared<std::atomic<uint64_t>>(0);
  uint64_t held = 1;
  gate->wait_held(held);  // the first pass ends in a turn too
  const double cpu0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (size_t from = 0; from < records.size(); from += batch) {
    // The last batch may be short: 250 records at 100 a batch go as 100, 100 and 50, and held ends
    // at 4.
    for (size_t i = from; i < std::min(records.size(), from + batch); ++i) {
      writer.send_write(records[i], WriteReply([failures](WriteResult r) {
                          if (!r || r->code != InsertOutcome::stored) ++*failures;
                        }));
    }
    gate->release();
    gate->wait_held(++held);
  }
  // Read while the writer is held again, so stopping it isn't counted.
  const double cpu1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  // Comes before stop, as the writer is still waiting inside step().
  gate->open_for_good();
  Writer::stop(writer, join);
  if (*failures > 0) return Error(fmt::format("{} of the scratch store's writes weren't stored", failures->load()));
  return (cpu1 - cpu0) * 1e6 / static_cast<double>(records.size());
}

// CPU microseconds per item of `each` over every event, on this thread.
template <typename F>
double per_event(const std::vector<Event>& events, F&& each) {
  const double t0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (const Event& e : events) each(e);
  return (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - t0) * 1e6 / static_cast<double>(events.size());
}

}  // namespace

Result<StageCosts> measure_stages(const std::vector<Event>& events, size_t batch, const std::string& scratch_dir) {
  if (events.empty() || batch == 0) return Error("no events or no batch size to measure the stages with");
  OneCore pinned;
  StageCosts c;
  c.events = events.size();
  c.batch = batch;
  size_t refused = 0;
  c.check_us = per_event(events, [&](const Event& e) {
    auto checked = e.check();
    if (!checked || !verify_alone(*checked)) ++refused;
  });
  if (refused > 0) return Error(fmt::format("{} of the events failed their checks", refused));
  std::vector<SharedRecord> records;
  records.reserve(events.size());
  c.analysis_us = per_event(events, [&](const Event& e) {
    records.push_back(std::make_shared<const std::string>(analyze_record(e)));
  });
  size_t bytes = 0;
  c.encode_us = per_event(events, [&](const Event& e) { bytes += Record::encode(e, kNoAnalysis).size(); });
  auto writer = writer_cost(records, batch, fs::path(scratch_dir));
  std::error_code ec;
  // Runs whether or not the writer succeeded, and takes the whole directory with anything already
  // in it; a failed removal is ignored.
  fs::remove_all(scratch_dir, ec);
  if (!writer) return std::move(writer).error().context("couldn't measure the writer");
  c.writer_us = *writer;
  return c;
}

}  // namespace kavro::load
