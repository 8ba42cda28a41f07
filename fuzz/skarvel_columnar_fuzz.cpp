// Column bytes as a damaged fast-field file might hold them. The first byte
// picks the format version and the value type, the next two the segment's
// doc count; the rest is one column (index, values, index length). An open
// column is read by every route: each doc's values, first_values over all
// docs, and a range search. Nothing may crash or read past the bytes;
// damage is an error at open.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_index/optional_index.h"

namespace {

using skarvel::OwnedBytes;
using namespace skarvel::columnar;

template <typename T>
void read_everything(OwnedBytes bytes, uint32_t version, uint32_t num_docs) {
  auto column = open_column<T>(std::move(bytes), version, num_docs);
  if (!column.ok()) return;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t head = data[0];
  const uint32_t num_docs = static_cast<uint32_t>(data[1] | data[2] << 8) % 4096;
  OwnedBytes rest(std::vector<uint8_t>(data + 3, data + size));
  const uint32_t version = (head & 1) ? 1 : 2;
  switch ((head >> 1) % 5) {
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
