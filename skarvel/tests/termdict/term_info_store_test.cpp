// The term-info store: its bytes for one term and for none, block edges at
// 256 and 257 terms, the widths of fields without positions, the limits its
// writer refuses rather than write a store its reader refuses, damaged
// stores refused, and random term infos read back by ordinal.
#include "skarvel/src/termdict/term_info_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <vector>

#include "skarvel/tests/termdict/term_infos.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

// Writes the infos in ordinal order and returns the store's bytes. The checks here are EXPECT and
// not ASSERT, because ASSERT returns from a void function and this one gives a value. The length
// check ties the writer's reported length to what reached the sink.
std::vector<uint8_t> serialize(const std::vector<TermInfo>& infos) {
  TermInfoStoreWriter w;
  for (const TermInfo& t : infos) EXPECT_TRUE(w.write_term_info(t).ok());
  VecSink sink;
  auto len = w.serialize(sink);
  EXPECT_TRUE(len.ok());
  if (len.ok()) {
    EXPECT_EQ(*len, sink.bytes.size());
  }
  return sink.bytes;
}

Result<TermInfoStore> open_store(const std::vector<uint8_t>& bytes) { return TermInfoStore::open(FileSlice(OwnedBytes(bytes))); }

// Reads a little-endian u64. There is no bounds check, so the caller must have at + 8 bytes in the
// buffer.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
  return v;
}

// Overwrites eight bytes in place, the inverse of u64_at. It doesn't grow the buffer, so damage
// done with it leaves the size as it was.
void put_u64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Round trip through serialize and open_store. An ASSERT that fails here leaves this helper but
// not the test that called it, so later calls in the same test still run.
void expect_reads_back(const std::vector<TermInfo>& infos) {
  auto store = open_store(serialize(infos));
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  ASSERT_EQ(store->num_terms(), infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    auto got = store->get(i);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    ASSERT_EQ(*got, infos[i]) << "ordinal " << i << " of " << infos.size();
  }
}

// The 16 bytes are two u64 zeros, the block-meta length and the term count. Ordinal 0 is already
// out of range, and that is an InvalidArgument, not an I/O error.
TEST(TermInfoStoreBytes, AnEmptyStoreIs16ZeroBytes) {
  const std::vector<uint8_t> bytes = serialize({});
  EXPECT_EQ(bytes, std::vector<uint8_t>(16, 0));
  auto store = open_store(bytes);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->num_terms(), 0u);
  auto none = store->get(0);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), SkarvelError::Kind::InvalidArgument);
}

// One block's meta is 8 + 4 + 8 + 4 + 8 + 4 + 3 = 39 bytes. Its reference is the first term
// itself, so doc_freq needs 0 bits. Lengths 5 and 7 take 3 bits apiece, and the end pair packs to
// 5 + 56 = 61 in the last byte.
TEST(TermInfoStoreBytes, OneTermIsItsMetaAndTheEndPairInOneByte) {
  const TermInfo t{3, {10, 15}, {100, 107}};
  const std::vector<uint8_t> want = {
      39, 0, 0, 0, 0, 0, 0, 0,    // block-meta length
      1, 0, 0, 0, 0, 0, 0, 0,     // terms
      0, 0, 0, 0, 0, 0, 0, 0,     // bits offset
      3, 0, 0, 0,                 // doc_freq
      10, 0, 0, 0, 0, 0, 0, 0,    // postings start
      5, 0, 0, 0,                 // postings length
      100, 0, 0, 0, 0, 0, 0, 0,   // positions start
      7, 0, 0, 0,                 // positions length
      0, 3, 3,                    // widths: doc_freq, postings, positions
      5 | 7 << 3,                 // the end pair: 5 in 3 bits, 7 in 3 bits
  };
  EXPECT_EQ(serialize({t}), want);
  expect_reads_back({t});
}

