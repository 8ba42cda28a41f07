/*
 * Pins the JSON form of a schema, in both directions, and the answers its field entries give about
 * themselves. One schema built by every_type feeds the writing, round-trip and predicate tests.
 * Reading goes through a helper that parses text and then builds the schema, reporting a failure
 * of either step as one message; a second helper wraps a single type and its options in a
 * one-field schema, so that a table can hold accepted and refused inputs side by side. Expected
 * texts are compared whole, so member order, defaults and the wording of errors are all part of
 * what is held fixed.
 */
#include "skarvel/src/schema/schema.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace skarvel {
namespace {

// Every type once, with options that are not all defaults.
Schema every_type() {
  // Fields are numbered from 0 in the order they are added here. The expected JSON below and the
  // number looked up for "d" depend on that order, so a new field belongs at the end unless both
  // are changed with it.
  SchemaBuilder b;
  // The fast options pair a flag with an optional tokenizer name. With {false, "raw"} the name
  // decides: the field is written as {"with_tokenizer":"raw"} and counts as fast although the flag
  // is false.
  b.add_field(FieldEntry("text", FieldType::str({TextFieldIndexing{RecordOption::WithFreqsAndPositions, false, "en"},
                                                 true, {false, "raw"}, true})));
  b.add_field(FieldEntry("plain", FieldType::str({})));
  // The numeric options are positional: indexed, fieldnorms, fast, stored, coerce. "u" leaves
  // coerce false and "i" sets it, which lets the writing test see the member both left out and
  // written.
  b.add_field(FieldEntry("u", FieldType::u64({true, true, false, true, false})));
  b.add_field(FieldEntry("i", FieldType::i64({false, false, true, false, true})));
  b.add_field(FieldEntry("f", FieldType::f64({true, false, true, false, false})));
  b.add_field(FieldEntry("b", FieldType::boolean({true, true, true, true, false})));
  b.add_field(FieldEntry("d", FieldType::date({true, false, true, true, DatePrecision::Microseconds})));
  b.add_field(FieldEntry("h", FieldType::facet({true})));
  b.add_field(FieldEntry("y", FieldType::bytes({true, false, true, false})));
  b.add_field(FieldEntry("j", FieldType::json_object({false, std::nullopt, {true, std::nullopt}, true})));
  b.add_field(FieldEntry("p", FieldType::ip_addr({true, false, true, false})));
  return std::move(b).build();
}

// The rules differ by type, which is why the text is spelled out by hand. Text without indexing
// omits that member, while json_object writes it as null; coerce appears when it is true; ip_addr
// puts fast and stored ahead of indexed.
TEST(SchemaJson, EveryTypeIsWrittenInItsOwnMemberOrder) {
  EXPECT_EQ(write_json_compact(every_type().to_json()),
            R"([{"name":"text","type":"text","options":{"indexing":{"record":"position","fieldnorms":false,"tokenizer":"en"},"stored":true,"fast":{"with_tokenizer":"raw"},"coerce":true}},)"
            R"({"name":"plain","type":"text","options":{"stored":false,"fast":false}},)"
            R"({"name":"u","type":"u64","options":{"indexed":true,"fieldnorms":true,"fast":false,"stored":true}},)"
            R"({"name":"i","type":"i64","options":{"indexed":false,"fieldnorms":false,"fast":true,"stored":false,"coerce":true}},)"
            R"({"name":"f","type":"f64","options":{"indexed":true,"fieldnorms":false,"fast":true,"stored":false}},)"
            R"({"name":"b","type":"bool","options":{"indexed":true,"fieldnorms":true,"fast":true,"stored":true}},)"
            R"({"name":"d","type":"date","options":{"indexed":true,"fieldnorms":false,"fast":true,"stored":true,"precision":"microseconds"}},)"
            R"({"name":"h","type":"facet","options":{"stored":true}},)"
            R"({"name":"y","type":"bytes","options":{"indexed":true,"fieldnorms":false,"fast":true,"stored":false}},)"
            R"({"name":"j","type":"json_object","options":{"stored":false,"indexing":null,"fast":true,"expand_dots_enabled":true}},)"
            R"({"name":"p","type":"ip_addr","options":{"fast":true,"stored":false,"indexed":true,"fieldnorms":false}}])");
}

// The same JsonError goes to the parser and to from_json, so the message comes from whichever step
// failed. On success `error` is left as it was, and a caller that passes none just gets an empty
// optional.
std::optional<Schema> read(std::string_view text, std::string* error = nullptr) {
  JsonError e;
  auto v = parse_json(text, e);
  std::optional<Schema> s;
  if (v) s = Schema::from_json(*v, e);
  if (!s && error) *error = e.message;
  return s;
}

TEST(SchemaJson, WhatIsWrittenReadsBackEqual) {
  Schema s = every_type();
  auto back = read(write_json_pretty(s.to_json()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // "d" is the seventh field added, hence number 6: reading back has to keep the numbering as well
  // as the entries.
  EXPECT_EQ(back->get_field("d").value(), 6u);
}

// One field's options read from `options` for `type`.
std::string one(std::string_view type, std::string_view options) {
  // Returns the error message in place of the debug form when reading fails, so a case states its
  // outcome as one string either way. The options go into the text unquoted, which lets a case
  // pass an array or a bare number as well as an object; doubled braces in the format string are
  // literal ones.
  std::string err;
  auto s = read(fmt::format(R"([{{"name":"x","type":"{}","options":{}}}])", type, options), &err);
  if (!s) return err;
  return s->get_field_entry(0).field_type().debug();
}

TEST(SchemaJson, ReadsDefaultsAndRefusesExactly) {
  struct Case {
    std::string_view type, options, want;
  };
  // An absent or null fieldnorms follows indexed for the numeric types, so u64 with indexed false
  // gets fieldnorms false, but date and ip_addr demand the member. Unknown members are skipped and
  // repeated ones refused. Options may also be an array read by position, and then the reported
  // length is the index of the first element without a default, not the length given: for bool,
  // [true] holds one element, fieldnorms and fast can be filled in, and stored at index 3 is
  // missing, hence "invalid length 3".
  const Case cases[] = {
      {"text", "{}", "Str(TextOptions { indexing: None, stored: false, fast: IsEnabled(false), coerce: false })"},
      {"text", R"({"indexing": {}})",
       R"(Str(TextOptions { indexing: Some(TextFieldIndexing { record: Basic, fieldnorms: true, tokenizer: TokenizerName("default") }), stored: false, fast: IsEnabled(false), coerce: false }))"},
      {"text", R"({"indexing": null, "zz": [1, {"a": 2}]})",
       "Str(TextOptions { indexing: None, stored: false, fast: IsEnabled(false), coerce: false })"},
      {"text", R"({"indexing": {"record": {"freq": null}}, "fast": true})",
       R"(Str(TextOptions { indexing: Some(TextFieldIndexing { record: WithFreqs, fieldnorms: true, tokenizer: TokenizerName("default") }), stored: false, fast: IsEnabled(true), coerce: false }))"},
      {"text", R"({"fast": {"with_tokenizer": "raw"}})",
       R"(Str(TextOptions { indexing: None, stored: false, fast: EnabledWithTokenizer { with_tokenizer: TokenizerName("raw") }, coerce: false }))"},
      {"text", R"({"fast": "raw"})", "data did not match any variant of untagged enum FastFieldTextOptions"},
      {"text", R"({"stored": 1})", "invalid type: integer `1`, expected a boolean"},
      {"text", R"({"indexing": {"record": "full"}})",
       "unknown variant `full`, expected one of `basic`, `freq`, `position`"},
      {"text", R"({"stored": true, "stored": false})", "duplicate field `stored`"},
      {"text", "7", "invalid type: integer `7`, expected struct TextOptions"},
      {"text", R"([null, true])", "Str(TextOptions { indexing: None, stored: true, fast: IsEnabled(false), coerce: false })"},
      {"u64", R"({"indexed": true, "stored": false})",
       "U64(NumericOptions { indexed: true, fieldnorms: true, fast: false, stored: false, coerce: false })"},
      {"u64", R"({"indexed": false, "stored": false})",
       "U64(NumericOptions { indexed: false, fieldnorms: false, fast: false, stored: false, coerce: false })"},
      {"i64", R"({"indexed": true, "fieldnorms": null, "stored": true})",
       "I64(NumericOptions { indexed: true, fieldnorms: true, fast: false, stored: true, coerce: false })"},
      {"f64", R"({"stored": true})", "missing field `indexed`"},
      {"bool", R"([true])", "invalid length 3, expected struct NumericOptionsDeser with 5 elements"},
      {"bool", R"([true, null, false, true, false, 1])", "invalid length 6, expected fewer elements in array"},
      {"bool", R"({"indexed": true, "stored": true})",
       "Bool(NumericOptions { indexed: true, fieldnorms: true, fast: false, stored: true, coerce: false })"},
      {"bytes", R"({"indexed": true, "stored": true})", "missing field `fast`"},
      {"bytes", R"([true, null, true])", "invalid length 3, expected struct BytesOptionsDeser with 4 elements"},
      {"date", R"({"indexed": true, "stored": true})", "missing field `fieldnorms`"},
      {"date", R"({"indexed": true, "fieldnorms": true, "stored": true, "precision": "hours"})",
       "unknown variant `hours`, expected one of `seconds`, `milliseconds`, `microseconds`, `nanoseconds`"},
      {"date", R"([true, true])", "invalid length 3, expected struct DateOptions with 5 elements"},
      {"facet", "{}", "missing field `stored`"},
      {"facet", "[]", "invalid length 0, expected struct FacetOptions with 1 element"},
      {"json_object", R"({"stored": true})", "missing field `fast`"},
      {"json_object", R"([true])", "invalid length 2, expected struct JsonObjectOptions with 4 elements"},
      {"json_object", R"({"stored": true, "fast": false})",
       "JsonObject(JsonObjectOptions { stored: true, indexing: None, fast: IsEnabled(false), expand_dots_enabled: false })"},
      {"ip_addr", R"({"fast": true, "stored": true, "indexed": true})", "missing field `fieldnorms`"},
      {"ip_addr", R"([true, true])", "invalid length 2, expected struct IpAddrOptions with 4 elements"},
      {"string", "{}",
       "unknown variant `string`, expected one of `text`, `u64`, `i64`, `f64`, `bool`, `date`, `facet`, `bytes`, "
       "`json_object`, `ip_addr`"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the type and options printed with
  // it tell which row failed.
  for (const Case& c : cases) EXPECT_EQ(one(c.type, c.options), c.want) << c.type << " " << c.options;
}

TEST(SchemaJson, FieldEntriesReadInAnyOrderAndRefuseWhatIsMissing) {
  std::string err;
  // The options come before the type that decides how they are read, so they cannot be interpreted
  // as they are met. The name also shows that a dot and a space are accepted.
  auto s = read(R"([{"options": {"stored": true}, "extra": 1, "type": "facet", "name": "a.b c"}])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->get_field_entry(0).name(), "a.b c");
  EXPECT_FALSE(read(R"([{"name": "a", "type": "text"}])", &err));
  EXPECT_EQ(err, "missing field `options`");
  EXPECT_FALSE(read(R"([{"name": "a", "options": {}}])", &err));
  EXPECT_EQ(err, "missing field `type`");
  // An entry must be an object, unlike the options inside it, which may be given as an array.
  EXPECT_FALSE(read(R"([["a", "text", {}]])", &err));
  EXPECT_EQ(err, "invalid type: sequence, expected struct FieldEntry");
  EXPECT_FALSE(read(R"({})", &err));
  EXPECT_EQ(err, "invalid type: map, expected struct Schema");
  // A stored schema that names a field twice is refused, not a stop.
  EXPECT_FALSE(read(R"([{"name":"a","type":"facet","options":{"stored":true}},{"name":"a","type":"facet","options":{"stored":true}}])",
                    &err));
  // The same mistake made through SchemaBuilder ends the process, as the death test at the end
  // shows; from stored text it has to come back as an ordinary error.
  EXPECT_EQ(err, "the schema names the field `a` twice");
}

TEST(Schema, PredicatesFollowEachTypesOptions) {
  Schema s = every_type();
  // Goes from name to field number to entry; value() is taken unchecked here, so the names passed
  // must be fields of every_type.
  auto e = [&](std::string_view n) -> const FieldEntry& { return s.get_field_entry(s.get_field(n).value()); };
  EXPECT_TRUE(e("text").is_indexed());
  EXPECT_FALSE(e("text").has_fieldnorms());
  EXPECT_TRUE(e("text").is_fast());
  EXPECT_EQ(e("text").index_record_option(), RecordOption::WithFreqsAndPositions);
  EXPECT_EQ(e("text").indexing_tokenizer(), "en");
  EXPECT_EQ(e("text").fast_field_tokenizer_name(), std::optional<std::string>("raw"));
  EXPECT_FALSE(e("plain").is_indexed());
  // A text field without indexing still answers with the "default" tokenizer name, so the name
  // alone doesn't tell that a field is indexed.
  EXPECT_EQ(e("plain").indexing_tokenizer(), "default");
  EXPECT_TRUE(e("u").has_fieldnorms());
  EXPECT_FALSE(e("i").has_fieldnorms());
  // Facet options carry just the stored flag. Being indexed and fast, and having no field norms,
  // follows from the type itself.
  EXPECT_TRUE(e("h").is_indexed());
  EXPECT_TRUE(e("h").is_fast());
  EXPECT_FALSE(e("h").has_fieldnorms());
  // The json field has no indexing options, which makes it unindexed, while its fast flag stands
  // on its own.
  EXPECT_FALSE(e("j").is_indexed());
  EXPECT_TRUE(e("j").is_fast());
  EXPECT_EQ(e("p").field_type().value_type(), TermType::IpAddr);
  EXPECT_EQ(e("d").field_type().value_type(), TermType::Date);
  auto missing = s.get_field("nope");
  // ASSERT ends the test here if the lookup succeeded, since error() below is meaningful just for
  // a failed one.
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), SkarvelError::Kind::FieldNotFound);
}

TEST(SchemaDeathTest, AddingANameTwiceStops) {
  SchemaBuilder b;
  b.add_field(FieldEntry("a", FieldType::facet({})));
  // EXPECT_DEATH runs the second add in a child process, so `b` in this process keeps its single
  // field. The text is matched as a pattern against what the child prints to stderr.
  EXPECT_DEATH(b.add_field(FieldEntry("a", FieldType::facet({}))), "Field already exists in schema a");
}

}  // namespace
}  // namespace skarvel
