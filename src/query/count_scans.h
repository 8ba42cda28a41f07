// The counting walks of a planned scan: every value of its keys between two
// seconds, ascending, the kinds checked on the values' suffix, bounded by a
// number of values looked at and stopped by a cancellation token. They read
// index values only, never a record.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/functional/function_ref.h>

#include <cstdint>

#include "base/cancel.h"
#include "base/error.h"
#include "query/plan.h"

namespace kavro {

// The most index values one counting walk looks at, over all its keys.
inline constexpr uint64_t kCountWalkLimit = 2'000'000;
// Values looked at between two looks at the token.
inline constexpr uint64_t kCountCheckEvery = 256;

// The seqs a count has found, so that an event reached twice counts once.
using MatchSet = absl::flat_hash_set<uint64_t>;

// Calls found(seq) for each value of the scan's keys, key by key, whose
// created_at lies in since..until and whose kind suffix, when it has one and
// the scan lists kinds, is listed. TooExpensive once more than
// kCountWalkLimit values were looked at, Cancelled once the token fired
// (looked at every kCountCheckEvery values and after each key), or the
// store's error; what was found before stays found.
Status walk_count_scan(Txn& txn, uint32_t since, uint32_t until, const Scan& scan, const CancelToken& token,
                       absl::FunctionRef<void(uint64_t seq)> found);

// The number of values walk_count_scan finds, added to `count`.
Status count_filter_scan(Txn& txn, uint32_t since, uint32_t until, const Scan& scan, const CancelToken& token,
                         uint64_t& count);

// The seqs walk_count_scan finds, added to `set`.
Status count_scan_set(Txn& txn, uint32_t since, uint32_t until, const Scan& scan, const CancelToken& token,
                      MatchSet& set);

}  // namespace kavro
