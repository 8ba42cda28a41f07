// The doc store's bytes as written: blocks, the block boundary, the skip
// index's layers, the footer, stacking, and the documents a block cannot hold.
#include "skarvel/src/store/writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel-common/vint.h"
#include "skarvel/tests/store/store_fixture.h"

namespace skarvel::test {
namespace {

// Copies through memcpy because the position need not be aligned. There is no bounds check: the
// caller must know that four bytes remain.
uint32_t u32_at(const Bytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// The footer's offset starts 4 bytes into the footer, at no particular alignment, so it is copied
// like the 32-bit fields; eight bytes must remain.
uint64_t u64_at(const Bytes& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// The skip index decoded from the file on its own, without the reader.
struct CheckpointBlockBytes {
  // Only the group's start is absolute. Each entry holds a document count and a byte length, so
  // later positions come from adding up the entries before them; k is the number of entries.
  uint64_t k, first_doc, first_byte;
  std::vector<std::pair<uint64_t, uint64_t>> entries;
};
// Keeps each layer both parsed and as raw bytes, because an upper layer's byte lengths are checked
// against the size of the layer below it.
struct Decoded {
  uint64_t skip_offset = 0;
  uint8_t compressor = 0;
  // Running totals counted from the first layer's first byte, not lengths of single layers.
  std::vector<uint64_t> ends;
  std::vector<std::vector<CheckpointBlockBytes>> layers;  // file order: coarsest first
  std::vector<Bytes> layer_bytes;
};

// Takes seven bits per byte, lowest first, until a byte has its high bit set, and leaves the
// position just after it. The bytes 0x2C, 0x82 give 44 + 2 * 128 = 300. Input that lacks a stop
// bit makes at() throw instead of reading past the end.
uint64_t vint(const Bytes& b, size_t& at) {
  uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    const uint8_t byte = b.at(at++);
    v |= uint64_t{byte & 0x7Fu} << shift;
    if (byte & 0x80) return v;
  }
}

// Works from the end of the file: the footer gives the index offset, the index gives the layer
// ends, and the ends cut out the layers. The file must hold at least the 28 footer bytes, or the
// first subtraction wraps.
Decoded decode(const Bytes& file) {
  Decoded d;
  const size_t foot = file.size() - 28;
  EXPECT_EQ(u32_at(file, foot), 2u);
  d.skip_offset = u64_at(file, foot + 4);
  d.compressor = file[foot + 12];
  for (size_t i = foot + 13; i < file.size(); ++i) EXPECT_EQ(file[i], 0) << i;
  size_t at = d.skip_offset;
  const uint64_t num_layers = vint(file, at);
  for (uint64_t i = 0; i < num_layers; ++i) d.ends.push_back(vint(file, at));
  // Layer ends count from here, after the layer count and the ends themselves, whose size varies
  // with their values.
  const size_t base = at;
  uint64_t prev = 0;
  for (const uint64_t end : d.ends) {
    Bytes layer(file.begin() + static_cast<ptrdiff_t>(base + prev), file.begin() + static_cast<ptrdiff_t>(base + end));
    std::vector<CheckpointBlockBytes> blocks;
    size_t p = 0;
    // A layer does not say how many groups it has; they follow one another until its bytes run
    // out.
    while (p < layer.size()) {
      CheckpointBlockBytes cb;
      cb.k = vint(layer, p);
      cb.first_doc = vint(layer, p);
      cb.first_byte = vint(layer, p);
      for (uint64_t j = 0; j < cb.k; ++j) {
        // Read into a local first because both calls advance p. As two arguments of one call,
        // their order would be unspecified and count and length could swap.
        const uint64_t docs = vint(layer, p);
        cb.entries.emplace_back(docs, vint(layer, p));
      }
      blocks.push_back(cb);
    }
    d.layers.push_back(blocks);
    d.layer_bytes.push_back(layer);
    prev = end;
  }
  EXPECT_EQ(base + prev, foot) << "the layers end where the footer begins";
  return d;
}

TEST(StoreWriter, AWriterClosedWithoutDocumentsWritesTheEmptySkipIndexAndTheFooter) {
  for (const StoreCompressor c : {StoreCompressor::None, StoreCompressor::Lz4}) {
    // Writing on a separate thread must not change a single byte of the file.
    for (const bool thread : {false, true}) {
      const Bytes file = store_of({}, c, 16384, thread);
      // 0x80 is an index of zero layers. The footer follows with version 2, offset 0 since there
      // are no blocks, and the compressor id; the resize adds its zero padding, 29 bytes in all.
      Bytes want{0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(c)};
      want.resize(1 + 28, 0);
      EXPECT_EQ(file, want);
      const auto r = open_store(file);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->skip_index().num_layers(), 0u);
      EXPECT_TRUE(checkpoints_of(*r).empty());
    }
  }
}

TEST(StoreWriter, ABlockIsTheDocumentsThenTheirStartOffsetsThenTheirCount) {
  const Bytes file = store_of({"abcde", "", "fghijkl"}, StoreCompressor::None, 16384);
  Bytes block;
  for (const char ch : std::string("abcdefghijkl")) block.push_back(static_cast<uint8_t>(ch));
  // The starts are 0, 5 and 5, then the count 3. The empty document shares its start with the next
  // one, and its length comes out as 5 - 5 = 0. With 12 document bytes the block takes 12 + 16 =
  // 28.
  for (const uint32_t v : {0u, 5u, 5u, 3u}) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    block.insert(block.end(), p, p + 4);
  }
  ASSERT_EQ(block.size(), 28u);
  ASSERT_GE(file.size(), 28u);
  // Without compression the block sits at the start of the file as it is, with no length prefix
  // before it.
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 28), block);
  const Decoded d = decode(file);
  EXPECT_EQ(d.skip_offset, 28u);
  ASSERT_EQ(d.layers.size(), 1u);
  ASSERT_EQ(d.layers[0].size(), 1u);
  EXPECT_EQ(d.layers[0][0].k, 1u);
  EXPECT_EQ(d.layers[0][0].entries, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 28}}));

  const auto r = open_store(file);
  ASSERT_TRUE(r.has_value());
  const auto b = r->read_block(checkpoints_of(*r).at(0));
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(as_string(StoreReader::doc_bytes_in_block(*b, 2)->as_slice()), "fghijkl");
  EXPECT_EQ(as_string(StoreReader::doc_bytes_in_block(*b, 1)->as_slice()), "");
  // Positions 0 to 2 are valid. The position equal to the count and those beyond it are both
  // refused, but with different errors, so the two are checked apart.
  const auto at_count = StoreReader::doc_bytes_in_block(*b, 3);
  ASSERT_FALSE(at_count.ok());
  EXPECT_TRUE(at_count.error().is_io(IoErrorKind::UnexpectedEof));
  EXPECT_EQ(at_count.error().message(), "failed to fill whole buffer");
  const auto past = StoreReader::doc_bytes_in_block(*b, 4);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().message(), "Attempted to read doc from wrong block");
}

