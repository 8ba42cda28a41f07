#include "writer/prefetch.h"

#include "hll/hll.h"
#include "log/log.h"
#include "store/hll_store.h"
#include "store/hooks.h"
#include "store/index_entries.h"
#include "store/log_target.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "store/versions.h"
#include "tally/tally.h"
#include "writer/phases.h"

namespace kavro {

namespace {

// Keys this close to promotion get the reads the promotion makes; a little
// below the writer's 1000, as the tally may trail the writer.
constexpr uint16_t kTallyNearPromotion = 948;
constexpr uint64_t kCountNearPromotion = 950;

PrefetchEnd failed(const LmdbError& e) {
  KLOG(Debug, kStoreLog, "prefetching failed: {}", e.message());
  return PrefetchEnd::failed;
}

// The same reads as Store::insert, in its order; every result is dropped.
PrefetchEnd insert_reads(Store& store, Txn& txn, const RecordView& record) {
  const Tables& tables = store.tables;
  const std::string_view id(reinterpret_cast<const char*>(record.id()), 32);
  {
    auto dup = get_with_memtable(txn, tables.ids, id);
    if (!dup) return failed(dup.error());
    if (*dup) return PrefetchEnd::stored;
  }
  {
    auto deleted = is_deleted(store, txn, record);
    if (!deleted) return failed(deleted.error());
    if (*deleted) return PrefetchEnd::deleted;
  }
  if (const std::optional<std::string> address = Record::replaceable_address(record)) {
    auto history = history_full_for(store, txn, *address, record.created_at());
    if (!history) return failed(history.error());
    auto current = current_version_of(store, txn, *address);
    if (!current) return failed(current.error());
    if (*current) {
      auto live = store.live_record(txn, **current);
      if (!live) return failed(live.error());
    }
  }

  // Where the index values will go, and the tallies' reads of the tags keys.
  const std::string value = IndexValue{record.created_at(), 0}.encode();
  for (const IndexEntry& e : index_entries(store, record)) {
    auto found = txn.find_duplicate(e.table, e.key, value);
    if (!found) return failed(found.error());
    if (e.table != tables.tags || store.counters().tally().estimate(e.key) <= kTallyNearPromotion) continue;
    auto stored = txn.get(tables.hll, e.key);
    if (!stored) return failed(stored.error());
    if (*stored) continue;
    auto count = count_values(txn, txn.memtable_view(), tables.tags, e.key);
    if (!count) return failed(count.error());
    if (*count < kCountNearPromotion) continue;
    auto hll = compute_hll(store, txn, e.key);
    if (!hll) return failed(hll.error());
  }
  return PrefetchEnd::done;
}

}  // namespace

PrefetchEnd prefetch_insert(Store& store, PrefetchState& state, std::string_view bytes) {
  const uint64_t faults_before = state.major_faults();
  std::optional<PrefetchEnd> end;
  {
    auto began = store.begin_read();
    if (!began) {
      KLOG(Debug, kStoreLog, "prefetching failed: {}", began.error().message());
      return PrefetchEnd::no_snapshot;
    }
    std::optional<RecordView> decoded = Record::decode_header(bytes);
    if (!decoded) return PrefetchEnd::undecodable;
    end = insert_reads(store, *began, *decoded);
    // What the ranking side will read of the new event.
    if (*end == PrefetchEnd::done && store.derived()) {
      if (auto st = store.derived()->prefetch(store, *began, *decoded); !st) end = failed(st.error());
    }
  }
  // The transaction is dropped by now: did any of its reads come from disk?
  if (state.major_faults() > faults_before) state.note_useful(state.clock());
  return *end;
}

}  // namespace kavro
