/*
 * Answers a range from a field's column. FastFieldRangeWeight::scorer branches on the field type
 * and turns the bound terms into stored u64 values, term ordinals or 128-bit addresses.
 * scorer_on_u64_column, or address_scorer for addresses, then makes both ends inclusive and picks
 * the scorer, in the general case a RangeDocSet. That set finds its matches lazily: fetch_block
 * fills loaded_ with a window of docs, cursor_ walks it, and window_start_ marks where the next
 * window begins. Between calls, a cursor_ at the end of loaded_ means that no match is left.
 */
#include "skarvel/src/query/range_query/range_query_fastfield.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "skarvel-columnar/reader/columnar_reader.h"
#include "skarvel/src/fastfield/fast_field_readers.h"
#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/const_scorer.h"
#include "skarvel/src/query/empty_scorer.h"
#include "skarvel/src/query/range_query/range_query.h"
#include "skarvel/src/query/segment_view.h"
#include "skarvel/src/schema/term.h"

namespace skarvel {

using columnar::ColumnType;
using columnar::u128;

// A full index has one value row per doc, so the row count is the doc count. The other kinds must
// ask the index, because docs without a value have no row and docs with several have more than
// one.
uint32_t column_num_docs(const columnar::ColumnIndex& index, uint32_t value_row_count) {
  switch (index.kind()) {
    case columnar::ColumnIndex::Kind::Empty: return index.num_docs();
    case columnar::ColumnIndex::Kind::Full: return value_row_count;
    case columnar::ColumnIndex::Kind::Optional: return index.optional_index().num_rows();
    case columnar::ColumnIndex::Kind::Multivalued:
      if (index.is_version1()) {
        // The start rows hold one row more than the docs.
        const uint32_t starts = index.start_index().row_count();
        return starts == 0 ? 0 : starts - 1;
      }
      return index.optional_index().num_rows();
  }
  return 0;
}

// ---- RangeDocSet

template <typename Values>
RangeDocSet<Values>::RangeDocSet(Value start, Value end, columnar::ColumnIndex index, Values values)
    : start_(start),
      end_(end),
      index_(std::move(index)),
      values_(std::move(values)),
      num_docs_(column_num_docs(index_, values_.row_count())) {
  // num_docs_ is computed from the members index_ and values_, since the parameters have been
  // moved from by then. It must therefore stay declared after both of them.
  loaded_.reserve(32);
  // Leaving here keeps window_start_ at TERMINATED and loaded_ empty, so doc() reports TERMINATED
  // and a later fetch_block finds no window to read.
  if (start_ > end_ || start_ > values_.max_val() || end_ < values_.min_val()) return;  // exhausted
  window_start_ = 0;
  fetch_block();
}

// With 1000 docs and no matches the windows are [0, 128), [128, 384), [384, 896) and [896, 1000).
// The loop stops at the first window that yields a doc, or at the end of the doc ids with loaded_
// empty, which doc() reads as TERMINATED.
template <typename Values>
void RangeDocSet<Values>::fetch_block() {
  const uint32_t n = num_docs_;
  if (window_start_ >= n || cursor_ < loaded_.size()) return;
  while (true) {
    // The sum is taken in 64 bits so that a window near the top of the 32-bit range cannot wrap
    // round to a small end.
    const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{window_start_} + window_size_, n));
    const std::optional<uint32_t> last = loaded_.empty() ? std::nullopt : std::optional<uint32_t>(loaded_.back());
    loaded_.clear();
    cursor_ = 0;
    // loaded_ changes meaning over the next three lines: the range search fills it with the row
    // numbers whose value matches, then rows_to_docs rewrites them in place as doc ids. Nothing
    // may read it as docs in between.
    const columnar::RowRange rows = index_.doc_range_to_rows(window_start_, end);
    values_.rows_in_value_range(start_, end_, rows.start, rows.end, loaded_);
    index_.rows_to_docs(window_start_, loaded_);
    // A doc already handed out is not handed out again.
    if (last) {
      while (cursor_ < loaded_.size() && loaded_[cursor_] == *last) ++cursor_;
    }
    // Moved on before either return, so the next call starts where this window ended. Docs in
    // loaded_ are thus below window_start_, which seek depends on.
    window_start_ = end;
    if (end >= n) return;
    // Every window doubles the next, found or not: a dense range soon reads
    // wide windows; a far seek brings it back to kMinWindow.
    window_size_ = std::min(2 * window_size_, kMaxWindow);
    if (cursor_ < loaded_.size()) return;
  }
}

