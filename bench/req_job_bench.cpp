// The stored part of small REQs on the shared store of generated events
// (query_store.h, merged): answered inline within the budget of 128 index
// entries (answer_inline) and by the query task's job (req_query_job, called
// on this thread: the blocking pool's hand-off is not in these figures).
// Each path runs over the same REQs on a store handle of its own, first with
// an empty JSON cache (every result rendered: miss), then again (hit);
// beside the floor of the same filters walked in LMDB alone, measured in the
// same run.
//
// Per shape: the share answered inline, the inline latency of the REQs it
// answered and the cost of a declined attempt, the job's latency over every
// REQ and over the REQs inline answered (the like-for-like comparison), the
// events sent per REQ and the events examined per event sent.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "query/counters.h"
#include "relay/protocol/req_job.h"
#include "relay/state.h"
#include "runtime/runtime.h"
#include "store/store.h"
#include "support/relay_state.h"
#include "query_store.h"

namespace {
namespace req_job_bench {

using namespace kavro;
using namespace kavro::bench;

constexpr int kReqs = 300;

enum ReqShape { kOneId, kTenIds, kAuthor, kAuthorKind, kTagKind, kAuthorTag, kAuthorAndIds };
const char* const kReqShapeNames[] = {"one id", "10 ids", "author, limit 50", "author+kind, limit 20",
                                      "tag+kind, limit 50", "author+tag, limit 50", "author + 5 ids"};

std::string some_ids(Data& d, std::mt19937_64& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += fmt::format("{}\"{}\"", i ? "," : "", to_hex(d.ids[rng() % d.ids.size()]));
  return out;
}

std::vector<Filter> make_req(Data& d, ReqShape shape, std::mt19937_64& rng) {
  const std::string author = d.authors[d.author_rank(rng)];
  const std::string topic = d.topics[d.topic_rank(rng)];
  switch (shape) {
    case kOneId:
      return {parse_filter(fmt::format(R"({{"ids":[{}]}})", some_ids(d, rng, 1)))};
    case kTenIds:
      return {parse_filter(fmt::format(R"({{"ids":[{}]}})", some_ids(d, rng, 10)))};
    case kAuthor:
      return {parse_filter(fmt::format(R"({{"authors":["{}"],"limit":50}})", author))};
    case kAuthorKind:
      return {parse_filter(fmt::format(R"({{"authors":["{}"],"kinds":[1],"limit":20}})", author))};
    case kTagKind:
      return {parse_filter(fmt::format(R"({{"#t":["{}"],"kinds":[1],"limit":50}})", topic))};
    case kAuthorTag:  // not an exact scan: it costs every entry under its key
      return {parse_filter(fmt::format(R"({{"authors":["{}"],"#t":["{}"],"limit":50}})", author, topic))};
    case kAuthorAndIds:
      return {parse_filter(fmt::format(R"({{"authors":["{}"],"limit":50}})", author)),
              parse_filter(fmt::format(R"({{"ids":[{}]}})", some_ids(d, rng, 5)))};
  }
  std::abort();
}

// A relay core over a store handle of its own: its JSON cache starts empty.
struct Reader {
  explicit Reader(Data& d, Runtime& rt)
      : store(d.store->envs, d.store->tables, d.store->events_env),
        relay(test::default_relay_settings(), rt, store, test::no_handlers(), 1) {}
  Store store;
  RelayState relay;
};

Runtime& runtime() {
  static std::unique_ptr<Runtime> rt = or_die(Runtime::build(), "a run time");
  return *rt;
}

void BM_ReqInlineVsJob(benchmark::State& state) {
  Data& d = merged_data();
  const ReqShape shape = static_cast<ReqShape>(state.range(0));
  state.SetLabel(kReqShapeNames[shape]);
  std::mt19937_64 rng(11 + shape);
  std::vector<std::vector<Filter>> reqs;
  for (int i = 0; i < kReqs; ++i) reqs.push_back(make_req(d, shape, rng));
  for (auto _ : state) {
    Reader quick(d, runtime()), task(d, runtime());
    // [0] miss, [1] hit.
    std::vector<double> inline_took[2], declined, job_took[2], job_inlineable[2], floor;
    std::vector<bool> answered(reqs.size(), false);
    uint64_t sent = 0, examined = 0;
    // The floor first, twice: the first round brings the pages both paths
    // read into memory, the second is measured.
    for (int round = 0; round < 2; ++round) {
      for (const std::vector<Filter>& req : reqs) {
        const auto t0 = Clock::now();
        Txn txn = or_die(d.store->begin_read(), "a read");
        size_t read = 0;
        for (const Filter& f : req) read += lmdb_floor(d, txn, f, f.limit.value_or(100));
        benchmark::DoNotOptimize(read);
        if (round == 1) floor.push_back(seconds(Clock::now() - t0));
      }
    }
    // Each REQ inline and by the job in turn, which one first alternating:
    // the second finds the pages and caches the first warmed.
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t i = 0; i < reqs.size(); ++i) {
        const auto by_inline = [&] {
          const auto t0 = Clock::now();
          std::optional<QueryOutcome> o = answer_inline(quick.relay, reqs[i], std::nullopt);
          const double took = seconds(Clock::now() - t0);
          if (o && !o->ok()) or_die(std::move(*o), "an inline answer");
          answered[i] = o.has_value();
          (o ? inline_took[pass] : declined).push_back(took);
        };
        const auto by_job = [&] {
          const uint64_t examined_before = query_counters().events_examined.load();
          SemaphorePermit permit = task.relay.queries.try_acquire();
          const auto t0 = Clock::now();
          ReqAnswer a =
              or_die(req_query_job(std::move(permit), task.relay, reqs[i], std::nullopt, CancelToken()), "a job");
          job_took[pass].push_back(seconds(Clock::now() - t0));
          if (pass == 0) {
            sent += a.events.size();
            examined += query_counters().events_examined.load() - examined_before;
          }
        };
        if ((i + static_cast<size_t>(pass)) % 2) {
          by_inline();
          by_job();
        } else {
          by_job();
          by_inline();
        }
        if (answered[i]) job_inlineable[pass].push_back(job_took[pass].back());
      }
    }
    state.counters["inline_share"] = static_cast<double>(inline_took[1].size()) / kReqs;
    state.counters["inline_miss_p50_us"] = quantile_us(inline_took[0], 0.5);
    state.counters["inline_miss_p99_us"] = quantile_us(inline_took[0], 0.99);
    state.counters["inline_hit_p50_us"] = quantile_us(inline_took[1], 0.5);
    state.counters["inline_hit_p99_us"] = quantile_us(inline_took[1], 0.99);
    state.counters["declined_p50_us"] = quantile_us(declined, 0.5);
    state.counters["job_miss_p50_us"] = quantile_us(job_took[0], 0.5);
    state.counters["job_miss_p99_us"] = quantile_us(job_took[0], 0.99);
    state.counters["job_hit_p50_us"] = quantile_us(job_took[1], 0.5);
    state.counters["job_hit_p99_us"] = quantile_us(job_took[1], 0.99);
    state.counters["job_hit_inlineable_p50_us"] = quantile_us(job_inlineable[1], 0.5);
    state.counters["floor_p50_us"] = quantile_us(floor, 0.5);
    state.counters["floor_p99_us"] = quantile_us(floor, 0.99);
    state.counters["sent_per_req"] = static_cast<double>(sent) / kReqs;
    state.counters["examined_per_sent"] = sent ? static_cast<double>(examined) / static_cast<double>(sent) : 0;
  }
}
// After the query benchmark's layered runs (registered first): this merges the store.
BENCHMARK(BM_ReqInlineVsJob)->ArgName("shape")->DenseRange(kOneId, kAuthorAndIds)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace req_job_bench
}  // namespace
