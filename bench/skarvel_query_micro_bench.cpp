// The search path's parts over one in-memory segment written by the real
// writers, each beside its floor:
// - the buffered union of 16 term scorers, scored and not, beside the same
//   (doc, score) lists summed into a dense array and scanned;
// - the top 20 of a three-term union by block-WAND beside every document
//   of the union scored into the same buffer (counter scored_share: the
//   documents block-WAND scores over the union's);
// - a boolean weight's scorer assembly on the segment for a two-term OR, an
//   AND with a NOT, and a 16-term OR, beside the term scorers alone;
// - TopNBuffer's push of random scores in doc order beside a heap of top_n,
//   and one truncation beside copying the full buffer it truncates.
// SKARVEL_BENCH_DOCS sets the segment's max_doc (1,000,000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "skarvel/src/collector/top_n_buffer.h"
#include "skarvel/src/query/block_wand.h"
#include "skarvel/src/query/boolean_query.h"
#include "skarvel/src/query/buffered_union.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/query/term_scorer.h"
#include "skarvel/src/query/weight.h"
#include "skarvel/tests/support/memory_segment.h"
#include "skarvel/tests/support/segments_searcher.h"

namespace {

using skarvel::DocId;
using skarvel::Score;
using Scorers = std::vector<std::unique_ptr<skarvel::Scorer>>;

constexpr skarvel::Field kBody = 0;
constexpr size_t kTerms = 16;
constexpr size_t kTop = 20;

std::string term_name(size_t i) { return "t" + std::to_string(i); }

// Term i in a document with probability 0.3 / (i + 1), 1 to 8 times
// (fewer more likely); each document 1 to 60 tokens long beside them, so
// that norms and block maxima differ.
struct Corpus {
  skarvel::SegmentReader segment;
  std::unique_ptr<skarvel::test::SegmentsSearcher> searcher;
  // Each term's weight on the segment's statistics.
  std::vector<std::unique_ptr<skarvel::Weight>> weights;
};

// Built once and never freed: the searcher points at the segment.
const Corpus& corpus() {
  static const Corpus* c = [] {
    const char* env = std::getenv("SKARVEL_BENCH_DOCS");
    const uint32_t max_doc = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 1000000;
    std::mt19937_64 rng(11);
    std::discrete_distribution<uint32_t> tf_of({8, 4, 2, 1, 1, 1, 1, 1});
    skarvel::test::MemorySegmentBuilder b(max_doc);
    b.add_field(kBody, skarvel::RecordOption::WithFreqs);
    for (DocId d = 0; d < max_doc; ++d) {
      uint32_t pos = 0;
      for (size_t i = 0; i < kTerms; ++i) {
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= 0.3 / static_cast<double>(i + 1)) continue;
        for (uint32_t k = 1 + tf_of(rng); k > 0; --k) b.add_token(d, kBody, term_name(i), pos++);
      }
      b.pad_to_length(d, kBody, pos + 1 + static_cast<uint32_t>(rng() % 60));
    }
    auto* out = new Corpus{b.build(), nullptr, {}};
    out->searcher = std::make_unique<skarvel::test::SegmentsSearcher>(
        out->segment.schema(), std::vector<const skarvel::SegmentView*>{&out->segment});
    for (size_t i = 0; i < kTerms; ++i) {
      const skarvel::TermQuery q(skarvel::Term::from_text(kBody, term_name(i)), skarvel::RecordOption::WithFreqs);
      auto w = q.weight(skarvel::ScoringMode::enabled(*out->searcher));
      if (!w.ok()) std::abort();
      out->weights.push_back(std::move(*w));
    }
    return out;
  }();
  return *c;
}

// The term scorers of terms [0, n), fresh.
Scorers term_scorers(size_t n) {
  const Corpus& c = corpus();
  Scorers out;
  for (size_t i = 0; i < n; ++i) {
    auto s = c.weights[i]->scorer(c.segment, 1.0f);
    if (!s.ok()) std::abort();
    out.push_back(std::move(*s));
  }
  return out;
}

std::unique_ptr<skarvel::Query> term_query(size_t i) {
  return std::make_unique<skarvel::TermQuery>(skarvel::Term::from_text(kBody, term_name(i)),
                                              skarvel::RecordOption::WithFreqs);
}

// --- The 16-term buffered union ------------------------------------------

