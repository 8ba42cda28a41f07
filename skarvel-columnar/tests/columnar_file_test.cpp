/*
 * Takes whole columnar files from recording through serialisation to the reader, and checks that
 * columns are found by name and type and give back their values. A file is column data, then a
 * table from keys to byte ranges, then a 20-byte footer. Golden tests pin the footer and the order
 * of keys; model tests record random docs beside plain maps and compare doc by doc. The damage
 * test uses crafted to build files by hand: a bad footer is refused at open, a bad key or range
 * only at lookup.
 */
#include "skarvel-columnar/reader/columnar_reader.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "skarvel-columnar/tests/columnar_files.h"
#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-columnar/writer/columnar_file.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel::columnar {
namespace {

using Bytes = std::vector<uint8_t>;

using test::open_file;
using test::serialize;

// Keeps the order in which the reader lists the columns, so comparing the result checks the sort
// order of the keys too.
std::vector<std::pair<std::string, ColumnType>> keys_of(const ColumnarReader& reader) {
  std::vector<std::pair<std::string, ColumnType>> out;
  auto list = reader.list_columns();
  EXPECT_TRUE(list.ok());
  for (const auto& [name, h] : *list) out.emplace_back(name, h.column_type);
  return out;
}

TEST(ColumnarFile, AWriterWithoutColumnsWritesAnEmptyTableAndTheFooter) {
  const ColumnarWriter w;
  const Bytes file = serialize(w, 3);
  // Guards the reads below, which count back from the end of the file across the 20 footer bytes.
  ASSERT_GE(file.size(), 20u);
  uint64_t table_len;
  std::memcpy(&table_len, file.data() + file.size() - 20, 8);
  // The table length is the first field of the footer. With no column data in front, the table is
  // all that precedes the footer.
  EXPECT_EQ(table_len, file.size() - 20);  // no column data
  // The 3 rows given to serialize, then format version 2, then the magic number, each in four
  // little-endian bytes.
  EXPECT_EQ(Bytes(file.end() - 12, file.end()), (Bytes{0x03, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
  const ColumnarReader reader = open_file(file);
  EXPECT_EQ(reader.num_rows(), 3u);
  auto cols = reader.read_columns("anything");
  ASSERT_TRUE(cols.ok());
  EXPECT_TRUE(cols->empty());
}

TEST(ColumnarFile, KeysAreOrderedByNameThenTypeCodeAndNamesWithA0x00AreLeftOut) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_bool(0, "a", true).ok());
  // 2^63 is the smallest u64 that does not fit an i64, so this column is keyed U64. The 1 recorded
  // under "a.b" fits, and that column is keyed I64.
  ASSERT_TRUE(w.record_numerical(0, "a", NumericalValue::u64(uint64_t{1} << 63)).ok());
  ASSERT_TRUE(w.record_numerical(0, "a.b", NumericalValue::u64(1)).ok());
  ASSERT_TRUE(w.record_datetime(0, "a", 5).ok());
  // A 0x00 separates the name from the type code in a key, so a name that contains one would be
  // ambiguous. The length is given because the literal would otherwise end at its 0x00.
  ASSERT_TRUE(w.record_numerical(0, std::string_view("x\0y", 3), NumericalValue::u64(1)).ok());
  ASSERT_TRUE(w.record_numerical(0, "seqno", NumericalValue::u64(1)).ok());
  ASSERT_TRUE(w.record_numerical(0, "seq", NumericalValue::u64(2)).ok());
  const ColumnarReader reader = open_file(serialize(w, 1));
  // Keys compare as bytes. The 0x00 after "a" is below the dot of "a.b", so all columns of "a"
  // come first, ordered by type code. For the same reason "seq" comes before "seqno".
  const std::vector<std::pair<std::string, ColumnType>> want = {
      {"a", ColumnType::U64}, {"a", ColumnType::Bool}, {"a", ColumnType::DateTime}, {"a.b", ColumnType::I64},
      {"seq", ColumnType::I64}, {"seqno", ColumnType::I64}};
  EXPECT_EQ(keys_of(reader), want);
  auto seq = reader.read_columns("seq");
  ASSERT_TRUE(seq.ok());
  // "seq" is also the start of "seqno", so a lookup by bare prefix would find two columns.
  ASSERT_EQ(seq->size(), 1u);
  auto col = (*seq)[0].open_u64_lenient();
  ASSERT_TRUE(col.ok() && col->has_value());
  // The lenient open gives sortable codes, so the i64 2 comes back as 0x8000000000000002.
  EXPECT_EQ((*col)->values_for_doc(0), std::vector<uint64_t>{to_sortable_u64(int64_t{2})});
  auto a = reader.read_columns("a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 3u);
}

TEST(ColumnarFile, AStrAndAU64ColumnOfOneNameAreKeyed61_00_01Then61_00_04) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_str(0, "a", "x").ok());
  ASSERT_TRUE(w.record_numerical(0, "a", NumericalValue::u64(uint64_t{1} << 63)).ok());
  ASSERT_TRUE(w.record_numerical(0, "a.b", NumericalValue::u64(1)).ok());
  const ColumnarReader reader = open_file(serialize(w, 1));
  // The string column was recorded first but is listed second: its code 4 sorts after the 1 of
  // U64, and the order of recording plays no part.
  const std::vector<std::pair<std::string, ColumnType>> want = {
      {"a", ColumnType::U64}, {"a", ColumnType::Str}, {"a.b", ColumnType::I64}};
  EXPECT_EQ(keys_of(reader), want);
  EXPECT_EQ(column_key("a", ColumnType::U64), std::string("a\0\x01", 3));
  EXPECT_EQ(column_key("a", ColumnType::Str), std::string("a\0\x04", 3));
}

// Strings, bytes and addresses through the file: the values of each doc
// read back through the dictionary and the compact space.
TEST(ColumnarFileModel, StrBytesAndIpColumnsReadBackThroughTheReader) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const std::string long_a(70000, 'q');
  std::string long_b = long_a;
  long_b.back() = 'r';
  // Puts the awkward terms together: the empty one, prefixes of one another, two of 70000 bytes
  // that differ only at the end, and bytes that are not valid UTF-8, which record_str must accept
  // as well.
  const std::string pool[] = {"", "a", "ab", "abc", "b", long_a, long_b, std::string("\0\xff", 2)};
  for (size_t round = 0; round < kavro::test::sanitized_steps(10); ++round) {
    const uint32_t num_docs = static_cast<uint32_t>(1 + rng() % 2000);
    ColumnarWriter w;
    std::map<uint32_t, std::vector<std::string>> strs;
    std::map<uint32_t, std::vector<std::string>> bytes;
    std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> ips;
    for (uint32_t d = 0; d < num_docs; ++d) {
      for (int i = static_cast<int>(rng() % 3); i > 0; --i) {
        const std::string& v = pool[rng() % 8];
        ASSERT_TRUE(w.record_str(d, "s", v).ok());
        strs[d].push_back(v);
      }
      if (rng() % 3 == 0) {
        const std::string& v = pool[rng() % 8];
        // Uses the same name as the string column, so the lookup of "s" can return two columns
        // that only their type tells apart.
        ASSERT_TRUE(w.record_bytes(d, "s", std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size())).ok());
        bytes[d].push_back(v);
      }
      if (rng() % 2 == 0) {
        // Two clusters: IPv4-mapped 10.0.x.y and one IPv6 /64.
        uint8_t octets[16] = {};
        // The two clusters lie more than 2^64 apart, so no 64-bit offset from the smallest address
        // could reach both.
        if (rng() % 2) {
          octets[10] = octets[11] = 0xFF;
          octets[12] = 10;
          octets[14] = static_cast<uint8_t>(rng() % 4);
          octets[15] = static_cast<uint8_t>(rng());
        } else {
          octets[0] = 0x20;
          octets[1] = 0x01;
          octets[15] = static_cast<uint8_t>(rng() % 16);
        }
        ASSERT_TRUE(w.record_ip_addr(d, "ip", octets).ok());
        uint64_t hi = 0;
        uint64_t lo = 0;
        // The first octet is the most significant, which makes hi and lo the two halves of the
        // address as one 128-bit number. Last octets of 10, 0, 1 and 7 in the mapped cluster give
        // a lo of 0x0000FFFF0A000107 and a hi of 0.
        for (int k = 0; k < 8; ++k) hi = hi << 8 | octets[k];
        for (int k = 8; k < 16; ++k) lo = lo << 8 | octets[k];
        ips[d].push_back({hi, lo});
      }
    }
    const ColumnarReader reader = open_file(serialize(w, num_docs));
    auto handles = reader.read_columns("s");
    ASSERT_TRUE(handles.ok()) << handles.error().to_string();
    for (const DynamicColumnHandle& h : *handles) {
      auto dyn = DynamicColumn::open(h);
      ASSERT_TRUE(dyn.ok()) << dyn.error().to_string();
      const auto& col = std::get<DictionaryColumn>(dyn->column());
      // Strings and bytes both open as a DictionaryColumn, so the handle's type has to pick the
      // model.
      const auto& model = h.column_type == ColumnType::Str ? strs : bytes;
      for (uint32_t d = 0; d < num_docs; ++d) {
        std::vector<std::string> got;
        // The column holds ordinals into its dictionary, and each is turned back into its term.
        // The terms must come out in recording order with repeats kept, as no sorting within docs
        // was asked for here.
        for (const uint64_t ord : col.term_ord_column().values_for_doc(d)) {
          std::string term;
          auto ok = col.ord_to_bytes(ord, term);
          ASSERT_TRUE(ok.ok() && *ok);
          got.push_back(term);
        }
        const auto it = model.find(d);
        ASSERT_EQ(got, it == model.end() ? std::vector<std::string>{} : it->second) << d;
      }
    }
    if (!ips.empty()) {
      auto ip = reader.read_columns("ip");
      ASSERT_TRUE(ip.ok() && ip->size() == 1);
      auto dyn = DynamicColumn::open((*ip)[0]);
      ASSERT_TRUE(dyn.ok()) << dyn.error().to_string();
      const auto& col = std::get<IpColumn>(dyn->column());
      for (uint32_t d = 0; d < num_docs; ++d) {
        std::vector<std::pair<uint64_t, uint64_t>> got;
        const RowRange rows = col.index.value_rows(d);
        // The range is half-open, and a doc without an address has an empty one, so got stays
        // empty.
        for (uint32_t r = rows.start; r < rows.end; ++r) {
          const u128 v = col.values->get_val(r);
          got.push_back({static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v)});
        }
        const auto it = ips.find(d);
        using Addrs = std::vector<std::pair<uint64_t, uint64_t>>;
        ASSERT_EQ(got, it == ips.end() ? Addrs() : it->second) << d;
      }
      // Checks only that an address column can also be opened as u64 codes; the codes themselves
      // are not compared.
      auto codes = (*ip)[0].open_u64_lenient();
      ASSERT_TRUE(codes.ok() && codes->has_value());
    }
  }
}

