// Counts on a store of generated events (1,000,000 by default,
// KAVRO_BENCH_COUNT_EVENTS to change it), everything merged into LMDB:
// unsigned events of Zipf-distributed authors, notes with t and p tags,
// reactions and reposts of Zipf-distributed targets (the hottest get stored
// registers).
//
// Per counting route, over a few hundred filters of its shape: p50 and p99
// of our call, beside the bare LMDB floor of the same plan: the keys' value
// counts (mdb_cursor_count), and for the routes that walk values a page walk
// of the same keys between the same bounds (MDB_GET_MULTIPLE, no memtable).
//
// Distinct authors near the 1,000,000-event limit: count_closure over kinds
// 1 and 7 (about 900k events) with "distinct:author", beside the collection
// of the same seqs alone and the LMDB count floor of the same plan. The
// store has no headers file, so the author walk reads records.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unix_now.h"
#include "bench_store.h"
#include "event/event.h"
#include "memtable/memtable.h"
#include "query/count_closure.h"
#include "query/count_scans.h"
#include "query/counts.h"
#include "query/plan.h"
#include "record/record.h"
#include "store/store.h"
#include "support/scratch_dir.h"
#include "tables/tables.h"

namespace {
namespace count_bench {

using namespace kavro;
using namespace kavro::bench;
using Clock = std::chrono::steady_clock;

// 16 GiB. LMDB can't grow a database past its map size, so a larger KAVRO_BENCH_COUNT_EVENTS still
// has to fit in it.
constexpr uint64_t kMapSize = uint64_t{16} << 30;
// make_filter indexes into these ranges with literal offsets: authors up to index 1099 and targets
// up to index 19. Smaller values here would send it past the end of the vectors.
constexpr size_t kAuthors = 20'000, kTopics = 200, kTargets = 2'000;
// Events per write transaction, and per merge into LMDB: 100 rounds at the default size.
constexpr size_t kBatch = 10'000;
// Filters per route, and the divisor of count_per_query. With 200 samples, p99 rests on the
// slowest two or three calls.
constexpr int kQueries = 200;
// The dispatcher's budget for the fast path.
constexpr uint64_t kFastBudget = 1024;

// Text that isn't a number parses as 0 and is raised to 10,000 like other small values. The count
// is therefore above zero, which the division by n in data() and the modulo by ids.size() in
// make_filter both need.
size_t event_count() {
  if (const char* s = std::getenv("KAVRO_BENCH_COUNT_EVENTS")) return std::max<size_t>(10'000, std::strtoull(s, nullptr, 10));
  return 1'000'000;
}

// Zipf with exponent 1 over n ranks.
std::discrete_distribution<size_t> zipf(size_t n) {
  // Rank i weighs 1/(i+1), and discrete_distribution normalises the sum. Over 2,000 targets the
  // weights add up to about 8.18, so index 0 takes about 12% of the draws and index 1 about 6%.
  std::vector<double> w(n);
  for (size_t i = 0; i < n; ++i) w[i] = 1.0 / static_cast<double>(i + 1);
  return std::discrete_distribution<size_t>(w.begin(), w.end());
}

// The generated store together with what is needed to ask about it. The rank distributions return
// indexes into authors, topics and targets, where a low index means a busy entry. Drawing from
// them is not a const operation, so make_filter takes a mutable Data.
struct Data {
  // Removed after the store closes.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_bench_store(dir.path(), kMapSize);
  std::vector<std::string> authors, topics, targets;  // hex, text, hex
  // Raw ids in insertion order, one per generated event; the ids route draws from them.
  std::vector<std::array<uint8_t, 32>> ids;
  // Unix seconds of the oldest events, and the length in seconds of the period over which the
  // events are spread.
  uint32_t base = 0, span = 0;
  std::discrete_distribution<size_t> author_rank = zipf(kAuthors), topic_rank = zipf(kTopics),
                                     target_rank = zipf(kTargets);};

// Builds the store at the first call and hands the same one to both benchmarks. The seed is fixed,
// so authors, topics and targets repeat from run to run, but the times follow the current clock,
// and the event ids change with them.
Data& data() {
  static std::unique_ptr<Data> d = [] {
    auto d = std::make_unique<Data>();

    std::mt19937_64 rng(42);
    auto hex32 = [&] {
      std::string s;
      // Four 64-bit draws of 16 zero-padded digits give the 64 hex digits of a key or an id.
      for (int i = 0; i < 4; ++i) s += fmt::format("{:016x}", rng());
      return s;
    };
    for (size_t i = 0; i < kAuthors; ++i) d->authors.push_back(hex32());
    for (size_t i = 0; i < kTopics; ++i) d->topics.push_back("topic" + std::to_string(i));
    for (size_t i = 0; i < kTargets; ++i) d->targets.push_back(hex32());
    const size_t n = event_count();
    // Forty days back with a span of thirty, so the newest events are about ten days old and none
    // lies in the future.
    d->base = unix_now() - 40 * 86400;
    d->span = 30 * 86400;
    const std::string zero_sig(128, '0');
    const auto start = Clock::now();
    std::vector<uint64_t> removed;
    // The header has no increment: the inner loop moves i. With 25,000 events the batches are
    // 10,000, 10,000 and 5,000.
    for (size_t i = 0; i < n;) {
      WriteTxn w = or_die(d->store->begin_write(), "a write transaction");
      for (size_t end = std::min(n, i + kBatch); i < end; ++i) {
        Event e;
        e.pubkey = d->authors[d->author_rank(rng)];
        // Time rises with i, plus up to 59 seconds of jitter. The product is widened to 64 bits
        // because 1,000,000 * 2,592,000 doesn't fit in 32. Event 500,000 of 1,000,000 lands 15
        // days after base, which is the mid that make_filter uses.
        e.created_at = d->base + static_cast<uint32_t>(static_cast<uint64_t>(i) * d->span / n) + rng() % 60;
        // Of 100 draws, 55 make notes, 35 reactions and 10 reposts. At the default size that is
        // about 550,000, 350,000 and 100,000 events.
        const unsigned pick = rng() % 100;
        const std::string& target = d->targets[d->target_rank(rng)];
        if (pick < 55) {
          e.kind = 1;
          e.tags.push_back({"t", d->topics[d->topic_rank(rng)]});
          if (rng() % 10 < 3) e.tags.push_back({"p", d->authors[d->author_rank(rng)]});
          e.content = "a note " + std::to_string(i);
        } else if (pick < 90) {
          e.kind = 7;
          e.tags = {{"e", target}, {"p", d->authors[rng() % kAuthors]}};
          e.content = "+";
        } else {
          e.kind = 6;
          e.tags = {{"e", target}, {"p", d->authors[rng() % kAuthors]}};
        }
        // The id is a hash over the author, time, kind, tags and content, so it is computed after
        // all of them are set.
        const auto id = e.compute_id();
        e.id = to_hex(id);
        e.sig = zero_sig;
        d->ids.push_back(id);
        if (d->store->insert(w, Record::encode(e, kNoAnalysis), nullptr, unix_now(), removed).code ==
            InsertOutcome::error)
          std::abort();
      }
      // Commit comes first, then the merge of the batch. The floors read LMDB alone, so entries
      // left in the memtable would be missing from them.
      or_die(w.commit(), "a commit");
      or_die(d->store->memtable().merge_all(*d->store->envs, d->store->tables), "a merge");
    }
    std::fprintf(stderr, "count_bench: %zu events stored and merged in %.1fs\n", n, seconds(Clock::now() - start));
    return d;
  }();
  return *d;
}

// The values index kRouteNames, serve as the benchmark's argument and offset its random seed. A
// new route needs a name at the same position and a place between the first and last values, which
// bound the DenseRange below.
enum Route { kValueCounts, kStoredRegisters, kFastRange, kRangeWalk, kScanSet, kCheckedScan, kIds, kHllOfSeqs };
const char* const kRouteNames[] = {"fast: value counts",      "fast: value counts + stored registers",
                                   "fast: range count",       "range count walk",
                                   "scan set (3 p values)",   "checked scan (author + topic)",
                                   "ids (100)",               "hll_of_seqs (a target since mid-way)"};

// Draws one filter of the route's shape; doubled braces in the formats are literal ones, so kind 7
// gives {"kinds":[7]}. The author's rank is shifted by 10 and wrapped, so rank 0 gives index 10,
// and indexes 0 to 9 don't come up here.
Filter make_filter(Data& d, Route route, std::mt19937_64& rng) {
  // Past the busiest few, so that no checked scan reaches the candidates limit.
  const std::string& author = d.authors[10 + d.author_rank(rng) % (kAuthors - 10)];
  const std::string& target = d.targets[d.target_rank(rng)];
  const uint32_t mid = d.base + d.span / 2;
  switch (route) {
    case kValueCounts: {
      // Only three different filters come out of this, matching about 550,000, 350,000 and 100,000
      // events at the default size.
      static const uint16_t kinds[] = {1, 7, 6};
      return parse_filter(fmt::format(R"({{"kinds":[{}]}})", kinds[rng() % 3]));
    }
    case kStoredRegisters:
      // The 20 busiest targets, evenly drawn. Index 0 has about 43,000 reactions at the default
      // size, index 19 about 2,100.
      return parse_filter(fmt::format(R"({{"#e":["{}"],"kinds":[7]}})", d.targets[rng() % 20]));
    case kFastRange:
      // count_once aborts when the fast path declines, so the busiest 100 authors are left out. At
      // the default size the author at index 100 has about 520 notes, some 260 of them since mid.
      return parse_filter(fmt::format(R"({{"authors":["{}"],"kinds":[1],"since":{}}})", d.authors[100 + rng() % 1000], mid));
    case kRangeWalk: {
      // The week may run past the newest event: a start on day 28 of the 30 covers only two days
      // of events.
      const uint32_t since = d.base + static_cast<uint32_t>(rng() % d.span);
      return parse_filter(fmt::format(R"({{"kinds":[7],"since":{},"until":{}}})", since, since + 7 * 86400));
    }
    case kScanSet:
      return parse_filter(fmt::format(R"({{"#p":["{}","{}","{}"]}})", author, d.authors[d.author_rank(rng)],
                               d.authors[d.author_rank(rng)]));
    case kCheckedScan:
      return parse_filter(fmt::format(R"({{"authors":["{}"],"#t":["{}"]}})", author, d.topics[d.topic_rank(rng)]));
    case kIds: {
      std::string ids;
      // The ids are drawn independently, so one may appear twice in a filter.
      for (int i = 0; i < 100; ++i) ids += fmt::format("{}\"{}\"", i ? "," : "", to_hex(d.ids[rng() % d.ids.size()]));
      return parse_filter(fmt::format(R"({{"ids":[{}]}})", ids));
    }
    case kHllOfSeqs:
      return parse_filter(fmt::format(R"({{"#e":["{}"],"kinds":[7],"since":{}}})", target, mid));
  }
  std::abort();
}

// The floors: the plan's keys in LMDB alone.
uint64_t lmdb_count_floor(Txn& txn, const Scan& scan) {
  // Asks LMDB for the number of values under each key without reading them. The time bounds are
  // not looked at, so for a filter with since or until this counts the whole key and can exceed
  // the route's own answer.
  uint64_t sum = 0;
  for (const std::string& key : scan.keys) {
    auto c = or_die(txn.open_cursor(scan.table), "a cursor");
    auto r = c.set_key(key);
    size_t n = 0;
    // A key that isn't there leaves n at 0.
    if (r && *r) mdb_cursor_count(c.raw(), &n);
    sum += n;
  }
  return sum;
}

uint64_t lmdb_walk_floor(Txn& txn, const Scan& scan, uint32_t since, uint32_t until) {
  // The lowest and highest byte as filler make both bounds inclusive: lo sorts at the start of
  // second since, hi at the end of second until.
  const std::string lo = second_bound(since, '\x00'), hi = second_bound(until, '\xff');
  uint64_t n = 0;
  for (const std::string& key : scan.keys) {
    auto c = or_die(txn.open_cursor(scan.table), "a cursor");
    // Goes to the key's first value at or after lo. If the key is missing or its values all lie
    // before lo, there is nothing to count.
    auto first = c.get(MDB_GET_BOTH_RANGE, key, lo);
    if (!first || !*first) continue;
    // MDB_GET_MULTIPLE works on tables with values of one fixed size, so the first value's size is
    // the step through every page.
    const size_t size = (*first)->value.size();
    MDB_val k{0, nullptr}, page{0, nullptr};
    int rc = mdb_cursor_get(c.raw(), &k, &page, MDB_GET_MULTIPLE);
    bool done = false;
    while (rc == 0 && page.mv_data && !done) {
      const char* p = static_cast<const char*>(page.mv_data);
      for (size_t off = 0; off < page.mv_size; off += size) {
        const std::string_view v(p + off, size);
        // Values are sorted, so the first one past hi ends the whole key. The value is cut to 10
        // bytes because a longer string that begins with hi would sort after it.
        if (v.substr(0, 10) > hi) {
          done = true;
          break;
        }
        // LMDB hands over the leaf page from its start, so the first page can hold values before
        // lo.
        if (v >= lo) ++n;
      }
      rc = mdb_cursor_get(c.raw(), &k, &page, MDB_NEXT_MULTIPLE);
    }
  }
  return n;
}

// Our call for one filter; the count it gives.
uint64_t count_once(Data& d, Route route, const Filter& f) {
  // The first three routes must be answered by count_filter; the others open a read transaction
  // and either walk the range or collect the matching seqs, as a request past the fast path would
  // need.
  const Store& store = *d.store;
  switch (route) {
    case kValueCounts:
    case kStoredRegisters:
    case kFastRange: {
      auto r = or_die(count_filter(store, {f}, kFastBudget), "a fast count");
      // An empty result means the fast path declined. Carrying on would report times for a route
      // that didn't run.
      if (!r) {
        std::fprintf(stderr, "count_bench: %s declined a filter of its shape\n", kRouteNames[route]);
        std::abort();
      }
      return r->count;
    }
    default:
      break;
  }
  Txn txn = or_die(store.begin_read(), "a read");
  if (route == kRangeWalk) {
    uint64_t n = 0;
    const Scan scan = or_die(run_filter_plan(store, txn, f), "a plan");
    or_die(count_filter_scan(txn, f.since, f.until, scan, CancelToken(), n), "a range count");
    return n;
  }
  MatchSet set;
  or_die(collect_matching_seqs(store, txn, nullptr, f, nullptr, CancelToken(), set), "a collection");
  // Dereferencing first_tag relies on make_filter giving this route an "#e" tag.
  if (route == kHllOfSeqs) benchmark::DoNotOptimize(or_die(hll_of_seqs(store, txn, *f.first_tag, set), "registers"));
  return set.size();
}

void BM_CountRoute(benchmark::State& state) {
  Data& d = data();
  const Route route = static_cast<Route>(state.range(0));
  state.SetLabel(kRouteNames[route]);
  std::mt19937_64 rng(11 + route);
  std::vector<Filter> filters;
  // Filters are drawn before the timed loop, so formatting and parsing them costs the route
  // nothing.
  for (int i = 0; i < kQueries; ++i) filters.push_back(make_filter(d, route, rng));
  for (auto _ : state) {
    std::vector<double> took, count_floor, walk_floor;
    uint64_t counted = 0;
    for (const Filter& f : filters) {
      const auto t0 = Clock::now();
      counted += count_once(d, route, f);
      took.push_back(seconds(Clock::now() - t0));
    }
    // The floors run after all timed calls, so they can't warm the page cache for them.
    for (const Filter& f : filters) {
      // A route's filters share one shape, so on the ids route the first filter ends the loop and
      // both floor lists stay empty.
      if (f.ids) break;
      Txn txn = or_die(d.store->begin_read(), "a read");
      const Scan scan = or_die(run_filter_plan(*d.store, txn, f), "a plan");
      // The clock starts after the transaction and the plan are made, so the floors hold only LMDB
      // work; count_once includes its setup.
      auto t0 = Clock::now();
      benchmark::DoNotOptimize(lmdb_count_floor(txn, scan));
      count_floor.push_back(seconds(Clock::now() - t0));
      t0 = Clock::now();
      benchmark::DoNotOptimize(lmdb_walk_floor(txn, scan, f.since, f.until));
      walk_floor.push_back(seconds(Clock::now() - t0));
    }
    state.counters["p50_us"] = quantile_us(took, 0.5);
    state.counters["p99_us"] = quantile_us(took, 0.99);
    state.counters["count_floor_p50_us"] = quantile_us(count_floor, 0.5);
    state.counters["walk_floor_p50_us"] = quantile_us(walk_floor, 0.5);
    state.counters["count_per_query"] = static_cast<double>(counted) / kQueries;
  }
}
void BM_CountDistinctAuthors(benchmark::State& state) {
  Data& d = data();
  const Filter f = parse_filter(R"({"kinds":[1,7],"search":"distinct:author"})");
  // The same selection without the distinct request, for the collection and the floor.
  const Filter plain = parse_filter(R"({"kinds":[1,7]})");
  for (auto _ : state) {
    CountRoute route{};
    auto t0 = Clock::now();
    const CountResult r = or_die(count_closure(d.store, nullptr, {f}, CancelToken(), std::nullopt, &route), "distinct");
    const double took = seconds(Clock::now() - t0);
    // The time is only meaningful if count_closure took the distinct-authors route, so another
    // route stops the run.
    if (route != CountRoute::distinct_authors) std::abort();

    Txn txn = or_die(d.store->begin_read(), "a read");
    MatchSet set;
    t0 = Clock::now();
    or_die(collect_matching_seqs(*d.store, txn, nullptr, plain, nullptr, CancelToken(), set), "a collection");
    const double collect = seconds(Clock::now() - t0);
    const Scan scan = or_die(run_filter_plan(*d.store, txn, plain), "a plan");
    t0 = Clock::now();
    const uint64_t floor_n = lmdb_count_floor(txn, scan);
    const double floor = seconds(Clock::now() - t0);

    // Counters are assigned, not added up, so the report shows the last of the three iterations.
    state.counters["authors"] = static_cast<double>(r.count);
    state.counters["events"] = static_cast<double>(set.size());
    state.counters["floor_events"] = static_cast<double>(floor_n);
    state.counters["distinct_ms"] = 1e3 * took;
    state.counters["collect_floor_ms"] = 1e3 * collect;
    state.counters["count_floor_ms"] = 1e3 * floor;
  }
}
BENCHMARK(BM_CountDistinctAuthors)->Iterations(3)->Unit(benchmark::kMillisecond);

// DenseRange includes both ends, giving one run per route. The benchmark's own time column also
// covers the floors, so the route's speed is in the counters.
BENCHMARK(BM_CountRoute)->ArgName("route")->DenseRange(kValueCounts, kHllOfSeqs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace count_bench
}  // namespace
