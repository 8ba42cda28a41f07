// The documents of a merged segment in their new order: the alive documents
// of the first input in id order, then those of the second, and so on. The
// same list orders the norms, postings and store here and the fast-field
// columns in the columnar merge, which borrows it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "skarvel-columnar/merge/merge_order.h"
#include "skarvel-common/bitset.h"
#include "skarvel/src/docset/docset.h"

namespace skarvel {

class SegmentReader;

enum class MappingType : uint8_t {
  Stacked,             // no input has a deleted document
  StackedWithDeletes,  // some input lost documents: the list skips them
};

class SegmentDocIdMapping {
 public:
  // REQUIRES: the readers' alive documents add up to less than 2^32.
  static SegmentDocIdMapping stacked(std::span<const SegmentReader> readers);

  SegmentDocIdMapping(SegmentDocIdMapping&&) noexcept = default;
  SegmentDocIdMapping& operator=(SegmentDocIdMapping&&) noexcept = default;

  MappingType mapping_type() const { return type_; }
  uint32_t num_docs() const { return static_cast<uint32_t>(columnar_.new_to_old.size()); }
  // The old address (input ordinal, doc id there) of each new doc id.
  std::span<const columnar::OldRow> new_to_old() const { return columnar_.new_to_old; }
  // For each old doc id of `input`, its new id, or none when deleted.
  std::vector<std::optional<DocId>> old_to_new(size_t input) const;
  // The list and the alive sets as the columnar merge takes them.
  const columnar::MergeDocMapping& columnar_mapping() const { return columnar_; }
  // The inputs' document counts, deleted ones included.
  std::span<const uint32_t> num_rows() const { return max_docs_; }

 private:
  SegmentDocIdMapping() = default;

  MappingType type_ = MappingType::Stacked;
  // Copies of the inputs' alive sets (none for an input without deletes);
  // columnar_.alive points into them, so the mapping moves but never copies.
  std::vector<std::optional<ReadOnlyBitSet>> alive_;
  std::vector<uint32_t> max_docs_;
  // Where each input's run of new ids starts, and the end of the last.
  std::vector<uint32_t> run_starts_;
  columnar::MergeDocMapping columnar_;
};

}  // namespace skarvel
