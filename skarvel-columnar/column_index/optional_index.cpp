/*
 * Opens a stored set of doc ids and answers rank and select queries on its bytes without unpacking
 * them. Opening reads the block count from the end, checks each stored block, and builds a table
 * with one entry per block of the doc range, blocks without docs included, so a doc's high 16 bits
 * index it directly. Rank queries add the docs before the block to a position within it, found by
 * binary search or by popcount. Select walks the same table forward through a cursor that keeps
 * its place between calls.
 */
#include "skarvel-columnar/column_index/optional_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "skarvel-columnar/column_index/serialize.h"
#include "skarvel-common/vint.h"

namespace skarvel::columnar {
namespace {

// Copied with memcpy because the fields need not be aligned: dense entries lie 10 bytes apart.
uint16_t u16_at(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint64_t u64_at(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

SkarvelError damaged(const std::string& what) { return SkarvelError::invalid_data("damaged optional index: " + what); }

// The in-block ids of a sparse block of n below `limit`: the first id at or
// above `low`.
uint32_t lower_bound_u16(const uint8_t* data, uint32_t n, uint32_t low) {
  // Ids before lo are below `low`, ids from hi on are not; the result is n when none reaches it.
  // For ids 3, 9, 12 and low 10, mid 1 moves lo to 2, mid 2 moves hi to 2, and 2 is returned.
  uint32_t lo = 0;
  uint32_t hi = n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (u16_at(data + 2 * mid) < low) lo = mid + 1; else hi = mid;
  }
  return lo;
}

}  // namespace

Result<OptionalIndex> OptionalIndex::open(OwnedBytes bytes) {
  if (bytes.len() < 2) return damaged("shorter than its block count");
  const uint16_t num_blocks = u16_at(bytes.data() + bytes.len() - 2);
  ByteReader reader(bytes.as_slice().subspan(0, bytes.len() - 2));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t num_rows, VInt::deserialize(reader));
  if (num_rows > UINT32_MAX) return damaged(fmt::format("{} rows pass u32", num_rows));
  const size_t head = reader.position();
  const size_t metas_len = size_t{4} * num_blocks;
  if (reader.remaining() < metas_len) return damaged(fmt::format("{} block metas past the bytes", num_blocks));
  // What lies between the row count and the metas is block data. The test above keeps this
  // subtraction from wrapping.
  const size_t data_len = reader.remaining() - metas_len;
  const uint8_t* meta_bytes = bytes.data() + head + data_len;

  OptionalIndex index;
  index.num_rows_ = static_cast<uint32_t>(num_rows);
  index.block_data_ = bytes.slice(head, head + data_len);
  const uint32_t total_blocks = static_cast<uint32_t>((num_rows + kOptionalBlockDocs - 1) / kOptionalBlockDocs);
  auto metas = std::make_shared<std::vector<BlockMeta>>();
  metas->reserve(total_blocks);
  uint64_t rows = 0;
  uint64_t offset = 0;
  for (uint32_t i = 0; i < num_blocks; ++i) {
    uint32_t entry;
    std::memcpy(&entry, meta_bytes + 4 * i, 4);
    const uint32_t id = entry & 0xFFFF;
    // The upper half holds the count less one, so that 65,536 fits 16 bits. Entry 0x00020001 is
    // block 1 with 3 docs.
    const uint32_t count = (entry >> 16) + 1;
    // The table's size is one past the last id added, so this catches repeated ids as well as
    // decreasing ones.
    if (id < metas->size()) return damaged(fmt::format("block id {} does not increase", id));
    if (id >= total_blocks) return damaged(fmt::format("block id {} past {} rows", id, num_rows));
    // The last block may be partial: with 70,000 rows, block 1 spans 4,464 docs. The test of id
    // above keeps the subtraction from wrapping.
    const uint64_t span = std::min<uint64_t>(kOptionalBlockDocs, num_rows - uint64_t{id} * kOptionalBlockDocs);
    if (count > span) return damaged(fmt::format("block {} counts {} docs of {}", id, count, span));
    while (metas->size() < id) metas->push_back({static_cast<uint32_t>(rows), static_cast<uint32_t>(offset), 0, false});
    const bool dense = count >= kDenseBlockThreshold;
    const uint64_t size = dense ? kDenseBlockLen : 2 * uint64_t{count};
    if (offset + size > data_len) return damaged(fmt::format("block {} overruns the block data", id));
    // Block data carries no offsets of its own; both running sums come from the counts of the
    // blocks before.
    const BlockMeta meta{static_cast<uint32_t>(rows), static_cast<uint32_t>(offset), count, dense};
    const uint8_t* data = index.block_data_.data() + offset;
    if (dense) {
      // Held in 32 bits because a full block ends at 65,536. The rank before the last word is at
      // most 65,472, so the stored u16 is exact.
      uint32_t rank = 0;
      for (uint32_t e = 0; e < 1024; ++e) {
        if (u16_at(data + 10 * e + 8) != static_cast<uint16_t>(rank)) return damaged(fmt::format("block {} ranks", id));
        uint64_t bits = u64_at(data + 10 * e);
        // No bit for a doc at or past num_rows.
        const uint64_t first_doc = uint64_t{id} * kOptionalBlockDocs + 64 * e;
        // The first branch leaves at least one row in the word and the second shifts only when
        // fewer than 64 remain, so the shift is 1 to 63. With 70 rows, word 1 starts at doc 64 and
        // its bits from 6 up must be zero.
        if (first_doc >= num_rows) {
          if (bits != 0) return damaged(fmt::format("block {} holds docs past the rows", id));
        } else if (num_rows - first_doc < 64 && (bits >> (num_rows - first_doc)) != 0) {
          return damaged(fmt::format("block {} holds docs past the rows", id));
        }
        rank += static_cast<uint32_t>(std::popcount(bits));
      }
      if (rank != count) return damaged(fmt::format("block {} bitmaps hold {} docs, not {}", id, rank, count));
    } else {
      // Strict order is what the binary search and the ranks rely on.
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t v = u16_at(data + 2 * k);
        if ((k > 0 && v <= u16_at(data + 2 * (k - 1))) || v >= span) {
          return damaged(fmt::format("block {} ids do not increase within the rows", id));
        }
      }
    }
    metas->push_back(meta);
    rows += count;
    offset += size;
  }
  while (metas->size() < total_blocks) metas->push_back({static_cast<uint32_t>(rows), static_cast<uint32_t>(offset), 0, false});
  index.num_non_null_rows_ = static_cast<uint32_t>(rows);
  index.metas_ = std::move(metas);
  return index;
}

