// Fast-field bytes as a damaged segment might hold them. The first byte
// picks what the rest is: a whole columnar file (opened, every column
// listed, opened by type and read), one column of a format version and
// value type (with the doc count from the next two bytes), or an optional
// index. An open column is read by every route: each doc's values,
// first_values over all docs, a range search and rows_to_docs. Nothing may
// crash or read past the bytes; damage is an error at open.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_index/optional_index.h"
#include "skarvel-columnar/reader/columnar_reader.h"

namespace {

using skarvel::OwnedBytes;
using namespace skarvel::columnar;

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
void read_everything(OwnedBytes bytes, uint32_t version, uint32_t num_docs) {
  auto column = open_column<T>(std::move(bytes), version, num_docs);
  if (column.ok()) read_column(&*column, num_docs);
}

void read_file(OwnedBytes bytes) {
  auto reader = ColumnarReader::open(skarvel::FileSlice(std::move(bytes)));
  if (!reader.ok()) return;
  auto columns = reader->list_columns();
  if (!columns.ok()) return;
  for (const auto& [name, handle] : *columns) {
    (void)reader->read_columns(name);
    (void)handle.open_u64_lenient();
    auto dynamic = DynamicColumn::open(handle);
    if (!dynamic.ok()) continue;
    std::visit([&](const auto& column) { read_column(&column, reader->num_rows()); }, dynamic->column());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t head = data[0];
  const uint32_t num_docs = static_cast<uint32_t>(data[1] | data[2] << 8) % 4096;
  OwnedBytes rest(std::vector<uint8_t>(data + 3, data + size));
  const uint32_t version = (head & 1) ? 1 : 2;
  switch ((head >> 1) % 6) {
    case 5: read_file(rest); break;
    case 0: read_everything<uint64_t>(rest, version, num_docs); break;
    case 1: read_everything<int64_t>(rest, version, num_docs); break;
    case 2: read_everything<double>(rest, version, num_docs); break;
    case 3: read_everything<bool>(rest, version, num_docs); break;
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
