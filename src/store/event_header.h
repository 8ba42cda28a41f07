// The three fields of a stored event that item sets and distinct-author
// counts need (id, author, created_at), by sequence number: from the 72-byte
// header where that is safe, else from the record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "lmdb/lmdb.h"
#include "store/read_context.h"

namespace kavro {

struct EventHeader {
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 32> pubkey{};
  uint32_t created_at = 0;
  bool operator==(const EventHeader&) const = default;
};

// The event under `seq` as clients may see it in the context's snapshot;
// none when it is gone, unlinked, expired (at or past its expiration) or
// hidden by the context's queued deletions. The header is trusted only for
// seqs at or above the matcher's watermark, where no queued deletion reaches;
// below it, or without a header, the record decides. Safe for any seq, also
// one never handed out. Storage errors are passed on unchanged.
LmdbResult<std::optional<EventHeader>> read_event_header(ReadContext& ctx, uint64_t seq);

}  // namespace kavro
