// Queued deletions as readers pay for them: PendingMatcher::hides per record
// with 0, 1 and 100 deletions queued, every record below their watermarks
// (past the one comparison that settles a record newer than all of them).
// Floor: decoding the record's header, which every reader does before it asks.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "deletion/pending/pending_deletion.h"
#include "event/event.h"
#include "filter/filter.h"
#include "json/json.h"
#include "record/record.h"
#include "record/tag_value.h"

namespace {
namespace purge_bench {

using kavro::Bytes32;

std::string hex(std::mt19937_64& rng, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

Bytes32 key32(const std::string& hex64) { return *kavro::parse_hex32(hex64); }

// Notes, reactions, gift wraps and long-form articles by 200 authors, seq i + 1.
struct Corpus {
  std::vector<std::string> authors;
  std::vector<std::string> ids;
  std::vector<kavro::Bytes> records;
  std::vector<kavro::RecordView> views;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(11);
    for (int i = 0; i < 200; ++i) c.authors.push_back(hex(rng, 64));
    for (int i = 0; i < 4096; ++i) {
      kavro::Event ev;
      ev.id = hex(rng, 64);
      ev.pubkey = c.authors[rng() % c.authors.size()];
      ev.sig = hex(rng, 128);
      ev.created_at = 1700000000 + static_cast<uint64_t>(i);
      const uint64_t pick = rng() % 20;
      if (pick == 0) {
        ev.kind = 1059;  // addressed to someone else in its p tag
        ev.tags.push_back({"p", c.authors[rng() % c.authors.size()]});
        ev.content = hex(rng, 200);
      } else if (pick == 1) {
        ev.kind = 30023;
        ev.tags.push_back({"d", "article-" + std::to_string(rng() % 8)});
        ev.content = "a long read";
      } else if (pick < 6) {
        ev.kind = 7;
        ev.tags.push_back({"e", c.ids.empty() ? hex(rng, 64) : c.ids[rng() % c.ids.size()]});
        ev.content = "+";
      } else {
        ev.kind = 1;
        ev.tags.push_back({"p", c.authors[rng() % c.authors.size()]});
        ev.content = "hello from the relay benchmark";
      }
      c.ids.push_back(ev.id);
      c.records.push_back(kavro::Record::encode(ev, kavro::kNoAnalysis));
    }
    for (const auto& r : c.records) c.views.push_back(*kavro::Record::decode_header(r));
    return c;
  }();
  return c;
}

kavro::Filter filter(const std::string& text) {
  return kavro::Filter::parse(*kavro::json::parse(text), {}, ~uint64_t{0}).value();
}

// n deletions as a relay sees them queued: mostly NIP-09 deletions of a few
// of their author's events, with requests to vanish, picked sets and filters
// among them.
std::shared_ptr<const kavro::PendingMatcher> queued(size_t n) {
  const Corpus& c = corpus();
  std::mt19937_64 rng(5);
  const uint64_t watermark = c.records.size() + 1;
  std::vector<std::shared_ptr<const kavro::Spec>> specs;
  for (size_t i = 0; i < n; ++i) {
    kavro::Spec spec;
    spec.id = i + 1;
    spec.watermark = watermark;
    const std::string& author = c.authors[rng() % c.authors.size()];
    if (i % 10 == 9) {
      spec.target = kavro::VanishTarget{key32(author), 1700001000};
    } else if (i % 25 == 12) {
      kavro::SeqSet picked;
      for (int k = 0; k < 1000; ++k) picked.insert(1 + rng() % c.records.size());
      spec.target = kavro::SeqsTarget(std::move(picked));
    } else if (i % 25 == 24) {
      kavro::FilterTarget t;
      t.filter = filter(R"({"kinds":[7],"authors":[")" + author + "\"]}");
      spec.target = std::move(t);
    } else {
      kavro::DeletionTarget t;
      t.author = key32(author);
      t.until = 1700000000 + static_cast<uint32_t>(c.records.size());
      for (int k = 0; k < 3; ++k) t.ids.push_back(key32(c.ids[rng() % c.ids.size()]));
      std::sort(t.ids.begin(), t.ids.end());
      t.ids.erase(std::unique(t.ids.begin(), t.ids.end()), t.ids.end());
      spec.target = std::move(t);
    }
    specs.push_back(std::make_shared<const kavro::Spec>(std::move(spec)));
  }
  return kavro::PendingMatcher::build(std::move(specs));
}

void BM_Hides(benchmark::State& state) {
  const Corpus& c = corpus();
  const auto matcher = queued(static_cast<size_t>(state.range(0)));
  size_t i = 0, hidden = 0;
  for (auto _ : state) {
    hidden += matcher->hides(i + 1, c.views[i]);
    if (++i == c.views.size()) i = 0;
  }
  benchmark::DoNotOptimize(hidden);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Hides)->Arg(0)->Arg(1)->Arg(100);

void BM_HidesFloor_DecodeHeader(benchmark::State& state) {
  const Corpus& c = corpus();
  size_t i = 0, kinds = 0;
  for (auto _ : state) {
    auto view = kavro::Record::decode_header(c.records[i]);
    kinds += view->kind();
    if (++i == c.records.size()) i = 0;
  }
  benchmark::DoNotOptimize(kinds);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HidesFloor_DecodeHeader);

}  // namespace purge_bench
}  // namespace
