// Seeded stores for query tests, the filter shapes they are queried with,
// and the brute-force answers every query of a filter must agree with.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "filter/filter.h"
#include "lmdb/lmdb.h"
#include "support/events.h"

namespace kavro {

class Store;

// Where a seeded store's index changes are when the queries run.
enum class StoreState {
  merged,     // all in LMDB
  layered,    // the newer part in two memtable layers, one of them frozen
  mid_merge,  // a merge stopped part-way through a layer, and a layer after it
};
const char* state_name(StoreState state);

// Real signed events of a few authors: notes with t, p and e tags, some with
// proof of work and some with search words; reactions and reposts;
// profiles, contact lists and long-form articles with several versions
// (history on) and a relinked older version; expired events, and some that
// expire later; unlinked events; events a queued deletion hides. Many share
// one busy second.
struct SeededStore {
  std::shared_ptr<Store> store;
  std::vector<Author> authors;
  // Every event inserted, in insertion order, whatever became of it.
  std::vector<std::array<uint8_t, 32>> ids;
  std::vector<uint64_t> unlinked;
  std::vector<uint64_t> hidden;
  uint32_t base = 0;         // the earliest created_at
  uint32_t busy_second = 0;  // a created_at many events share
  uint32_t last = 0;         // the latest created_at
};

// The same seed gives the same events. Stops the test binary when the store
// can't be built or breaks its invariants.
SeededStore build_seeded_store(const std::filesystem::path& dir, uint64_t seed, StoreState state);

// A filter from JSON text; a text that doesn't parse as a filter stops the binary.
Filter filter_from_json(std::string_view json, const std::vector<std::string>& indexed_tags = {});

// The seqs a query of the filter must give, in its order, by brute force
// over every record in `events`: the live ones (not unlinked, not expired at
// `now`, not hidden by the store's queued deletions) that Filter::matches
// accepts and that are their address's current version; except that a
// filter with ids takes any live version, and a filter for one address (one
// author, one replaceable kind and no tags, or one addressable kind and one
// d value) takes every live version of that address. Ordered by created_at
// descending, then id ascending, cut to `limit`.
std::vector<uint64_t> oracle_seqs(const Store& store, Txn& txn, const Filter& filter, uint64_t limit,
                                  uint32_t now);

// The seqs a whole-match scan of the filter must give, by brute force: the
// matches of oracle_seqs, but every linked one (expired events and events
// the queued deletions hide count); a filter's limit keeps the newest by
// created_at, then seq. Ascending.
std::vector<uint64_t> oracle_all_seqs(const Store& store, Txn& txn, const Filter& filter);

// A filter of a shape the planner knows, named for the test's trace.
struct FilterShape {
  std::string name;
  Filter filter;
};

// Filters of every shape the planner knows, over the seeded store's authors,
// ids and seconds: ids, authors and kinds, tags, proof of work and search
// words, time windows and limits, one address's versions, empty lists and
// hidden kinds.
std::vector<FilterShape> filter_shapes(const SeededStore& s);

}  // namespace kavro
