/*
 * Forwards each call of the public column to the columnar column held behind impl_, rewriting the
 * columnar row range as the public ValueRows.
 */
#include "skarvel/src/fastfield/fast_field_column.h"

namespace skarvel {

void FastFieldColumn::first_values(std::span<const DocId> docs, std::span<std::optional<uint64_t>> out) const {
  impl_->column.first_values(docs, out);
}

ValueRows FastFieldColumn::value_rows(DocId doc) const {
  const columnar::RowRange rows = impl_->column.index().value_rows(doc);
  return ValueRows{rows.start, rows.end};
}

uint64_t FastFieldColumn::value(uint32_t row) const { return impl_->column.values().get_val(row); }

}  // namespace skarvel
