// The field norms of a segment being built: which fields keep them, the id
// each count becomes, the zeros of documents without a value, and the
// ".fieldnorm" file they are written as.
#include "skarvel/src/fieldnorm/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/tests/directory/memory_sink.h"

namespace skarvel {
namespace {

using Ids = std::vector<uint8_t>;

// Text counts as indexed only when `indexing` is set, so both kinds made here are indexed and
// differ in their norms alone.
TextOptions indexed_text(bool fieldnorms) {
  TextOptions o;
  o.indexing = TextFieldIndexing{.fieldnorms = fieldnorms};
  return o;
}

// Fields 0, 2, 4, 5, 8, 9 and 10 keep norms.
Schema mixed_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("text", FieldType::str(indexed_text(true))));                          // 0
  b.add_field(FieldEntry("text_no_norms", FieldType::str(indexed_text(false))));                // 1
  b.add_field(FieldEntry("u64", FieldType::u64({.indexed = true, .fieldnorms = true})));       // 2
  // Asks for norms but is not indexed, so it keeps none.
  b.add_field(FieldEntry("u64_not_indexed", FieldType::u64({.fieldnorms = true, .fast = true})));  // 3
  b.add_field(FieldEntry("date", FieldType::date({.indexed = true, .fieldnorms = true})));     // 4
  b.add_field(FieldEntry("bytes", FieldType::bytes({.indexed = true, .fieldnorms = true})));   // 5
  b.add_field(FieldEntry("facet", FieldType::facet({})));                                       // 6
  JsonObjectOptions json;
  // Indexing is switched on here, so the field is left out for being JSON and not for lack of an
  // index.
  json.indexing = TextFieldIndexing{};
  b.add_field(FieldEntry("json", FieldType::json_object(json)));                                // 7
  b.add_field(FieldEntry("ip", FieldType::ip_addr({.indexed = true, .fieldnorms = true})));    // 8
  b.add_field(FieldEntry("bool", FieldType::boolean({.indexed = true, .fieldnorms = true})));  // 9
  b.add_field(FieldEntry("f64", FieldType::f64({.indexed = true, .fieldnorms = true})));       // 10
  b.add_field(FieldEntry("text_not_indexed", FieldType::str(TextOptions{})));                   // 11
  return std::move(b).build();
}

Schema one_text_field() {
  SchemaBuilder b;
  b.add_field(FieldEntry("body", FieldType::str(indexed_text(true))));
  return std::move(b).build();
}

TEST(FieldsWithFieldnorm, AreTheIndexedFieldsWithNormsNeverFacetsOrJson) {
  EXPECT_EQ(fields_with_fieldnorm(mixed_schema()), (std::vector<Field>{0, 2, 4, 5, 8, 9, 10}));
  EXPECT_TRUE(fields_with_fieldnorm(Schema()).empty());
}

TEST(FieldNormsWriter, HasABufferForEachFieldWithNormsAndNoneForTheOthers) {
  const Schema schema = mixed_schema();
  const FieldNormsWriter w = FieldNormsWriter::for_schema(schema);
  const std::vector<Field> with = fields_with_fieldnorm(schema);
  // The two ids past the end of the schema check that an unknown field gives a null buffer.
  for (Field f = 0; f < schema.num_fields() + 2; ++f) {
    const bool expected = std::find(with.begin(), with.end(), f) != with.end();
    EXPECT_EQ(w.buffer(f) != nullptr, expected) << f;
  }
  // Room for 1000 documents each, counted by capacity.
  EXPECT_GE(w.mem_usage(), 1000 * with.size());
  EXPECT_EQ(FieldNormsWriter::for_schema(Schema()).mem_usage(), 0u);
}

TEST(FieldNormsWriter, StoresEachCountAsTheLargestIdNotAboveIt) {
  struct Case {
    uint32_t count;
    uint8_t id;
  };
  // The rows sit on both sides of table entries: 41 falls back to id 40, 42 is exactly id 41, and
  // one below the last entry gives 254. Larger counts stay at 255.
  const Case cases[] = {{0, 0}, {1, 1}, {40, 40}, {41, 40}, {42, 41}, {43, 41}, {56, 48}, {57, 48},
                        {2013265943u, 254}, {2013265944u, 255}, {2013265945u, 255}, {0xFFFFFFFFu, 255}};
  FieldNormsWriter w = FieldNormsWriter::for_schema(one_text_field());
  uint32_t doc = 0;
  // Documents are recorded in rising order, once each, because the writer stops the program
  // otherwise.
  for (const Case& c : cases) w.record(doc++, 0, c.count);
  ASSERT_NE(w.buffer(0), nullptr);
  const Ids& ids = *w.buffer(0);
  ASSERT_EQ(ids.size(), std::size(cases));
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], cases[i].id) << "count " << cases[i].count;
}

TEST(FieldNormsWriter, DocumentsWithoutAValueGetIdZero) {
  FieldNormsWriter w = FieldNormsWriter::for_schema(one_text_field());
  w.record(1, 0, 5);
  w.record(4, 0, 41);  // docs 2 and 3 are filled by this later record
  // Recording document 1 first fills document 0 with a zero. The last id is 40 because the count
  // 41 is rounded down.
  EXPECT_EQ(*w.buffer(0), (Ids{0, 5, 0, 0, 40}));
  // No later record follows to fill the tail, so documents at the end without a value get their
  // zeros only from this call.
  w.fill_up_to_max_doc(7);  // docs 5 and 6 by the fill
  EXPECT_EQ(*w.buffer(0), (Ids{0, 5, 0, 0, 40, 0, 0}));
}

