/*
 * Merges the columns of several inputs into one columnar file, with rows in the order the caller
 * gives. Columnar::merge groups the inputs' columns by name and type category, then for each group
 * opens them, drops those with nothing to contribute, settles one output type, converts to it and
 * calls merge_column, which picks the path for plain u64 storage, IP addresses or dictionaries.
 * Per-input vectors keep a slot for every input, empty where the column is missing, so an input's
 * number is its index throughout.
 */
#include "skarvel-columnar/merge/merge.h"

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "skarvel-columnar/column_values/cast_values.h"
#include "skarvel-columnar/column_values/u128_based/compact_space.h"
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "skarvel-columnar/merge/merge_dict_column.h"
#include "skarvel-columnar/merge/merged_values.h"
#include "skarvel-columnar/replay_values.h"

namespace skarvel::columnar {
namespace {

constexpr uint64_t kI64Max = uint64_t{INT64_MAX};

// The index and the stored-u64 values of a column of the 64-bit path.
struct U64Parts {
  // Points into the DynamicColumn the parts were taken from, which must outlive them; the values
  // are shared.
  const ColumnIndex* index = nullptr;
  std::shared_ptr<const ColumnValuesU64> values;
};
std::optional<U64Parts> u64_parts(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> std::optional<U64Parts> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, IpColumn> || std::is_same_v<C, DictionaryColumn>) {
          return std::nullopt;
        } else {
          // The stored u64 form lets one merge path serve numbers, bools and dates. It doesn't
          // tell the types apart, so columns must be coerced to one type first.
          return U64Parts{&c.index(), c.values().raw()};
        }
      },
      column.column());
}

const ColumnIndex& index_of(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> const ColumnIndex& {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, IpColumn>) {
          return c.index;
        } else if constexpr (std::is_same_v<C, DictionaryColumn>) {
          return c.term_ord_column().index();
        } else {
          return c.index();
        }
      },
      column.column());
}

uint32_t value_count(const DynamicColumn& column) {
  return std::visit(
      [](const auto& c) -> uint32_t {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, IpColumn>) {
          return c.values->row_count();
        } else if constexpr (std::is_same_v<C, DictionaryColumn>) {
          return c.term_ord_column().values().row_count();
        } else {
          return c.values().row_count();
        }
      },
      column.column());
}

// Whether a live doc of the input has a value in the column.
bool has_live_value(const ColumnIndex& index, const ReadOnlyBitSet& alive, uint32_t num_rows) {
  switch (index.kind()) {
    case ColumnIndex::Kind::Empty: return false;
    case ColumnIndex::Kind::Full: return alive.num_set_bits() > 0;
    case ColumnIndex::Kind::Optional: {
      OptionalIndex::SelectCursor cursor = index.optional_index().select_cursor();
      const uint32_t n = index.optional_index().num_non_null_rows();
      for (uint32_t k = 0; k < n; ++k) {
        const uint32_t doc = cursor.select(k);
        if (doc < alive.max_value() && alive.contains(doc)) return true;
      }
      return false;
    }
    case ColumnIndex::Kind::Multivalued: {
      // Goes from the live docs to their value ranges, the reverse of the optional case. Stopping
      // at the first doc past the rows relies on the iterator giving docs in ascending order.
      ReadOnlyBitSetIter it = alive.iter();
      while (const std::optional<uint32_t> doc = it.next()) {
        if (*doc >= num_rows) break;
        if (!index.value_rows(*doc).empty()) return true;
      }
      return false;
    }
  }
  return false;
}

std::vector<uint8_t> merge_u64_column(std::span<const uint32_t> num_rows,
                                      std::span<const std::optional<DynamicColumn>> columns, const MergeOrder& order) {
  std::vector<ColumnIndex> indexes;
  std::vector<std::shared_ptr<const ColumnValuesU64>> values;
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::optional<U64Parts> parts = columns[i] ? u64_parts(*columns[i]) : std::nullopt;
    // An input without the column still has rows in the merged order, so it takes part as an empty
    // index of its row count instead of being left out.
    indexes.push_back(parts ? *parts->index : ColumnIndex::empty(num_rows[i]));
    values.push_back(parts ? parts->values : nullptr);
  }
  std::vector<uint8_t> out;
  const MergedIndex merged = merge_column_index(indexes, order);
  const uint32_t index_len = write_column_index(merged.source(), out);
  SKARVEL_CHECK(write_u64_values(MergedColumnValues(merged, indexes, values, order), kValueCodecs, out).ok(),
                "Bitpacked applies to every sequence");
  append_u32(out, index_len);
  return out;
}

