/*
 * Builds and reads the index that leads from a key or a key ordinal to a block's byte range. The
 * writer packs up to 128 pending addresses into one meta plus small distances from two fitted
 * lines; the store checks the metas once at open and can then decode a single address without its
 * neighbours. A key lookup walks the fst to a block ordinal and asks the store for that address,
 * while an ordinal lookup binary-searches the store. The single-block and version-2 forms answer
 * the same queries from memory.
 */
#include "skarvel-sstable/sstable_index_v3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-common/byte_reader.h"
#include "skarvel-common/vint.h"
#include "skarvel-sstable/block_reader.h"
#include "skarvel-sstable/delta.h"

namespace skarvel::sstable {
namespace {

SkarvelError corruption() { return SkarvelError::invalid_data("SSTable corruption"); }

template <typename U>
void put(std::vector<uint8_t>& out, U v) {
  uint8_t b[sizeof(U)];
  std::memcpy(b, &v, sizeof(U));
  out.insert(out.end(), b, b + sizeof(U));
}

template <typename U>
U get_le(const uint8_t* p) {
  U v;
  std::memcpy(&v, p, sizeof(U));
  return v;
}

// The bias that lets a signed residual be packed as an unsigned number: width 4 gives 8, so -3 is
// stored as 5 and 4 as 12. Width 0 is apart because its shift would be undefined.
uint64_t offset_of(uint8_t width) { return width == 0 ? 0 : uint64_t{1} << (width - 1); }

// The slope of points x(1..M) (x[0] is point 1): the line through the
// points of smallest and largest x(i) / i, later ones winning ties.
uint32_t fit_slope(std::span<const uint64_t> x) {
  if (x.empty()) return 0;
  uint64_t i_lo = 1, i_hi = 1;
  uint32_t q_lo = UINT32_MAX, q_hi = 0;
  for (uint64_t i = 1; i <= x.size(); ++i) {
    const uint32_t q = static_cast<uint32_t>(x[i - 1] / i);
    if (q <= q_lo) q_lo = q, i_lo = i;
    if (q >= q_hi) q_hi = q, i_hi = i;
  }
  // Adding n / 2 rounds to the nearest slope. For x = {10, 30} the quotients are 10 and 15, n is 3
  // and the slope is (10 + 30 + 1) / 3 = 13.
  const uint64_t n = i_lo + i_hi;
  return static_cast<uint32_t>((x[i_lo - 1] + x[i_hi - 1] + n / 2) / n);
}

// The bits a residual against the line needs: the magnitude's bits + 1.
uint8_t fit_width(std::span<const uint64_t> x, uint32_t slope) {
  uint64_t largest = 0;
  for (uint64_t i = 1; i <= x.size(); ++i) {
    const int64_t d = static_cast<int64_t>(x[i - 1] - i * slope);
    const uint64_t mag = d < 0 ? uint64_t{0} - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    largest = std::max(largest, mag);
  }
  // The extra bit is for the sign. For {10, 30} and slope 13 the residuals are -3 and 4, so the
  // width is 3 + 1 = 4; a perfect fit, or no points, gives 1.
  return static_cast<uint8_t>(std::bit_width(largest) + 1);
}

// The value of the first key of `f` at or above `key` into `out` (none
// when every key is below it): one walk down the key's path that remembers
// the deepest node where a larger byte branches off, then the smallest key
// from there, with nothing to allocate. False, with `out` untouched, at a
// node that leads to no key, which only damaged bytes hold.
Result<bool> first_at_or_above(const fst::Fst& f, std::string_view key, std::optional<uint64_t>& out) {
  const std::span<const uint8_t> data = f.bytes().as_slice();
  fst::Node n;
  SKARVEL_TRY(n.load(data, f.version(), f.root_address()));
  // A key's value is spread along its path: the sum of the transition outputs plus the final
  // output of its last node.
  uint64_t output = 0;
  fst::Node branch;
  uint32_t branch_at = 0;
  uint64_t branch_output = 0;
  bool branched = false;
  size_t depth = 0;
  for (; depth < key.size(); ++depth) {
    const auto b = static_cast<uint8_t>(key[depth]);
    const uint32_t i = n.find(b);
    // A node's inputs ascend, so the first above b follows b's own; only
    // where b has none does it take a scan of the node's inputs.
    const uint32_t above = i < n.len() ? i + 1 : n.first_above(b);
    if (above < n.len()) {
      // Saved before the step along b, so the output covers just the path to this node. A deeper
      // branch replaces it, as it shares more of `key` and so leads to a smaller key.
      branch = n;
      branch_at = above;
      branch_output = output;
      branched = true;
    }
    // Leaving here keeps depth below key.size(), which tells the code after the loop that no key
    // starts with the whole of `key`.
    if (i >= n.len()) break;
    SKARVEL_ASSIGN_OR_RETURN(const fst::Transition t, n.transition(i));
    output += t.output;
    SKARVEL_TRY(n.load(data, f.version(), t.target));
  }
  uint32_t take = 0;
  if (depth == key.size()) {
    // Every key on from here extends `key`: its own first, when it is one.
    if (n.is_final()) {
      out = output + n.final_output();
      return true;
    }
  } else if (branched) {
    n = branch;
    take = branch_at;
    output = branch_output;
  } else {
    out.reset();
    return true;
  }
  // The smallest key through transition `take` of n. Targets lie below
  // their nodes, so the walk ends.
  while (true) {
    if (take >= n.len()) return false;
    SKARVEL_ASSIGN_OR_RETURN(const fst::Transition t, n.transition(take));
    output += t.output;
    SKARVEL_TRY(n.load(data, f.version(), t.target));
    if (n.is_final()) {
      out = output + n.final_output();
      return true;
    }
    take = 0;
  }
}

// The distance of x from the line at point i, plus the bias: x = 30, i = 2, slope 13 and width 4
// give 30 - 26 + 8 = 12.
uint64_t residual(uint64_t x, uint64_t i, uint32_t slope, uint8_t width) {
  const uint64_t r = x - i * slope + offset_of(width);
  return width >= 64 ? r : r & ((uint64_t{1} << width) - 1);
}

}  // namespace

Result<void> BlockAddrStoreWriter::push(const BlockAddr& addr) {
  pending_.push_back(addr);
  if (pending_.size() == kStoreBlockLen) return flush_block();
  return {};
}

// Starts and ordinals are stored relative to the first address, so they must not descend. A
// block's end is stored as the next block's start, so neighbours must touch; just the last end is
// kept. 128 addresses give 128 range points and 127 ordinal points.
Result<void> BlockAddrStoreWriter::flush_block() {
  if (pending_.empty()) return {};
  const size_t n = pending_.size();
  const uint64_t start0 = pending_[0].start;
  const uint64_t ord0 = pending_[0].first_ordinal;
  std::vector<uint64_t> ranges(n), ords(n - 1);
  for (size_t i = 1; i < n; ++i) {
    ranges[i - 1] = pending_[i].start - start0;
    ords[i - 1] = pending_[i].first_ordinal - ord0;
  }
  ranges[n - 1] = pending_[n - 1].end - start0;
  const uint32_t range_slope = fit_slope(ranges);
  const uint32_t ord_slope = fit_slope(ords);
  const uint8_t range_width = fit_width(ranges, range_slope);
  const uint8_t ord_width = n == 1 ? 1 : fit_width(ords, ord_slope);
  // A reader unpacks 56 bits at most: refuse here what it could not read.
  if (range_width > kMaxStoreWidth || ord_width > kMaxStoreWidth) {
    return SkarvelError::io(
        IoErrorKind::InvalidInput,
        fmt::format("sstable blocks from byte {} span too far for the block index ({} range bits, {} ordinal bits)",
                    start0, range_width, ord_width));
  }
  // The position is in bytes, as bits() expects, and the order of the fields must match meta().
  put<uint64_t>(metas_, data_.size());
  put<uint64_t>(metas_, start0);
  put<uint64_t>(metas_, ord0);
  put<uint32_t>(metas_, range_slope);
  put<uint32_t>(metas_, ord_slope);
  metas_.push_back(ord_width);
  metas_.push_back(range_width);
  put<uint16_t>(metas_, static_cast<uint16_t>(n - 1));
  BitPacker packer;
  // Ranges and ordinals alternate and a lone range ends the run: r1 o1 r2 o2 r3 for three
  // addresses. Readers rely on this fixed stride.
  for (size_t i = 1; i < n; ++i) {
    packer.write(residual(ranges[i - 1], i, range_slope, range_width), range_width, data_);
    packer.write(residual(ords[i - 1], i, ord_slope, ord_width), ord_width, data_);
  }
  packer.write(residual(ranges[n - 1], n, range_slope, range_width), range_width, data_);
  packer.flush(data_);
  pending_.clear();
  return {};
}

void BlockAddrStoreWriter::serialize(std::vector<uint8_t>& out) const {
  SKARVEL_CHECK(pending_.empty(), "BlockAddrStoreWriter::serialize: the last store block was flushed");
  put<uint64_t>(out, metas_.size());
  out.insert(out.end(), metas_.begin(), metas_.end());
  out.insert(out.end(), data_.begin(), data_.end());
}

Result<BlockAddrStore> BlockAddrStore::open(OwnedBytes metas, OwnedBytes data) {
  if (metas.len() % kStoreMetaLen != 0) return corruption();
  BlockAddrStore store;
  store.metas_ = std::move(metas);
  store.data_ = std::move(data);
  const size_t count = store.metas_.len() / kStoreMetaLen;
  for (size_t k = 0; k < count; ++k) {
    const Meta m = store.meta(k);
    if (m.range_width > kMaxStoreWidth || m.ord_width > kMaxStoreWidth) return corruption();
    // A pair of residuals for each address after the first, plus the last end. Three addresses
    // with widths 4 and 2 need 2 * 6 + 4 = 16 bits, so two bytes.
    const uint64_t bits = uint64_t{m.count_minus_one} * (m.range_width + m.ord_width) + m.range_width;
    // The offset is tested first so that the subtraction cannot wrap.
    if (m.offset > store.data_.len() || (bits + 7) / 8 > store.data_.len() - m.offset) return corruption();
    store.num_blocks_ += uint64_t{m.count_minus_one} + 1;
  }
  return store;
}

BlockAddrStore::Meta BlockAddrStore::meta(size_t k) const {
  const uint8_t* p = metas_.data() + k * kStoreMetaLen;
  return Meta{get_le<uint64_t>(p),      get_le<uint64_t>(p + 8), get_le<uint64_t>(p + 16),
              get_le<uint32_t>(p + 24), get_le<uint32_t>(p + 28), p[32],
              p[33],                    get_le<uint16_t>(p + 34)};
}

// One 8-byte load is enough because the width is at most 56 and the shift at most 7, 63 bits
// together. Position 13 reads from byte 1 and shifts by 5.
uint64_t BlockAddrStore::bits(const Meta& m, uint64_t pos, uint8_t width) const {
  // Checked at open: the store block's bits lie in the data; the word is
  // zero-filled past its end.
  const uint64_t at = m.offset + pos / 8;
  uint64_t word = 0;
  if (at < data_.len()) std::memcpy(&word, data_.data() + at, std::min<uint64_t>(8, data_.len() - at));
  return (word >> (pos % 8)) & ((uint64_t{1} << width) - 1);
}

// The first address has no residual. For later ones the ordinal's bits follow the range bits of
// pair j - 1; unsigned wrap-around on the way cancels out.
uint64_t BlockAddrStore::first_ordinal(const Meta& m, uint64_t j) const {
  if (j == 0) return m.ord0;
  const uint64_t p = (j - 1) * (m.range_width + m.ord_width);
  return m.ord0 + j * m.ord_slope + bits(m, p + m.range_width, m.ord_width) - offset_of(m.ord_width);
}

// The end of address j is range point j + 1. With start0 100, slope 13, width 4 and stored
// residuals 5 and 12, address 1 runs from 100 + 13 + 5 - 8 = 110 to 100 + 26 + 12 - 8 = 130.
BlockAddr BlockAddrStore::decode(const Meta& m, uint64_t j) const {
  const uint64_t off_r = offset_of(m.range_width);
  const uint64_t stride = m.range_width + m.ord_width;
  BlockAddr a;
  a.start = j == 0 ? m.start0 : m.start0 + j * m.range_slope + bits(m, (j - 1) * stride, m.range_width) - off_r;
  a.end = m.start0 + (j + 1) * m.range_slope + bits(m, j * stride, m.range_width) - off_r;
  a.first_ordinal = first_ordinal(m, j);
  return a;
}

// Block 300 is address 44 of store block 2. The division needs every store block but the last to
// hold 128 addresses.
std::optional<BlockAddr> BlockAddrStore::get(uint64_t block) const {
  const uint64_t k = block / kStoreBlockLen;
  if (k >= metas_.len() / kStoreMetaLen) return std::nullopt;
  const Meta m = meta(k);
  const uint64_t j = block % kStoreBlockLen;
  if (j > m.count_minus_one) return std::nullopt;
  return decode(m, j);
}

uint64_t BlockAddrStore::binary_search_ord(uint64_t ord) const {
  const size_t count = metas_.len() / kStoreMetaLen;
  // The last store block whose first ordinal is at most ord.
  size_t lo = 0, hi = count;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (meta(mid).ord0 <= ord) lo = mid + 1;
    else hi = mid;
  }
  if (lo == 0) return 0;
  const size_t k = lo - 1;
  const Meta m = meta(k);
  if (m.ord0 == ord) return k * kStoreBlockLen;
  // Inside it: the last address 1..N-1 whose first ordinal is at most ord.
  uint64_t a = 1, b = uint64_t{m.count_minus_one} + 1;
  // Address 0 already qualifies, so the search starts at 1. If store block 2 has first ordinals
  // 500, 520 and 540, ord 530 ends with a = 2 and gives 2 * 128 + 1 = 257.
  while (a < b) {
    const uint64_t mid = a + (b - a) / 2;
    if (first_ordinal(m, mid) <= ord) a = mid + 1;
    else b = mid;
  }
  return k * kStoreBlockLen + (a - 1);
}

