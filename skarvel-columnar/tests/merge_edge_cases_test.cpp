// The edges of the writer's operation log, of merged column indexes and
// values, of the compact-space codec and of the term merger, each as a
// table. Rows that other tests already hold are named in a comment beside
// the table instead of repeated.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel-columnar/column_operation.h"
#include "skarvel-columnar/column_values/u128_based/ip_column.h"
#include "skarvel-columnar/merge/merged_values.h"
#include "skarvel-columnar/merge/term_merger.h"
#include "skarvel-columnar/tests/merge_fixtures.h"
#include "skarvel-common/vint.h"

namespace skarvel::columnar::test {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- The operation log ----

// ColumnOperation.EncodesTheLogBytesOfEachKind holds the encodings of doc 0
// and 256, U64 0, I64 -1 and 0, F64 0.0 and term id 0; DecodesWhatItEncodes
// the round trip of numbers and the end after the last operation.
TEST(ColumnOperationEdges, TheFormatsBytesDecodeToTheirOperationsAndEndAfterTheLast) {
  struct Row {
    const char* what;
    Bytes log;
    bool numerical;  // else a term-id column
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"doc 0 is the single byte 0", {0}, true, {"doc 0"}},
      {"doc 256 is 2, 0, 1", {2, 0, 1}, true, {"doc 256"}},
      {"U64 0 is 65, 1", {65, 1}, true, {"u64 0"}},
      {"I64 -1 is 66, 0, 1", {66, 0, 1}, true, {"i64 -1"}},
      {"I64 0 is 65, 0", {65, 0}, true, {"i64 0"}},
      {"missing high bytes read as 0", {0, 67, 1, 0xFF, 0x01}, true, {"doc 0", "u64 511"}},
      {"term id 0 is metadata 64 alone", {0, 64, 64, 1, 1, 64}, false, {"doc 0", "term 0", "term 0", "doc 1", "term 0"}},
      {"a term id of four bytes", {1, 9, 68, 0x78, 0x56, 0x34, 0x12}, false, {"doc 9", "term 305419896"}},
      {"no bytes: the column has no operations", {}, true, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ColumnOpReader reader(r.log);
    std::vector<std::string> got;
    while (true) {
      if (r.numerical) {
        const auto op = reader.next_numerical();
        if (!op) break;
        if (op->new_doc) {
          got.push_back(fmt::format("doc {}", op->doc));
        } else if (op->value.type == NumericalType::I64) {
          got.push_back(fmt::format("i64 {}", static_cast<int64_t>(op->value.bits)));
        } else {
          got.push_back(fmt::format("{} {}", op->value.type == NumericalType::U64 ? "u64" : "f64", op->value.bits));
        }
      } else {
        const auto op = reader.next_term_id();
        if (!op) break;
        got.push_back(op->new_doc ? fmt::format("doc {}", op->doc) : fmt::format("term {}", op->value));
      }
    }
    EXPECT_EQ(got, r.want);
    EXPECT_TRUE(reader.done());
  }
}

TEST(ColumnOperationEdges, AnF64ValueAlwaysCarriesNinePayloadBytes) {
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -1.5,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
  for (const double v : values) {
    SCOPED_TRACE(v);
    const OperationBytes op = encode_numerical(NumericalValue::f64(v));
    ASSERT_EQ(op.len, 10);
    EXPECT_EQ(op.bytes[0], 0x49);  // a value, L = 9
    EXPECT_EQ(op.bytes[1], 2);     // F64
    ColumnOpReader reader(op.span());
    const auto back = reader.next_numerical();
    ASSERT_TRUE(back && !back->new_doc);
    EXPECT_EQ(back->value.type, NumericalType::F64);
    EXPECT_EQ(back->value.bits, std::bit_cast<uint64_t>(v));
    EXPECT_FALSE(reader.next_numerical());
  }
}

// SortedDictionary.OrdinalsFollowTheByteOrderOfTheValues and
// DictionaryColumnOrdinals ("full b, a, b") hold the mapping [1, 0] of the
// dictionary writer; here it goes through the recording writer and a file.
TEST(ColumnOperationEdges, TermsFirstSeenAsBThenAHaveIds0And1AndOrdinals1And0) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_str(0, "x", "b").ok());
  ASSERT_TRUE(w.record_str(1, "x", "a").ok());
  ASSERT_TRUE(w.record_str(2, "x", "b").ok());
  SharedArenaHashMap::Iter it = w.map(ColumnarWriter::kStr).iter();
  ASSERT_TRUE(it.next());
  Bytes log;
  w.read_state<StrOrBytesColumnWriter>(ColumnarWriter::kStr, it.value_addr()).column.operations.read_to_end(w.arena(), log);
  EXPECT_EQ(log, (Bytes{0x00, 0x40, 0x01, 0x01, 0x41, 0x01, 0x01, 0x02, 0x40}));  // ids 0, 1, 0

  const DynamicColumn c = DynamicColumn::open(open_file(serialize(w, 3)).read_columns("x").value()[0]).value();
  const DictionaryColumn& dict = std::get<DictionaryColumn>(c.column());
  std::vector<uint64_t> ords;
  for (uint32_t d = 0; d < 3; ++d) ords.push_back(dict.term_ord_column().values_for_doc(d).at(0));
  EXPECT_EQ(ords, (std::vector<uint64_t>{1, 0, 1}));
  std::string key;
  ASSERT_TRUE(dict.ord_to_bytes(0, key).value());
  EXPECT_EQ(key, "a");
}