// The document that takes bytes + 8 per document past the block size is
// the last of its block; reaching the size exactly keeps the block open.
TEST(StoreWriter, TheDocumentThatPassesTheBlockSizeClosesTheBlock) {
  struct Case {
    const char* what;
    std::vector<size_t> sizes;
    std::vector<uint32_t> docs_per_block;
  };
  // Each document costs its bytes plus 8. 16,376 + 8 is exactly 16,384, so the block stays open
  // and the empty document takes it to 16,392. 151 * 108 is 16,308 and one more gives 16,416,
  // which leaves 400 - 2 * 152 = 96 for the last block. 2,048 empty documents reach 16,384
  // exactly, so the 2,049th closes the block.
  const Case cases[] = {
      {"one document reaching 16,384 exactly, then an empty one", {16376, 0, 1}, {2, 1}},
      {"one document one byte over", {16377, 1}, {1, 1}},
      {"100-byte documents: 151 reach 16,308, the 152nd passes", std::vector<size_t>(400, 100), {152, 152, 96}},
      {"empty documents count 8 bytes each", std::vector<size_t>(2049, 0), {2049}},
      {"empty documents, one more", std::vector<size_t>(2050, 0), {2049, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> docs;
    // The letter changes from document to document, so equally long neighbours that were swapped
    // or shifted would fail the content check.
    for (size_t i = 0; i < c.sizes.size(); ++i) docs.emplace_back(c.sizes[i], static_cast<char>('a' + i % 26));
    const Bytes file = store_of(docs, StoreCompressor::None, 16384);
    const auto r = open_store(file);
    ASSERT_TRUE(r.has_value()) << c.what;
    std::vector<uint32_t> got;
    for (const Checkpoint& cp : checkpoints_of(*r)) got.push_back(cp.doc_end - cp.doc_start);
    EXPECT_EQ(got, c.docs_per_block) << c.what;
    EXPECT_EQ(all_docs(*r), docs) << c.what;
  }
}

TEST(StoreWriter, SkipLayersOfEightNineAndSixtyFourBlocks) {
  // Block size 0: every document closes its own block.
  auto blocks_of = [](size_t n) {
    std::vector<std::string> docs;
    for (size_t i = 0; i < n; ++i) docs.push_back("doc" + std::to_string(i));
    return decode(store_of(docs, StoreCompressor::Lz4, 0));
  };
  auto ks = [](const std::vector<CheckpointBlockBytes>& layer) {
    std::vector<uint64_t> out;
    for (const auto& b : layer) out.push_back(b.k);
    return out;
  };
  {
    // The eighth block completes a group, which earns an entry one layer up even though no ninth
    // block follows.
    const Decoded d = blocks_of(8);
    ASSERT_EQ(d.layers.size(), 2u);
    EXPECT_EQ(ks(d.layers[1]), std::vector<uint64_t>{8}) << "layer 0 comes last";
    EXPECT_EQ(ks(d.layers[0]), std::vector<uint64_t>{1});
    const auto& up = d.layers[0][0];
    EXPECT_EQ(up.first_doc, 0u);
    EXPECT_EQ(up.first_byte, 0u);
    // In an upper layer the byte length measures the layer below, not the blocks: this entry spans
    // 8 documents and the whole of layer 0.
    EXPECT_EQ(up.entries[0], (std::pair<uint64_t, uint64_t>{8, d.layer_bytes[1].size()}));
  }
  {
    // The ninth block starts a second group, which closing the writer writes out with a single
    // entry; the upper layer therefore holds two entries.
    const Decoded d = blocks_of(9);
    ASSERT_EQ(d.layers.size(), 2u);
    EXPECT_EQ(ks(d.layers[1]), (std::vector<uint64_t>{8, 1}));
    EXPECT_EQ(ks(d.layers[0]), std::vector<uint64_t>{2});
    EXPECT_EQ(d.ends[0], d.layer_bytes[0].size()) << "the first end is the length of the coarsest layer";
    EXPECT_EQ(d.ends[1], d.layer_bytes[0].size() + d.layer_bytes[1].size());
    // Layer 1's checkpoints cover layer 0's two CheckpointBlocks, in docs and bytes.
    const auto& up = d.layers[0][0];
    const auto& second = d.layers[1][1];
    EXPECT_EQ(up.entries[0].first, 8u);
    EXPECT_EQ(up.entries[1].first, 1u);
    // Each group states its first document outright, so a reader sent here from the upper layer
    // can begin without decoding the group before it.
    EXPECT_EQ(second.first_doc, 8u);
    EXPECT_EQ(up.entries[0].second + up.entries[1].second, d.layer_bytes[1].size());
    // Layer 0's byte ranges tile the blocks.
    uint64_t bytes = 0;
    // Each group must start where the lengths so far have led, and the final total must reach the
    // index, so no byte of the blocks is left uncovered or counted twice.
    for (const auto& b : d.layers[1]) {
      EXPECT_EQ(b.first_byte, bytes);
      for (const auto& e : b.entries) bytes += e.second;
    }
    EXPECT_EQ(bytes, d.skip_offset);
  }
  {
    // 64 is 8 * 8: eight full groups at the bottom fill one group in the middle, and that full
    // group brings a third layer with one entry.
    const Decoded d = blocks_of(64);
    ASSERT_EQ(d.layers.size(), 3u);
    EXPECT_EQ(ks(d.layers[2]), std::vector<uint64_t>(8, 8));
    EXPECT_EQ(ks(d.layers[1]), std::vector<uint64_t>{8});
    EXPECT_EQ(ks(d.layers[0]), std::vector<uint64_t>{1});
  }
}

// A store of 3 blocks and 100 documents: 4-byte documents, 12 bytes each
// against a block size of 400, close blocks of 34.
std::vector<std::string> hundred_docs() {
  std::vector<std::string> docs;
  // Padding to three digits keeps every document at 4 bytes. 33 of them count 396 and the 34th
  // makes 408, so the blocks hold 34, 34 and 32.
  for (int i = 0; i < 100; ++i) docs.push_back(fmt::format("s{:03}", i));
  return docs;
}

TEST(StoreWriter, StackingAfterFiftyDocumentsShiftsTheStackedCheckpoints) {
  for (const bool thread : {false, true}) {
    const std::vector<std::string> stacked_docs = hundred_docs();
    const Bytes stacked = store_of(stacked_docs, StoreCompressor::Lz4, 400);
    auto source = open_store(stacked, 1);
    ASSERT_TRUE(source.has_value());
    // Taken now because the reader is moved into the writer below, and the expected positions are
    // worked out from these.
    const std::vector<Checkpoint> src = checkpoints_of(*source);
    ASSERT_EQ(src.size(), 3u);
    ASSERT_EQ(src.back().doc_end, 100u);

    auto sink = std::make_shared<MemorySinkState>();
    // The 50 short documents stay far below this block size, so it is the stacking, not a full
    // block, that ends their block.
    StoreWriter w = writer_into(sink, StoreCompressor::Lz4, 16384, thread);
    std::vector<std::string> want;
    for (int i = 0; i < 50; ++i) {
      want.push_back("before " + std::to_string(i));
      ASSERT_TRUE(w.store_bytes(as_bytes(want.back())).ok());
    }
    ASSERT_TRUE(w.stack(std::move(*source)).ok());
    want.insert(want.end(), stacked_docs.begin(), stacked_docs.end());
    for (int i = 0; i < 5; ++i) {
      want.push_back("after " + std::to_string(i));
      ASSERT_TRUE(w.store_bytes(as_bytes(want.back())).ok());
    }
    ASSERT_TRUE(w.close().ok());

    const auto r = open_store(sink->bytes);
    ASSERT_TRUE(r.has_value());
    const std::vector<Checkpoint> cps = checkpoints_of(*r);
    ASSERT_EQ(cps.size(), 5u) << "the 50 documents' block, the 3 stacked, the last";
    EXPECT_EQ(cps[0].doc_end, 50u) << "the block is closed before the copy, however small";
    const uint64_t copy_at = cps[0].byte_end;
    // Documents shift by the 50 already stored and bytes by the length of the first block. The
    // second source block, docs 34 to 68, becomes 84 to 118.
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(cps[1 + i].doc_start, src[i].doc_start + 50) << i;
      EXPECT_EQ(cps[1 + i].doc_end, src[i].doc_end + 50) << i;
      EXPECT_EQ(cps[1 + i].byte_start, src[i].byte_start + copy_at) << i;
      EXPECT_EQ(cps[1 + i].byte_end, src[i].byte_end + copy_at) << i;
    }
    // The stacked blocks are the source's bytes, unchanged.
    const size_t data_len = src.back().byte_end;
    EXPECT_TRUE(std::equal(stacked.begin(), stacked.begin() + static_cast<ptrdiff_t>(data_len),
                           sink->bytes.begin() + static_cast<ptrdiff_t>(copy_at)));
    EXPECT_EQ(all_docs(*r), want);
  }
}

TEST(StoreWriter, StackingRefusesAStoreOfAnotherCompressor) {
  const Bytes plain = store_of(hundred_docs(), StoreCompressor::None, 400);
  auto source = open_store(plain);
  ASSERT_TRUE(source.has_value());
  auto sink = std::make_shared<MemorySinkState>();
  StoreWriter w = writer_into(sink, StoreCompressor::Lz4, 16384, false);
  // Stacking copies blocks without recompressing them, and the footer names one compressor for the
  // whole file, so blocks of another kind would be unreadable there.
  const auto r = w.stack(std::move(*source));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_NE(r.error().message().find("compressed with none"), std::string::npos) << r.error().message();
}

// A store whose checkpoints would not follow this one's once shifted: its
// blocks are not copied, and the program does not stop on the skip index's check.
TEST(StoreWriter, StackingRefusesAStoreWhoseCheckpointsDoNotCoverItsBlocks) {
  const Bytes block = {'a', 0, 0, 0, 0, 1, 0, 0, 0};  // one document "a"
  // Builds a file with one valid block and one checkpoint for one document, whose start and length
  // the caller picks. The index is well formed, so the file opens normally; only its claims about
  // the block are wrong.
  auto damaged = [&](uint64_t first_doc, uint64_t first_byte, uint64_t len) {
    Bytes layer;
    for (const uint64_t v : {uint64_t{1}, first_doc, first_byte, uint64_t{1}, len}) VInt::serialize_into_vec(v, layer);
    Bytes file = block;
    file.push_back(0x81);
    VInt::serialize_into_vec(layer.size(), file);
    file.insert(file.end(), layer.begin(), layer.end());
    DocStoreFooter{2, block.size(), StoreCompressor::None}.serialize(file);
    return file;
  };
  struct Case {
    const char* what;
    Bytes file;
    const char* message;
  };
  // Each case breaks one thing. Starting at byte 2 with length 7 still ends at 9, the true end of
  // the block, so only the start is wrong; the last case starts properly and stops at 5 of 9
  // bytes.
  const Case cases[] = {
      {"starting at doc 3", damaged(3, 0, 9), "not at doc 0, byte 0"},
      {"starting at byte 2", damaged(0, 2, 7), "not at doc 0, byte 0"},
      {"ending before its blocks do", damaged(0, 0, 5), "its checkpoints 5"},
  };
  for (const Case& c : cases) {
    auto source = open_store(c.file);
    ASSERT_TRUE(source.has_value()) << c.what;
    auto sink = std::make_shared<MemorySinkState>();
    StoreWriter w = writer_into(sink, StoreCompressor::None, 16384, false);
    // Leaves a document waiting in the writer, so the test can tell whether a refused stack
    // disturbs what was stored before it.
    ASSERT_TRUE(w.store_bytes(as_bytes("mine")).ok());
    const auto r = w.stack(std::move(*source));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidData)) << c.what;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.what << ": " << r.error().message();
    // The writer stays usable after the refusal, and the file it closes holds its own document and
    // nothing of the damaged store.
    ASSERT_TRUE(w.close().ok());
    const auto back = open_store(sink->bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(all_docs(*back), std::vector<std::string>{"mine"}) << c.what;
  }
}

