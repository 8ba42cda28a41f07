/*
 * Tests the column index that maps documents to value rows, from writing its bytes to opening and
 * querying them. Small cases compare against literal byte sequences, and larger ones write an
 * index, open it and check rank, select and row lookups against values worked out by hand or by a
 * std::set. The damage tests start from valid bytes, change one detail and expect opening to fail
 * with InvalidData. The byte offsets they edit depend on the layout pinned by the literal cases,
 * so a format change must update both.
 */
#include "skarvel-columnar/column_index/column_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "skarvel-columnar/column_index/serialize.h"
#include "skarvel-columnar/tests/column_indexes.h"
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::columnar {
namespace {

using Bytes = std::vector<uint8_t>;
using Docs = std::vector<uint32_t>;

// Gives the optional index without the leading kind byte that write_column_index puts first. Docs
// {1, 3} over 10 rows take 11 bytes here and 12 there, so this form goes to OptionalIndex::open
// and not to ColumnIndex::open.
Bytes optional_bytes(const Docs& docs, uint32_t num_docs) { return test::optional_index(docs, num_docs); }

OptionalIndex open_optional(const Bytes& bytes) {
  auto r = OptionalIndex::open(OwnedBytes(bytes));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

TEST(ColumnIndexWriter, WritesTheGoldenIndexes) {
  Bytes full;
  EXPECT_EQ(write_column_index(ColumnIndexSource::full(), full), 1u);
  EXPECT_EQ(full, (Bytes{0x00}));

  const Docs docs = {1, 3};
  Bytes opt;
  EXPECT_EQ(write_column_index(ColumnIndexSource::optional(docs, 10), opt), 12u);
  // In order: kind 1, the row count 10 as a VInt whose last byte has the high bit set (0x8A), docs
  // 1 and 3 as little-endian 16-bit values, the block's meta (id 0, count minus one = 1), and the
  // number of blocks, 1.
  EXPECT_EQ(opt, (Bytes{0x01, 0x8A, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00}));

  const Docs docs02 = {0, 2};
  Bytes opt02;
  write_column_index(ColumnIndexSource::optional(docs02, 3), opt02);
  EXPECT_EQ(opt02, (Bytes{1, 131, 0, 0, 2, 0, 0, 0, 1, 0, 1, 0}));

  // With no docs there are no blocks, so only the row count and a zero block count remain.
  EXPECT_EQ(optional_bytes({}, 7), (Bytes{0x87, 0x00, 0x00}));
  // Doc 65536 is stored as block id 1 and offset 0 within that block. The count field is 0 because
  // it holds the count minus one.
  EXPECT_EQ(optional_bytes({65536}, 65537), (Bytes{0x01, 0x00, 0x84, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}));
}

TEST(ColumnIndexWriter, ABlockIsDenseFrom5120Docs) {
  for (const uint32_t n : {5119u, 5120u, 65536u}) {
    Docs docs(n);
    // Spreads n docs over the whole block. As n is at most 65536 the step is at least 1, so the
    // docs strictly increase and stay below 65536.
    for (uint32_t i = 0; i < n; ++i) docs[i] = static_cast<uint32_t>(uint64_t{i} * 65536 / n);
    const Bytes b = optional_bytes(docs, 65536);
    // A sparse block spends 2 bytes a doc. A dense one has a fixed 1024 entries of 10 bytes, 64
    // bits plus a 16-bit rank, which is 10240 bytes. At 5120 docs both cost the same.
    const size_t data = n < 5120 ? 2 * n : 10240;
    EXPECT_EQ(b.size(), 3 + data + 4 + 2) << n;  // VInt 65536 is 3 bytes
    // The last 2 bytes are the block count and the 2 before them the doc count minus one. Storing
    // it minus one lets a full block of 65536 docs fit in 16 bits, as 65535.
    const uint16_t count_field = static_cast<uint16_t>(b[b.size() - 4] | b[b.size() - 3] << 8);
    EXPECT_EQ(count_field, n - 1);
    const OptionalIndex index = open_optional(b);
    EXPECT_EQ(index.docs(), docs);
  }
}

TEST(ColumnIndexWriter, TheMultivaluedBuilderListsDocsWithValuesAndTheirStartRows) {
  MultivaluedIndexBuilder b;
  b.new_doc(0);
  b.value();
  b.value();
  b.new_doc(2);
  b.value();
  const ColumnIndexSource s = b.finish(3);
  EXPECT_EQ(Docs(s.docs.begin(), s.docs.end()), (Docs{0, 2}));
  // There is one more start than docs, the last being the total. Doc 0 owns rows 0 and 1, and doc
  // 2 owns row 2.
  EXPECT_EQ(Docs(s.start_offsets.begin(), s.start_offsets.end()), (Docs{0, 2, 3}));
  Bytes bytes;
  write_column_index(s, bytes);
  auto index = ColumnIndex::open(OwnedBytes(bytes), 2);
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  EXPECT_EQ(index->kind(), ColumnIndex::Kind::Multivalued);
  EXPECT_EQ(index->value_rows(0), (RowRange{0, 2}));
  EXPECT_TRUE(index->value_rows(1).empty());
  EXPECT_EQ(index->value_rows(2), (RowRange{2, 3}));
  EXPECT_EQ(index->value_rows_needed(), 3u);
}

TEST(OptionalIndexReader, RanksSelectsAndContainsTheDocumentedCases) {
  const OptionalIndex opt = open_optional(optional_bytes({0, 2}, 3));
  // rank counts the docs strictly below its argument, so rank(2) leaves out doc 2 itself, and
  // rank(3), at the row count, gives the total.
  EXPECT_EQ(opt.rank(1), 1u);
  EXPECT_EQ(opt.rank(2), 1u);
  EXPECT_EQ(opt.rank(3), 2u);
  EXPECT_EQ(opt.select_cursor().select(1), 2u);

  // A sparse block holding 7, 300 and 65,535 after a block of 2 docs.
  const OptionalIndex sparse = open_optional(optional_bytes({1, 9, 65536 + 7, 65536 + 300, 65536 + 65535}, 131072));
  // The 2 docs of block 0 come first, then offset 300 is at position 1 within its block, after 7.
  EXPECT_EQ(sparse.rank_if_exists(65536 + 300), 2u + 1);
  EXPECT_EQ(sparse.rank_if_exists(65536 + 301), std::nullopt);
  // Block 3 of an index with 2 blocks.
  EXPECT_EQ(sparse.rank_if_exists(3 * 65536 + 5), std::nullopt);

  // A dense block whose entry 5 holds bits 0, 2 and 9 after 40 docs.
  Docs dense;
  for (uint32_t i = 0; i < 40; ++i) dense.push_back(i);
  for (const uint32_t bit : {0u, 2u, 9u}) dense.push_back(5 * 64 + bit);
  // Fills up to 6000 docs so that the block passes the 5120 limit and is written dense. Starting
  // at entry 6 leaves entry 5 with just its three bits.
  for (uint32_t d = 6 * 64; dense.size() < 6000; ++d) dense.push_back(d);
  const OptionalIndex d = open_optional(optional_bytes(dense, 65536));
  // 40 docs precede entry 5, and bits 0 and 2 lie below bit 9, so the rank is 40 + 2 = 42.
  EXPECT_EQ(d.rank_if_exists(5 * 64 + 9), 42u);
  EXPECT_EQ(d.rank_if_exists(5 * 64 + 1), std::nullopt);

  const OptionalIndex none = open_optional(optional_bytes({}, 0));
  EXPECT_EQ(none.rank(0), 0u);
  EXPECT_FALSE(none.contains(0));
}

// Random sets, sparse and dense blocks with empty ones between, against std::set.
TEST(OptionalIndexReader, AgreesWithASetOnRandomDocs) {
  const uint64_t seed = kavro::test::test_seed();
  // Puts the seed into the failure message, so a failing random run can be repeated.
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const size_t rounds = kavro::test::sanitized_steps(60);
  for (size_t round = 0; round < rounds; ++round) {
    const uint32_t num_docs = static_cast<uint32_t>(rng() % (5 * 65536) + 1);
    std::set<uint32_t> set;
    const uint32_t blocks = (num_docs + 65535) / 65536;
    for (uint32_t b = 0; b < blocks; ++b) {
      const int kind = static_cast<int>(rng() % 3);  // empty, sparse, dense
      // These are draws, not final counts: duplicates collapse in the set and docs past the row
      // count are dropped. A block meant to be dense can therefore end up sparse, which the
      // comparison tolerates.
      const uint32_t want = kind == 0 ? 0 : kind == 1 ? rng() % 5120 : 5120 + rng() % 60000;
      for (uint32_t i = 0; i < want; ++i) {
        const uint64_t d = uint64_t{b} * 65536 + rng() % 65536;
        if (d < num_docs) set.insert(static_cast<uint32_t>(d));
      }
    }
    const Docs docs(set.begin(), set.end());
    const OptionalIndex index = open_optional(optional_bytes(docs, num_docs));
    ASSERT_EQ(index.num_non_null_rows(), docs.size());
    EXPECT_EQ(index.docs(), docs);
    for (int probe = 0; probe < 2000; ++probe) {
      // Probes reach up to 99 past the last row, where rank must equal the total and
      // rank_if_exists must find nothing.
      const uint32_t doc = static_cast<uint32_t>(rng() % (num_docs + 100));
      // lower_bound finds the first doc not below the probe, so its position is the number of docs
      // before it, which is the expected rank whether or not the probe is present.
      const auto it = std::lower_bound(docs.begin(), docs.end(), doc);
      const uint32_t rank = static_cast<uint32_t>(it - docs.begin());
      EXPECT_EQ(index.rank(doc), rank);
      const bool in = it != docs.end() && *it == doc;
      EXPECT_EQ(index.rank_if_exists(doc), in ? std::optional<uint32_t>(rank) : std::nullopt);
    }
  }
}

TEST(ColumnIndexReader, OpensEveryKindAndRefusesCodesAndEmptyBytes) {
  auto full = ColumnIndex::open(OwnedBytes(Bytes{0x00}), 2);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->kind(), ColumnIndex::Kind::Full);
  // A full index has one value per doc, so a doc's row has the doc's own number.
  EXPECT_EQ(full->value_rows(7), (RowRange{7, 8}));
  auto bad = ColumnIndex::open(OwnedBytes(Bytes{0x03}), 2);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().is_io(IoErrorKind::InvalidData));
  EXPECT_EQ(bad.error().message(), "Invalid data");
  auto none = ColumnIndex::open(OwnedBytes(), 2);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is_io(IoErrorKind::UnexpectedEof));
  EXPECT_EQ(none.error().message(), "Failed to deserialize column index. Empty buffer.");
  EXPECT_EQ(ColumnIndex::empty(5).value_rows(2), RowRange{});
}

