/*
 * Checks how the fast field readers turn a user's field name into a column name and then into open
 * columns. Each test builds a schema, records values straight into a columnar writer under the
 * final column names, serializes to memory and opens the bytes with the same schema. Names are
 * resolved through the schema first, so a lookup can end in a column, in nothing, or in an error
 * for a field that exists but is not fast. The typed lookups then choose among the columns that
 * share a name.
 */
#include "skarvel/src/fastfield/fast_field_readers.h"

#include <gtest/gtest.h>

#include <vector>

#include "skarvel-columnar/writer/column_writers.h"

namespace skarvel {
namespace {

using columnar::ColumnType;
using columnar::NumericalValue;

// Field ids are the positions in `entries`, counted from 0; the tests rely on this when they
// expect Field{2} for the third entry.
Schema schema_of(std::vector<FieldEntry> entries) {
  SchemaBuilder b;
  for (FieldEntry& e : entries) b.add_field(std::move(e));
  return std::move(b).build();
}

FieldEntry fast_u64(std::string name) { return FieldEntry(std::move(name), FieldType::u64(NumericOptions{.fast = true})); }

FieldEntry fast_json(std::string name, bool expand_dots = false) {
  JsonObjectOptions o;
  o.fast.enabled = true;
  o.expand_dots_enabled = expand_dots;
  return FieldEntry(std::move(name), FieldType::json_object(o));
}

// `num_docs` sets the number of rows and must cover each document recorded in `w`. The bytes stay
// in memory, and the checks are EXPECT because ASSERT cannot be used in a function that returns a
// value.
FastFieldReaders readers(const columnar::ColumnarWriter& w, uint32_t num_docs, Schema schema) {
  VecSink sink;
  EXPECT_TRUE(w.serialize(num_docs, sink).ok());
  auto r = FastFieldReaders::open(FileSlice(OwnedBytes(sink.bytes)), std::move(schema));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

TEST(FindField, ReachesFieldsByTheirNameAndTheLastUnescapedDotFirst) {
  const Schema s = schema_of({fast_json("a"), fast_json("a.b"), fast_u64("seq")});
  EXPECT_EQ(find_field(s, "seq"), std::make_pair(Field{2}, std::string()));
  // Both "a" and "a.b" are JSON fields here. The split at the last dot is tried first, so "a.b"
  // takes the name and leaves "c" as the path.
  EXPECT_EQ(find_field(s, "a.b.c"), std::make_pair(Field{1}, std::string("c")));
  // An escaped dot belongs to the field's name, so this reaches the same field as the unescaped
  // spelling.
  EXPECT_EQ(find_field(s, "a\\.b.c"), std::make_pair(Field{1}, std::string("c")));
  // "a.x" is no field, so the search moves one dot to the left and leaves "x.y" as the path inside
  // "a".
  EXPECT_EQ(find_field(s, "a.x.y"), std::make_pair(Field{0}, std::string("x.y")));
  EXPECT_EQ(find_field(s, "nothing.here"), std::nullopt);
}

TEST(FastFieldReaders, ResolvesNamesToColumnNames) {
  // Nothing is recorded, so the names below are resolved from the schema alone, whether or not a
  // column exists.
  columnar::ColumnarWriter w;
  const Schema s = schema_of({fast_json("attrs"), fast_u64("seq"),
                              FieldEntry("title", FieldType::u64(NumericOptions{.indexed = true}))});
  const FastFieldReaders r = readers(w, 1, s);
  auto json = r.resolve_field("attrs.color");
  ASSERT_TRUE(json.ok());
  // The literal is split because a hex escape takes as many hex digits as follow: "\x01color"
  // would read the 'c' as part of the escape.
  EXPECT_EQ(*json, std::optional<std::string>("attrs\x01" "color"));
  // The escaped dot stays inside one path segment, so only the plain dot becomes the \x01
  // separator.
  auto nested = r.resolve_field("attrs.a\\.b.c");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(*nested, std::optional<std::string>("attrs\x01" "a.b\x01" "c"));
  auto plain = r.resolve_field("seq");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, std::optional<std::string>("seq"));
  auto path_on_u64 = r.resolve_field("seq.x");
  ASSERT_TRUE(path_on_u64.ok());
  // Only JSON fields have paths below them; a path on a u64 field resolves to nothing and is not
  // an error.
  EXPECT_EQ(*path_on_u64, std::nullopt);
  auto none = r.resolve_field("missing");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, std::nullopt);
  // A field that exists but is not fast is an error, unlike an unknown name.
  auto not_fast = r.resolve_field("title");
  ASSERT_FALSE(not_fast.ok());
  EXPECT_EQ(not_fast.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(not_fast.error().message(), "Field \"title\" is not configured as fast field");
}

TEST(FastFieldReaders, ExpandedDotsSplitThePathsSegments) {
  columnar::ColumnarWriter w;
  const FastFieldReaders r = readers(w, 1, schema_of({fast_json("j", true)}));
  // With dots expanded, even an escaped dot separates two segments, where the test above kept
  // "a.b" whole.
  auto c = r.resolve_field("j.a\\.b");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, std::optional<std::string>("j\x01" "a\x01" "b"));
}

TEST(FastFieldReaders, ReadsTheRelaysU64FieldsAndFiltersByType) {
  columnar::ColumnarWriter w;
  // Without the forced type the column would take the narrowest type its values fit, which is i64
  // for numbers this small, and the U64 check below would not hold.
  ASSERT_TRUE(w.force_numerical_type("seq", columnar::NumericalType::U64).ok());
  ASSERT_TRUE(w.force_numerical_type("kind", columnar::NumericalType::U64).ok());
  for (uint32_t d = 0; d < 10; ++d) {
    ASSERT_TRUE(w.record_numerical(d, "seq", NumericalValue::u64(1000 + d)).ok());
    // Only even documents get a "kind", so document 3 has none when it is read back.
    if (d % 2 == 0) {
      ASSERT_TRUE(w.record_numerical(d, "kind", NumericalValue::u64(d)).ok());
    }
  }
  // One name with two value kinds gives two columns, an I64 and a Bool.
  ASSERT_TRUE(w.record_numerical(0, "attrs\x01" "n", NumericalValue::i64(-4)).ok());
  ASSERT_TRUE(w.record_bool(0, "attrs\x01" "n", true).ok());
  const FastFieldReaders r = readers(w, 10, schema_of({fast_u64("seq"), fast_u64("kind"), fast_json("attrs")}));

  auto seq = r.column_of_types(std::nullopt, "seq");
  ASSERT_TRUE(seq.ok());
  ASSERT_TRUE(seq->has_value());
  EXPECT_EQ((*seq)->second, ColumnType::U64);
  // The documents are read as a batch: out[i] belongs to docs[i], so document 9 lands in out[2].
  const uint32_t docs[] = {0, 3, 9};
  std::optional<uint64_t> out[3];
  (*seq)->first.first_values(docs, out);
  EXPECT_EQ(out[0], 1000u);
  EXPECT_EQ(out[1], 1003u);
  EXPECT_EQ(out[2], 1009u);

  auto kind = r.column_of_types(std::nullopt, "kind");
  ASSERT_TRUE(kind.ok() && kind->has_value());
  std::optional<uint64_t> kinds[3];
  (*kind)->first.first_values(docs, kinds);
  EXPECT_EQ(kinds[0], 0u);
  EXPECT_EQ(kinds[1], std::nullopt);

  // attrs.n holds an I64 and a Bool column: the first by code, or the one allowed.
  auto any = r.column_of_types(std::nullopt, "attrs.n");
  ASSERT_TRUE(any.ok() && any->has_value());
  EXPECT_EQ((*any)->second, ColumnType::I64);
  const ColumnType bools[] = {ColumnType::Bool};
  auto only_bool = r.column_of_types(std::span<const ColumnType>(bools), "attrs.n");
  ASSERT_TRUE(only_bool.ok() && only_bool->has_value());
  EXPECT_EQ((*only_bool)->second, ColumnType::Bool);
  const ColumnType f64s[] = {ColumnType::F64};
  auto no_f64 = r.column_of_types(std::span<const ColumnType>(f64s), "attrs.n");
  ASSERT_TRUE(no_f64.ok());
  EXPECT_FALSE(no_f64->has_value());

  auto handle = r.column_handle("attrs.n", ColumnType::Bool);
  ASSERT_TRUE(handle.ok() && handle->has_value());
  // "seq" exists as U64 only; asking for another type finds nothing and converts nothing.
  auto missing = r.column_handle("seq", ColumnType::I64);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(FastFieldReaders, OpensTheStringAndAddressColumnsOfAName) {
  columnar::ColumnarWriter w;
  ASSERT_TRUE(w.record_str(0, "attrs\x01" "tag", "b").ok());
  ASSERT_TRUE(w.record_str(1, "attrs\x01" "tag", "a").ok());
  // An IPv4 address in its 16-byte mapped form: ten zero bytes, two 0xFF, then the four octets.
  const uint8_t addr[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  ASSERT_TRUE(w.record_ip_addr(1, "attrs\x01" "tag", addr).ok());
  const FastFieldReaders r = readers(w, 2, schema_of({fast_json("attrs")}));
  auto str = r.typed_column_4("attrs.tag");
  ASSERT_TRUE(str.ok()) << str.error().to_string();
  ASSERT_TRUE(str->has_value());
  EXPECT_EQ((*str)->num_terms(), 2u);
  // Ordinals follow the sorted terms, not the order of recording: "a" is 0 and "b" is 1, so
  // document 0, which recorded "b" first, holds 1.
  EXPECT_EQ((*str)->term_ord_column().values_for_doc(0), std::vector<uint64_t>{1});
  auto ip = r.typed_column_6("attrs.tag");
  ASSERT_TRUE(ip.ok() && ip->has_value());
  // The address was recorded for document 1 only, though both documents have a string under the
  // same name.
  EXPECT_FALSE((*ip)->index.has_value(0));
  EXPECT_TRUE((*ip)->index.has_value(1));
  auto none = r.typed_column_6("attrs.other");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace skarvel
