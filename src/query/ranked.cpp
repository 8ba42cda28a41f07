// The dispatch of filters with a search part and the ranked sorts' routes.
#include "query/ranked.h"

#include <algorithm>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "base/endian.h"
#include "query/counters.h"
#include "query/plan.h"
#include "query/search_port.h"
#include "rank/order.h"
#include "rank/rank_kind.h"
#include "rank/sorts.h"
#include "rank/ranked_walk.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "tables/tables.h"

namespace kavro {

namespace {

// Seven days in seconds, 7 * 86400.
constexpr uint32_t kWeek = 604800;
// The plain query of the fallback reads at most this many events, and the
// candidates it ranks directly are at most as many index values.
constexpr uint64_t kFallbackLimit = 100000;
// The index values of the candidates gathered for a filter narrowed by
// authors or tags, counted before any is read.
constexpr uint64_t kCandidateBudget = 2000000;
// The walk of a filter narrowed by neither: steps and reads.
constexpr uint64_t kWalkBudget = 100000;

// Clamps instead of wrapping: UINT64_MAX plus 1 would become 0, and a count capped there could
// never exceed the budget.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

std::optional<Filter> ranked_filter_since(const Store& store, const Filter& filter, uint32_t now) {
  if (!filter.search || filter.search->sort != Sort::Hot) return std::nullopt;
  if (is_profile_search(filter) && store.settings().wot) return std::nullopt;
  const uint32_t t = std::min(now, filter.until);
  // Unsigned subtraction would wrap for times within a week of 0, so those start at 0. With t at
  // 1700000000 the window starts at 1699395200; with an until of 500000 it starts at 0 and no
  // filter is raised.
  const uint32_t start = t < kWeek ? 0 : t - kWeek;
  if (filter.since >= start) return std::nullopt;
  Filter raised = filter.clone();
  raised.since = start;
  return raised;
}

Filter ranked_base_filter(const Filter& filter) {
  if (!filter.search) invariant_failed("a ranked search");
  Filter base = filter.clone();
  Search& s = *base.search;
  s.sort = Sort::New;
  s.distinct_author = false;
  // The autocomplete flag alone doesn't keep the search. s refers into base.search, so it must not
  // be used after this reset.
  if (s.terms.empty() && s.excluded.empty() && s.conditions.empty()) base.search.reset();
  return base;
}

namespace {

// Keeps the order of the hits, which is the ranking. The records still point into the read
// transaction's snapshot.
std::vector<StoredMatch> matches_of(std::vector<SearchHit> hits) {
  std::vector<StoredMatch> out;
  out.reserve(hits.size());
  for (SearchHit& h : hits) out.push_back(StoredMatch{h.seq, h.record});
  return out;
}

// The current profiles of the listed authors, in the list's order, that
// match the filter (and its search words), at most `limit`.
LmdbResult<std::vector<StoredMatch>> ranked_profiles(const Store& store, Txn& txn, const Filter& filter,
                                                     const std::vector<std::array<uint8_t, 32>>& pubkeys,
                                                     uint64_t limit) {
  std::vector<StoredMatch> out;
  for (const auto& pubkey : pubkeys) {
    // The limit counts matches, not authors tried: an author without a live, matching profile
    // takes no place in the answer.
    if (out.size() >= limit) break;
    auto seq = profile_seq(txn, store.tables.replaceable, pubkey.data());
    if (!seq) return seq.error();
    if (!*seq) continue;
    auto record = store.live_record(txn, **seq);
    if (!record) return record.error();
    if (*record && filter.matches(**record)) out.push_back(StoredMatch{**seq, **record});
  }
  return out;
}

// The fallback: ranks at most kFallbackLimit events of the plain query, or
// every candidate the plan lists when it lists few enough.
Result<std::vector<StoredMatch>> ranked_fallback(const Store& store, Txn& txn, const Filter& f, uint64_t limit,
                                                 const CancelToken& token) {
  // No list comes back when the plan holds more than kFallbackLimit index values, and for a filter
  // with ids; the plain query below serves both.
  auto candidates = scan_candidate_seqs(store, txn, f, kFallbackLimit);
  if (!candidates) return candidates.error().to_error();
  if (*candidates) {
    auto ranked = rank_candidates_on_threads(store, txn, f, **candidates, false, limit);
    if (!ranked) return std::move(ranked).error();
    return matches_of(std::move(ranked).value());
  }
  // The base filter sorts by newest, so what gets ranked is the newest matches up to
  // kFallbackLimit, not the limit asked for: cutting to that before ranking would drop older
  // events that rank higher.
  auto found = run_filter_query(store, txn, ranked_base_filter(f), kFallbackLimit, token);
  if (!found) return found.error().to_error();
  std::vector<SearchHit> hits;
  hits.reserve(found->size());
  for (const StoredMatch& m : *found) hits.push_back(SearchHit{m.seq, m.record});
  // Ranks with f, which still has the sort that the base filter replaced. All ranked hits are
  // returned; run_ranked_filter cuts them.
  if (auto st = rank_candidates(store, txn, f, f.search->sort, hits); !st) return std::move(st).error();
  return matches_of(std::move(hits));
}

}  // namespace

Result<std::vector<StoredMatch>> run_search_filter(const Store& store, const SearchPort* search, Txn& txn,
                                                   const Filter& filter, uint64_t limit, uint32_t now,
                                                   const CancelToken& token) {
  if (filter.search) {
    // Words are the search index's to answer; with search off there is none.
    if (!filter.ids && !filter.search->terms.empty()) {
      // Search being off gives an empty answer, not an error.
      if (search == nullptr) return std::vector<StoredMatch>{};
      auto hits = search->search(store, txn, filter, limit, now);
      if (!hits) return Error("the search failed", std::move(hits).error());
      if (hits->size() > limit) hits->resize(limit);
      return matches_of(std::move(hits).value());
    }
    // Reached with words only when the filter also has ids, so a ranked sort with words and no ids
    // has already gone to the search index.
    if (is_ranked_sort(filter.search->sort)) return run_ranked_filter(store, txn, filter, limit, now, token);
  }
  auto found = run_filter_query(store, txn, filter, limit, token);
  if (!found) return found.error().to_error();
  return std::move(found).value();
}

Result<std::vector<StoredMatch>> run_ranked_filter(const Store& store, Txn& txn, const Filter& filter,
                                                   uint64_t limit, uint32_t now, const CancelToken& token) {
  if (!filter.search) invariant_failed("a ranked search");
  std::optional<Filter> raised = ranked_filter_since(store, filter, now);
  // f refers to the local copy or to the caller's filter, and search below refers into f, so
  // raised must stay untouched until the function returns.
  const Filter& f = raised ? *raised : filter;
  const Search& search = *f.search;
  const RankKind kind = rank_kind_of(search.sort, f, store.settings().wot.has_value());
  // Unset means that no rank route answered, as for a filter with ids, and sends the filter to the
  // fallback. An empty vector is an answer and doesn't.
  std::optional<std::vector<StoredMatch>> results;
  if (!f.ids) {
    if ((f.authors && !f.authors->empty()) || !f.tags.empty()) {
      auto candidates = scan_candidate_seqs(store, txn, f, kCandidateBudget);
      if (!candidates) return candidates.error().to_error();
      // Three cases by size: with 40 candidates the bound passed is 40, with 300000 it is
      // kFallbackLimit, and past kCandidateBudget index values there is no list and ranked_search
      // runs on the filter itself. Either call may give no hits object, which leaves results
      // unset.
      LmdbResult<std::optional<std::vector<SearchHit>>> r =
          *candidates ? ranked_search_over_candidates(store, txn, f, **candidates, false,
                                                      std::min<uint64_t>((*candidates)->size(), kFallbackLimit),
                                                      limit)
                      : ranked_search(store, txn, f, limit);
      if (!r) return r.error().to_error();
      if (*r) results = matches_of(std::move(**r));
    } else if (ranks_profiles_by_authors(f, kind)) {
      auto pubkeys = top_ranked_entries(store, txn, kind);
      if (!pubkeys) return pubkeys.error().to_error();
      // The profiles come out in the order of pubkeys, so the ranking of the authors becomes the
      // ranking of the answer.
      auto profiles = ranked_profiles(store, txn, f, *pubkeys, limit);
      if (!profiles) return profiles.error().to_error();
      results = std::move(profiles).value();
    } else {
      RankWalkParams p;
      p.k = limit;
      p.read_budget = kWalkBudget;
      p.step_budget = kWalkBudget;
      p.distinct = search.distinct_author;
      auto walk = walk_ranked_entries(store, txn, f, kind, p);
      if (!walk) return walk.error().to_error();
      // A walk stopped by its budget still answers with the hits it has; it is counted, and the
      // fallback isn't tried.
      if (walk->cut_short) query_counters().filters_cut_short.fetch_add(1, std::memory_order_relaxed);
      results = matches_of(std::move(walk->hits));
    }
  }
  if (!results) {
    // Checked before the fallback starts, since that may read and rank up to kFallbackLimit
    // events.
    if (token.is_cancelled()) return Cancelled::into_error();
    auto fallback = ranked_fallback(store, txn, f, limit, token);
    if (!fallback) return fallback;
    results = std::move(fallback).value();
  }
  // A cancelled walk in the plain query ends early without an error, so its partial results must
  // be turned into Cancelled here.
  if (token.is_cancelled()) return Cancelled::into_error();
  if (search.distinct_author) {
    absl::flat_hash_set<std::array<uint8_t, 32>> seen;
    // Results are visited best first, so each author's best stays: authors A, B, A leave A, B.
    // This comes before the cut, or repeats would use up places within the limit.
    std::erase_if(*results, [&](const StoredMatch& m) { return !seen.insert(author_of(m.record)).second; });
  }
  if (results->size() > limit) results->resize(limit);
  return std::move(*results);
}

LmdbResult<std::optional<std::vector<uint64_t>>> scan_candidate_seqs(const Store& store, Txn& txn,
                                                                    const Filter& filter, uint64_t budget) {
  using Answer = std::optional<std::vector<uint64_t>>;
  if (filter.ids) return Answer();
  auto plan = run_filter_plan(store, txn, filter);
  if (!plan) return plan.error();
  // The cap is one past the budget, so that a cost equal to the budget can be told from a larger
  // one.
  auto cost = scan_cost_upto(txn, *plan, saturating_add(budget, 1));
  if (!cost) return cost.error();
  if (*cost > budget) return Answer();
  std::vector<uint64_t> seqs;
  // Values sort by created_at, then seq: the low and high fill bytes take in every seq of the
  // first and last second.
  const std::string from = second_bound(filter.since, '\x00');
  const std::string to = second_bound(filter.until, '\xff');
  for (const std::string& key : plan->keys) {
    auto st = walk_key_values(txn, plan->table, key, from, to, [&](std::string_view v) {
      if (v.size() < IndexValue::kSize) invariant_failed("an index value of at least 10 bytes");
      // A value of 12 bytes or more carries its kind after the 10-byte key, so unwanted kinds are
      // dropped without reading records. Shorter values pass untested. The search relies on
      // plan->kinds being sorted.
      if (v.size() >= IndexValue::kSize + 2 && plan->kinds &&
          !std::binary_search(plan->kinds->begin(), plan->kinds->end(), load_u16be(v.data() + IndexValue::kSize)))
        return;
      // Skips the 4 bytes of created_at; the seq is the 6 bytes after them.
      seqs.push_back(load_seq48(v.data() + 4));
    });
    if (!st) return st.error();
  }
  // An event listed under two keys is gathered twice, and unique drops only neighbours, so the
  // sort must come first: 9, 4, 9 becomes 4, 9.
  std::sort(seqs.begin(), seqs.end());
  seqs.erase(std::unique(seqs.begin(), seqs.end()), seqs.end());
  return Answer(std::move(seqs));
}

}  // namespace kavro
