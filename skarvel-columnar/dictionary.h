// Dictionary-encoded columns (Str, Bytes): every distinct value once, in
// byte order, in a sorted-string table without values, and per value row
// the ordinal of its value there. While a segment is built a value is known
// by its unordered id (first seen, first numbered); writing the column
// turns ids into ordinals. The column's bytes:
//
//   sstable dictionary | column index | ordinals (u64 codec) |
//   u32 index length | u32 dictionary length
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-common/error.h"

namespace skarvel::columnar {

// A distinct value of a column and its unordered id (0 to n - 1).
struct DictionaryTerm {
  std::span<const uint8_t> bytes;
  uint32_t unordered_id = 0;
};

// mapping[unordered id] = ordinal: the value's rank in byte order.
using TermOrdinalMapping = std::vector<uint32_t>;

// Appends the sorted-string table of the terms in byte order (a value that
// is a proper prefix of another first) and gives the mapping. REQUIRES:
// distinct values, and ids that number them 0 to n - 1 (the program stops
// otherwise). Errors of the table's writer are returned.
Result<TermOrdinalMapping> write_sorted_dictionary(std::span<const DictionaryTerm> terms, std::vector<uint8_t>& out);

}  // namespace skarvel::columnar
