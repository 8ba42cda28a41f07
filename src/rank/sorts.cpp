#include "rank/sorts.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/endian.h"
#include "base/fail_point.h"
#include "base/unix_now.h"
#include "log/log.h"
#include "memtable/memtable.h"
#include "rank/log_target.h"
#include "rank/score.h"
#include "store/record_reads.h"
#include "store/snapshot_threads.h"
#include "store/store.h"

namespace kavro {

namespace {

using Pubkey32 = std::array<uint8_t, 32>;

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
uint64_t saturating_mul(uint64_t a, uint64_t b) { return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b; }

const Search& search_of(const Filter& filter) {
  if (!filter.search) invariant_failed("a ranked search");
  return *filter.search;
}

RankKind kind_for(const Store& store, const Filter& filter) {
  return rank_kind_of(search_of(filter).sort, filter, store.settings().wot.has_value());
}

// The stored events the filter's kinds cover, as the transaction sees them.
LmdbResult<uint64_t> events_under_kinds(const Store& store, Txn& txn, const Filter& filter) {
  if (!filter.kinds) return count_values(txn, txn.memtable_view(), store.tables.created, kListKey);
  uint64_t total = 0;
  for (uint16_t kind : *filter.kinds) {
    auto n = count_values(txn, txn.memtable_view(), store.tables.kinds, kind_key(kind));
    if (!n) return n.error();
    total = saturating_add(total, *n);
  }
  return total;
}

struct ScoredSeq {
  uint64_t score;
  uint64_t seq;
};

// The order the pairs are checked in: score descending, seq descending.
bool ranks_before(const ScoredSeq& a, const ScoredSeq& b) {
  return a.score != b.score ? a.score > b.score : a.seq > b.seq;
}

// What every ranking thread shares, read only.
struct RankingContext {
  const Store& store;
  RankKind kind;
  uint32_t now;
  // The queued deletions, taken once for the call: loading the store's slot
  // per candidate locks it, and every thread would queue on that lock.
  const PendingMatcher& matcher;
  // For profiles ranked by their authors: the authors' scores.
  const absl::flat_hash_map<Pubkey32, uint64_t>* author_scores;
};

// A live candidate whose score is still to be read, under `key`.
struct Unread {
  std::array<uint8_t, 32> key;
  uint64_t seq;
  uint32_t created_at;
};

bool key_before(const Unread& a, const Unread& b) { return a.key < b.key; }

// What one thread hands on: the candidates its chunk left to read (sorted
// by key) after the first round, the pairs it scored (in the order they are
// checked in) after the last; or why it failed.
struct ChunkResult {
  std::vector<Unread> unread;
  std::vector<ScoredSeq> pairs;
  std::optional<Error> error;
};

// The first round, on a chunk of the candidates: their records, and the key
// of each live one's score; profiles ranked by their authors are scored here.
LmdbStatus read_chunk(const RankingContext& ctx, Txn& txn, std::span<const uint64_t> chunk, ChunkResult& out) {
  for (uint64_t seq : chunk) {
    auto linked = linked_record(ctx.store.tables, txn, seq);
    if (!linked) return linked.error();
    if (!*linked) continue;
    const std::optional<RecordView> record = live_view(**linked, seq, ctx.now, ctx.matcher);
    if (!record) continue;
    const RecordView& r = *record;
    if (ctx.author_scores) {
      const auto it = ctx.author_scores->find(author_of(r));
      if (it != ctx.author_scores->end() && it->second != 0) out.pairs.push_back(ScoredSeq{it->second, seq});
      continue;
    }
    out.unread.push_back(Unread{score_read_key(ctx.kind, r.id(), r.pubkey()), seq, r.created_at()});
  }
  std::sort(out.unread.begin(), out.unread.end(), key_before);
  std::sort(out.pairs.begin(), out.pairs.end(), ranks_before);
  return {};
}

// Where the keys of thread i of n begin: their first 8 bytes, as a number,
// split evenly (the keys are hashes, so the threads read about as many).
// 0 for i = n: no bound.
uint64_t key_range_start(size_t i, size_t n) {
  return static_cast<uint64_t>((static_cast<unsigned __int128>(i) << 64) / n);
}

// The second round, on a range of keys gathered from every chunk: the scores
// read in key order through one cursor. Keys are random, so in the
// candidates' own order nearly every read misses the cache from the root of
// the table down; in key order neighbours share pages, and a key on the page
// the cursor stands on takes no descent. A range of all the chunks' keys is
// denser than a chunk's own keys, so more of them do.
LmdbStatus score_range(const RankingContext& ctx, Txn& txn, const std::vector<ChunkResult>& chunks, size_t i,
                       ChunkResult& out) {
  const size_t n = chunks.size();
  const uint64_t lo = key_range_start(i, n), hi = key_range_start(i + 1, n);
  const auto below = [](uint64_t bound) {
    return [bound](const Unread& u) { return load_u64be(u.key.data()) < bound; };
  };
  std::vector<Unread> mine;
  for (const ChunkResult& c : chunks) {
    const auto from = i == 0 ? c.unread.begin() : std::partition_point(c.unread.begin(), c.unread.end(), below(lo));
    const auto to = i + 1 == n ? c.unread.end() : std::partition_point(from, c.unread.end(), below(hi));
    mine.insert(mine.end(), from, to);
  }
  std::sort(mine.begin(), mine.end(), key_before);
  if (mine.empty()) return {};
  auto cursor = txn.open_cursor(score_table(ctx.store, ctx.kind));
  if (!cursor) return cursor.error();
  for (const Unread& u : mine) {
    auto got = cursor->get(MDB_SET_KEY, std::string_view(reinterpret_cast<const char*>(u.key.data()), 32));
    if (!got) return got.error();
    const std::optional<std::string_view> found = *got ? std::optional<std::string_view>((*got)->value) : std::nullopt;
    const uint64_t score = score_from(ctx.store, ctx.kind, found, u.created_at, ctx.now);
    if (score != 0) out.pairs.push_back(ScoredSeq{score, u.seq});
  }
  // Sorted on this thread; the caller merges the runs.
  std::sort(out.pairs.begin(), out.pairs.end(), ranks_before);
  return {};
}

// A ranking thread's entry: nothing escapes it, an exception included.
template <typename Work>
void guarded(std::optional<Error>& error, Work work) {
  try {
    if (LmdbStatus st = work(); !st) error = st.error().to_error();
  } catch (const std::exception& e) {
    error = Error(std::string("a ranking thread failed: ") + e.what());
  } catch (...) {
    error = Error("a ranking thread failed");
  }
}

}  // namespace

uint64_t ranking_threads(uint64_t n) { return n < 64 ? 1 : std::min<uint64_t>(n / 64, 8); }

LmdbResult<std::optional<std::vector<SearchHit>>> ranked_search(const Store& store, Txn& txn, const Filter& filter,
                                                                uint64_t limit) {
  using Answer = std::optional<std::vector<SearchHit>>;
  const RankKind kind = kind_for(store, filter);
  if (ranks_profiles_by_authors(filter, kind)) return Answer();
  RankWalkParams p;
  p.k = limit;
  p.read_budget = kRankedSearchReads;
  p.distinct = filter.search->distinct_author;
  auto walk = walk_ranked_entries(store, txn, filter, kind, p);
  if (!walk) return walk.error();
  if (walk->cut_short && walk->hits.size() < limit) return Answer();
  return Answer(std::move(walk->hits));
}

LmdbResult<std::optional<std::vector<SearchHit>>> ranked_search_over_candidates(
    const Store& store, Txn& txn, const Filter& filter, const std::vector<uint64_t>& candidates,
    bool candidates_match, uint64_t cap, uint64_t limit) {
  using Answer = std::optional<std::vector<SearchHit>>;
  const RankKind kind = kind_for(store, filter);
  if (candidates.empty() || ranks_profiles_by_authors(filter, kind)) return Answer();
  auto total = events_under_kinds(store, txn, filter);
  if (!total) return total.error();
  const uint64_t expected = saturating_add(saturating_mul(limit, *total) / candidates.size(), 1);
  if (expected > saturating_mul(200, cap)) return Answer();
  RankWalkParams p;
  p.candidates = candidates;
  p.k = limit;
  p.read_budget = kCandidateWalkReads;
  p.step_budget = saturating_add(saturating_mul(8, expected), 10000);
  p.distinct = filter.search->distinct_author;
  p.text_checked = candidates_match;
  auto walk = walk_ranked_entries(store, txn, filter, kind, p);
  if (!walk) return walk.error();
  KLOG(Debug, kRankLog, "ranked walk: {} candidates of {} events, about {} steps; found {}{}", candidates.size(),
       *total, expected, walk->hits.size(), walk->cut_short ? ", cut short" : "");
  if (walk->cut_short && walk->hits.size() < limit) return Answer();
  if (walk->hits.size() > limit) walk->hits.resize(limit);
  return Answer(std::move(walk->hits));
}

Result<std::vector<SearchHit>> rank_candidates_on_threads(const Store& store, Txn& txn, const Filter& filter,
                                                          const std::vector<uint64_t>& candidates,
                                                          bool candidates_match, uint64_t limit) {
  const Search& search = search_of(filter);
  const uint32_t now = unix_now();
  const RankKind kind = kind_for(store, filter);
  absl::flat_hash_map<Pubkey32, uint64_t> author_scores;
  const bool by_authors = ranks_profiles_by_authors(filter, kind);
  if (by_authors) {
    auto authors = top_ranked_entries(store, txn, kind);
    if (!authors) return authors.error().to_error();
    const uint64_t n = authors->size();
    for (uint64_t i = 0; i < n; ++i) author_scores.try_emplace((*authors)[i], n - i);
  }
  const std::shared_ptr<const PendingMatcher> matcher = store.deletions().matcher();
  const RankingContext ctx{store, kind, now, *matcher, by_authors ? &author_scores : nullptr};

  // The further threads' transactions, of `txn`'s very snapshot; each chunk after
  // the first is one's.
  const uint64_t n = candidates.size();
  std::vector<Txn> snapshots = same_snapshot_reads(store, txn, ranking_threads(n) - 1);
  const uint64_t chunks = snapshots.size() + 1;
  const uint64_t chunk = std::max<uint64_t>(1, (n + chunks - 1) / chunks);
  std::vector<std::span<const uint64_t>> parts;
  for (uint64_t at = 0; at < n; at += chunk) parts.push_back(std::span(candidates).subspan(at, std::min(chunk, n - at)));
  std::vector<ChunkResult> results(std::max<size_t>(parts.size(), 1));
  // Two rounds on the same threads and snapshots: each chunk's records, then
  // each range of the keys their scores are read under.
  std::optional<Error> spawn_error = on_threads(parts.size(), txn, snapshots, [&](size_t i, Txn& t) {
    guarded(results[i].error, [&]() -> LmdbStatus {
      if (int rc = fail_point("rank.score_chunk")) return LmdbError{rc};
      return read_chunk(ctx, t, parts[i], results[i]);
    });
  });
  if (spawn_error) return std::move(*spawn_error);
  for (ChunkResult& r : results)
    if (r.error) return std::move(*r.error);
  if (!by_authors) {
    std::vector<ChunkResult> scored(results.size());
    spawn_error = on_threads(results.size(), txn, snapshots, [&](size_t i, Txn& t) {
      guarded(scored[i].error, [&] { return score_range(ctx, t, results, i, scored[i]); });
    });
    if (spawn_error) return std::move(*spawn_error);
    results = std::move(scored);
  }
  snapshots.clear();
  for (ChunkResult& r : results)
    if (r.error) return std::move(*r.error);

  // The chunks' sorted runs merged as far as the hits need: most searches
  // stop after a few hundred pairs of the many thousands scored.
  std::vector<size_t> next(results.size(), 0);
  const auto best_run = [&]() -> std::optional<size_t> {
    std::optional<size_t> best;
    for (size_t i = 0; i < results.size(); ++i) {
      if (next[i] == results[i].pairs.size()) continue;
      if (!best || ranks_before(results[i].pairs[next[i]], results[*best].pairs[next[*best]])) best = i;
    }
    return best;
  };
  std::vector<SearchHit> hits;
  absl::flat_hash_set<Pubkey32> authors;
  auto made = HitTest::make(store, txn, filter, candidates_match, now);
  if (!made) return made.error().to_error();
  const HitTest& test_hit = *made;
  while (hits.size() < limit) {
    const std::optional<size_t> run = best_run();
    if (!run) break;
    const ScoredSeq p = results[*run].pairs[next[*run]++];
    auto record = test_hit(txn, p.seq);
    if (!record) return record.error().to_error();
    if (!*record) continue;
    const RecordView& r = **record;
    if (search.distinct_author && !authors.insert(author_of(r)).second) continue;
    hits.push_back(SearchHit{p.seq, r});
  }
  return hits;
}

}  // namespace kavro