TEST(StoreWriter, ADocumentNoBlockCanHoldIsRefusedWithItsSizeAndTheWriterGoesOn) {
  auto sink = std::make_shared<MemorySinkState>();
  StoreWriter w = writer_into(sink, StoreCompressor::Lz4, 16384, false);
  ASSERT_TRUE(w.store_bytes(as_bytes("first")).ok());
  // One byte over the limit, the smallest document that must be refused.
  const std::string huge(kMaxStoredDocBytes + 1, 'x');
  const auto r = w.store_bytes(as_bytes(huge));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_NE(r.error().message().find(std::to_string(huge.size())), std::string::npos) << r.error().message();
  // The largest that fits goes in a block of its own, whose neighbours stay whole.
  const std::string largest(kMaxStoredDocBytes, 'y');
  // "first" is still in the open block at this point. The large document fills a block by itself,
  // so the earlier block has to be closed before it goes in, which gives three blocks in all.
  ASSERT_TRUE(w.store_bytes(as_bytes(largest)).ok());
  ASSERT_TRUE(w.store_bytes(as_bytes("last")).ok());
  ASSERT_TRUE(w.close().ok());
  const auto reader = open_store(sink->bytes);
  ASSERT_TRUE(reader.has_value());
  const auto cps = checkpoints_of(*reader);
  ASSERT_EQ(cps.size(), 3u);
  const auto big = reader->read_block(cps[1]);
  ASSERT_TRUE(big.ok()) << big.error().to_string();
  // The document plus 4 bytes for its start and 4 for the count comes to exactly the largest
  // allowed block, so the two limits must change together.
  EXPECT_EQ(big->len(), kMaxDocStoreBlockBytes);
  EXPECT_EQ(all_docs(*reader), (std::vector<std::string>{"first", largest, "last"}));
}

TEST(StoreWriter, MemUsageCountsTheBlockBufferAndItsStarts) {
  auto sink = std::make_shared<MemorySinkState>();
  StoreWriter w = writer_into(sink, StoreCompressor::Lz4, 16384, false);
  const size_t before = w.mem_usage();
  ASSERT_TRUE(w.store_bytes(as_bytes(std::string(1000, 'a'))).ok());
  // The document is far below the block size and therefore still buffered: its 1,000 bytes plus
  // one 4-byte start. This is a lower bound because buffers may reserve more than they use.
  EXPECT_GE(w.mem_usage(), before + 1000 + 4);
  ASSERT_TRUE(w.close().ok());
}

TEST(StoreWriter, AClosedWriterRefusesMoreWork) {
  auto sink = std::make_shared<MemorySinkState>();
  StoreWriter w = writer_into(sink, StoreCompressor::Lz4, 16384, false);
  ASSERT_TRUE(w.close().ok());
  EXPECT_FALSE(w.store_bytes(as_bytes("late")).ok());
  // A second close is an error too, so a caller cannot take it for a harmless repeat.
  EXPECT_FALSE(w.close().ok());
}

}  // namespace
}  // namespace skarvel::test
