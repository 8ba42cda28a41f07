// Our LZ4 blocks against python3-lz4: it decodes every block the writer
// stores, and the blocks it makes read back through the reader.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "skarvel/tests/store/store_fixture.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace skarvel::test {
namespace {

// Gives two lowercase digits per byte, high half first, so 0x0A becomes "0a" and binary blocks can
// travel as lines of text.
std::string hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const uint8_t c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Reads digit pairs back into bytes. An empty string gives no bytes, a lone last digit is dropped,
// and a pair that does not start with a hex digit makes std::stoi throw.
Bytes unhex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Documents of every kind LZ4 meets: empty, repetitive, random, text.
std::vector<std::string> mixed_docs(std::mt19937_64& rng, size_t n) {
  std::vector<std::string> docs;
  for (size_t i = 0; i < n; ++i) {
    std::string d;
    switch (rng() % 4) {
      case 0: break;
      case 1: d.assign(rng() % 5000, static_cast<char>('a' + rng() % 3)); break;
      case 2:
        // The length is drawn once, as the loop starts; each further draw supplies one byte, which
        // may be any value, zero included.
        for (size_t j = rng() % 3000; j > 0; --j) d.push_back(static_cast<char>(rng()));
        break;
      default:
        for (size_t j = rng() % 200; j > 0; --j) d += "the quick brown fox " + std::to_string(rng() % 100) + " ";
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

TEST(StoreLz4Reference, Python3Lz4DecodesOurBlocksAndItsBlocksReadBack) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::vector<std::string> docs = mixed_docs(rng, 300);
  const Bytes file = store_of(docs, StoreCompressor::Lz4, 16384);
  const auto reader = open_store(file);
  ASSERT_TRUE(reader.has_value());
  const std::vector<Checkpoint> cps = checkpoints_of(*reader);
  ASSERT_GT(cps.size(), 5u);

  // One request per block to decode, then one per block to compress.
  std::vector<Bytes> ours;
  kavro::ScratchDir dir;
  const std::string path = (dir.path() / "blocks.txt").string();
  {
    // The inner scope matters: leaving it destroys the stream, which flushes and closes the file
    // before the script opens it.
    std::ofstream in(path);
    for (const Checkpoint& c : cps)
      in << "d " << hex(std::span(file).subspan(c.byte_start, c.byte_end - c.byte_start)) << "\n";
    // All "d" lines come before all "c" lines, so answer i is block i decoded and answer
    // cps.size() + i is block i compressed.
    for (const Checkpoint& c : cps) {
      const auto block = reader->read_block(c);
      ASSERT_TRUE(block.ok());
      ours.emplace_back(block->as_slice().begin(), block->as_slice().end());
      in << "c " << hex(block->as_slice()) << "\n";
    }
  }
  const auto run = kavro::test::run_python_script("lz4.block", "../skarvel/tests/store/lz4_reference.py", "'" + path + "'");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  std::vector<std::string> answers;
  for (std::string l; std::getline(lines, l);) answers.push_back(l);
  ASSERT_EQ(answers.size(), 2 * cps.size());
  for (size_t i = 0; i < cps.size(); ++i) EXPECT_EQ(unhex(answers[i]), ours[i]) << "block " << i;

  // A store of python3-lz4's blocks, our skip index and footer: the same documents.
  Bytes theirs;
  // The index is built anew because another compressor may give other sizes. Document counts carry
  // over from our checkpoints, while byte ranges follow the new lengths end to end from 0.
  SkipIndexBuilder skip;
  uint32_t doc = 0;
  for (size_t i = 0; i < cps.size(); ++i) {
    const Bytes stored = unhex(answers[cps.size() + i]);
    const uint32_t n = cps[i].doc_end - cps[i].doc_start;
    skip.insert({doc, doc + n, theirs.size(), theirs.size() + stored.size()});
    doc += n;
    theirs.insert(theirs.end(), stored.begin(), stored.end());
  }
  // Taken before skip.write appends to the same vector; afterwards the size would point past the
  // index instead of at its start.
  const uint64_t offset = theirs.size();
  skip.write(theirs);
  DocStoreFooter{2, offset, StoreCompressor::Lz4}.serialize(theirs);
  const auto again = open_store(theirs, 10);
  ASSERT_TRUE(again.has_value());
  // Equality with the documents first generated covers both directions: their blocks decode here,
  // and the rebuilt ranges cut them at the right places.
  EXPECT_EQ(all_docs(*again), docs);
}

}  // namespace
}  // namespace skarvel::test
