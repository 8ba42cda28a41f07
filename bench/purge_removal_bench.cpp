// Removing a deletion's events one by one: the deletion worker's turns over a
// picked set of 20,000 events in a store of 100,000, each turn one chunk in a
// write transaction of its own (events/s, chunk times p50/p99), beside
// storing the same number of events (the reference); then the writer's
// batches of 1,000 events with and without such a deletion running (batch
// p50/p99).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/unix_now.h"
#include "bench_store.h"
#include "deletion/purge/purge.h"
#include "event/event.h"
#include "memtable/memtable.h"
#include "record/record.h"
#include "store/pending_records.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "support/store_access.h"
#include "writer/batch.h"
#include "writer/writer.h"

namespace kavro::bench {
namespace {
namespace purge_removal_bench {

using Clock = std::chrono::steady_clock;

constexpr size_t kStored = 100'000;
constexpr size_t kPicked = 20'000;  // one by one: below the sweep's 200,000
constexpr size_t kBatch = 1'000;
constexpr size_t kBatches = 60;
constexpr uint64_t kMapSize = uint64_t{8} << 30;

std::string hex(std::mt19937_64& rng, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

// Notes, reactions and profiles of 2,000 authors, unsigned (the store checks
// no signature).
std::vector<SharedRecord> make_records(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> authors;
  for (int i = 0; i < 2000; ++i) authors.push_back(hex(rng, 64));
  std::vector<SharedRecord> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Event ev;
    ev.id = hex(rng, 64);
    ev.pubkey = authors[rng() % authors.size()];
    ev.sig = hex(rng, 128);
    ev.created_at = 1700000000 + i;
    const uint64_t pick = rng() % 10;
    if (pick == 0) {
      ev.kind = 0;
      ev.content = R"({"name":"someone"})";
    } else if (pick < 4) {
      ev.kind = 7;
      ev.tags.push_back({"e", hex(rng, 64)});
      ev.tags.push_back({"p", authors[rng() % authors.size()]});
      ev.content = "+";
    } else {
      ev.kind = 1;
      ev.tags.push_back({"p", authors[rng() % authors.size()]});
      ev.tags.push_back({"t", "bench"});
      ev.content = "a note of the removal benchmark, number " + std::to_string(i);
    }
    out.push_back(std::make_shared<const std::string>(Record::encode(ev, kNoAnalysis)));
  }
  return out;
}

// Stores the records in transactions of 5,000, then merges the memtable; the
// time the inserts took.
Clock::duration fill(Store& store, const std::vector<SharedRecord>& records) {
  const auto start = Clock::now();
  std::vector<uint64_t> removed;
  for (size_t from = 0; from < records.size(); from += 5000) {
    WriteTxn w = or_die(store.begin_write(), "a write transaction");
    for (size_t i = from; i < std::min(records.size(), from + 5000); ++i) {
      InsertOutcome o = store.insert(w, *records[i], nullptr, unix_now(), removed);
      if (o.code == InsertOutcome::error) or_die(Status(Error("an insert failed")), "fill");
    }
    or_die(w.commit(), "a commit");
  }
  const auto took = Clock::now() - start;
  or_die(store.memtable().merge_all(*store.envs, store.tables), "merge");
  return took;
}

// A deletion of every `step`th stored event, queued as the writer would; the set.
SharedSeqSet queue_picked(Store& store, size_t events, uint64_t step) {
  SeqSet picked;
  for (uint64_t seq = 1; picked.size() < events && seq <= kStored; seq += step) picked.insert(seq);
  auto shared = std::make_shared<const SeqSet>(std::move(picked));
  Spec spec;
  spec.target = SeqsTarget(shared);
  or_die(queue_deletion(store, std::move(spec)), "queueing the deletion");
  return shared;
}

// How many of the set's events are no longer stored.
uint64_t gone_of(const Store& store, const SeqSet& seqs) {
  Txn txn = or_die(store.begin_read(), "a read transaction");
  uint64_t gone = 0;
  seqs.for_each([&](uint64_t seq) {
    if (!or_die(record_by_seq(store.tables, txn, seq), "a record")) ++gone;
    return true;
  });
  return gone;
}

// The store's queue of deletions, as the relay's opening installs it, and the
// stored events; the time their inserts took.
Clock::duration prepare(ScratchStore& s) {
  StoreTestAccess::set_deletion_queue(*s.store, std::make_shared<Pending::StoredDeletionQueue>());
  return fill(*s.store, make_records(kStored, 3));
}

double quantile_ms(std::vector<double> v, double q) { return quantile_us(std::move(v), q) / 1e3; }

void BM_OneByOneRemoval(benchmark::State& state) {
  for (auto _ : state) {
    ScratchStore s("removal", kMapSize);
    const Clock::duration insert_took = prepare(s);
    queue_picked(*s.store, kPicked, kStored / kPicked);
    auto purge = or_die(Purge::create(*s.store, s.store, false), "the deletion worker");
    std::vector<double> chunks;  // seconds
    Clock::duration total{};
    const auto give_up = Clock::now() + std::chrono::minutes(5);
    while (!purge->jobs().empty() && Clock::now() < give_up) {
      const uint64_t before = purge->removed_total();
      const auto t0 = Clock::now();
      purge->turn(*s.store, nullptr);
      const auto took = Clock::now() - t0;
      total += took;
      if (purge->removed_total() > before) chunks.push_back(seconds(took));
    }
    if (purge->removed_total() != kPicked) {
      state.SkipWithError("the deletion did not remove what it picked");
      return;
    }
    state.SetIterationTime(seconds(total));
    state.counters["events_per_s"] = static_cast<double>(kPicked) / seconds(total);
    state.counters["insert_events_per_s"] = static_cast<double>(kStored) / seconds(insert_took);
    state.counters["chunks"] = static_cast<double>(chunks.size());
    state.counters["chunk_p50_ms"] = quantile_ms(chunks, 0.5);
    state.counters["chunk_p99_ms"] = quantile_ms(chunks, 0.99);
    state.counters["event_chunk_at_end"] = static_cast<double>(purge->event_chunk());
  }
}
BENCHMARK(BM_OneByOneRemoval)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Counts a batch's answers and wakes the sender when all came.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  size_t answered = 0, errors = 0;
  void add(bool ok) {
    std::lock_guard lock(mu);
    ++answered;
    if (!ok) ++errors;
    cv.notify_all();
  }
  void wait_for(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answered >= n; });
  }
};

