// The stored part of a REQ: the query task's job on the blocking pool, and
// the inline answer of a cheap REQ on the connection's task. Both hand every
// match to one Answer, so a REQ the inline path takes gets exactly the
// texts the task would have sent.
#include "relay/protocol/req_job.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/unix_now.h"
#include "key/key.h"
#include "nip85/assertions.h"
#include "query/counters.h"
#include "query/plan.h"
#include "query/query.h"
#include "query/ranked.h"
#include "query/req.h"
#include "relay/state.h"
#include "store/store.h"

namespace kavro {

namespace {

// The filter's limit: its own or the default, at most the relay's cap.
uint64_t filter_limit(const RelayState& relay, const Filter& f) {
  return std::min(f.limit.value_or(relay.settings.default_limit), relay.settings.max_limit);
}

// A filter that can give nothing is never run.
bool runs(const RelayState& relay, const Filter& f) { return !f.never && filter_limit(relay, f) > 0; }

// The texts of one REQ's answer as its filters give their matches, in order.
// With two or more filters an event an earlier filter gave is dropped.
class Answer {
 public:
  Answer(const Store& store, const std::optional<Visibility>& visibility, bool dedup)
      : store_(store), visibility_(visibility ? &*visibility : nullptr), dedup_(dedup) {}

  // A match of the filter query or the search seam. False: Restricted.
  bool take(const StoredMatch& m) {
    if (visibility_ && !may_see_record(*visibility_, m.record)) return false;
    if (!first_time(m.seq)) return true;
    append(event_json_for(store_.json_cache(), m.seq, m.record));
    return true;
  }

  // A result of a REQ filter run, after the final sort and cut. False: Restricted.
  bool take(QueryResult r) {
    if (!first_time(r.seq)) return true;
    EventJson json = event_json_cached(std::move(r), store_, visibility_);
    if (json.outcome == EventJson::Outcome::restricted) return false;
    append(std::move(json));
    return true;
  }

  // A text made for this answer (an assertion's): never in the cache, no seq.
  void append_own(std::shared_ptr<const std::string> text) { texts_.push_back(std::move(text)); }

  std::vector<std::shared_ptr<const std::string>> take_texts() && { return std::move(texts_); }

 private:
  bool first_time(uint64_t seq) { return !dedup_ || seen_.insert(seq).second; }
  // A damaged record is left out; the REQ goes on.
  void append(EventJson json) {
    if (json.outcome == EventJson::Outcome::ready) texts_.push_back(std::move(json.json));
  }

