// The edge cases of finding and opening columns, of column and optional
// indexes and of the u64 value codecs, as tables against the landed readers
// and writers; and damaged column bytes, which must give errors at open and
// never a read outside the bytes (this file runs under the asan preset too).
// A case another test already shows is named beside its table, not repeated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "skarvel-columnar/column.h"
#include "skarvel-columnar/column_index/column_index.h"
#include "skarvel-columnar/column_index/serialize.h"
#include "skarvel-columnar/column_values/u64_based/line.h"
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "skarvel-columnar/reader/columnar_reader.h"
#include "skarvel-columnar/tests/column_indexes.h"
#include "skarvel-columnar/tests/columnar_files.h"
#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-columnar/writer/columnar_file.h"
#include "skarvel-common/byte_sink.h"
#include "skarvel-common/vint.h"
#include "skarvel-sstable/writer.h"
#include "support/seed.h"

namespace skarvel::columnar {
namespace {

using Bytes = std::vector<uint8_t>;
using Docs = std::vector<uint32_t>;
using U64s = std::vector<uint64_t>;

Bytes optional_bytes(const Docs& docs, uint32_t num_docs) { return test::optional_index(docs, num_docs); }

void put_u32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t u32_at_end(const Bytes& b) {
  uint32_t v;
  std::memcpy(&v, b.data() + b.size() - 4, 4);
  return v;
}

// ---------------------------------------------------------------------------
// Finding a name's columns.

// A columnar file whose table holds `keys`, each over 4 bytes of zeroed data.
Bytes file_with_keys(const std::vector<std::string>& keys) {
  VecSink table;
  sstable::SSTableWriter writer(table, sstable::ValueKind::kRange);
  uint64_t at = 0;
  for (const std::string& k : keys) {
    EXPECT_TRUE(writer.insert(k, sstable::ByteRange{at, at + 4}).ok());
    at += 4;
  }
  EXPECT_TRUE(writer.finish().ok());
  Bytes file(at, 0);
  file.insert(file.end(), table.bytes.begin(), table.bytes.end());
  const uint64_t len = table.bytes.size();
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<uint8_t>(len >> (8 * i)));
  put_u32(file, 1);  // rows
  put_u32(file, 2);  // format version
  put_u32(file, kColumnarMagic);
  return file;
}

// The writer cannot store one name as both I64 and U64 (a name's numbers
// share one type), so the keys are written by hand. The prefix case through
// the writer: ColumnarFile.KeysAreOrderedByNameThenTypeCodeAndNamesWithA0x00AreLeftOut
// (seq and seqno).
TEST(ColumnLookupEdges, TwoTypesOfANameComeInCodeOrderAndAPrefixNameFindsOnlyItsOwn) {
  using std::string_literals::operator""s;
  const ColumnarReader reader = test::open_file(file_with_keys({"a\0\x00"s, "a\0\x01"s, "ab\0\x01"s, "ab\0\x06"s}));
  struct Row {
    const char* name;
    std::vector<ColumnType> types;
    std::vector<size_t> slice_lens;
  };
  const Row rows[] = {
      {"a", {ColumnType::I64, ColumnType::U64}, {4, 4}},
      {"ab", {ColumnType::U64, ColumnType::IpAddr}, {4, 4}},
      {"", {}, {}},
      {"b", {}, {}},
  };
  for (const Row& r : rows) {
    auto got = reader.read_columns(r.name);
    ASSERT_TRUE(got.ok()) << r.name << ": " << got.error().to_string();
    std::vector<ColumnType> types;
    std::vector<size_t> lens;
    for (const DynamicColumnHandle& h : *got) {
      types.push_back(h.column_type);
      lens.push_back(h.file_slice.len());
    }
    EXPECT_EQ(types, r.types) << r.name;
    EXPECT_EQ(lens, r.slice_lens) << r.name;
  }
}

// ---------------------------------------------------------------------------
// Optional indexes. Elsewhere: the twelve bytes of docs 0 and 2 of 3
// (ColumnIndexWriter.WritesTheGoldenIndexes) with their rank and select
// answers (OptionalIndexReader.RanksSelectsAndContainsTheDocumentedCases);
// 5119 docs sparse in 10238 bytes, 5120 dense in 10240 and a full block
// whose entry holds 65535 (ColumnIndexWriter.ABlockIsDenseFrom5120Docs).

Docs run(uint32_t from, uint32_t to) {
  Docs d;
  for (uint32_t i = from; i < to; ++i) d.push_back(i);
  return d;
}
Docs concat(std::initializer_list<Docs> parts) {
  Docs out;
  for (const Docs& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(OptionalIndexEdges, RanksContainsAndSelectsAgreeWithTheDocListAtTheEdges) {
  constexpr uint32_t B = 65536;
  struct Row {
    const char* what;
    Docs docs;
    uint32_t num_rows;
    Docs probes;  // besides num_rows, num_rows + 1 and the largest doc
  };
  const Row rows[] = {
      {"no rows", {}, 0, {0, 1, B, 5 * B}},
      {"rows but no docs", {}, 3 * B, {0, B, 2 * B + 7, 3 * B - 1}},
      {"empty blocks between two sparse ones", {5, 9, 3 * B + 1}, 4 * B,
       {4, 5, 6, 10, B, B + 5, 2 * B, 3 * B, 3 * B + 1, 3 * B + 2, 4 * B - 1}},
      {"empty blocks between two dense ones", concat({run(0, 6000), run(3 * B + 100, 3 * B + 6100)}), 3 * B + 7000,
       {5999, 6000, B, 2 * B + 3, 3 * B + 99, 3 * B + 100, 3 * B + 6099, 3 * B + 6100}},
      {"a dense block then an empty last block", run(B - 5200, B), 2 * B - 3, {B - 5201, B - 1, B, 2 * B - 4}},
      {"a full block then one doc", concat({run(0, B), {B + 4}}), B + 10, {B - 1, B, B + 4, B + 5, B + 9}},
      {"docs up to the last row", {0, 2 * B - 1}, 2 * B, {2 * B - 2, 2 * B - 1}},
      {"a last block shorter than its span", {B + 1}, B + 3, {B + 1, B + 2}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    auto opened = OptionalIndex::open(OwnedBytes(optional_bytes(r.docs, r.num_rows)));
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const OptionalIndex& index = *opened;
    EXPECT_EQ(index.num_rows(), r.num_rows);
    EXPECT_EQ(index.num_non_null_rows(), r.docs.size());
    Docs probes = r.probes;
    probes.insert(probes.end(), {r.num_rows, r.num_rows + 1, std::numeric_limits<uint32_t>::max()});
    for (const uint32_t doc : probes) {
      const auto it = std::lower_bound(r.docs.begin(), r.docs.end(), doc);
      const uint32_t rank = static_cast<uint32_t>(it - r.docs.begin());
      const bool in = it != r.docs.end() && *it == doc;
      EXPECT_EQ(index.rank(doc), rank) << doc;
      EXPECT_EQ(index.contains(doc), in) << doc;
      EXPECT_EQ(index.rank_if_exists(doc), in ? std::optional<uint32_t>(rank) : std::nullopt) << doc;
    }
    EXPECT_EQ(index.docs(), r.docs);
  }
}

// ---------------------------------------------------------------------------
// Column indexes. Elsewhere: one byte 0 full, byte 3 "Invalid data", no
// bytes "Failed to deserialize column index. Empty buffer."
// (ColumnIndexReader.OpensEveryKindAndRefusesCodesAndEmptyBytes); a
// version-1 doc with equal start rows has no rows and no value
// (ColumnIndexReader.AVersion1MultivaluedIndexIsStartRowsOverAllDocs).

// A version-1 multivalued index: the start rows over every doc.
Bytes version1_index(const U64s& starts) {
  Bytes out = {0x02};
  EXPECT_TRUE(write_u64_values(starts, kStartOffsetCodecs, out).ok());
  return out;
}

// Docs 1 and 3 own two rows each, doc 7 rows 4 to 6 and doc 8 rows 7 to 9.
Bytes version2_index() {
  const std::pair<uint32_t, int> docs[] = {{1, 2}, {3, 2}, {7, 3}, {8, 3}};
  return test::multivalued_index(docs, 10);
}

TEST(ColumnIndexEdges, BothMultivaluedFormsMapRowsAndDocsAlike) {
  // The same ten docs as version2_index(), as version-1 start rows.
  const Bytes v1 = version1_index({0, 0, 2, 2, 4, 4, 4, 4, 7, 10, 10});
  const std::pair<const char*, std::pair<Bytes, uint32_t>> forms[] = {{"version 1", {v1, 1}},
                                                                      {"version 2", {version2_index(), 2}}};
  for (const auto& [what, form] : forms) {
    SCOPED_TRACE(what);
    auto opened = ColumnIndex::open(OwnedBytes(form.first), form.second);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    const ColumnIndex& index = *opened;
    const RowRange want_rows[] = {{}, {0, 2}, {}, {2, 4}, {}, {}, {}, {4, 7}, {7, 10}, {}, {}, {}};
    for (uint32_t doc = 0; doc < 12; ++doc) {
      // An empty range may start anywhere: version 1 gives [4, 4) for doc 4.
      if (want_rows[doc].empty()) {
        EXPECT_TRUE(index.value_rows(doc).empty()) << doc;
      } else {
        EXPECT_EQ(index.value_rows(doc), want_rows[doc]) << doc;
      }
      EXPECT_EQ(index.has_value(doc), !want_rows[doc].empty()) << doc;
    }
    struct RangeRow {
      uint32_t a, b;
      RowRange rows;
    };
    const RangeRow ranges[] = {{0, 10, {0, 10}}, {2, 8, {2, 7}}, {4, 7, {4, 4}}, {8, 10, {7, 10}}, {9, 10, {10, 10}}};
    for (const RangeRow& r : ranges) EXPECT_EQ(index.doc_range_to_rows(r.a, r.b), r.rows) << r.a << ".." << r.b;
    struct ToDocsRow {
      uint32_t docid_start;
      Docs rows, docs;
    };
    const ToDocsRow to_docs[] = {
        {4, {4, 5, 9}, {7, 8}}, {0, {4, 5, 9}, {7, 8}}, {0, {0, 1, 2, 9}, {1, 3, 8}}, {8, {7}, {8}}, {0, {}, {}}};
    for (const ToDocsRow& r : to_docs) {
      Docs rows = r.rows;
      index.rows_to_docs(r.docid_start, rows);
      EXPECT_EQ(rows, r.docs) << "from " << r.docid_start;
    }
  }
}

// ---------------------------------------------------------------------------
// IP address columns: the values start with a VInt and the codec byte 1.
// Elsewhere, on the value bytes alone: no bytes, no codec byte and another
// codec byte (CompactSpaceDamage.DamagedValueBytesAreRefusedAtOpen).

TEST(IpColumnEdges, ValuesOfAOneByteVIntAndCodec1OpenAndCodec0FailsWithItsMessage) {
  ColumnarWriter w;
  uint8_t octets[16] = {};
  for (uint32_t d = 0; d < 3; ++d) {
    octets[15] = static_cast<uint8_t>(d + 1);
    ASSERT_TRUE(w.record_ip_addr(d, "ip", octets).ok());
  }
  const ColumnarReader reader = test::open_file(test::serialize(w, 3));
  auto handles = reader.read_columns("ip");
  ASSERT_TRUE(handles.ok());
  ASSERT_EQ(handles->size(), 1u);
  DynamicColumnHandle handle = (*handles)[0];
  auto bytes = handle.file_slice.read_bytes();
  ASSERT_TRUE(bytes.ok());
  Bytes column(bytes->as_slice().begin(), bytes->as_slice().end());
  const uint32_t values_at = u32_at_end(column);
  ASSERT_EQ(column[values_at], 0x83);  // VInt 3, its one byte ending it
  ASSERT_EQ(column[values_at + 1], 1);
  auto opened = DynamicColumn::open(handle);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const IpColumn& ip = std::get<IpColumn>(opened->column());
  EXPECT_EQ(ip.values->get_val(2), u128{3});

  column[values_at + 1] = 0;
  handle.file_slice = FileSlice(OwnedBytes(column));
  auto refused = DynamicColumn::open(handle);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is_io(IoErrorKind::InvalidData));
  EXPECT_EQ(refused.error().message(), "Unknown code `0.`");
}

// ---------------------------------------------------------------------------
// Damaged column bytes: every prefix of a column and every byte of it set
// to a few other values either opens, and then answers every read without
// leaving its bytes, or fails with an I/O error. Columns of every type and
// cardinality, in both multivalued forms and in each codec.

struct SweptColumn {
  std::string what;
  Bytes bytes;
  ColumnType type;
  uint32_t format_version;
  uint32_t num_docs;
};

// Every read the range filter and the merges make of an opened column.
void read_everything(const Column<uint64_t>& c, uint32_t num_docs) {
  const ColumnValuesU64& values = *c.values().raw();
  for (uint32_t doc = 0; doc < num_docs; ++doc) {
    EXPECT_EQ(c.values_for_doc(doc).empty(), !c.index().has_value(doc)) << doc;
  }
  const RowRange rows = c.index().doc_range_to_rows(0, num_docs);
  std::vector<uint32_t> found;
  for (const auto& [lo, hi] : {std::pair<uint64_t, uint64_t>{0, UINT64_MAX}, {values.min_val(), values.min_val()},
                               {values.min_val() / 2 + values.max_val() / 2, UINT64_MAX}}) {
    c.values().rows_in_value_range(lo, hi, rows.start, rows.end, found);
    for (const uint32_t r : found) ASSERT_LT(r, values.row_count());
    c.index().rows_to_docs(0, found);
    for (const uint32_t d : found) ASSERT_LT(d, num_docs);
  }
  U64s all(values.row_count());
  values.get_run(0, all);
  std::vector<uint32_t> every(values.row_count());
  for (uint32_t i = 0; i < every.size(); ++i) every[i] = i;
  values.get_batch(every, all);
  std::optional<uint64_t> first[8];
  const uint32_t docs[] = {0, 1, 2, 3, 4, 5, 6, 7};
  c.first_values(std::span<const uint32_t>(docs, std::min<uint32_t>(8, num_docs)), first);
}

// Opens `bytes` both ways and reads all it can; an error must be an I/O
// error. Returns whether the typed open succeeded.
bool open_and_read(const SweptColumn& c, const Bytes& bytes) {
  const DynamicColumnHandle handle{FileSlice(OwnedBytes(bytes)), c.type, c.format_version, c.num_docs};
  auto as_u64 = handle.open_u64_lenient();
  if (as_u64.ok()) {
    EXPECT_TRUE(as_u64->has_value());
    if (as_u64->has_value()) read_everything(**as_u64, c.num_docs);
  } else {
    EXPECT_NE(as_u64.error().io_error(), nullptr) << as_u64.error().to_string();
  }
  auto typed = DynamicColumn::open(handle);
  if (!typed.ok()) {
    EXPECT_NE(typed.error().io_error(), nullptr) << typed.error().to_string();
    return false;
  }
  if (const auto* ip = std::get_if<IpColumn>(&typed->column())) {
    const CompactSpaceReader& v = *ip->values;
    std::vector<uint32_t> found;
    v.rows_in_value_range(v.min_val(), v.max_val(), 0, v.row_count(), found);
    v.rows_in_value_range(0, kU128Max, 0, v.row_count(), found);
    EXPECT_EQ(found.size(), v.row_count());
    for (const uint32_t r : found) (void)v.get_val(r);
  } else if (const auto* dict = std::get_if<DictionaryColumn>(&typed->column())) {
    const ColumnValues<uint64_t>& ords = dict->term_ord_column().values();
    std::string term;
    // A damaged dictionary may fail on a block it reads only now: an error, not a crash.
    for (uint32_t r = 0; r < ords.row_count(); ++r) (void)dict->ord_to_bytes(ords.get_val(r), term);
  }
  return true;
}

std::vector<SweptColumn> swept_columns() {
  std::vector<SweptColumn> out;
  // Twelve docs: full, optional and multivalued columns of every type.
  constexpr uint32_t kDocs = 12;
  ColumnarWriter w;
  for (uint32_t d = 0; d < kDocs; ++d) {
    EXPECT_TRUE(w.record_numerical(d, "full_u64", NumericalValue::u64(1000 + 7 * d * d)).ok());
    EXPECT_TRUE(w.record_numerical(d, "full_f64", NumericalValue::f64(d % 3 == 0 ? -0.0 : 1.5 * d - 4)).ok());
    if (d % 3 != 1) {
      EXPECT_TRUE(w.record_numerical(d, "opt_i64", NumericalValue::i64(int64_t{d} * 10 - 50)).ok());
    }
    if (d % 2 == 0) {
      EXPECT_TRUE(w.record_bool(d, "opt_bool", d % 4 == 0).ok());
    }
    for (uint32_t k = 0; k < d % 3; ++k) EXPECT_TRUE(w.record_datetime(d, "multi_date", int64_t{d} * 1000 - k).ok());
    uint8_t octets[16] = {};
    octets[15] = static_cast<uint8_t>(d * 20);
    octets[0] = d % 2 == 0 ? 0x20 : 0;
    if (d != 5) {
      EXPECT_TRUE(w.record_ip_addr(d, "opt_ip", octets).ok());
    }
    EXPECT_TRUE(w.record_str(d, "full_str", std::string(1 + d % 4, static_cast<char>('a' + d % 5))).ok());
    for (uint32_t k = 0; k < (d + 1) % 3; ++k) {
      const uint8_t b[2] = {static_cast<uint8_t>(d), static_cast<uint8_t>(k)};
      EXPECT_TRUE(w.record_bytes(d, "multi_bytes", b).ok());
    }
  }
  // 600 docs: blockwise linear values in two blocks, and linear start rows.
  constexpr uint32_t kLong = 600;
  ColumnarWriter l;
  for (uint32_t d = 0; d < kLong; ++d) {
    EXPECT_TRUE(l.record_numerical(d, "blockwise", NumericalValue::u64(5'000'000 - 3 * d + d % 5)).ok());
    for (uint32_t k = 0; k < 1 + d % 2; ++k) EXPECT_TRUE(l.record_numerical(d, "linear_starts", NumericalValue::u64(d)).ok());
  }
  const std::pair<const ColumnarWriter*, uint32_t> files[] = {{&w, kDocs}, {&l, kLong}};
  for (const auto& [writer, num_docs] : files) {
    const Bytes file = test::serialize(*writer, num_docs);
    const ColumnarReader reader = test::open_file(file);
    auto list = reader.list_columns();
    EXPECT_TRUE(list.ok());
    for (const auto& [name, handle] : *list) {
      auto bytes = handle.file_slice.read_bytes();
      EXPECT_TRUE(bytes.ok());
      out.push_back({name, Bytes(bytes->as_slice().begin(), bytes->as_slice().end()), handle.column_type,
                     handle.format_version, num_docs});
    }
  }
  // A version-1 multivalued column: docs 0, 2 and 3 of 4 with 1, 2 and 1 values.
  Bytes v1 = version1_index({0, 1, 1, 3, 4});
  const uint32_t index_len = static_cast<uint32_t>(v1.size());
  EXPECT_TRUE(write_u64_values(U64s{9, 4, 8, 1}, kValueCodecs, v1).ok());
  put_u32(v1, index_len);
  out.push_back({"version-1 multivalued", v1, ColumnType::U64, 1, 4});
  return out;
}

TEST(ColumnDamage, EveryPrefixAndEveryByteChangeOfAColumnOpensSoundlyOrFails) {
  const std::vector<SweptColumn> columns = swept_columns();
  std::vector<std::string> names;
  for (const SweptColumn& c : columns) names.push_back(c.what);
  // The columns the sweep must cover, each of a codec or a layout of its own.
  for (const char* want : {"full_u64", "full_f64", "opt_i64", "opt_bool", "multi_date", "opt_ip", "full_str",
                           "multi_bytes", "blockwise", "linear_starts", "version-1 multivalued"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }
  for (const SweptColumn& c : columns) {
    const uint32_t index_len = u32_at_end(c.bytes);
    if (c.what == "blockwise") {
      EXPECT_EQ(c.bytes[index_len], uint8_t(U64Codec::BlockwiseLinear));
    }
    if (c.what == "linear_starts") {  // code 2, the optional index, the start rows, its length
      const Bytes index(c.bytes.begin(), c.bytes.begin() + index_len);
      EXPECT_EQ(index[1 + u32_at_end(index)], uint8_t(U64Codec::Linear));
    }
  }
  for (const SweptColumn& c : columns) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(open_and_read(c, c.bytes));
    for (size_t len = 0; len < c.bytes.size(); ++len) {
      // A copy of exactly `len` bytes, so that a read past them is a read past the allocation.
      open_and_read(c, Bytes(c.bytes.begin(), c.bytes.begin() + static_cast<ptrdiff_t>(len)));
    }
    for (size_t at = 0; at < c.bytes.size(); ++at) {
      const uint8_t was = c.bytes[at];
      for (const uint8_t v : {uint8_t{0}, uint8_t{0xFF}, static_cast<uint8_t>(was ^ 1), static_cast<uint8_t>(was ^ 0x80)}) {
        if (v == was) continue;
        Bytes damaged = c.bytes;
        damaged[at] = v;
        open_and_read(c, damaged);
        if (::testing::Test::HasFatalFailure()) {
          ADD_FAILURE() << "byte " << at << " set to " << int(v);
          return;
        }
      }
    }
  }
}

// Named damage, each refused with an I/O error at open.
TEST(ColumnDamage, TruncatedFootersWideWidthsAndLengthsPastTheEndAreRefused) {
  // A U64 column of docs 1 and 3 of 5: optional index, bitpacked values.
  Bytes index;
  write_column_index(ColumnIndexSource::optional(Docs{1, 3}, 5), index);
  const auto column = [&](const Bytes& idx, const Bytes& values) {
    Bytes out = idx;
    out.insert(out.end(), values.begin(), values.end());
    put_u32(out, static_cast<uint32_t>(idx.size()));
    return out;
  };
  Bytes values;
  ASSERT_TRUE(write_u64_values(U64s{7, 9}, kValueCodecs, values).ok());
  ASSERT_EQ(values[0], 0);  // bitpacked
  const Bytes good = column(index, values);
  Bytes linear_head = {0x01};  // two rows of 7 and 9: stats, line 0 7, then the width
  ValueStats{7, 9, 2, 2}.serialize(linear_head);
  Line{0, 7}.serialize(linear_head);
  const auto linear = [&](uint8_t width, size_t data) {
    Bytes v = linear_head;
    v.push_back(width);
    v.insert(v.end(), data, 0);
    return column(index, v);
  };
  Bytes blockwise = {0x02};
  ValueStats{7, 9, 2, 2}.serialize(blockwise);
  const auto with_meta_len = [&](Bytes v, uint32_t len) {
    put_u32(v, len);
    return column(index, v);
  };
  Bytes three_docs_of_two_rows;  // the optional index says 3 docs, the values hold 2
  write_column_index(ColumnIndexSource::optional(Docs{0, 1, 3}, 5), three_docs_of_two_rows);
  struct Row {
    const char* what;
    Bytes bytes;
    const char* message;  // a prefix of it, or none
  };
  const Row rows[] = {
      {"no bytes", {}, nullptr},
      {"three bytes", {0, 0, 0}, nullptr},
      {"an index length past the bytes", [&] { Bytes b = good; b[b.size() - 4] = 0xF0; return b; }(), nullptr},
      {"an index length of 0", column({}, values), "Failed to deserialize column index. Empty buffer."},
      {"an optional index cut to its count", column({0x01, 0x00, 0x00}, values), "Reach end of buffer while reading VInt"},
      {"an optional index of one byte", column({0x01, 0x85}, values), nullptr},
      {"no values", column(index, {}), "Failed to read codec type"},
      {"codec byte 3", column(index, {0x03}), "Failed to read codec type"},
      {"a linear width of 57", linear(57, 64), "bit width 57"},
      {"a linear width of 65", linear(65, 64), "bit width 65"},
      {"a linear width of 255", linear(255, 64), "bit width 255"},
      {"linear data shorter than its rows", linear(8, 1), "linear values"},
      {"blockwise without its metadata length", column(index, blockwise), "blockwise linear values end"},
      {"a blockwise metadata length past the bytes", with_meta_len(blockwise, 1), "blockwise linear metadata"},
      {"more rows than the blockwise metadata", with_meta_len(blockwise, 0), "Reach end of buffer while reading VInt"},
      {"a largest value past 2^64", [&] {
         Bytes v = {0x00};
         VInt::serialize_into_vec(UINT64_MAX - 1, v);  // min
         VInt::serialize_into_vec(2, v);               // gcd
         VInt::serialize_into_vec(1, v);               // amplitude: max would wrap to 0
         VInt::serialize_into_vec(2, v);               // rows
         v.push_back(0x02);
         return column(index, v);
       }(), nullptr},
      {"fewer values than the index's docs", column(three_docs_of_two_rows, values), nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const DynamicColumnHandle handle{FileSlice(OwnedBytes(r.bytes)), ColumnType::U64, 2, 5};
    auto got = DynamicColumn::open(handle);
    ASSERT_FALSE(got.ok());
    ASSERT_NE(got.error().io_error(), nullptr) << got.error().to_string();
    if (r.message != nullptr) {
      EXPECT_EQ(got.error().message().rfind(r.message, 0), 0u) << got.error().message();
    }
  }
}

// ---------------------------------------------------------------------------
// Value codecs. Elsewhere: width 56 for an amplitude of 2^56 - 1 and 64 for
// 2^56 (U64Codecs.AValueRangeOf2To56PacksAtWidth64); gcd 10 from 100 asked
// for [101, 119], [50, 99] and [50, 100]
// (U64Codecs.RangeSearchOnBitpackedMovesBoundsInwardToTheGcdSteps); 1025
// blockwise rows read through blocks 0, 1 and 2
// (U64Codecs.BlockwiseLinearCutsBlocksOf512); the damaged widths, gcd 0 and
// footers of U64CodecsDamage.RefusesDamagedBytesAtOpen.

ValueStats stats_of(const U64s& values) {
  ValueStatsCollector c;
  c.observe(values);
  return c.finish();
}

// The body of `codec` over `values`, copied to exactly its size.
std::shared_ptr<const ColumnValuesU64> open_body(U64Codec codec, const U64s& values, Bytes* body_out = nullptr) {
  Bytes body;
  write_codec_body(codec, U64SpanSource(values), stats_of(values), body);
  if (body_out != nullptr) *body_out = body;
  auto r = open_codec_body(codec, OwnedBytes(Bytes(body)));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? *r : nullptr;
}

constexpr U64Codec kAllCodecs[] = {U64Codec::Bitpacked, U64Codec::Linear, U64Codec::BlockwiseLinear};

std::vector<uint32_t> rows_where(const U64s& values, uint32_t start, uint32_t end, auto&& keep) {
  std::vector<uint32_t> out;
  for (uint32_t r = start; r < std::min<size_t>(end, values.size()); ++r) {
    if (keep(values[r])) out.push_back(r);
  }
  return out;
}

TEST(U64CodecEdges, AnAmplitudeOf0StoresNoDataAndEveryRangeHoldingTheValueFindsTheWindow) {
  const U64s values(600, 77);
  for (const U64Codec codec : kAllCodecs) {
    SCOPED_TRACE(int(codec));
    Bytes body;
    const auto v = open_body(codec, values, &body);
    ASSERT_NE(v, nullptr);
    if (codec == U64Codec::Bitpacked) {
      EXPECT_EQ(body.size(), stats_of(values).serialized_len());  // no data bytes
    }
    for (const uint32_t r : {0u, 511u, 512u, 599u}) EXPECT_EQ(v->get_val(r), 77u);
    std::vector<uint32_t> rows;
    v->rows_in_value_range(0, UINT64_MAX, 3, 10, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9}));
    v->rows_in_value_range(77, 77, 590, 700, rows);
    EXPECT_EQ(rows.size(), 10u);
    v->rows_in_value_range(0, 76, 0, 600, rows);
    EXPECT_TRUE(rows.empty());
    v->rows_in_value_range(78, UINT64_MAX, 0, 600, rows);
    EXPECT_TRUE(rows.empty());
  }
}

TEST(U64CodecEdges, NoRowsGiveNoBlocksNoValuesAndNoMatches) {
  const U64s none;
  Bytes linear = {};  // the writer never makes a linear body below 512 rows: written by hand
  ValueStats{}.serialize(linear);
  Line{}.serialize(linear);
  linear.push_back(0);
  struct Row {
    U64Codec codec;
    Bytes body;
  };
  Bytes bitpacked;
  write_codec_body(U64Codec::Bitpacked, U64SpanSource(none), stats_of(none), bitpacked);
  Bytes blockwise;
  write_codec_body(U64Codec::BlockwiseLinear, U64SpanSource(none), stats_of(none), blockwise);
  Bytes blockwise_want;
  stats_of(none).serialize(blockwise_want);
  put_u32(blockwise_want, 0);  // no metas: their length 0
  EXPECT_EQ(blockwise, blockwise_want);
  for (const Row& r : {Row{U64Codec::Bitpacked, bitpacked}, Row{U64Codec::Linear, linear},
                       Row{U64Codec::BlockwiseLinear, blockwise}}) {
    SCOPED_TRACE(int(r.codec));
    auto v = open_codec_body(r.codec, OwnedBytes(r.body));
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ((*v)->row_count(), 0u);
    EXPECT_TRUE(ColumnValues<uint64_t>(*v).iter_vals().empty());
    std::vector<uint32_t> rows = {5};
    (*v)->rows_in_value_range(0, UINT64_MAX, 0, 10, rows);
    EXPECT_TRUE(rows.empty());
  }
}

TEST(U64CodecEdges, AmplitudesOf57To64BitsPackAtWidth64) {
  for (const uint64_t top : {uint64_t{1} << 57, (uint64_t{1} << 63) - 1, uint64_t{1} << 63, UINT64_MAX}) {
    SCOPED_TRACE(top);
    const U64s values = {0, 1, top, 5};  // gcd 1, amplitude top
    Bytes body;
    const auto v = open_body(U64Codec::Bitpacked, values, &body);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(body.size(), stats_of(values).serialized_len() + 4 * 8);
    EXPECT_EQ(ColumnValues<uint64_t>(v).iter_vals(), values);
    std::vector<uint32_t> rows;
    v->rows_in_value_range(2, UINT64_MAX, 0, 4, rows);
    EXPECT_EQ(rows, (std::vector<uint32_t>{2, 3}));
  }
}

// Each codec over the stored forms of `values`, as T.
template <typename T>
std::vector<std::pair<U64Codec, ColumnValues<T>>> typed_columns(const std::vector<T>& values) {
  U64s stored;
  for (const T& v : values) stored.push_back(ColumnValues<T>::to_stored(v));
  std::vector<std::pair<U64Codec, ColumnValues<T>>> out;
  for (const U64Codec codec : kAllCodecs) {
    if (codec == U64Codec::Linear && stored.size() < 512) continue;
    out.emplace_back(codec, ColumnValues<T>(open_body(codec, stored)));
  }
  return out;
}

TEST(U64CodecEdges, I64RangesAcrossZeroFindExactlyTheSignedRows) {
  const std::vector<int64_t> base = {-100, -6, -5, -1, 0, 3, 5, 6, 100, INT64_MIN, INT64_MAX, -5, 5};
  std::vector<int64_t> values;
  while (values.size() < 600) values.insert(values.end(), base.begin(), base.end());
  const std::pair<int64_t, int64_t> ranges[] = {{-5, 5}, {INT64_MIN, -1}, {0, INT64_MAX}, {6, -6}, {-5, -5}};
  for (const auto& [codec, column] : typed_columns(values)) {
    for (const auto& [lo, hi] : ranges) {
      std::vector<uint32_t> got;
      column.rows_in_value_range(lo, hi, 7, 590, got);
      std::vector<uint32_t> want;  // by the values themselves
      for (uint32_t r = 7; r < 590; ++r) {
        if (lo <= values[r] && values[r] <= hi) want.push_back(r);
      }
      EXPECT_EQ(got, want) << int(codec) << " [" << lo << ", " << hi << "]";
    }
    EXPECT_EQ(column.min_val(), INT64_MIN);
    EXPECT_EQ(column.max_val(), INT64_MAX);
  }
}

TEST(U64CodecEdges, F64NegativeAndPositiveZeroAreDistinctAndBothInMinusOneToOne) {
  const std::vector<double> base = {-0.0, 0.0, -1.0, 1.0, -1.5, 2.0, -0.0, 0.5};
  std::vector<double> values;
  while (values.size() < 600) values.insert(values.end(), base.begin(), base.end());
  EXPECT_LT(ColumnValues<double>::to_stored(-0.0), ColumnValues<double>::to_stored(0.0));
  struct Range {
    double lo, hi;
    std::vector<uint32_t> in_base;  // the positions in `base` found
  };
  const Range ranges[] = {{-1.0, 1.0, {0, 1, 2, 3, 6, 7}}, {-0.0, -0.0, {0, 6}}, {0.0, 0.0, {1}},
                          {-0.0, 0.0, {0, 1, 6}}, {0.0, -0.0, {}}, {-2.0, -1.0, {2, 4}}};
  for (const auto& [codec, column] : typed_columns(values)) {
    EXPECT_TRUE(std::signbit(column.get_val(0)));
    EXPECT_FALSE(std::signbit(column.get_val(1)));
    for (const Range& r : ranges) {
      std::vector<uint32_t> got;
      column.rows_in_value_range(r.lo, r.hi, 0, 16, got);
      std::vector<uint32_t> want;
      for (const uint32_t p : r.in_base) want.push_back(p);
      for (const uint32_t p : r.in_base) want.push_back(p + 8);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << int(codec) << " [" << r.lo << ", " << r.hi << "]";
    }
  }
}

TEST(U64CodecEdges, BoolRangesFromTrueToFalseAreEmptyAndFromFalseToTrueFindTheWindow) {
  std::vector<bool> values;
  for (int i = 0; i < 600; ++i) values.push_back(i % 3 == 0);
  for (const auto& [codec, column] : typed_columns(values)) {
    std::vector<uint32_t> got;
    column.rows_in_value_range(true, false, 0, 600, got);
    EXPECT_TRUE(got.empty()) << int(codec);
    column.rows_in_value_range(false, true, 10, 20, got);
    EXPECT_EQ(got, rows_where(U64s(600), 10, 20, [](uint64_t) { return true; })) << int(codec);
    column.rows_in_value_range(true, true, 0, 9, got);
    EXPECT_EQ(got, (std::vector<uint32_t>{0, 3, 6})) << int(codec);
  }
}

// The rows packed into the last 8 bytes of the data read through the
// zero-filled word, at every width and through every read; the bytes are a
// copy of exactly their size, so a read past them is a read past the heap
// block.
TEST(U64CodecEdges, RowsInTheLast8BytesReadLikeAnyOther) {
  std::mt19937_64 rng(kavro::test::test_seed());
  for (const uint32_t n : {9u, 37u, 70u, 100u}) {
    for (const uint8_t width : {1, 3, 7, 8, 13, 31, 32, 33, 56, 64}) {
      SCOPED_TRACE(std::to_string(n) + " rows of " + std::to_string(width) + " bits");
      const uint64_t mask = width == 64 ? UINT64_MAX : (uint64_t{1} << width) - 1;
      U64s values(n);
      for (uint64_t& v : values) v = rng() & mask;
      values[0] = 0;
      values[1] = mask;  // the amplitude is the width's
      for (const U64Codec codec : {U64Codec::Bitpacked, U64Codec::BlockwiseLinear}) {
        const auto v = open_body(codec, values);
        ASSERT_NE(v, nullptr);
        for (uint32_t r = 0; r < n; ++r) ASSERT_EQ(v->get_val(r), values[r]) << int(codec) << " row " << r;
        U64s run(n - 3);
        v->get_run(3, run);
        EXPECT_TRUE(std::equal(run.begin(), run.end(), values.begin() + 3)) << int(codec);
        const uint64_t lo = values[n - 1] / 2;
        const uint64_t hi = values[n - 1];
        std::vector<uint32_t> got;
        v->rows_in_value_range(lo, hi, 1, n, got);
        EXPECT_EQ(got, rows_where(values, 1, n, [&](uint64_t x) { return lo <= x && x <= hi; })) << int(codec);
      }
    }
  }
}

TEST(U64CodecEdges, ANegativeSlopeDecodesDecreasingValues) {
  U64s values(1100);
  for (size_t i = 0; i < values.size(); ++i) values[i] = 9'000'000'000 - 7 * i - i % 3;
  for (const U64Codec codec : {U64Codec::Linear, U64Codec::BlockwiseLinear}) {
    SCOPED_TRACE(int(codec));
    Bytes body;
    const auto v = open_body(codec, values, &body);
    ASSERT_NE(v, nullptr);
    // The (first) line, read where the layout puts it: after the stats, or
    // first of the metas.
    ByteReader stats(body);
    ASSERT_TRUE(ValueStats::deserialize(stats).ok());
    const size_t line_at = codec == U64Codec::Linear ? stats.position() : body.size() - 4 - u32_at_end(body);
    ByteReader reader(std::span<const uint8_t>(body).subspan(line_at));
    auto line = Line::deserialize(reader);
    ASSERT_TRUE(line.ok());
    EXPECT_GE(line->slope, uint64_t{1} << 63);
    EXPECT_EQ(ColumnValues<uint64_t>(v).iter_vals(), values);
    std::vector<uint32_t> got;
    v->rows_in_value_range(values[600], values[500], 0, 1100, got);
    EXPECT_EQ(got, rows_where(values, 0, 1100, [&](uint64_t x) { return values[600] <= x && x <= values[500]; }));
  }
}

}  // namespace
}  // namespace skarvel::columnar
