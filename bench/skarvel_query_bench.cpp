// The query side's iteration: for_each over a constant-score bit set, and the
// union, at-least-2, intersection and exclusion forms over in-memory doc
// sets, each beside its floor, a brute-force pass over the same sorted
// vectors or words. Arguments: the segment's max_doc, then per-mille
// densities of the members.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <random>
#include <vector>

#include "skarvel/src/query/bitset_docset.h"
#include "skarvel/src/query/const_scorer.h"
#include "skarvel/src/query/exclusion.h"
#include "skarvel/src/query/intersection.h"
#include "skarvel/src/query/min_should_union.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/weight.h"
#include "skarvel/tests/support/vec_docset.h"

namespace {

using skarvel::DocId;
using Docs = std::vector<DocId>;
using Boxes = std::vector<std::unique_ptr<skarvel::Scorer>>;

Docs random_docs(uint32_t max_doc, int64_t per_mille, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Docs out;
  for (DocId d = 0; d < max_doc; ++d) {
    if (static_cast<int64_t>(rng() % 1000) < per_mille) out.push_back(d);
  }
  return out;
}

// Three members of densities a, b and c (per mille).
std::vector<Docs> three(const benchmark::State& state) {
  const auto max_doc = static_cast<uint32_t>(state.range(0));
  return {random_docs(max_doc, state.range(1), 1), random_docs(max_doc, state.range(2), 2),
          random_docs(max_doc, state.range(3), 3)};
}

Boxes boxes(const std::vector<Docs>& sets) {
  Boxes out;
  for (const Docs& d : sets) out.push_back(std::make_unique<skarvel::test::VecDocSet>(d));
  return out;
}

skarvel::BitSet bitset(uint32_t max_doc, const Docs& docs) {
  skarvel::BitSet set = skarvel::BitSet::with_max_value(max_doc);
  for (DocId d : docs) set.insert(d);
  return set;
}

void sized(benchmark::State& state, size_t matches) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * matches));
}

// A fresh constant scorer over the bit set each round, drained by `run`.
template <typename Run>
void const_bitset(benchmark::State& state, const Run& run) {
  const auto max_doc = static_cast<uint32_t>(state.range(0));
  const skarvel::BitSet set = bitset(max_doc, random_docs(max_doc, state.range(1), 1));
  for (auto _ : state) {
    skarvel::ConstScorer<skarvel::BitSetDocSet> scorer(skarvel::BitSetDocSet(set), 1.0f);
    benchmark::DoNotOptimize(run(scorer));
  }
  sized(state, set.len());
}

void BM_QueryConstBitSetForEach(benchmark::State& state) {
  const_bitset(state, [](skarvel::Scorer& scorer) {
    uint64_t sum = 0;
    skarvel::for_each_scorer(scorer, [&](DocId d, skarvel::Score s) { sum += d + static_cast<uint64_t>(s); });
    return sum;
  });
}

void BM_QueryConstBitSetForEachNoScore(benchmark::State& state) {
  const_bitset(state, [](skarvel::Scorer& scorer) {
    uint64_t sum = 0;
    skarvel::for_each_no_score_scorer(scorer, [&](std::span<const DocId> docs) {
      for (DocId d : docs) sum += d;
    });
    return sum;
  });
}

// The floor: the set bits read straight from a copy of the words.
void BM_QueryConstBitSetFloorWordScan(benchmark::State& state) {
  const auto max_doc = static_cast<uint32_t>(state.range(0));
  const skarvel::BitSet set = bitset(max_doc, random_docs(max_doc, state.range(1), 1));
  for (auto _ : state) {
    const skarvel::BitSet copy = set;
    uint64_t sum = 0;
    const auto& words = copy.tinysets();
    for (size_t w = 0; w < words.size(); ++w) {
      for (uint64_t bits = words[w].bits; bits != 0; bits &= bits - 1) sum += w * 64 + std::countr_zero(bits);
    }
    benchmark::DoNotOptimize(sum);
  }
  sized(state, set.len());
}

uint64_t drain(skarvel::Scorer& s) {
  uint64_t sum = 0;
  skarvel::for_each_scorer(s, [&](DocId d, skarvel::Score score) { sum += d + static_cast<uint64_t>(score); });
  return sum;
}

template <typename Combiner>
void min_should(benchmark::State& state, uint64_t minimum) {
  const auto sets = three(state);
  size_t matches = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Boxes members = boxes(sets);
    state.ResumeTiming();
    auto u = skarvel::MinShouldUnion<Combiner>::create(std::move(members), minimum, Combiner{});
    benchmark::DoNotOptimize(drain(*u));
  }
  std::vector<uint8_t> count(state.range(0));
  for (const Docs& d : sets) {
    for (DocId x : d) ++count[x];
  }
  for (uint8_t c : count) matches += c >= minimum ? 1 : 0;
  sized(state, matches);
}