// Random documents through the whole file: recorded, serialised, found by
// name and opened by type, against the recorded values.
TEST(ColumnarFileModel, EveryColumnReadsBackThroughTheReader) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (size_t round = 0; round < kavro::test::sanitized_steps(20); ++round) {
    const uint32_t num_docs = static_cast<uint32_t>(1 + rng() % 3000);
    ColumnarWriter w;
    std::map<std::string, std::map<uint32_t, std::vector<int64_t>>> model;  // i64 columns
    std::map<uint32_t, std::vector<bool>> flags;
    // The literal is split after \x01 because the c of "count" is a hex digit and would be read as
    // part of the escape. "k" is a prefix of "kind" and also names the bool column.
    const std::string names[] = {"kind", "created_at", "attrs\x01" "count", "k"};
    for (uint32_t d = 0; d < num_docs; ++d) {
      for (const std::string& name : names) {
        const int n = static_cast<int>(rng() % 3);  // 0, 1 or 2 values
        for (int i = 0; i < n; ++i) {
          // Values run from -1000 to 999. They are recorded as i64s and fit one, so each of these
          // columns must be keyed I64.
          const int64_t v = static_cast<int64_t>(rng() % 2000) - 1000;
          ASSERT_TRUE(w.record_numerical(d, name, NumericalValue::i64(v)).ok());
          model[name][d].push_back(v);
        }
      }
      if (rng() % 5 == 0) {
        const bool b = rng() % 2;
        ASSERT_TRUE(w.record_bool(d, "k", b).ok());
        flags[d].push_back(b);
      }
    }
    const ColumnarReader reader = open_file(serialize(w, num_docs));
    for (const auto& [name, docs] : model) {
      auto handles = reader.read_columns(name);
      ASSERT_TRUE(handles.ok());
      ASSERT_GE(handles->size(), 1u);
      // The code of I64 sorts before that of Bool, so under "k" the numerical column is the first
      // handle and the flags are the second.
      ASSERT_EQ((*handles)[0].column_type, ColumnType::I64);
      auto dyn = DynamicColumn::open((*handles)[0]);
      ASSERT_TRUE(dyn.ok()) << dyn.error().to_string();
      const auto& col = std::get<Column<int64_t>>(dyn->column());
      for (uint32_t d = 0; d < num_docs; ++d) {
        const auto it = docs.find(d);
        ASSERT_EQ(col.values_for_doc(d), it == docs.end() ? std::vector<int64_t>{} : it->second) << name << " " << d;
      }
    }
    // Without a recorded flag there is no bool column to look up.
    if (!flags.empty()) {
      auto handles = reader.read_columns("k");
      ASSERT_TRUE(handles.ok());
      ASSERT_EQ(handles->size(), 2u);
      ASSERT_EQ((*handles)[1].column_type, ColumnType::Bool);
      auto dyn = DynamicColumn::open((*handles)[1]);
      ASSERT_TRUE(dyn.ok());
      const auto& col = std::get<Column<bool>>(dyn->column());
      for (uint32_t d = 0; d < num_docs; ++d) {
        const auto it = flags.find(d);
        ASSERT_EQ(col.values_for_doc(d), it == flags.end() ? std::vector<bool>{} : it->second);
      }
    }
  }
}

