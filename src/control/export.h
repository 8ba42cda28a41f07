// The export command: the stored events clients may see, as event lines in
// the order they were stored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "control/event_lines.h"
#include "control/offline_search.h"

namespace kavro {

class Store;

struct ExportOptions {
  // Only what this filter selects, as a deletion by filter would select it.
  std::optional<std::string> filter;
  // Every kept version of each address instead; the filter is then only checked.
  bool history = false;
  // With search on: the index a word search with a limit picks through, as
  // a REQ's would.
  std::optional<SearchIndexPlace> search;
};

// Exports from a store opened read-only (its matcher is replaced by the
// queued deletions read now) to `out_fd`, progress and the last line to
// `err`. A reader of `out_fd` that goes away ends the export with success.
Status run_export(Store& store, const ExportOptions& options, int out_fd, std::FILE* err);

// Writes the live events among `seqs` (ascending), reading them in chunks of
// 10000 under a read transaction each; how many it wrote.
Result<uint64_t> write_events(const Store& store, std::span<const uint64_t> seqs, LineOutput& out,
                              ProgressClock& progress, std::FILE* err, uint64_t written_before = 0);

}  // namespace kavro
