// One segment's column of a fast field, opened as unsigned 64-bit values:
// each document owns a range of value rows (empty when it has no value).
// Immutable; copies share the opened column.
#pragma once

#include <skarvel/docset.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace skarvel {

// The value rows [start, end) of one document.
struct ValueRows {
  uint32_t start = 0;
  uint32_t end = 0;
  bool empty() const { return start >= end; }
  bool operator==(const ValueRows&) const = default;
};

class FastFieldColumn {
 public:
  struct Impl;
  explicit FastFieldColumn(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  // out[i] = the first value of docs[i] when it has one; the other entries
  // are left as they are (callers pass them empty). REQUIRES: out.size() >=
  // docs.size(), every doc below the segment's max_doc.
  void first_values(std::span<const DocId> docs, std::span<std::optional<uint64_t>> out) const;
  // REQUIRES: doc below the segment's max_doc.
  ValueRows value_rows(DocId doc) const;
  // The value at a row. REQUIRES: a row of some document's value_rows.
  uint64_t value(uint32_t row) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

}  // namespace skarvel
