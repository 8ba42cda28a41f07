// The fast-field route of a range query: the field's column is filtered
// doc-id window by doc-id window, the value test running inside the column
// codecs on each window's rows, so the match set is never held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <skarvel/range_query.h>

#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_index/column_index.h"
#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/column_values/u128_based/compact_space.h"
#include "skarvel-common/error.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {

// The doc ids a column's index covers, the end of its doc-id space.
uint32_t column_num_docs(const columnar::ColumnIndex& index, uint32_t value_row_count);

// The value test of a RangeDocSet: the stored u64 values of a column, or
// the addresses of an IP column, read by their reader's own range search.
template <typename Reader, typename V>
struct RangeValues {
  using Value = V;
  std::shared_ptr<const Reader> values;
  uint32_t row_count() const { return values->row_count(); }
  Value min_val() const { return values->min_val(); }
  Value max_val() const { return values->max_val(); }
  void rows_in_value_range(Value low, Value high, uint32_t start, uint32_t end, std::vector<uint32_t>& out) const {
    values->rows_in_value_range(low, high, start, end, out);
  }
};
using U64RangeValues = RangeValues<columnar::ColumnValuesU64, uint64_t>;
using U128RangeValues = RangeValues<columnar::CompactSpaceReader, columnar::u128>;

// The docs of a column with a value in [start, end], found a window of doc
// ids at a time. A window starts at kMinWindow ids and doubles after each
// window, up to kMaxWindow; a first seek, or one
// kMinWindow or more ids past the previous target, brings it back to
// kMinWindow, so that a sparse intersection probes narrow windows.
template <typename Values>
class RangeDocSet final : public DocSet {
 public:
  using Value = typename Values::Value;
  static constexpr uint32_t kMinWindow = 128;
  static constexpr uint32_t kMaxWindow = 100000;

  // Stands on the first match; exhausted at once when [start, end] is
  // empty or misses [min_val, max_val].
  RangeDocSet(Value start, Value end, columnar::ColumnIndex index, Values values);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekDangerResult seek_danger(DocId target) override;
  // Copies the loaded docs a window at a time.
  size_t fill_buffer(DocBuffer buffer) override;
  DocId doc() const override { return cursor_ < loaded_.size() ? loaded_[cursor_] : TERMINATED; }
  uint32_t size_hint() const override { return num_docs_ / 10; }
  uint64_t cost() const override;

  // The ids the next window covers.
  uint32_t window_size() const { return window_size_; }

 private:
  // Loads windows from window_start_ until one holds a doc past the
  // current one, or the doc ids run out. Does nothing while the cursor
  // still stands inside loaded_.
  void fetch_block();

  // Constant after construction.
  Value start_;
  Value end_;
  columnar::ColumnIndex index_;
  Values values_;
  uint32_t num_docs_;

  std::vector<uint32_t> loaded_;  // the current window's docs, ascending
  size_t cursor_ = 0;
  uint32_t window_start_ = TERMINATED;
  uint32_t window_size_ = kMinWindow;
  std::optional<DocId> last_seek_;
};

extern template class RangeDocSet<U64RangeValues>;
extern template class RangeDocSet<U128RangeValues>;

// The scorer of [lower, upper] (stored u64 values) on a column: empty
// without touching the column when no value can be in range, every doc
// (an AllScorer, boosted unless the boost is exactly 1.0) when a full
// column lies wholly in range, else a constant-score RangeDocSet. The
// start is clamped up to the column's smallest value, the end never.
std::unique_ptr<Scorer> scorer_on_u64_column(const columnar::Column<uint64_t>& column, Score boost,
                                             const Bound<uint64_t>& lower, const Bound<uint64_t>& upper);

// A JSON numeric bound (the term's type code and 8 value bytes as a u64)
// in the stored form of a column of `column_type`; "nothing" comes out as
// Excluded(2^64 - 1) below and Excluded(0) above. NaN converts as 0. Stops
// the program for a column type that is not numeric ("internal error:
// couldn't cast to numerical_type: {}").
Bound<uint64_t> json_lower_bound_to_column(const Bound<uint64_t>& bound, TermType term_type,
                                           columnar::ColumnType column_type);
Bound<uint64_t> json_upper_bound_to_column(const Bound<uint64_t>& bound, TermType term_type,
                                           columnar::ColumnType column_type);

class FastFieldRangeWeight final : public Weight {
 public:
  explicit FastFieldRangeWeight(BoundsRange bounds) : bounds_(std::move(bounds)) {}

  // EmptyScorer when the segment has no column for the field. Errors:
  // InvalidArgument "Expected term with u64, i64, f64 or date, but got {}"
  // (a bool field among them), "Expected ip address" and "unsupported
  // value bytes type in json term value_bytes Json"; the column's and
  // dictionary's I/O errors.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score boost) const override;
  // "Const" with the score of a scorer of boost 1.0.
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override;

 private:
  BoundsRange bounds_;
};

}  // namespace skarvel