// The first test keeps cursor_ from running past the end of loaded_ when the set is already
// exhausted, so calling this again goes on returning TERMINATED.
template <typename Values>
DocId RangeDocSet<Values>::advance() {
  if (cursor_ < loaded_.size()) ++cursor_;
  if (cursor_ >= loaded_.size()) fetch_block();
  return doc();
}

// Looks in the loaded window first and reads the column only when the target lies beyond it. The
// search starts at cursor_, so the set does not move backwards: a target below the current doc
// returns the current doc.
template <typename Values>
DocId RangeDocSet<Values>::seek(DocId target) {
  // The unsigned difference: a target below the last one counts as far.
  if (!last_seek_ || target - *last_seek_ >= kMinWindow) window_size_ = kMinWindow;
  last_seek_ = target;
  // Skips the docs between the loaded window and the target without reading them. A target inside
  // the loaded window is below window_start_ and changes nothing here. If window_start_ does move,
  // the loaded docs all lie below the target, so the search below runs off their end and fetches
  // from the target on.
  if (window_start_ < target) window_start_ = target;
  if (cursor_ >= loaded_.size()) return TERMINATED;
  while (true) {
    cursor_ = static_cast<size_t>(std::lower_bound(loaded_.begin() + static_cast<std::ptrdiff_t>(cursor_),
                                                   loaded_.end(), target) -
                                  loaded_.begin());
    if (cursor_ < loaded_.size()) return loaded_[cursor_];
    // The search has left cursor_ at the end of loaded_, which fetch_block requires before it does
    // any work. Docs of the new window are at or past the target, so the next pass returns.
    fetch_block();
    if (cursor_ >= loaded_.size()) return TERMINATED;
  }
}

// Does a full seek, so the set is left standing on a real match or at its end, even when the
// target is missed. A set already at or past the target stays where it is, and a miss reports the
// doc it stands on.
template <typename Values>
SeekDangerResult RangeDocSet<Values>::seek_danger(DocId target) {
  if (target >= TERMINATED) return {false, target};
  const DocId current = doc();
  if (current >= target) return {current == target, current};
  const DocId found = seek(target);
  return {found == target, found};
}

// Returns fewer docs than the buffer holds only when the set is exhausted, because a window that
// runs out is followed by the next one within the same call.
template <typename Values>
size_t RangeDocSet<Values>::fill_buffer(DocBuffer buffer) {
  size_t n = 0;
  while (n < buffer.size() && cursor_ < loaded_.size()) {
    const size_t take = std::min(buffer.size() - n, loaded_.size() - cursor_);
    std::copy_n(loaded_.begin() + static_cast<std::ptrdiff_t>(cursor_), take,
                buffer.begin() + static_cast<std::ptrdiff_t>(n));
    n += take;
    // Stops on the last copied doc so that advance() takes the final step and does any fetching.
    // With cursor_ at 5 of 15 loaded docs and room for 64, 10 are copied, cursor_ becomes 14, and
    // advance() moves it to 15 and loads the next window.
    cursor_ += take - 1;
    advance();  // past the last one copied, into the next window when it ran out
  }
  return n;
}

// A fixed share of the doc-id space, whatever the bounds: 1000 docs cost 800 for a narrow range
// and a wide one alike.
template <typename Values>
uint64_t RangeDocSet<Values>::cost() const {
  return static_cast<uint64_t>(static_cast<double>(num_docs_) * 0.8);
}

// The member templates are defined in this source file and the header declares these instances
// extern. Another Values type needs a line both here and there, or it will not link.
template class RangeDocSet<U64RangeValues>;
template class RangeDocSet<U128RangeValues>;

// ---- the scorers

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

std::unique_ptr<Scorer> empty_scorer() { return std::make_unique<EmptyScorer>(); }

// The 8 value bytes of a numeric term, big-endian.
uint64_t be_u64(std::string_view bytes) {
  uint64_t v = 0;
  const bool eight = read_u64_be(bytes, v);
  SKARVEL_CHECK(eight, "a numeric term holds 8 value bytes");
  return v;
}

