// The responder's side of negentropy set reconciliation: one binary message
// from the client in, one binary reply out, over a sorted, read-only item list.
// Pure: no store, no locks, no state between messages but the list.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro {

inline constexpr uint8_t kNegentropyVersion = 0x61;
// The binary size every caller limits a reply to (its hex text is twice this).
inline constexpr uint64_t kNegentropyFrameSizeLimit = 500000;
// u64 maximum as a bound's timestamp: past every item.
inline constexpr uint64_t kNegentropyInfinity = UINT64_MAX;

struct ReconcileItem {
  std::array<uint8_t, 32> id{};
  uint64_t timestamp = 0;
};

// Sorted by timestamp, then id bytewise; no exact duplicates. Shared by a sync
// and every reconcile in flight for it; never changed once built.
using ReconcileItems = std::shared_ptr<const std::vector<ReconcileItem>>;

// Sorts `items` and drops exact duplicates.
ReconcileItems make_reconcile_items(std::vector<ReconcileItem> items);

struct NegentropyBound {
  uint64_t timestamp = 0;
  std::array<uint8_t, 32> prefix{};  // zero-padded past prefix_len
  uint8_t prefix_len = 0;
};

// The working state of one message; a fresh one for each message.
struct Reconciler {
  ReconcileItems items;
  uint64_t frame_size_limit = kNegentropyFrameSizeLimit;  // 0: no limit
  uint64_t last_timestamp_in = 0;
  uint64_t last_timestamp_out = 0;
};

// The reply to `message`, beginning with 0x61, or an Error of kind
// `negentropy` (NegentropyError::from gives the variant back).
Result<std::string> reconcile(Reconciler& r, std::string_view message);

// SHA-256 over the ids' sum (256-bit little-endian, mod 2^256) and the varint
// count; its first 16 bytes.
std::array<uint8_t, 16> range_fingerprint(std::span<const ReconcileItem> items);

// Writes the ranges that stand for items[lower, upper) up to `bound`: their ids
// when there are fewer than 32, else 16 fingerprinted buckets.
void split_range(std::string& out, std::span<const ReconcileItem> items, size_t lower, size_t upper,
                 const NegentropyBound& bound, uint64_t& last_timestamp_out);

// Shortest form, most significant 7-bit group first.
void encode_varint(std::string& out, uint64_t value);
// Timestamp delta-coded against `last_timestamp_out` (updated), prefix length, prefix.
void encode_bound(std::string& out, const NegentropyBound& bound, uint64_t& last_timestamp_out);

}  // namespace kavro
