// Filter matches per second over encoded kind-1 notes: the fixed fields, a tag
// condition, and search words (which build and tokenize each note's search text).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "json/json.h"
#include "record/record.h"

namespace {
namespace filter_bench {

// Handed to each Filter::parse call through filter(); the three benchmark queries name none of
// these tags.
const std::vector<std::string> kIndexed = {"client", "content-warning", "proxy"};

// Returns n digits, not n bytes: 64 for an id or key, 128 for a signature. Each digit takes one
// draw, so a call added or moved changes all the data generated after it.
std::string hex(std::mt19937_64& rng, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

struct Corpus {
  std::vector<std::string> authors;
  std::vector<std::string> event_ids;
  std::vector<kavro::Bytes> records;
  std::vector<kavro::RecordView> views;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    // The fixed seed, with plain remainders instead of library distributions, gives the same
    // corpus on each run.
    std::mt19937_64 rng(7);
    static const char* words[] = {"nostr", "relay", "cat", "dog", "coffee", "morning", "zap", "bitcoin",
                                  "photo", "music", "hello", "world", "today", "news", "art", "code"};
    for (int i = 0; i < 50; ++i) c.authors.push_back(hex(rng, 64));
    for (int i = 0; i < 200; ++i) c.event_ids.push_back(hex(rng, 64));
    for (int i = 0; i < 2000; ++i) {
      kavro::Event ev;
      ev.id = hex(rng, 64);
      ev.pubkey = c.authors[rng() % c.authors.size()];
      ev.sig = hex(rng, 128);
      ev.created_at = 1700000000 + static_cast<uint64_t>(i);
      ev.kind = 1;
      // The count, 0 to 4, is drawn once in the initializer; drawn in the condition it would
      // change on each pass.
      for (int t = 0, n = static_cast<int>(rng() % 5); t < n; ++t)
        ev.tags.push_back({"e", c.event_ids[rng() % c.event_ids.size()]});
      ev.tags.push_back({"p", c.authors[rng() % c.authors.size()]});
      ev.tags.push_back({"t", words[rng() % 16]});
      for (int w = 0, n = 8 + static_cast<int>(rng() % 30); w < n; ++w) {
        if (w) ev.content += ' ';
        ev.content += words[rng() % 16];
      }
      c.records.push_back(kavro::Record::encode(ev, kavro::kNoAnalysis));
    }
    // Views are decoded only once records has stopped growing, so no reallocation moves a record
    // that already has a view.
    for (const auto& r : c.records) c.views.push_back(*kavro::Record::decode_header(r));
    return c;
  }();
  return c;
}

kavro::Filter filter(const std::string& text) {
  return kavro::Filter::parse(*kavro::json::parse(text), kIndexed, ~uint64_t{0}).value();
}

// The corpus is built and the filter parsed before the loop, so neither is timed. One iteration is
// one match, wrapping round after the last view.
void run(benchmark::State& state, const kavro::Filter& f) {
  const auto& views = corpus().views;
  size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += f.matches(views[i]);
    if (++i == views.size()) i = 0;
  }
  // Using the sum keeps the compiler from dropping the matches as dead code.
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Each note is kind 1, so only the authors reject: 3 of 50 match, about 6% of the notes.
void BM_MatchKindsAuthors(benchmark::State& state) {
  const auto& c = corpus();
  run(state, filter(R"({"kinds":[1,6,7],"authors":[")" + c.authors[0] + R"(",")" + c.authors[1] + R"(",")" +
                    c.authors[2] + "\"]}"));
}
BENCHMARK(BM_MatchKindsAuthors);

// A note has two "e" tags on average, each hitting one of 3 in 200 ids, so about 3% of the notes
// match.
void BM_MatchTagThreeValues(benchmark::State& state) {
  const auto& c = corpus();
  run(state, filter(R"({"#e":[")" + c.event_ids[0] + R"(",")" + c.event_ids[1] + R"(",")" + c.event_ids[2] +
                    "\"]}"));
}
BENCHMARK(BM_MatchTagThreeValues);

void BM_MatchSearchTwoTerms(benchmark::State& state) {
  run(state, filter(R"({"kinds":[1],"search":"coffee morning"})"));
}
BENCHMARK(BM_MatchSearchTwoTerms);

}  // namespace filter_bench
}  // namespace