SSTableIndex SSTableIndex::single_block(uint64_t data_len) {
  SSTableIndex index;
  index.form_ = Form::kSingle;
  index.single_ = BlockAddr{0, data_len, 0};
  return index;
}

// Lengths are checked against the bytes left before they are used to slice. With fst_len 100 and a
// meta length of 72, the metas lie at 108 to 180 and the store data follows.
Result<SSTableIndex> SSTableIndex::load_v3(OwnedBytes body, uint64_t fst_len) {
  if (fst_len > body.len()) return corruption();
  auto fst = fst::open_fst(body.slice(0, fst_len));
  if (!fst.ok()) return corruption();
  ByteReader rest(body.as_slice().subspan(fst_len));
  const Result<uint64_t> meta_len = rest.read_u64_le();
  if (!meta_len.ok() || *meta_len > rest.remaining()) return corruption();
  const size_t metas_at = fst_len + 8;
  SKARVEL_ASSIGN_OR_RETURN(BlockAddrStore store, BlockAddrStore::open(body.slice(metas_at, metas_at + *meta_len),
                                                                      body.slice(metas_at + *meta_len, body.len())));
  SSTableIndex index;
  index.form_ = Form::kV3;
  index.fst_ = std::move(fst).value();
  index.store_ = std::move(store);
  return index;
}