void BM_BufferedUnion16Terms(benchmark::State& state) {
  corpus();  // built before the clock runs
  size_t matches = 0;
  for (auto _ : state) {
    auto u = skarvel::SumUnionFactory().buffered_union(term_scorers(kTerms), corpus().segment.num_docs());
    double sum = 0;
    matches = 0;
    skarvel::for_each_scorer(*u, [&](DocId, Score s) {
      sum += s;
      ++matches;
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * matches));
}

void BM_BufferedUnion16TermsNoScore(benchmark::State& state) {
  corpus();  // built before the clock runs
  size_t matches = 0;
  for (auto _ : state) {
    auto u = skarvel::NoOpUnionFactory().buffered_union(term_scorers(kTerms), corpus().segment.num_docs());
    uint64_t sum = 0;
    matches = 0;
    skarvel::for_each_no_score_scorer(*u, [&](std::span<const DocId> docs) {
      for (DocId d : docs) sum += d;
      matches += docs.size();
    });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * matches));
}

// The floor: the 16 terms' (doc, score) lists, decoded and scored once
// beforehand, summed into a dense array and scanned.
void BM_BufferedUnion16TermsFloorDenseSum(benchmark::State& state) {
  std::vector<std::vector<std::pair<DocId, Score>>> lists(kTerms);
  {
    Scorers s = term_scorers(kTerms);
    for (size_t i = 0; i < kTerms; ++i)
      skarvel::for_each_scorer(*s[i], [&](DocId d, Score sc) { lists[i].emplace_back(d, sc); });
  }
  std::vector<float> dense(corpus().segment.max_doc());
  size_t matches = 0;
  for (auto _ : state) {
    std::fill(dense.begin(), dense.end(), 0.0f);
    for (const auto& l : lists)
      for (const auto& [d, sc] : l) dense[d] += sc;
    double sum = 0;
    matches = 0;
    for (float v : dense) {
      if (v != 0.0f) {
        sum += v;
        ++matches;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * matches));
}

// --- Block-WAND against exhaustive ---------------------------------------

// Terms 0, 3 and 7: a dense, a middling and a sparse one.
Scorers three_terms() {
  Scorers all = term_scorers(8);
  Scorers out;
  for (size_t i : {0, 3, 7}) out.push_back(std::move(all[i]));
  return out;
}

size_t union_size() {
  size_t n = 0;
  auto u = skarvel::NoOpUnionFactory().buffered_union(three_terms(), corpus().segment.num_docs());
  skarvel::for_each_no_score_scorer(*u, [&](std::span<const DocId> docs) { n += docs.size(); });
  return n;
}

void BM_BlockWandTop20(benchmark::State& state) {
  corpus();  // built before the clock runs
  skarvel::BlockWandStats stats;
  uint64_t runs = 0;
  for (auto _ : state) {
    skarvel::TopNBuffer<Score, DocId> buffer(kTop);
    const auto r = skarvel::block_wand(
        three_terms(), std::numeric_limits<Score>::lowest(),
        [&](DocId d, Score s) {
          buffer.push(s, d);
          return buffer.threshold().value_or(std::numeric_limits<Score>::lowest());
        },
        &stats);
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(std::move(buffer).into_top_n());
    ++runs;
  }
  const double n = static_cast<double>(union_size());
  state.counters["scored_share"] = static_cast<double>(stats.scored) / static_cast<double>(runs) / n;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Every document of the same union scored into the same buffer.
void BM_BlockWandTop20FloorExhaustive(benchmark::State& state) {
  corpus();  // built before the clock runs
  for (auto _ : state) {
    skarvel::TopNBuffer<Score, DocId> buffer(kTop);
    auto u = skarvel::SumUnionFactory().buffered_union(three_terms(), corpus().segment.num_docs());
    skarvel::for_each_scorer(*u, [&](DocId d, Score s) { buffer.push(s, d); });
    benchmark::DoNotOptimize(std::move(buffer).into_top_n());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * union_size()));
}

// --- Boolean assembly -----------------------------------------------------

// Argument 0: a two-term OR; 1: terms 0 and 1 without term 2; 2: a 16-term OR.
std::unique_ptr<skarvel::Query> assembly_query(int64_t which) {
  std::vector<skarvel::QueryClause> clauses;
  if (which == 1) {
    clauses.emplace_back(skarvel::Occur::Must, term_query(0));
    clauses.emplace_back(skarvel::Occur::Must, term_query(1));
    clauses.emplace_back(skarvel::Occur::MustNot, term_query(2));
  } else {
    for (size_t i = 0; i < (which == 0 ? 2 : kTerms); ++i) clauses.emplace_back(skarvel::Occur::Should, term_query(i));
  }
  return std::make_unique<skarvel::BooleanQuery>(std::move(clauses));
}

void BM_BooleanAssembly(benchmark::State& state) {
  const Corpus& c = corpus();
  auto weight = assembly_query(state.range(0))->weight(skarvel::ScoringMode::enabled(*c.searcher));
  if (!weight.ok()) std::abort();
  for (auto _ : state) {
    auto s = (*weight)->scorer(c.segment, 1.0f);
    if (!s.ok()) std::abort();
    benchmark::DoNotOptimize((*s)->doc());
  }
}

// The floor: the clauses' term scorers alone, built from their weights.
void BM_BooleanAssemblyFloorTermScorers(benchmark::State& state) {
  corpus();  // built before the clock runs
  const size_t n = state.range(0) == 0 ? 2 : state.range(0) == 1 ? 3 : kTerms;
  for (auto _ : state) benchmark::DoNotOptimize(term_scorers(n).back()->doc());
}

// --- TopNBuffer -----------------------------------------------------------

std::vector<Score> random_scores(size_t n) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<float> score(0, 20);
  std::vector<Score> out(n);
  for (Score& s : out) s = score(rng);
  return out;
}

