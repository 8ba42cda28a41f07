// The sorted-string table's bytes as written and read: the golden rows of
// the format (empty table, key headers, ranges, separators, the
// compression threshold, one and two store blocks), the index's answers at
// block edges, the block-address store against random addresses, and the
// writer's refusals.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "skarvel-common/vint.h"
#include "skarvel-fst/raw/fst.h"
#include "skarvel-sstable/block_reader.h"
#include "skarvel-sstable/delta.h"
#include "skarvel-sstable/dictionary.h"
#include "skarvel-sstable/sstable_index_v3.h"
#include "skarvel-sstable/tests/sstable_test_support.h"
#include "skarvel-sstable/writer.h"
#include "support/seed.h"

namespace skarvel::sstable::test {
namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Packs the 20 bytes that end a table: index offset (8), key count (8) and version (4), all
// little-endian. Code below that wants the index reads backwards from this fixed size, so a change
// here moves the "size - 20" sums too.
Bytes footer(uint64_t index_offset, uint64_t keys, uint32_t version = 3) {
  Bytes b;
  put_u64(b, index_offset);
  put_u64(b, keys);
  put_u32(b, version);
  return b;
}

TEST(SSTableGolden, ATableWithoutKeysIsThe32ByteTerminatorIndexAndFooter) {
  // The index offset is 4 because only the end-of-blocks word stands before the index. The eight
  // zero bytes are an fst length of 0, which gives 4 + 8 + 20 = 32 bytes.
  const Bytes want = cat({{0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, footer(4, 0)});
  const Bytes got = build({});
  EXPECT_EQ(got, want);
  ASSERT_EQ(got.size(), 32u);
  const Dictionary d = open_ok(got);
  EXPECT_EQ(d.num_terms(), 0u);
  EXPECT_TRUE(drain(d.stream()).empty());
  EXPECT_TRUE(drain(d.range(Bound::included("a"), Bound::unbounded())).empty());
  // Absence is an answer and not an error: the result is ok and holds an empty optional, or false
  // from ord_to_term.
  auto ord = d.term_ord("");
  ASSERT_TRUE(ord.ok());
  EXPECT_FALSE(ord->has_value());
  std::string key;
  auto found = d.ord_to_term(0, key);
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
}

TEST(SSTableGolden, AbcThenAbdIsOneBlockWhoseSecondHeaderIs12) {
  // A one-byte header holds the bytes kept from the previous key in its low half and the bytes
  // added in its high half: 0x30 keeps 0 and adds 3, 0x12 keeps "ab" and adds 'd'.
  const Bytes content = {0x30, 'a', 'b', 'c', 0x12, 'd'};
  // The length word counts the compression byte as well, so 6 content bytes give 7. The block
  // takes 4 + 7 = 11 bytes and the end word 4 more, which puts the index at 15.
  const Bytes want = cat({{7, 0, 0, 0, 0}, content, {0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0}, footer(15, 2)});
  const Bytes got = build({"abc", "abd"});
  EXPECT_EQ(got, want);
  const Dictionary d = open_ok(got);
  EXPECT_EQ(drain(d.stream()), (std::vector<std::pair<std::string, uint64_t>>{{"abc", 0}, {"abd", 1}}));
}

TEST(SSTableGolden, AKeySharing16BytesTakesHeader01WithLeb128KeepAndAdd) {
  const std::string base = "0123456789abcdef";
  const Bytes got = build({base + "x", base + "y"});
  // Byte 0x01 announces that keep and add follow as LEB128, here 0 and 17. Read as a short header
  // it would mean keep 1, add 0, which is a prefix of the previous key and so cannot occur in
  // increasing keys.
  const Bytes first = cat({{0x01, 0x00, 0x11}, str(base + "x")});
  const Bytes second = {0x01, 0x10, 0x01, 'y'};
  // The slice starts at 5 to pass the length word and the compression byte.
  EXPECT_EQ(Bytes(got.begin() + 5, got.begin() + 5 + first.size() + second.size()), cat({first, second}));
  const Dictionary d = open_ok(got);
  auto ord = d.term_ord(base + "y");
  ASSERT_TRUE(ord.ok());
  EXPECT_EQ(*ord, 1u);
}

TEST(SSTableGolden, RangesZeroToTenAndTenToTwentyFiveAreLeb128ThreeZeroTenFifteen) {
  const Bytes got = build_ranges({{"a", {0, 10}}, {"b", {10, 25}}});
  // The values stand before the keys of their block. Only the first start is stored, then lengths:
  // b begins where a ends, at 10, and ends at 10 + 15 = 25. This coding relies on each range
  // starting at the end of the one before.
  EXPECT_EQ(Bytes(got.begin() + 5, got.begin() + 13), (Bytes{0x03, 0x00, 0x0A, 0x0F, 0x10, 'a', 0x10, 'b'}));
  const Dictionary d = open_ok(got, ValueKind::kRange);
  auto a = d.get("a");
  auto b = d.get("b");
  auto c = d.get("c");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, (ByteRange{0, 10}));
  EXPECT_EQ(*b, (ByteRange{10, 25}));
  EXPECT_FALSE(c->has_value());
}

TEST(SSTableGolden, BlockKeysAreCutToSeparatorsUnlessAPrefixOrAllFF) {
  struct Case {
    std::string last, next, want;
  };
  // A separator must be at or above the last key of its block and below the first key of the next.
  // The cut keeps the first differing byte, then raises the next byte that is not 0xFF: "abcdef"
  // before "abz" keeps "abc" and turns 'd' into 'e'. With no byte left to raise, the key stays
  // whole. The last row passes a length of 4 so that its final zero byte is not lost.
  const std::vector<Case> cases = {
      {"abcdef", "abz", "abce"},
      {"abc", "abz", "abc"},
      {"ab", "abc", "ab"},
      {std::string("a\xFF\xFF"), "b", std::string("a\xFF\xFF")},
      {std::string("a\xFF\x10\x00", 4), "b", std::string("a\xFF\x11")},
  };
  for (const Case& c : cases) {
    std::string last = c.last;
    shorten_to_separator(last, c.next);
    EXPECT_EQ(last, c.want) << c.last << " before " << c.next;
  }
}

TEST(SSTableGolden, A2048BytePayloadStaysRawAndA2049ByteOneIsCompressed) {
  for (const size_t content : {size_t{2048}, size_t{2049}}) {
    // For 2048 the key has 2044 bytes: one header byte, one for keep 0, two for the length, then
    // the key. Both key lengths need exactly two LEB128 bytes, so the content size is exact.
    const std::string key(content - 4, 'k');  // header 01 00 and a 2-byte LEB128 length
    const Bytes got = build({key});
    EXPECT_EQ(got[4], content == 2048 ? 0 : 1) << content;
    if (content == 2048) {
      EXPECT_EQ(u32_at(got, 0), 2049u);
    }
    const Dictionary d = open_ok(got);
    EXPECT_EQ(drain(d.stream()), (std::vector<std::pair<std::string, uint64_t>>{{key, 0}}));
  }
}

TEST(SSTableGolden, APayloadPastTheDecodeCapIsStoredRawAndReadsBack) {
  // One key of 64 MiB + 1 bytes that zstd would shrink to almost nothing.
  const std::string key(kMaxBlockPayload + 1, 'z');
  // The short key in front shares the first block with the huge one, so the second key must be
  // found at ordinal 1 inside an oversized raw payload.
  const Bytes t = build({"a", key});
  EXPECT_EQ(t[4], 0);
  EXPECT_GT(u32_at(t, 0), kMaxBlockPayload);
  const Dictionary d = open_ok(t);
  auto ord = d.term_ord(key);
  ASSERT_TRUE(ord.ok()) << ord.error().to_string();
  EXPECT_EQ(*ord, 1u);
}

TEST(SSTableGolden, An128BlockTableHasOneFullStoreBlockAndThe129thStartsASecond) {
  for (const size_t blocks : {size_t{128}, size_t{129}}) {
    SCOPED_TRACE(blocks);
    const std::vector<std::string> keys = one_block_keys(blocks);
    const Bytes t = build(keys);
    const size_t footer_at = t.size() - 20;
    // The index runs from the fst through the address store to the fst length, its last 8 bytes.
    // The store opens with the byte length of its metadata, then the metadata, then the packed
    // bits.
    const uint64_t index_offset = u64_at(t, footer_at);
    const uint64_t fst_len = u64_at(t, footer_at - 8);
    const size_t metas_len_at = index_offset + fst_len;
    const uint64_t metas_len = u64_at(t, metas_len_at);
    const size_t meta0 = metas_len_at + 8;
    // Each store block has 36 bytes of metadata and covers up to 128 addresses, so 129 data blocks
    // need two entries, or 72 bytes.
    ASSERT_EQ(metas_len, blocks == 128 ? 36u : 72u);
    EXPECT_EQ(u64_at(t, meta0), 0u);  // offset of the first store block's bits
    // The count at bytes 34 and 35 leaves out the first address, so 128 addresses read as 127 and
    // a store block of one reads as 0. Shifts bind before the bitwise or, which makes this a
    // little-endian 16-bit read.
    EXPECT_EQ(t[meta0 + 34] | t[meta0 + 35] << 8, 127);
    if (blocks == 129) {
      // Bytes 32 and 33 are the bit widths of an ordinal and of a range value. There is one range
      // value more than there are ordinals, since touching blocks have one more edge than blocks.
      // The second store block's bits start at the next whole byte.
      const uint64_t bits = 127 * (t[meta0 + 32] + t[meta0 + 33]) + t[meta0 + 33];
      EXPECT_EQ(u64_at(t, meta0 + 36), (bits + 7) / 8);
      EXPECT_EQ(t[meta0 + 36 + 34] | t[meta0 + 36 + 35] << 8, 0);
      EXPECT_EQ(u64_at(t, meta0 + 36 + 16), 128u);  // ord0 of block 128
    }
    const Dictionary d = open_ok(t);
    EXPECT_EQ(d.num_terms(), blocks);
    for (size_t b = 0; b < blocks; ++b) {
      const auto addr = d.index().get_block(b);
      ASSERT_TRUE(addr.has_value()) << b;
      // With one key to a block, block number, first ordinal and key position are the same number,
      // so one counter checks all three lookups.
      EXPECT_EQ(addr->first_ordinal, b);
      if (b > 0) {
        EXPECT_EQ(addr->start, d.index().get_block(b - 1)->end);
      }
      EXPECT_EQ(d.index().get_block_with_ord(b), b);
      auto ord = d.term_ord(keys[b]);
      ASSERT_TRUE(ord.ok());
      EXPECT_EQ(*ord, b);
      std::string key;
      auto found = d.ord_to_term(b, key);
      ASSERT_TRUE(found.ok() && *found);
      EXPECT_EQ(key, keys[b]);
    }
    EXPECT_FALSE(d.index().get_block(blocks).has_value());
  }
}

TEST(SSTableIndexEdges, OrdinalsMapToTheLastBlockStartingAtOrBeforeThem) {
  std::vector<std::string> keys = one_block_keys(700, 900);  // about 4 keys a block, 175 blocks
  const Dictionary d = open_ok(build(keys));
  size_t b = 1;
  uint64_t blocks_seen = 1;
  for (; d.index().get_block(b).has_value(); ++b) {
    const uint64_t first = d.index().get_block(b)->first_ordinal;
    ASSERT_GT(first, 0u);
    // Checks both sides of each edge: the first ordinal of a block belongs to it, and the ordinal
    // just below belongs to the block before.
    EXPECT_EQ(d.index().get_block_with_ord(first), b);
    EXPECT_EQ(d.index().get_block_with_ord(first - 1), b - 1);
    ++blocks_seen;
  }
  // Past 129 blocks the search must also work across store blocks, and inside a second one that
  // holds more than a single address.
  EXPECT_GT(blocks_seen, 129u);
  EXPECT_EQ(d.index().get_block_with_ord(0), 0u);
}

TEST(SSTableIndexEdges, AKeyEqualToABlockKeyPicksThatBlockAndOnePastTheLastPicksNone) {
  const std::string first = "a" + std::string(4000, 'x');  // closes block 0; its key is cut to "ay"
  const Dictionary d = open_ok(build({first, "c"}));
  auto at = [&](std::string_view k) {
    auto r = d.index().locate_with_key(k);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  };
  // A block key is the upper limit of its block, so an equal key stays in block 0 and the next
  // longer string falls to block 1. The last block keeps its own last key, "c", and whatever sorts
  // above it has no block.
  EXPECT_EQ(at("ay"), 0u);
  EXPECT_EQ(at("a"), 0u);
  EXPECT_EQ(at("ay\x01"), 1u);
  EXPECT_EQ(at("c"), 1u);
  EXPECT_EQ(at("c\x01"), std::nullopt);
  // "ay" exists only as a separator: the index names a block for it, yet the block's keys must
  // still be searched to learn that it is no key.
  auto missing = d.term_ord("ay");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
  auto past = d.index().get_block_with_key("d");
  ASSERT_TRUE(past.ok());
  EXPECT_FALSE(past->has_value());
  // A table of one block answers its block for every key.
  const Dictionary one = open_ok(build({"a"}));
  // Such a table stores an fst length of 0, so there is no block key to compare with and even a
  // key above the last one gets block 0.
  auto r = one.index().locate_with_key("zzz");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
}

// The block-key fst of a version-3 table, opened from the table's bytes.
fst::Fst block_key_fst(const Bytes& table) {
  // The index offset is the first word of the footer and the fst the first part of the index. Call
  // this only for tables of several blocks, since a single-block index has no fst bytes to open.
  const uint64_t index_offset = u64_at(table, table.size() - 20);
  const size_t index_end = table.size() - 20;
  const uint64_t fst_len = u64_at(table, index_end - 8);
  auto f = fst::open_fst(OwnedBytes(Bytes(table.begin() + index_offset, table.begin() + index_offset + fst_len)));
  EXPECT_TRUE(f.ok());
  return std::move(f).value();
}

// The fst stream serves as the reference: a slow seek to the first block key at or above the
// probe, whose value is the block number. The index's own search must agree on each probe.
TEST(SSTableIndexEdges, LocateWithKeyIsTheFstStreamsFirstBlockKeyAtOrAboveTheKey) {
  std::mt19937_64 rng(kavro::test::test_seed());
  struct Shape {
    const char* name;
    std::string (*key)(std::mt19937_64&);
  };
  const Shape shapes[] = {
      {"bytes of few values, 0xFF among them",
       [](std::mt19937_64& r) {
         std::string k(1 + r() % 30, '\0');
         // Indexing the literal reaches its leading zero byte, which a C string would end at.
         for (char& c : k) c = "\x00\x01\x7f\xfe\xff"[r() % 5];
         return k;
       }},
      {"long keys over one prefix",
       [](std::mt19937_64& r) {
         std::string k(200 + r() % 300, 'q');
         for (size_t i = 0; i < 4; ++i) k.push_back(static_cast<char>('a' + r() % 3));
         return k;
       }},
      {"any bytes",
       [](std::mt19937_64& r) {
         std::string k(r() % 60, '\0');
         for (char& c : k) c = static_cast<char>(r());
         return k;
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // The set removes duplicates and sorts by unsigned byte, so 0xFF comes last, which is the
    // strictly increasing order the writer demands.
    std::set<std::string> unique;
    while (unique.size() < 6000) unique.insert(shape.key(rng));
    const std::vector<std::string> keys(unique.begin(), unique.end());
    const Bytes table = build(keys);
    const Dictionary d = open_ok(table);
    ASSERT_TRUE(d.index().get_block(2).has_value()) << "too few blocks to test the index";
    const fst::Fst block_keys = block_key_fst(table);
    std::vector<std::string> probes = {""};
    for (int i = 0; i < 3000; ++i) {
      std::string p = keys[rng() % keys.size()];
      // A probe is an existing key, a prefix of one (possibly empty), a key with one byte added,
      // or a fresh key of the same shape. Together they fall on, just below and just above the
      // stored keys.
      switch (rng() % 4) {
        case 0: break;
        case 1: p.resize(rng() % (p.size() + 1)); break;
        case 2: p.push_back(static_cast<char>(rng())); break;
        default: p = shape.key(rng); break;
      }
      probes.push_back(std::move(p));
    }
    for (const std::string& p : probes) {
      auto s = fst::FstStream::seek_min(block_keys, fst::FstBound::included(p), fst::FstBound::unbounded());
      ASSERT_TRUE(s.ok());
      auto more = s->next();
      ASSERT_TRUE(more.ok());
      // A stream with nothing left means the probe lies above the last block key, for which the
      // index must answer with no block.
      const std::optional<uint64_t> want = *more ? std::optional<uint64_t>(s->value()) : std::nullopt;
      auto got = d.index().locate_with_key(p);
      ASSERT_TRUE(got.ok());
      ASSERT_EQ(*got, want) << "probe of " << p.size() << " bytes";
    }
  }
}

TEST(SSTableIndexEdges, StreamBoundsExcludeAndIncludeTheKeysEqualToThem) {
  const Dictionary d = open_ok(build({"a", "b", "c", "d"}));
  using P = std::vector<std::pair<std::string, uint64_t>>;
  EXPECT_EQ(drain(d.range(Bound::excluded("b"), Bound::included("c"))), (P{{"c", 2}}));
  EXPECT_EQ(drain(d.range(Bound::included("b"), Bound::excluded("d"))), (P{{"b", 1}, {"c", 2}}));
  EXPECT_EQ(drain(d.range(Bound::unbounded(), Bound::included("a"))), (P{{"a", 0}}));
  EXPECT_EQ(drain(d.range(Bound::excluded("d"), Bound::unbounded())), P{});
}

TEST(SSTableVersion2, ATableWithAVersion2IndexReadsLikeItsVersion3Twin) {
  // Three data blocks made by hand and a version-2 index of one block.
  const std::vector<std::vector<std::string>> blocks = {{"apple", "apricot"}, {"banana"}, {"cherry", "date", "fig"}};
  // A block key need only lie between its neighbours: "apricot" <= "apz" < "banana". The writer's
  // own cut would give "aq", so readers must not expect one particular separator.
  const std::vector<std::string> block_keys = {"apz", "banana", "fig"};
  Bytes t;
  std::vector<BlockAddr> addrs;
  uint64_t ord = 0;
  for (const auto& keys : blocks) {
    const Bytes b = block_of(keys);
    // An address covers the whole block, length word and compression byte included, and the next
    // one starts where it ends.
    addrs.push_back({t.size(), t.size() + b.size(), ord});
    t.insert(t.end(), b.begin(), b.end());
    ord += keys.size();
  }
  put_u32(t, 0);
  const uint64_t index_offset = t.size();
  Bytes content;
  // The version-2 content is the block count, the first start, a length and an ordinal step for
  // each block, and then the block keys. Later starts are found by adding lengths, and first
  // ordinals 0, 2, 3 are stored as steps 0, 2, 1.
  Leb128::serialize_into_vec(addrs.size(), content);
  Leb128::serialize_into_vec(addrs[0].start, content);
  uint64_t previous = 0;
  for (const BlockAddr& a : addrs) {
    Leb128::serialize_into_vec(a.end - a.start, content);
    Leb128::serialize_into_vec(a.first_ordinal - previous, content);
    previous = a.first_ordinal;
  }
  std::string prev;
  for (const std::string& k : block_keys) {
    // Block keys use the same delta coding as data keys, so prev has to follow the key just
    // written or the next header would count shared bytes against the wrong one.
    append_key(prev, k, content);
    prev = k;
  }
  VecSink index;
  // The index is framed like a data block and closed by its own zero word, just as the data blocks
  // are.
  ASSERT_TRUE(write_block(content, index).ok());
  t.insert(t.end(), index.bytes.begin(), index.bytes.end());
  put_u32(t, 0);
  const Bytes tail = footer(index_offset, ord, 2);
  t.insert(t.end(), tail.begin(), tail.end());

  const Dictionary d = open_ok(t);
  std::vector<std::string> all;
  for (const auto& keys : blocks) all.insert(all.end(), keys.begin(), keys.end());
  for (uint64_t o = 0; o < all.size(); ++o) {
    auto got = d.term_ord(all[o]);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, o) << all[o];
    std::string key;
    auto found = d.ord_to_term(o, key);
    ASSERT_TRUE(found.ok() && *found);
    EXPECT_EQ(key, all[o]);
  }
  EXPECT_EQ(d.index().get_block_with_ord(2), 1u);
  EXPECT_EQ(d.index().get_block_with_ord(3), 2u);
  auto none = d.index().locate_with_key("g");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // "b" is no key, so the stream starts at "banana" in the second block and crosses into the
  // third, where "date" itself is left out.
  EXPECT_EQ(drain(d.range(Bound::included("b"), Bound::excluded("date"))),
            (std::vector<std::pair<std::string, uint64_t>>{{"banana", 2}, {"cherry", 3}}));
}

TEST(BlockAddrStore, RandomAddressesReadBackExactlyWithTheirOrdinals) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 40; ++round) {
    const size_t n = 1 + rng() % 400;
    // Shape 0 is perfectly even, 1 has uneven lengths, 2 has huge lengths and wide ordinal steps,
    // and 3 starts at 2^50. A store block of 128 lengths up to 2^40 spans at most 2^47, well under
    // the 2^56 the writer refuses.
    const int shape = round % 4;
    std::vector<BlockAddr> addrs;
    uint64_t start = shape == 3 ? (uint64_t{1} << 50) : rng() % 1000;
    uint64_t ord = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t len = shape == 0 ? 4000 : shape == 1 ? 1 + rng() % 9000 : 1 + rng() % (uint64_t{1} << 40);
      addrs.push_back({start, start + len, ord});
      start += len;
      // The step is at least 1, so first ordinals strictly increase and the search below has a
      // single right answer for each.
      ord += shape == 0 ? 7 : 1 + rng() % (shape == 2 ? 1000000 : 50);
    }
    BlockAddrStoreWriter w;
    for (const BlockAddr& a : addrs) ASSERT_TRUE(w.push(a).ok());
    // The result must be checked here: push can accept an address that flush_block then refuses to
    // pack, as the 2^56 test shows.
    ASSERT_TRUE(w.flush_block().ok());
    Bytes bytes;
    w.serialize(bytes);
    // The first 8 bytes give the metadata length, which is where the metadata ends and the packed
    // bits begin. open takes the two parts as separate slices.
    const uint64_t metas = u64_at(bytes, 0);
    const OwnedBytes owned(bytes);
    auto store = BlockAddrStore::open(owned.slice(8, 8 + metas), owned.slice(8 + metas, bytes.size()));
    ASSERT_TRUE(store.ok()) << store.error().to_string();
    EXPECT_EQ(store->num_blocks(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(store->get(i), addrs[i]) << "round " << round << " block " << i;
      EXPECT_EQ(store->binary_search_ord(addrs[i].first_ordinal), i);
      if (addrs[i].first_ordinal > 0 && i > 0) {
        EXPECT_EQ(store->binary_search_ord(addrs[i].first_ordinal - 1), i - 1);
      }
    }
    EXPECT_FALSE(store->get(n).has_value());
  }
}

