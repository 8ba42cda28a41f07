// Random documents written inline and on the compressor's thread, stacked
// and copied into further stores as merges do, read back by doc id against
// the list of what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/tests/store/store_fixture.h"
#include "support/sanitizers.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace skarvel::test {
namespace {

// Builds stores from random documents, merges several of them into a new store by stacking or
// copying, and compares what comes back with a plain list of the strings written. random_store
// keeps that list beside the bytes, and expect_reads_back checks the two against each other by doc
// id in shuffled order, then by a full scan. Each seeded test draws its choices from one
// generator, built from the seed shown in its trace. The other tests compare threaded with inline
// output and send a store through a managed directory.
std::string random_doc(std::mt19937_64& rng) {
  const size_t kind = rng() % 10;
  // Three kinds in ten are empty, five are under 200 bytes, and two run up to 39,999 bytes, which
  // can overfill a 16,384-byte block alone.
  size_t len = kind < 3 ? 0 : kind < 8 ? rng() % 200 : rng() % 40000;
  std::string d(len, '\0');
  const bool text = rng() % 2 == 0;
  // Four letters compress well; arbitrary bytes hardly do, and they include zeros.
  for (char& c : d) c = text ? static_cast<char>('a' + rng() % 4) : static_cast<char>(rng());
  return d;
}

// Size 0 is passed by any document, even an empty one, while 100000 is more than the longest
// random document can fill alone.
size_t random_block_size(std::mt19937_64& rng) {
  const size_t sizes[] = {0, 64, 1000, 16384, 100000};
  return sizes[rng() % 5];
}

struct Store {
  Bytes bytes;
  std::vector<std::string> docs;
};

Store random_store(std::mt19937_64& rng, StoreCompressor c, size_t n) {
  Store s;
  for (size_t i = 0; i < n; ++i) s.docs.push_back(random_doc(rng));
  s.bytes = store_of(s.docs, c, random_block_size(rng), rng() % 2 == 0);
  return s;
}

// A fatal assertion here returns from this helper only, so the calling test goes on to its next
// step.
void expect_reads_back(const Bytes& file, const std::vector<std::string>& docs, std::mt19937_64& rng) {
  const auto r = open_store(file, 1 + rng() % 4);
  ASSERT_TRUE(r.has_value());
  const std::vector<Checkpoint> cps = checkpoints_of(*r);
  // doc_end is exclusive, so the last checkpoint's value is the number of documents. A store
  // without documents has no checkpoints.
  ASSERT_EQ(cps.empty() ? 0u : cps.back().doc_end, docs.size());
  std::vector<uint32_t> order(docs.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  for (const uint32_t d : order) {
    const auto got = doc_by_id(*r, cps, d);
    ASSERT_TRUE(got.has_value()) << "doc " << d;
    ASSERT_EQ(*got, docs[d]) << "doc " << d;
  }
  EXPECT_EQ(all_docs(*r), docs);
}

TEST(DocStoreModel, RandomDocumentsStackedAndCopiedReadBackByDocId) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const size_t rounds = kavro::test::sanitized_steps(20);
  for (size_t round = 0; round < rounds; ++round) {
    const StoreCompressor c = round % 3 == 2 ? StoreCompressor::None : StoreCompressor::Lz4;
    std::vector<Store> sources;
    // The count is drawn once, in the loop's initialiser: one to four sources of 0 to 119
    // documents, so empty sources occur too.
    for (size_t i = 1 + rng() % 4; i > 0; --i) sources.push_back(random_store(rng, c, rng() % 120));
    for (const Store& s : sources) expect_reads_back(s.bytes, s.docs, rng);

    // A merge of the sources: each stacked whole or copied document by
    // document, with fresh documents between them.
    auto sink = std::make_shared<MemorySinkState>();
    StoreWriter w = writer_into(sink, c, random_block_size(rng), rng() % 2 == 0);
    std::vector<std::string> want;
    for (const Store& s : sources) {
      // Zero to two fresh documents go in first, so a stack can arrive while the writer still
      // holds an unsent block.
      for (size_t i = rng() % 3; i > 0; --i) {
        want.push_back(random_doc(rng));
        ASSERT_TRUE(w.store_bytes(as_bytes(want.back())).ok());
      }
      auto reader = open_store(s.bytes, 1);
      ASSERT_TRUE(reader.has_value());
      if (rng() % 2 == 0) {
        ASSERT_TRUE(w.stack(std::move(*reader)).ok());
      } else {
        for (const std::string& d : all_docs(*reader)) ASSERT_TRUE(w.store_bytes(as_bytes(d)).ok());
      }
      // The expected list grows from the source's own strings, not from what the reader returned,
      // so a document lost while copying still shows.
      want.insert(want.end(), s.docs.begin(), s.docs.end());
    }
    ASSERT_TRUE(w.close().ok());
    expect_reads_back(sink->bytes, want, rng);
  }
}

// The same documents give the same bytes whether compressed inline or on the thread.
TEST(DocStoreModel, TheThreadWritesTheBytesInlineCompressionWrites) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<std::string> docs;
  for (int i = 0; i < 500; ++i) docs.push_back(random_doc(rng));
  for (const StoreCompressor c : {StoreCompressor::None, StoreCompressor::Lz4})
    EXPECT_EQ(store_of(docs, c, 16384, false), store_of(docs, c, 16384, true));
}

// Through the index's directory, which adds its footer on terminate and
// takes it off when the file is opened.
TEST(DocStoreModel, AStoreWrittenThroughTheManagedDirectoryReadsBack) {
  kavro::ScratchDir scratch;
  auto mmap = MmapDirectory::open(scratch.path().string());
  ASSERT_TRUE(mmap.ok());
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(mmap).value()));
  ASSERT_TRUE(dir.ok());
  std::vector<std::string> docs;
  for (int i = 0; i < 3000; ++i) docs.push_back("document " + std::to_string(i));
  for (const bool thread : {false, true}) {
    // Both stores live in the same directory, so each pass needs a name of its own.
    const std::string name = thread ? "seg.thread.store" : "seg.store";
    auto out = dir->open_write(name);
    ASSERT_TRUE(out.ok());
    auto w = StoreWriter::open(std::move(out).value(), StoreCompressor::Lz4, 16384, thread);
    ASSERT_TRUE(w.ok());
    for (const std::string& d : docs) ASSERT_TRUE(w->store_bytes(as_bytes(d)).ok());
    ASSERT_TRUE(w->close().ok());
    auto file = dir->open_read(name);
    ASSERT_TRUE(file.ok()) << file.error().to_string();
    const auto r = StoreReader::open(*file, 100);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(all_docs(*r), docs);
  }
}

}  // namespace
}  // namespace skarvel::test
