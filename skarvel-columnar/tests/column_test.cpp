// Columns of u64s from recorded values to bytes and back: the golden rows
// of the stored forms, and a model test of random typed documents.
#include "skarvel-columnar/column.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "skarvel-columnar/column_index/serialize.h"
#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-columnar/writer/serialize_column.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::columnar {
namespace {

using Bytes = std::vector<uint8_t>;
using W = ColumnarWriter;

// What write_column hands back: the column's bytes, plus the type and cardinality chosen for them.
// The type is set only for a numerical map; for bool and datetime maps it stays I64.
struct Written {
  Bytes bytes;
  NumericalType type = NumericalType::I64;
  Cardinality cardinality = Cardinality::Full;
};

// The bytes serialisation gives column `name` of map `kind`.
Written write_column(const W& w, W::MapKind kind, std::string_view name, uint32_t num_docs) {
  SharedArenaHashMap::Iter it = w.map(kind).iter();
  while (it.next()) {
    if (std::string_view(reinterpret_cast<const char*>(it.key().data()), it.key().size()) != name) continue;
    ColumnWriter c;
    Written out;
    // A numerical map keeps a NumericalColumnWriter, which wraps the plain ColumnWriter together
    // with the types its values still allow, while the bool and datetime maps keep a ColumnWriter
    // directly. The type given to read_state must match the map. String and bytes maps keep a
    // StrOrBytesColumnWriter, so this helper does not serve them.
    if (kind == W::kNumerical) {
      const auto n = w.read_state<NumericalColumnWriter>(kind, it.value_addr());
      c = n.column;
      out.type = n.types.to_numerical_type();
    } else {
      c = w.read_state<ColumnWriter>(kind, it.value_addr());
    }
    // The recorded cardinality reflects only the docs recorded so far, so a column with no value
    // for the last docs can still be Full. The final answer needs num_docs, and the same value
    // must go to the write call below.
    out.cardinality = effective_cardinality(c.cardinality, c.covered(), num_docs);
    Bytes log;
    // The operations live in the writer's arena and are gathered into one contiguous log before
    // being encoded.
    c.operations.read_to_end(w.arena(), log);
    ColumnWriteBuffers buffers;
    if (kind == W::kBool) {
      write_bool_column(out.cardinality, num_docs, log, buffers, out.bytes);
    } else {
      // Datetime columns come through here as well, with the type left at I64.
      write_numerical_column(out.cardinality, num_docs, out.type, log, buffers, out.bytes);
    }
    return out;
  }
  // ADD_FAILURE marks the test as failed but does not stop it, so the caller still needs a value
  // to go on with.
  ADD_FAILURE() << "no column " << name;
  return {};
}

// Opens column bytes as format version 2. num_docs must be the count the column was written for,
// because a full column whose values do not match it is refused. The error text is evaluated only
// when the check fails, so r.error() is not reached after a successful open.
template <typename T>
Column<T> open(const Bytes& bytes, uint32_t num_docs) {
  auto r = open_column<T>(OwnedBytes(bytes), 2, num_docs);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

// The codes sort as unsigned integers in the order of the numbers. An i64 has its sign bit
// flipped. A non-negative double has its sign bit set, and a negative one has all its bits
// inverted: -1.0 is 0xBFF0000000000000, and the complement of that is 0x400FFFFFFFFFFFFF.
TEST(ToSortableU64, MapsTheDocumentedValues) {
  EXPECT_EQ(to_sortable_u64(-1.0), 0x400FFFFFFFFFFFFFull);
  EXPECT_EQ(to_sortable_u64(1.0), 0xBFF0000000000000ull);
  EXPECT_EQ(to_sortable_u64(0.0), 0x8000000000000000ull);
  EXPECT_EQ(to_sortable_u64(-0.0), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(to_sortable_u64(2.5), 0xC004000000000000ull);
  EXPECT_EQ(to_sortable_u64(int64_t{-1}), 0x7FFFFFFFFFFFFFFFull);
  EXPECT_EQ(to_sortable_u64(int64_t{0}), 0x8000000000000000ull);
  EXPECT_EQ(to_sortable_u64(std::numeric_limits<int64_t>::min()), 0u);
  EXPECT_EQ(to_sortable_u64(std::numeric_limits<int64_t>::max()), UINT64_MAX);
  EXPECT_EQ(to_sortable_u64(true), 1u);
  for (const double x : {-1e300, -2.5, -0.0, 0.0, 1e-300, 7.0, double(INFINITY)}) {
    // Compares bits, not doubles, since -0.0 == 0.0 would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(f64_from_sortable(to_sortable_u64(x))), std::bit_cast<uint64_t>(x));
  }
}

TEST(NumericalColumn, AFullColumnIsTheByte00AndLength1) {
  W w;
  for (uint32_t d = 0; d < 3; ++d) ASSERT_TRUE(w.record_numerical(d, "n", NumericalValue::u64(d)).ok());
  const Written c = write_column(w, W::kNumerical, "n", 3);
  EXPECT_EQ(c.cardinality, Cardinality::Full);
  EXPECT_EQ(c.bytes.front(), 0x00);
  // The last four bytes hold the length, little-endian, of the index at the front of the column.
  // Here that index is just the 0x00 byte checked above.
  EXPECT_EQ(Bytes(c.bytes.end() - 4, c.bytes.end()), (Bytes{1, 0, 0, 0}));
}

// Docs 0 and 1 have values with no gap, so recording alone sees a full column. Only the count of 3
// docs shows that doc 2 has none, which turns the column Optional.
TEST(NumericalColumn, AFullColumnEndingBeforeTheLastDocIsWrittenOptional) {
  W w;
  ASSERT_TRUE(w.record_numerical(0, "n", NumericalValue::u64(1)).ok());
  ASSERT_TRUE(w.record_numerical(1, "n", NumericalValue::u64(2)).ok());
  const Written c = write_column(w, W::kNumerical, "n", 3);
  EXPECT_EQ(c.cardinality, Cardinality::Optional);
  const Column<int64_t> col = open<int64_t>(c.bytes, 3);
  std::optional<int64_t> out[3];
  const uint32_t docs[] = {0, 1, 2};
  col.first_values(docs, out);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], std::nullopt);
}

TEST(NumericalColumn, StoresTheSortableFormsOfItsType) {
  struct Row {
    std::vector<NumericalValue> values;
    std::vector<uint64_t> stored;
  };
  // The values of a row are first converted to the one type the column settles on. 5 and -5 both
  // fit an i64, so 5 is stored as 0x8000000000000005. UINT64_MAX with 3 gives a u64 column, stored
  // unmapped. -2 with 0.5 gives an f64 column, so -2 is stored as the code of the double -2.0.
  const Row rows[] = {
      {{NumericalValue::f64(-1.0), NumericalValue::f64(0.0), NumericalValue::f64(2.5)},
       {0x400FFFFFFFFFFFFFull, 0x8000000000000000ull, 0xC004000000000000ull}},
      {{NumericalValue::u64(5), NumericalValue::i64(-5)}, {0x8000000000000005ull, 0x7FFFFFFFFFFFFFFBull}},
      {{NumericalValue::u64(uint64_t{INT64_MAX}), NumericalValue::i64(-1)}, {UINT64_MAX, 0x7FFFFFFFFFFFFFFFull}},
      {{NumericalValue::u64(UINT64_MAX), NumericalValue::u64(3)}, {UINT64_MAX, 3}},
      {{NumericalValue::i64(-2), NumericalValue::f64(0.5)}, {to_sortable_u64(-2.0), to_sortable_u64(0.5)}},
  };
  for (const Row& r : rows) {
    W w;
    for (uint32_t d = 0; d < r.values.size(); ++d) ASSERT_TRUE(w.record_numerical(d, "n", r.values[d]).ok());
    const Written c = write_column(w, W::kNumerical, "n", static_cast<uint32_t>(r.values.size()));
    // Opening as uint64_t gives the stored codes as they are, whatever the column's type; opening
    // as int64_t would map them back.
    const Column<uint64_t> col = open<uint64_t>(c.bytes, static_cast<uint32_t>(r.values.size()));
    EXPECT_EQ(col.values().iter_vals(), r.stored);
  }
}

// Equal bytes mean that a column cannot tell by itself whether it holds datetimes or i64s. That
// has to come from outside, as the type code in a file's key does.
TEST(NumericalColumn, ADatetimeColumnHoldsTheBytesOfAnI64Column) {
  W w;
  const int64_t stamps[] = {-5, 1'700'000'000'000'000'000, 0};
  for (uint32_t d = 0; d < 3; ++d) {
    ASSERT_TRUE(w.record_datetime(d, "t", stamps[d]).ok());
    ASSERT_TRUE(w.record_numerical(d, "i", NumericalValue::i64(stamps[d])).ok());
  }
  EXPECT_EQ(write_column(w, W::kDateTime, "t", 3).bytes, write_column(w, W::kNumerical, "i", 3).bytes);
}

// Doc 1 owns row 0 and doc 4 owns rows 1 and 2. The first value of doc 4 is therefore 9, the first
// recorded and not the smallest. Docs 0 and 5 check the empty docs before and after those with
// values.
TEST(NumericalColumn, FirstValuesOfAMultivaluedColumnIsEachDocsFirstValue) {
  W w;
  ASSERT_TRUE(w.record_numerical(1, "n", NumericalValue::u64(3)).ok());
  ASSERT_TRUE(w.record_numerical(4, "n", NumericalValue::u64(9)).ok());
  ASSERT_TRUE(w.record_numerical(4, "n", NumericalValue::u64(2)).ok());
  const Written c = write_column(w, W::kNumerical, "n", 6);
  ASSERT_EQ(c.cardinality, Cardinality::Multivalued);
  const Column<int64_t> col = open<int64_t>(c.bytes, 6);
  const uint32_t docs[] = {0, 1, 4, 5};
  std::optional<int64_t> out[4];
  col.first_values(docs, out);
  EXPECT_EQ(out[0], std::nullopt);
  EXPECT_EQ(out[1], 3);
  EXPECT_EQ(out[2], 9);
  EXPECT_EQ(out[3], std::nullopt);
  EXPECT_EQ(col.values_for_doc(4), (std::vector<int64_t>{9, 2}));
}

// Random documents recorded, written, opened and read by every route
// against what was recorded.
TEST(NumericalColumnModel, RandomTypedDocumentsReadBackAsRecorded) {
  const uint64_t seed = kavro::test::test_seed();
  // Adds the seed to each failure message, since a failing round can be repeated only with the
  // same sequence of draws.
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const size_t rounds = kavro::test::sanitized_steps(40);
  for (size_t round = 0; round < rounds; ++round) {
    // Rounds 0, 4, 8 and so on draw from 1 to 20000 docs, the others from 1 to 300, so there is at
    // least one doc.
    const uint32_t num_docs = static_cast<uint32_t>(1 + rng() % (round % 4 == 0 ? 20000 : 300));
    const int density = static_cast<int>(rng() % 4);  // sparse to dense
    W w;
    // The models hold only docs that got a value, so a doc missing from them must read back as
    // empty.
    std::map<std::string, std::map<uint32_t, std::vector<NumericalValue>>> numbers;
    std::map<uint32_t, std::vector<bool>> bools;
    std::map<uint32_t, std::vector<int64_t>> stamps;
    // Kind 0 gives i64s at the top of their range, 1 gives zero or negative i64s, 2 small u64s, 3
    // u64s too large for an i64, and 4 doubles with both zeros, NaN and an infinity. No integer
    // type holds both a negative and a value of kind 3, so "mixed" can end up as F64.
    const auto value = [&](int kind) {
      switch (kind) {
        case 0: return NumericalValue::i64(INT64_MAX - static_cast<int64_t>(rng() % 3));
        case 1: return NumericalValue::i64(-static_cast<int64_t>(rng() % 1000));
        case 2: return NumericalValue::u64(rng() % 100);
        case 3: return NumericalValue::u64(UINT64_MAX - rng() % 5);
        default: {
          const double specials[] = {-0.0, 0.0, NAN, -1.5, 1e300, -INFINITY};
          return NumericalValue::f64(specials[rng() % 6]);
        }
      }
    };
    // Each name takes values of one or two kinds.
    const std::pair<std::string, std::vector<int>> names[] = {
        {"near_max", {0, 2}}, {"neg", {1, 2}}, {"big_u", {2, 3}}, {"mixed", {1, 3}}, {"floats", {4, 1}}};
    for (uint32_t d = 0; d < num_docs; ++d) {
      for (const auto& [name, kinds] : names) {
        // The draw is 0 to 3, so density 0 gives a value to about one doc in four and density 3 to
        // each doc.
        if (rng() % 4 > static_cast<uint64_t>(density)) continue;
        // About one in eight of the docs that get a value gets two, which is what makes a column
        // multivalued.
        const int n = rng() % 8 == 0 ? 2 : 1;
        for (int i = 0; i < n; ++i) {
          const NumericalValue v = value(kinds[rng() % kinds.size()]);
          ASSERT_TRUE(w.record_numerical(d, name, v).ok());
          numbers[name][d].push_back(v);
        }
      }
      if (rng() % 3 == 0) {
        const bool b = rng() % 2;
        ASSERT_TRUE(w.record_bool(d, "b", b).ok());
        bools[d].push_back(b);
      }
      if (rng() % 2 == 0) {
        const int64_t t = static_cast<int64_t>(rng());
        ASSERT_TRUE(w.record_datetime(d, "t", t).ok());
        stamps[d].push_back(t);
      }
    }
    for (const auto& [name, docs] : numbers) {
      const Written c = write_column(w, W::kNumerical, name, num_docs);
      // Opened as u64 so that codes are compared: a NaN is not equal to itself as a double, but
      // its code is.
      const Column<uint64_t> col = open<uint64_t>(c.bytes, num_docs);
      std::vector<uint32_t> all(num_docs);
      for (uint32_t d = 0; d < num_docs; ++d) all[d] = d;
      std::vector<std::optional<uint64_t>> firsts(num_docs);
      col.first_values(all, firsts);
      for (uint32_t d = 0; d < num_docs; ++d) {
        std::vector<uint64_t> want;
        if (const auto it = docs.find(d); it != docs.end()) {
          for (const NumericalValue& v : it->second) {
            // Repeats the conversion to the column's type that serialisation must have made. In an
            // I64 column a small u64 has the same bits as the equal i64, so the cast loses
            // nothing.
            switch (c.type) {
              case NumericalType::I64: want.push_back(to_sortable_u64(static_cast<int64_t>(v.bits))); break;
              case NumericalType::U64: want.push_back(v.bits); break;
              case NumericalType::F64:
                // An integer must be read by its own type before it becomes a double: the bits of
                // i64 -1 taken as a u64 would give about 1.8e19.
                want.push_back(to_sortable_u64(v.type == NumericalType::F64 ? std::bit_cast<double>(v.bits)
                                               : v.type == NumericalType::I64 ? double(int64_t(v.bits))
                                                                             : double(v.bits)));
                break;
            }
          }
        }
        ASSERT_EQ(col.values_for_doc(d), want) << name << " doc " << d;
        ASSERT_EQ(firsts[d], want.empty() ? std::nullopt : std::optional<uint64_t>(want[0])) << name << " doc " << d;
      }
      // All values these two names can draw fit an i64, so the type is certain. For the others it
      // depends on the draws.
      if (name == "near_max" || name == "neg") {
        EXPECT_EQ(c.type, NumericalType::I64) << name;
      }
    }
    // With no bool recorded the map has no column "b", and write_column would fail the test.
    if (!bools.empty()) {
      const Column<bool> col = open<bool>(write_column(w, W::kBool, "b", num_docs).bytes, num_docs);
      for (uint32_t d = 0; d < num_docs; ++d) {
        const auto it = bools.find(d);
        ASSERT_EQ(col.values_for_doc(d), it == bools.end() ? std::vector<bool>{} : it->second);
      }
    }
    if (!stamps.empty()) {
      const Column<DateTime> col = open<DateTime>(write_column(w, W::kDateTime, "t", num_docs).bytes, num_docs);
      for (uint32_t d = 0; d < num_docs; ++d) {
        std::vector<DateTime> want;
        if (const auto it = stamps.find(d); it != stamps.end()) {
          for (const int64_t t : it->second) want.push_back({t});
        }
        ASSERT_EQ(col.values_for_doc(d), want);
      }
    }
  }
}

TEST(NumericalColumnDamage, RefusesColumnsWhoseLengthsOrRowsDoNotHoldTogether) {
  W w;
  for (uint32_t d = 0; d < 10; d += 2) ASSERT_TRUE(w.record_numerical(d, "n", NumericalValue::u64(d)).ok());
  const Bytes good = write_column(w, W::kNumerical, "n", 10).bytes;
  // The undamaged column has to open, or the refusals below would prove nothing about the damage.
  ASSERT_TRUE(open_column<uint64_t>(OwnedBytes(good), 2, 10).ok());
  Bytes index_past = good;
  // Changes the lowest byte of the index length, which then claims at least 255 bytes of index.
  index_past[good.size() - 4] = 0xFF;
  W w4;
  for (uint32_t d = 0; d < 8; d += 2) ASSERT_TRUE(w4.record_numerical(d, "n", NumericalValue::u64(d)).ok());
  const Bytes four = write_column(w4, W::kNumerical, "n", 10).bytes;
  // Index of `good` (5 docs) with the values of `four` (4 values).
  uint32_t good_index_len;
  std::memcpy(&good_index_len, good.data() + good.size() - 4, 4);
  uint32_t four_index_len;
  std::memcpy(&four_index_len, four.data() + four.size() - 4, 4);
  // Joins the index of one column to the values of the other. The closing length must be the one
  // from good, because it tells the reader where the index ends and the values begin.
  Bytes mixed(good.begin(), good.begin() + good_index_len);
  mixed.insert(mixed.end(), four.begin() + four_index_len, four.end() - 4);
  mixed.insert(mixed.end(), good.end() - 4, good.end());
  // A full column of 3 values in a segment of 5 docs.
  W full;
  for (uint32_t d = 0; d < 3; ++d) ASSERT_TRUE(full.record_numerical(d, "n", NumericalValue::u64(d)).ok());
  // The index of a full column names no docs, so the mismatch shows only in the counts: 3 values
  // against 5 docs.
  const Bytes full3 = write_column(full, W::kNumerical, "n", 3).bytes;
  const std::pair<const char*, std::pair<Bytes, uint32_t>> rows[] = {
      {"three bytes", {{0, 0, 0}, 10}},
      {"index length past the bytes", {index_past, 10}},
      {"fewer values than docs with values", {mixed, 10}},
      {"a full column shorter than the segment", {full3, 5}},
  };
  for (const auto& [what, input] : rows) {
    auto r = open_column<uint64_t>(OwnedBytes(input.first), 2, input.second);
    ASSERT_FALSE(r.ok()) << what;
    EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidData)) << what;
  }
}

}  // namespace
}  // namespace skarvel::columnar

