// A merge of columnar files as damaged segments might hold them. The first
// byte gives the number of inputs (low 2 bits, plus one), whether documents
// were deleted (bit 2: a Shuffled order) and whether the live documents
// stand in reverse (bit 3); then each input as a u16 length and its bytes;
// the bytes left are the alive bits of the documents, input by input (past
// them every document lives). Inputs that don't open are left out, as are
// the required columns of bit 4 when the schema would conflict. The merge
// may fail with an error; it must never crash or read past the bytes, and
// what it writes must open again.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "skarvel-columnar/merge/merge.h"
#include "skarvel-common/bitset.h"

namespace {

using namespace skarvel;
using namespace skarvel::columnar;

// Larger footers would only make the walk long, not different.
constexpr uint32_t kMaxRows = 1 << 14;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t head = data[0];
  size_t at = 1;
  std::vector<ColumnarReader> readers;
  for (int i = 0; i < (head & 3) + 1 && at + 2 <= size; ++i) {
    const size_t len = std::min<size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    at += 2;
    auto reader = ColumnarReader::open(FileSlice(OwnedBytes(std::vector<uint8_t>(data + at, data + at + len))));
    at += len;
    if (reader.ok() && reader->num_rows() <= kMaxRows) readers.push_back(std::move(reader).value());
  }
  std::vector<const ColumnarReader*> inputs;
  std::vector<uint32_t> num_rows;
  for (const ColumnarReader& r : readers) {
    inputs.push_back(&r);
    num_rows.push_back(r.num_rows());
  }

  // Alive sets from the remaining bits.
  std::vector<std::vector<uint8_t>> alive_bytes(inputs.size());
  std::vector<std::optional<ReadOnlyBitSet>> alive_sets(inputs.size());
  std::vector<const ReadOnlyBitSet*> alive(inputs.size());
  std::vector<OldRow> old_rows;
  size_t bit = 0;
  for (uint32_t s = 0; s < inputs.size(); ++s) {
    BitSet set = BitSet::with_max_value(num_rows[s]);
    bool deletes = false;
    for (uint32_t r = 0; r < num_rows[s]; ++r, ++bit) {
      const size_t byte = at + bit / 8;
      const bool live = byte >= size || ((data[byte] >> (bit % 8)) & 1) != 0;
      deletes |= !live;
      if (!live) continue;
      set.insert(r);
      old_rows.push_back({s, r});
    }
    if (!deletes) continue;
    set.serialize(alive_bytes[s]);
    alive_sets[s] = ReadOnlyBitSet::open(OwnedBytes(alive_bytes[s])).value();
    alive[s] = &*alive_sets[s];
  }
  if (head & 8) std::reverse(old_rows.begin(), old_rows.end());
  const MergeOrder order = (head & 4) ? MergeOrder::shuffled(old_rows, alive) : MergeOrder::stacked(num_rows);
  std::vector<RequiredColumn> required;
  if (head & 16) required = {{"a", ColumnType::I64}, {"s", ColumnType::Str}, {"ip", ColumnType::IpAddr}};

  VecSink out;
  if (!Columnar::merge(inputs, required, order, out).ok()) return 0;
  auto merged = ColumnarReader::open(FileSlice(OwnedBytes(std::move(out.bytes))));
  if (!merged.ok()) __builtin_trap();
  auto columns = merged->list_columns();
  if (!columns.ok()) __builtin_trap();
  for (const auto& [name, handle] : *columns) {
    if (!DynamicColumn::open(handle).ok()) __builtin_trap();
  }
  return 0;
}
