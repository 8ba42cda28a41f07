// The fast fields of a segment being built, written and read back through
// the segment's readers: the column each value kind lands in, documents
// with several values or none, dates cut to their precision, text with and
// without an analyzer, and facets sorted within a document.
#include "skarvel/src/fastfield/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "skarvel-common/byte_sink.h"
#include "skarvel/src/fastfield/fast_field_readers.h"

namespace skarvel {
namespace {

using columnar::ColumnType;
using columnar::DateTime;

// Entries get their ids in the order given, from 0. The documents below address fields by these
// numbers, so reordering a schema means renumbering its values.
Schema schema_of(std::vector<FieldEntry> entries) {
  SchemaBuilder b;
  for (FieldEntry& e : entries) b.add_field(std::move(e));
  return std::move(b).build();
}

// Exactly one of the two settings is made: plain `enabled` without a tokenizer, or the tokenizer's
// name alone. A named tokenizer is enough to make the field fast.
FieldEntry fast_text(std::string name, std::optional<std::string> tokenizer = std::nullopt) {
  TextOptions o;
  o.fast.enabled = !tokenizer.has_value();
  o.fast.with_tokenizer = std::move(tokenizer);
  return FieldEntry(std::move(name), FieldType::str(o));
}

FieldEntry fast_date(std::string name, DatePrecision p) {
  return FieldEntry(std::move(name), FieldType::date({.fast = true, .precision = p}));
}

// Creation can fail, for example on an unknown tokenizer. Tests that expect a failure call
// from_schema themselves, since this helper reports one as a test failure.
FastFieldsWriter writer_for(const Schema& schema) {
  auto w = FastFieldsWriter::from_schema(schema, TokenizerManager::with_defaults());
  EXPECT_TRUE(w.ok()) << w.error().to_string();
  return std::move(w).value();
}

// ASSERT leaves only this helper, not the test that called it. A refused document is reported, and
// the test goes on to its later checks.
void add(FastFieldsWriter& w, const Document& doc) {
  const Result<void> r = w.add_document(doc);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
}

// A field may appear in several pairs; each pair adds one more value to the document, in the order
// listed.
Document doc_of(std::vector<std::pair<Field, OwnedValue>> values) {
  Document d;
  for (const auto& [field, value] : values) EXPECT_TRUE(d.add_value(field, value).ok());
  return d;
}

OwnedValue leaf(const LeafValue& v) { return OwnedValue::leaf(v); }

// Serializes all documents added so far and opens the bytes with the schema the writer was made
// from, so that names resolve to the same columns.
FastFieldReaders written(const FastFieldsWriter& w, const Schema& schema) {
  VecSink sink;
  const Result<void> r = w.serialize(sink);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  auto readers = FastFieldReaders::open(FileSlice(OwnedBytes(sink.bytes)), schema);
  EXPECT_TRUE(readers.ok()) << readers.error().to_string();
  return std::move(readers).value();
}

// A missing column gives nullopt without failing the test, so callers can check for absence. An
// error also gives nullopt, but is reported as a failure first.
std::optional<columnar::DynamicColumn> open_column(const FastFieldReaders& r, std::string_view name, ColumnType type) {
  auto handle = r.column_handle(name, type);
  EXPECT_TRUE(handle.ok()) << handle.error().to_string();
  if (!handle.ok() || !handle->has_value()) return std::nullopt;
  auto column = columnar::DynamicColumn::open(**handle);
  EXPECT_TRUE(column.ok()) << column.error().to_string();
  if (!column.ok()) return std::nullopt;
  return std::move(column).value();
}

// Every document's values of a column of 64-bit values, in row order; none
// when there is no such column.
template <typename T>
std::optional<std::vector<std::vector<T>>> values_of(const FastFieldReaders& r, std::string_view name,
                                                     ColumnType type) {
  const auto column = open_column(r, name, type);
  if (!column) return std::nullopt;
  // `T` must be the value type that belongs to `type`, such as int64_t with I64; with any other
  // pairing std::get throws.
  const auto& typed = std::get<columnar::Column<T>>(column->column());
  std::vector<std::vector<T>> out;
  // The loop runs over the rows of the whole file, so a document without a value still adds an
  // empty list and index d stays document d.
  for (uint32_t d = 0; d < r.columnar().num_rows(); ++d) out.push_back(typed.values_for_doc(d));
  return out;
}

using Strings = std::vector<std::vector<std::string>>;

// The same for a Str or Bytes column, its ordinals turned back to bytes.
std::optional<Strings> terms_of(const FastFieldReaders& r, std::string_view name, ColumnType type = ColumnType::Str) {
  const auto column = open_column(r, name, type);
  if (!column) return std::nullopt;
  const auto& dict = std::get<columnar::DictionaryColumn>(column->column());
  Strings out;
  for (uint32_t d = 0; d < r.columnar().num_rows(); ++d) {
    out.emplace_back();
    // Ordinals come in the order of the document's rows, so the terms keep that order and any
    // repeats.
    for (const uint64_t ord : dict.term_ord_column().values_for_doc(d)) {
      std::string term;
      auto found = dict.ord_to_bytes(ord, term);
      // Two things are checked: the dictionary was read without an error, and the ordinal was
      // found in it.
      EXPECT_TRUE(found.ok() && *found);
      out.back().push_back(term);
    }
  }
  return out;
}

// Unlike the helpers above, a missing column gives an empty outer list, while a column without
// values gives one empty list per document.
std::vector<std::vector<Ipv6Octets>> ips_of(const FastFieldReaders& r, std::string_view name) {
  const auto column = open_column(r, name, ColumnType::IpAddr);
  std::vector<std::vector<Ipv6Octets>> out;
  if (!column) return out;
  const auto& ip = std::get<columnar::IpColumn>(column->column());
  for (uint32_t d = 0; d < r.columnar().num_rows(); ++d) {
    out.emplace_back();
    // The index maps a document to a half-open range of value rows, empty for a document without
    // an address and longer than one for several.
    const columnar::RowRange rows = ip.index.value_rows(d);
    for (uint32_t row = rows.start; row < rows.end; ++row) {
      const columnar::u128 v = ip.values->get_val(row);
      Ipv6Octets o;
      // The number holds the address with its first byte highest: byte 0 is shifted down by 120
      // bits, byte 15 by 0.
      for (int i = 0; i < 16; ++i) o[i] = static_cast<uint8_t>(v >> (8 * (15 - i)));
      out.back().push_back(o);
    }
  }
  return out;
}

// Gives "name:Type" for each column in the order the reader lists them, so comparing with a full
// list also catches columns that should not exist.
std::vector<std::string> column_names(const FastFieldReaders& r) {
  auto columns = r.columnar().list_columns();
  EXPECT_TRUE(columns.ok());
  std::vector<std::string> out;
  for (const auto& [name, handle] : *columns)
    out.push_back(name + ":" + std::string(columnar::column_type_name(handle.column_type)));
  return out;
}

// The IPv4-mapped form. As a number it is smaller than kIp6, so a test that adds kIp6 first can
// tell kept order from sorted order.
constexpr Ipv6Octets kIp4 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
constexpr Ipv6Octets kIp6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

TEST(FastFieldsWriter, EachKindIsReadBackFromItsColumnPerDocument) {
  // The trailing numbers are the field ids that the documents below use.
  const Schema schema = schema_of({
      FieldEntry("u", FieldType::u64({.fast = true})),                    // 0
      FieldEntry("i", FieldType::i64({.fast = true})),                    // 1
      FieldEntry("f", FieldType::f64({.fast = true})),                    // 2
      FieldEntry("b", FieldType::boolean({.fast = true})),                // 3
      fast_date("d", DatePrecision::Nanoseconds),                         // 4
      FieldEntry("ip", FieldType::ip_addr({.fast = true})),               // 5
      FieldEntry("raw", FieldType::bytes({.fast = true})),                // 6
      fast_text("t"),                                                     // 7
      FieldEntry("not_fast", FieldType::u64({.indexed = true})),          // 8
  });
  FastFieldsWriter w = writer_for(schema);
  // The zero byte and the 0xFF make sure that bytes are kept by length and need not be valid text.
  const uint8_t blob[] = {0, 0xFF, 7};
  add(w, doc_of({{0, leaf(LeafValue::u64(7))},
                 {1, leaf(LeafValue::i64(-3))},
                 {2, leaf(LeafValue::f64(-0.5))},
                 {3, leaf(LeafValue::boolean(true))},
                 {4, leaf(LeafValue::date(-17))},
                 {5, leaf(LeafValue::ip_addr(kIp4))},
                 {6, leaf(LeafValue::bytes(blob))},
                 {7, leaf(LeafValue::str("one"))},
                 {8, leaf(LeafValue::u64(99))}}));
  add(w, Document());  // no values at all
  // Several values for one document, some as an array.
  add(w, doc_of({{0, leaf(LeafValue::u64(1))},
                 {0, OwnedValue::array({leaf(LeafValue::u64(3)), leaf(LeafValue::u64(2))})},
                 {1, leaf(LeafValue::i64(INT64_MIN))},
                 {2, OwnedValue::array({leaf(LeafValue::f64(1e300)), leaf(LeafValue::f64(0.0))})},
                 {3, leaf(LeafValue::boolean(false))},
                 {3, leaf(LeafValue::boolean(true))},
                 {4, leaf(LeafValue::date(5))},
                 {5, leaf(LeafValue::ip_addr(kIp6))},
                 {5, leaf(LeafValue::ip_addr(kIp4))},
                 {7, OwnedValue::array({leaf(LeafValue::str("zz")), leaf(LeafValue::str("aa"))})}}));
  // The document without values counts too.
  EXPECT_EQ(w.num_docs(), 3u);
  const FastFieldReaders r = written(w, schema);
  EXPECT_EQ(r.columnar().num_rows(), 3u);

  // The third document gives 1 and then the array {3, 2}. The array is flattened in place and
  // nothing is sorted, hence 1, 3, 2.
  EXPECT_EQ(values_of<uint64_t>(r, "u", ColumnType::U64), (std::vector<std::vector<uint64_t>>{{7}, {}, {1, 3, 2}}));
  // The lowest int64_t shares a column with -3, so the whole signed range has to survive the
  // encoding.
  EXPECT_EQ(values_of<int64_t>(r, "i", ColumnType::I64), (std::vector<std::vector<int64_t>>{{-3}, {}, {INT64_MIN}}));
  EXPECT_EQ(values_of<double>(r, "f", ColumnType::F64), (std::vector<std::vector<double>>{{-0.5}, {}, {1e300, 0.0}}));
  EXPECT_EQ(values_of<bool>(r, "b", ColumnType::Bool), (std::vector<std::vector<bool>>{{true}, {}, {false, true}}));
  EXPECT_EQ(values_of<DateTime>(r, "d", ColumnType::DateTime),
            (std::vector<std::vector<DateTime>>{{DateTime{-17}}, {}, {DateTime{5}}}));
  // kIp6 was added before kIp4 and stays first, although it is the larger number.
  EXPECT_EQ(ips_of(r, "ip"), (std::vector<std::vector<Ipv6Octets>>{{kIp4}, {}, {kIp6, kIp4}}));
  // The length 3 is passed because the value starts with a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(terms_of(r, "raw", ColumnType::Bytes), (Strings{{std::string("\0\xFF\x07", 3)}, {}, {}}));
  // Text keeps the document's order; only facets are sorted.
  EXPECT_EQ(terms_of(r, "t"), (Strings{{"one"}, {}, {"zz", "aa"}}));
  // "not_fast" had a value in the first document, yet no column bears its name.
  EXPECT_EQ(column_names(r), (std::vector<std::string>{"b:Bool", "d:DateTime", "f:F64", "i:I64", "ip:IpAddr",
                                                       "raw:Bytes", "t:Str", "u:U64"}));
}

TEST(FastFieldsWriter, DeclaresEveryFastFieldsColumnBeforeAnyValue) {
  // The schema has one fast field of each kind, a text field that is fast only through its
  // tokenizer, a facet with default options, and a u64 field that is not fast.
  const Schema schema = schema_of({
      FieldEntry("u", FieldType::u64({.fast = true})), FieldEntry("i", FieldType::i64({.fast = true})),
      FieldEntry("f", FieldType::f64({.fast = true})), FieldEntry("b", FieldType::boolean({.fast = true})),
      fast_date("d", DatePrecision::Seconds), FieldEntry("ip", FieldType::ip_addr({.fast = true})),
      FieldEntry("raw", FieldType::bytes({.fast = true})), fast_text("t"), fast_text("tok", "default"),
      FieldEntry("facet", FieldType::facet({})),
      FieldEntry("json", FieldType::json_object({.fast = {.enabled = true}})),
      FieldEntry("slow", FieldType::u64({.indexed = true, .stored = true})),
  });
  FastFieldsWriter w = writer_for(schema);
  // Two empty documents: the columns found below can only come from the schema, and the rows only
  // from the count of documents.
  add(w, Document());
  add(w, Document());
  const FastFieldReaders r = written(w, schema);
  EXPECT_EQ(r.columnar().num_rows(), 2u);
  // JSON objects declare nothing: their columns are named by their paths.
  EXPECT_EQ(column_names(r), (std::vector<std::string>{"b:Bool", "d:DateTime", "f:F64", "facet:Str", "i:I64",
                                                       "ip:IpAddr", "raw:Bytes", "t:Str", "tok:Str", "u:U64"}));
}

TEST(FastFieldsWriter, DatesAreCutTowardZeroToTheirFieldsPrecision) {
  const Schema schema = schema_of({fast_date("s", DatePrecision::Seconds), fast_date("ms", DatePrecision::Milliseconds),
                                   fast_date("us", DatePrecision::Microseconds),
                                   fast_date("ns", DatePrecision::Nanoseconds)});
  struct Case {
    int64_t nanos;
    int64_t s, ms, us, ns;
  };
  // The third case separates cutting from rounding down: -999'999'999 becomes 0 in seconds, where
  // rounding down would give -1'000'000'000. For INT64_MIN the division also cuts toward zero, so
  // multiplying back cannot overflow: in seconds it gives -9'223'372'036'000'000'000.
  const Case cases[] = {
      {1'234'567'890'123, 1'234'000'000'000, 1'234'567'000'000, 1'234'567'890'000, 1'234'567'890'123},
      {-1'234'567'890'123, -1'234'000'000'000, -1'234'567'000'000, -1'234'567'890'000, -1'234'567'890'123},
      {-999'999'999, 0, -999'000'000, -999'999'000, -999'999'999},
      {INT64_MIN, INT64_MIN / 1'000'000'000 * 1'000'000'000, INT64_MIN / 1'000'000 * 1'000'000,
       INT64_MIN / 1000 * 1000, INT64_MIN},
  };
  FastFieldsWriter w = writer_for(schema);
  for (const Case& c : cases) {
    Document d;
    // The same instant goes into all four fields, whose ids 0 to 3 match the order of `names` and
    // `want` below.
    for (Field f = 0; f < 4; ++f) ASSERT_TRUE(d.add_leaf(f, LeafValue::date(c.nanos)).ok());
    add(w, d);
  }
  const FastFieldReaders r = written(w, schema);
  const char* names[] = {"s", "ms", "us", "ns"};
  for (Field f = 0; f < 4; ++f) {
    const auto got = values_of<DateTime>(r, names[f], ColumnType::DateTime);
    ASSERT_TRUE(got.has_value()) << names[f];
    for (size_t i = 0; i < std::size(cases); ++i) {
      const int64_t want[] = {cases[i].s, cases[i].ms, cases[i].us, cases[i].ns};
      // Case i was added as document i, and field f is held against its own column of the table.
      EXPECT_EQ((*got)[i], std::vector<DateTime>{DateTime{want[f]}}) << names[f] << " " << cases[i].nanos;
    }
  }
}

TEST(FastFieldsWriter, TheValuesKindNotTheFieldsTypePicksTheColumn) {
  const Schema schema = schema_of({fast_text("title"), FieldEntry("n", FieldType::u64({.fast = true}))});
  FastFieldsWriter w = writer_for(schema);
  // The kinds are swapped on purpose: a number goes into the text field and a text into the u64
  // field. Both are accepted.
  add(w, doc_of({{0, leaf(LeafValue::u64(42))}, {1, leaf(LeafValue::str("text in a u64 field"))}}));
  const FastFieldReaders r = written(w, schema);
  // A numerical column no field declared takes the narrowest type its
  // values fit: i64 here.
  EXPECT_EQ(values_of<int64_t>(r, "title", ColumnType::I64), (std::vector<std::vector<int64_t>>{{42}}));
  EXPECT_EQ(terms_of(r, "title"), (Strings{{}}));  // the declared column stays empty
  // The text is found in a Str column that bears the u64 field's name, next to the declared U64
  // column.
  EXPECT_EQ(terms_of(r, "n"), (Strings{{"text in a u64 field"}}));
  // A name is listed once for each type it has. Within one name the numerical column comes before
  // the Str column.
  EXPECT_EQ(column_names(r), (std::vector<std::string>{"n:U64", "n:Str", "title:I64", "title:Str"}));
}

TEST(FastFieldsWriter, TextIsRecordedWholeWithoutAnAnalyzerAndAsTokensWithOne) {
  const Schema schema = schema_of({fast_text("whole"), fast_text("tokens", "default")});
  // The empty text and "!!" are the edge cases: neither yields a token from the default analyzer,
  // yet each is a value when recorded whole.
  const char* texts[] = {"Hello, World", "", "!!"};
  FastFieldsWriter w = writer_for(schema);
  for (const char* t : texts) add(w, doc_of({{0, leaf(LeafValue::str(t))}, {1, leaf(LeafValue::str(t))}}));
  const FastFieldReaders r = written(w, schema);
  // An empty string is a value of its own, so the second document holds {""} and not {}.
  EXPECT_EQ(terms_of(r, "whole"), (Strings{{"Hello, World"}, {""}, {"!!"}}));
  // The default analyzer splits at the punctuation and lowercases. A text without tokens leaves
  // its document with no value, but the document keeps its row.
  EXPECT_EQ(terms_of(r, "tokens"), (Strings{{"hello", "world"}, {}, {}}));
}

// Analyzers are looked up when the writer is created, for text and JSON fields alike, so a bad
// name shows before any document is added.
TEST(FastFieldsWriter, AnUnknownFastAnalyzerFailsCreationNamingItQuoted) {
  for (const FieldEntry& entry :
       {fast_text("t", "no\"pe"), FieldEntry("j", FieldType::json_object({.fast = {.with_tokenizer = "no\"pe"}}))}) {
    // Each entry gets a schema of its own, so that one field's failure cannot hide the other's.
    auto w = FastFieldsWriter::from_schema(schema_of({entry}), TokenizerManager::with_defaults());
    ASSERT_FALSE(w.ok()) << entry.name();
    EXPECT_EQ(w.error().kind(), SkarvelError::Kind::InvalidArgument);
    // The name holds a quote, which the message escapes with a backslash: it reads no\"pe between
    // its own quotes.
    EXPECT_EQ(w.error().message(), "Tokenizer \"no\\\"pe\" not found");
  }
}

TEST(FastFieldsWriter, FacetsAreSortedWithinADocument) {
  const Schema schema = schema_of({FieldEntry("facet", FieldType::facet({}))});
  FastFieldsWriter w = writer_for(schema);
  // The length keeps the zero byte and the 'c' after it. "b" is a prefix of this value and
  // therefore sorts before it.
  const std::string deep("b\0c", 3);
  add(w, doc_of({{0, leaf(LeafValue::facet(deep))},
                 {0, leaf(LeafValue::facet("a"))},
                 {0, leaf(LeafValue::facet("b"))}}));
  add(w, doc_of({{0, leaf(LeafValue::facet("c"))}}));
  const FastFieldReaders r = written(w, schema);
  // The first document was added as b\0c, a, b and comes back in sorted order. Sorting stays
  // within a document, so "c" remains with the second.
  EXPECT_EQ(terms_of(r, "facet"), (Strings{{"a", "b", deep}, {"c"}}));
}

TEST(FastFieldsWriter, PreTokenizedTextRecordsEachTokensTextAndNestedArraysTheirLeaves) {
  const Schema schema = schema_of({fast_text("t", "default"), FieldEntry("n", FieldType::u64({.fast = true}))});
  PreTokenizedString pre;
  pre.text = "Given Tokens";
  pre.tokens.push_back(Token{.offset_from = 0, .offset_to = 5, .position = 0, .text = "Given"});
  // The token's text differs in case from bytes 6 to 12 of `pre.text`, which read "Tokens".
  // Finding "TOKENS" below shows that the token's own text is recorded and not a slice of the
  // whole.
  pre.tokens.push_back(Token{.offset_from = 6, .offset_to = 12, .position = 1, .text = "TOKENS"});
  FastFieldsWriter w = writer_for(schema);
  // The analyzer is not run on pre-tokenized text: the tokens keep their case.
  add(w, doc_of({{0, leaf(LeafValue::pre_tokenized(pre))},
                 {1, OwnedValue::array({leaf(LeafValue::u64(1)),
                                        OwnedValue::array({leaf(LeafValue::u64(2)), leaf(LeafValue::null())}),
                                        leaf(LeafValue::u64(3))})}}));
  const FastFieldReaders r = written(w, schema);
  EXPECT_EQ(terms_of(r, "t"), (Strings{{"Given", "TOKENS"}}));
  // The nested arrays are walked in order and their leaves joined in one list: 1, then 2 from the
  // inner array, then 3. The null in the inner array adds nothing.
  EXPECT_EQ(values_of<uint64_t>(r, "n", ColumnType::U64), (std::vector<std::vector<uint64_t>>{{1, 2, 3}}));
}

// JSON objects' columns: tests/indexer/json_fields_test.cpp.
TEST(FastFieldsWriter, NullsAndFieldsThatAreNotFastRecordNothing) {
  // The JSON field has default options and the text field is only stored, so "n" is the one fast
  // field.
  const Schema schema = schema_of({FieldEntry("n", FieldType::u64({.fast = true})),
                                   FieldEntry("json", FieldType::json_object({})),
                                   FieldEntry("slow", FieldType::str(TextOptions{.stored = true}))});
  FastFieldsWriter w = writer_for(schema);
  add(w, doc_of({{0, leaf(LeafValue::null())},
                 {1, OwnedValue::object({{"k", leaf(LeafValue::u64(5))}})},
                 {2, leaf(LeafValue::str("not fast"))}}));
  // Field 77 is outside the schema; the value is dropped and the call still succeeds.
  ASSERT_TRUE(w.add_doc_value(0, 77, leaf(LeafValue::u64(1)).as_value()).ok());  // no such field
  const FastFieldReaders r = written(w, schema);
  EXPECT_EQ(column_names(r), std::vector<std::string>{"n:U64"});
  // A null leaves the document without a value, but the declared column and the document's row
  // remain.
  EXPECT_EQ(values_of<uint64_t>(r, "n", ColumnType::U64), (std::vector<std::vector<uint64_t>>{{}}));
}

TEST(FastFieldsWriter, SerializesARowForEveryDocumentAdded) {
  const Schema schema = schema_of({FieldEntry("n", FieldType::u64({.fast = true}))});
  FastFieldsWriter w = writer_for(schema);
  // Memory is already counted before the first document.
  const size_t empty_usage = w.mem_usage();
  EXPECT_GT(empty_usage, 0u);
  add(w, doc_of({{0, leaf(LeafValue::u64(9))}}));
  // The four empty documents come last, so no later value could bring their rows into being; they
  // must come from the writer's count of documents.
  for (int i = 0; i < 4; ++i) add(w, Document());
  EXPECT_EQ(w.num_docs(), 5u);
  const FastFieldReaders r = written(w, schema);
  EXPECT_EQ(r.columnar().num_rows(), 5u);
  EXPECT_EQ(values_of<uint64_t>(r, "n", ColumnType::U64), (std::vector<std::vector<uint64_t>>{{9}, {}, {}, {}, {}}));
}

}  // namespace
}  // namespace skarvel