namespace {

// One block of a version-2 index: its addresses, then as many block keys.
Result<void> read_v2_block(std::span<const uint8_t> payload, std::vector<BlockMeta>& out) {
  ByteReader r(payload);
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t n, Leb128::deserialize(r));
  // An entry takes more than one byte, so a count above the bytes left is refused before the loop.
  if (n > r.remaining()) return corruption();
  SKARVEL_ASSIGN_OR_RETURN(uint64_t start, Leb128::deserialize(r));
  const size_t first = out.size();
  uint64_t ord = 0;
  for (uint64_t i = 0; i < n; ++i) {
    SKARVEL_ASSIGN_OR_RETURN(const uint64_t len, Leb128::deserialize(r));
    SKARVEL_ASSIGN_OR_RETURN(const uint64_t delta, Leb128::deserialize(r));
    ord += delta;
    out.push_back(BlockMeta{{}, BlockAddr{start, start + len, ord}});
    start += len;
  }
  std::string key;
  // read_key() builds a key on the one before it, so `key` has to persist from turn to turn.
  for (uint64_t i = 0; i < n; ++i) {
    SKARVEL_TRY(read_key(r, key));
    out[first + i].block_key = key;
  }
  return {};
}

}  // namespace

Result<SSTableIndex> SSTableIndex::load_v2(OwnedBytes bytes) {
  SSTableIndex index;
  index.form_ = Form::kV2;
  BlockReader reader(std::move(bytes));
  while (true) {
    const Result<bool> more = reader.read_block();
    if (!more.ok()) return corruption();
    if (!*more) break;
    if (!read_v2_block(reader.payload(), index.v2_).ok()) return corruption();
  }
  return index;
}