TEST(ColumnIndexReader, RowsToDocsGivesTheDistinctOwningDocs) {
  // Doc 7 owns rows 4 to 6 and doc 8 rows 7 to 9.
  const std::pair<uint32_t, int> docs[] = {{1, 2}, {3, 2}, {7, 3}, {8, 3}};
  const Bytes bytes = test::multivalued_index(docs, 10);
  auto index = ColumnIndex::open(OwnedBytes(bytes), 2);
  ASSERT_TRUE(index.ok());
  std::vector<uint32_t> rows = {4, 5, 9};
  index->rows_to_docs(4, rows);
  // Start rows are 0, 2, 4, 7, 10. Rows 4 and 5 both belong to doc 7 and row 9 to doc 8, so three
  // rows shrink in place to two docs.
  EXPECT_EQ(rows, (std::vector<uint32_t>{7, 8}));
  // The doc range excludes 8. Doc 2 has no values, so the rows begin with doc 3's first, 2, and
  // end after doc 7's last, 6.
  EXPECT_EQ(index->doc_range_to_rows(2, 8), (RowRange{2, 7}));

  const Docs opt_docs = {2, 5, 6};
  Bytes opt;
  write_column_index(ColumnIndexSource::optional(opt_docs, 9), opt);
  auto o = ColumnIndex::open(OwnedBytes(opt), 2);
  ASSERT_TRUE(o.ok());
  rows = {0, 2};
  o->rows_to_docs(0, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{2, 6}));
}

