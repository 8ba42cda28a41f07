// Filter queries on a store of generated events (1,000,000 by default,
// KAVRO_BENCH_QUERY_EVENTS to change it): unsigned, Zipf-distributed
// authors, kinds 1, 7, 6, 0, 3 and 30023 with e, p and t tags. First with the
// last 100,000 events still in memtable layers, then with everything merged.
//
// For each filter shape (limit 500): plan + run p50 and p99 over a few
// hundred filters of that shape, and the events examined per event sent;
// beside the floor of a plain LMDB walk of the plan's keys (MDB_PREV_DUP,
// records read, no memtable, no matching) and the reference of a brute-force
// scan of `events` with Filter::matches. Also planning alone for 5000
// authors of one kind.
//
// REQ answers through the JSON cache: plan + run_req_filter + sort +
// event_json_cached over distinct filters of a shape, first on an empty
// cache (every result rendered and cached), then again (answered from the
// cache), beside the walk alone without rendering (the floor a cache hit
// approaches). And record_to_event_json throughput over stored records,
// beside copying the same JSON bytes (what answering a hit costs).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "bench_store.h"
#include "event/event.h"
#include "json/json.h"
#include "query/counters.h"
#include "query/query.h"
#include "query/req.h"
#include "record/event_json.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "support/scratch_dir.h"
#include "tables/tables.h"