Bound<uint64_t> with_value(const Bound<uint64_t>& b, uint64_t v) { return {b.kind, v}; }

// A bound no value of a column satisfies, as a lower or an upper bound.
constexpr Bound<uint64_t> kNothingBelow{BoundKind::Excluded, kU64Max};
// scorer_on_u64_column tests for exactly these two values before it adds or subtracts 1, so they
// come out as an empty scorer instead of wrapping round to a range that matches everything.
constexpr Bound<uint64_t> kNothingAbove{BoundKind::Excluded, 0};

[[noreturn]] void not_numerical(ColumnType column_type) {
  invariant_failed(fmt::format("internal error: couldn't cast to numerical_type: {}", columnar::column_type_name(column_type)));
}

// The stored form of an integral value of an integer column, saturated.
uint64_t stored_integer(double x, ColumnType column_type) {
  // The limits are tested before the casts because converting a double outside the integer's range
  // is undefined in C++. The caller must have dealt with NaN, which would pass all these
  // comparisons.
  if (column_type == ColumnType::I64) {
    if (x >= 9223372036854775808.0) return columnar::to_sortable_u64(std::numeric_limits<int64_t>::max());
    if (x <= -9223372036854775808.0) return columnar::to_sortable_u64(std::numeric_limits<int64_t>::min());
    return columnar::to_sortable_u64(static_cast<int64_t>(x));
  }
  if (x >= 18446744073709551616.0) return kU64Max;
  if (x <= 0.0) return 0;
  return static_cast<uint64_t>(x);
}

// An f64 bound on an i64 or u64 column. Its limits are -2^63 and 2^63, or
// 0 and 2^64: 2^63 itself already lies above every i64.
Bound<uint64_t> float_bound_on_integers(const Bound<uint64_t>& b, bool lower, ColumnType column_type) {
  double x = u64_to_f64(b.value);
  if (std::isnan(x)) x = 0.0;
  const bool i64 = column_type == ColumnType::I64;
  const double lo = i64 ? -9223372036854775808.0 : 0.0;
  const double hi = i64 ? 9223372036854775808.0 : 18446744073709551616.0;
  // Beyond the column's limits a bound either holds for all values or for none. On a u64 column
  // -0.5 as a lower bound excludes nothing and as an upper bound excludes everything. The
  // infinities also end in this line or the next.
  if (x < lo) return lower ? Bound<uint64_t>::unbounded() : kNothingAbove;
  if (x >= hi) return lower ? kNothingBelow : Bound<uint64_t>::included(stored_integer(hi, column_type));
  // Rounds into the range. Between two integers it no longer matters whether the bound was
  // included: 2.5 becomes Included(3) as a lower bound and Included(2) as an upper one, for both
  // kinds. A whole number such as 3.0 keeps its kind, so Excluded(3.0) still leaves out 3.
  const double integral = lower ? std::ceil(x) : std::floor(x);
  if (integral == x) return with_value(b, stored_integer(x, column_type));
  return Bound<uint64_t>::included(stored_integer(integral, column_type));
}