// ---- Merged column indexes ----

// A version-1 multivalued index: code 2, then the start rows themselves,
// one per doc and one more.
ColumnIndex version1_index(const std::vector<uint64_t>& starts) {
  Bytes bytes = {2};
  EXPECT_TRUE(write_u64_values(starts, kStartOffsetCodecs, bytes).ok());
  auto index = ColumnIndex::open(OwnedBytes(bytes), 1);
  EXPECT_TRUE(index.ok()) << index.error().to_string();
  return std::move(index).value();
}

// ColumnarMerge.MergedIndexesTakeTheLargestKindTheLiveDocsRequire holds the
// cardinality rows of the stacked and shuffled orders (a full column beside
// one without it, two inputs without rows, optional and multivalued columns
// whose deleted docs lowered their kind, full and multivalued stacked with
// offsets [0, 1, 2, 4, 7]). Here: the merged row count, the version-1 form
// in both orders beside its version-2 twin, and inputs beyond the alive sets.
TEST(MergedColumnIndexEdges, BothMultivaluedFormsMergeAlikeInEitherOrder) {
  const Bytes full2 = counts_file({1, 1});
  const Bytes multi_v2 = counts_file({2, 0, 3});
  const ColumnIndex v1 = version1_index({0, 2, 2, 5});
  ASSERT_TRUE(v1.is_version1());
  struct Row {
    const char* what;
    std::vector<ColumnIndex> inputs;
    std::vector<uint32_t> counts;
    std::vector<OldRow> old_rows;  // empty: stacked
    Cardinality want;
    uint32_t num_docs;
    std::vector<uint32_t> docs;
    std::vector<uint32_t> starts;
  };
  const std::vector<OldRow> shuffled = {{1, 2}, {0, 0}, {1, 1}, {1, 0}, {0, 1}};
  const std::vector<Row> rows = {
      {"a full column of 3 rows beside 2 rows without it", {index_of_file(counts_file({1, 1, 1})), ColumnIndex::empty(2)},
       {3, 2}, {}, Cardinality::Optional, 5, {0, 1, 2}, {}},
      {"stacked, version 2", {index_of_file(full2), index_of_file(multi_v2)}, {2, 3}, {}, Cardinality::Multivalued, 5,
       {0, 1, 2, 4}, {0, 1, 2, 4, 7}},
      {"stacked, version 1", {index_of_file(full2), v1}, {2, 3}, {}, Cardinality::Multivalued, 5, {0, 1, 2, 4},
       {0, 1, 2, 4, 7}},
      {"shuffled, version 2", {index_of_file(full2), index_of_file(multi_v2)}, {2, 3}, shuffled,
       Cardinality::Multivalued, 5, {0, 1, 3, 4}, {0, 3, 4, 6, 7}},
      {"shuffled, version 1", {index_of_file(full2), v1}, {2, 3}, shuffled, Cardinality::Multivalued, 5,
       {0, 1, 3, 4}, {0, 3, 4, 6, 7}},
      {"shuffled, an optional input skipped whole", {index_of_file(counts_file({1, 0})), index_of_file(full2)}, {2, 2},
       {{1, 1}, {1, 0}}, Cardinality::Optional, 2, {0, 1}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // No alive sets: every input keeps its stored kind.
    const MergeOrder order = r.old_rows.empty()
                                 ? MergeOrder::stacked(r.counts)
                                 : MergeOrder::shuffled(r.old_rows, std::vector<const ReadOnlyBitSet*>(r.inputs.size()));
    const MergedIndex merged = merge_column_index(r.inputs, order);
    EXPECT_EQ(merged.cardinality, r.want);
    EXPECT_EQ(merged.num_docs, r.num_docs);
    EXPECT_EQ(merged.docs, r.docs);
    EXPECT_EQ(merged.starts, r.starts);
  }
}

TEST(MergedColumnIndexEdges, AStackedMergeWithAnInputLackingTheColumnReadsBackAsOptionalOverAllRows) {
  const Result<Bytes> merged =
      merge_files({counts_file({1, 1, 1}), counts_file({0, 0})}, MergeOrder::stacked(std::vector<uint32_t>{3, 2}));
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  const ColumnarReader r = open_file(*merged);
  EXPECT_EQ(r.num_rows(), 5u);
  const ColumnIndex index = index_of_file(*merged);
  ASSERT_EQ(index.kind(), ColumnIndex::Kind::Optional);
  std::vector<bool> has;
  for (uint32_t d = 0; d < 5; ++d) has.push_back(index.has_value(d));
  EXPECT_EQ(has, (std::vector<bool>{true, true, true, false, false}));
}

// The alive-row walk takes the rows below the set's bit count only: the set
// bits of rows 3 and up in the word are not rows.
TEST(MergedColumnIndexEdges, TheAliveRowWalkIgnoresSetBitsAtOrPastTheBitCount) {
  Bytes bytes = {3, 0, 0, 0};  // bit count 3
  bytes.insert(bytes.end(), 8, 0xFF);
  const ReadOnlyBitSet alive = ReadOnlyBitSet::open(OwnedBytes(bytes)).value();
  std::vector<uint32_t> walked;
  ReadOnlyBitSetIter it = alive.iter();
  while (const auto row = it.next()) walked.push_back(*row);
  EXPECT_EQ(walked, (std::vector<uint32_t>{0, 1, 2}));

  // Rows 0 to 2 hold one value each, row 3 two: walked past the count, the
  // merge would turn multivalued.
  const std::vector<ColumnIndex> inputs = {index_of_file(counts_file({1, 1, 1, 2}))};
  const std::vector<OldRow> old_rows = {{0, 0}, {0, 1}, {0, 2}};
  const MergeOrder order = MergeOrder::shuffled(old_rows, {&alive});
  EXPECT_EQ(merged_cardinality(inputs, order), Cardinality::Full);
}

// ColumnarMerge.ShuffledValuesFollowTheOldRowsEachThroughItsOwnInput holds
// numbers; MergedValuesAreTheOldRowsOfEveryMergedDocReadOneByOne random maps.
TEST(MergedColumnIndexEdges, ShuffledTermOrdinalsFollowTheNewOrderEachThroughItsOwnSegmentsMap) {
  const std::vector<Bytes> files = {strings_file({{"a"}, {"c"}}), strings_file({{"b"}, {"d"}})};
  std::vector<ColumnIndex> indexes;
  std::vector<std::shared_ptr<const ColumnValuesU64>> ords;
  for (const Bytes& f : files) {
    const auto column = open_file(f).read_columns("x").value()[0].open_u64_lenient().value();
    indexes.push_back(column->index());
    ords.push_back(column->values().raw());
  }
  // Merged dictionary a, b, c, d: segment 0's ordinals go to 0 and 2, segment 1's to 1 and 3.
  const std::vector<std::vector<uint64_t>> maps = {{0, 2}, {1, 3}};
  const std::vector<OldRow> old_rows = {{1, 1}, {0, 0}, {1, 0}, {0, 1}};
  const MergeOrder order = MergeOrder::shuffled(old_rows, {nullptr, nullptr});
  const MergedIndex index = merge_column_index(indexes, order);
  const RemappedTermOrdinals remapped(index, indexes, ords, maps, order);
  std::vector<uint64_t> got(remapped.num_vals());
  remapped.read(0, got);
  EXPECT_EQ(got, (std::vector<uint64_t>{3, 0, 1, 2}));
  EXPECT_FALSE(remapped.unmapped());

  // The whole merge builds the same maps itself.
  const Result<Bytes> merged = merge_files(files, order);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  const DynamicColumn c = DynamicColumn::open(open_file(*merged).read_columns("x").value()[0]).value();
  const DictionaryColumn& dict = std::get<DictionaryColumn>(c.column());
  std::vector<std::string> terms;
  for (uint32_t d = 0; d < 4; ++d) {
    std::string term;
    ASSERT_TRUE(dict.ord_to_bytes(dict.term_ord_column().values_for_doc(d).at(0), term).value());
    terms.push_back(term);
  }
  EXPECT_EQ(terms, (std::vector<std::string>{"d", "a", "b", "c"}));
}

// ---- The compact-space codec ----

Bytes compact_values(const std::vector<u128>& values) {
  Bytes out;
  EXPECT_TRUE(write_compact_space_values(values, out).ok());
  return out;
}

// CompactSpaceGolden.ASingleValueKeepsOneRangeWithCode1InOneBit holds the
// codes and values of one distinct value; here its footer's one range.
TEST(CompactSpaceEdges, OneDistinctValueIsOneRangeWhoseGapIsTheValueAndLength0) {
  const Bytes b = compact_values({300, 300});
  uint32_t footer_len;
  std::memcpy(&footer_len, b.data() + b.size() - 4, 4);
  const Bytes footer(b.end() - 4 - footer_len, b.end() - 4);
  // 8 zero bytes, min 300, max 300, 2 rows, 1 bit, 1 range: gap 300, length 0.
  const Bytes want = {0, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0x82, 0x2C, 0x82, 0x82, 1, 0x81, 0x2C, 0x82, 0x80};
  EXPECT_EQ(footer, want);
}

// Rows of 10, 11, 12 and 100 (ranges [10, 12] and [100, 100], codes 1 to 4),
// as a file's IP column seen as u64 codes.
struct CodesColumn {
  std::vector<u128> rows;
  Bytes file;
  std::optional<Column<uint64_t>> column;
  const CompactCodes* codes = nullptr;
};

void open_codes_column(CodesColumn& c) {
  for (int i = 0; i < 40; ++i) c.rows.push_back(i % 4 == 3 ? 100 : 10 + i % 4);
  ColumnarWriter w;
  for (uint32_t d = 0; d < c.rows.size(); ++d) {
    uint8_t octets[16];
    for (int k = 0; k < 16; ++k) octets[k] = static_cast<uint8_t>(c.rows[d] >> (8 * (15 - k)));
    ASSERT_TRUE(w.record_ip_addr(d, "ip", octets).ok());
  }
  c.file = serialize(w, static_cast<uint32_t>(c.rows.size()));
  const auto handles = open_file(c.file).read_columns("ip").value();
  ASSERT_EQ(handles.size(), 1u);
  auto opened = handles[0].open_u64_lenient();
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  c.column = std::move(*opened);
  c.codes = dynamic_cast<const CompactCodes*>(c.column->values().raw().get());
  ASSERT_NE(c.codes, nullptr);
}

// CompactSpaceReading.SearchesAtGapsAndBoundsFindTheRowsBetweenThem holds the
// value searches (one gap, gap into range, past max, below min, high < low)
// against brute force.
TEST(CompactSpaceEdges, CompactCodesGiveCodes1To4AndSearchBetweenAnyTwoCodes) {
  CodesColumn c;
  ASSERT_NO_FATAL_FAILURE(open_codes_column(c));
  const CompactCodes& codes = *c.codes;
  ASSERT_EQ(codes.reader().ranges().size(), 2u);
  const std::map<u128, uint64_t> code_of = {{10, 1}, {11, 2}, {12, 3}, {100, 4}};
  for (uint32_t r = 0; r < c.rows.size(); ++r) EXPECT_EQ(codes.get_val(r), code_of.at(c.rows[r])) << "row " << r;
  EXPECT_EQ(codes.min_val(), 1u);
  EXPECT_EQ(codes.max_val(), 4u);

  struct Row {
    const char* what;
    uint64_t low, high;
    u128 value_low, value_high;  // the values the codes stand for; low > high: none
  };
  const std::vector<Row> rows = {
      {"one code", 2, 2, 11, 11},
      {"the first range", 1, 3, 10, 12},
      {"across the gap", 3, 4, 12, 100},
      {"from code 0", 0, 2, 10, 11},
      {"code 0 alone", 0, 0, 1, 0},
      {"past the last code", 4, 1000, 100, 100},
      {"past 2^32 - 1", 0, uint64_t{1} << 40, 10, 100},
      {"wholly past the last code", 5, uint64_t{1} << 33, 1, 0},
      {"high below low", 3, 2, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < c.rows.size(); ++i) {
      if (c.rows[i] >= r.value_low && c.rows[i] <= r.value_high) want.push_back(i);
    }
    std::vector<uint32_t> got = {999};  // replaced, not appended to
    codes.rows_in_value_range(r.low, r.high, 0, static_cast<uint32_t>(c.rows.size()), got);
    EXPECT_EQ(got, want);
  }
}

// CompactSpaceDamage.DamagedValueBytesAreRefusedAtOpen holds the damaged
// footers (lengths, widths 57 and 65, VInts, ranges, codes of 0 and past the
// ranges, a short code area). Here: footers that open without ranges, and
// whole columns whose parts disagree.
TEST(CompactSpaceEdges, AFooterWithoutRangesOpensOnlyWithoutRowsAndIsThenEmpty) {
  const auto footer = [](uint32_t rows) {
    Bytes b = {0x80 | 0, kCompactSpaceCodec};  // VInt, codec
    if (rows > 0) b.push_back(0xFF);           // codes of 1 bit
    const size_t at = b.size();
    b.insert(b.end(), 8, 0);
    VIntU128::serialize_into_vec(0, b);  // min
    VIntU128::serialize_into_vec(0, b);  // max
    VIntU128::serialize_into_vec(rows, b);
    b.push_back(rows > 0 ? 1 : 0);  // num_bits
    VInt::serialize_into_vec(0, b);  // no ranges
    const uint32_t len = static_cast<uint32_t>(b.size() - at);
    b.insert(b.end(), reinterpret_cast<const uint8_t*>(&len), reinterpret_cast<const uint8_t*>(&len) + 4);
    return b;
  };
  const auto refused = open_u128_values(OwnedBytes(footer(3)));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_io(IoErrorKind::InvalidData)) << refused.error().to_string();

  const auto empty = open_u128_values(OwnedBytes(footer(0)));
  ASSERT_TRUE(empty.ok()) << empty.error().to_string();
  std::vector<uint32_t> got = {7};
  (*empty)->rows_in_value_range(0, kU128Max, 0, 10, got);
  EXPECT_TRUE(got.empty());
  const CompactCodes codes(*empty);
  EXPECT_EQ(codes.row_count(), 0u);
  codes.rows_in_value_range(0, UINT64_MAX, 0, 10, got);
  EXPECT_TRUE(got.empty());
}

