// The engine's byte-level decoders on damaged bytes. The first byte picks one:
// 0 a run of VInts (and the same bytes as LEB128), 1 a bit set opened and
// iterated, 2 bit-packed values read singly and by range scan at a fuzzed
// width. None may crash or read past the input, and each agrees with itself:
// a value decoded encodes back to it, a bit set's count is what
// iteration yields, and the range scan keeps exactly the rows get says are in
// range, with either filter.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-common/bitset.h"
#include "skarvel-common/byte_reader.h"
#include "skarvel-common/vint.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void vints(std::span<const uint8_t> bytes) {
  using namespace skarvel;
  ByteReader r(bytes);
  while (!r.empty()) {
    const size_t at = r.position();
    const Result<uint64_t> v = VInt::deserialize(r);
    if (!v.ok()) {
      require(v.error().is_io(IoErrorKind::InvalidData));
      break;
    }
    // Padded forms (0x00 0x80 for 0) decode too; the canonical one is never longer.
    std::vector<uint8_t> again;
    VInt::serialize_into_vec(*v, again);
    require(again.size() <= r.position() - at);
    ByteReader back(again);
    require(*VInt::deserialize(back) == *v && back.empty());
  }
  ByteReader l(bytes);
  while (!l.empty()) {
    const Result<uint64_t> v = Leb128::deserialize(l);
    if (!v.ok()) break;
  }
}

void bit_set(std::span<const uint8_t> bytes) {
  using namespace skarvel;
  const Result<ReadOnlyBitSet> set = ReadOnlyBitSet::open(OwnedBytes(std::vector<uint8_t>(bytes.begin(), bytes.end())));
  if (!set.ok()) return;
  uint64_t n = 0;
  int64_t last = -1;
  ReadOnlyBitSetIter it = set->iter();
  while (const std::optional<uint32_t> v = it.next()) {
    require(*v < set->max_value() && static_cast<int64_t>(*v) > last && set->contains(*v));
    last = *v;
    ++n;
  }
  require(n == set->num_set_bits());
  ReadOnlyBitSetIter skip = set->iter();
  require(skip.advance_by(n) == 0 && !skip.next());
}

void packed(std::span<const uint8_t> input) {
  using namespace skarvel;
  if (input.size() < 5) return;
  const Result<BitUnpacker> u = BitUnpacker::open(input[0]);
  if (!u.ok()) return;
  const uint64_t low = input[1] * 0x0101010101ull, high = low + input[2] * 0x01010101ull;
  const uint32_t skip = input[3];
  const std::span<const uint8_t> data = input.subspan(4);
  // As many rows as the data holds, as a reader checks before it reads.
  const uint64_t rows = u->num_bits() == 0 ? 500 : std::min<uint64_t>(data.size() * 8 / u->num_bits(), 5000);
  const auto start = static_cast<uint32_t>(std::min<uint64_t>(skip, rows));
  std::vector<uint32_t> want;
  for (uint32_t r = start; r < rows; ++r) {
    const uint64_t v = u->get(r, data);
    require(u->num_bits() == 64 || v >> u->num_bits() == 0);
    if (low <= v && v <= high) want.push_back(r);
  }
  std::vector<uint32_t> got;
  for (RangeFilter f : {RangeFilter::Scalar, RangeFilter::Auto}) {
    u->get_ids_for_value_range(low, high, start, static_cast<uint32_t>(rows), data, got, f);
    require(got == want);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: vints(rest); break;
    case 1: bit_set(rest); break;
    case 2: packed(rest); break;
  }
  return 0;
}