Result<std::vector<uint8_t>> merge_ip_column(std::span<const uint32_t> num_rows,
                                             std::span<const std::optional<DynamicColumn>> columns,
                                             const MergeOrder& order) {
  std::vector<ColumnIndex> indexes;
  std::vector<const CompactSpaceReader*> readers;
  std::vector<uint32_t> counts;
  for (size_t i = 0; i < columns.size(); ++i) {
    const IpColumn* ip = columns[i] ? std::get_if<IpColumn>(&columns[i]->column()) : nullptr;
    indexes.push_back(ip ? ip->index : ColumnIndex::empty(num_rows[i]));
    readers.push_back(ip ? ip->values.get() : nullptr);
    // A count of 0 goes with the null reader: the callback below dereferences the reader for each
    // row of a run, so no run may give rows to an input without the column.
    counts.push_back(ip ? ip->values->row_count() : 0);
  }
  std::vector<uint8_t> out;
  const uint32_t index_len = write_column_index(merge_column_index(indexes, order).source(), out);
  std::vector<u128> values;
  // Uses the same indexes and order as the merged index above, so that the values line up with it.
  // They are all gathered in memory before being written.
  for_each_merged_run(indexes, counts, order, [&](size_t input, RowRange rows) {
    for (uint32_t r = rows.start; r < rows.end; ++r) values.push_back(readers[input]->get_val(r));
  });
  SKARVEL_TRY(write_compact_space_values(values, out));
  append_u32(out, index_len);
  return out;
}

struct ColumnGroup {
  std::vector<std::optional<DynamicColumnHandle>> columns;
  // Set only from the caller's required columns; it overrides the type the inputs would settle on.
  std::optional<ColumnType> required_type;
};
using GroupKey = std::pair<std::string, uint8_t>;  // name, category number

SkarvelError invalid_input(std::string message) { return SkarvelError::io(IoErrorKind::InvalidInput, std::move(message)); }

// From must be the column's own type, or std::get throws. The index is passed on as it is, and no
// range is checked here: coerce_column does that before calling.
template <typename From, typename To>
DynamicColumn cast_column(const DynamicColumn& column, ColumnType to, NumericalView view) {
  const Column<From>& c = std::get<Column<From>>(column.column());
  return DynamicColumn(to, DynamicColumn::Variant(std::in_place_type<Column<To>>,
                                                  Column<To>(c.index(), ColumnValues<To>(cast_values(c.values().raw(), view)))));
}

// Stops the program unless `order` is an order over inputs of these row counts.
void check_order(const MergeOrder& order, std::span<const uint32_t> num_rows) {
  if (order.kind() == MergeOrder::Kind::Stacked) {
    SKARVEL_CHECK(order.row_ends() == MergeOrder::stacked(num_rows).row_ends(),
                  "Columnar::merge: a stacked order of other row counts than the inputs'");
    return;
  }
  SKARVEL_CHECK(order.alive().size() == num_rows.size(), "Columnar::merge: alive sets other in number than the inputs");
  for (const OldRow& old : order.old_rows()) {
    SKARVEL_CHECK(old.segment < num_rows.size() && old.row < num_rows[old.segment],
                  "Columnar::merge: an old row outside the inputs");
  }
}

}  // namespace

// Half of the group key in Columnar::merge: a name held as I64 in one input and F64 in another
// becomes one column, while the same name as Str and as I64 gives two.
ColumnTypeCategory column_type_category(ColumnType type) {
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64: return ColumnTypeCategory::Numerical;
    case ColumnType::Bytes: return ColumnTypeCategory::Bytes;
    case ColumnType::Str: return ColumnTypeCategory::Str;
    case ColumnType::Bool: return ColumnTypeCategory::Bool;
    case ColumnType::IpAddr: return ColumnTypeCategory::IpAddr;
    case ColumnType::DateTime: return ColumnTypeCategory::DateTime;
  }
  invariant_failed("column_type_category: an unknown column type");
}

