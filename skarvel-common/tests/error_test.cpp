#include "skarvel-common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "skarvel-common/byte_reader.h"

namespace skarvel {
namespace {

TEST(SkarvelError, EachVariantRendersItsOwnLine) {
  EXPECT_EQ(SkarvelError::invalid_data("bad").to_string(), "An IO error occurred: 'bad'");
  EXPECT_EQ(SkarvelError::invalid_argument("x").to_string(), "An invalid argument was passed: 'x'");
  EXPECT_EQ(SkarvelError::schema_error("s").to_string(), "Schema error: 's'");
  // No blank after the full stop.
  EXPECT_EQ(SkarvelError::system_error("t").to_string(), "System error.'t'");
  EXPECT_EQ(SkarvelError::field_not_found("f").to_string(), "The field does not exist: 'f'");
}

TEST(SkarvelError, DataCorruptionShowsThePathQuotedAndEndsWithAFullStop) {
  EXPECT_EQ(SkarvelError(DataCorruption::in_file("meta.json", "bad")).to_string(),
            "Data corrupted: 'Data corruption (in file `\"meta.json\"`): bad.'");
  // A comment ending in a full stop shows two.
  EXPECT_EQ(SkarvelError(DataCorruption::comment_only("bad.")).to_string(), "Data corrupted: 'Data corruption: bad..'");
  const SkarvelError e = DataCorruption::in_file("m", "c");
  EXPECT_EQ(e.kind(), SkarvelError::Kind::DataCorruption);
  ASSERT_NE(e.data_corruption(), nullptr);
  EXPECT_EQ(e.data_corruption()->comment, "c");
  EXPECT_EQ(e.data_corruption()->filepath, std::optional<std::string>("m"));
  EXPECT_EQ(e.debug(), "DataCorruption(DataCorruption { filepath: Some(\"m\"), comment: \"c\" })");
}

TEST(SkarvelError, CallersDecideByKindsNotTexts) {
  const SkarvelError e = SkarvelError::unexpected_eof("whatever");
  EXPECT_EQ(e.kind(), SkarvelError::Kind::IoError);
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->kind(), IoErrorKind::UnexpectedEof);
  EXPECT_TRUE(e.is_io(IoErrorKind::UnexpectedEof));
  EXPECT_FALSE(e.is_io(IoErrorKind::InvalidData));
  EXPECT_EQ(SkarvelError::schema_error("a").io_error(), nullptr);
  EXPECT_EQ(SkarvelError::schema_error("a").kind(), SkarvelError::Kind::SchemaError);
}

TEST(SkarvelError, StructuralFormNamesTheVariantAndQuotesTheText) {
  EXPECT_EQ(SkarvelError::invalid_data("a \"b\"").debug(), "IoError(Kind(InvalidData), \"a \\\"b\\\"\")");
  EXPECT_EQ(SkarvelError::invalid_argument("x").debug(), "InvalidArgument(\"x\")");
}

TEST(SkarvelError, ErrnoGivesItsKindAndThePlatformText) {
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
}

TEST(SkarvelError, CopiesShareTheIoError) {
  const SkarvelError a = SkarvelError::invalid_data("shared");
  const SkarvelError b = a;  // NOLINT: the copy is the point
  EXPECT_EQ(&a.io_error()->message(), &b.io_error()->message());
}

Result<int> half(int v) {
  if (v % 2 != 0) return SkarvelError::invalid_argument("odd");
  return v / 2;
}

Result<int> quarter(int v) {
  SKARVEL_ASSIGN_OR_RETURN(const int h, half(v));
  return half(h);
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  const Result<int> r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
}

TEST(ByteReader, ReadsLittleEndianAndStopsAtItsEnd) {
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ByteReader r(bytes);
  EXPECT_EQ(*r.read_u8(), 1);
  EXPECT_EQ(*r.read_u16_le(), 0x0302);
  EXPECT_EQ(*r.read_u32_le(), 0x07060504u);
  EXPECT_EQ(*r.read_uint_le(3), 0x0A0908u);
  EXPECT_EQ(r.remaining(), 1u);
  const Result<uint64_t> over = r.read_u64_le();
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().is_io(IoErrorKind::UnexpectedEof));
  EXPECT_EQ(r.remaining(), 1u) << "a failed read consumes nothing";
  EXPECT_FALSE(r.read_bytes(2).ok());
  EXPECT_FALSE(r.skip(2).ok());
  EXPECT_EQ(*r.read_uint_le(0), 0u);
  EXPECT_TRUE(r.read_uint_le(9).error().is_io(IoErrorKind::InvalidData)) << "a width from damaged bytes";
  EXPECT_EQ((*r.read_bytes(1))[0], 11);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.read_u8().ok());
}

}  // namespace
}  // namespace skarvel
