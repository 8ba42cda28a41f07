// The set a negentropy sync reconciles: the (created_at, id) of every stored
// event one filter matches, up to a maximum. It has no natural limit and
// needs no event bodies, so besides the ordinary query it has an exhaustive
// index walk that keeps only seqs and then reads 72-byte headers instead of
// records wherever the scan is exact.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "filter/filter.h"
#include "query/plan.h"
#include "query/query.h"
#include "record/visibility.h"

namespace kavro {

struct NegentropyItem {
  uint32_t created_at = 0;
  std::array<uint8_t, 32> id{};
  bool operator==(const NegentropyItem&) const = default;
};

// The items of every live stored event the filter matches, in no set order
// (the caller sorts and deduplicates them). A filter with ids looks each up
// and fails the whole run with Restricted when a match may not be seen by
// `visibility`; one with a limit within `maximum` runs the ordinary walk
// (its newest `limit`); any other walks its plan's keys whole. With a limit
// the oldest `limit` items are kept. TooExpensive when more than `maximum`
// index entries were looked at (or the limited walk examined more than
// maximum + 1000 records) or more than `maximum` items were found; Cancelled
// when the token fired. Ends the transaction.
Result<std::vector<NegentropyItem>> collect_sync_items(const Store& store, Txn txn, const Filter& filter,
                                                       uint64_t maximum, const std::optional<Visibility>& visibility,
                                                       const CancelToken& token);

// The per-entry step of the exhaustive walk: counts the entry, skips a
// 12-byte value whose kind is not in `kinds` (when given), else keeps its seq.
struct IndexSeqCollector {
  const std::vector<uint16_t>* kinds = nullptr;  // sorted
  uint64_t maximum = 0;
  const CancelToken* token = nullptr;
  std::vector<uint64_t> seqs;
  uint64_t looked_at = 0;
  bool too_many = false;
  bool cancelled = false;
};
// Whether the walk goes on: false once more than the maximum were looked at,
// or at every 256th entry once the token fired.
bool collect_index_seq(IndexSeqCollector& c, std::string_view value);

// Appends the items of query candidates (their created_at and id).
void extend_sync_items(std::vector<NegentropyItem>& items, std::span<const StoredMatch> candidates);

// Ascending by created_at, then id bytewise: insertion sort up to 20 items,
// a merge sort above.
void sort_sync_items(std::vector<NegentropyItem>& items);

}  // namespace kavro