TEST(BlockAddrStore, EvenlySpacedBlocksFitTheirSlopesInTwoBitsAnAddress) {
  BlockAddrStoreWriter w;
  for (uint64_t i = 0; i < 128; ++i) ASSERT_TRUE(w.push({i * 4000, (i + 1) * 4000, i * 10}).ok());
  Bytes bytes;
  w.serialize(bytes);
  EXPECT_EQ(bytes[8 + 32], 1);  // ordinal width
  EXPECT_EQ(bytes[8 + 33], 1);  // range width
  // 127 addresses of two bits and one last range value make 255 bits, or 32 bytes, for a total of
  // 76. Stored plainly, the last edge of 512000 alone would take 19 bits.
  EXPECT_EQ(bytes.size(), 8 + 36 + (127 * 2 + 1 + 7) / 8);
}

TEST(BlockAddrStore, TheWriterRefusesAStoreBlockSpanning2To56Bytes) {
  BlockAddrStoreWriter w;
  const uint64_t far = uint64_t{1} << 56;
  ASSERT_TRUE(w.push({0, 10, 0}).ok());
  ASSERT_TRUE(w.push({10, far, 1}).ok());
  // The third address carries the span from the store block's start past 2^56. Each push succeeds,
  // and the refusal comes from flush_block as an InvalidInput error.
  ASSERT_TRUE(w.push({far, far + 10, 2}).ok());
  const Result<void> r = w.flush_block();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidInput)) << r.error().to_string();
}

