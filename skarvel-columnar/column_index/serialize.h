// Writing a column index: which value rows belong to which doc. Full: row =
// doc. Optional: the docs with a value, whose row is their rank. Multivalued:
// the docs with values and, per such doc, its first row. Code byte 0, 1 or 2,
// then the body; the optional form stores blocks of 65,536 docs sparse (the
// in-block ids, u16) below 5,120 docs and dense (1,024 x (u64 bitmap, u16
// rank)) from there.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "skarvel-columnar/column_type.h"

namespace skarvel::columnar {

// Below this many docs a block is sparse: 5,120 u16s take the 10,240 bytes
// of a dense block.
inline constexpr uint32_t kDenseBlockThreshold = 5120;
inline constexpr uint32_t kDenseBlockLen = 10240;
inline constexpr uint32_t kOptionalBlockDocs = 65536;

struct ColumnIndexSource {
  Cardinality cardinality = Cardinality::Full;
  uint32_t num_docs = 0;
  std::span<const uint32_t> docs;           // Optional, Multivalued: strictly increasing, below num_docs
  std::span<const uint32_t> start_offsets;  // Multivalued: docs.size() + 1 entries, non-decreasing

  static ColumnIndexSource full() { return {}; }
  static ColumnIndexSource optional(std::span<const uint32_t> docs, uint32_t num_docs) {
    return {Cardinality::Optional, num_docs, docs, {}};
  }
  static ColumnIndexSource multivalued(std::span<const uint32_t> docs, uint32_t num_docs,
                                       std::span<const uint32_t> start_offsets) {
    return {Cardinality::Multivalued, num_docs, docs, start_offsets};
  }
};

// Appends the index; returns its byte count, the code byte included.
uint32_t write_column_index(const ColumnIndexSource& source, std::vector<uint8_t>& out);
void write_optional_index(std::span<const uint32_t> docs, uint32_t num_docs, std::vector<uint8_t>& out);
// One block's in-block ids (1 to 65,536, increasing), sparse or dense by count.
void write_optional_block(std::span<const uint16_t> in_block_ids, std::vector<uint8_t>& out);

// The docs of an optional column, from its replayed NewDocs.
class OptionalIndexBuilder {
 public:
  void clear() { docs_.clear(); }
  void new_doc(uint32_t doc) { docs_.push_back(doc); }
  ColumnIndexSource finish(uint32_t num_docs) const { return ColumnIndexSource::optional(docs_, num_docs); }

 private:
  std::vector<uint32_t> docs_;
};

// The docs with values and their first rows, from replayed operations.
class MultivaluedIndexBuilder {
 public:
  void clear();
  void new_doc(uint32_t doc);
  void value();
  // Closes the start offsets with the number of values; the source
  // borrows the builder's lists.
  ColumnIndexSource finish(uint32_t num_docs);

 private:
  std::vector<uint32_t> docs_;
  std::vector<uint32_t> starts_;
  uint32_t num_values_ = 0;
  uint32_t current_doc_ = 0;
  bool listed_ = false;
};

}  // namespace skarvel::columnar
