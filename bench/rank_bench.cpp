// kavro-rank-bench: ranked REQs without words (top, hot and rising, limit
// 100, with and without distinct authors) on a store of generated notes with
// engagement, beside the same-run floor that scores every live candidate
// from its score record and sorts them; and the threaded scoring of every
// candidate on 8 threads against 1.
//
// Run by hand; --events sets the store's size (100000 by default), --runs the
// repetitions of each ranked REQ (100 by default; their p50 and p99 are
// printed) and of the threaded scoring (their median); the floor, much
// slower, is the median of at most 5 runs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/fail_point.h"
#include "base/unix_now.h"
#include "bench_args.h"
#include "query/ranked.h"
#include "rank/rank_kind.h"
#include "rank/score.h"
#include "rank/sorts.h"
#include "store/store.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/rank_fixture.h"
#include "support/test_store.h"

namespace {

using namespace kavro;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  uint64_t events = 100000;
  int runs = 100;
  bool scoring_only = false;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::Args args("kavro-rank-bench", "Ranked REQs beside their same-run floor, and the threaded scoring.");
  args.integer("--events", &o.events, "notes to store and rank").integer("--runs", &o.runs, "timed runs of each", 1);
  args.flag("--scoring-only", &o.scoring_only, "time the threaded scoring alone, not the ranked REQs");
  args.parse(argc, argv);
  return o;
}

// Milliseconds of each of `runs` calls of f, sorted.
template <typename F>
std::vector<double> times_ms(int runs, F&& f) {
  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(took.begin(), took.end());
  return took;
}

// The value at fraction p of sorted times (nearest rank).
double at(const std::vector<double>& sorted, double p) {
  const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

template <typename F>
double median_ms(int runs, F&& f) {
  return at(times_ms(runs, f), 0.5);
}

// Fails every further snapshot of the ranking threads: one thread scores all.
int one_thread(const char* where) { return std::strcmp(where, "rank.begin_read") == 0 ? 5 : 0; }

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("kavro-rank-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto store = open_test_store(dir, uint64_t{4} << 30);
  // The relay's stores have one, and the rising walk reads it.
  give_headers_file(*store, dir);
  const uint32_t now = unix_now();
  std::mt19937_64 rng(7);
  std::vector<std::string> authors;
  for (int i = 0; i < 200; ++i) authors.push_back(Author{}.hex());
  std::vector<uint64_t> seqs;
  for (uint64_t done = 0; done < o.events;) {
    std::vector<Bytes> batch;
    std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
    std::vector<int64_t> counts;
    for (; done < o.events && batch.size() < 10000; ++done) {
      const uint32_t created = now - static_cast<uint32_t>(rng() % (6 * 86400));
      batch.push_back(quick_record(authors[rng() % authors.size()], 1, created, {}, "note " + std::to_string(done)));
      std::array<uint8_t, 32> id;
      std::copy_n(view_of(batch.back()).id(), 32, id.begin());
      const int64_t count = 1000 * static_cast<int64_t>(1 + rng() % 50);
      counts.push_back(count);
      scores.emplace_back(id, score_record(count));
    }
    const auto stored = store_records(*store, batch, now);
    std::vector<RankedRow> rows;
    for (size_t i = 0; i < stored.size(); ++i) {
      const RecordView v = view_of(batch[i]);
      rows.push_back({0, 1, static_cast<uint64_t>(counts[i]), stored[i]});
      rows.push_back({1, 1, score_key(hot_score(v.created_at(), 86400, static_cast<double>(counts[i]))), stored[i]});
    }
    put_scores(*store, scores);
    put_ranked(*store, rows);
    seqs.insert(seqs.end(), stored.begin(), stored.end());
  }
  std::printf("%llu notes by %zu authors\n", static_cast<unsigned long long>(o.events), authors.size());

  Txn txn = must(store->begin_read());
  for (const char* sort : {"top", "hot", "rising"}) {
    if (o.scoring_only) break;
    const RankKind kind = rank_kind_of(sort == std::string("top")   ? Sort::Top
                                       : sort == std::string("hot") ? Sort::Hot
                                                                    : Sort::Rising,
                                       Filter{}, false);
    // The floor: every live candidate scored from its record, then sorted.
    const double floor = median_ms(std::min(o.runs, 5), [&] {
      std::vector<std::pair<uint64_t, uint64_t>> scored;
      for (uint64_t seq : seqs) {
        auto r = must(store->live_record(txn, seq));
        if (!r) continue;
        const uint64_t s = must(candidate_score(*store, txn, kind, r->id(), r->pubkey(), r->created_at(), now));
        if (s) scored.emplace_back(s, seq);
      }
      std::partial_sort(scored.begin(), scored.begin() + std::min<size_t>(100, scored.size()), scored.end(),
                        std::greater<>());
    });
    for (const char* distinct : {"", " distinct:author"}) {
      const Filter f = filter_from_json(std::string(R"({"kinds":[1],"search":"sort:)") + sort + distinct + "\"}");
      size_t got = 0;
      const std::vector<double> took = times_ms(o.runs, [&] {
        got = must(run_ranked_filter(*store, txn, f, 100, now, CancelToken())).size();
      });
      std::printf("%-6s%-17s limit 100: p50 %8.3f ms, p99 %8.3f ms (target %s) for %zu events"
                  " (floor, every candidate scored and sorted: %8.3f ms)\n",
                  sort, distinct, at(took, 0.5), at(took, 0.99), *distinct ? "< 30 ms" : "< 20 ms", got, floor);
    }
  }

  const std::vector<uint64_t> candidates(seqs.begin(), seqs.begin() + std::min<size_t>(seqs.size(), 100000));
  const Filter top = filter_from_json(R"({"kinds":[1],"search":"sort:top"})");
  const double eight = median_ms(o.runs, [&] { must(rank_candidates_on_threads(*store, txn, top, candidates, false, 100)); });
  fail_point_hook().store(&one_thread);
  const double one = median_ms(o.runs, [&] { must(rank_candidates_on_threads(*store, txn, top, candidates, false, 100)); });
  fail_point_hook().store(nullptr);
  std::printf("scoring %zu candidates: %.3f ms on %llu threads, %.3f ms on 1 (%.2fx; target at 100000: < 50 ms on 8,"
              " >= 4x)\n",
              candidates.size(), eight, static_cast<unsigned long long>(ranking_threads(candidates.size())), one,
              one / eight);
  txn = Txn(nullptr, nullptr, nullptr);
  store.reset();
  fs::remove_all(dir);
  return 0;
}
