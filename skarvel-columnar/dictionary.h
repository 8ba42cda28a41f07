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
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/writer/serialize_column.h"
#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"
#include "skarvel-sstable/dictionary.h"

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

// Appends the whole column: the dictionary of `terms`, then the log
// replayed with each unordered id replaced by its ordinal (each doc's
// values sorted when `sort_values_in_doc` and the column is Multivalued),
// the index, the ordinals (Bitpacked or BlockwiseLinear), the index length
// and the dictionary length. An id outside the terms stops the program.
Result<void> write_dictionary_column(Cardinality cardinality, uint32_t num_docs, bool sort_values_in_doc,
                                     std::span<const DictionaryTerm> terms, std::span<const uint8_t> log,
                                     ColumnWriteBuffers& buffers, std::vector<uint8_t>& out);

// An opened Str or Bytes column: its dictionary and its ordinal column.
class DictionaryColumn {
 public:
  // InvalidData for bytes shorter than the trailing u32, a dictionary
  // length past the column and ordinals at or past the dictionary's terms;
  // the dictionary's and the ordinal column's own refusals besides.
  static Result<DictionaryColumn> open(OwnedBytes bytes, uint32_t format_version, uint32_t num_docs);

  const sstable::Dictionary& dictionary() const { return *dictionary_; }
  uint32_t num_terms() const { return static_cast<uint32_t>(dictionary_->num_terms()); }
  // The ordinals, one per value row (the column seen as u64).
  const Column<uint64_t>& term_ord_column() const { return ords_; }
  // Replaces `out` with the bytes of ordinal `ord`; false past the terms.
  Result<bool> ord_to_bytes(uint64_t ord, std::string& out) const { return dictionary_->ord_to_term(ord, out); }

 private:
  DictionaryColumn(std::shared_ptr<const sstable::Dictionary> dictionary, Column<uint64_t> ords)
      : dictionary_(std::move(dictionary)), ords_(std::move(ords)) {}
  std::shared_ptr<const sstable::Dictionary> dictionary_;
  Column<uint64_t> ords_;
};

}  // namespace skarvel::columnar
