// Bringing the deletion filter up to date after open: the words of its file
// are ORed in, then the deletions stored since it was saved are found in the
// kinds index and their keys added. The filter stays unready until both are
// done, while the writer adds the keys of what it stores meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <absl/functional/function_ref.h>

#include "lmdb/lmdb.h"

namespace kavro {

class Store;

// Opening, once next_seq and the store id are known: drops a loaded deletion
// filter that lacks this database's mark (saved by another database) and
// catches up from 1 instead, marks the filter as this database's, and sets it
// ready when nothing was stored since its file was saved.
// A filter whose file open kept (DeletionFilter::open_file) is left unready
// for the catch-up, which takes the file's words first.
void settle_deletion_filter(Store& store, std::string_view store_id, uint64_t next_seq);
// The catch-up, first: takes the words of the filter's file when opening
// kept one. The first seq whose deletions the walk must add, or none when
// the filter is complete without a walk (the file covers every seq stored
// before the opening, and the writer added those since).
std::optional<uint64_t> take_deletion_filter_file(Store& store);

// Takes the words of the filter's file when opening kept one
// (take_deletion_filter_file), then adds the keys of the deletions (kinds 5
// and 62) stored at or above the bound that leaves, walking the kinds index in batches of 10,000 values,
// each in a read snapshot of its own and starting after the last value of
// the one before, then sets the filter ready; the number
// of deletions added. Returns 0 at once when the filter is ready.
LmdbResult<uint64_t> drain_deletion_kinds(Store& store);
// The same, telling `visit` each kinds value it reads, in order.
LmdbResult<uint64_t> drain_deletion_kinds(Store& store, absl::FunctionRef<void(std::string_view)> visit);
// The body of the "deletion-filter" thread; logs its own outcome.
void catch_up_deletion_filter(std::shared_ptr<Store> store);

}  // namespace kavro