namespace {

using namespace kavro;
using namespace kavro::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kMapSize = uint64_t{16} << 30;
constexpr size_t kAuthors = 20'000;
constexpr size_t kTopics = 200;
constexpr size_t kInLayers = 100'000;
constexpr size_t kBatch = 10'000;
constexpr uint64_t kLimit = 500;
constexpr int kQueries = 300;
constexpr int kBruteRuns = 3;

size_t event_count() {
  if (const char* s = std::getenv("KAVRO_BENCH_QUERY_EVENTS")) return std::max<size_t>(kInLayers + 1, std::strtoull(s, nullptr, 10));
  return 1'000'000;
}


// Zipf over n ranks with exponent 1.
class Zipf {
 public:
  explicit Zipf(size_t n) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / static_cast<double>(i + 1));
    for (double& c : cdf_) c /= sum;
  }
  size_t operator()(std::mt19937_64& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

struct Data {
  // Removed after the store closes.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_bench_store(dir.path(), kMapSize);
  std::vector<std::string> authors;  // hex
  std::vector<std::string> topics;
  std::vector<std::array<uint8_t, 32>> ids;
  uint32_t base = 0, span = 0;
  Zipf author_rank{kAuthors}, topic_rank{kTopics};
  bool merged = false;
};

Data& data() {
  static std::unique_ptr<Data> d = [] {
    auto d = std::make_unique<Data>();
    std::mt19937_64 rng(42);
    for (size_t i = 0; i < kAuthors; ++i) {
      Event seed;
      seed.content = std::to_string(i);
      d->authors.push_back(to_hex(seed.compute_id()));
    }
    for (size_t i = 0; i < kTopics; ++i) d->topics.push_back("topic" + std::to_string(i));
    const size_t n = event_count();
    d->base = unix_now() - 40 * 86400;
    d->span = 30 * 86400;
    const std::string zero_sig(128, '0');
    const auto start = Clock::now();
    size_t i = 0;
    std::vector<uint64_t> removed;
    while (i < n) {
      WriteTxn w = or_die(d->store->begin_write(), "a write transaction");
      for (size_t end = std::min(n, i + kBatch); i < end; ++i) {
        Event e;
        e.pubkey = d->authors[d->author_rank(rng)];
        e.created_at = d->base + static_cast<uint32_t>(static_cast<uint64_t>(i) * d->span / n) + rng() % 60;
        const unsigned pick = rng() % 100;
        auto any_author = [&] { return d->authors[rng() % kAuthors]; };
        auto any_id = [&] { return d->ids.empty() ? std::string(64, 'a') : to_hex(d->ids[rng() % d->ids.size()]); };
        if (pick < 60) {
          e.kind = 1;
          if (rng() % 2) e.tags.push_back({"t", d->topics[d->topic_rank(rng)]});
          if (rng() % 10 < 3) e.tags.push_back({"p", any_author()});
          if (rng() % 10 < 2) e.tags.push_back({"e", any_id()});
          e.content = "a note " + std::to_string(i);
        } else if (pick < 80) {
          e.kind = 7;
          e.tags = {{"e", any_id()}, {"p", any_author()}};
          e.content = "+";
        } else if (pick < 88) {
          e.kind = 6;
          e.tags = {{"e", any_id()}, {"p", any_author()}};
        } else if (pick < 92) {
          e.kind = 0;
          e.content = "{\"name\":\"x" + std::to_string(i) + "\"}";
        } else if (pick < 95) {
          e.kind = 3;
          for (int k = 0; k < 5; ++k) e.tags.push_back({"p", any_author()});
        } else {
          e.kind = 30023;
          e.tags = {{"d", "slug" + std::to_string(rng() % 5)}, {"t", d->topics[d->topic_rank(rng)]}};
          e.content = "an article " + std::to_string(i);
        }
        const auto id = e.compute_id();
        e.id = to_hex(id);
        e.sig = zero_sig;
        d->ids.push_back(id);
        const Bytes record = Record::encode(e, kNoAnalysis);
        if (d->store->insert(w, record, nullptr, unix_now(), removed).code == InsertOutcome::error) std::abort();
      }
      or_die(w.commit(), "a commit");
      // The last part stays in the memtable's layers.
      if (i <= n - kInLayers) or_die(d->store->memtable().merge_all(*d->store->envs, d->store->tables), "a merge");
    }
    // As the writer's forget phase does: the records of trimmed versions go.
    or_die(d->store->remove_records_turn(), "forgetting");
    std::fprintf(stderr, "query_bench: %zu events stored in %.1fs, the last %zu in memtable layers\n", n,
                 seconds(Clock::now() - start), kInLayers);
    return d;
  }();
  return *d;
}

// The store with everything merged (from then on).
Data& merged_data() {
  Data& d = data();
  if (!d.merged) {
    const auto start = Clock::now();
    or_die(d.store->memtable().merge_all(*d.store->envs, d.store->tables), "a merge");
    d.merged = true;
    std::fprintf(stderr, "query_bench: the layers merged in %.1fs\n", seconds(Clock::now() - start));
  }
  return d;
}

enum Shape { kAuthor, kAuthorKind, kKind, kTag, kTagKind, kWindow, kIds, kBroad };
const char* const kShapeNames[] = {"author", "author+kind", "kind", "tag", "tag+kind", "since/until", "100 ids", "broad"};

// The i-th filter of a shape, drawn from the data's own distributions.
Filter make_filter(Data& d, Shape shape, std::mt19937_64& rng) {
  const std::string author = d.authors[d.author_rank(rng)];
  const std::string topic = d.topics[d.topic_rank(rng)];
  switch (shape) {
    case kAuthor:
      return parse_filter(fmt::format(R"({{"authors":["{}"],"limit":{}}})", author, kLimit));
    case kAuthorKind:
      return parse_filter(fmt::format(R"({{"authors":["{}"],"kinds":[1],"limit":{}}})", author, kLimit));
    case kKind: {
      static const uint16_t kinds[] = {1, 7, 6, 0, 3, 30023};
      return parse_filter(fmt::format(R"({{"kinds":[{}],"limit":{}}})", kinds[rng() % 6], kLimit));
    }
    case kTag:
      return parse_filter(fmt::format(R"({{"#t":["{}"],"limit":{}}})", topic, kLimit));
    case kTagKind:
      return parse_filter(fmt::format(R"({{"#t":["{}"],"kinds":[1],"limit":{}}})", topic, kLimit));
    case kWindow: {
      const uint32_t since = d.base + static_cast<uint32_t>(rng() % d.span);
      return parse_filter(fmt::format(R"({{"since":{},"until":{},"limit":{}}})", since, since + 3600, kLimit));
    }
    case kIds: {
      std::string ids;
      for (int i = 0; i < 100; ++i) ids += fmt::format("{}\"{}\"", i ? "," : "", to_hex(d.ids[rng() % d.ids.size()]));
      return parse_filter(fmt::format(R"({{"ids":[{}],"limit":{}}})", ids, kLimit));
    }
    case kBroad:
      return parse_filter(fmt::format(R"({{"limit":{}}})", kLimit));
  }
  std::abort();
}

// The floor: the plan's keys walked in LMDB alone, newest first (MDB_PREV_DUP
// from the last value), each key until the limit, every record read; or for
// ids, each id's seq and record looked up.
size_t lmdb_floor(Data& d, Txn& txn, const Filter& f) {
  const Tables& t = d.store->tables;
  size_t read = 0;
  auto read_record = [&](uint64_t seq) {
    auto r = txn.get(t.events, key_view(native_key(seq)));
    if (r && *r) ++read;
  };
  if (f.ids) {
    for (const auto& id : *f.ids) {
      auto v = txn.get(t.ids, std::string_view(reinterpret_cast<const char*>(id.data()), 32));
      if (v && *v) read_record(read_u64be(**v).value_or(0));
    }
    return read;
  }
  QueryPlan plan = or_die(run_filter_plan(*d.store, txn, f), "a plan");
  for (const std::string& key : plan.keys) {
    auto c = or_die(txn.open_cursor(plan.table), "a cursor");
    auto r = c.set_key(key);
    if (r && *r) r = c.get(MDB_LAST_DUP);
    for (uint64_t n = 0; r && *r && n < kLimit; ++n) {
      read_record(load_seq48((*r)->value.data() + 4));
      r = c.get(MDB_PREV_DUP);
    }
  }
  return read;
}

// The reference: every record of `events` tested against the filter.
size_t brute_force(Data& d, Txn& txn, const Filter& f) {
  size_t hits = 0;
  auto c = or_die(txn.open_cursor(d.store->tables.events), "a cursor");
  for (auto r = c.first(); r && *r; r = c.next()) {
    auto v = Record::decode_header((*r)->value);
    if (v && f.matches(*v)) ++hits;
  }
  return hits;
}

void run_shape(benchmark::State& state, Data& d) {
  const Shape shape = static_cast<Shape>(state.range(0));
  state.SetLabel(kShapeNames[shape]);
  std::mt19937_64 rng(7 + shape);
  std::vector<Filter> filters;
  for (int i = 0; i < kQueries; ++i) filters.push_back(make_filter(d, shape, rng));
  for (auto _ : state) {
    std::vector<double> took, floor;
    uint64_t sent = 0, examined = 0;
    const uint64_t examined_before = query_counters().events_examined.load();
    for (const Filter& f : filters) {
      Txn txn = or_die(d.store->begin_read(), "a read");
      const auto t0 = Clock::now();
      auto results = or_die(run_filter_query(*d.store, txn, f, kLimit, CancelToken()), "a query");
      took.push_back(seconds(Clock::now() - t0));
      sent += results.size();
      benchmark::DoNotOptimize(results.data());
    }
    examined = query_counters().events_examined.load() - examined_before;
    for (const Filter& f : filters) {
      Txn txn = or_die(d.store->begin_read(), "a read");
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(lmdb_floor(d, txn, f));
      floor.push_back(seconds(Clock::now() - t0));
    }
    std::vector<double> brute;
    for (int i = 0; i < kBruteRuns; ++i) {
      Txn txn = or_die(d.store->begin_read(), "a read");
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(brute_force(d, txn, filters[static_cast<size_t>(i)]));
      brute.push_back(seconds(Clock::now() - t0));
    }
    state.counters["p50_us"] = quantile_us(took, 0.5);
    state.counters["p99_us"] = quantile_us(took, 0.99);
    state.counters["floor_p50_us"] = quantile_us(floor, 0.5);
    state.counters["floor_p99_us"] = quantile_us(floor, 0.99);
    state.counters["brute_p50_ms"] = quantile_us(brute, 0.5) / 1e3;
    state.counters["sent_per_query"] = static_cast<double>(sent) / kQueries;
    // The ids route examines nothing through the walk.
    state.counters["examined_per_sent"] = sent ? static_cast<double>(examined) / static_cast<double>(sent) : 0;
  }
}

void BM_FilterLayered(benchmark::State& state) { run_shape(state, data()); }
void BM_FilterMerged(benchmark::State& state) { run_shape(state, merged_data()); }
// The layered runs first: merging is one way.
BENCHMARK(BM_FilterLayered)->ArgName("shape")->DenseRange(kAuthor, kBroad)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FilterMerged)->ArgName("shape")->DenseRange(kAuthor, kBroad)->Iterations(1)->Unit(benchmark::kMillisecond);

// Planning alone for 5000 authors of one kind (5000 author_kinds keys
// counted), beside counting the same keys' values by hand as the floor.
void BM_Plan5000Authors(benchmark::State& state) {
  Data& d = merged_data();
  std::string authors;
  for (int i = 0; i < 5000; ++i) authors += fmt::format("{}\"{}\"", i ? "," : "", d.authors[static_cast<size_t>(i)]);
  const Filter f = parse_filter(fmt::format(R"({{"authors":[{}],"kinds":[1]}})", authors));
  Txn txn = or_die(d.store->begin_read(), "a read");
  double floor = 0;
  {
    const auto t0 = Clock::now();
    for (const auto& a : *f.authors) {
      auto c = or_die(txn.open_cursor(d.store->tables.author_kinds), "a cursor");
      auto r = c.set_key(author_kind_key(a.data(), 1));
      size_t n = 0;
      if (r && *r) mdb_cursor_count(c.raw(), &n);
      benchmark::DoNotOptimize(n);
    }
    floor = seconds(Clock::now() - t0);
  }
  for (auto _ : state) {
    QueryPlan p = or_die(run_filter_plan(*d.store, txn, f), "a plan");
    benchmark::DoNotOptimize(p.keys.data());
  }
  state.counters["lmdb_counts_floor_us"] = floor * 1e6;
}
BENCHMARK(BM_Plan5000Authors)->Unit(benchmark::kMicrosecond);

// Distinct filters of a shape, so that a first pass over them renders every
// result once: authors down the ranks, every topic, disjoint hour windows.
std::vector<Filter> distinct_req_filters(Data& d, Shape shape) {
  std::vector<Filter> out;
  switch (shape) {
    case kAuthor:
      for (size_t i = 0; i < static_cast<size_t>(kQueries); ++i)
        out.push_back(parse_filter(fmt::format(R"({{"authors":["{}"],"limit":{}}})", d.authors[i * 3], kLimit)));
      break;
    case kTag:
      for (size_t i = 0; i < kTopics; ++i)
        out.push_back(parse_filter(fmt::format(R"({{"#t":["{}"],"limit":{}}})", d.topics[i], kLimit)));
      break;
    case kWindow:
      for (uint32_t i = 0; i < static_cast<uint32_t>(kQueries); ++i) {
        const uint32_t since = d.base + i * (d.span / static_cast<uint32_t>(kQueries));
        out.push_back(parse_filter(fmt::format(R"({{"since":{},"until":{},"limit":{}}})", since, since + 3599, kLimit)));
      }
      break;
    default:
      std::abort();
  }
  return out;
}

void BM_ReqJsonCache(benchmark::State& state) {
  Data& d = merged_data();
  const Shape shape = static_cast<Shape>(state.range(0));
  state.SetLabel(kShapeNames[shape]);
  const std::vector<Filter> filters = distinct_req_filters(d, shape);
  for (auto _ : state) {
    // A handle of its own over the merged environments: its JSON cache starts empty.
    Store store(d.store->envs, d.store->tables, d.store->events_env);
    // 0: the walk alone; 1: every result rendered and cached; 2: from the cache.
    std::vector<double> took[3];
    uint64_t sent = 0, held = 0, bytes = 0;
    for (int pass = 0; pass < 3; ++pass) {
      for (const Filter& f : filters) {
        Txn txn = or_die(store.begin_read(), "a read");
        const auto t0 = Clock::now();
        QueryPlan plan = or_die(run_filter_plan(store, txn, f), "a plan");
        ReqRun run = or_die(run_req_filter(store, txn, f, plan, kLimit, kFilterExamineBudget, CancelToken()), "a run");
        sort_and_truncate_results(run.results, kLimit);
        if (pass == 0) {
          benchmark::DoNotOptimize(run.results.data());
        } else {
          for (QueryResult& r : run.results) {
            if (pass == 2) held += std::holds_alternative<std::shared_ptr<const JsonCacheEntry>>(r.body);
            EventJson json = event_json_cached(std::move(r), store, nullptr);
            if (json.json && pass == 2) bytes += json.json->size();
            if (pass == 2) ++sent;
          }
        }
        took[pass].push_back(seconds(Clock::now() - t0));
      }
    }
    state.counters["walk_only_p50_us"] = quantile_us(took[0], 0.5);
    state.counters["miss_p50_us"] = quantile_us(took[1], 0.5);
    state.counters["miss_p99_us"] = quantile_us(took[1], 0.99);
    state.counters["hit_p50_us"] = quantile_us(took[2], 0.5);
    state.counters["hit_p99_us"] = quantile_us(took[2], 0.99);
    state.counters["sent_per_query"] = static_cast<double>(sent) / static_cast<double>(filters.size());
    // Below 1 when the second pass found entries evicted.
    state.counters["hit_share"] = sent ? static_cast<double>(held) / static_cast<double>(sent) : 0;
    state.counters["json_bytes_per_event"] = sent ? static_cast<double>(bytes) / static_cast<double>(sent) : 0;
  }
}
BENCHMARK(BM_ReqJsonCache)->ArgName("shape")->Arg(kAuthor)->Arg(kTag)->Arg(kWindow)->Iterations(1)->Unit(benchmark::kMillisecond);

// record_to_event_json over the newest 200,000 stored records, beside copying
// the rendered texts (the floor: what a cache hit leaves of the work).
void BM_RecordToEventJson(benchmark::State& state) {
  Data& d = merged_data();
  std::vector<std::string> records;
  {
    Txn txn = or_die(d.store->begin_read(), "a read");
    auto c = or_die(txn.open_cursor(d.store->tables.events), "a cursor");
    for (auto r = c.last(); r && *r && records.size() < 200'000; r = c.prev()) records.emplace_back((*r)->value);
  }
  std::vector<RecordView> views;
  for (const std::string& r : records)
    if (auto v = Record::decode_header(r)) views.push_back(*v);
  std::vector<std::string> rendered(views.size());
  // The copies go to a buffer already in memory, as an outgoing queue's is.
  std::string out;
  uint64_t bytes = 0;
  double render_s = 0, copy_s = 0;
  for (auto _ : state) {
    bytes = 0;
    auto t0 = Clock::now();
    for (size_t i = 0; i < views.size(); ++i) {
      rendered[i] = record_to_event_json(views[i]);
      bytes += rendered[i].size();
    }
    render_s = seconds(Clock::now() - t0);
    out.assign(bytes, ' ');
    out.clear();
    t0 = Clock::now();
    for (const std::string& j : rendered) out.append(j);
    benchmark::DoNotOptimize(out.data());
    copy_s = seconds(Clock::now() - t0);
  }
  state.counters["render_events_per_s"] = static_cast<double>(views.size()) / render_s;
  state.counters["render_mb_per_s"] = static_cast<double>(bytes) / 1e6 / render_s;
  state.counters["copy_floor_mb_per_s"] = static_cast<double>(bytes) / 1e6 / copy_s;
  state.counters["json_bytes_per_event"] = static_cast<double>(bytes) / static_cast<double>(views.size());
}
BENCHMARK(BM_RecordToEventJson)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