// Narrows down the integer types that can hold every column seen so far, from each column's min
// and max alone. A flag once cleared stays cleared, so the order of the columns doesn't matter.
void CompatibleNumericalColumns::observe(const DynamicColumn& column) {
  switch (column.column_type()) {
    case ColumnType::I64: {
      const ColumnValues<int64_t>& v = std::get<Column<int64_t>>(column.column()).values();
      if (v.min_val() < 0 || v.max_val() < 0) fits_u64_ = false;
      return;
    }
    case ColumnType::U64: {
      const ColumnValues<uint64_t>& v = std::get<Column<uint64_t>>(column.column()).values();
      if (v.min_val() > kI64Max || v.max_val() > kI64Max) fits_i64_ = false;
      return;
    }
    default:
      fits_i64_ = false;
      fits_u64_ = false;
  }
}

// Prefers I64, then U64. A column from -5 to 10 rules out U64 and a U64 column reaching 2^63 rules
// out I64, so the two together give F64; if the second ended at 7, I64 would hold both.
ColumnType CompatibleNumericalColumns::output_type() const {
  return fits_i64_ ? ColumnType::I64 : fits_u64_ ? ColumnType::U64 : ColumnType::F64;
}

Result<DynamicColumn> coerce_column(DynamicColumn column, ColumnType type) {
  const ColumnType from = column.column_type();
  if (from == type) return column;
  const bool numerical = column_type_category(from) == ColumnTypeCategory::Numerical;
  if (!numerical || column_type_category(type) != ColumnTypeCategory::Numerical) {
    return invalid_input(
        fmt::format("Cannot coerce column of type `{}` to `{}`", column_type_name(from), column_type_name(type)));
  }
  if (from == ColumnType::U64 && type == ColumnType::I64) {
    // The max bounds every value, so one comparison covers the column: 2^63 - 1 passes and 2^63 is
    // refused.
    if (std::get<Column<uint64_t>>(column.column()).values().max_val() > kI64Max) return invalid_input("");
    return cast_column<uint64_t, int64_t>(column, type, NumericalView::U64AsI64);
  }
  if (from == ColumnType::I64 && type == ColumnType::U64) {
    if (std::get<Column<int64_t>>(column.column()).values().min_val() < 0) return invalid_input("");
    return cast_column<int64_t, uint64_t>(column, type, NumericalView::I64AsU64);
  }
  // Needs no range test, as doubles span all of i64. Past 2^53 they can't hold every integer, so
  // neighbouring values may come out equal.
  if (from == ColumnType::I64 && type == ColumnType::F64) {
    return cast_column<int64_t, double>(column, type, NumericalView::I64AsF64);
  }
  if (from == ColumnType::U64 && type == ColumnType::F64) {
    return cast_column<uint64_t, double>(column, type, NumericalView::U64AsF64);
  }
  return invalid_input("");  // F64 into I64 or U64
}

// Callers must pass columns already coerced to `type`: the IP and dictionary paths take a column
// of another kind for a missing one.
Result<void> merge_column(ColumnType type, std::span<const uint32_t> num_rows,
                          std::span<const std::optional<DynamicColumn>> columns, const MergeOrder& order,
                          ColumnarFileWriter& writer) {
  SKARVEL_CHECK(num_rows.size() == columns.size(), "merge_column: row counts other in number than the inputs");
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
    case ColumnType::Bool:
    case ColumnType::DateTime: return writer.write(merge_u64_column(num_rows, columns, order));
    case ColumnType::IpAddr: {
      SKARVEL_ASSIGN_OR_RETURN(const std::vector<uint8_t> bytes, merge_ip_column(num_rows, columns, order));
      return writer.write(bytes);
    }
    case ColumnType::Bytes:
    case ColumnType::Str: {
      std::vector<const DictionaryColumn*> dictionaries;
      for (const std::optional<DynamicColumn>& c : columns) {
        dictionaries.push_back(c ? std::get_if<DictionaryColumn>(&c->column()) : nullptr);
      }
      std::vector<uint8_t> bytes;
      SKARVEL_TRY(merge_dict_column(num_rows, dictionaries, order, bytes));
      return writer.write(bytes);
    }
  }
  invariant_failed("merge_column: an unknown column type");
}

