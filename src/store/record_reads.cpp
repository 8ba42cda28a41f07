/*
 * Reads records and index entries by key inside the caller's transaction, and decides which
 * records count as present. Lookups by seq go through linked_record, which treats a record listed
 * in `unlinked` as absent; the live reads then also drop damaged, expired and hidden ones in
 * live_view. The remaining functions consult `replaceable`, merge the memtable with a table, and
 * join key parts. Absence is an empty result, kept apart from an LMDB error.
 */
#include "store/record_reads.h"

#include <cstring>

#include "deletion/pending/pending_deletion.h"
#include "store/store.h"

namespace kavro {

LmdbResult<std::optional<std::string_view>> linked_record(const Tables& tables, Txn& txn, uint64_t seq) {
  auto key = native_key(seq);
  auto rec = txn.get(tables.events, key_view(key));
  if (!rec) return rec.error();
  if (!*rec) return std::optional<std::string_view>();
  auto unlinked = txn.get(tables.unlinked, key_view(key));
  if (!unlinked) return unlinked.error();
  if (*unlinked) return std::optional<std::string_view>();
  return rec;
}

// Copies the bytes, so the result stays usable after the transaction ends, unlike the view from
// linked_record.
LmdbResult<std::optional<std::string>> record_by_seq(const Tables& tables, Txn& txn, uint64_t seq) {
  auto rec = linked_record(tables, txn, seq);
  if (!rec) return rec.error();
  if (!*rec) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**rec));
}

LmdbResult<std::optional<RecordView>> Store::live_record(Txn& txn, uint64_t seq) const {
  return live_record_at(txn, seq, unix_now());
}

LmdbResult<std::optional<RecordView>> Store::live_record_at(Txn& txn, uint64_t seq, uint32_t now) const {
  auto rec = linked_record(tables, txn, seq);
  if (!rec) return rec.error();
  if (!*rec) return std::optional<RecordView>();
  return live_view(**rec, seq, now, *deletions_.matcher());
}

std::optional<RecordView> live_view(std::string_view record, uint64_t seq, uint32_t now,
                                    const PendingMatcher& matcher) {
  // A damaged record is no event a client can be shown.
  std::optional<RecordView> view = Record::decode_header(record);
  if (!view) return std::nullopt;
  // An event expires at the very second it names: with expiration 100 it is shown at 99 and gone
  // at 100.
  if (view->has_expiration && view->expiration <= now) return std::nullopt;
  if (matcher.hides(seq, *view)) return std::nullopt;
  return view;
}

// An event without a replaceable address has no versions, so it is always current; otherwise the
// seq stored under its address must be this one.
LmdbResult<bool> is_current_version(const Tables& tables, Txn& txn, uint64_t seq, const RecordView& record) {
  std::optional<std::string> address = Record::replaceable_address(record);
  if (!address) return true;
  auto r = txn.get(tables.replaceable, *address);
  if (!r) return r.error();
  if (!*r) return false;
  // A value of another length names no event of ours.
  return read_u64be(**r) == seq;
}

// The memtable wins over the table: a value held there is returned as a copy, and one it hides
// reads as absent. A value from the table is only borrowed.
LmdbResult<StoredValue> get_with_memtable(Txn& txn, Table table, std::string_view key) {
  LayerLookup held = memtable_lookup(txn.memtable_view(), table, key);
  if (held.value) return StoredValue::copied(*held.value);
  auto r = txn.get(table, key);
  if (!r) return r.error();
  if (!*r || held.hides(**r)) return StoredValue();
  return StoredValue::borrowed(**r);
}

LmdbResult<std::optional<uint64_t>> profile_seq(Txn& txn, Table replaceable, const uint8_t* pubkey32) {
  // pubkey, kind 0, and the key form of an empty d (a lone zero byte).
  char key[35] = {};
  std::memcpy(key, pubkey32, 32);
  auto r = txn.get(replaceable, std::string_view(key, sizeof key));
  if (!r) return r.error();
  if (!*r) return std::optional<uint64_t>();
  // A stored value that isn't 8 bytes long reads as no profile, not as an error.
  return read_u64be(**r);
}

// Joins without a separator, so "ab" + "c" equals "a" + "bc"; keys stay distinct only if the part
// lengths are fixed or otherwise recoverable.
std::string concat_key(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a).append(b);
  return out;
}

std::string concat_key(std::string_view a, std::string_view b, std::string_view c) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}

}  // namespace kavro