constexpr size_t kPushes = 1 << 20;

// Argument: top_n. Every score pushed, doc ids in order, as a segment's walk
// without pruning pushes them.
void BM_TopNBufferPush(benchmark::State& state) {
  const std::vector<Score> scores = random_scores(kPushes);
  const auto top_n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    skarvel::TopNBuffer<Score, DocId> buffer(top_n);
    for (DocId d = 0; d < scores.size(); ++d) buffer.push(scores[d], d);
    benchmark::DoNotOptimize(std::move(buffer).into_top_n());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPushes));
}

// The floor: a min-heap of top_n scores.
void BM_TopNBufferPushFloorHeap(benchmark::State& state) {
  const std::vector<Score> scores = random_scores(kPushes);
  const auto top_n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::priority_queue<Score, std::vector<Score>, std::greater<>> heap;
    for (Score s : scores) {
      if (heap.size() < top_n) {
        heap.push(s);
      } else if (s > heap.top()) {
        heap.pop();
        heap.push(s);
      }
    }
    benchmark::DoNotOptimize(heap.top());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPushes));
}

// A buffer of top_n holding its room (2 x top_n) of random scores.
skarvel::TopNBuffer<Score, DocId> full_buffer(size_t top_n) {
  const std::vector<Score> scores = random_scores(2 * top_n);
  skarvel::TopNBuffer<Score, DocId> buffer(top_n);
  for (DocId d = 0; d < scores.size(); ++d) buffer.push(scores[d], d);
  return buffer;
}

// Argument: top_n. A copy of the full buffer, truncated.
void BM_TopNBufferTruncate(benchmark::State& state) {
  const auto full = full_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto b = full;
    benchmark::DoNotOptimize(b.truncate());
  }
}

// The floor: the copy alone.
void BM_TopNBufferTruncateFloorCopy(benchmark::State& state) {
  const auto full = full_buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto b = full;
    benchmark::DoNotOptimize(b.size());
  }
}

BENCHMARK(BM_BufferedUnion16Terms);
BENCHMARK(BM_BufferedUnion16TermsNoScore);
BENCHMARK(BM_BufferedUnion16TermsFloorDenseSum);
BENCHMARK(BM_BlockWandTop20);
BENCHMARK(BM_BlockWandTop20FloorExhaustive);
BENCHMARK(BM_BooleanAssembly)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_BooleanAssemblyFloorTermScorers)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_TopNBufferPush)->Arg(20)->Arg(1000);
BENCHMARK(BM_TopNBufferPushFloorHeap)->Arg(20)->Arg(1000);
BENCHMARK(BM_TopNBufferTruncate)->Arg(20)->Arg(1000);
BENCHMARK(BM_TopNBufferTruncateFloorCopy)->Arg(20)->Arg(1000);

}  // namespace
