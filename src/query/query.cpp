// Filter execution: the merged newest-first walk of a scan, the record reader
// it reads with, and the two routes of run_filter_query.
#include "query/query.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <queue>
#include <string_view>
#include <unordered_set>

#include "base/endian.h"
#include "base/unix_now.h"
#include "memtable/walks.h"
#include "query/counters.h"
#include "store/record_reads.h"
#include "store/store.h"

namespace kavro {

namespace {

// created_at u32 big-endian then seq 48-bit big-endian: the first 10 bytes of
// an index value. Compared as unsigned bytes, greater is newer.
using MergeKey = std::array<uint8_t, IndexValue::kSize>;

uint32_t created_at_of(const MergeKey& k) { return load_u32be(reinterpret_cast<const char*>(k.data())); }
uint64_t seq_of(const MergeKey& k) { return load_seq48(reinterpret_cast<const char*>(k.data()) + 4); }

// The values of one key of a scan, newest first from an until, with the
// scan's kinds list applied.
class ScanCursor {
 public:
  // The cursor and its first key; none when it has nothing to give.
  static LmdbResult<std::optional<std::pair<ScanCursor, MergeKey>>> open(Txn& txn, const Scan& scan,
                                                                          std::string_view key, uint32_t until) {
    // At or above every value of that second, with or without a kind.
    std::string start;
    append_u32be(start, until);
    start.append(8, '\xff');
    auto values = seek_values_desc(txn, scan.table, key, start);
    if (!values) return values.error();
    ScanCursor c(std::move(values).value(), scan.kinds ? &*scan.kinds : nullptr);
    auto first = c.next();
    if (!first) return first.error();
    using Opened = std::optional<std::pair<ScanCursor, MergeKey>>;
    if (!*first) return Opened();
    MergeKey k = **first;
    return Opened(std::in_place, std::move(c), k);
  }

  LmdbResult<std::optional<MergeKey>> next() {
    for (;;) {
      auto v = next_value_desc(values_);
      if (!v) return v.error();
      if (!*v) return std::optional<MergeKey>();
      const std::string_view value = **v;
      if (value.size() < IndexValue::kSize) invariant_failed("an index value of at least 10 bytes");
      if (kinds_ && value.size() >= AuthorValue::kSize &&
          !std::binary_search(kinds_->begin(), kinds_->end(), load_u16be(value.data() + IndexValue::kSize)))
        continue;
      MergeKey k;
      std::memcpy(k.data(), value.data(), k.size());
      return std::optional<MergeKey>(k);
    }
  }

