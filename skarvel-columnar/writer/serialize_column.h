// Replays the operation log of one column into its bytes: the column index,
// the values and the index's length as a u32.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-columnar/column_index/serialize.h"
#include "skarvel-columnar/column_type.h"

namespace skarvel::columnar {

// Working lists, emptied before each column and reused.
struct ColumnWriteBuffers {
  OptionalIndexBuilder optional;
  MultivaluedIndexBuilder multivalued;
  std::vector<uint64_t> values;
};

// A numerical or datetime column, its values converted to `type`'s stored
// form. A value the type can't hold stops the program: recording chose the
// type so that every value fits.
void write_numerical_column(Cardinality cardinality, uint32_t num_docs, NumericalType type,
                            std::span<const uint8_t> log, ColumnWriteBuffers& buffers, std::vector<uint8_t>& out);
void write_bool_column(Cardinality cardinality, uint32_t num_docs, std::span<const uint8_t> log,
                       ColumnWriteBuffers& buffers, std::vector<uint8_t>& out);

// The effective cardinality: a Full column that stops before the segment's
// last doc is Optional.
inline Cardinality effective_cardinality(Cardinality recorded, uint32_t covered, uint32_t num_docs) {
  return recorded == Cardinality::Full && covered < num_docs ? Cardinality::Optional : recorded;
}

}  // namespace skarvel::columnar