TEST(FieldNormsWriter, FillBringsEveryBufferToMaxDocRecordedOrNot) {
  const Schema schema = mixed_schema();
  FieldNormsWriter w = FieldNormsWriter::for_schema(schema);
  // The arguments are document, field and count. Field 2 is recorded only at the start, field 0
  // only at the end and field 4 never; all must end up equally long.
  w.record(0, 2, 3);
  w.record(2, 0, 1);
  w.fill_up_to_max_doc(3);
  for (const Field f : fields_with_fieldnorm(schema)) ASSERT_EQ(w.buffer(f)->size(), 3u) << f;
  EXPECT_EQ(*w.buffer(0), (Ids{0, 0, 1}));
  EXPECT_EQ(*w.buffer(2), (Ids{3, 0, 0}));
  EXPECT_EQ(*w.buffer(4), (Ids{0, 0, 0}));
}

TEST(FieldNormsWriter, RecordsForFieldsWithoutNormsOrOutsideTheSchemaAreIgnored) {
  const Schema schema = mixed_schema();
  FieldNormsWriter w = FieldNormsWriter::for_schema(schema);
  w.record(0, 1, 7);    // text without norms
  w.record(0, 6, 7);    // facet
  w.record(0, 7, 7);    // json
  w.record(0, 500, 7);  // no such field
  // An ignored record must not land in another field's buffer either, so all the buffers are still
  // empty.
  for (const Field f : fields_with_fieldnorm(schema)) EXPECT_TRUE(w.buffer(f)->empty()) << f;
  EXPECT_EQ(w.buffer(500), nullptr);
}

TEST(FieldNormsWriterDeathTest, ASecondRecordForOneDocumentAndFieldStopsTheProgram) {
  FieldNormsWriter w = FieldNormsWriter::for_schema(one_text_field());
  w.record(0, 0, 1);
  w.record(3, 0, 1);
  // The death check runs its statement in a child process, so `w` here is unchanged for the next
  // one.
  EXPECT_DEATH(w.record(3, 0, 2), "Cannot register a given fieldnorm twice");
  // Document 1 was never recorded, but the record of document 3 already filled its place with a
  // zero. Records of a field therefore have to come in rising document order.
  EXPECT_DEATH(w.record(1, 0, 2), "Cannot register a given fieldnorm twice");
}

TEST(FieldNormsWriter, SerializesOneSubFilePerFieldWithNormsInFieldOrder) {
  SchemaBuilder b;
  b.add_field(FieldEntry("a", FieldType::str(indexed_text(true))));
  b.add_field(FieldEntry("no_norms", FieldType::str(TextOptions{})));
  b.add_field(FieldEntry("n", FieldType::u64({.indexed = true, .fieldnorms = true})));
  b.add_field(FieldEntry("never_recorded", FieldType::str(indexed_text(true))));
  const Schema schema = std::move(b).build();
  FieldNormsWriter w = FieldNormsWriter::for_schema(schema);
  w.record(0, 2, 1);  // recorded out of field order
  w.record(0, 0, 42);
  w.record(2, 0, 3);
  w.record(1, 2, 2);
  // The fill has to come before serializing: field 2 holds two ids and "never_recorded" none, and
  // a reader opened for three documents refuses sub-files of any other length.
  w.fill_up_to_max_doc(3);

  // The state is shared so that the bytes can be looked at after the sink, which is handed over to
  // the file writer, is gone.
  auto state = std::make_shared<test::MemorySinkState>();
  ASSERT_TRUE(w.serialize(CompositeWrite(BufferedFileWriter(std::make_unique<test::MemorySink>(state)))).ok());
  EXPECT_TRUE(state->terminated);
  // The sub-files come first, back to back, in field order.
  const Ids head(state->bytes.begin(), state->bytes.begin() + 9);
  // Three fields with three documents each make nine bytes: 41, 0, 3 for field 0, then 1, 2, 0 for
  // field 2, then three zeros for field 3. The first is 41 because that is the id of length 42.
  EXPECT_EQ(head, (Ids{41, 0, 3, 1, 2, 0, 0, 0, 0}));

  auto readers = FieldNormReaders::open(FileSlice(OwnedBytes(state->bytes)), 3);
  ASSERT_TRUE(readers.ok()) << readers.error().to_string();
  const std::pair<Field, Ids> expected[] = {{0, {41, 0, 3}}, {2, {1, 2, 0}}, {3, {0, 0, 0}}};
  for (const auto& [field, ids] : expected) {
    auto r = (*readers)->field_reader(field);
    ASSERT_TRUE(r.ok() && r->has_value()) << field;
    for (uint32_t d = 0; d < 3; ++d) EXPECT_EQ((*r)->id_of_doc(d), ids[d]) << field << " doc " << d;
  }
  // Field 1 has no norms and so no sub-file, which the reader reports as absent without an error.
  auto none = (*readers)->field_reader(1);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace skarvel
