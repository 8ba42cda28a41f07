/*
 * Tries the header first and falls through to the record when the header can't decide, so a
 * missing header costs an extra read, not the answer. Both paths yield none for unlinked or
 * expired events.
 */
#include "store/event_header.h"

#include <cstring>

#include "deletion/pending/pending_deletion.h"
#include "headers/headers.h"
#include "store/record_reads.h"
#include "store/store.h"

namespace kavro {

LmdbResult<std::optional<EventHeader>> read_event_header(ReadContext& ctx, uint64_t seq) {
  using Found = std::optional<EventHeader>;
  if (ctx.headers && seq >= ctx.matcher->watermark()) {
    if (std::optional<Header> h = ctx.headers->read(seq)) {
      // A removed event keeps its header until the forget phase clears it, so only unlinked shows
      // the removal here.
      if (ctx.unlinked_nonempty) {
        const auto key = native_key(seq);
        auto u = ctx.txn.get(ctx.store->tables.unlinked, key_view(key));
        if (!u) return u.error();
        if (*u) return Found();
      }
      // 0 (none) wraps to the largest value: never below now.
      if (h->expiration - 1u < ctx.now) return Found();
      return Found(EventHeader{h->id, h->pubkey, h->created_at});
    }
  }
  auto record = linked_record(ctx.store->tables, ctx.txn, seq);
  if (!record) return record.error();
  if (!*record) return Found();
  // Here seq may lie below the watermark, so the matcher's queued deletions have to be applied
  // too.
  std::optional<RecordView> view = live_view(**record, seq, ctx.now, *ctx.matcher);
  if (!view) return Found();
  EventHeader out;
  std::memcpy(out.id.data(), view->id(), out.id.size());
  std::memcpy(out.pubkey.data(), view->pubkey(), out.pubkey.size());
  out.created_at = view->created_at();
  return Found(out);
}

}  // namespace kavro
