// One event's score for a rank kind, read from its score record (or, for
// trust, its author's web-of-trust node) at query time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "lmdb/lmdb.h"
#include "rank/rank_kind.h"

namespace kavro {

class Store;

// The event's score for `kind` as a u64 key, larger ranking higher, 0 for
// none: top the engagement count, hot and rising their float scores' keys
// (rising 0 once the event is older than a week at `now`; one created later
// than now has age 0; the age counts as at least 360 s), controversial
// min(replied, reacted) x sqrt(replied + reacted) when both are above 0,
// zaps the zapped amount, profile zaps the same under the profile score key
// (the SHA-256 of "zaps received by", a space and the pubkey),
// trust the author's web-of-trust estimate. A
// score record of another length than 87 bytes counts as absent.
LmdbResult<uint64_t> candidate_score(const Store& store, Txn& txn, RankKind kind, const uint8_t* id32,
                                     const uint8_t* pubkey32, uint32_t created_at, uint32_t now);

// candidate_score in two halves, for a caller that orders its reads: the
// key the score is read under (in `wot` for trust, else in `scores`), and
// the score from the value found there (none: absent).
std::array<uint8_t, 32> score_read_key(RankKind kind, const uint8_t* id32, const uint8_t* pubkey32);
Table score_table(const Store& store, RankKind kind);
uint64_t score_from(const Store& store, RankKind kind, std::optional<std::string_view> found, uint32_t created_at,
                    uint32_t now);

// The rising score of an event from its engagement count: count / max(age,
// 360) with age now - created_at (0 when later); none when count < 1 or the
// event is more than a week older than `now`.
std::optional<double> rising_value(int64_t count, uint32_t created_at, uint32_t now);

}  // namespace kavro