  const Store& store_;
  const Visibility* visibility_;
  bool dedup_;
  std::unordered_set<uint64_t> seen_;
  std::vector<std::shared_ptr<const std::string>> texts_;
};

Error restricted() { return Restricted::into_error(); }

}  // namespace

namespace {

// The stored events of a filter with ids or a search: the search of `g`;
// when `g` is `f` narrowed to its newest week, earlier weeks one at a time,
// each ending at the newest older match, until `limit` hits, the filter's
// own since or kMaxHotWindows windows in all.
Result<std::vector<StoredMatch>> search_path(const Store& store, Txn& txn, const Filter& f, const Filter& g,
                                             bool narrowed, uint64_t limit, uint32_t now, const SearchRun& search,
                                             const CancelToken& token) {
  auto found = search(txn, g, limit);
  if (!found) return std::move(found).error();
  std::vector<StoredMatch> hits = std::move(found).value();
  if (!narrowed) return hits;
  const bool distinct = f.search && f.search->distinct_author;
  std::set<std::array<uint8_t, 32>> authors;
  const auto author_of = [](const StoredMatch& m) {
    std::array<uint8_t, 32> a;
    std::copy_n(m.record.pubkey(), a.size(), a.begin());
    return a;
  };
  if (distinct)
    for (const StoredMatch& m : hits) authors.insert(author_of(m));
  uint32_t window_since = g.since;
  for (int window = 1; window < kMaxHotWindows; ++window) {
    if (hits.size() >= limit || window_since <= f.since) break;
    if (token.is_cancelled()) return Cancelled::into_error();
    Filter b = ranked_base_filter(f);
    b.until = window_since - 1;
    auto older = search(txn, b, 1);
    if (!older) return std::move(older).error();
    if (older->empty()) break;
    Filter h = f.clone();
    h.until = older->front().record.created_at();
    if (std::optional<Filter> narrower = ranked_filter_since(store, h, now)) h = std::move(*narrower);
    window_since = h.since;
    auto more = search(txn, h, limit - hits.size());
    if (!more) return std::move(more).error();
    for (StoredMatch& m : *more)
      if (!distinct || authors.insert(author_of(m)).second) hits.push_back(std::move(m));
  }
  return hits;
}

}  // namespace

QueryOutcome run_req_query(const RelayState& relay, const std::vector<Filter>& filters,
                           const std::optional<Visibility>& visibility, const CancelToken& token,
                           const SearchRun& search, uint32_t now) {
  const Store& store = relay.store;
  auto txn = store.begin_read();
  if (!txn) return txn.error().to_error();
  auto boundary = next_seq_in(store, *txn);
  if (!boundary) return boundary.error().to_error();
  Answer answer(store, visibility, filters.size() > 1);
  const Keypair* key = relay.settings.nip85 ? relay.settings.relay_keypair.get() : nullptr;
  AssertionIds assertion_ids;
  for (const Filter& f : filters) {
    if (token.is_cancelled()) return Cancelled::into_error();
    if (!runs(relay, f)) continue;
    const uint64_t limit = filter_limit(relay, f);
    std::optional<Filter> narrowed = ranked_filter_since(store, f, now);
    const Filter& g = narrowed ? *narrowed : f;
    uint64_t delivered = 0;
    if (f.ids || f.search) {
      auto matches = search_path(store, *txn, f, g, narrowed.has_value(), limit, now, search, token);
      if (!matches) return std::move(matches).error();
      delivered = std::min<uint64_t>(limit, matches->size());
      for (const StoredMatch& m : *matches)
        if (!answer.take(m)) return restricted();
    } else {
      auto plan = run_filter_plan(store, *txn, f);
      if (!plan) return plan.error().to_error();
      auto run = run_req_filter(store, *txn, f, *plan, limit, kFilterExamineBudget, token);
      if (!run) return run.error().to_error();
      if (run->examined > kFilterExamineBudget)
        query_counters().filters_cut_short.fetch_add(1, std::memory_order_relaxed);
      sort_and_truncate_results(run->results, limit);
      delivered = run->results.size();
      for (QueryResult& r : run->results)
        if (!answer.take(std::move(r))) return restricted();
    }
    if (key == nullptr) continue;
    auto assertions = answer_assertions(store, *txn, g, limit - delivered, now, *key, assertion_ids, token);
    if (!assertions) return std::move(assertions).error();
    for (Assertion& a : *assertions)
      if (assertion_ids.insert(a.id).second) answer.append_own(std::move(a.json));
  }
  if (token.is_cancelled()) return Cancelled::into_error();
  return ReqAnswer{std::move(answer).take_texts(), *boundary};
}

QueryOutcome req_query_job(SemaphorePermit permit, const RelayState& relay, const std::vector<Filter>& filters,
                           const std::optional<Visibility>& visibility, const CancelToken& token) {
  // Held to the end of the job, then given back.
  const SemaphorePermit held = std::move(permit);
  const Store& store = relay.store;
  // One clock for the whole REQ: its windows and its ranked searches.
  const uint32_t now = unix_now();
  const SearchRun search = [&](Txn& txn, const Filter& f, uint64_t limit) {
    return run_search_filter(store, relay.search_index.get(), txn, f, limit, now, token);
  };
  return run_req_query(relay, filters, visibility, token, search, now);
}

std::optional<QueryOutcome> answer_inline(const RelayState& relay, const std::vector<Filter>& filters,
                                          const std::optional<Visibility>& visibility) {
  constexpr uint64_t kBudget = RelayState::kInlineBudget;
  if (std::any_of(filters.begin(), filters.end(), [](const Filter& f) { return f.search.has_value(); }))
    return std::nullopt;
  // Such REQs may ask for the relay's own assertions, which only the task gives.
  if (relay.settings.nip85 && relay.settings.relay_pubkey) {
    const auto& key = *relay.settings.relay_pubkey;
    for (const Filter& f : filters)
      if (f.authors && std::binary_search(f.authors->begin(), f.authors->end(), key)) return std::nullopt;
  }
  const Store& store = relay.store;
  auto txn = store.begin_read();
  if (!txn) return QueryOutcome(txn.error().to_error());
  auto boundary = next_seq_in(store, *txn);
  if (!boundary) return QueryOutcome(boundary.error().to_error());

  // The estimate: one unit per id; a scan what estimate_plan_cost gives.
  struct Step {
    const Filter* filter;
    uint64_t limit;
    std::optional<QueryPlan> plan;  // none: an id lookup
  };
  std::vector<Step> steps;
  uint64_t cost = 0;
  const auto add = [](uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; };
  for (const Filter& f : filters) {
    if (!runs(relay, f)) continue;
    const uint64_t limit = filter_limit(relay, f);
    if (f.ids) {
      cost = add(cost, f.ids->size());
      if (cost > kBudget) return std::nullopt;
      steps.push_back({&f, limit, std::nullopt});
      continue;
    }
    auto plan = run_filter_plan(store, *txn, f);
    if (!plan) return QueryOutcome(plan.error().to_error());
    auto plan_cost = estimate_plan_cost(*txn, *plan, limit, kBudget);
    if (!plan_cost) return QueryOutcome(plan_cost.error().to_error());
    cost = add(cost, *plan_cost);
    if (cost > kBudget) return std::nullopt;
    steps.push_back({&f, limit, std::move(plan).value()});
  }

  Answer answer(store, visibility, steps.size() > 1);
  const CancelToken never_cancelled;
  uint64_t remaining = kBudget;
  for (Step& step : steps) {
    if (!step.plan) {
      auto matches = run_filter_query(store, *txn, *step.filter, step.limit, never_cancelled);
      if (!matches) return QueryOutcome(matches.error().to_error());
      for (const StoredMatch& m : *matches)
        if (!answer.take(m)) return QueryOutcome(restricted());
      continue;
    }
    auto run = run_req_filter(store, *txn, *step.filter, *step.plan, step.limit, remaining, never_cancelled);
    if (!run) return QueryOutcome(run.error().to_error());
    // The estimate was wrong: the task answers instead, with nothing sent from here.
    if (run->examined > remaining) return std::nullopt;
    remaining -= run->examined;
    sort_and_truncate_results(run->results, step.limit);
    for (QueryResult& r : run->results)
      if (!answer.take(std::move(r))) return QueryOutcome(restricted());
  }
  return QueryOutcome(ReqAnswer{std::move(answer).take_texts(), *boundary});
}

}  // namespace kavro
