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
#include "event/event.h"
#include "json/json.h"
#include "query/counters.h"
#include "query/query.h"
#include "query/req.h"
#include "record/event_json.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "tables/tables.h"
#include "query_store.h"

namespace {
namespace query_bench {

using namespace kavro;
using namespace kavro::bench;

constexpr uint64_t kLimit = 500;
constexpr int kQueries = 300;
constexpr int kBruteRuns = 3;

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
      benchmark::DoNotOptimize(lmdb_floor(d, txn, f, kLimit));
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

}  // namespace query_bench
}  // namespace
