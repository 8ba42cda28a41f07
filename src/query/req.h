// REQ filter runs: the walk of query.h for one planned filter of a REQ, with
// the JSON cache consulted before the store, and the pieces every REQ path
// shares once its filters have run: the final order and cut, and the event
// JSON of a result, through the cache and the visibility of protected kinds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "json_cache/json_cache.h"
#include "query/query.h"
#include "record/visibility.h"

namespace kavro {

// One hit of run_req_filter. The body is the cache's entry when the cache
// held the event (one reference, released with the result), else the stored
// record, which points into the read transaction's snapshot and is valid only
// while the transaction is open. id and created_at are copied out, so that
// results sort without touching their bodies.
struct QueryResult {
  std::variant<std::shared_ptr<const JsonCacheEntry>, RecordView> body;
  uint64_t seq = 0;
  std::array<uint8_t, 32> id{};
  uint32_t created_at = 0;
};

struct ReqRun {
  // In walk order: created_at descending, then seq descending.
  std::vector<QueryResult> results;
  // As walk_scan gives it: budget + 1 when the budget stopped the walk.
  uint64_t examined = 0;
};

// Runs one filter of a REQ whose plan is `scan` (REQUIRES: no ids, no search
// part, not marked never, limit > 0). The walk and its stopping rules are
// walk_scan's; each entry's seq is looked up in the store's JSON cache first:
// a held entry is judged on its record copy (expired at the reader's now, or
// hidden by the reader's snapshot of queued deletions: skipped), anything
// else is read by the RecordReader. Unless the scan is exact, the record must
// match the filter. Adds to events_examined_total as walk_scan does; the
// caller counts a filter cut short. On a store error the results gathered so
// far are dropped.
LmdbResult<ReqRun> run_req_filter(const Store& store, Txn& txn, const Filter& filter, const Scan& scan,
                                  uint64_t limit, uint64_t budget, const CancelToken& token);

// created_at descending, then id ascending (unsigned bytes), then cut to
// `limit` (releasing the cache entries the dropped results held); the same
// order and cut as sort_and_truncate_candidates (query.h).
void sort_and_truncate_results(std::vector<QueryResult>& results, uint64_t limit);

// What event_json_cached and event_json_for give for one result.
struct EventJson {
  enum class Outcome : uint8_t {
    ready,       // `json` holds the event's text
    restricted,  // the connection may not see the event: the caller fails the REQ with Restricted
    damaged,     // the record can't be rendered faithfully (logged at ERROR with its seq): the
                 // caller leaves this event out and goes on
  };
  Outcome outcome = Outcome::ready;
  // Null unless ready. Shared with the cache and other replies; never changed.
  std::shared_ptr<const std::string> json;
};

// The JSON of a result of run_req_filter, consuming it. `visibility`: null
// when no kind is protected. A held entry gives its shared text; a stored
// record is rendered now and, when its entry (JSON + record) fits a shard's
// limit, put into the store's cache. A damaged record is never cached.
EventJson event_json_cached(QueryResult result, const Store& store, const Visibility* visibility);

// The JSON of a result of run_filter_query or of a search: the cached text
// when the cache holds the seq, else the record rendered now and not cached.
// The visibility check is the caller's (may_see_record first), so this gives
// ready or damaged only.
EventJson event_json_for(const JsonCache& cache, uint64_t seq, const RecordView& record);

}  // namespace kavro