Result<std::optional<uint64_t>> SSTableIndex::locate_with_key(std::string_view key) const {
  switch (form_) {
    case Form::kSingle:
      // This form keeps no block key, so a key above the table's last one gets block 0 too.
      return std::optional<uint64_t>(0);
    case Form::kV2: {
      // Relies on ascending block keys. With f, p and z, both g and p give block 1, and zz gives
      // none.
      const auto it = std::lower_bound(v2_.begin(), v2_.end(), key,
                                       [](const BlockMeta& m, std::string_view k) { return m.block_key < k; });
      if (it == v2_.end()) return std::optional<uint64_t>();
      return std::optional<uint64_t>(static_cast<uint64_t>(it - v2_.begin()));
    }
    case Form::kV3: {
      std::optional<uint64_t> block;
      SKARVEL_ASSIGN_OR_RETURN(const bool walked, first_at_or_above(*fst_, key, block));
      if (walked) return block;
      // Damaged nodes: the stream skips what leads to no key.
      SKARVEL_ASSIGN_OR_RETURN(fst::FstStream s,
                               fst::FstStream::seek_min(*fst_, fst::FstBound::included(key), fst::FstBound::unbounded()));
      SKARVEL_ASSIGN_OR_RETURN(const bool found, s.next());
      if (!found) return std::optional<uint64_t>();
      return std::optional<uint64_t>(s.value());
    }
  }
  return std::optional<uint64_t>();
}