TEST(CompactSpaceEdges, DamagedIpColumnsAreRefusedAtOpen) {
  CodesColumn c;
  ASSERT_NO_FATAL_FAILURE(open_codes_column(c));
  const auto handles = open_file(c.file).read_columns("ip").value();
  const OwnedBytes good_bytes = handles[0].file_slice.read_bytes().value();
  const Bytes good(good_bytes.as_slice().begin(), good_bytes.as_slice().end());
  const uint32_t rows = static_cast<uint32_t>(c.rows.size());
  ASSERT_TRUE(open_ip_column(OwnedBytes(good), 2, rows).ok());
  uint32_t index_len;
  std::memcpy(&index_len, good.data() + good.size() - 4, 4);
  const auto set_index_len = [](Bytes& b, uint32_t len) { std::memcpy(b.data() + b.size() - 4, &len, 4); };
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    uint32_t num_docs;
    IoErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"no bytes", [](Bytes& b) { b.clear(); }, rows, IoErrorKind::InvalidData},
      {"only the index length", [&](Bytes& b) { b.erase(b.begin(), b.end() - 4); }, rows, IoErrorKind::InvalidData},
      {"an index length past the bytes", [&](Bytes& b) { set_index_len(b, static_cast<uint32_t>(b.size())); }, rows,
       IoErrorKind::InvalidData},
      {"an index length of 0", [&](Bytes& b) { set_index_len(b, 0); }, rows, IoErrorKind::UnexpectedEof},
      {"values cut before the codec byte", [&](Bytes& b) {
         Bytes t(b.begin(), b.begin() + index_len + 1);
         t.insert(t.end(), b.end() - 4, b.end());
         b = t;
       },
       rows, IoErrorKind::UnexpectedEof},
      {"codec 2", [&](Bytes& b) { b[index_len + 1] = 2; }, rows, IoErrorKind::InvalidData},
      {"a footer length past the values", [&](Bytes& b) { std::memset(b.data() + b.size() - 8, 0x7F, 4); }, rows,
       IoErrorKind::InvalidData},
      {"more docs than rows in a full index", [](Bytes&) {}, rows + 1, IoErrorKind::InvalidData},
      {"fewer docs than rows in a full index", [](Bytes&) {}, rows - 1, IoErrorKind::InvalidData},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Bytes b = good;
    k.damage(b);
    for (const bool as_codes : {false, true}) {
      const auto check = [&](const auto& r) {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().is_io(k.kind)) << r.error().to_string();
      };
      if (as_codes) {
        check(open_ip_column_as_u64(OwnedBytes(b), 2, k.num_docs));
      } else {
        check(open_ip_column(OwnedBytes(b), 2, k.num_docs));
      }
    }
  }
}

