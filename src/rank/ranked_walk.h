// The ranked walk: the `ranked` entries of one rank kind for every event kind
// a filter allows, merged best first, each entry's live record read and
// tested, until enough hits are held, the scores fall below a cut-off or a
// budget runs out. Rising walks the hot entries, computing each event's
// rising value, and stops once no later entry can beat the hits held. Runs at
// query time in the caller's read transaction; the writer's background walk
// that keeps the weights is rank/weight_walk.h.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lmdb/lmdb.h"
#include "rank/rank_kind.h"
#include "record/record.h"

namespace kavro {

class PendingMatcher;
class Store;
struct Filter;

// One result of a ranked sort: the seq and its live record, which points
// into the read transaction's snapshot.
struct SearchHit {
  uint64_t seq = 0;
  RecordView record;
};

// The author's pubkey of a record (bytes 33..65).
std::array<uint8_t, 32> author_of(const RecordView& view);

// The test of a hit of a ranked sort (before distinct authors), and of a
// search's index hit: the live record under `seq`, matching the filter (and
// its search words unless `text_checked`) and its address's current
// version; none otherwise. The clock and the queued deletions are taken
// once, as it is made, for every hit it tests; it may test on several
// threads at once, each with its own transaction.
class HitTest {
 public:
  // Made before the hits are tested: it reads whether `txn`'s snapshot
  // unlinks any event. make() gives the store's error when that read fails.
  static LmdbResult<HitTest> make(const Store& store, Txn& txn, const Filter& filter, bool text_checked,
                                  uint32_t now);
  // REQUIRES: `txn` sees the snapshot of the one it was made with.
  LmdbResult<std::optional<RecordView>> operator()(Txn& txn, uint64_t seq) const;

 private:
  HitTest(const Store& store, const Filter& filter, bool text_checked, uint32_t now, bool unlinked_nonempty);

  const Store& store_;
  const Filter& filter_;
  const bool text_checked_;
  const uint32_t now_;
  const std::shared_ptr<const PendingMatcher> matcher_;
  // Without an unlinked event no seq needs the unlinked table read.
  const bool unlinked_nonempty_;
};

struct RankWalkParams {
  // Sorted ascending; when present only entries whose seq is listed are read.
  std::optional<std::vector<uint64_t>> candidates;
  // The number of hits wanted.
  uint64_t k = 0;
  // Most records read (entries that passed the candidate test).
  uint64_t read_budget = 0;
  // Most entries taken from the merge above the cut-off; UINT64_MAX: no limit.
  uint64_t step_budget = UINT64_MAX;
  // At most one hit per author.
  bool distinct = false;
  // The candidates matched the search words already: only the filter is tested.
  bool text_checked = false;
  // The time rising ages events by (records are live by the wall clock);
  // none: the wall clock.
  std::optional<uint32_t> now;
};

struct WalkResult {
  // Best first: score key descending, equal keys by seq descending (rising:
  // rising value descending, then created_at descending, then id ascending).
  std::vector<SearchHit> hits;
  // A budget ended the walk (rising: and fewer than k hits were found).
  bool cut_short = false;
};

// The `ranked` entries of a rank kind for the filter's kinds (all kinds that
// have entries when it names none; never its hidden kinds), best first. The
// cursors are closed when it is destroyed. Values are read a page at a time
// from the end of each key's duplicates.
class RankMerge {
 public:
  static LmdbResult<RankMerge> open(Table ranked, Txn& txn, const Filter& filter, RankKind kind);
  RankMerge(RankMerge&&) noexcept;
  RankMerge& operator=(RankMerge&&) noexcept;
  ~RankMerge();

  struct Entry {
    uint64_t key = 0;
    uint64_t seq = 0;
  };
  // The next entry; none at the end.
  LmdbResult<std::optional<Entry>> next();

  struct Source;

 private:
  RankMerge();
  std::vector<Source> sources_;
  // A max-heap of (14-byte value, source index).
  struct Head {
    std::array<char, 14> value;
    uint32_t source;
  };
  std::vector<Head> heap_;
};

// REQUIRES: kind is 0 to 6. Walks `ranked` for the filter, within the
// transaction's LMDB snapshot. Records are those Store::live_record gives and
// the current versions of their addresses, matching the filter (and its
// search words unless text_checked). Logs "walked {} ranked entries, reading
// {}" at DEBUG when a walk other than rising ends without a budget. An LMDB
// error drops the hits.
LmdbResult<WalkResult> walk_ranked_entries(const Store& store, Txn& txn, const Filter& filter, RankKind kind,
                                         const RankWalkParams& params);

// The authors of the best entries of the rank kind, best first, each once, at
// most 1000, from a walk of 100000 reads; a walk cut short is counted in
// filters_cut_short_total.
LmdbResult<std::vector<std::array<uint8_t, 32>>> top_ranked_entries(const Store& store, Txn& txn, RankKind kind);

}  // namespace kavro
