#include "rank/sorts.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fail_point.h"
#include "base/unix_now.h"
#include "log/log.h"
#include "memtable/memtable.h"
#include "rank/log_target.h"
#include "rank/score.h"
#include "store/record_reads.h"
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

// The (score, seq) pairs of a chunk's live candidates that have a score,
// in the order they are checked in.
LmdbResult<std::vector<ScoredSeq>> score_candidates(const RankingContext& ctx, Txn& txn,
                                                    std::span<const uint64_t> chunk) {
  // A live candidate whose score is read under `key`.
  struct Unread {
    std::array<uint8_t, 32> key;
    uint64_t seq;
    uint32_t created_at;
  };
  std::vector<ScoredSeq> out;
  std::vector<Unread> unread;
  for (uint64_t seq : chunk) {
    auto linked = linked_record(ctx.store.tables, txn, seq);
    if (!linked) return linked.error();
    if (!*linked) continue;
    const std::optional<RecordView> record = live_view(**linked, seq, ctx.now, ctx.matcher);
    if (!record) continue;
    const RecordView& r = *record;
    if (ctx.author_scores) {
      const auto it = ctx.author_scores->find(author_of(r));
      if (it != ctx.author_scores->end() && it->second != 0) out.push_back(ScoredSeq{it->second, seq});
      continue;
    }
    unread.push_back(Unread{score_read_key(ctx.kind, r.id(), r.pubkey()), seq, r.created_at()});
  }
  // Read in key order through one cursor: the candidates' keys are random,
  // and in their own order nearly every read misses the cache from the root
  // of the table down; sorted, neighbours share pages, and a key on the page
  // the cursor stands on takes no descent at all.
  std::sort(unread.begin(), unread.end(), [](const Unread& a, const Unread& b) { return a.key < b.key; });
  if (!unread.empty()) {
    auto cursor = txn.open_cursor(score_table(ctx.store, ctx.kind));
    if (!cursor) return cursor.error();
    for (const Unread& u : unread) {
      auto got = cursor->get(MDB_SET_KEY, std::string_view(reinterpret_cast<const char*>(u.key.data()), 32));
      if (!got) return got.error();
      const std::optional<std::string_view> found =
          *got ? std::optional<std::string_view>((*got)->value) : std::nullopt;
      const uint64_t score = score_from(ctx.store, ctx.kind, found, u.created_at, ctx.now);
      if (score != 0) out.push_back(ScoredSeq{score, u.seq});
    }
  }
  // Sorted on the chunk's own thread; the caller merges the runs.
  std::sort(out.begin(), out.end(), ranks_before);
  return out;
}

// One chunk's outcome: its pairs or why it failed.
struct ChunkResult {
  std::vector<ScoredSeq> pairs;
  std::optional<Error> error;
};

// A ranking thread's entry: nothing escapes it, an exception included.
void score_chunk_job(const RankingContext& ctx, Txn& txn, std::span<const uint64_t> chunk, ChunkResult& out) {
  try {
    if (int rc = fail_point("rank.score_chunk")) {
      out.error = Error(LmdbError{rc}.to_error());
      return;
    }
    auto pairs = score_candidates(ctx, txn, chunk);
    if (!pairs) out.error = pairs.error().to_error();
    else out.pairs = std::move(pairs).value();
  } catch (const std::exception& e) {
    out.error = Error(std::string("a ranking thread failed: ") + e.what());
  } catch (...) {
    out.error = Error("a ranking thread failed");
  }
}

// A further read snapshot for a ranking thread; none when it can't be had.
std::optional<Txn> ranking_snapshot(const Store& store) {
  if (fail_point("rank.begin_read") != 0) return std::nullopt;
  auto txn = store.begin_read();
  if (!txn) return std::nullopt;
  return std::move(txn).value();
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

  // The snapshots of the further threads; each chunk after the first is one's.
  const uint64_t n = candidates.size();
  std::vector<Txn> snapshots;
  for (uint64_t wanted = ranking_threads(n); snapshots.size() + 1 < wanted;) {
    auto txn_more = ranking_snapshot(store);
    if (!txn_more) break;
    snapshots.push_back(std::move(*txn_more));
  }
  const uint64_t chunks = snapshots.size() + 1;
  const uint64_t chunk = std::max<uint64_t>(1, (n + chunks - 1) / chunks);
  std::vector<std::span<const uint64_t>> parts;
  for (uint64_t at = 0; at < n; at += chunk) parts.push_back(std::span(candidates).subspan(at, std::min(chunk, n - at)));
  std::vector<ChunkResult> results(std::max<size_t>(parts.size(), 1));
  std::optional<Error> spawn_error;
  {
    std::vector<std::jthread> running;
    for (size_t i = 1; i < parts.size(); ++i) {
      try {
        running.emplace_back(score_chunk_job, std::cref(ctx), std::ref(snapshots[i - 1]), parts[i],
                             std::ref(results[i]));
      } catch (const std::system_error& e) {
        spawn_error = Error(std::string("failed to spawn thread: ") + e.what());
        break;
      }
    }
    if (!parts.empty()) score_chunk_job(ctx, txn, parts[0], results[0]);
  }  // joined here
  snapshots.clear();
  if (spawn_error) return std::move(*spawn_error);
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
  while (hits.size() < limit) {
    const std::optional<size_t> run = best_run();
    if (!run) break;
    const ScoredSeq p = results[*run].pairs[next[*run]++];
    auto record = hit_record(store, txn, filter, candidates_match, p.seq);
    if (!record) return record.error().to_error();
    if (!*record) continue;
    const RecordView& r = **record;
    if (search.distinct_author && !authors.insert(author_of(r)).second) continue;
    hits.push_back(SearchHit{p.seq, r});
  }
  return hits;
}

}  // namespace kavro