TEST(ColumnIndexReader, AVersion1MultivaluedIndexIsStartRowsOverAllDocs) {
  // Start rows 0, 2, 2, 3 over docs 0 to 2: doc 1 has none.
  const std::vector<uint64_t> starts = {0, 2, 2, 3};
  // Here the start rows follow the kind byte directly, with no optional index and no trailing
  // length.
  Bytes bytes = {0x02};
  ASSERT_TRUE(write_u64_values(starts, kStartOffsetCodecs, bytes).ok());
  auto index = ColumnIndex::open(OwnedBytes(bytes), 1);
  ASSERT_TRUE(index.ok()) << index.error().to_string();
  EXPECT_EQ(index->value_rows(0), (RowRange{0, 2}));
  EXPECT_FALSE(index->has_value(1));
  EXPECT_EQ(index->value_rows(2), (RowRange{2, 3}));
  EXPECT_FALSE(index->has_value(3));
  std::vector<uint32_t> rows = {1, 2};
  index->rows_to_docs(0, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 2}));
}

TEST(ColumnIndexDamage, RefusesDamagedOptionalAndMultivaluedIndexes) {
  const Bytes good = optional_bytes({1, 3}, 10);  // 8A 01 00 03 00 | 00 00 01 00 | 01 00
  const auto with = [&](size_t i, uint8_t v) {
    Bytes b = good;
    b[i] = v;
    return b;
  };
  Bytes two_blocks = optional_bytes({1, 70000}, 80000);
  // Swap the two metas: block ids no longer increase.
  std::swap_ranges(two_blocks.end() - 10, two_blocks.end() - 6, two_blocks.end() - 6);
  Bytes dense = optional_bytes([] { Docs d; for (uint32_t i = 0; i < 6000; ++i) d.push_back(i); return d; }(), 6000);
  Bytes dense_rank = dense;
  // The row count 6000 takes a 2-byte VInt and each entry 10 bytes, with the rank after the 8
  // bytes of bits. Entry 3's rank is 3 * 64 = 192, and the flip makes it 193.
  dense_rank[2 + 10 * 3 + 8] ^= 1;  // entry 3's rank
  Bytes dense_past = dense;
  dense_past[2 + 10 * 100] = 1;  // a doc at 6,400, past the 6,000 rows
  MultivaluedIndexBuilder mb;
  mb.new_doc(0);
  mb.value();
  mb.new_doc(1);
  mb.value();
  Bytes multi;
  write_column_index(mb.finish(2), multi);
  Bytes multi_len = multi;
  // The last 4 bytes hold the optional index's length, low byte first. This sets it to 240, while
  // the optional part for two docs is 11 bytes.
  multi_len[multi.size() - 4] = 0xF0;
  struct Row {
    const char* what;
    Bytes bytes;
    bool multivalued;
  };
  const Row rows[] = {
      {"one byte", {0x00}, false},
      {"no VInt", {0x00, 0x00}, false},
      {"metas past the bytes", with(good.size() - 2, 9), false},
      {"count overruns the data", with(7, 5), false},
      {"count past its block's docs", with(7, 20), false},
      {"ids not increasing", with(3, 0), false},
      {"id past the rows", with(3, 10), false},
      {"block id past the rows", with(5, 1), false},
      {"block ids not increasing", two_blocks, false},
      {"dense rank wrong", dense_rank, false},
      {"dense doc past the rows", dense_past, false},
      {"optional length past the bytes", multi_len, true},
  };
  for (const Row& r : rows) {
    if (r.multivalued) {
      auto got = ColumnIndex::open(OwnedBytes(r.bytes), 2);
      ASSERT_FALSE(got.ok()) << r.what;
      EXPECT_TRUE(got.error().is_io(IoErrorKind::InvalidData)) << r.what;
    } else {
      auto got = OptionalIndex::open(OwnedBytes(r.bytes));
      ASSERT_FALSE(got.ok()) << r.what;
      EXPECT_TRUE(got.error().is_io(IoErrorKind::InvalidData)) << r.what << ": " << got.error().to_string();
    }
  }
  // Start rows that decrease, or that leave rows before the first doc (all
  // equal too: a bitpacked run of one value skips the per-row walk).
  const std::vector<uint64_t> bad_starts[] = {{0, 3, 2}, {1, 2, 3}, {4, 4, 4}};
  for (const auto& starts : bad_starts) {
    Bytes v1 = {0x02};
    ASSERT_TRUE(write_u64_values(starts, kStartOffsetCodecs, v1).ok());
    auto got = ColumnIndex::open(OwnedBytes(v1), 1);
    ASSERT_FALSE(got.ok()) << starts[0] << "," << starts[1] << "," << starts[2];
    EXPECT_TRUE(got.error().is_io(IoErrorKind::InvalidData));
  }
  // Version 2: one doc with values whose start rows are 1, 2.
  Bytes v2 = {0x02};
  const Bytes one_doc = optional_bytes({0}, 1);
  // Builds the version 2 layout by hand: kind byte, optional index, start rows, then the optional
  // index's length as 4 little-endian bytes, here 9.
  v2.insert(v2.end(), one_doc.begin(), one_doc.end());
  ASSERT_TRUE(write_u64_values(std::vector<uint64_t>{1, 2}, kStartOffsetCodecs, v2).ok());
  const uint32_t optional_len = static_cast<uint32_t>(one_doc.size());
  for (int i = 0; i < 4; ++i) v2.push_back(static_cast<uint8_t>(optional_len >> (8 * i)));
  auto got_v2 = ColumnIndex::open(OwnedBytes(v2), 2);
  ASSERT_FALSE(got_v2.ok());
  // Checks the message as well, because a mistake in the hand-built layout could also be refused
  // and would hide whether the first start row was tested.
  EXPECT_NE(got_v2.error().to_string().find("begin at 0"), std::string::npos) << got_v2.error().to_string();
}

}  // namespace
}  // namespace skarvel::columnar