std::optional<uint32_t> OptionalIndex::rank_if_exists(uint32_t doc) const {
  const uint32_t b = doc >> 16;
  // Unlike in rank, doc is not compared with num_rows_ first, so the block number needs its own
  // bound.
  if (b >= metas_->size()) return std::nullopt;
  const BlockMeta& m = (*metas_)[b];
  const uint32_t low = doc & 0xFFFF;
  const uint8_t* data = block(m);
  // Blocks without docs are kept as sparse with no values: the search returns 0, which equals
  // num_vals, and no data is read.
  if (!m.dense) {
    const uint32_t i = lower_bound_u16(data, m.num_vals, low);
    if (i == m.num_vals || u16_at(data + 2 * i) != low) return std::nullopt;
    return m.rows_before + i;
  }
  const uint8_t* entry = data + 10 * (low >> 6);
  const uint64_t bits = u64_at(entry);
  const uint32_t bit = low & 63;
  if (((bits >> bit) & 1) == 0) return std::nullopt;
  // Docs before the block, plus those before the word, plus the set bits below this one. For
  // in-block id 130 that is word 2, bit 2, so bits 0 and 1 are counted.
  return m.rows_before + u16_at(entry + 8) + static_cast<uint32_t>(std::popcount(bits & ((uint64_t{1} << bit) - 1)));
}

uint32_t OptionalIndex::rank(uint32_t doc) const {
  if (doc >= num_rows_) return num_non_null_rows_;
  const BlockMeta& m = (*metas_)[doc >> 16];
  const uint32_t low = doc & 0xFFFF;
  const uint8_t* data = block(m);
  // A doc outside the set gets the place it would take, and a block without docs gives
  // rows_before.
  if (!m.dense) return m.rows_before + lower_bound_u16(data, m.num_vals, low);
  const uint8_t* entry = data + 10 * (low >> 6);
  return m.rows_before + u16_at(entry + 8) +
         static_cast<uint32_t>(std::popcount(u64_at(entry) & ((uint64_t{1} << (low & 63)) - 1)));
}

uint32_t OptionalIndex::block_of_rank(uint32_t k, uint32_t from) const {
  const std::vector<BlockMeta>& metas = *metas_;
  // The search only goes forward, so `from` must not lie past the wanted block. Blocks of 2, 0 and
  // 4 docs have rows_before 0, 2 and 2: k = 1 stays in block 0 and k = 2 reaches block 2.
  uint32_t b = from;
  while (b + 1 < metas.size() && metas[b + 1].rows_before <= k) ++b;
  // Empty blocks share their successor's rows_before: step past them.
  while (metas[b].num_vals == 0 && b + 1 < metas.size()) ++b;
  return b;
}

uint32_t OptionalIndex::SelectCursor::select(uint32_t k) {
  SKARVEL_CHECK(k < index_.num_non_null_rows_, "select asks for a rank below the set's size");
  const uint32_t before = block_;
  block_ = index_.block_of_rank(k, block_);
  // entry_ counts words within one block, so a new block starts over at its first word.
  if (block_ != before) entry_ = 0;
  const BlockMeta& m = (*index_.metas_)[block_];
  const uint8_t* data = index_.block(m);
  // A k smaller than in an earlier call could fall before this block and wrap here, hence the rule
  // that k does not decrease.
  const uint32_t j = k - m.rows_before;
  const uint32_t base = block_ * kOptionalBlockDocs;
  if (!m.dense) return base + u16_at(data + 2 * j);
  while (entry_ + 1 < 1024 && u16_at(data + 10 * (entry_ + 1) + 8) <= j) ++entry_;
  uint64_t bits = u64_at(data + 10 * entry_);
  // Each step clears the lowest set bit. With bits 1, 2 and 4 set, word rank 0 and j = 1, bit 1 is
  // cleared and bit 2 is the answer.
  for (uint32_t skip = j - u16_at(data + 10 * entry_ + 8); skip > 0; --skip) bits &= bits - 1;
  return base + 64 * entry_ + static_cast<uint32_t>(std::countr_zero(bits));
}

std::vector<uint32_t> OptionalIndex::docs() const {
  std::vector<uint32_t> out;
  out.reserve(num_non_null_rows_);
  // One cursor serves the whole loop, so blocks and words are walked once instead of searched anew
  // for each rank.
  SelectCursor cursor = select_cursor();
  for (uint32_t k = 0; k < num_non_null_rows_; ++k) out.push_back(cursor.select(k));
  return out;
}

}  // namespace skarvel::columnar
