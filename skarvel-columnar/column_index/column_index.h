// The opened column index of a column: which value rows each doc owns.
// Empty (built for merges, never stored), Full (row = doc), Optional (row =
// rank in an OptionalIndex) or Multivalued (a start-row sequence; in format
// version 2 indexed by the doc's rank among the docs with values, in version
// 1 by the doc itself). Immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "skarvel-columnar/column_index/optional_index.h"
#include "skarvel-columnar/column_values/column_values.h"
#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel::columnar {

struct RowRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool empty() const { return start >= end; }
  bool operator==(const RowRange&) const = default;
};

class ColumnIndex {
 public:
  enum class Kind : uint8_t { Empty, Full, Optional, Multivalued };

  static ColumnIndex empty(uint32_t num_docs);
  static ColumnIndex full();
  // UnexpectedEof "Failed to deserialize column index. Empty buffer." for
  // no bytes, InvalidData "Invalid data" for a code of 3 or more; the
  // optional index's and start rows' own refusals; InvalidData for start
  // rows that decrease, or whose count is not one more than the docs with
  // values (version 2).
  static Result<ColumnIndex> open(OwnedBytes bytes, uint32_t format_version);

  Kind kind() const { return kind_; }
  // The docs an Empty index covers.
  uint32_t num_docs() const { return num_docs_; }
  // REQUIRES: kind Optional, or Multivalued of version 2.
  const OptionalIndex& optional_index() const { return *optional_; }
  // REQUIRES: kind Multivalued.
  const ColumnValuesU64& start_index() const { return *starts_; }
  bool is_version1() const { return version1_; }
  // The value rows this index refers to: the values a column must hold.
  // Full refers to as many as the docs.
  std::optional<uint32_t> value_rows_needed() const;

  RowRange value_rows(uint32_t doc) const;
  RowRange doc_range_to_rows(uint32_t start_doc, uint32_t end_doc) const;
  bool has_value(uint32_t doc) const { return !value_rows(doc).empty(); }
  // Rewrites ascending value rows, all owned by docs from docid_start on,
  // into the ascending distinct docs owning them.
  void rows_to_docs(uint32_t docid_start, std::vector<uint32_t>& rows) const;

 private:
  uint32_t start(uint32_t i) const { return static_cast<uint32_t>(starts_->get_val(i)); }

  Kind kind_ = Kind::Full;
  uint32_t num_docs_ = 0;
  bool version1_ = false;
  std::optional<OptionalIndex> optional_;
  std::shared_ptr<const ColumnValuesU64> starts_;
};

}  // namespace skarvel::columnar
