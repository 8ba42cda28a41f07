/*
 * Checks the table that packs a field's length into a one-byte id, and the readers that give each
 * document's id or length back. Lengths are rounded down to a table entry, so a length read back
 * may be smaller than the one recorded. The reader tests build small composite files in memory,
 * with one sub-file of ids per field, and open them with the segment's number of documents, which
 * each sub-file has to match.
 */
#include "skarvel/src/fieldnorm/fieldnorm.h"

#include <gtest/gtest.h>

#include "skarvel/tests/support/fieldnorm_files.h"

namespace skarvel {
namespace {

TEST(FieldNormTable, TellingRowsHaveTheirLengths) {
  // Lengths up to 40 are their own id. Above that the table has gaps that widen: id 48 stands for
  // 56 and id 49 for 60.
  const std::pair<uint8_t, uint32_t> rows[] = {{0, 0},        {40, 40},          {41, 42},       {48, 56},
                                               {49, 60},      {57, 96},          {128, 32792},   {192, 8388632},
                                               {255, 2013265944}};
  for (auto [id, len] : rows) EXPECT_EQ(length_of_id(id), len) << int(id);
  // The lengths rise strictly, so "the largest id not above a length" names exactly one id.
  for (int i = 1; i < 256; ++i) EXPECT_LT(kFieldNormTable[i - 1], kFieldNormTable[i]);
}

TEST(FieldNormTable, IdOfLengthIsTheLargestIdNotAboveIt) {
  // 41 has no entry and falls to id 40, and 57 falls to id 48, which is length 56. Lengths past
  // the last entry all get 255.
  const std::pair<uint32_t, uint8_t> rows[] = {{41, 40}, {42, 41}, {43, 41}, {57, 48}, {58, 48}, {60, 49},
                                               {2013265944u, 255}, {0xFFFFFFFFu, 255}};
  for (auto [len, id] : rows) EXPECT_EQ(id_of_length(len), id) << len;
  for (uint32_t l = 0; l <= 40; ++l) EXPECT_EQ(length_of_id(id_of_length(l)), l);
  EXPECT_EQ(length_of_id(id_of_length(41)), 40u);
  EXPECT_EQ(length_of_id(id_of_length(57)), 56u);
  EXPECT_EQ(length_of_id(id_of_length(58)), 56u);
  EXPECT_EQ(length_of_id(id_of_length(60)), 60u);
  // Brute force around every table entry.
  for (int t = 0; t < 256; ++t) {
    const uint32_t l = kFieldNormTable[t];
    // Each entry is tried with its two neighbours, where rounding changes. The lower neighbour of
    // 0 is kept at 0, as the unsigned subtraction would wrap to the largest value.
    for (uint32_t probe : {l, l + 1, l == 0 ? 0 : l - 1}) {
      int want = 0;
      while (want < 255 && kFieldNormTable[want + 1] <= probe) ++want;
      EXPECT_EQ(id_of_length(probe), want) << probe;
    }
  }
}

TEST(FieldNormReaders, ReadsTheSubFileOfEachFieldAndNoneForOthers) {
  // The lists hold ids, not lengths: document 2 of field 0 has id 41, which reads back as length
  // 42.
  const auto file = test::fieldnorm_file({{0, {3, 0, 41}}, {2, {1, 1, 1}}});
  auto readers = FieldNormReaders::open(file, 3);
  ASSERT_TRUE(readers.ok()) << readers.error().to_string();
  auto r0 = (*readers)->field_reader(0);
  ASSERT_TRUE(r0.ok() && r0->has_value());
  EXPECT_EQ((*r0)->num_docs(), 3u);
  EXPECT_EQ((*r0)->id_of_doc(0), 3);
  EXPECT_EQ((*r0)->length_of_doc(1), 0u);  // a document without the field
  EXPECT_EQ((*r0)->length_of_doc(2), 42u);
  auto r1 = (*readers)->field_reader(1);
  ASSERT_TRUE(r1.ok());
  // A field without a sub-file is an empty result and not an error; required_field_reader below
  // turns it into one.
  EXPECT_FALSE(r1->has_value());
}

TEST(FieldNormReaders, RequiredReaderOfAFieldWithoutNormsIsASchemaErrorNamingIt) {
  const auto file = test::fieldnorm_file({{0, {1}}});
  auto readers = FieldNormReaders::open(file, 1);
  ASSERT_TRUE(readers.ok());
  SchemaBuilder b;
  b.add_field(FieldEntry("body", FieldType::str(TextOptions{})));
  b.add_field(FieldEntry("ti\"tle", FieldType::str(TextOptions{})));
  const Schema schema = std::move(b).build();
  EXPECT_TRUE((*readers)->required_field_reader(schema, 0).ok());
  auto missing = (*readers)->required_field_reader(schema, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), SkarvelError::Kind::SchemaError);
  EXPECT_EQ(missing.error().message(),
            "Field norm not found for field \"ti\\\"tle\". Was the field set to record norm during indexing?");
}

TEST(FieldNormReaders, ASubFileWhoseLengthIsNotMaxDocIsRefused) {
  // With three documents expected, one sub-file holds two ids and the other none. Opening the file
  // still succeeds; the lengths are compared when a field's reader is asked for.
  const auto file = test::fieldnorm_file({{0, {1, 2}}, {1, {}}});
  auto readers = FieldNormReaders::open(file, 3);
  ASSERT_TRUE(readers.ok());
  for (Field f : {0u, 1u}) {
    auto r = (*readers)->field_reader(f);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_io(IoErrorKind::InvalidData)) << r.error().to_string();
  }
  // An empty sub-file is a reader of 0 documents in a segment of none.
  auto empty = FieldNormReaders::open(test::fieldnorm_file({{1, {}}}), 0);
  auto r = (*empty)->field_reader(1);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->num_docs(), 0u);
}

TEST(FieldNormReaders, ADamagedCompositeFileIsAnIoError) {
  // Two bytes are too few for a composite file, so opening itself fails, before any field is asked
  // for.
  auto r = FieldNormReaders::open(FileSlice(OwnedBytes(std::vector<uint8_t>{1, 2})), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::IoError);
}

TEST(FieldNormReader, UniformReaderGivesItsIdForEveryDoc) {
  const FieldNormReader r = FieldNormReader::uniform(10, 1);
  EXPECT_EQ(r.num_docs(), 10u);
  EXPECT_EQ(r.id_of_doc(9), 1);
  // One id stands for all ten documents, so there are no stored bytes to hand out.
  EXPECT_FALSE(r.bytes().has_value());
}

}  // namespace
}  // namespace skarvel