// Needed because the type of a JSON number in the query need not be the type of the column that a
// segment holds for its path. If the types agree the bound passes through unchanged. The column
// type is checked even for an unbounded side.
Bound<uint64_t> json_bound_to_column(const Bound<uint64_t>& b, bool lower, TermType term_type,
                                     ColumnType column_type) {
  if (column_type != ColumnType::U64 && column_type != ColumnType::I64 && column_type != ColumnType::F64) {
    not_numerical(column_type);
  }
  if (b.is_unbounded()) return b;
  switch (term_type) {
    case TermType::U64: {
      const uint64_t v = b.value;
      if (column_type == ColumnType::U64) return b;
      if (column_type == ColumnType::F64) return with_value(b, columnar::to_sortable_u64(static_cast<double>(v)));
      // Such a value lies above every i64: a lower bound of 2^63 leaves nothing, while an upper
      // bound of 2^63 leaves the whole column.
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return lower ? kNothingBelow : Bound<uint64_t>::unbounded();
      }
      return with_value(b, columnar::to_sortable_u64(static_cast<int64_t>(v)));
    }
    case TermType::I64: {
      const int64_t v = u64_to_i64(b.value);
      if (column_type == ColumnType::I64) return b;
      if (column_type == ColumnType::F64) return with_value(b, columnar::to_sortable_u64(static_cast<double>(v)));
      // A negative lower bound such as -3 lies below every u64, so it does not restrict the
      // column.
      if (lower) return v < 0 ? Bound<uint64_t>::unbounded() : with_value(b, static_cast<uint64_t>(v));
      // As an upper bound, -3 admits no u64, and neither does Excluded(0), since nothing unsigned
      // lies below 0.
      if (v < 0 || (v == 0 && b.kind == BoundKind::Excluded)) return kNothingAbove;
      return with_value(b, static_cast<uint64_t>(v));
    }
    case TermType::F64:
      if (column_type == ColumnType::F64) return b;
      return float_bound_on_integers(b, lower, column_type);
    default: break;
  }
  invariant_failed(fmt::format("a JSON numeric bound of type code {}", static_cast<char>(term_type)));
}

// The u64 of a bound term of a u64, i64, f64 or date field.
Result<Bound<uint64_t>> numeric_bound(const Bound<Term>& b) {
  if (b.is_unbounded()) return Bound<uint64_t>::unbounded();
  // The bytes are taken over as the column's stored form with no conversion. A bool term is not
  // among the accepted types and ends in the error below.
  switch (b.value.type_code()) {
    case TermType::U64:
    case TermType::I64:
    case TermType::F64:
    case TermType::Date: return Bound<uint64_t>{b.kind, be_u64(b.value.value_bytes())};
    default: break;
  }
  return SkarvelError::invalid_argument(
      fmt::format("Expected term with u64, i64, f64 or date, but got {}", b.value.debug()));
}

// A JSON bound term's value bytes: path, 0, type code, value.
struct JsonBoundValue {
  // path and value are views into the term's own bytes, so the term must outlive this struct.
  std::string_view path;
  TermType type;
  std::string_view value;
};
JsonBoundValue json_value(const Term& term) {
  const std::string_view bytes = term.value_bytes();
  // The first zero byte ends the path; later ones may belong to the value, as in the 8 bytes of a
  // small number. For path "a.b" the zero is at 3, the type code at 4 and the value starts at 5.
  const size_t zero = bytes.find('\0');
  SKARVEL_CHECK(zero != std::string_view::npos, "a JSON term's path ends with a zero byte");
  // Checked before the cast below, so the TermType is a known one. An empty value is allowed:
  // substr may start exactly at the end.
  SKARVEL_CHECK(zero + 1 < bytes.size() && term_type_name(bytes[zero + 1]).has_value(),
                "The term has an invalid type code");
  return {bytes.substr(0, zero), static_cast<TermType>(bytes[zero + 1]), bytes.substr(zero + 2)};
}

template <typename F>
Bound<std::invoke_result_t<F, const Term&>> map_bound(const Bound<Term>& b, F f) {
  // f is not run for an unbounded side, whose term holds nothing that json_value or be_u64 could
  // read.
  if (b.is_unbounded()) return {};
  return {b.kind, f(b.value)};
}

// A range of byte strings on a Str or Bytes column, through its ordinals.
Result<std::unique_ptr<Scorer>> dictionary_scorer(const columnar::DictionaryColumn& column, Score boost,
                                                  const Bound<std::string>& lower, const Bound<std::string>& upper) {
  // Ordinals follow the order of the keys, so a range of strings becomes one range of integers,
  // and the column can be filtered without reading a string per doc.
  SKARVEL_ASSIGN_OR_RETURN(const auto ordinals, bounds_to_ordinals(column.dictionary(), lower, upper));
  return scorer_on_u64_column(column.term_ord_column(), boost, ordinals.first, ordinals.second);
}

Result<std::unique_ptr<Scorer>> text_scorer(const FastFieldReaders& fast, const std::string& name, Score boost,
                                            const Bound<std::string>& lower, const Bound<std::string>& upper) {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<columnar::DictionaryColumn> column, fast.typed_column_4(name));
  // No column under this name means that no doc of the segment has a value there, which is an
  // empty result and not an error.
  if (!column) return empty_scorer();
  return dictionary_scorer(*column, boost, lower, upper);
}