// ---- The term merger ----

// TermMerger.GivesEachDistinctKeyOnceWithTheSegmentsThatHoldItInOrder holds
// a before ab, x in segments 0 and 2 in that order, an empty segment, and a
// merger of no streams.
TEST(TermMergerEdges, EmptySegmentsDropOutAndTheEndLeavesNoCurrentItems) {
  struct Row {
    const char* what;
    std::vector<std::vector<std::string>> tables;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"every segment empty", {{}, {}, {}}, {}},
      {"x in segments 0 and 2 of three", {{"x"}, {"w"}, {"x", "y"}}, {"w 1:0", "x 0:0 2:0", "y 2:1"}},
      {"a key in every segment", {{"k"}, {"k"}, {"k"}}, {"k 0:0 1:0 2:0"}},
      {"empty segments around one that holds keys", {{}, {"a", "ab"}, {}}, {"a 1:0", "ab 1:1"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const std::vector<std::string> got =
        merge_tables(r.tables, [](TermMerger& merger) { EXPECT_TRUE(merger.current().empty()); });
    EXPECT_EQ(got, r.want);
  }
}

TEST(TermMergerEdges, ABlockThatCannotBeReadIsAnErrorOutOfAdvance) {
  // Keys that close a block each; the second block's length word is damaged.
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'c'; ++c) keys.push_back(std::string(1, c) + std::string(5000, c));
  Bytes damaged = table_of(keys);
  const sstable::Dictionary probe = sstable::Dictionary::open(FileSlice(OwnedBytes(damaged))).value();
  ASSERT_TRUE(probe.index().get_block(1).has_value()) << "the table needs two blocks";
  const size_t block_1 = probe.index().get_block(1)->start;
  const uint32_t huge = 1u << 30;
  std::memcpy(damaged.data() + block_1, &huge, 4);
  const Bytes whole = table_of({"b"});
  const sstable::Dictionary bad = sstable::Dictionary::open(FileSlice(OwnedBytes(damaged))).value();
  const sstable::Dictionary good = sstable::Dictionary::open(FileSlice(OwnedBytes(whole))).value();
  std::vector<TermMerger::Item> items;
  items.push_back({bad.stream().value(), 0});
  items.push_back({good.stream().value(), 1});
  TermMerger merger(std::move(items));
  Result<bool> step = merger.advance();
  ASSERT_TRUE(step.ok() && *step);
  EXPECT_EQ(merger.key().substr(0, 1), "a");
  step = merger.advance();  // moves segment 0 on into its damaged block
  ASSERT_FALSE(step.ok());
  EXPECT_NE(step.error().io_error(), nullptr) << step.error().to_string();
}

}  // namespace
}  // namespace skarvel::columnar::test
