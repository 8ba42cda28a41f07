// The search index in a command's own process, the relay stopped and the
// database lock held: an offline delete or import drops the documents of
// the events it removed, so that the index never holds them again.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "deletion/purge/offline.h"
#include "base/writer_thread.h"

namespace kavro {

class Store;

// Where the index is and the kinds it leaves out: the settings' search_dir
// and search_excluded_kinds.
struct SearchIndexPlace {
  std::string dir;
  std::vector<uint16_t> excluded_kinds;
};

// The index in `place.dir`, opened as serve opens it (kept, created or
// rebuilt; the store's next_seq raised over an index ahead of it), for a
// deletion run to borrow. Its errors are the open's.
Result<std::unique_ptr<SearchIndexCell>> open_search_cell(const SearchIndexPlace& place, Store& store)
    REQUIRES(writer_thread);

// Opens the index, drops the documents of `seqs` and commits.
Status forget_in_search_here(const SearchIndexPlace& place, Store& store, std::span<const uint64_t> seqs)
    REQUIRES(writer_thread);

}  // namespace kavro
