// Live fan-out: what matching one new event costs a monitor thread against 1k,
// 10k and 100k registered filters (by author, kind, "t" and "p" tags, and a few
// All), beside the reference of testing every registered filter in turn.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "json/json.h"
#include "record/record.h"
#include "relay/live/live_index.h"

namespace {
namespace live_bench {

// Takes one draw from rng per digit, so changing a length shifts every value drawn after it.
std::string hex(std::mt19937_64& rng, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

struct Fixture {
  std::vector<std::string> authors;
  std::vector<kavro::Bytes> records;
  std::vector<kavro::RecordView> views;
  std::vector<kavro::Filter> filters;  // what was registered, for the reference
  kavro::ShardIndex index;
};

const char* const kWords[] = {"nostr", "relay", "cat", "dog", "coffee", "zap", "bitcoin", "art"};

// The fixed seed makes two builds of the same size draw the same authors, events and filters, so
// runs can be compared.
std::unique_ptr<Fixture> build(size_t n_filters) {
  auto f = std::make_unique<Fixture>();
  std::mt19937_64 rng(11);
  for (int i = 0; i < 5000; ++i) f->authors.push_back(hex(rng, 64));
  for (int i = 0; i < 1000; ++i) {
    kavro::Event ev;
    ev.id = hex(rng, 64);
    ev.pubkey = f->authors[rng() % f->authors.size()];
    ev.sig = hex(rng, 128);
    ev.created_at = 1700000000 + static_cast<uint64_t>(i);
    // About a quarter of the events are kind 7 and the rest kind 1, the two kinds that the tag
    // filters below ask for.
    ev.kind = rng() % 4 == 0 ? 7 : 1;
    ev.tags.push_back({"p", f->authors[rng() % f->authors.size()]});
    ev.tags.push_back({"t", kWords[rng() % 8]});
    ev.content = "hello live world";
    f->records.push_back(kavro::Record::encode(ev, kavro::kNoAnalysis));
  }
  // Waits until records has stopped growing, so no view is taken of an element that a later
  // push_back would move.
  for (const auto& r : f->records) f->views.push_back(*kavro::Record::decode_header(r));
  // With 1000 filters this gives 101 connections, and i % conns below deals each of them 9 or 10
  // subscriptions.
  const uint64_t conns = 1 + n_filters / 10;
  for (uint64_t c = 0; c < conns; ++c) {
    f->index.add_connection(c, kavro::ConnectionEntry{std::make_shared<kavro::LiveInbox>(), kavro::kLiveInboxLimit,
                                                      nullptr, {}});
  }
  for (size_t i = 0; i < n_filters; ++i) {
    std::string text;
    // Out of 1000 draws, about 400 filters go by author, 300 by kind 7 and "p", 200 by kind 1 and
    // "t", 99 by a kind alone and 1 has no condition.
    const uint64_t shape = rng() % 1000;
    if (shape < 400) {
      text = R"({"authors":[")" + f->authors[rng() % f->authors.size()] + R"("]})";
    } else if (shape < 700) {
      text = R"({"kinds":[7],"#p":[")" + f->authors[rng() % f->authors.size()] + R"("]})";
    } else if (shape < 900) {
      // The second value, x0 to x499, is carried by no event here, so such a filter can match only
      // through its word.
      text = R"({"kinds":[1],"#t":[")" + std::string(kWords[rng() % 8]) + "\"," + "\"x" + std::to_string(rng() % 500) + R"("]})";
    } else if (shape < 999) {
      // Kinds 30000 to 30099 occur in no event built above; these filters add to the index's size
      // but not to the deliveries.
      text = R"({"kinds":[)" + std::to_string(30000 + rng() % 100) + "]}";
    } else {
      text = "{}";
    }
    kavro::Filter filter = std::move(kavro::Filter::parse(*kavro::json::parse(text), {}, 1000)).value();
    // The original is moved into the index next, so the reference benchmark needs its own copy of
    // the same filter.
    f->filters.push_back(filter.clone());
    std::vector<kavro::Filter> one;
    one.push_back(std::move(filter));
    f->index.register_subscription(i % conns, std::make_shared<const std::string>("s" + std::to_string(i)),
                                   std::move(one), kavro::Visibility{});
  }
  return f;
}

// Builds each size once and keeps it until exit, because the library may call a benchmark function
// several times and both benchmarks use the same sizes. The unique_ptr keeps a returned reference
// good when the vector grows.
const Fixture& fixture(size_t n) {
  static std::vector<std::pair<size_t, std::unique_ptr<Fixture>>> built;
  for (auto& [k, f] : built) {
    if (k == n) return *f;
  }
  built.emplace_back(n, build(n));
  return *built.back().second;
}

void BM_LiveIndexMatch(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  // Shared by all iterations, so its buffers can be reused; after each call the loop reads from it
  // how many candidates that event had.
  kavro::MatchScratch scratch;
  size_t i = 0, delivered = 0, candidates = 0;
  for (auto _ : state) {
    f.index.for_each_match(f.views[i++ % f.views.size()], scratch,
                           [&](const kavro::LiveFilter&, const kavro::ConnectionEntry&) { ++delivered; });
    candidates += scratch.candidates.size();
  }
  state.counters["deliveries_per_event"] = benchmark::Counter(static_cast<double>(delivered) / state.iterations());
  // Compared with deliveries_per_event, this shows how many filters were looked at for each one
  // that matched.
  state.counters["candidates_per_event"] = benchmark::Counter(static_cast<double>(candidates) / state.iterations());
}
BENCHMARK(BM_LiveIndexMatch)->Arg(1000)->Arg(10000)->Arg(100000);

// The reference: every registered filter tested against the event.
void BM_LiveEveryFilterReference(benchmark::State& state) {
  // Uses the same fixture and walks its events in the same order as BM_LiveIndexMatch, so the two
  // times compare like with like.
  const Fixture& f = fixture(static_cast<size_t>(state.range(0)));
  size_t i = 0, delivered = 0;
  for (auto _ : state) {
    const kavro::RecordView& v = f.views[i++ % f.views.size()];
    // Adds 1 for each match, and the total feeds the counter below, which gives the calls a used
    // result.
    for (const kavro::Filter& filter : f.filters) delivered += filter.matches(v);
  }
  state.counters["deliveries_per_event"] = benchmark::Counter(static_cast<double>(delivered) / state.iterations());
}
BENCHMARK(BM_LiveEveryFilterReference)->Arg(1000)->Arg(10000)->Arg(100000);

}  // namespace live_bench
}  // namespace
