// The query side's iteration: for_each over a constant-score bit set, and the
// union, at-least-2, intersection and exclusion forms over in-memory doc
// sets, each beside its floor, a brute-force pass over the same sorted
// vectors or words. Arguments: the segment's max_doc, then per-mille
// densities of the members.
//
// Then one term written by the real writers into an in-memory segment, in
// every second document, its term frequencies Zipf-distributed and its
// documents of varied lengths: TermWeight::for_each beside a fill_buffer walk
// of its postings, and the pruned top-10 beside the exhaustive walk.
// SKARVEL_BENCH_DOCS sets the segment's max_doc (2,000,000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "skarvel/src/query/bitset_docset.h"
#include "skarvel/src/query/const_scorer.h"
#include "skarvel/src/query/exclusion.h"
#include "skarvel/src/query/intersection.h"
#include "skarvel/src/query/min_should_union.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/term_scorer.h"
#include "skarvel/src/query/term_weight.h"
#include "skarvel/src/query/weight.h"
#include "skarvel/tests/support/memory_segment.h"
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

constexpr skarvel::Field kBody = 0;
constexpr size_t kTopK = 10;

struct ZipfTerm {
  std::unique_ptr<skarvel::SegmentReader> segment;
  std::unique_ptr<skarvel::TermWeight> weight;
  uint32_t doc_freq = 0;
};

// Term frequencies 1..64 with P(tf) proportional to 1 / tf^1.2; each
// document's length is its tf plus 0..199 other tokens, so that the norms
// differ from block to block.
const ZipfTerm& zipf_term() {
  static const ZipfTerm t = [] {
    const char* env = std::getenv("SKARVEL_BENCH_DOCS");
    const uint32_t max_doc = env != nullptr ? static_cast<uint32_t>(std::strtoul(env, nullptr, 10)) : 2000000;
    std::mt19937_64 rng(5);
    std::vector<double> law;
    for (int tf = 1; tf <= 64; ++tf) law.push_back(1.0 / std::pow(tf, 1.2));
    std::discrete_distribution<uint32_t> tf_of(law.begin(), law.end());
    skarvel::test::MemorySegmentBuilder b(max_doc);
    b.add_field(kBody, skarvel::RecordOption::WithFreqs);
    ZipfTerm out;
    for (DocId d = 0; d < max_doc; ++d) {
      const uint32_t other = static_cast<uint32_t>(rng() % 200);
      if (rng() % 2 == 0) {
        const uint32_t tf = 1 + tf_of(rng);
        for (uint32_t p = 0; p < tf; ++p) b.add_token(d, kBody, "t", p);
        b.pad_to_length(d, kBody, tf + other);
        ++out.doc_freq;
      } else {
        b.pad_to_length(d, kBody, 1 + other);
      }
    }
    out.segment = std::make_unique<skarvel::SegmentReader>(b.build());
    auto index = out.segment->inverted_index(kBody);
    if (!index.ok()) std::abort();
    out.weight = std::make_unique<skarvel::TermWeight>(
        skarvel::Term::from_text(kBody, "t"),
        skarvel::Bm25Weight::for_one_term(out.doc_freq, max_doc, (*index)->segment_average_fieldnorm()), true,
        skarvel::RecordOption::WithFreqs);
    return out;
  }();
  return t;
}

void per_term_doc(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * zipf_term().doc_freq));
}

