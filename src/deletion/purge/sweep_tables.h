// The index tables an index sweep walks, in sweep order (the purge module's own).
#pragma once

#include <cstdint>

#include "deletion/purge/stage.h"
#include "tables/tables.h"

namespace kavro {

struct SweptTable {
  const char* name;
  TableId id;
  // Sorted duplicates of 10 bytes or more, the seq in bytes 4 to 9; else
  // (ids) one 8-byte value, the seq.
  bool index_values;
};

inline constexpr SweptTable kSweptTables[kSweepTables] = {
    {"ids", TableId::ids, false},        {"created", TableId::created, true}, {"kinds", TableId::kinds, true},
    {"authors", TableId::authors, true}, {"author_kinds", TableId::author_kinds, true},
    {"tags", TableId::tags, true},       {"facets", TableId::facets, true},
};

}  // namespace kavro