// Arg 0: the writer alone; 1: with a deletion of 50,000 picked events running
// (removed_during_run below 50,000: it ran the whole time).
void BM_WriterBatchBesideRemoval(benchmark::State& state) {
  const bool removing = state.range(0) == 1;
  for (auto _ : state) {
    ScratchStore s("batches", kMapSize);
    prepare(s);
    SharedSeqSet picked = removing ? queue_picked(*s.store, 50'000, 2) : std::make_shared<const SeqSet>();
    const std::vector<SharedRecord> records = make_records(kBatch * kBatches, 9);
    auto purge = or_die(Purge::create(*s.store, s.store, true), "the deletion worker");
    auto [writer, rx] = Writer::channel(s.store);
    WriterContext ctx;
    ctx.store = s.store;
    ctx.requests = rx;
    ctx.purge = std::move(purge);
    WriterJoin join;
    or_die(Writer::start(std::move(ctx), join), "the writer");

    auto answers = std::make_shared<Answers>();
    std::vector<double> batches;
    for (size_t b = 0; b < kBatches; ++b) {
      const auto t0 = Clock::now();
      for (size_t i = b * kBatch; i < (b + 1) * kBatch; ++i)
        writer.send_write(records[i], WriteReply([answers](WriteResult r) { answers->add(r.ok()); }));
      answers->wait_for((b + 1) * kBatch);
      batches.push_back(seconds(Clock::now() - t0));
    }
    Writer::stop(writer, join);
    if (answers->errors != 0) {
      state.SkipWithError("a write failed");
      return;
    }
    double sum = 0;
    for (double d : batches) sum += d;
    state.SetIterationTime(sum);
    state.counters["batch_p50_ms"] = quantile_ms(batches, 0.5);
    state.counters["batch_p99_ms"] = quantile_ms(batches, 0.99);
    state.counters["removed_during_run"] = static_cast<double>(gone_of(*s.store, *picked));
  }
}
BENCHMARK(BM_WriterBatchBesideRemoval)
    ->ArgName("removing")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace purge_removal_bench
}  // namespace
}  // namespace kavro::bench
