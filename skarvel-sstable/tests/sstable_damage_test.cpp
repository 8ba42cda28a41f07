// Damaged tables are refused with an error, never read outside their bytes:
// one table of damages (footer, version, index offsets and lengths, store
// metas, blocks, key headers, values), each with the kind of error it gives
// and where (at open, or when the damaged part is read), then random
// damage anywhere in a table, which may give wrong keys but no over-read.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "skarvel-sstable/tests/sstable_test_support.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::sstable::test {
namespace {

// 600 keys of 4 + 6 + 40 = 50 bytes, about 30,000 bytes in all, to fill more than one block. The
// numbers all have six digits, so numeric order is byte order and a key's position is its ordinal,
// as read_all() assumes.
std::vector<std::string> many_keys() {
  std::vector<std::string> keys;
  for (int i = 0; i < 600; ++i) keys.push_back("key-" + std::to_string(100000 + i) + std::string(40, 'v'));
  return keys;
}

// Reads everything: a full stream, then each key by key and by ordinal.
Result<void> read_all(const Dictionary& d, const std::vector<std::string>& keys) {
  SKARVEL_ASSIGN_OR_RETURN(Streamer s, d.stream());
  while (true) {
    SKARVEL_ASSIGN_OR_RETURN(const bool more, s.advance());
    if (!more) break;
  }
  std::string key;
  for (uint64_t o = 0; o < keys.size(); ++o) {
    SKARVEL_TRY(d.term_ord(keys[o]));
    SKARVEL_TRY(d.ord_to_term(o, key));
    if (d.value_kind() == ValueKind::kRange) SKARVEL_TRY(d.get(keys[o]));
  }
  return {};
}

// Positions in a table's bytes, except fst_len, which is a length. They are taken from the
// undamaged table and then used on copies of it.
struct Layout {
  size_t footer_at, index_offset, fst_len, metas_len_at, meta0;
};

// Works back from the end: the 20-byte footer starts with the index offset, and the 8 bytes before
// it hold the fst length. With an index at 1000 and an fst of 60 bytes, the length of the store
// metas is at 1060 and the first meta at 1068.
Layout layout(const Bytes& t) {
  Layout l{};
  l.footer_at = t.size() - 20;
  l.index_offset = u64_at(t, l.footer_at);
  l.fst_len = u64_at(t, l.footer_at - 8);
  l.metas_len_at = l.index_offset + l.fst_len;
  l.meta0 = l.metas_len_at + 8;
  return l;
}

TEST(SSTableDamage, EachDamageIsRefusedWithItsKindWhereItIsRead) {
  const std::vector<std::string> keys = many_keys();
  const Bytes multi = build(keys);
  const Layout l = layout(multi);
  // A single-block index has 0 in this place, and the offsets into store metas would then point at
  // nothing of the kind.
  ASSERT_GT(l.fst_len, 0u) << "the table needs a version-3 index";
  // Its block is 11 bytes: a 4-byte length, a marker byte and 6 bytes of keys, the second key
  // sharing "ab" with the first. Byte 9 is the second key's header, with the kept length in the
  // low four bits and the added length in the high four. So 0x15 keeps 5 bytes of a 3-byte key,
  // and 0xF2 adds 15 where one is left.
  const Bytes small = build({"abc", "abd"});
  const Bytes ranges = build_ranges({{"a", {0, 10}}, {"b", {10, 25}}});

  // The base pointer has two uses: its table is copied before the damage, and its identity selects
  // the keys to read back.
  struct Case {
    const char* what;
    const Bytes* base;
    std::function<void(Bytes&)> damage;
    IoErrorKind kind;
    const char* message;  // the whole message, or null
    bool at_open;
    ValueKind value_kind = ValueKind::kVoid;
  };
  // Offsets 32, 33 and 34 from meta0 are the ordinal width, the range width and the low byte of
  // the count less one. Setting them to 56, 56 and 127 asks for 127 * 112 + 56 = 14280 bits, or
  // 1785 bytes, more than the store data holds. The store does not check block addresses at open,
  // so that damage shows when a block is read.
  const std::vector<Case> cases = {
      {"a slice shorter than the footer", &small, [](Bytes& b) { b.resize(19); }, IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer", true},
      {"version 4", &small, [](Bytes& b) { b[b.size() - 4] = 4; }, IoErrorKind::InvalidData,
       "Unsupported sstable version, expected one of [2, 3], found 4", true},
      {"version 0", &small, [](Bytes& b) { b[b.size() - 4] = 0; }, IoErrorKind::InvalidData,
       "Unsupported sstable version, expected one of [2, 3], found 0", true},
      {"an index offset past the footer", &multi, [&](Bytes& b) { set_u64(b, l.footer_at, l.footer_at + 1); },
       IoErrorKind::InvalidData, "SSTable corruption", true},
      {"an index offset of 2^64 - 1", &multi, [&](Bytes& b) { set_u64(b, l.footer_at, ~uint64_t{0}); },
       IoErrorKind::InvalidData, "SSTable corruption", true},
      {"a single-block index shorter than its u64", &small,
       [](Bytes& b) { set_u64(b, b.size() - 20, b.size() - 20 - 4); }, IoErrorKind::InvalidData,
       "SSTable corruption", true},
      {"an fst length past the index", &multi, [&](Bytes& b) { set_u64(b, l.footer_at - 8, l.footer_at); },
       IoErrorKind::InvalidData, "SSTable corruption", true},
      {"an fst length cutting the fst short", &multi, [&](Bytes& b) { set_u64(b, l.footer_at - 8, 20); },
       IoErrorKind::InvalidData, "SSTable corruption", true},
      {"an fst of an unknown version", &multi, [&](Bytes& b) { b[l.index_offset] = 9; }, IoErrorKind::InvalidData,
       "SSTable corruption", true},
      {"a store meta length past the index", &multi, [&](Bytes& b) { set_u64(b, l.metas_len_at, 1 << 20); },
       IoErrorKind::InvalidData, "SSTable corruption", true},
      {"a store meta length not a whole number of metas", &multi,
       [&](Bytes& b) { set_u64(b, l.metas_len_at, u64_at(b, l.metas_len_at) - 1); }, IoErrorKind::InvalidData,
       "SSTable corruption", true},
      {"a range width of 57", &multi, [&](Bytes& b) { b[l.meta0 + 33] = 57; }, IoErrorKind::InvalidData,
       "SSTable corruption", true},
      {"an ordinal width of 65", &multi, [&](Bytes& b) { b[l.meta0 + 32] = 65; }, IoErrorKind::InvalidData,
       "SSTable corruption", true},
      {"a store block count past its bits", &multi,
       [&](Bytes& b) { b[l.meta0 + 34] = 127, b[l.meta0 + 33] = 56, b[l.meta0 + 32] = 56; },
       IoErrorKind::InvalidData, "SSTable corruption", true},
      {"a store bit offset past the data", &multi, [&](Bytes& b) { set_u64(b, l.meta0, 1 << 20); },
       IoErrorKind::InvalidData, "SSTable corruption", true},
      {"block addresses past the data", &multi, [&](Bytes& b) { set_u64(b, l.meta0 + 8, 1 << 30); },
       IoErrorKind::InvalidData, nullptr, false},
      {"a block length past the data", &multi, [](Bytes& b) { b[3] = 0x7F; }, IoErrorKind::UnexpectedEof,
       "failed to read block content", false},
      {"a block length word cut short", &small,
       [](Bytes& b) {
         // The data ends two bytes into a second block's length word.
         Bytes t(b.begin(), b.begin() + 11);
         t.push_back(9), t.push_back(0);
         b = single_index_table(t, 3);
         b.erase(b.begin() + 13, b.begin() + 17);  // no terminator
         // Taking out 4 bytes moved the index from 17 to 13, so the footer has to follow; the data
         // then ends inside the length word.
         set_u64(b, b.size() - 20, 13);
       },
       IoErrorKind::UnexpectedEof, "failed to read block_len", false},
      {"a raw payload marked as a zstd frame", &small, [](Bytes& b) { b[4] = 1; }, IoErrorKind::InvalidData, nullptr,
       false},
      {"a key keeping more than its previous key", &small, [](Bytes& b) { b[9] = 0x15; }, IoErrorKind::InvalidData,
       nullptr, false},
      {"a key suffix past its block", &small, [](Bytes& b) { b[9] = 0xF2; }, IoErrorKind::UnexpectedEof, nullptr,
       false},
      {"fewer ranges than keys", &ranges,
       [](Bytes& b) { b = single_index_table({8, 0, 0, 0, 0, 0x02, 0x00, 0x0A, 0x10, 'a', 0x10, 'b'}, 2); },
       IoErrorKind::InvalidData,
       "sstable block: fewer values than keys", false, ValueKind::kRange},
      {"more range boundaries than bytes", &ranges, [](Bytes& b) { b[5] = 0x7F; }, IoErrorKind::InvalidData,
       "sstable block: more range boundaries than bytes", false, ValueKind::kRange},
      {"a version-2 index that is no block", &small,
       [](Bytes& b) {
         // The index starts at byte 15, after 11 bytes of block and the 4-byte terminator. Read as
         // version 2 it must start with a block, and a length of 255 runs past the 8 index bytes.
         b[b.size() - 4] = 2;
         b[15] = 0xFF;  // the index's first length word
       },
       IoErrorKind::InvalidData, "SSTable corruption", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy keeps one case's damage out of the next.
    Bytes bytes = *c.base;
    c.damage(bytes);
    auto d = open(bytes, c.value_kind);
    Result<void> r;
    if (!d.ok()) {
      EXPECT_TRUE(c.at_open) << "refused at open: " << d.error().to_string();
      r = d.error();
    } else {
      EXPECT_FALSE(c.at_open) << "opened";
      const std::vector<std::string> small_keys = {"abc", "abd"};
      const std::vector<std::string> range_keys = {"a", "b"};
      r = read_all(*d, c.base == &multi ? keys : c.base == &ranges ? range_keys : small_keys);
    }
    // An assertion, not an expectation, because the checks below need an error to look at.
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().io_error(), nullptr) << r.error().to_string();
    EXPECT_EQ(r.error().io_error()->kind(), c.kind) << r.error().to_string();
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().io_error()->message(), c.message);
    }
  }
}