Result<std::unique_ptr<Scorer>> bytes_scorer(const FastFieldReaders& fast, const std::string& name, Score boost,
                                             const Bound<std::string>& lower, const Bound<std::string>& upper) {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<columnar::DynamicColumnHandle> handle,
                           fast.column_handle(name, ColumnType::Bytes));
  if (!handle) return empty_scorer();
  // Read in place: a copy of the variant out of the result is what GCC
  // takes for a read of uninitialised members.
  const Result<columnar::DynamicColumn> column = columnar::DynamicColumn::open(*handle);
  if (!column.ok()) return column.error();
  const auto* dictionary = std::get_if<columnar::DictionaryColumn>(&column->column());
  if (dictionary == nullptr) return empty_scorer();
  return dictionary_scorer(*dictionary, boost, lower, upper);
}

Result<std::unique_ptr<Scorer>> u64_scorer(const FastFieldReaders& fast, std::span<const ColumnType> types,
                                           const std::string& name, Score boost, const Bound<uint64_t>& lower,
                                           const Bound<uint64_t>& upper) {
  SKARVEL_ASSIGN_OR_RETURN(const auto column, fast.column_of_types(types, name));
  if (!column) return empty_scorer();
  // The column's type, the other half of the pair, is not consulted: the bounds must already be in
  // the stored form of the column that is found. JSON numbers, where the two can differ, are
  // converted in json_scorer instead.
  return scorer_on_u64_column(column->first, boost, lower, upper);
}

// The 16 value bytes of an address term as a big-endian number.
Result<Bound<u128>> address_bound(const Bound<Term>& b) {
  if (b.is_unbounded()) return Bound<u128>::unbounded();
  const std::string_view bytes = b.value.value_bytes();
  if (b.value.type_code() != TermType::IpAddr || bytes.size() != 16) {
    return SkarvelError::invalid_argument("Expected ip address");
  }
  // The first byte ends up highest, so numbers compare as the byte strings do. Fourteen zero bytes
  // followed by 1 and 2 give 258.
  u128 v = 0;
  for (char c : bytes) v = (v << 8) | static_cast<uint8_t>(c);
  return Bound<u128>{b.kind, v};
}

Result<std::unique_ptr<Scorer>> address_scorer(const FastFieldReaders& fast, const std::string& name, Score boost,
                                               const BoundsRange& bounds) {
  // Both bounds are read before the column is looked up, so a bound of the wrong type is an error
  // even in a segment without the column.
  SKARVEL_ASSIGN_OR_RETURN(const Bound<u128> lower, address_bound(bounds.lower_bound));
  SKARVEL_ASSIGN_OR_RETURN(const Bound<u128> upper, address_bound(bounds.upper_bound));
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<columnar::IpColumn> column, fast.typed_column_6(name));
  if (!column) return empty_scorer();
  // A missing bound falls back to the column's own smallest or largest address. Neither end is
  // clamped and start may pass end; the RangeDocSet constructor turns such ranges into an
  // exhausted set.
  u128 start = column->values->min_val();
  if (lower.kind == BoundKind::Included) start = lower.value;
  if (lower.kind == BoundKind::Excluded) {
    // No address lies above the largest one, and adding 1 to it would wrap to 0 and match from the
    // bottom. The upper bound has the mirror case at 0.
    if (lower.value == columnar::kU128Max) return empty_scorer();
    start = lower.value + 1;
  }
  u128 end = column->values->max_val();
  if (upper.kind == BoundKind::Included) end = upper.value;
  if (upper.kind == BoundKind::Excluded) {
    if (upper.value == 0) return empty_scorer();
    end = upper.value - 1;
  }
  return std::unique_ptr<Scorer>(std::make_unique<ConstScorer<RangeDocSet<U128RangeValues>>>(
      RangeDocSet<U128RangeValues>(start, end, column->index, U128RangeValues{column->values}), boost));
}

constexpr ColumnType kNumericColumns[] = {ColumnType::U64, ColumnType::I64, ColumnType::F64, ColumnType::DateTime};
// DateTime is left out: json_bound_to_column stops the program for a column type that is not one
// of these three.
constexpr ColumnType kJsonNumberColumns[] = {ColumnType::F64, ColumnType::I64, ColumnType::U64};
constexpr ColumnType kDateColumns[] = {ColumnType::DateTime};

