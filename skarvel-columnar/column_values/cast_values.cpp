/*
 * Wraps a column's values so that they read as another numerical type without rewriting them.
 * Reads go to the inner column first, then through one shared conversion that undoes the source
 * mapping and applies the target's. The wrapper shares ownership of the inner column and converts
 * its bounds once, at construction.
 */
#include "skarvel-columnar/column_values/cast_values.h"

#include "skarvel-columnar/column_type.h"

namespace skarvel::columnar {
namespace {

// For I64AsU64 the stored 2^63 + 5 is the i64 5 and becomes 5; U64AsI64 takes 5 back to 2^63 + 5.
uint64_t convert(NumericalView view, uint64_t stored) {
  switch (view) {
    case NumericalView::I64AsU64: return static_cast<uint64_t>(i64_from_sortable(stored));
    case NumericalView::U64AsI64: return to_sortable_u64(static_cast<int64_t>(stored));
    case NumericalView::I64AsF64: return to_sortable_u64(static_cast<double>(i64_from_sortable(stored)));
    case NumericalView::U64AsF64: return to_sortable_u64(static_cast<double>(stored));
  }
  return stored;
}

class CastValues final : public ColumnValuesU64 {
 public:
  // The base is initialised before inner_, so `inner` is still set when its bounds are read.
  CastValues(std::shared_ptr<const ColumnValuesU64> inner, NumericalView view)
      : ColumnValuesU64(convert(view, inner->min_val()), convert(view, inner->max_val()), inner->row_count()),
        inner_(std::move(inner)),
        view_(view) {}
  uint64_t get_val(uint32_t row) const override { return convert(view_, inner_->get_val(row)); }
  // The inner codec's batch reads, then the conversion in place.
  void get_batch(std::span<const uint32_t> rows, std::span<uint64_t> out) const override {
    inner_->get_batch(rows, out);
    for (uint64_t& v : out) v = convert(view_, v);
  }
  void get_run(uint32_t first, std::span<uint64_t> out) const override {
    inner_->get_run(first, out);
    for (uint64_t& v : out) v = convert(view_, v);
  }

 private:
  std::shared_ptr<const ColumnValuesU64> inner_;
  NumericalView view_;
};

}  // namespace

std::shared_ptr<const ColumnValuesU64> cast_values(std::shared_ptr<const ColumnValuesU64> inner, NumericalView view) {
  return std::make_shared<CastValues>(std::move(inner), view);
}

}  // namespace skarvel::columnar
