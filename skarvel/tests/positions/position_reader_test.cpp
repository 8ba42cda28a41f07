/*
 * Builds position streams by hand and checks that PositionReader finds their blocks, decodes them
 * and refuses damaged input. A stream is a count of widths, the widths, packed blocks of 128
 * values, then a tail of VInts. stream() produces that layout and open() takes it; load_block()
 * then exposes one block at a time, while read() copies a run that may span several. load_block()
 * numbers blocks from the anchor, which read() can move, so the order of these calls matters.
 */
#include "skarvel/src/positions/position_reader.h"

#include <gtest/gtest.h>

#include <vector>

#include "skarvel-bitpacker/block_packer.h"
#include "skarvel-common/vint.h"

namespace skarvel {
namespace {

using Bytes = std::vector<uint8_t>;

// VInt(widths.size()), the widths, one packed block per width holding
// 0, 1, 2, ... masked to it, then `tail` as VInts.
Bytes stream(const std::vector<uint8_t>& widths, const std::vector<uint32_t>& tail) {
  Bytes out;
  VInt::serialize_into_vec(widths.size(), out);
  out.insert(out.end(), widths.begin(), widths.end());
  for (uint8_t w : widths) {
    uint32_t vals[128];
    // Width 32 needs its own branch, since shifting a 32-bit value by 32 is undefined; 0 - 1 then
    // gives a mask of all ones.
    for (uint32_t i = 0; i < 128; ++i) vals[i] = w == 0 ? 0 : (i & ((w >= 32 ? 0 : (1u << w)) - 1));
    Bytes block(packed_block_len(w));
    pack_block(vals, w, block.data());
    out.insert(out.end(), block.begin(), block.end());
  }
  for (uint32_t v : tail) VInt::serialize_into_vec(v, out);
  return out;
}

TEST(PositionReader, BlocksStartAtSixteenTimesTheEarlierWidths) {
  const Bytes s = stream({3, 5}, {7, 8, 9});
  auto r = PositionReader::open(OwnedBytes(s));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->load_block(1).ok());
  EXPECT_EQ(r->block().size(), 128u);
  EXPECT_EQ(r->block()[31], 31u);  // width 5 keeps 0..31
  EXPECT_EQ(r->block()[33], 1u);
  // Block 2 is the tail, 128 bytes in: 48 + 80.
  ASSERT_TRUE(r->load_block(2).ok());
  EXPECT_EQ(std::vector<uint32_t>(r->block().begin(), r->block().end()), (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_EQ(r->block_offset(), 256u);
}

TEST(PositionReader, TailLoadsUpTo128Values) {
  // 0x80 is the VInt zero, its high bit marking the last byte, so there are no packed blocks and
  // five one-byte values, 1 to 5, follow.
  auto five = PositionReader::open(OwnedBytes(Bytes{0x80, 0x81, 0x82, 0x83, 0x84, 0x85}));
  ASSERT_TRUE(five.ok());
  ASSERT_TRUE(five->load_block(0).ok());
  EXPECT_EQ(five->block().size(), 5u);
  std::vector<uint32_t> many(200);
  for (uint32_t i = 0; i < 200; ++i) many[i] = i;
  auto r = PositionReader::open(OwnedBytes(stream({}, many)));
  ASSERT_TRUE(r->load_block(0).ok());
  ASSERT_EQ(r->block().size(), 128u);
  EXPECT_EQ(r->block()[127], 127u);
}

TEST(PositionReader, BlockOffsetCountsFromTheAnchor) {
  auto r = PositionReader::open(OwnedBytes(stream({1, 2, 3, 4}, {})));
  ASSERT_TRUE(r.ok());
  uint32_t one;
  // Reading value 256 drops the two blocks before it: the anchor is 256.
  ASSERT_TRUE(r->read(256, std::span<uint32_t>(&one, 1)).ok());
  EXPECT_EQ(r->anchor_offset(), 256u);
  // Block 2 is now counted from value 256: 256 + 2 * 128 = 512.
  ASSERT_TRUE(r->load_block(2).ok());
  EXPECT_EQ(r->block_offset(), 512u);
}

TEST(PositionReader, ReadsAcrossBlocksAndTail) {
  auto r = PositionReader::open(OwnedBytes(stream({7, 7}, {5, 6})));
  std::vector<uint32_t> out(8);
  // Value 250 is entry 250 - 128 = 122 of the second block, so six values finish that block and
  // two come from the tail.
  ASSERT_TRUE(r->read(250, out).ok());
  EXPECT_EQ(out, (std::vector<uint32_t>{122, 123, 124, 125, 126, 127, 5, 6}));
}

TEST(PositionReader, DamagedStreamsAreInvalidDataNotOverReads) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint64_t offset;
    size_t n;
  };
  const Case cases[] = {
      {"widths point past the bytes", Bytes{0x81, 10, 1, 2, 3}, 0, 1},
      {"a width over 32", Bytes{0x81, 40}, 0, 1},
      {"more widths than bytes", Bytes{0x85, 1}, 0, 1},
      {"a tail ending inside a VInt", Bytes{0x80, 0x81, 0x05}, 0, 2},
      {"the stream ends before the values asked for", Bytes{0x80, 0x81}, 0, 2},
      {"an empty stream", Bytes{}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = PositionReader::open(OwnedBytes(c.bytes));
    // Damage may surface in open or only in read; either way the error kind must be InvalidData.
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidData)) << r.error().to_string();
      continue;
    }
    std::vector<uint32_t> out(c.n);
    auto got = r->read(c.offset, out);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is_io(IoErrorKind::InvalidData)) << got.error().to_string();
  }
}

}  // namespace
}  // namespace skarvel
