/*
 * Settles, from reads in the caller's transaction alone, whether an event would be stored,
 * returning at the first read that decides it. The read-ahead runs that same gate, then looks up
 * each index entry of an event that would become current, using the results only to catch errors.
 * After a duplicate or deleted end, the gate's address, previous and history still hold their
 * defaults.
 */
#include "store/insert_reads.h"

#include <algorithm>
#include <cstring>

#include "store/hll_store.h"
#include "store/index_entries.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "store/versions.h"

namespace kavro {

namespace {

bool keeps_history(const StoreSettings& settings, uint16_t kind) {
  // The binary search needs history_excluded_kinds in ascending order.
  return settings.history &&
         !std::binary_search(settings.history_excluded_kinds.begin(), settings.history_excluded_kinds.end(), kind);
}

}  // namespace

LmdbResult<InsertGate> read_insert_gate(const Store& store, Txn& txn, const RecordView& record, uint32_t now) {
  InsertGate gate;
  const std::string_view id(reinterpret_cast<const char*>(record.id()), 32);
  {
    auto dup = get_with_memtable(txn, store.tables.ids, id);
    if (!dup) return dup.error();
    if (*dup) {
      gate.end = InsertGate::End::duplicate;
      return gate;
    }
  }
  {
    auto deleted = is_deleted(store, txn, record);
    if (!deleted) return deleted.error();
    if (*deleted) {
      gate.end = InsertGate::End::deleted;
      return gate;
    }
  }

  gate.address = Record::replaceable_address(record);
  if (!gate.address) return gate;
  gate.history = keeps_history(store.settings(), record.kind());
  auto current = current_version_of(store, txn, *gate.address);
  if (!current) return current.error();
  gate.previous = *current;
  // When the current version is no longer live at `now`, newer stays true, so even an event with
  // an earlier created_at replaces it.
  if (gate.previous) {
    auto live = store.live_record_at(txn, *gate.previous, now);
    if (!live) return live.error();
    if (*live) {
      const uint32_t created_at = record.created_at();
      const uint32_t theirs = (*live)->created_at();
      // On equal created_at the bytewise smaller id wins, so arrival order doesn't matter.
      gate.newer = created_at > theirs || (created_at == theirs && std::memcmp(record.id(), (*live)->id(), 32) < 0);
    }
  }
  if (gate.newer) return gate;
  if (!gate.history) {
    gate.end = InsertGate::End::superseded;
    return gate;
  }
  // With a limit of 3 and versions at 10, 20 and 30, an event at 5 is superseded; one at 15
  // passes, and trim_history then removes 10.
  auto full = history_full_for(store, txn, *gate.address, record.created_at());
  if (!full) return full.error();
  if (*full) gate.end = InsertGate::End::superseded;
  return gate;
}

LmdbResult<InsertGate::End> read_as_insert(const Store& store, Txn& txn, const RecordView& record, uint32_t now) {
  auto gate = read_insert_gate(store, txn, record, now);
  if (!gate) return gate.error();
  // An older version is filed in history only: it gets no index entries.
  if (gate->end != InsertGate::End::go || !gate->newer) return gate->end;
  if (gate->address && gate->history) {
    // trim_history's count of the address's versions.
    auto full = history_full_for(store, txn, *gate->address, record.created_at());
    if (!full) return full.error();
  }
  // Where the index values will go, and each tags key's sketch upkeep.
  const std::string value = IndexValue{record.created_at(), 0}.encode();
  // No seq is assigned yet, so the lookup value carries 0, which is never handed out.
  for (const IndexEntry& e : index_entries(store, record)) {
    auto found = txn.find_duplicate(e.table, e.key, value);
    if (!found) return found.error();
    if (e.table != store.tables.tags) continue;
    if (auto st = read_ahead_hll(store, txn, e.key); !st) return st.error();
  }
  return InsertGate::End::go;
}

}  // namespace kavro
