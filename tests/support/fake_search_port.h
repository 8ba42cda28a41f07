// A search index stand-in for the relay's side of search: each search is
// answered by what the test sets (by default the filter's matches newest
// first, its words tested on every record by the plain filter query), and
// every search it was asked for is kept.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "filter/filter.h"
#include "query/query.h"
#include "query/search_port.h"

namespace kavro::test {

class FakeSearchPort final : public SearchPort {
 public:
  using Answer = std::function<Result<std::vector<SearchHit>>(const Store& store, Txn& txn, const Filter& filter,
                                                              uint64_t limit)>;
  struct Call {
    Filter filter;
    uint64_t limit = 0;
    uint32_t now = 0;
  };

  explicit FakeSearchPort(std::vector<uint16_t> excluded = {}, Answer answer = newest_matches)
      : excluded_(std::move(excluded)), answer_(std::move(answer)) {}

  uint64_t indexed_up_to() const override { return 0; }
  const std::vector<uint16_t>& text_excluded_kinds() const override { return excluded_; }
  Result<std::vector<SearchHit>> search(const Store& store, Txn& txn, const Filter& filter, uint64_t limit,
                                        uint32_t now) const override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(Call{filter.clone(), limit, now});
    }
    return answer_(store, txn, filter, limit);
  }

  // Every match of the filter.
  Status add_search_matches(const Store& store, Txn& txn, const Filter& filter,
                            absl::flat_hash_set<uint64_t>& seqs) const override {
    auto found = run_filter_query(store, txn, filter, UINT64_MAX, CancelToken());
    if (!found) return found.error().to_error();
    for (const StoredMatch& m : *found) seqs.insert(m.seq);
    return {};
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // The default answer: what a "sort:new" search must give.
  static Result<std::vector<SearchHit>> newest_matches(const Store& store, Txn& txn, const Filter& filter,
                                                       uint64_t limit) {
    auto found = run_filter_query(store, txn, filter, limit, CancelToken());
    if (!found) return found.error().to_error();
    std::vector<SearchHit> hits;
    for (const StoredMatch& m : *found) hits.push_back(SearchHit{m.seq, m.record});
    return hits;
  }

 private:
  const std::vector<uint16_t> excluded_;
  const Answer answer_;
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

}  // namespace kavro::test