 private:
  ScanCursor(ValueCursor values, const std::vector<uint16_t>* kinds) : values_(std::move(values)), kinds_(kinds) {}
  ValueCursor values_;
  const std::vector<uint16_t>* kinds_;
};

// Max-heap order: the greater key first, and of equal keys the higher cursor number.
struct HeapEntry {
  MergeKey key;
  uint64_t cursor;
  bool operator<(const HeapEntry& o) const { return key != o.key ? key < o.key : cursor < o.cursor; }
};

bool newer_then_smaller_id(const StoredMatch& a, const StoredMatch& b) {
  const uint32_t ca = a.record.created_at(), cb = b.record.created_at();
  if (ca != cb) return ca > cb;
  return std::memcmp(a.record.id(), b.record.id(), 32) < 0;
}

// The live events under the filter's ids that match it: any live version.
LmdbStatus run_ids(const Store& store, Txn& txn, const Filter& filter, std::vector<StoredMatch>& out) {
  for (const auto& id : *filter.ids) {
    auto found = store.seq_of_id(txn, id.data());
    if (!found) return found.error();
    if (!*found) continue;
    const uint64_t seq = **found;
    auto live = store.live_record(txn, seq);
    if (!live) return live.error();
    if (!*live || !filter.matches(**live)) continue;
    out.push_back({seq, **live});
  }
  return {};
}

}  // namespace

// ---- RecordReader ----

LmdbResult<RecordReader> RecordReader::open(const Store& store, Txn& txn) {
  auto events = txn.open_cursor(store.tables.events);
  if (!events) return events.error();
  RecordReader r(txn, store.tables.unlinked, std::move(events).value());
  // One snapshot for the whole walk: a deletion queued meanwhile doesn't
  // hide events from a walk already under way.
  r.matcher_ = store.deletions().matcher();
  {
    auto unlinked = txn.open_cursor(store.tables.unlinked);
    if (!unlinked) return unlinked.error();
    auto first = unlinked->first();
    if (!first) return first.error();
    r.unlinked_nonempty_ = first->has_value();
  }
  r.now_ = unix_now();
  return r;
}

LmdbResult<std::optional<RecordView>> RecordReader::read(uint64_t seq) {
  using Found = std::optional<RecordView>;
  const auto key = native_key(seq);
  std::optional<std::string_view> record;
  // Walks mostly read seqs one after the other: a step replaces a seek.
  if (positioned_ && (seq + 1 == last_seq_ || seq == last_seq_ + 1)) {
    auto r = events_.get(seq + 1 == last_seq_ ? MDB_PREV : MDB_NEXT);
    if (!r) return r.error();
    if (*r && (*r)->key == key_view(key)) record = (*r)->value;
  }
  if (!record) {
    auto r = events_.get(MDB_SET_KEY, key_view(key));
    if (!r) return r.error();
    if (!*r) {
      positioned_ = false;
      return Found();
    }
    record = (*r)->value;
  }
  positioned_ = true;
  last_seq_ = seq;
  if (unlinked_nonempty_) {
    auto u = txn_->get(unlinked_, key_view(key));
    if (!u) return u.error();
    if (*u) return Found();
  }
  return live_view(*record, seq, now_, *matcher_);
}

// ---- the walk ----

LmdbResult<uint64_t> walk_scan(Txn& txn, const Filter& filter, const Scan& scan, uint64_t limit, uint64_t budget,
                               const CancelToken& token, uint64_t held,
                               absl::FunctionRef<LmdbResult<bool>(uint64_t seq, uint32_t created_at)> take) {
  std::vector<ScanCursor> cursors;
  std::vector<HeapEntry> entries;
  cursors.reserve(scan.keys.size());
  entries.reserve(scan.keys.size());
  for (const std::string& key : scan.keys) {
    auto opened = ScanCursor::open(txn, scan, key, filter.until);
    if (!opened) return opened.error();
    if (!*opened) continue;
    entries.push_back({(*opened)->second, cursors.size()});
    cursors.push_back(std::move((*opened)->first));
  }
  std::priority_queue<HeapEntry> heap(std::less<HeapEntry>{}, std::move(entries));

  uint64_t examined = 0, results = held;
  std::optional<MergeKey> last_key;
  std::optional<uint32_t> last_kept_at;
  while (!heap.empty()) {
    const HeapEntry top = heap.top();
    heap.pop();
    auto next = cursors[top.cursor].next();
    if (!next) return next.error();
    if (*next) heap.push({**next, top.cursor});

    const uint32_t created_at = created_at_of(top.key);
    if (created_at < filter.since) break;
    // The same event reached under a second key: equal keys leave the heap together.
    if (last_key == top.key) continue;
    last_key = top.key;
    if (results >= limit) {
      // Past the limit only the rest of the last kept second counts: the
      // final order breaks its ties by id.
      if (results >= limit + kTieAllowance) break;
      if (last_kept_at && created_at < *last_kept_at) break;
    }
    if (++examined > budget) break;
    if (examined % 256 == 0 && token.is_cancelled()) break;
    auto kept = take(seq_of(top.key), created_at);
    if (!kept) return kept.error();
    if (*kept) {
      ++results;
      last_kept_at = created_at;
    }
  }
  query_counters().events_examined.fetch_add(std::min(examined, budget), std::memory_order_relaxed);
  return examined;
}

LmdbResult<uint64_t> merge_scans(const Store& store, Txn& txn, const Filter& filter, const Scan& scan,
                                 uint64_t limit, uint64_t budget, const CancelToken& token,
                                 std::vector<StoredMatch>& results) {
  auto reader = RecordReader::open(store, txn);
  if (!reader) return reader.error();
  const bool distinct = filter.search && filter.search->distinct_author;
  std::unordered_set<std::string_view> authors;
  return walk_scan(txn, filter, scan, limit, budget, token, results.size(),
                   [&](uint64_t seq, uint32_t) -> LmdbResult<bool> {
                     auto record = reader->read(seq);
                     if (!record) return record.error();
                     if (!*record) return false;
                     if (!scan.exact && !filter.matches(**record)) return false;
                     if (distinct &&
                         !authors.insert(std::string_view(reinterpret_cast<const char*>((*record)->pubkey()), 32))
                              .second)
                       return false;
                     results.push_back({seq, **record});
                     return true;
                   });
}

LmdbResult<std::vector<StoredMatch>> run_filter_query(const Store& store, Txn& txn, const Filter& filter,
                                                      uint64_t limit, const CancelToken& token) {
  std::vector<StoredMatch> results;
  if (filter.ids) {
    if (auto st = run_ids(store, txn, filter, results); !st) return st.error();
  } else {
    auto plan = run_filter_plan(store, txn, filter);
    if (!plan) return plan.error();
    auto examined = merge_scans(store, txn, filter, *plan, limit, kFilterExamineBudget, token, results);
    if (!examined) return examined.error();
    if (*examined > kFilterExamineBudget)
      query_counters().filters_cut_short.fetch_add(1, std::memory_order_relaxed);
  }
  sort_and_truncate_candidates(results, limit);
  return results;
}

void sort_and_truncate_candidates(std::vector<StoredMatch>& candidates, uint64_t limit) {
  // Ids are unique among results, so the order is fully determined.
  std::sort(candidates.begin(), candidates.end(), newer_then_smaller_id);
  if (candidates.size() > limit) candidates.resize(limit);
}

Status for_each_id_match(const Store& store, Txn& txn, const Filter& filter, const Visibility* visibility,
                         absl::FunctionRef<void(uint64_t seq, const RecordView& record)> found) {
  auto reader = RecordReader::open(store, txn);
  if (!reader) return reader.error().to_error();
  for (const auto& id : *filter.ids) {
    auto seq = store.seq_of_id(txn, id.data());
    if (!seq) return seq.error().to_error();
    if (!*seq) continue;
    auto record = reader->read(**seq);
    if (!record) return record.error().to_error();
    if (!*record || !filter.matches(**record)) continue;
    if (visibility && !may_see_record(*visibility, **record)) return Restricted::into_error();
    found(**seq, **record);
  }
  return {};
}

}  // namespace kavro