namespace skarvel::columnar {
namespace {

// Columns of over a million rows: default build only (asan_skip's Volume).
TEST(ColumnVolume, AFullColumnOfTwoMillionRowsReadsBackInBatches) {
  std::mt19937_64 rng(kavro::test::test_seed());
  const uint32_t n = 2'000'000;
  W w;
  std::vector<uint64_t> want(n);
  for (uint32_t d = 0; d < n; ++d) {
    // Values climb by one every three docs with a jitter of 0 to 6, so doc 3000 gets 1'700'001'000
    // plus its jitter and neighbours may still go down.
    want[d] = 1'700'000'000 + d / 3 + rng() % 7;
    ASSERT_TRUE(w.record_numerical(d, "created_at", NumericalValue::u64(want[d])).ok());
  }
  const Written c = write_column(w, W::kNumerical, "created_at", n);
  const Column<int64_t> col = open<int64_t>(c.bytes, n);
  std::vector<uint32_t> docs(4096);
  std::vector<std::optional<int64_t>> out(docs.size());
  for (uint32_t first = 0; first < n; first += static_cast<uint32_t>(docs.size())) {
    // 2'000'000 is not a multiple of 4096: after 488 full batches the last one has 1152 docs.
    const size_t len = std::min<size_t>(docs.size(), n - first);
    for (size_t i = 0; i < len; ++i) docs[i] = first + static_cast<uint32_t>(i);
    // Cleared so that a slot first_values leaves unwritten cannot pass with a value from the batch
    // before.
    std::fill(out.begin(), out.end(), std::nullopt);
    col.first_values(std::span(docs).first(len), out);
    for (size_t i = 0; i < len; ++i) ASSERT_EQ(out[i], static_cast<int64_t>(want[first + i])) << first + i;
  }
}

TEST(ColumnVolume, AnOptionalIndexOfThreeMillionDocsRanksEveryDoc) {
  std::mt19937_64 rng(kavro::test::test_seed());
  const uint32_t n = 3'000'000;
  std::vector<uint32_t> docs;
  for (uint32_t d = 0; d < n; ++d) {
    const uint32_t block = d >> 16;
    // Blocks of 65536 docs take turns at being dense, sparse and almost empty: about 32768 docs,
    // about 1311, and mostly none. Ranks must carry over correctly between blocks of such
    // different sizes.
    const uint64_t every = block % 3 == 0 ? 2 : block % 3 == 1 ? 50 : 1'000'000;
    if (rng() % every == 0) docs.push_back(d);
  }
  std::vector<uint8_t> bytes;
  write_optional_index(docs, n, bytes);
  auto index = OptionalIndex::open(OwnedBytes(bytes));
  ASSERT_TRUE(index.ok());
  // Counts the indexed docs below d, which is what rank(d) must return whether or not d is
  // indexed. With docs 2 and 5, rank(3) and rank(5) are both 1, while rank_if_exists(3) is nullopt
  // and rank_if_exists(5) is 1.
  size_t next = 0;
  for (uint32_t d = 0; d < n; ++d) {
    const bool in = next < docs.size() && docs[next] == d;
    ASSERT_EQ(index->rank_if_exists(d), in ? std::optional<uint32_t>(static_cast<uint32_t>(next)) : std::nullopt) << d;
    ASSERT_EQ(index->rank(d), next);
    if (in) ++next;
  }
  EXPECT_EQ(index->docs(), docs);
}

}  // namespace
}  // namespace skarvel::columnar