TEST(TermInfoStoreBytes, The257thTermOpensASecondBlockAfterTheFirstBlocksBits) {
  std::mt19937_64 rng(5);
  const std::vector<TermInfo> infos = test::adjacent_term_infos(257, rng);
  const std::vector<uint8_t> bytes = serialize(infos);
  EXPECT_EQ(u64_at(bytes, 0), 2 * kTermInfoBlockMetaLen);
  // Block 1's meta: its bits begin where block 0's end, and its reference is ordinal 256.
  const size_t meta1 = 16 + kTermInfoBlockMetaLen;
  // All the packed bits of both blocks: the total less the 16-byte header and the two metas.
  const uint64_t bits0 = bytes.size() - 16 - 2 * kTermInfoBlockMetaLen;  // block 1 (one term) has only its end pair
  // Offsets 37 and 38 in a meta are the postings and positions widths. Widths of 9 and 9, say,
  // make an end pair of 18 bits, which rounds up to 3 bytes, so block 1 would begin 3 bytes before
  // the end of the bits.
  const uint8_t block1_widths = bytes[meta1 + 37] + bytes[meta1 + 38];
  EXPECT_EQ(u64_at(bytes, meta1), bits0 - (block1_widths + 7) / 8);
  // Offset 12 skips the meta's 8-byte bits offset and 4-byte doc_freq.
  EXPECT_EQ(u64_at(bytes, meta1 + 12), infos[256].postings_range.start);
  expect_reads_back(infos);
  // 256 terms fill one block exactly, and a single term is a block with nothing but its reference.
  expect_reads_back(std::vector<TermInfo>(infos.begin(), infos.begin() + 256));
  expect_reads_back(std::vector<TermInfo>(infos.begin(), infos.begin() + 1));
}

TEST(TermInfoStoreBytes, AFieldWithoutPositionsPacksNoPositionBits) {
  std::mt19937_64 rng(6);
  const std::vector<TermInfo> infos = test::adjacent_term_infos(100, rng, false);
  const std::vector<uint8_t> bytes = serialize(infos);
  // With empty positions ranges every offset from the reference is 0, so the width at meta offset
  // 38 is 0.
  EXPECT_EQ(bytes[16 + 38], 0);  // positions_bits
  expect_reads_back(infos);
}

// A reference, the first term of a block, keeps its lengths in 4 bytes, so 4294967295 is the
// longest range it can hold. Later terms in the block have no such limit: the second one here ends
// 2^32 + 8 past the block's start.
TEST(TermInfoStoreLimits, AReferenceOfU32MaxBytesIsKeptAndOneMoreRefused) {
  const uint64_t max = std::numeric_limits<uint32_t>::max();
  expect_reads_back({TermInfo{1, {0, max}, {0, 0}}, TermInfo{2, {max, max + 9}, {0, 4}}});
  // The second case starts at 7 to show that the length is what counts, not the end. The sum is
  // done in uint64_t, so max + 1 doesn't wrap to 0.
  for (const TermInfo& t : {TermInfo{1, {0, max + 1}, {0, 0}}, TermInfo{1, {0, 0}, {7, 7 + max + 1}}}) {
    TermInfoStoreWriter w;
    // The write succeeds because the block isn't full yet; the lone reference is refused when
    // serialize flushes it.
    ASSERT_TRUE(w.write_term_info(t).ok());
    VecSink sink;
    auto len = w.serialize(sink);
    ASSERT_FALSE(len.ok());
    EXPECT_EQ(len.error().kind(), SkarvelError::Kind::InvalidArgument);
  }
}

