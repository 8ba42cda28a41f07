// The search index in a command's own process. With the relay stopped and
// the database lock held, an offline delete or import opens it as serve
// would, drops the documents of the events it removed, so that the index
// never holds them again, and searches it to pick what a word search
// selects. A command that only reads (a dry run, an export) opens it for
// searching alone, beside a relay that may be feeding it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/writer_thread.h"
#include "deletion/purge/offline.h"
#include "query/search_port.h"

namespace kavro {

class Store;

// Where the index is and the kinds it leaves out: the settings' search_dir
// and search_excluded_kinds.
struct SearchIndexPlace {
  std::string dir;
  std::vector<uint16_t> excluded_kinds;
};

// The index opened by the command acting as its writer: searches read
// `search`, a deletion run borrows `cell`.
struct OfflineSearchIndex {
  std::shared_ptr<const SearchPort> search;
  std::unique_ptr<SearchIndexCell> cell;
};

// The index in `place.dir`, opened as serve opens it (kept, created or
// rebuilt; the store's next_seq raised over an index ahead of it). Its
// errors are the open's.
Result<OfflineSearchIndex> open_search_here(const SearchIndexPlace& place, Store& store) REQUIRES(writer_thread);

// Opens the index, drops the documents of `seqs` and commits.
Status forget_in_search_here(const SearchIndexPlace& place, Store& store, std::span<const uint64_t> seqs)
    REQUIRES(writer_thread);

// The index for searching only: none when there is none yet or serve would
// rebuild it. Takes no lock and writes nothing.
Result<std::shared_ptr<const SearchPort>> open_search_for_reading(const SearchIndexPlace& place,
                                                                  const Store& store);

}  // namespace kavro
