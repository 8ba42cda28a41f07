// Fast-field bytes as a damaged segment might hold them. The first byte
// picks what the rest is: a whole columnar file (opened, every column
// listed, opened by type and read), one column of a format version and
// value type (with the doc count from the next two bytes), or an optional
// index. An open column is read by every route: each doc's values,
// first_values over all docs, a range search and rows_to_docs; then range
// queries' doc sets, walked and sought, over bounds taken from the input
// (the column's own extremes, the input's last bytes, the empty ends).
// Nothing may crash or read past the bytes; damage is an error at open.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_index/optional_index.h"
#include "skarvel-columnar/reader/columnar_reader.h"
#include "skarvel/src/query/range_query/range_query_fastfield.h"

namespace {

using skarvel::Bound;
using skarvel::DocId;
using skarvel::OwnedBytes;
using skarvel::TERMINATED;
using namespace skarvel::columnar;

// What the input gives the range walks: two values from its last 16 bytes
// and the seek strides from its first bytes.
struct RangeInput {
  uint64_t a = 0, b = 0;
  std::vector<uint32_t> strides;
};

RangeInput range_input(const uint8_t* data, size_t size) {
  RangeInput in;
  if (size >= 16) {
    for (size_t i = 0; i < 8; ++i) in.a = in.a << 8 | data[size - 16 + i];
    for (size_t i = 0; i < 8; ++i) in.b = in.b << 8 | data[size - 8 + i];
  }
  for (size_t i = 0; i < size && i < 8; ++i) in.strides.push_back(uint32_t{1} << (data[i] % 18));
  if (in.strides.empty()) in.strides.push_back(1);
  return in;
}

// Walks a doc set to its end, advancing; a second one by seeks of the
// input's strides. Each must rise and end within the column's docs.
template <typename MakeDocSet>
void walk_range(MakeDocSet&& make, const RangeInput& in) {
  {
    auto set = make();
    DocId last = 0;
    for (DocId d = set->doc(); d != TERMINATED; d = set->advance()) {
      if (d < last) std::abort();
      last = d + 1;
    }
  }
  auto set = make();
  DocId target = set->doc();
  for (size_t i = 0; target < TERMINATED; ++i) {
    const DocId got = set->seek(target);
    if (got != TERMINATED && got < target) std::abort();
    if (got == TERMINATED) break;
    target = got + in.strides[i % in.strides.size()];
  }
}

void run_ranges(const Column<uint64_t>& column, const RangeInput& in) {
  using B = Bound<uint64_t>;
  const uint64_t lo = column.values().min_val(), hi = column.values().max_val();
  const std::pair<B, B> bounds[] = {
      {B::included(lo), B::included(hi)},   {B::included(in.a), B::included(in.b)},
      {B::excluded(in.a), B::excluded(in.b)}, {B::included(in.a < in.b ? in.a : in.b), B::unbounded()},
      {B::unbounded(), B::excluded(in.b)},  {B::excluded(lo), B::excluded(hi)},
      {B::excluded(~uint64_t{0}), B::unbounded()}, {B::unbounded(), B::excluded(0)},
  };
  for (const auto& b : bounds)
    walk_range([&] { return skarvel::scorer_on_u64_column(column, 1.0f, b.first, b.second); }, in);
}

void run_ranges(const IpColumn& column, const RangeInput& in) {
  using skarvel::RangeDocSet;
  using skarvel::U128RangeValues;
  const u128 lo = column.values->min_val(), hi = column.values->max_val();
  const u128 a = u128{in.a} << 64 | in.b, b = u128{in.b} << 64 | in.a;
  const std::pair<u128, u128> ranges[] = {{lo, hi}, {a, b}, {b, a}, {lo, a}, {a, hi}, {hi, hi}};
  for (const auto& r : ranges) {
    walk_range([&] {
      return std::make_unique<RangeDocSet<U128RangeValues>>(r.first, r.second, column.index,
                                                            U128RangeValues{column.values});
    }, in);
  }
}

template <typename T>
void read_column(const Column<T>* column, uint32_t num_docs) {
  num_docs = num_docs < 100000 ? num_docs : 100000;
  std::vector<uint32_t> docs(num_docs);
  for (uint32_t d = 0; d < num_docs; ++d) {
    docs[d] = d;
    (void)column->values_for_doc(d);
  }
  std::vector<std::optional<T>> out(num_docs);
  column->first_values(docs, out);
  const ColumnValues<T>& values = column->values();
  if (values.row_count() > 0) {
    std::vector<uint32_t> rows;
    values.rows_in_value_range(values.min_val(), values.max_val(), 0, values.row_count(), rows);
    column->index().rows_to_docs(0, rows);
  }
}

void read_column(const IpColumn* column, uint32_t num_docs) {
  num_docs = num_docs < 100000 ? num_docs : 100000;
  for (uint32_t d = 0; d < num_docs; ++d) {
    const RowRange rows = column->index.value_rows(d);
    for (uint32_t r = rows.start; r < rows.end; ++r) (void)column->values->get_val(r);
  }
}

void read_column(const DictionaryColumn* column, uint32_t num_docs) {
  read_column(&column->term_ord_column(), num_docs);
  std::string term;
  for (uint32_t ord = 0; ord < column->num_terms() && ord < 1000; ++ord) (void)column->ord_to_bytes(ord, term);
}

template <typename T>
void read_everything(OwnedBytes bytes, uint32_t version, uint32_t num_docs, const RangeInput& in) {
  auto column = open_column<T>(bytes, version, num_docs);
  if (!column.ok()) return;
  read_column(&*column, num_docs);
  // Every numeric column keeps its values in the stored u64 form the range route reads.
  auto as_u64 = open_column<uint64_t>(std::move(bytes), version, num_docs);
  if (as_u64.ok()) run_ranges(*as_u64, in);
}

void read_file(OwnedBytes bytes, const RangeInput& in) {
  auto reader = ColumnarReader::open(skarvel::FileSlice(std::move(bytes)));
  if (!reader.ok()) return;
  auto columns = reader->list_columns();
  if (!columns.ok()) return;
  for (const auto& [name, handle] : *columns) {
    (void)reader->read_columns(name);
    if (auto u64 = handle.open_u64_lenient(); u64.ok() && *u64) run_ranges(**u64, in);
    auto dynamic = DynamicColumn::open(handle);
    if (!dynamic.ok()) continue;
    std::visit([&](const auto& column) { read_column(&column, reader->num_rows()); }, dynamic->column());
    if (const auto* ip = std::get_if<IpColumn>(&dynamic->column())) run_ranges(*ip, in);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t head = data[0];
  const uint32_t num_docs = static_cast<uint32_t>(data[1] | data[2] << 8) % 4096;
  OwnedBytes rest(std::vector<uint8_t>(data + 3, data + size));
  const uint32_t version = (head & 1) ? 1 : 2;
  const RangeInput in = range_input(data, size);
  switch ((head >> 1) % 6) {
    case 5: read_file(rest, in); break;
    case 0: read_everything<uint64_t>(rest, version, num_docs, in); break;
    case 1: read_everything<int64_t>(rest, version, num_docs, in); break;
    case 2: read_everything<double>(rest, version, num_docs, in); break;
    case 3: read_everything<bool>(rest, version, num_docs, in); break;
    default: {
      auto index = OptionalIndex::open(rest);
      if (!index.ok()) break;
      for (uint32_t d = 0; d < index->num_rows() && d < 200000; ++d) (void)index->rank_if_exists(d), (void)index->rank(d);
      (void)index->docs();
      break;
    }
  }
  return 0;
}
