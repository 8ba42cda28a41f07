/*
 * Answers a COUNT inside one read transaction, so every step sees the same events. A short-lived
 * Counter looks at the filters' shape and goes from index counts, through index walks, to reading
 * records, as exactness demands. Filters that need records or a union gather their seqs in a set
 * first, which keeps an event from counting twice. The route taken is noted along the way and
 * handed to the caller at the end.
 */
#include "query/count_closure.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>

#include "memtable/memtable.h"
#include "query/count_scans.h"
#include "query/counters.h"
#include "query/plan.h"
#include "store/event_header.h"
#include "store/read_context.h"
#include "store/store.h"
#include "store/warm.h"

namespace kavro {
namespace {

// The copy of a filter that a distinct-author count collects with: the
// distinct word gone, and the whole search when nothing else of it is left.
Filter without_distinct(const Filter& f) {
  Filter c = f.clone();
  if (!c.search) return c;
  c.search->distinct_author = false;
  const Search& s = *c.search;
  // With the flag cleared, such a search narrows nothing, so it is removed and the copy is planned
  // as a filter without one. The reference s points into it and must not be used after the reset.
  if (s.terms.empty() && s.excluded.empty() && s.conditions.empty() && (s.sort == Sort::Relevance || s.sort == Sort::New))
    c.search.reset();
  return c;
}

// One filter with the flag is enough to make the whole request a count of authors.
bool wants_distinct_authors(const std::vector<Filter>& filters) {
  return std::any_of(filters.begin(), filters.end(),
                     [](const Filter& f) { return f.search && f.search->distinct_author; });
}

// Holds references and a pointer to its caller's arguments, so it must not outlive the call that
// made it. Each route is recorded before its work starts, which keeps it known when that work
// fails.
class Counter {
 public:
  Counter(const std::shared_ptr<const Store>& store, const SearchPort* search, const CancelToken& token,
          const std::optional<Visibility>& visibility, CountRoute& route)
      : store_(store), search_(search), token_(token), visibility_(visibility ? &*visibility : nullptr), route_(route) {}

  Result<CountResult> run(const std::vector<Filter>& filters) {
    auto txn = store_->begin_read();
    if (!txn) return Error(txn.error());
    // Tested before the number of filters, so a single distinct filter comes here too. The
    // transaction is moved because the read context takes it over; the other routes only borrow
    // it.
    if (wants_distinct_authors(filters)) return distinct_authors(std::move(*txn), filters);
    // An empty list also goes to the union, which then counts 0.
    if (filters.size() != 1) return union_of(*txn, filters);
    return one(*txn, filters.front());
  }

 private:
  Status collect(Txn& txn, const Filter& f, MatchSet& set) {
    return collect_matching_seqs(*store_, txn, search_, f, visibility_, token_, set);
  }

  Result<CountResult> distinct_authors(Txn txn, const std::vector<Filter>& filters) {
    route_ = CountRoute::distinct_authors;
    MatchSet set;
    for (const Filter& f : filters) {
      if (f.never) continue;
      if (Status st = collect(txn, without_distinct(f), set); !st) return std::move(st).error();
    }
    // Checked before any header is read; exactly kDistinctAuthorLimit events still pass.
    if (set.size() > kDistinctAuthorLimit) return TooExpensive::into_error();
    std::vector<uint64_t> seqs(set.begin(), set.end());
    std::sort(seqs.begin(), seqs.end());
    // Without the headers file the walk reads records: warm their pages first.
    if (!store_->side_files().headers_filed()) read_records_parallel(*store_, seqs);
    query_counters().events_examined.fetch_add(seqs.size(), std::memory_order_relaxed);

    // Registers depend on an offset taken from one tag value, so several filters, each with its
    // own value, can't share them.
    const bool registers = filters.size() == 1 && filters.front().first_tag.has_value();
    const unsigned offset = registers ? Hll::offset_of_value(*filters.front().first_tag) : 0;
    auto ctx = read_context(store_, std::move(txn));
    if (!ctx) return Error(ctx.error());
    absl::flat_hash_set<std::array<uint8_t, 32>> authors;
    Hll hll;
    for (size_t i = 0; i < seqs.size(); ++i) {
      // The test also holds at i = 0, so a token that has already fired stops the walk before its
      // first header.
      if (i % kCountCheckEvery == 0 && token_.is_cancelled()) return Cancelled::into_error();
      auto header = read_event_header(*ctx, seqs[i]);
      if (!header) return Error(header.error());
      if (!*header) continue;
      // The insert runs whether or not registers are wanted, since the count is the size of this
      // set. Only an author not seen before reaches the registers.
      if (authors.insert((*header)->pubkey).second && registers) hll.add((*header)->pubkey.data(), offset);
    }
    CountResult r{authors.size(), std::nullopt};
    if (registers) r.hll = hll;
    return r;
  }

