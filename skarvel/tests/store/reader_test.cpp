// The doc store reader: what it opens, what it refuses as damaged, and its
// block cache.
#include "skarvel/src/store/reader.h"

#include <gtest/gtest.h>

#include <lz4.h>

#include <cstring>
#include <string>
#include <vector>

#include "skarvel-common/vint.h"
#include "skarvel/tests/store/store_fixture.h"

namespace skarvel::test {
namespace {

// Appends the four bytes as they lie in memory, so on a little-endian machine 2 becomes 2, 0, 0,
// 0.
void put_u32(Bytes& b, uint32_t v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  b.insert(b.end(), p, p + 4);
}

// Lays the footer out by hand, so that a test can give it versions and compressor ids a writer
// would not choose. The fields take 4 + 8 + 1 = 13 bytes, and zeros fill the rest up to 28.
Bytes footer(uint32_t version, uint64_t offset, uint8_t compressor) {
  Bytes f;
  put_u32(f, version);
  const auto* p = reinterpret_cast<const uint8_t*>(&offset);
  f.insert(f.end(), p, p + 8);
  f.push_back(compressor);
  f.resize(28, 0);
  return f;
}

// A file of `blocks`, then `skip` as its skip index, then the footer.
Bytes file_of(const Bytes& blocks, const Bytes& skip, uint8_t compressor = 1, uint32_t version = 2) {
  Bytes f = blocks;
  f.insert(f.end(), skip.begin(), skip.end());
  const Bytes foot = footer(version, blocks.size(), compressor);
  f.insert(f.end(), foot.begin(), foot.end());
  return f;
}

// A skip index of one layer holding `layer`.
Bytes one_layer(const Bytes& layer) {
  // In a VInt the high bit marks the last byte, so 0x81 is a complete 1: one layer. The length
  // written next is that layer's end offset, which for a single layer is simply its size.
  Bytes s{0x81};
  VInt::serialize_into_vec(layer.size(), s);
  s.insert(s.end(), layer.begin(), layer.end());
  return s;
}

// Strings numbers together as VInts with no count or separator, which is the form of a layer's
// contents.
Bytes vints(std::initializer_list<uint64_t> vs) {
  Bytes out;
  for (const uint64_t v : vs) VInt::serialize_into_vec(v, out);
  return out;
}

// An lz4 block as stored: the claimed length, then the LZ4 bytes of `raw`.
Bytes lz4_block(const Bytes& raw, uint32_t claimed) {
  // The claim is independent of raw.size(), so a test can store a prefix that disagrees with
  // intact LZ4 data. For raw_block() the true value is 15.
  Bytes out;
  put_u32(out, claimed);
  std::vector<char> buf(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), buf.data(), static_cast<int>(raw.size()),
                                     static_cast<int>(buf.size()));
  out.insert(out.end(), buf.begin(), buf.begin() + n);
  return out;
}

// The raw block of documents "ab" and "c".
Bytes raw_block() {
  // Three document bytes, then the starts 0 and 2, then the count 2: 3 + 4 + 4 + 4 = 15 bytes. The
  // end of "c" is not stored; it is where the table of starts begins.
  Bytes b{'a', 'b', 'c'};
  put_u32(b, 0);
  put_u32(b, 2);
  put_u32(b, 2);
  return b;
}

// Matches only part of the message, so the surrounding wording may change. A failed ASSERT leaves
// this helper before error() is asked of a successful result, but the calling test goes on to its
// next case.
void expect_refused(const Result<StoreReader>& r, IoErrorKind kind, const std::string& part, const char* what) {
  ASSERT_FALSE(r.ok()) << what;
  EXPECT_TRUE(r.error().is_io(kind)) << what << ": " << r.error().debug();
  EXPECT_NE(r.error().message().find(part), std::string::npos) << what << ": " << r.error().message();
}

TEST(StoreReaderOpen, RefusesAShortFileABadVersionAndAnUnknownCompressor) {
  // 27 bytes is one short of the footer, the largest file that must fail on size alone.
  expect_refused(StoreReader::open(slice_of(Bytes(27, 0)), 0), IoErrorKind::UnexpectedEof,
                 "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=27).", "27 bytes");
  // The body 0x80 is a VInt zero, a valid index without layers, so the field under test is the
  // only thing wrong with the file.
  expect_refused(StoreReader::open(slice_of(file_of({}, {0x80}, 1, 3)), 0), IoErrorKind::InvalidData,
                 "Invalid doc store version 3", "version 3");
  expect_refused(StoreReader::open(slice_of(file_of({}, {0x80}, 1, 0)), 0), IoErrorKind::InvalidData,
                 "Invalid doc store version 0", "version 0");
  expect_refused(StoreReader::open(slice_of(file_of({}, {0x80}, 2)), 0), IoErrorKind::InvalidData,
                 "unknown compressor id 2", "compressor 2");
  // Version 1 is still accepted, which with the refusals of 0 and 3 pins both ends of the
  // supported range.
  const auto v1 = StoreReader::open(slice_of(file_of({}, {0x80}, 1, 1)), 0);
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(v1->version(), 1u);
}

TEST(StoreReaderOpen, RefusesASkipIndexThatDoesNotHoldTogether) {
  struct Case {
    const char* what;
    Bytes file;
    std::string message;
  };
  // Begins with a valid file and changes one byte. The index takes 1 byte and the version 4, so
  // index 5 is the low byte of the footer's offset.
  Bytes past = file_of({}, {0x80});
  past[1 + 4] = 2;  // the skip index said to start at byte 2 of a 1-byte body
  // Read the index bytes as VInts. 0x82, 0x80 claims two layers but gives one end. A byte such as
  // 0x01 has no stop bit, so the number runs off the end. 0x82, 0x82, 0x81 gives two layers ending
  // at 2 and then 1. 0x81, 0x85 gives one layer ending at 5 where only 2 bytes follow.
  const Case cases[] = {
      {"skip index offset past the file", past, "past the 1 bytes before its footer"},
      {"no layer count", file_of({}, {}), "Reach end of buffer while reading VInt"},
      {"two layers, one end", file_of({}, {0x82, 0x80}), "layers claimed"},
      {"an end offset cut short", file_of({}, {0x82, 0x01, 0x01}), "Reach end of buffer while reading VInt"},
      {"layer ends decrease", file_of({}, {0x82, 0x82, 0x81, 0, 0}), "layer ends decrease"},
      {"a layer passes the skip index", file_of({}, {0x81, 0x85, 0, 0}), "past the 2 bytes of layers"},
  };
  for (const Case& c : cases) expect_refused(StoreReader::open(slice_of(c.file), 0), IoErrorKind::InvalidData, c.message, c.what);
}

// Every damaged layer is an error of the iteration, never a quiet end.
TEST(StoreReaderCheckpoints, ALayerThatDoesNotDecodeIsAnErrorNotAnEnd) {
  struct Case {
    const char* what;
    Bytes layer;
    size_t good_before;  // checkpoints yielded before the error
    std::string message;
  };
  // A layer is a run of groups: entry count, first doc, first byte, then a document count and byte
  // length per entry. In the docs case the first group covers docs 0 to 2 and bytes 0 to 10, but
  // the next starts at doc 3; in the bytes case it starts at byte 11. For the overflow, 0xFFFFFFF0
  // + 0x0F is 0xFFFFFFFF, which still fits in 32 bits, and one more document does not. The count
  // of 2^32 is 0x10 shifted left by 28.
  const Case cases[] = {
      {"count cut short", {0x01}, 0, "Invalid VInt 32"},
      {"first doc missing", vints({1}), 0, "Invalid VInt 32"},
      {"first byte offset missing", vints({1, 0}), 0, "first byte offset"},
      {"an entry missing", vints({2, 0, 0, 1, 10}), 1, "Invalid VInt 32"},
      {"an entry cut in half", vints({1, 0, 0, 1}), 0, "Invalid VInt 32"},
      {"a count past 32 bits", {0x7F, 0x7F, 0x7F, 0x7F, 0x7F}, 0, "Invalid VInt 32"},
      {"a count of 2^32", {0x00, 0x00, 0x00, 0x00, 0x90}, 0, "Invalid VInt 32"},
      {"a second block that does not follow in docs", vints({1, 0, 0, 2, 10, 1, 3, 10, 1, 5}), 1, "does not follow"},
      {"a second block that does not follow in bytes", vints({1, 0, 0, 2, 10, 1, 2, 11, 1, 5}), 1, "does not follow"},
      {"doc ids that overflow", vints({2, 0xFFFFFFF0, 0, 0x0F, 1, 1, 1}), 1, "overflows"},
  };
  for (const Case& c : cases) {
    // The zeros only give the file a block area; iterating checkpoints reads the index and
    // decompresses nothing.
    const Bytes blocks(100, 0);
    const auto r = StoreReader::open(slice_of(file_of(blocks, one_layer(c.layer))), 0);
    // Opening must succeed here: it checks where the layers end, while their contents are decoded
    // only as the iterator reaches them.
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
    CheckpointIter it = r->block_checkpoints();
    // Entries before the damage must still come out, which fixes the exact step at which the error
    // appears.
    for (size_t i = 0; i < c.good_before; ++i) {
      const auto cp = it.next();
      ASSERT_TRUE(cp.ok() && cp->has_value()) << c.what << " at " << i;
    }
    const auto bad = it.next();
    ASSERT_FALSE(bad.ok()) << c.what;
    EXPECT_TRUE(bad.error().is_io(IoErrorKind::InvalidData)) << c.what;
    EXPECT_NE(bad.error().message().find(c.message), std::string::npos) << c.what << ": " << bad.error().message();
  }
}

TEST(StoreReaderBlocks, RefusesAByteRangeOutsideTheBlocks) {
  const Bytes blocks = lz4_block(raw_block(), 15);
  const auto r = StoreReader::open(slice_of(file_of(blocks, {0x80})), 1);
  ASSERT_TRUE(r.ok());
  const uint64_t len = blocks.size();
  // The three ranges end one byte too far, end before they start, and lie wholly past the blocks.
  // The second needs its own check, since 4 - 5 would wrap to a huge unsigned length.
  for (const Checkpoint c : {Checkpoint{0, 2, 0, len + 1}, Checkpoint{0, 2, 5, 4}, Checkpoint{0, 2, len + 1, len + 2}}) {
    const auto b = r->read_block(c);
    ASSERT_FALSE(b.ok()) << c.debug();
    EXPECT_TRUE(b.error().is_io(IoErrorKind::InvalidData)) << c.debug();
    EXPECT_NE(b.error().message().find("lies outside"), std::string::npos) << b.error().message();
  }
  // The full range still reads after the refusals, so the bounds check accepts an end equal to the
  // length of the blocks.
  const auto good = r->read_block({0, 2, 0, len});
  ASSERT_TRUE(good.ok()) << good.error().to_string();
  EXPECT_EQ(Bytes(good->as_slice().begin(), good->as_slice().end()), raw_block());
}

TEST(StoreReaderBlocks, RefusesLz4BlocksThatDoNotDecodeToTheirClaimedLength) {
  struct Case {
    const char* what;
    Bytes stored;
    std::string message;
  };
  const Bytes raw = raw_block();
  Bytes garbage;
  put_u32(garbage, 15);
  // In LZ4 a leading 0xF0 announces at least 15 literals, and the next bytes add 255 + 255 + 255 +
  // 1. That asks for 781 literals from an input that has already ended.
  garbage.insert(garbage.end(), {0xF0, 0xFF, 0xFF, 0xFF, 0x01});
  // The raw block is 15 bytes, so claims of 16 and 14 miss by one on either side. The size limit
  // is inclusive: 67,108,864 gets as far as decompression, and one byte more is refused for its
  // claim alone.
  const Case cases[] = {
      {"shorter than its prefix", {1, 2, 3}, "too short for its length prefix"},
      {"claims more than it holds", lz4_block(raw, 16), "doc store block not completely decompressed, data corruption"},
      {"claims less than it holds", lz4_block(raw, 14), "not valid LZ4 data"},
      {"not LZ4 at all", garbage, "not valid LZ4 data"},
      {"claims 64 MiB + 1", lz4_block(raw, (64u << 20) + 1), "claims 67108865 bytes"},
      {"claims 4 GiB", lz4_block(raw, 0xFFFFFFFF), "claims 4294967295 bytes"},
      // Exactly 64 MiB is allowed, and then found short.
      {"claims 64 MiB", lz4_block(raw, 64u << 20), "not completely decompressed"},
  };
  for (const Case& c : cases) {
    // The cache has room for four blocks, so a failed read that left something behind would show
    // up as a hit on the second try.
    const auto r = StoreReader::open(slice_of(file_of(c.stored, {0x80})), 4);
    ASSERT_TRUE(r.ok()) << c.what;
    const auto b = r->read_block({0, 2, 0, c.stored.size()});
    ASSERT_FALSE(b.ok()) << c.what;
    EXPECT_TRUE(b.error().is_io(IoErrorKind::InvalidData)) << c.what;
    EXPECT_NE(b.error().message().find(c.message), std::string::npos) << c.what << ": " << b.error().message();
    // A failed read caches nothing: the next is a miss again.
    EXPECT_FALSE(r->read_block({0, 2, 0, c.stored.size()}).ok());
    EXPECT_EQ(r->cache_stats().hits, 0u) << c.what;
    EXPECT_EQ(r->cache_stats().misses, 2u) << c.what;
  }
}

TEST(StoreReaderBlocks, RefusesOffsetTablesThatDoNotFitTheirBlock) {
  struct Case {
    const char* what;
    Bytes block;
    uint32_t position;
    std::string message;
  };
  // Takes the documents by value and appends to that copy. The last word is the block's document
  // count, and the words before it are the starts.
  auto block_of = [](Bytes docs, std::initializer_list<uint32_t> words) {
    for (const uint32_t w : words) put_u32(docs, w);
    return docs;
  };
  // A document ends at the next start, or at the end of the document bytes if it is the last. With
  // starts 1 and 0, document 0 spans 1..0; with starts 0 and 7 over two bytes, document 1 spans
  // 7..2. For the count 0xFFFFFFFF, the table and count word need 4 * (count + 1) = 2^34 bytes,
  // which 32-bit arithmetic would turn into 0.
  const Case cases[] = {
      {"shorter than its count", {1, 2, 3}, 0, "too short for its document count"},
      {"a count whose table does not fit", block_of({'a'}, {0, 5}), 0, "too short for the offsets of its 5"},
      {"a count near 2^32", block_of({}, {0xFFFFFFFF}), 0, "too short for the offsets"},
      {"offsets that decrease", block_of({'a', 'b'}, {1, 0, 2}), 0, "spans bytes 1..0"},
      {"an offset past the documents", block_of({'a', 'b'}, {0, 7, 2}), 1, "spans bytes 7..2"},
      {"a start past the documents", block_of({'a'}, {3, 1}), 0, "spans bytes 3..1"},
  };
  for (const Case& c : cases) {
    // Works on raw block bytes alone, so these cases need no file, compressor or cache.
    const auto d = StoreReader::doc_bytes_in_block(OwnedBytes(c.block), c.position);
    ASSERT_FALSE(d.ok()) << c.what;
    EXPECT_TRUE(d.error().is_io(IoErrorKind::InvalidData)) << c.what;
    EXPECT_NE(d.error().message().find(c.message), std::string::npos) << c.what << ": " << d.error().message();
  }
}

TEST(StoreReaderCache, ACacheOfOneDecompressesABlockTwiceAndOfTwoOnce) {
  // Block size 0: one block per document.
  const Bytes file = store_of({"A", "B"}, StoreCompressor::Lz4, 0);
  struct Case {
    size_t cache;
    uint64_t hits, misses;
  };
  // The reads are A, B, A. With one slot B pushes A out, giving three misses; with two slots the
  // last read hits; with none nothing is kept, so every read misses.
  for (const Case c : {Case{1, 0, 3}, Case{2, 1, 2}, Case{0, 0, 3}}) {
    const auto r = open_store(file, c.cache);
    ASSERT_TRUE(r.has_value());
    const auto cps = checkpoints_of(*r);
    ASSERT_EQ(cps.size(), 2u);
    const auto a1 = r->read_block(cps[0]);
    ASSERT_TRUE(r->read_block(cps[1]).ok());
    const auto a2 = r->read_block(cps[0]);
    ASSERT_TRUE(a1.ok() && a2.ok());
    EXPECT_EQ(r->cache_stats().hits, c.hits) << "cache of " << c.cache;
    EXPECT_EQ(r->cache_stats().misses, c.misses) << "cache of " << c.cache;
    // A hit hands out the cached bytes themselves.
    EXPECT_EQ(a1->data() == a2->data(), c.hits == 1) << "cache of " << c.cache;
    EXPECT_EQ(as_string(StoreReader::doc_bytes_in_block(*a2, 0)->as_slice()), "A");
  }
}

TEST(StoreReaderCache, TheLeastRecentlyUsedBlockLeavesFirst) {
  const Bytes file = store_of({"A", "B", "C"}, StoreCompressor::Lz4, 0);
  const auto r = open_store(file, 2);
  ASSERT_TRUE(r.has_value());
  const auto cps = checkpoints_of(*r);
  for (const size_t i : {0, 1, 0, 2}) ASSERT_TRUE(r->read_block(cps[i]).ok());  // B is the oldest when C comes
  // A and B miss, the second read of A hits and makes it the more recent, and C misses and takes
  // B's slot.
  EXPECT_EQ(r->cache_stats().misses, 3u);
  // A has to be checked before B. At this point A is older than C, so reading B first would push A
  // out and spoil this check.
  ASSERT_TRUE(r->read_block(cps[0]).ok());
  EXPECT_EQ(r->cache_stats().misses, 3u) << "A stayed";
  ASSERT_TRUE(r->read_block(cps[1]).ok());
  EXPECT_EQ(r->cache_stats().misses, 4u) << "B went";
}

TEST(StoreReaderBlocks, UncompressedBlocksReadAsTheyAreStored) {
  // Both documents fit far below the block size and share one block, whose layout can then be
  // compared byte for byte with the hand-built one.
  const Bytes file = store_of({"ab", "c"}, StoreCompressor::None, 16384);
  const auto r = open_store(file, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->compressor(), StoreCompressor::None);
  const auto b = r->read_block(checkpoints_of(*r).at(0));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Bytes(b->as_slice().begin(), b->as_slice().end()), raw_block());
}

}  // namespace
}  // namespace skarvel::test
