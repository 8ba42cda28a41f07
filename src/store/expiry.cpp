// The writer's removals without a request: the expiry sweep, which removes
// events whose expiration has passed a chunk at a time, and the forget phase,
// which deletes the records (and headers) of removed events listed in unlinked.
#include "store/expiry.h"

#include <vector>

#include "base/endian.h"
#include "base/unix_now.h"
#include "headers/headers.h"
#include "store/store.h"

namespace kavro {

namespace {

// Records deleted in one forget transaction.
constexpr size_t kForgetBatch = 10'000;

// Up to `chunk` values of expiring's single key from `lower` up to and
// including `upper`, ascending, read a page at a time (the values are fixed-size).
LmdbResult<std::vector<std::string>> due_values(Txn& txn, Table expiring, std::string_view lower,
                                                std::string_view upper, uint64_t chunk) {
  std::vector<std::string> out;
  auto cursor = txn.open_cursor(expiring);
  if (!cursor) return cursor.error();
  auto first = cursor->get(MDB_GET_BOTH_RANGE, kListKey, lower);
  if (!first) return first.error();
  if (!*first) return out;
  const std::string first_value((*first)->value);

  // Whether to go on after this value.
  auto take = [&](std::string_view v) {
    if (v < lower) return true;  // a page begins before the cursor's position
    if (v > upper) return false;
    out.emplace_back(v);
    return out.size() < chunk;
  };

  auto page = cursor->get(MDB_GET_MULTIPLE);
  if (!page) return page.error();
  // A key with one value has no page of duplicates: the positioned value is all.
  if (!*page || (*page)->value.empty()) {
    take(first_value);
    return out;
  }
  const size_t width = first_value.size();
  if (width == 0) return out;
  while (true) {
    std::string_view bytes = (*page)->value;
    for (size_t at = 0; at + width <= bytes.size(); at += width)
      if (!take(bytes.substr(at, width))) return out;
    page = cursor->get(MDB_NEXT_MULTIPLE);
    if (!page) return page.error();
    if (!*page) return out;
  }
}

}  // namespace

LmdbResult<SweepResult> sweep_expired(Store& store, uint64_t chunk) {
  if (chunk == 0) chunk = 1;
  auto begun = store.begin_write();
  if (!begun) return begun.error();
  WriteTxn wtxn = std::move(begun).value();
  Txn& txn = wtxn.txn();

  const uint32_t now = unix_now();
  std::string upper;
  append_u32be(upper, now);
  upper.append(6, '\xFF');
  const std::string lower(ExpiringValue::kSize, '\0');

  auto due = due_values(txn, store.tables.expiring, lower, upper, chunk);
  if (!due) return due.error();

  SweepResult result;
  for (const std::string& value : *due) {
    const uint64_t seq = load_seq48(value.data() + value.size() - 6);
    auto done = store.remove_event(wtxn, seq, true);
    if (!done) return done.error();
    // Gone already, or the deletion worker has it: the entry alone goes.
    if (!*done) {
      if (auto r = txn.del(store.tables.expiring, kListKey, value); !r) return r.error();
    }
    result.seqs.push_back(seq);
  }
  if (auto st = wtxn.commit(); !st) return st.error();
  result.handled = result.seqs.size();
  result.full = result.handled == chunk;
  return result;
}

LmdbResult<uint64_t> remove_records_turn(Store& store) {
  const Tables& tables = store.tables;
  const std::shared_ptr<HeadersFile>& headers = store.side_files().headers();
  WriterState& state = store.writer_state();
  uint64_t total = 0;
  while (state.unlinked_pending()) {
    auto begun = store.begin_write();
    if (!begun) return begun.error();
    WriteTxn wtxn = std::move(begun).value();
    Txn& txn = wtxn.txn();

    std::vector<std::string> keys;
    bool exhausted = false;
    {
      auto cursor = txn.open_cursor(tables.unlinked);
      if (!cursor) return cursor.error();
      auto r = cursor->first();
      while (keys.size() < kForgetBatch) {
        if (!r) return r.error();
        if (!*r) {
          exhausted = true;
          break;
        }
        keys.emplace_back((*r)->key);
        if (keys.size() < kForgetBatch) r = cursor->next();
      }
    }

    for (const std::string& key : keys) {
      if (auto d = txn.del(tables.events, key); !d) return d.error();
      if (headers && key.size() == 8) {
        // clear() leaves seq 0 and slots beyond the file alone.
        if (std::optional<uint64_t> seq = read_native_key(key)) headers->clear(*seq);
      }
      if (auto d = txn.del(tables.unlinked, key); !d) return d.error();
    }

    if (!keys.empty()) {
      if (auto st = wtxn.commit(); !st) return st.error();
    }
    if (exhausted) state.set_unlinked_pending(false);
    total += keys.size();
  }
  return total;
}

}  // namespace kavro
