// The versions of a replaceable or addressable event's address: the current
// one and the history kept beside it (insert.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Store;
class WriteTxn;

// The seq the address's current version has; none when it has none.
LmdbResult<std::optional<uint64_t>> current_version_of(const Store& store, Txn& txn, std::string_view address);
// The address keeps history_max_versions or more versions, all newer than created_at.
LmdbResult<bool> history_full_for(const Store& store, Txn& txn, std::string_view address, uint32_t created_at);
// Removes the oldest versions beyond history_max_versions; how many went.
LmdbResult<uint64_t> trim_history(Store& store, WriteTxn& wtxn, std::string_view address,
                                  std::vector<uint64_t>& removed) REQUIRES(writer_thread);

}  // namespace kavro
