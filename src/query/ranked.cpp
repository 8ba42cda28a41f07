// The dispatch of filters with a search part and the ranked sorts' routes.
#include "query/ranked.h"

#include <algorithm>
#include <utility>

#include "base/unix_now.h"
#include "store/store.h"

namespace kavro {

namespace {

bool is_ranked(Sort s) { return s != Sort::Relevance && s != Sort::New; }

bool is_profile_search(const Filter& f) { return f.kinds && f.kinds->size() == 1 && f.kinds->front() == 0; }

constexpr uint32_t kWeek = 604800;
// The plain query of the fallback reads at most this many events.
constexpr uint64_t kFallbackLimit = 100000;

}  // namespace

Result<std::vector<StoredMatch>> run_search_filter(const Store& store, Txn& txn, const Filter& filter,
                                                   uint64_t limit, const CancelToken& token) {
  if (filter.search) {
    const Search& search = *filter.search;
    // Words are the search index's to answer, and there is none.
    if (!filter.ids && !search.terms.empty()) return std::vector<StoredMatch>{};
    if (is_ranked(search.sort)) return run_ranked_filter(store, txn, filter, limit, token);
  }
  auto found = run_filter_query(store, txn, filter, limit, token);
  if (!found) return found.error().to_error();
  return std::move(found).value();
}

std::optional<Filter> ranked_filter_since(const Store& store, const Filter& filter, uint32_t now) {
  if (!filter.search || filter.search->sort != Sort::Hot) return std::nullopt;
  if (is_profile_search(filter) && store.settings().wot) return std::nullopt;
  const uint32_t t = std::min(now, filter.until);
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
  if (s.terms.empty() && s.excluded.empty() && s.conditions.empty()) base.search.reset();
  return base;
}

Result<std::vector<StoredMatch>> run_ranked_filter(const Store& store, Txn& txn, const Filter& filter,
                                                   uint64_t limit, const CancelToken& token) {
  if (!filter.search) invariant_failed("a ranked search");
  std::optional<Filter> raised = ranked_filter_since(store, filter, unix_now());
  const Filter& f = raised ? *raised : filter;
  auto found = run_filter_query(store, txn, ranked_base_filter(f), kFallbackLimit, token);
  if (!found) return found.error().to_error();
  std::vector<StoredMatch> results = std::move(found).value();
  if (filter.search->distinct_author) {
    std::vector<std::array<uint8_t, 32>> seen;
    std::erase_if(results, [&](const StoredMatch& m) {
      std::array<uint8_t, 32> author;
      std::copy_n(m.record.pubkey(), 32, author.begin());
      if (std::find(seen.begin(), seen.end(), author) != seen.end()) return true;
      seen.push_back(author);
      return false;
    });
  }
  if (results.size() > limit) results.resize(limit);
  return results;
}

LmdbResult<std::optional<std::vector<uint64_t>>> scan_candidate_seqs(const Store&, Txn&, const Filter&, uint64_t) {
  return std::optional<std::vector<uint64_t>>();
}

}  // namespace kavro