Result<std::unique_ptr<Scorer>> json_scorer(const FastFieldReaders& fast, const FieldEntry& entry, Score boost,
                                            const BoundsRange& bounds) {
  const Term& named = bounds.lower_bound.is_unbounded() ? bounds.upper_bound.value : bounds.lower_bound.value;
  const JsonBoundValue value = json_value(named);
  if (!bounds.lower_bound.is_unbounded() && !bounds.upper_bound.is_unbounded()) {
    // One type code picks the branch and the conversion for both bounds, so a mixed pair would
    // have one side read as the wrong type.
    SKARVEL_CHECK(json_value(bounds.lower_bound.value).type == json_value(bounds.upper_bound.value).type,
                  "both bounds of a JSON range carry one value type");
  }
  // Each JSON path has a column of its own: field "attrs" with path "price" reads "attrs.price".
  const std::string name = entry.name() + "." + std::string(value.path);
  const auto json_bytes = [](const Term& t) { return std::string(json_value(t).value); };
  const auto json_u64 = [](const Term& t) { return be_u64(json_value(t).value); };
  switch (value.type) {
    case TermType::Str:
      return text_scorer(fast, name, boost, map_bound(bounds.lower_bound, json_bytes),
                         map_bound(bounds.upper_bound, json_bytes));
    case TermType::Date:
      return u64_scorer(fast, kDateColumns, name, boost, map_bound(bounds.lower_bound, json_u64),
                        map_bound(bounds.upper_bound, json_u64));
    case TermType::U64:
    case TermType::I64:
    case TermType::F64: {
      SKARVEL_ASSIGN_OR_RETURN(const auto column, fast.column_of_types(kJsonNumberColumns, name));
      if (!column) return empty_scorer();
      // Converted here, per segment, because the column's type is known only once the segment's
      // column is found, and another segment may store the same path as another type.
      const Bound<uint64_t> lower =
          json_lower_bound_to_column(map_bound(bounds.lower_bound, json_u64), value.type, column->second);
      const Bound<uint64_t> upper =
          json_upper_bound_to_column(map_bound(bounds.upper_bound, json_u64), value.type, column->second);
      return scorer_on_u64_column(column->first, boost, lower, upper);
    }
    default: break;
  }
  return SkarvelError::invalid_argument("unsupported value bytes type in json term value_bytes Json");
}

}  // namespace

std::unique_ptr<Scorer> scorer_on_u64_column(const columnar::Column<uint64_t>& column, Score boost,
                                             const Bound<uint64_t>& lower, const Bound<uint64_t>& upper) {
  const std::shared_ptr<const columnar::ColumnValuesU64>& values = column.values().raw();
  const uint64_t min = values->min_val();
  const uint64_t max = values->max_val();
  uint64_t start = min;
  // Clamping up lets the whole-column test below succeed for a bound under the smallest value.
  // With values from 10 to 50, the range 5 to 60 gives start 10 and end 60, so all values are in
  // range.
  if (lower.kind == BoundKind::Included) start = std::max(lower.value, min);
  if (lower.kind == BoundKind::Excluded) {
    if (lower.value == kU64Max) return empty_scorer();
    start = std::max(lower.value + 1, min);
  }
  // The end is not clamped to the column's largest value.
  uint64_t end = max;
  if (upper.kind == BoundKind::Included) end = upper.value;
  if (upper.kind == BoundKind::Excluded) {
    if (upper.value == 0) return empty_scorer();
    end = upper.value - 1;
  }
  // Also catches a lower bound above the column when the upper side is unbounded: with values up
  // to 50, a start of 60 meets an end of 50.
  if (start > end) return empty_scorer();
  const columnar::ColumnIndex& index = column.index();
  // All values in range means all docs match only if no doc lacks a value. An optional or
  // multivalued index may cover docs without one, so those go through the RangeDocSet even when
  // the range spans the whole column.
  const bool every_doc = index.kind() == columnar::ColumnIndex::Kind::Full ||
                         (index.kind() == columnar::ColumnIndex::Kind::Empty && index.num_docs() == 0);
  if (min >= start && max <= end && every_doc) {
    const uint32_t num_docs = column_num_docs(index, values->row_count());
    // A NaN boost is not 1.0 either.
    if (boost == 1.0f) return std::make_unique<AllScorer>(num_docs);
    return std::make_unique<ConstScorer<AllScorer>>(AllScorer(num_docs), boost);
  }
  return std::make_unique<ConstScorer<RangeDocSet<U64RangeValues>>>(
      RangeDocSet<U64RangeValues>(start, end, index, U64RangeValues{values}), boost);
}