// Ends are packed as offsets from the start of the block's reference. An offset of 2^56 - 1 fits
// in 56 bits, while 2^56 would need 57, a width the reader refuses.
TEST(TermInfoStoreLimits, ABlockSpanning2To56BytesIsRefusedAndOneByteLessKept) {
  const uint64_t span = uint64_t{1} << 56;
  expect_reads_back({TermInfo{1, {0, 10}, {0, 0}}, TermInfo{2, {10, span - 1}, {0, 0}}});
  // Starting at 5 and ending at 5 + 2^56 - 1 passes, so the span is measured from the reference
  // and not from zero.
  expect_reads_back({TermInfo{1, {0, 0}, {5, 6}}, TermInfo{2, {0, 0}, {6, 5 + span - 1}}});
  for (const bool postings : {true, false}) {
    TermInfoStoreWriter w;
    ASSERT_TRUE(w.write_term_info(TermInfo{1, {0, 10}, {0, 10}}).ok());
    // Starts at 10, where the first term's postings and positions both end, so one range serves
    // either field.
    const ByteRange wide{10, span};
    ASSERT_TRUE(w.write_term_info(postings ? TermInfo{2, wide, {10, 10}} : TermInfo{2, {10, 10}, wide}).ok());
    VecSink sink;
    auto len = w.serialize(sink);
    ASSERT_FALSE(len.ok()) << postings;
    EXPECT_EQ(len.error().kind(), SkarvelError::Kind::InvalidArgument);
    // A full block is flushed as the 256th info is written, and refused there.
    TermInfoStoreWriter full;
    // After 255 infos the block has room for one more, so the next write is the one that flushes
    // it.
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(full.write_term_info(TermInfo{1, {0, 0}, {0, 0}}).ok());
    EXPECT_FALSE(full.write_term_info(postings ? TermInfo{2, {0, span}, {0, 0}} : TermInfo{2, {0, 0}, {0, span}}).ok());
  }
}

// One way to spoil a good store; damage edits a copy of the bytes in place.
struct DamageCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> damage;
};

TEST(TermInfoStoreDamage, RefusesWhatItsWriterNeverWrites) {
  std::mt19937_64 rng(8);
  // 600 terms make blocks of 256, 256 and 88, so three metas. That is why two metas are too few,
  // and why a count of 769 is one more than three blocks cover.
  const std::vector<uint8_t> good = serialize(test::adjacent_term_infos(600, rng));
  const std::vector<DamageCase> cases = {
      {"15 bytes", [](auto& b) { b.resize(15); }},
      {"metas past the bytes", [](auto& b) { put_u64(b, 0, b.size()); }},
      {"metas too few for the terms", [](auto& b) { put_u64(b, 0, 2 * kTermInfoBlockMetaLen); }},
      {"more terms than the metas cover", [](auto& b) { put_u64(b, 8, 769); }},
      {"a width of 57", [](auto& b) { b[16 + kTermInfoBlockMetaLen + 37] = 57; }},
      {"a doc_freq width of 200", [](auto& b) { b[16 + 36] = 200; }},
      {"bits past the bits section", [](auto& b) { put_u64(b, 16 + 2 * kTermInfoBlockMetaLen, 1 << 30); }},
  };
  for (const DamageCase& c : cases) {
    std::vector<uint8_t> bytes = good;
    c.damage(bytes);
    auto store = open_store(bytes);
    ASSERT_FALSE(store.ok()) << c.name;
    // Damaged bytes give an I/O error, unlike the InvalidArgument for a bad ordinal or an
    // oversized range.
    EXPECT_NE(store.error().io_error(), nullptr) << c.name;
  }
  // Bits cut short: the store opens, and a lookup past them is refused, never over-read.
  std::vector<uint8_t> cut = good;
  // The header and metas come before the bits, so cutting the tail leaves them whole and harms the
  // last block's lookups.
  cut.resize(cut.size() - 40);
  auto store = open_store(cut);
  ASSERT_TRUE(store.ok());
  bool refused = false;
  // The || stops further lookups after the first refusal. One refused ordinal is enough for the
  // test.
  for (uint64_t ord = 0; ord < store->num_terms(); ++ord) refused = refused || !store->get(ord).ok();
  EXPECT_TRUE(refused);
  // The term count itself is the first ordinal out of range.
  EXPECT_FALSE(store->get(store->num_terms()).ok());
}

TEST(TermInfoStoreModel, RandomTermInfosReadBackByOrdinal) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Sizes on both sides of the 256-term block edge, one short of two blocks, and 20,000 terms,
  // which is 78 full blocks and one of 32.
  for (const size_t n : {size_t{1}, size_t{2}, size_t{255}, size_t{256}, size_t{257}, size_t{511}, size_t{20000}}) {
    expect_reads_back(test::adjacent_term_infos(n, rng, rng() % 2 == 0));
  }
}

}  // namespace
}  // namespace skarvel
