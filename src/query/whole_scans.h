// Whole-match scans: every stored event a filter matches, not the newest
// few, for deleting by filter, requests to vanish and the delete and export
// commands. No examine budget, no cancellation, results by seq so that they
// can be removed or written out in one pass; liveness is not looked at, so
// expired events and events a queued deletion already hides are matches too.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deletion/pending/pending_deletion.h"
#include "filter/filter.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Store;

// One match of scan_filter_all. The kind is known when it was read from the
// record, from the kind that ends an author_kinds, kinds, tags or facets key,
// or from an authors value's suffix; unknown for hits of an exact scan of
// created or history.
struct FilterHit {
  uint64_t seq = 0;
  std::optional<uint16_t> kind;
  bool operator==(const FilterHit&) const = default;
};

// The stored versions of a matched event's address that match too; the
// address key when they were collected.
struct ReplaceableVersions {
  std::vector<uint64_t> seqs;
  std::optional<std::string> address;
  bool operator==(const ReplaceableVersions&) const = default;
};

// Every linked event the filter matches, by seq ascending, each seq once; a
// filter with ids takes any version, another filter what its plan's index
// lists (the current versions, or every version of one address). With a
// limit, only the newest (created_at, then seq) that many. An exact plan
// reads no record. A filter marked `never` reads nothing and gives nothing.
LmdbResult<std::vector<FilterHit>> scan_filter_all(const Store& store, Txn& txn, const Filter& filter);

// For the matched event under `seq`: when it is the current version of a
// replaceable or addressable address, [seq] then every other stored version
// under the address (in history's order) that matches too, with the address;
// [seq] alone for an event of another kind or an older version; nothing when
// the record is absent, unlinked, broken or doesn't match.
LmdbResult<ReplaceableVersions> collect_replaceable_versions(const Store& store, Txn& txn, uint64_t seq,
                                                             const Filter& filter);

// Appends the seq of every value under `key` of the index table whose
// created_at is at most `until`, ascending. On an error the seqs appended
// before it stay.
LmdbStatus scan_index_prefix(Txn& txn, Table table, std::string_view key, uint32_t until,
                             std::vector<uint64_t>& seqs);

// The queued deletions the store's matcher holds now, in its order: one load
// of the shared matcher, never waiting on the writer.
std::vector<std::shared_ptr<const Spec>> snapshot_specs(const Store& store);

}  // namespace kavro
