/*
 * Checks what a ColumnarWriter holds after recording and before serialisation: a log of operations
 * for each column and the state kept beside it. Tests of recording put in a few values, fetch
 * state and log through column_of, and compare the log byte for byte. The ColumnOperation tests
 * cover the encoding those logs are made of, in both directions. Death tests pin the checks that
 * stop the program, while a value that is too long comes back as an error.
 */
#include "skarvel-columnar/writer/column_writers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "skarvel-columnar/column_operation.h"

namespace skarvel::columnar {
namespace {

using Bytes = std::vector<uint8_t>;
using W = ColumnarWriter;

// The state and log of one column of a writer's map.
template <typename V>
std::pair<V, Bytes> column_of(const W& w, W::MapKind kind, std::string_view name) {
  SharedArenaHashMap::Iter it = w.map(kind).iter();
  while (it.next()) {
    if (std::string_view(reinterpret_cast<const char*>(it.key().data()), it.key().size()) != name) continue;
    const V v = w.read_state<V>(kind, it.value_addr());
    // A plain ColumnWriter is the column itself; the numerical and string states wrap one in a
    // member. if constexpr discards the other branch, so v.column need not exist for each V. The
    // explicit return type makes c refer into v and not to a copy.
    const ColumnWriter& c = [&]() -> const ColumnWriter& {
      if constexpr (std::is_same_v<V, ColumnWriter>) return v; else return v.column;
    }();
    Bytes log;
    c.operations.read_to_end(w.arena(), log);
    return {v, log};
  }
  ADD_FAILURE() << "no column " << name;
  return {};
}

// The first byte is the payload length, with 0x40 added for a value and nothing added for a new
// doc. Integers are little-endian without their high zero bytes: 300 is 0x012C, hence 2C 01, and 0
// needs no payload. A numerical payload starts with a type byte, 0 for i64, 1 for u64 and 2 for
// f64. An i64 is zigzag-coded, so -1 becomes 1, and an f64 keeps all eight bytes.
TEST(ColumnOperation, EncodesTheLogBytesOfEachKind) {
  struct Row {
    OperationBytes op;
    Bytes want;
  };
  const uint8_t ip[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4};
  const Row rows[] = {
      {encode_new_doc(0), {0x00}},
      {encode_new_doc(5), {0x01, 0x05}},
      {encode_new_doc(300), {0x02, 0x2C, 0x01}},
      {encode_new_doc(256), {0x02, 0x00, 0x01}},
      {encode_new_doc(0xFFFFFFFF), {0x04, 0xFF, 0xFF, 0xFF, 0xFF}},
      {encode_numerical(NumericalValue::u64(0)), {0x41, 0x01}},
      {encode_numerical(NumericalValue::i64(0)), {0x41, 0x00}},
      {encode_numerical(NumericalValue::i64(-1)), {0x42, 0x00, 0x01}},
      {encode_numerical(NumericalValue::i64(std::numeric_limits<int64_t>::min())),
       {0x49, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {encode_numerical(NumericalValue::f64(0.0)), {0x49, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}},
      {encode_bool(true), {0x41, 0x01}},
      {encode_bool(false), {0x41, 0x00}},
      {encode_term_id(0), {0x40}},
      {encode_term_id(300), {0x42, 0x2C, 0x01}},
      {encode_ip(ip), {0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}},
  };
  for (const Row& r : rows) EXPECT_EQ(Bytes(r.op.span().begin(), r.op.span().end()), r.want);
}

TEST(ColumnOperation, DecodesWhatItEncodes) {
  Bytes log;
  const auto add = [&](OperationBytes op) { log.insert(log.end(), op.span().begin(), op.span().end()); };
  // The extremes of both integer types need the longest payloads, while u64 zero is the shortest
  // numerical one, with a type byte alone.
  const NumericalValue values[] = {NumericalValue::i64(-1), NumericalValue::i64(std::numeric_limits<int64_t>::min()),
                                   NumericalValue::i64(std::numeric_limits<int64_t>::max()),
                                   NumericalValue::u64(std::numeric_limits<uint64_t>::max()),
                                   NumericalValue::f64(-0.0), NumericalValue::u64(0)};
  add(encode_new_doc(0));
  for (const NumericalValue& v : values) add(encode_numerical(v));
  add(encode_new_doc(70000));
  ColumnOpReader r(log);
  auto op = r.next_numerical();
  ASSERT_TRUE(op && op->new_doc);
  EXPECT_EQ(op->doc, 0u);
  // The length of each operation comes from its first byte, so one misread length would put the
  // rest out of step. The new doc after the values would then fail to appear.
  for (const NumericalValue& v : values) {
    op = r.next_numerical();
    ASSERT_TRUE(op && !op->new_doc);
    EXPECT_EQ(op->value, v);
  }
  op = r.next_numerical();
  ASSERT_TRUE(op && op->new_doc);
  EXPECT_EQ(op->doc, 70000u);
  // The end of the log is reported as an empty optional and is not an error.
  EXPECT_FALSE(r.next_numerical());
}

TEST(ColumnOperationDeathTest, AMetadataByteWithBit7StopsTheProgram) {
  // New docs and values use only the bits below bit 7, so a byte with it set cannot start an
  // operation.
  const Bytes log = {0x80};
  EXPECT_DEATH(ColumnOpReader(log).next(), "Invalid op metadata byte");
  // 0x43 promises three payload bytes but one follows. A log cut short stops the program instead
  // of giving a partial value.
  const Bytes short_log = {0x43, 0x01};
  EXPECT_DEATH(ColumnOpReader(short_log).next(), "mid > len");
}

// Docs 0 to 4 were passed over, which is enough to make the column Optional at its first value. In
// the log, 01 05 is new doc 5 and 41 01 is the u64 zero.
TEST(ColumnarWriterRecording, AColumnWhoseFirstValueIsAtDoc5IsOptional) {
  W w;
  ASSERT_TRUE(w.record_numerical(5, "n", NumericalValue::u64(0)).ok());
  const auto [state, log] = column_of<NumericalColumnWriter>(w, W::kNumerical, "n");
  EXPECT_EQ(state.column.cardinality, Cardinality::Optional);
  EXPECT_EQ(log, (Bytes{0x01, 0x05, 0x41, 0x01}));
}

TEST(ColumnarWriterRecording, TwoValuesOfOneDocWriteOneNewDocAndMakeTheColumnMultivalued) {
  W w;
  // Docs 0 to 6 have one value each, so only the second value at doc 7 can make the column
  // Multivalued.
  for (uint32_t d = 0; d < 7; ++d) ASSERT_TRUE(w.record_numerical(d, "n", NumericalValue::i64(1)).ok());
  ASSERT_TRUE(w.record_numerical(7, "n", NumericalValue::i64(-1)).ok());
  ASSERT_TRUE(w.record_numerical(7, "n", NumericalValue::i64(0)).ok());
  const auto [state, log] = column_of<NumericalColumnWriter>(w, W::kNumerical, "n");
  EXPECT_EQ(state.column.cardinality, Cardinality::Multivalued);
  // 01 07 opens doc 7, 42 00 01 is the i64 -1 and 41 00 the i64 0. Two values in a row with no new
  // doc between them belong to the same doc.
  const Bytes tail(log.end() - 7, log.end());
  EXPECT_EQ(tail, (Bytes{0x01, 0x07, 0x42, 0x00, 0x01, 0x41, 0x00}));
}

TEST(ColumnarWriterRecording, ABoolColumnLogsNewDocsAndValueBytes) {
  W w;
  ASSERT_TRUE(w.record_bool(0, "b", true).ok());
  ASSERT_TRUE(w.record_bool(1, "b", false).ok());
  const auto [state, log] = column_of<ColumnWriter>(w, W::kBool, "b");
  EXPECT_EQ(state.cardinality, Cardinality::Full);
  // Bit 6 is what separates the pairs: 01 01 is new doc 1, while 41 01 is the value true.
  EXPECT_EQ(log, (Bytes{0x00, 0x41, 0x01, 0x01, 0x01, 0x41, 0x00}));
}

TEST(ColumnarWriterRecording, ADatetimeIsLoggedAsAnI64) {
  W w;
  ASSERT_TRUE(w.record_datetime(0, "t", -1).ok());
  EXPECT_EQ((column_of<ColumnWriter>(w, W::kDateTime, "t").second), (Bytes{0x00, 0x42, 0x00, 0x01}));
}

// Docs may not go down within a column. Recording the same doc again is allowed, as that is how it
// gets a second value.
TEST(ColumnarWriterDeathTest, ADocBelowTheColumnsLastDocStopsTheProgram) {
  W w;
  ASSERT_TRUE(w.record_numerical(4, "n", NumericalValue::u64(1)).ok());
  EXPECT_DEATH((void)w.record_numerical(3, "n", NumericalValue::u64(1)), "below the column's last doc");
}

// Type inference: the type serialisation gives a column after these values.
TEST(ColumnarWriterRecording, InfersTheNumericalTypeOfAColumnFromItsValues) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Row {
    std::vector<NumericalValue> values;
    NumericalType want;
  };
  // I64 is chosen while all the values fit it, then U64, and F64 takes what is left. The edge is
  // INT64_MAX: given as a u64 it still fits an i64, one more rules I64 out, and a -1 beside that
  // rules out U64 too. No values at all give I64, and one f64 gives F64 even when it is a whole
  // number.
  const Row rows[] = {
      {{}, NumericalType::I64},
      {{NumericalValue::u64(5)}, NumericalType::I64},
      {{NumericalValue::i64(-5)}, NumericalType::I64},
      {{NumericalValue::u64(uint64_t(kMax) - 1)}, NumericalType::I64},
      {{NumericalValue::u64(uint64_t(kMax))}, NumericalType::I64},
      {{NumericalValue::u64(uint64_t(kMax)), NumericalValue::i64(-1)}, NumericalType::I64},
      {{NumericalValue::u64(uint64_t(kMax) + 1)}, NumericalType::U64},
      {{NumericalValue::u64(uint64_t(kMax) + 1), NumericalValue::i64(-1)}, NumericalType::F64},
      {{NumericalValue::i64(-1), NumericalValue::u64(std::numeric_limits<uint64_t>::max())}, NumericalType::F64},
      {{NumericalValue::u64(1), NumericalValue::f64(1.5)}, NumericalType::F64},
      {{NumericalValue::f64(0.0)}, NumericalType::F64},
  };
  for (const Row& r : rows) {
    CompatibleNumericalTypes t;
    for (const NumericalValue& v : r.values) t.accept(v);
    EXPECT_EQ(t.to_numerical_type(), r.want) << r.values.size();
  }
}

TEST(ColumnarWriterRecording, AForcedColumnKeepsItsTypeWhateverItsValues) {
  W w;
  ASSERT_TRUE(w.force_numerical_type("n", NumericalType::U64).ok());
  ASSERT_TRUE(w.record_numerical(0, "n", NumericalValue::u64(3)).ok());
  const auto [state, log] = column_of<NumericalColumnWriter>(w, W::kNumerical, "n");
  EXPECT_EQ(state.types.to_numerical_type(), NumericalType::U64);
  // The value 3 would fit an i64 and the flag still says so, but a forced type takes precedence
  // over what the values allow.
  EXPECT_TRUE(state.types.fits_i64);
  EXPECT_FALSE(state.types.is_type_accepted(NumericalType::I64));
}

TEST(ColumnarWriterDeathTest, ForcingATypeTheColumnRefusesStopsTheProgram) {
  W w;
  // -3 has already ruled out U64, so a type forced after recording is checked against the values
  // already there.
  ASSERT_TRUE(w.record_numerical(0, "n", NumericalValue::i64(-3)).ok());
  EXPECT_DEATH((void)w.force_numerical_type("n", NumericalType::U64), "is_type_accepted");
}

// Each column has its own dictionary, with ids counted from 0: the empty string is id 1 in "s" and
// id 0 in "t". Id 0 is logged as a bare 0x40. The order of docs is also kept per column, so doc 0
// of "t" may follow doc 3 of "s".
TEST(ColumnarWriterRecording, StringsGetIdsInOrderOfFirstAppearancePerColumn) {
  W w;
  ASSERT_TRUE(w.record_str(0, "s", "b").ok());
  ASSERT_TRUE(w.record_str(3, "s", "b").ok());
  ASSERT_TRUE(w.record_str(3, "s", "").ok());
  ASSERT_TRUE(w.record_str(0, "t", "").ok());
  const auto [s, slog] = column_of<StrOrBytesColumnWriter>(w, W::kStr, "s");
  const auto [t, tlog] = column_of<StrOrBytesColumnWriter>(w, W::kStr, "t");
  EXPECT_EQ(slog, (Bytes{0x00, 0x40, 0x01, 0x03, 0x40, 0x41, 0x01}));
  EXPECT_EQ(tlog, (Bytes{0x00, 0x40}));
  EXPECT_NE(s.dictionary_id, t.dictionary_id);
  EXPECT_EQ(w.dictionaries()[s.dictionary_id].num_terms(), 2u);
  EXPECT_EQ(w.dictionaries()[t.dictionary_id].num_terms(), 1u);
}

TEST(ColumnarWriterRecording, LongValuesSharingTheirFirst65535BytesGetTwoIds) {
  W w;
  // The two values differ only in their last byte, so a dictionary that looked at just the first
  // 65535 bytes would give both id 0.
  std::string a(70000, 'x');
  std::string b = a;
  b.back() = 'y';
  ASSERT_TRUE(w.record_bytes(0, "b", std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size())).ok());
  ASSERT_TRUE(w.record_bytes(1, "b", std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())).ok());
  const auto [state, log] = column_of<StrOrBytesColumnWriter>(w, W::kBytes, "b");
  EXPECT_EQ(log, (Bytes{0x00, 0x40, 0x01, 0x01, 0x41, 0x01}));
  size_t longest = 0;
  w.dictionaries()[state.dictionary_id].for_each(w.arena(), [&](std::span<const uint8_t> k, uint32_t) {
    longest = std::max(longest, k.size());
  });
  // Shows that the terms are kept whole and not cut to a shorter key.
  EXPECT_EQ(longest, 70000u);
}

TEST(ColumnarWriterRecording, AValueTooLongForAnArenaPageIsRefusedAndRecordsNothing) {
  W w;
  const std::string huge(2 << 20, 'z');
  ASSERT_TRUE(w.record_str(0, "s", "a").ok());
  const Result<void> r = w.record_str(1, "s", huge);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
  // The log still ends with doc 0 and its id. Had the new doc been logged before the refusal, 01
  // 01 would follow.
  EXPECT_EQ((column_of<StrOrBytesColumnWriter>(w, W::kStr, "s").second), (Bytes{0x00, 0x40}));
}

TEST(ColumnarWriterRecording, RecordColumnTypeMakesEmptyColumns) {
  W w;
  ASSERT_TRUE(w.record_column_type("f", ColumnType::Str, true).ok());
  ASSERT_TRUE(w.record_column_type("d", ColumnType::DateTime, false).ok());
  ASSERT_TRUE(w.record_column_type("u", ColumnType::U64, false).ok());
  const auto [f, flog] = column_of<StrOrBytesColumnWriter>(w, W::kStr, "f");
  EXPECT_TRUE(f.sort_values_in_doc);
  EXPECT_TRUE(flog.empty());
  EXPECT_EQ(w.map(W::kDateTime).len(), 1u);
  const auto [u, ulog] = column_of<NumericalColumnWriter>(w, W::kNumerical, "u");
  // Without values, inference would give I64, so the requested U64 has to be forced to survive.
  EXPECT_TRUE(u.types.forced);
  EXPECT_GT(w.mem_usage(), 7u << 20);  // seven arenas of one page each
}

}  // namespace
}  // namespace skarvel::columnar
