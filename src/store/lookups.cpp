// Small reads the store offers the rest of the relay inside a caller's
// snapshot: the context queries read with, and a stored event's signature.
#include <cstring>

#include "base/unix_now.h"
#include "store/read_context.h"
#include "store/record_reads.h"
#include "store/store.h"

namespace kavro {

LmdbResult<ReadContext> read_context(std::shared_ptr<const Store> store, Txn txn) {
  // Loaded once: the context keeps this matcher even if the slot is replaced.
  std::shared_ptr<const PendingMatcher> matcher = store->deletions().matcher();
  bool unlinked_nonempty = false;
  {
    auto cursor = txn.open_cursor(store->tables.unlinked);
    if (!cursor) return cursor.error();
    auto first = cursor->first();
    if (!first) return first.error();
    unlinked_nonempty = first->has_value();
  }
  std::shared_ptr<HeadersFile> headers = store->side_files().headers();
  return ReadContext{std::move(store), std::move(txn), std::move(matcher), std::move(headers), unix_now(),
                     unlinked_nonempty};
}

LmdbResult<std::optional<uint64_t>> Store::seq_of_id(Txn& txn, const uint8_t* id32) const {
  auto found = get_with_memtable(txn, tables.ids, std::string_view(reinterpret_cast<const char*>(id32), 32));
  if (!found) return found.error();
  if (!*found) return std::optional<uint64_t>();
  // A value of another length names no event: seq 0 is never handed out.
  const uint64_t seq = read_u64be(found->view()).value_or(0);
  if (seq == 0) return std::optional<uint64_t>();
  return std::optional<uint64_t>(seq);
}

LmdbResult<std::optional<std::array<uint8_t, 64>>> Store::get_by_id(Txn& txn, const uint8_t* id32) const {
  using Sig = std::array<uint8_t, 64>;
  auto found = seq_of_id(txn, id32);
  if (!found) return found.error();
  if (!*found) return std::optional<Sig>();
  const uint64_t seq = **found;
  auto live = live_record(txn, seq);
  if (!live) return live.error();
  if (!*live) return std::optional<Sig>();
  Sig sig;
  std::memcpy(sig.data(), (*live)->sig(), sig.size());
  return std::optional<Sig>(sig);
}

}  // namespace kavro
