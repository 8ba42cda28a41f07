/*
 * Orders and thins the hits a search has already found, working on whole lists in memory. The
 * relevance, time and rank orders share the tie-break newer, so equal scores still come out in a
 * fixed order. rank_candidates takes its scores either from the authors' places or from the score
 * records, gathers scored copies, and only then rewrites the caller's list.
 * retain_distinct_authors keeps first occurrences, so a list has to be in its final order before
 * it runs.
 */
#include "rank/order.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <compare>
#include <cstring>
#include <utility>

#include "base/unix_now.h"
#include "rank/score.h"
#include "store/snapshot_threads.h"
#include "store/store.h"

namespace kavro {

namespace {

using Pubkey32 = std::array<uint8_t, 32>;

// created_at descending, then id ascending.
bool newer(const RecordView& a, const RecordView& b) {
  const uint32_t ta = a.created_at(), tb = b.created_at();
  if (ta != tb) return ta > tb;
  return std::memcmp(a.id(), b.id(), 32) < 0;
}

}  // namespace

std::vector<SearchHit> sort_hits_by_relevance(std::vector<ScoredHit> hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const ScoredHit& a, const ScoredHit& b) {
    // strong_order also gives NaN a place; a plain < would leave the comparator inconsistent
    // there, which std::stable_sort does not allow.
    if (auto c = std::strong_order(a.score, b.score); c != 0) return c > 0;
    return newer(a.hit.record, b.hit.record);
  });
  std::vector<SearchHit> out;
  out.reserve(hits.size());
  for (ScoredHit& h : hits) out.push_back(h.hit);
  return out;
}

void sort_hits_by_time(std::vector<SearchHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const SearchHit& a, const SearchHit& b) { return newer(a.record, b.record); });
}

Status rank_candidates(const Store& store, Txn& txn, const Filter& filter, Sort sort, std::vector<SearchHit>& hits) {
  const RankKind kind = rank_kind_of(sort, filter, store.settings().wot.has_value());
  // Read once, so that all candidates are scored against the same moment.
  const uint32_t now = unix_now();
  struct Scored {
    uint64_t score;
    SearchHit hit;
  };
  std::vector<Scored> scored;
  scored.reserve(hits.size());
  if (ranks_profiles_by_authors(filter, kind)) {
    auto authors = top_ranked_entries(store, txn, kind);
    if (!authors) {
      hits.clear();
      return authors.error().to_error();
    }
    absl::flat_hash_map<Pubkey32, uint64_t> place;
    const uint64_t n = authors->size();
    // Places count down so that a better author gets the larger score: three authors get 3, 2 and
    // 1.
    for (uint64_t i = 0; i < n; ++i) place.try_emplace((*authors)[i], n - i);
    for (const SearchHit& h : hits) {
      const auto it = place.find(author_of(h.record));
      if (it != place.end()) scored.push_back(Scored{it->second, h});
    }
  } else {
    // The score records read on threads of this very snapshot.
    std::vector<Txn> more = same_snapshot_reads(store, txn, snapshot_threads_for(hits.size()) - 1);
    // txn is itself one of the readers, hence one fewer in more. The callback indexes hits, so the
    // list must stay unchanged until the scores are back.
    auto scores = map_on_threads<uint64_t>(txn, more, hits.size(), [&](Txn& t, size_t i) -> Result<uint64_t> {
      const RecordView& r = hits[i].record;
      auto score = candidate_score(store, t, kind, r.id(), r.pubkey(), r.created_at(), now);
      if (!score) return score.error().to_error();
      return *score;
    });
    if (!scores) {
      hits.clear();
      return std::move(scores).error();
    }
    // A score of 0 means the hit has no rank, and it is dropped.
    for (size_t i = 0; i < hits.size(); ++i)
      if ((*scores)[i] != 0) scored.push_back(Scored{(*scores)[i], hits[i]});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return newer(a.hit.record, b.hit.record);
  });
  hits.clear();
  for (Scored& s : scored) hits.push_back(s.hit);
  return {};
}

void retain_distinct_authors(std::vector<SearchHit>& hits, absl::flat_hash_set<std::array<uint8_t, 32>>& seen) {
  // The insert also fails for authors left in seen by an earlier call, so one set can span several
  // lists.
  std::erase_if(hits, [&](const SearchHit& h) { return !seen.insert(author_of(h.record)).second; });
}

}  // namespace kavro
