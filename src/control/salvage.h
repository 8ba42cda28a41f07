// The salvage command: every record a records file keeps, as event lines in
// the order they were stored, reading nothing else of the database.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "base/error.h"

namespace kavro {

// Walks the `events` table of the records environment in `dir` (opened
// read-only with `map_size`) from the first seq at or after `from`, writing
// to `out_fd` each record that renders as the event it was signed as, and
// counting the others as unreadable; progress and the last line go to `err`.
// Every failure is "Could not read the records in {dir}" with its cause; the
// lines before it are written whole.
Status run_salvage(const std::string& dir, uint64_t map_size, uint64_t from, int out_fd, std::FILE* err);

}  // namespace kavro
