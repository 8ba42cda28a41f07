// Filter execution: the stored events matching one filter within a read
// transaction, newest first, cut to a limit. A filter with ids is answered by
// looking each id up; any other is planned and its scan walked: one
// newest-first cursor per key, merged on the 10-byte (created_at, seq) key,
// each entry's record read by seq and tested, within an examine budget.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "deletion/pending/pending_deletion.h"
#include "query/plan.h"
#include "record/visibility.h"

namespace kavro {

// The examine budget of run_filter_query (and of a REQ filter): past it the
// walk answers what it found.
inline constexpr uint64_t kFilterExamineBudget = 100000;
// How many results a walk gathers past its limit among the events of the
// last kept second, for the final order by id.
inline constexpr uint64_t kTieAllowance = 1000;

// One result: the seq and its decoded record, which points into the read
// transaction's snapshot and is valid only while the transaction is open.
struct StoredMatch {
  uint64_t seq = 0;
  RecordView record;
};

// Reads records by seq during one walk, as clients may see them: stored, not
// in unlinked, not expired (now at or past the expiration), not hidden by a
// queued deletion (the deletions queued when the reader was made). A record
// that doesn't decode is absent. Must not outlive the transaction.
class RecordReader {
 public:
  static LmdbResult<RecordReader> open(const Store& store, Txn& txn);
  LmdbResult<std::optional<RecordView>> read(uint64_t seq);

  // What the reader judges with: its snapshot of the queued deletions and its time.
  const PendingMatcher& matcher() const { return *matcher_; }
  uint32_t now() const { return now_; }

 private:
  RecordReader(Txn& txn, Table unlinked, Cursor events) : txn_(&txn), unlinked_(unlinked), events_(std::move(events)) {}

  Txn* txn_;
  Table unlinked_;
  Cursor events_;
  std::shared_ptr<const PendingMatcher> matcher_;
  uint32_t now_ = 0;
  bool unlinked_nonempty_ = false;
  bool positioned_ = false;
  uint64_t last_seq_ = 0;
};

// The walk every filter run shares: the scan's keys merged newest first from
// the filter's until, an event reached under two keys taken once, stopping
// below since, past the limit once the last kept second is done (or limit +
// kTieAllowance results are held), past the budget, or at a multiple of 256
// examined entries once the token is cancelled (not an error: callers look
// at their token). take(seq, created_at) examines one entry and says whether
// it kept a result; `held` results are there before the walk. Gives the
// examined count (budget + 1 when the budget stopped it) and adds
// min(examined, budget) to events_examined_total; nothing on an error.
LmdbResult<uint64_t> walk_scan(Txn& txn, const Filter& filter, const Scan& scan, uint64_t limit, uint64_t budget,
                               const CancelToken& token, uint64_t held,
                               absl::FunctionRef<LmdbResult<bool>(uint64_t seq, uint32_t created_at)> take);

// Executes one scan, appending its results to `results` in walk order (not
// sorted by id, not cut: up to kTieAllowance past the limit); records are
// tested against the filter unless the scan is exact, and with a search that
// asks for distinct authors only each author's newest is kept. Gives the
// examined count as walk_scan does.
LmdbResult<uint64_t> merge_scans(const Store& store, Txn& txn, const Filter& filter, const Scan& scan,
                                 uint64_t limit, uint64_t budget, const CancelToken& token,
                                 std::vector<StoredMatch>& results);

// The ids route of counts and sync item sets: calls found(seq, record) for
// each id of the filter (REQUIRES: ids) whose live stored event matches the
// whole filter, in the filter's id order. Restricted at the first such event
// `visibility` (null: every event is visible) may not see; a store error as
// it is.
Status for_each_id_match(const Store& store, Txn& txn, const Filter& filter, const Visibility* visibility,
                         absl::FunctionRef<void(uint64_t seq, const RecordView& record)> found);

// The live events matching the filter (not marked `never`), created_at
// descending then id ascending, at most `limit`. A filter with ids is looked
// up id by id (any live version, no budget); another filter is planned and
// walked within kFilterExamineBudget, counted in filters_cut_short_total
// when it examined more.
LmdbResult<std::vector<StoredMatch>> run_filter_query(const Store& store, Txn& txn, const Filter& filter,
                                                      uint64_t limit, const CancelToken& token);

// Orders candidates created_at descending, then id ascending (unsigned
// bytes), and cuts them to `limit`.
void sort_and_truncate_candidates(std::vector<StoredMatch>& candidates, uint64_t limit);

}  // namespace kavro
