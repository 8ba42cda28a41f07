// Dictionary-encoded columns: the sorted dictionary (ordinals follow the
// byte order of the values, a prefix first, long values whole), the
// format's ordinal cases through the whole column, damaged columns refused
// as one table; and IP address columns written from their log and opened as
// addresses and as codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <algorithm>
#include <cstring>

#include "skarvel-columnar/column_operation.h"
#include "skarvel-columnar/column_values/u128_based/ip_column.h"
#include "skarvel-columnar/dictionary.h"
#include "skarvel-columnar/replay_values.h"
#include "skarvel-common/file_slice.h"
#include "skarvel-sstable/dictionary.h"

namespace skarvel::columnar {
namespace {

// The span borrows the string's storage, so the string must outlive every use of the span.
std::span<const uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The two halves of a round trip: `mapping` leads from id to ordinal and `keys` from ordinal to
// value, so keys[mapping[id]] must be the value that was given that id.
struct Written {
  TermOrdinalMapping mapping;
  std::vector<std::string> keys;  // by ordinal, read back from the table
};

Written write(const std::vector<std::string>& values_by_id) {
  std::vector<DictionaryTerm> terms;
  // An id is the value's position in the list, standing for the order in which values were first
  // seen.
  for (uint32_t id = 0; id < values_by_id.size(); ++id) terms.push_back({bytes_of(values_by_id[id]), id});
  std::vector<uint8_t> out = {0xEE};  // bytes before the table stay
  auto mapping = write_sorted_dictionary(terms, out);
  EXPECT_TRUE(mapping.ok());
  EXPECT_EQ(out[0], 0xEE);
  // A failed write leaves an empty mapping here, so the result is not read when there is none and
  // the test goes on to report more.
  Written w{mapping.ok() ? *mapping : TermOrdinalMapping{}, {}};
  // The table starts after the marker byte, so the copy skips it.
  auto d = sstable::Dictionary::open(FileSlice(OwnedBytes(std::vector<uint8_t>(out.begin() + 1, out.end()))));
  EXPECT_TRUE(d.ok());
  if (!d.ok()) return w;
  EXPECT_EQ(d->num_terms(), values_by_id.size());
  std::string key;
  for (uint64_t o = 0; o < d->num_terms(); ++o) {
    auto found = d->ord_to_term(o, key);
    // Two separate outcomes are checked: that the lookup ran without an error, and that the
    // ordinal exists.
    EXPECT_TRUE(found.ok() && *found);
    w.keys.push_back(key);
  }
  return w;
}

TEST(SortedDictionary, OrdinalsFollowTheByteOrderOfTheValues) {
  struct Case {
    const char* what;
    std::vector<std::string> values_by_id;
    // Indexed by id and holding ordinals: for "z", "", "a" the sorted order is "", "a", "z", which
    // gives {2, 0, 1}.
    TermOrdinalMapping mapping;
  };
  // Both values are 70,001 bytes long, more than a 16-bit length can express, and differ only in
  // the last byte. A cut at any earlier point would make them equal.
  const std::string long_a = std::string(70000, 'x') + "a";
  const std::string long_b = std::string(70000, 'x') + "b";
  const std::vector<Case> cases = {
      {"b first seen, then a", {"b", "a"}, {1, 0}},
      {"ab before abc", {"abc", "ab"}, {1, 0}},
      {"the empty value first", {"z", "", "a"}, {2, 0, 1}},
      {"bytes compare unsigned", {"\xFF", "\x01", std::string(1, '\0')}, {2, 1, 0}},
      {"values sharing 70,000 bytes stay apart", {long_b, long_a}, {1, 0}},
      {"no values", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Written w = write(c.values_by_id);
    EXPECT_EQ(w.mapping, c.mapping);
    for (uint32_t id = 0; id < c.values_by_id.size(); ++id) {
      // Fatal, because the ordinal indexes `keys` on the next line.
      ASSERT_LT(w.mapping[id], w.keys.size());
      EXPECT_EQ(w.keys[w.mapping[id]], c.values_by_id[id]);
    }
  }
}

}  // namespace
}  // namespace skarvel::columnar

namespace skarvel::columnar {
namespace {

using Log = std::vector<uint8_t>;

// Only the first `len` bytes of an operation belong to the log.
void add(Log& log, OperationBytes op) { log.insert(log.end(), op.bytes, op.bytes + op.len); }

// A log of docs, each with its term ids.
Log term_log(const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& docs) {
  Log log;
  for (const auto& [doc, ids] : docs) {
    // The document's mark goes before its values, and a document without values is simply left out
    // of the log, as document 0 is in the case with a value twice.
    add(log, encode_new_doc(doc));
    for (const uint32_t id : ids) add(log, encode_term_id(id));
  }
  return log;
}

// Builds a whole column from values listed by id and a log that refers to them by those ids.
// `sort` decides the order of ordinals within a document.
std::vector<uint8_t> write_column(Cardinality c, uint32_t num_docs, bool sort, const std::vector<std::string>& values,
                                  const Log& log) {
  std::vector<DictionaryTerm> terms;
  for (uint32_t id = 0; id < values.size(); ++id) terms.push_back({bytes_of(values[id]), id});
  ColumnWriteBuffers buffers;
  std::vector<uint8_t> out;
  EXPECT_TRUE(write_dictionary_column(c, num_docs, sort, terms, log, buffers, out).ok());
  return out;
}

DictionaryColumn open_ok(const std::vector<uint8_t>& bytes, uint32_t num_docs) {
  auto c = DictionaryColumn::open(OwnedBytes(bytes), 2, num_docs);
  if (!c.ok()) ADD_FAILURE() << c.error().to_string();
  return std::move(c).value();
}

// Copies the bytes because the offset need not be aligned for a 32-bit read.
uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(DictionaryColumnOrdinals, TheFormatsCasesGiveTheirOrdinals) {
  struct Case {
    const char* what;
    Cardinality cardinality;
    uint32_t num_docs;
    // Matters only where a document has several values: z then a gives {1, 0} in log order and {0,
    // 1} when sorted.
    bool sort;
    std::vector<std::string> values_by_id;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> docs;
    // One entry for each document up to `num_docs`, empty for a document that the log does not
    // name.
    std::vector<std::vector<uint64_t>> ords_by_doc;
  };
  const std::vector<Case> cases = {
      {"full b, a, b", Cardinality::Full, 3, false, {"b", "a"}, {{0, {0}}, {1, {1}}, {2, {0}}}, {{1}, {0}, {1}}},
      {"z then a unsorted", Cardinality::Multivalued, 1, false, {"z", "a"}, {{0, {0, 1}}}, {{1, 0}}},
      {"z then a sorted", Cardinality::Multivalued, 1, true, {"z", "a"}, {{0, {0, 1}}}, {{0, 1}}},
      {"a value twice keeps both", Cardinality::Multivalued, 2, true, {"q", "p"}, {{1, {0, 1, 0}}},
       {{}, {0, 1, 1}}},
      {"ab before abc", Cardinality::Optional, 4, false, {"abc", "ab"}, {{1, {0}}, {3, {1}}}, {{}, {1}, {}, {0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = write_column(c.cardinality, c.num_docs, c.sort, c.values_by_id, term_log(c.docs));
    const DictionaryColumn col = open_ok(bytes, c.num_docs);
    EXPECT_EQ(col.num_terms(), c.values_by_id.size());
    for (uint32_t doc = 0; doc < c.num_docs; ++doc) {
      EXPECT_EQ(col.term_ord_column().values_for_doc(doc), c.ords_by_doc[doc]) << "doc " << doc;
    }
    std::string key;
    for (uint32_t id = 0; id < c.values_by_id.size(); ++id) {
      // Works out the expected ordinal apart from the writer, as the number of values that sort
      // below this one: "abc" has only "ab" below it and gets 1. This needs the values in a case
      // to be distinct.
      const uint64_t ord = std::count_if(c.values_by_id.begin(), c.values_by_id.end(),
                                         [&](const std::string& v) { return v < c.values_by_id[id]; });
      auto found = col.ord_to_bytes(ord, key);
      ASSERT_TRUE(found.ok() && *found);
      EXPECT_EQ(key, c.values_by_id[id]);
    }
    // The two trailing u32s: the index length, then the dictionary length.
    const uint32_t dictionary_len = u32_at(bytes, bytes.size() - 4);
    const uint32_t index_len = u32_at(bytes, bytes.size() - 8);
    // The first `dictionary_len` bytes must open as a complete table on their own, which shows
    // that the stored length is exact.
    EXPECT_TRUE(sstable::Dictionary::open(FileSlice(OwnedBytes(std::vector<uint8_t>(
                                              bytes.begin(), bytes.begin() + dictionary_len))))
                    .ok());
    // The index follows the dictionary directly, and its first byte tells the cardinality: 0 full,
    // 1 optional, 2 multivalued.
    EXPECT_EQ(bytes[dictionary_len], c.cardinality == Cardinality::Full ? 0 : c.cardinality == Cardinality::Optional ? 1 : 2);
    EXPECT_GT(index_len, 0u);
  }
}

TEST(DictionaryColumnDamage, DamagedColumnsAreRefusedAtOpen) {
  // Documents hold b, a, b, so the stored ordinals are 1, 0, 1 over a dictionary of two terms.
  const std::vector<uint8_t> good = write_column(Cardinality::Full, 3, false, {"b", "a"}, term_log({{0, {0}}, {1, {1}}, {2, {0}}}));
  ASSERT_TRUE(DictionaryColumn::open(OwnedBytes(good), 2, 3).ok());
  const uint32_t dictionary_len = u32_at(good, good.size() - 4);
  // The same ordinals (up to 1) behind a dictionary of one term.
  std::vector<uint8_t> one_term;
  // The temporary string behind bytes_of("a") lives until the end of the full expression, so the
  // span stays valid throughout the write.
  ASSERT_TRUE(write_sorted_dictionary(std::vector<DictionaryTerm>{{bytes_of("a"), 0}}, one_term).ok());
  const uint32_t one_len = static_cast<uint32_t>(one_term.size());
  // Takes over all that follows the good dictionary except its trailing length, which the next
  // line replaces with the new one. The lengths therefore agree, and the one thing wrong is
  // ordinal 1 with a single term.
  one_term.insert(one_term.end(), good.begin() + dictionary_len, good.end() - 4);
  one_term.insert(one_term.end(), reinterpret_cast<const uint8_t*>(&one_len), reinterpret_cast<const uint8_t*>(&one_len) + 4);
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
  };
  // Changes only the trailing dictionary length and leaves the other bytes as written.
  auto with_len = [&](uint32_t len) {
    std::vector<uint8_t> b = good;
    std::memcpy(b.data() + b.size() - 4, &len, 4);
    return b;
  };
  const std::vector<Case> cases = {
      {"fewer than 4 bytes", {1, 2, 3}, IoErrorKind::InvalidData},
      {"a dictionary length past the column", with_len(static_cast<uint32_t>(good.size())), IoErrorKind::InvalidData},
      {"a dictionary length cutting the table", with_len(dictionary_len - 1), IoErrorKind::InvalidData},
      {"ordinals past the dictionary's terms", one_term, IoErrorKind::InvalidData},
      {"an index length past the column", [&] {
         // The index length sits just before the dictionary length, 8 bytes from the end. The
         // dictionary length stays right, so the error comes from the index.
         std::vector<uint8_t> b = good;
         const uint32_t huge = 1u << 30;
         std::memcpy(b.data() + b.size() - 8, &huge, 4);
         return b;
       }(),
       IoErrorKind::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = DictionaryColumn::open(OwnedBytes(c.bytes), 2, 3);
    ASSERT_FALSE(r.ok());
    ASSERT_NE(r.error().io_error(), nullptr) << r.error().to_string();
    EXPECT_EQ(r.error().io_error()->kind(), c.kind) << r.error().to_string();
  }
}

TEST(IpColumn, AnOptionalColumnReadsBackAsAddressesAndAsOrderedCodes) {
  // Places a 32-bit address below the 0xFFFF prefix of an IPv4-mapped IPv6 address; the shared
  // prefix leaves the order to the low 32 bits.
  auto v4 = [](uint32_t a) { return (u128{0xFFFF} << 32) | a; };
  // Documents 1 and 4 have no address, and documents 0 and 5 share one, so six documents give four
  // rows.
  const std::vector<std::pair<uint32_t, u128>> docs = {{0, v4(0x0A000001)}, {2, v4(0x0A000003)}, {3, v4(0xC0A80001)},
                                                       {5, v4(0x0A000001)}};
  Log log;
  for (const auto& [doc, ip] : docs) {
    add(log, encode_new_doc(doc));
    uint8_t octets[16];
    // The most significant byte goes first: octet 0 takes a shift of 120 bits and octet 15 a shift
    // of 0.
    for (int i = 0; i < 16; ++i) octets[i] = static_cast<uint8_t>(ip >> (8 * (15 - i)));
    add(log, encode_ip(octets));
  }
  ColumnWriteBuffers buffers;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(write_ip_addr_column(Cardinality::Optional, 6, log, buffers, bytes).ok());
  auto col = open_ip_column(OwnedBytes(bytes), 2, 6);
  ASSERT_TRUE(col.ok()) << col.error().to_string();
  for (uint32_t i = 0; i < docs.size(); ++i) {
    // The index turns a document into a half-open span of rows, which need not match its number:
    // document 5 has row 3.
    const auto rows = col->index.value_rows(docs[i].first);
    ASSERT_EQ(rows.end - rows.start, 1u);
    EXPECT_TRUE(col->values->get_val(rows.start) == docs[i].second);
  }
  EXPECT_EQ(col->index.value_rows(1).end - col->index.value_rows(1).start, 0u);
  // The same bytes open a second time with codes in place of addresses. Codes follow the order of
  // the addresses, so comparisons and range searches work on them.
  auto codes = open_ip_column_as_u64(OwnedBytes(bytes), 2, 6);
  ASSERT_TRUE(codes.ok());
  const auto& raw = *codes->values().raw();
  // Codes start at 1, so the smallest address has code 1 and not 0.
  EXPECT_EQ(raw.min_val(), 1u);
  EXPECT_EQ(raw.max_val(), raw.get_val(2));  // 192.168.0.1, the largest
  EXPECT_LT(raw.get_val(0), raw.get_val(1));
  EXPECT_EQ(raw.get_val(0), raw.get_val(3));
  std::vector<uint32_t> rows;
  // From the code of row 1 up to the largest: rows 0 and 3 hold the smaller shared address and
  // fall outside.
  raw.rows_in_value_range(raw.get_val(1), raw.max_val(), 0, 4, rows);
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2}));
  // Values fewer than the index refers to.
  std::vector<uint8_t> full_index_bytes = {0};
  ASSERT_TRUE(write_compact_space_values(std::vector<u128>{1, 2}, full_index_bytes).ok());
  // Ends the hand-built column with its index length: the index is the single 0 byte placed first,
  // which marks a full column.
  append_u32(full_index_bytes, 1);
  // A full index over three documents refers to rows 0 to 2, but only two values were written, so
  // opening must fail.
  auto mismatch = open_ip_column(OwnedBytes(full_index_bytes), 2, 3);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(mismatch.error().is_io(IoErrorKind::InvalidData));
}

}  // namespace
}  // namespace skarvel::columnar