void BM_QueryUnion(benchmark::State& state) { min_should<skarvel::SumCombiner>(state, 1); }
void BM_QueryAtLeastTwo(benchmark::State& state) { min_should<skarvel::SumCombiner>(state, 2); }

// The floor of the union: the members merged pairwise with std::set_union.
void BM_QueryUnionFloorMerge(benchmark::State& state) {
  const auto sets = three(state);
  size_t matches = 0;
  for (auto _ : state) {
    Docs ab, abc;
    std::set_union(sets[0].begin(), sets[0].end(), sets[1].begin(), sets[1].end(), std::back_inserter(ab));
    std::set_union(ab.begin(), ab.end(), sets[2].begin(), sets[2].end(), std::back_inserter(abc));
    matches = abc.size();
    benchmark::DoNotOptimize(abc.data());
  }
  sized(state, matches);
}

// The floor of at-least-2: a count per document, then a scan.
void BM_QueryAtLeastTwoFloorCount(benchmark::State& state) {
  const auto sets = three(state);
  size_t matches = 0;
  std::vector<uint8_t> count(state.range(0));
  for (auto _ : state) {
    std::fill(count.begin(), count.end(), 0);
    for (const Docs& d : sets) {
      for (DocId x : d) ++count[x];
    }
    Docs out;
    for (DocId d = 0; d < count.size(); ++d) {
      if (count[d] >= 2) out.push_back(d);
    }
    matches = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  sized(state, matches);
}

void BM_QueryIntersection(benchmark::State& state) {
  const auto sets = three(state);
  const auto max_doc = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Boxes members = boxes(sets);
    state.ResumeTiming();
    auto i = skarvel::intersect_scorers(std::move(members), max_doc);
    benchmark::DoNotOptimize(drain(*i));
  }
  sized(state, std::min({sets[0].size(), sets[1].size(), sets[2].size()}));
}

// The floor of the intersection: std::set_intersection, the smallest first.
void BM_QueryIntersectionFloorMerge(benchmark::State& state) {
  auto sets = three(state);
  std::sort(sets.begin(), sets.end(), [](const Docs& a, const Docs& b) { return a.size() < b.size(); });
  for (auto _ : state) {
    Docs ab, abc;
    std::set_intersection(sets[0].begin(), sets[0].end(), sets[1].begin(), sets[1].end(), std::back_inserter(ab));
    std::set_intersection(ab.begin(), ab.end(), sets[2].begin(), sets[2].end(), std::back_inserter(abc));
    benchmark::DoNotOptimize(abc.data());
  }
  sized(state, sets[0].size());
}

void BM_QueryExclusion(benchmark::State& state) {
  const auto sets = three(state);
  for (auto _ : state) {
    state.PauseTiming();
    Boxes members = boxes(sets);
    state.ResumeTiming();
    skarvel::ExcludeOne e(std::move(members[0]), std::move(members[1]));
    benchmark::DoNotOptimize(drain(e));
  }
  sized(state, sets[0].size());
}

// The floor of the exclusion: std::set_difference.
void BM_QueryExclusionFloorMerge(benchmark::State& state) {
  const auto sets = three(state);
  for (auto _ : state) {
    Docs out;
    std::set_difference(sets[0].begin(), sets[0].end(), sets[1].begin(), sets[1].end(), std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  }
  sized(state, sets[0].size());
}

// max_doc, then densities: dense, sparse, and one sparse member among dense ones.
void three_members(benchmark::internal::Benchmark* b) {
  for (int64_t max_doc : {int64_t{1} << 12, int64_t{1} << 20}) {
    b->Args({max_doc, 300, 300, 300});
    b->Args({max_doc, 5, 20, 50});
    b->Args({max_doc, 2, 500, 900});
  }
}

void one_member(benchmark::internal::Benchmark* b) {
  for (int64_t max_doc : {int64_t{1} << 12, int64_t{1} << 20}) {
    b->Args({max_doc, 10});
    b->Args({max_doc, 500});
  }
}

BENCHMARK(BM_QueryConstBitSetForEach)->Apply(one_member);
BENCHMARK(BM_QueryConstBitSetForEachNoScore)->Apply(one_member);
BENCHMARK(BM_QueryConstBitSetFloorWordScan)->Apply(one_member);
BENCHMARK(BM_QueryUnion)->Apply(three_members);
BENCHMARK(BM_QueryUnionFloorMerge)->Apply(three_members);
BENCHMARK(BM_QueryAtLeastTwo)->Apply(three_members);
BENCHMARK(BM_QueryAtLeastTwoFloorCount)->Apply(three_members);
BENCHMARK(BM_QueryIntersection)->Apply(three_members);
BENCHMARK(BM_QueryIntersectionFloorMerge)->Apply(three_members);
BENCHMARK(BM_QueryExclusion)->Apply(three_members);
BENCHMARK(BM_QueryExclusionFloorMerge)->Apply(three_members);

}  // namespace