// A file whose table holds the given keys and ranges over `data_len` bytes.
Bytes crafted(const std::vector<std::pair<std::string, sstable::ByteRange>>& keys, size_t data_len,
              uint32_t version = 2, uint32_t magic = kColumnarMagic) {
  VecSink table;
  sstable::SSTableWriter writer(table, sstable::ValueKind::kRange);
  for (const auto& [k, r] : keys) EXPECT_TRUE(writer.insert(k, r).ok());
  // The table has to be finished before its bytes are copied into the file below.
  EXPECT_TRUE(writer.finish().ok());
  // The column data is only zeros, since the refusals tested here come before a column's own bytes
  // are decoded.
  Bytes file(data_len, 0);
  file.insert(file.end(), table.bytes.begin(), table.bytes.end());
  const uint64_t len = table.bytes.size();
  const uint32_t rows = 1;
  const auto put = [&](const void* p, size_t n) {
    file.insert(file.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  };
  // The order and widths of these four fields are the footer's layout: table length, rows, version
  // and magic, 8 + 4 + 4 + 4 = 20 bytes.
  put(&len, 8);
  put(&rows, 4);
  put(&version, 4);
  put(&magic, 4);
  return file;
}

TEST(ColumnarFileDamage, RefusesDamagedFilesAtOpenAndDamagedKeysAtLookup) {
  using std::string_literals::operator""s;
  struct OpenRow {
    const char* what;
    Bytes bytes;
  };
  // Each row breaks one thing. 19 bytes is one short of a footer, and the wrong magic differs from
  // the real one only in its lowest byte.
  const OpenRow opens[] = {
      {"shorter than the footer", Bytes(19, 0)},
      {"format version 3", crafted({}, 0, 3)},
      {"wrong magic", crafted({}, 0, 2, 0x42777103)},
      {"table length past the body", [&] {
         Bytes b = crafted({}, 0);
         // Sets the two lowest bytes of the table length, which then claims at least 65535 bytes
         // in a file that holds just an empty table.
         b[b.size() - 20] = 0xFF;
         b[b.size() - 19] = 0xFF;
         return b;
       }()},
  };
  for (const OpenRow& r : opens) {
    auto got = ColumnarReader::open(FileSlice(OwnedBytes(r.bytes)));
    ASSERT_FALSE(got.ok()) << r.what;
    EXPECT_TRUE(got.error().is_io(IoErrorKind::InvalidData)) << r.what;
  }
  EXPECT_EQ(ColumnarReader::open(FileSlice(OwnedBytes(crafted({}, 0, 3)))).error().message(), "Invalid data");

  struct LookupRow {
    const char* what;
    Bytes bytes;
    const char* name;
    const char* message;  // a prefix
  };
  // The footers here are good, so the files open and the fault appears in read_columns. The first
  // key has nothing after its 0x00, where the type code belongs; the second has a code that is not
  // known; the third is a good key whose range of 50 bytes exceeds the 10 bytes of data. The s
  // suffix keeps the 0x00 inside each key.
  const LookupRow lookups[] = {
      {"empty column name", crafted({{"a\0"s, {0, 4}}}, 4), "a", "Empty column name."},
      {"unknown code", crafted({{"a\0\x09"s, {0, 4}}}, 4), "a", "Unknown column code `9`"},
      {"range past the data", crafted({{"a\0\x01"s, {0, 50}}}, 10), "a", "a column's bytes [0, 50)"},
  };
  for (const LookupRow& r : lookups) {
    const ColumnarReader reader = open_file(r.bytes);
    auto got = reader.read_columns(r.name);
    ASSERT_FALSE(got.ok()) << r.what;
    EXPECT_TRUE(got.error().is_io(IoErrorKind::InvalidData)) << r.what;
    // rfind with position 0 can match only at the start, so this tests for the prefix and leaves
    // the rest of the message free.
    EXPECT_EQ(got.error().message().rfind(r.message, 0), 0u) << r.what << ": " << got.error().message();
  }
}

}  // namespace
}  // namespace skarvel::columnar