Result<std::optional<BlockAddr>> SSTableIndex::get_block_with_key(std::string_view key) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<uint64_t> block, locate_with_key(key));
  if (!block) return std::optional<BlockAddr>();
  const std::optional<BlockAddr> addr = get_block(*block);
  // A block key leading to no block.
  if (!addr) return corruption();
  return addr;
}

uint64_t SSTableIndex::get_block_with_ord(uint64_t ord) const {
  switch (form_) {
    case Form::kSingle:
      return 0;
    case Form::kV2: {
      // Stops at the first block that starts above ord; the wanted one is just before it. First
      // ordinals 0, 40 and 90 with ord 40 stop at index 2 and give 1.
      const auto it = std::upper_bound(v2_.begin(), v2_.end(), ord,
                                       [](uint64_t o, const BlockMeta& m) { return o < m.addr.first_ordinal; });
      return it == v2_.begin() ? 0 : static_cast<uint64_t>(it - v2_.begin()) - 1;
    }
    case Form::kV3:
      return store_.binary_search_ord(ord);
  }
  return 0;
}

std::optional<BlockAddr> SSTableIndex::get_block(uint64_t block) const {
  switch (form_) {
    case Form::kSingle:
      if (block == 0) return single_;
      return std::nullopt;
    case Form::kV2:
      if (block < v2_.size()) return v2_[block].addr;
      return std::nullopt;
    case Form::kV3:
      return store_.get(block);
  }
  return std::nullopt;
}

}  // namespace skarvel::sstable