Bound<uint64_t> json_lower_bound_to_column(const Bound<uint64_t>& bound, TermType term_type, ColumnType column_type) {
  return json_bound_to_column(bound, true, term_type, column_type);
}

Bound<uint64_t> json_upper_bound_to_column(const Bound<uint64_t>& bound, TermType term_type, ColumnType column_type) {
  return json_bound_to_column(bound, false, term_type, column_type);
}

Result<std::unique_ptr<Scorer>> FastFieldRangeWeight::scorer(const SegmentView& reader, Score boost) const {
  const Term& named = bounds_.lower_bound.is_unbounded() ? bounds_.upper_bound.value : bounds_.lower_bound.value;
  const FastFieldReaders* fast = segment_source(reader).fast_field_readers();
  // A segment without fast-field readers yields no matches; the search goes on with the other
  // segments.
  if (fast == nullptr) return empty_scorer();
  const FieldEntry& entry = fast->schema().get_field_entry(named.field());
  // A mismatch stops the program instead of returning an error. The branches below rely on it when
  // they read the value bytes by the field's type.
  SKARVEL_CHECK(named.type_code() == entry.field_type().value_type(), "a range bound's type is its field's value type");
  if (!bounds_.lower_bound.is_unbounded() && !bounds_.upper_bound.is_unbounded()) {
    SKARVEL_CHECK(bounds_.lower_bound.value.type_code() == bounds_.upper_bound.value.type_code(),
                  "both bounds of a range carry one value type");
  }
  const auto value_bytes = [](const Term& t) { return std::string(t.value_bytes()); };
  switch (entry.field_type().tag()) {
    case FieldType::Tag::Str:
      return text_scorer(*fast, entry.name(), boost, map_bound(bounds_.lower_bound, value_bytes),
                         map_bound(bounds_.upper_bound, value_bytes));
    case FieldType::Tag::Bytes:
      return bytes_scorer(*fast, entry.name(), boost, map_bound(bounds_.lower_bound, value_bytes),
                          map_bound(bounds_.upper_bound, value_bytes));
    case FieldType::Tag::U64:
    case FieldType::Tag::I64:
    case FieldType::Tag::F64:
    case FieldType::Tag::Bool:
    case FieldType::Tag::Date: {
      // Done before the column lookup in u64_scorer, so a refused bound type is reported by
      // segments that lack the column too.
      SKARVEL_ASSIGN_OR_RETURN(const Bound<uint64_t> lower, numeric_bound(bounds_.lower_bound));
      SKARVEL_ASSIGN_OR_RETURN(const Bound<uint64_t> upper, numeric_bound(bounds_.upper_bound));
      return u64_scorer(*fast, kNumericColumns, entry.name(), boost, lower, upper);
    }
    case FieldType::Tag::JsonObject: return json_scorer(*fast, entry, boost, bounds_);
    case FieldType::Tag::IpAddr: return address_scorer(*fast, entry.name(), boost, bounds_);
    case FieldType::Tag::Facet: break;
  }
  invariant_failed(fmt::format("a facet field reached the fast-field range route: {}", entry.field_type().debug()));
}

Result<Explanation> FastFieldRangeWeight::explain(const SegmentView& reader, DocId doc) const {
  // Runs the same scorer as a search does, so the explanation agrees with the match. The boost is
  // fixed at 1.0, so a boost given to the query does not show in the value.
  SKARVEL_ASSIGN_OR_RETURN(const std::unique_ptr<Scorer> s, scorer(reader, 1.0f));
  if (!seek_to_explain(*s, doc)) return document_does_not_match(doc);
  return Explanation("Const", s->score());
}

}  // namespace skarvel