// Every document of the term scored, the scorer built from the segment each round.
void BM_TermScorerForEach(benchmark::State& state) {
  const ZipfTerm& t = zipf_term();
  for (auto _ : state) {
    double sum = 0;
    if (!t.weight->for_each(*t.segment, [&](DocId, skarvel::Score s) { sum += s; }).ok()) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  per_term_doc(state);
}

// The floor of for_each: the same postings, frequencies decoded, walked with
// fill_buffer and not scored.
void BM_TermScorerForEachFloorFillBuffer(benchmark::State& state) {
  const ZipfTerm& t = zipf_term();
  auto index = t.segment->inverted_index(kBody);
  if (!index.ok()) std::abort();
  auto info = (*index)->get_term_info("t");
  if (!info.ok() || !*info) std::abort();
  std::array<DocId, skarvel::COLLECT_BLOCK_BUFFER_LEN> buf;
  for (auto _ : state) {
    auto p = (*index)->read_postings_from_terminfo(**info, skarvel::RecordOption::WithFreqs);
    if (!p.ok()) std::abort();
    uint64_t sum = 0;
    size_t n;
    while ((n = p->fill_buffer(buf)) > 0) sum += buf[n - 1];
    benchmark::DoNotOptimize(sum);
  }
  per_term_doc(state);
}

// A 10-entry min-heap of scores; it returns the threshold a candidate must beat.
struct TopK {
  std::priority_queue<skarvel::Score, std::vector<skarvel::Score>, std::greater<>> heap;
  skarvel::Score offer(skarvel::Score s) {
    heap.push(s);
    if (heap.size() > kTopK) heap.pop();
    return heap.size() == kTopK ? heap.top() : 0.0f;
  }
};

// The pruned top-10 walk through the weight: the heap it leaves.
TopK pruned_top10(const ZipfTerm& t) {
  TopK top;
  if (!t.weight->for_each_pruning(0.0f, *t.segment, [&](DocId, skarvel::Score s) { return top.offer(s); }).ok()) {
    std::abort();
  }
  return top;
}

// The documents a pruned top-10 walk scores: for_each_pruning_term's own
// loop with a count of its score() calls, which the scorer can't report.
// The bounds a tail block's docs are scored for are not counted. Aborts
// unless it ends at the same 10th score as the real walk.
uint64_t scored_by_pruned_walk(const ZipfTerm& t) {
  auto boxed = t.weight->scorer(*t.segment, 1.0f);
  if (!boxed.ok()) std::abort();
  auto* scorer = dynamic_cast<skarvel::TermScorer*>(boxed->get());
  if (scorer == nullptr) std::abort();
  TopK top;
  skarvel::Score threshold = 0.0f;
  uint64_t scored = 0;
  for (DocId target = scorer->doc(); target != skarvel::TERMINATED;) {
    const skarvel::Score bound = scorer->block_max_score();
    const DocId last = scorer->last_doc_in_block();
    if (!(bound < threshold)) {
      for (DocId d = scorer->seek(target); d != skarvel::TERMINATED; d = scorer->advance()) {
        const skarvel::Score s = scorer->score();
        ++scored;
        if (threshold < s) threshold = top.offer(s);
        if (d == last) break;
      }
    }
    if (last == skarvel::TERMINATED || scorer->doc() == skarvel::TERMINATED) break;
    scorer->shallow_seek(last + 1);
    target = last + 1;
  }
  const TopK real = pruned_top10(t);
  if (top.heap.size() != kTopK || real.heap.size() != kTopK || top.heap.top() != real.heap.top()) std::abort();
  return scored;
}

// Counter scored_share: documents scored (score() calls of the walk) over the
// term's documents.
void BM_PrunedTop10Zipf(benchmark::State& state) {
  const ZipfTerm& t = zipf_term();
  for (auto _ : state) benchmark::DoNotOptimize(pruned_top10(t).heap.top());
  per_term_doc(state);
  state.counters["scored_share"] = static_cast<double>(scored_by_pruned_walk(t)) / static_cast<double>(t.doc_freq);
}

// The exhaustive top-10 over the same term: every document scored and offered.
void BM_PrunedTop10ZipfExhaustive(benchmark::State& state) {
  const ZipfTerm& t = zipf_term();
  for (auto _ : state) {
    TopK top;
    skarvel::Score threshold = 0.0f;
    if (!t.weight->for_each(*t.segment, [&](DocId, skarvel::Score s) {
           if (threshold < s) threshold = top.offer(s);
         }).ok()) {
      std::abort();
    }
    benchmark::DoNotOptimize(top.heap.top());
  }
  per_term_doc(state);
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
BENCHMARK(BM_TermScorerForEach);
BENCHMARK(BM_TermScorerForEachFloorFillBuffer);
BENCHMARK(BM_PrunedTop10Zipf);
BENCHMARK(BM_PrunedTop10ZipfExhaustive);

}  // namespace