Result<void> Columnar::merge(std::span<const ColumnarReader* const> inputs, std::span<const RequiredColumn> required,
                             const MergeOrder& order, ByteSink& out) {
  std::vector<uint32_t> num_rows;
  for (const ColumnarReader* input : inputs) num_rows.push_back(input->num_rows());
  check_order(order, num_rows);

  // Sorted by name, then category number, which is also the order the columns are written in.
  std::map<GroupKey, ColumnGroup> groups;
  // Creates the group on first use with a slot per input, so a required column that no input has
  // still gets a group and is written without values.
  const auto group = [&](const std::string& name, ColumnType type) -> ColumnGroup& {
    ColumnGroup& g = groups[GroupKey(name, static_cast<uint8_t>(column_type_category(type)))];
    g.columns.resize(inputs.size());
    return g;
  };
  for (const RequiredColumn& r : required) {
    ColumnGroup& g = group(r.name, r.type);
    // The same name required twice with one type passes. I64 and F64 for one name conflict, as
    // they share a group; Str and I64 don't.
    if (g.required_type && *g.required_type != r.type) {
      return invalid_input("Required column conflicts with another required column of the same type category.");
    }
    g.required_type = r.type;
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    SKARVEL_ASSIGN_OR_RETURN(auto columns, inputs[i]->list_columns());
    // Key order puts a name's higher type code last: of its numerical columns, the last wins.
    for (auto& [name, handle] : columns) group(utf8_lossy(name), handle.column_type).columns[i] = std::move(handle);
  }

  ColumnarFileWriter writer(out);
  for (const auto& [key, g] : groups) {
    std::vector<std::optional<DynamicColumn>> columns(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (!g.columns[i]) continue;
      SKARVEL_ASSIGN_OR_RETURN(DynamicColumn column, DynamicColumn::open(*g.columns[i]));
      const uint32_t values = value_count(column);
      // Skipped before the type is settled, so a column with no values has no say in it.
      if (values == 0) continue;
      // Every value must belong to a doc of the segment: the merged index
      // lists only those docs, and a column with more values would not open.
      if (index_of(column).doc_range_to_rows(0, num_rows[i]) != RowRange{0, values}) {
        return SkarvelError::invalid_data(fmt::format("column `{}` of input {} holds values of docs past its {} rows",
                                                      key.first, i, num_rows[i]));
      }
      // Alive sets are consulted only for a shuffled order, and a null one keeps the column
      // without a look. Otherwise a column whose values all belong to dropped docs is left out,
      // and its type with it.
      const ReadOnlyBitSet* alive = order.kind() == MergeOrder::Kind::Shuffled ? order.alive_of(i) : nullptr;
      if (alive != nullptr && !has_live_value(index_of(column), *alive, num_rows[i])) continue;
      columns[i] = std::move(column);
    }
    ColumnType type;
    if (g.required_type) {
      type = *g.required_type;
    } else {
      std::optional<ColumnType> common;
      bool mixed = false;
      CompatibleNumericalColumns numerical;
      for (const std::optional<DynamicColumn>& c : columns) {
        if (!c) continue;
        // Comparing with the type just before is enough: if any two differ, some neighbouring pair
        // does, and mixed then stays true.
        mixed |= common && *common != c->column_type();
        common = c->column_type();
        // Takes the bounds of the whole column, so values of dropped docs still count towards the
        // output type.
        numerical.observe(*c);
      }
      if (!common) continue;  // nothing left to merge
      // Mixed types are numerical, as the group key holds the category. A single type is kept as
      // it is: U64 columns of small values stay U64, although output_type would say I64.
      type = mixed ? numerical.output_type() : *common;
    }
    for (std::optional<DynamicColumn>& c : columns) {
      if (!c) continue;
      // Can refuse only under a required type, such as I64 over a U64 column reaching 2^63; a type
      // from output_type was chosen to fit every column.
      SKARVEL_ASSIGN_OR_RETURN(DynamicColumn converted, coerce_column(std::move(*c), type));
      c = std::move(converted);
    }
    writer.begin_column(key.first, type);
    SKARVEL_TRY(merge_column(type, num_rows, columns, order, writer));
    SKARVEL_TRY(writer.end_column());
  }
  return writer.finish(order.num_rows());
}

}  // namespace skarvel::columnar