TEST(SSTableWriterDeathTest, KeysOutOfOrderStopTheProgramNamingThem) {
  // The statement runs in a child process and the text is a regular expression matched against its
  // error output, hence the escaped brackets. Keys are printed as decimal bytes: "ab" is 97, 98.
  EXPECT_DEATH(
      {
        VecSink sink;
        SSTableWriter w(sink, ValueKind::kVoid);
        (void)w.insert("ab");
        (void)w.insert("a");
      },
      "Keys should be increasing. \\(\\[97, 98\\] > \\[97\\]\\)");
  // Equal keys are refused like falling ones, and an empty key counts as a previous key.
  EXPECT_DEATH(
      {
        VecSink sink;
        SSTableWriter w(sink, ValueKind::kVoid);
        (void)w.insert("");
        (void)w.insert("");
      },
      "Keys should be increasing. \\(\\[\\] > \\[\\]\\)");
  // A key of 4001 bytes closes its block, so the repeated key would open the next one and is
  // stopped by a different check with its own message.
  EXPECT_DEATH(
      {
        VecSink sink;
        SSTableWriter w(sink, ValueKind::kVoid);
        const std::string big(4001, 'q');
        (void)w.insert(big);
        (void)w.insert(big);
      },
      "assertion failed: &left\\[\\.\\.\\] < right");
}

}  // namespace
}  // namespace skarvel::sstable::test