// Passing means running to the end: results are ignored, and a read outside the bytes is left for
// a sanitizer to report.
TEST(SSTableDamage, RandomDamageAnywhereGivesErrorsOrKeysButNoOverRead) {
  const uint64_t seed = kavro::test::test_seed();
  // A failure prints the seed, so the same damage can be made again.
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys = many_keys();
  keys.resize(300);
  const Bytes compressible = build(keys);
  const Bytes ranges = [&] {
    std::vector<std::pair<std::string, ByteRange>> e;
    // Each range starts where the one before ended: 0 to 10, 10 to 20 and so on.
    for (size_t i = 0; i < keys.size(); ++i) e.emplace_back(keys[i], ByteRange{i * 10, i * 10 + 10});
    return build_ranges(e);
  }();
  const size_t steps = kavro::test::sanitized_steps(1000);
  for (size_t i = 0; i < steps; ++i) {
    const bool with_ranges = i % 2 == 1;
    Bytes b = with_ranges ? ranges : compressible;
    // Mostly the index and the footer, where one byte moves the most.
    const size_t from = rng() % 3 == 0 ? 0 : b.size() - std::min<size_t>(b.size(), 200);
    // Changes one to three bytes. The XOR value lies between 1 and 255, never 0, so each turn
    // alters the byte it hits.
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
      b[from + rng() % (b.size() - from)] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    auto d = open(b, with_ranges ? ValueKind::kRange : ValueKind::kVoid);
    // Refusal at open is as good an outcome here as a table that opens and gives wrong keys.
    if (d.ok()) (void)read_all(*d, keys);
  }
}

}  // namespace
}  // namespace skarvel::sstable::test