  Result<CountResult> union_of(Txn& txn, const std::vector<Filter>& filters) {
    route_ = CountRoute::union_of_filters;
    // One set serves all filters: if one matches seqs 1 and 2 and another 2 and 3, the count is 3.
    MatchSet set;
    for (const Filter& f : filters) {
      if (f.never) continue;
      if (Status st = collect(txn, f, set); !st) return std::move(st).error();
    }
    return CountResult{set.size(), std::nullopt};
  }

  // The seqs the filter matches on their live records, with the registers of
  // their authors when it has a first tag.
  Result<CountResult> matched_seqs(Txn& txn, const Filter& f) {
    route_ = CountRoute::matched_seqs;
    MatchSet set;
    if (Status st = collect(txn, f, set); !st) return std::move(st).error();
    CountResult r{set.size(), std::nullopt};
    if (f.first_tag) {
      auto hll = hll_of_seqs(*store_, txn, *f.first_tag, set);
      if (!hll) return Error(hll.error());
      r.hll = *hll;
    }
    return r;
  }

  Result<CountResult> one(Txn& txn, const Filter& f) {
    if (f.never) {
      route_ = CountRoute::never;
      CountResult r{0, std::nullopt};
      // A filter with a first tag gets empty registers even here, so its result has them as a
      // matching filter's would.
      if (f.first_tag) r.hll = Hll();
      return r;
    }
    // Ids and search terms can't be counted from a planned scan, so no plan is made for them.
    if (f.ids || (f.search && !f.search->terms.empty())) return matched_seqs(txn, f);
    auto plan = run_filter_plan(*store_, txn, f);
    if (!plan) return Error(plan.error());
    const Scan& scan = *plan;
    if (!scan.exact) return matched_seqs(txn, f);

    // A key's value count covers all its values, whatever their time or kind, so it answers only a
    // filter that limits neither.
    const bool all_time = f.since == 0 && f.until == 0xFFFFFFFFu && !scan.kinds;
    CountResult r{0, std::nullopt};
    if (all_time && scan.disjoint) {
      route_ = CountRoute::value_counts;
      // The counts can be added because no event lies under two keys of a disjoint scan: 3 and 4
      // values give 7.
      for (const std::string& key : scan.keys) {
        auto n = count_values(txn, txn.memtable_view(), scan.table, key);
        if (!n) return Error(n.error());
        r.count += *n;
      }
    } else if (scan.disjoint) {
      route_ = CountRoute::range_count;
      if (Status st = count_filter_scan(txn, f.since, f.until, scan, token_, r.count); !st)
        return std::move(st).error();
    } else {
      route_ = CountRoute::scan_set;
      // Keys may share events here, so a plain sum would count those twice.
      MatchSet set;
      if (Status st = count_scan_set(txn, f.since, f.until, scan, token_, set); !st) return std::move(st).error();
      r.count = set.size();
    }
    if (!f.first_tag) return r;

    // Kept registers describe a whole tags key, so they fit only a count that took whole keys of
    // that table.
    if (route_ == CountRoute::value_counts && scan.table == store_->tables.tags) {
      // The registers the store keeps per tags key (computed for a key without them).
      auto hll = index_registers(*store_, txn, scan);
      if (!hll) return Error(hll.error());
      r.hll = *hll;
    } else if (r.count <= kRegistersFromEventsLimit) {
      // The scan is walked again because the count kept no seqs for this step. Above
      // kRegistersFromEventsLimit the count is returned without registers.
      MatchSet set;
      if (Status st = count_scan_set(txn, f.since, f.until, scan, token_, set); !st) return std::move(st).error();
      auto hll = hll_of_seqs(*store_, txn, *f.first_tag, set);
      if (!hll) return Error(hll.error());
      r.hll = *hll;
    }
    return r;
  }

  const std::shared_ptr<const Store>& store_;
  const SearchPort* search_;
  const CancelToken& token_;
  const Visibility* visibility_;
  CountRoute& route_;
};

}  // namespace

Result<CountResult> count_closure(const std::shared_ptr<const Store>& store, const SearchPort* search,
                                  const std::vector<Filter>& filters, const CancelToken& token,
                                  const std::optional<Visibility>& visibility, CountRoute* route) {
  // This value stays if the read transaction can't be opened, as no route has been chosen by then.
  CountRoute taken = CountRoute::union_of_filters;
  Result<CountResult> r = Counter(store, search, token, visibility, taken).run(filters);
  if (route) *route = taken;
  // Only a good count is replaced; one that failed keeps its own error.
  if (r.ok() && token.is_cancelled()) return Cancelled::into_error();
  return r;
}

}  // namespace kavro
