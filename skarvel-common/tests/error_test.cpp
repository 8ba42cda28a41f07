/*
 * Pins how errors are built, classified and rendered, and how they travel through Result and
 * ByteReader. Each specific error, such as OpenReadError or DataCorruption, converts to
 * SkarvelError, which then answers with a kind, a display line, a debug form and sometimes a
 * cause. The expected texts are compared character for character, so a change of wording, quoting
 * or punctuation fails here. The last tests follow an error out of a nested call and check that a
 * refused read leaves the reader where it was.
 */
#include "skarvel-common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/display.h"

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
  // The conversion to SkarvelError is implicit, and the original stays reachable through
  // data_corruption(), so a caller can read the comment and path as fields without parsing the
  // rendered line.
  const SkarvelError e = DataCorruption::in_file("m", "c");
  EXPECT_EQ(e.kind(), SkarvelError::Kind::DataCorruption);
  ASSERT_NE(e.data_corruption(), nullptr);
  EXPECT_EQ(e.data_corruption()->comment, "c");
  EXPECT_EQ(e.data_corruption()->filepath, std::optional<std::string>("m"));
  EXPECT_EQ(e.debug(), "DataCorruption(DataCorruption { filepath: Some(\"m\"), comment: \"c\" })");
}

TEST(SkarvelError, CallersDecideByKindsNotTexts) {
  // An early end of input has no top-level kind of its own: it is an IoError whose inner kind is
  // UnexpectedEof. A caller therefore has to look at both levels, which is_io does in one call.
  const SkarvelError e = SkarvelError::unexpected_eof("whatever");
  EXPECT_EQ(e.kind(), SkarvelError::Kind::IoError);
  ASSERT_NE(e.io_error(), nullptr);
  EXPECT_EQ(e.io_error()->kind(), IoErrorKind::UnexpectedEof);
  EXPECT_TRUE(e.is_io(IoErrorKind::UnexpectedEof));
  EXPECT_FALSE(e.is_io(IoErrorKind::InvalidData));
  // The accessor gives null for another variant, so a caller must test the pointer or the kind
  // before dereferencing it.
  EXPECT_EQ(SkarvelError::schema_error("a").io_error(), nullptr);
  EXPECT_EQ(SkarvelError::schema_error("a").kind(), SkarvelError::Kind::SchemaError);
}

TEST(SkarvelError, StructuralFormNamesTheVariantAndQuotesTheText) {
  // The text holds plain quotes, a "b", and the debug form escapes each once. The further
  // backslashes in the expected string belong to the C++ literal.
  EXPECT_EQ(SkarvelError::invalid_data("a \"b\"").debug(), "IoError(Custom { kind: InvalidData, error: \"a \\\"b\\\"\" })");
  EXPECT_EQ(SkarvelError::invalid_argument("x").debug(), "InvalidArgument(\"x\")");
}

TEST(SkarvelError, ErrnoGivesItsKindAndThePlatformText) {
  // ENOENT is 2 on Linux. The message appends that number to the platform's text, while the debug
  // form shows code, kind and bare text as separate fields.
  const IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), IoErrorKind::NotFound);
  EXPECT_EQ(e.raw_os_error(), ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(IoError::from_errno(EWOULDBLOCK).kind(), IoErrorKind::WouldBlock);
  // An error made from a kind and a text has no errno behind it, and raw_os_error() reports that
  // as 0.
  EXPECT_EQ(IoError(IoErrorKind::InvalidData, "x").raw_os_error(), 0);
  // at_path returns a new error and leaves e as it was. The quoted path goes after the errno
  // suffix, so the original message remains a prefix of the new one.
  const IoError at = e.at_path("/a/b");
  EXPECT_EQ(at.kind(), IoErrorKind::NotFound) << "naming the path keeps the kind";
  EXPECT_EQ(at.raw_os_error(), ENOENT) << "and the errno";
  EXPECT_EQ(at.message(), "No such file or directory (os error 2) at path \"/a/b\"");
}

TEST(SkarvelError, EveryVariantsLineAsTheEngineWritesIt) {
  const IoError os = IoError::from_errno(EACCES);
  // The display lines of the open and lock errors embed the debug form of the I/O error, not its
  // message. The plain IoError row below shows the message form instead, "Permission denied (os
  // error 13)".
  const std::string os_debug = R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })";
  // The fourth number is the index format, and it alone decides the "7" and "3" in the mismatch
  // line. The first two numbers of the older version supply the "0.19.x" hint.
  const Version lib{0, 26, 2, 7};
  const Version old{0, 19, 1, 3};
  // The kind is held beside the line because several rows share one kind: the three LockFailure
  // rows, for instance, differ only in their text.
  struct Case {
    SkarvelError error;
    SkarvelError::Kind kind;
    std::string line;
  };
  // Rows starting with a specific error rely on its implicit conversion to SkarvelError. For
  // locks, that conversion leaves the optional description empty, so LockError::busy() ends in
  // "None", while lock_failure with a text ends in Some(...) with the quotes inside it escaped.
  const Case cases[] = {
      {OpenDirectoryError::does_not_exist("/x"), SkarvelError::Kind::OpenDirectoryError,
       R"(Failed to open the directory: 'DoesNotExist("/x")')"},
      {OpenDirectoryError::io_error(os, "/x"), SkarvelError::Kind::OpenDirectoryError,
       "Failed to open the directory: 'IoError { io_error: " + os_debug + R"(, directory_path: "/x" }')"},
      {OpenReadError::file_does_not_exist("/d/a"), SkarvelError::Kind::OpenReadError,
       R"(Failed to open file for read: 'FileDoesNotExist("/d/a")')"},
      {OpenReadError::io_error(os, "a"), SkarvelError::Kind::OpenReadError,
       "Failed to open file for read: 'IoError { io_error: " + os_debug + R"(, filepath: "a" }')"},
      {OpenWriteError::file_already_exists("a"), SkarvelError::Kind::OpenWriteError,
       R"(Failed to open file for write: 'FileAlreadyExists("a")')"},
      {SkarvelError::index_already_exists(), SkarvelError::Kind::IndexAlreadyExists, "Index already exists"},
      {LockError::busy(), SkarvelError::Kind::LockFailure, "Failed to acquire Lockfile: LockBusy. None"},
      {SkarvelError::lock_failure(LockError::busy(), "held \"x\""), SkarvelError::Kind::LockFailure,
       R"(Failed to acquire Lockfile: LockBusy. Some("held \"x\""))"},
      {SkarvelError::lock_failure(LockError::io_error(os), std::nullopt), SkarvelError::Kind::LockFailure,
       "Failed to acquire Lockfile: IoError(" + os_debug + "). None"},
      {os, SkarvelError::Kind::IoError, "An IO error occurred: 'Permission denied (os error 13)'"},
      {DataCorruption::comment_only("bad."), SkarvelError::Kind::DataCorruption,
       "Data corrupted: 'Data corruption: bad..'"},
      {DataCorruption::in_file("meta.json", "bad"), SkarvelError::Kind::DataCorruption,
       R"(Data corrupted: 'Data corruption (in file `"meta.json"`): bad.')"},
      {SkarvelError::poisoned(), SkarvelError::Kind::Poisoned,
       "A thread holding the locked panicked and poisoned the lock"},
      {SkarvelError::field_not_found("title"), SkarvelError::Kind::FieldNotFound, "The field does not exist: 'title'"},
      {SkarvelError::invalid_argument("x"), SkarvelError::Kind::InvalidArgument, "An invalid argument was passed: 'x'"},
      {SkarvelError::error_in_thread("t"), SkarvelError::Kind::ErrorInThread, "An error occurred in a thread: 't'"},
      {SkarvelError::index_builder_missing_argument("schema"), SkarvelError::Kind::IndexBuilderMissingArgument,
       "Missing required index builder argument when open/create index: 'schema'"},
      {SkarvelError::schema_error("s"), SkarvelError::Kind::SchemaError, "Schema error: 's'"},
      {SkarvelError::system_error("t"), SkarvelError::Kind::SystemError, "System error.'t'"},
      {Incompatibility::index_mismatch(lib, old), SkarvelError::Kind::IncompatibleIndex,
       "Library version: 7, index version: 3. Change skarvel to a version compatible with index format 3 (e.g. "
       "0.19.x) and rebuild your project."},
      {Incompatibility::compression_mismatch("zstd", "lz4"), SkarvelError::Kind::IncompatibleIndex,
       R"(Library was compiled with "zstd" compression, index was compressed with "lz4". Change the feature flag to "lz4" and rebuild the library)"},
      {SkarvelError::internal_error("i"), SkarvelError::Kind::InternalError, "Internal error: 'i'"},
      {DeserializeError::type_mismatch(ValueType::U64, ValueType::Bool), SkarvelError::Kind::DeserializeError,
       "Deserialize error: Type Mismatch: Expected U64 but found Bool"},
      {DeserializeError::unsupported_type(ValueType::JSONObject), SkarvelError::Kind::DeserializeError,
       "Deserialize error: Unsupported Type: JSONObject cannot be deserialized from the given visitor"},
      {DeserializeError::unsupported_version(3, 2), SkarvelError::Kind::DeserializeError,
       "Deserialize error: Version 3, Max version supported: 2"},
      {DeserializeError::corrupted_value(IoError(IoErrorKind::UnexpectedEof, "eof")),
       SkarvelError::Kind::DeserializeError, "Deserialize error: The value could not be read: eof"},
      {DeserializeError::custom("c"), SkarvelError::Kind::DeserializeError, "Deserialize error: c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.line;
    EXPECT_EQ(c.error.to_string(), c.line);
  }
}

TEST(SkarvelError, SubErrorsShowTheirOwnTextsAsTheCause) {
  // cause() gives the specific error's own sentence, whereas to_string() wraps its debug form. For
  // this value the two are "Files does not exist: ..." and "Failed to open file for read:
  // 'FileDoesNotExist(...)'".
  const SkarvelError read = OpenReadError::file_does_not_exist("/d/a");
  EXPECT_EQ(read.cause(), "Files does not exist: \"/d/a\"") << "double quotes, no single ones";
  const SkarvelError write = OpenWriteError::file_already_exists("/d/a");
  EXPECT_EQ(write.cause(), "File already exists: '/d/a'");
  EXPECT_EQ(SkarvelError(OpenDirectoryError::not_a_directory("/f")).cause(),
            "Path exists but is not a directory: '/f'.");
  // The first 45 characters end right after the library version 7, so this checks the prefix and
  // the start of the nested text without repeating the advice that follows, which the table above
  // already covers.
  EXPECT_EQ(SkarvelError(OpenReadError::incompatible(Incompatibility::index_mismatch({0, 26, 2, 7}, {0, 1, 0, 8})))
                .cause()
                ->substr(0, 45),
            "Index version unsupported: Library version: 7");
  // Variants that carry only a text have no cause. DataCorruption has none either, although it is
  // a type of its own; its comment comes back through message().
  EXPECT_FALSE(SkarvelError::invalid_argument("x").cause().has_value());
  EXPECT_FALSE(SkarvelError(DataCorruption::comment_only("x")).cause().has_value());
  EXPECT_EQ(SkarvelError(DataCorruption::comment_only("x")).message(), "x");
}

TEST(SkarvelError, PathsThatAreNotUtf8StillRender) {
  // 0xff can never occur in UTF-8, and 0xc3 needs a continuation byte but meets "b", so both are
  // invalid, while the final 0xc3 0xa9 is a whole character. Single-quoted paths show U+FFFD for
  // each bad byte; double-quoted ones show \xff and \xc3, which keeps the byte values. The literal
  // is split before "b" because "b" would otherwise count as a hex digit of the escape.
  const std::string path = "a\xff\xc3" "b\xc3\xa9";
  EXPECT_EQ(OpenWriteError::io_error(IoError(IoErrorKind::Other, "x"), path).to_string(),
            "IoError 'Custom { kind: Other, error: \"x\" }' while opening file for write: 'a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xC3\xA9'.");
  EXPECT_EQ(OpenReadError::file_does_not_exist(path).to_string(), "Files does not exist: \"a\\xff\\xc3" "b\xC3\xA9\"");
  EXPECT_EQ(debug_quote(std::string("\0\x01\t", 3)), "\"\\0\\u{1}\\t\"");
}

TEST(SkarvelError, CopiesShareTheIoError) {
  const SkarvelError a = SkarvelError::invalid_data("shared");
  const SkarvelError b = a;  // NOLINT: the copy is the point
  // Equal addresses prove that both errors refer to one IoError object; comparing the texts would
  // also pass for a deep copy.
  EXPECT_EQ(&a.io_error()->message(), &b.io_error()->message());
}

Result<int> half(int v) {
  if (v % 2 != 0) return SkarvelError::invalid_argument("odd");
  return v / 2;
}

// The macro either binds h to the value or returns the error from quarter at once, so the second
// half runs only after the first succeeded.
Result<int> quarter(int v) {
  SKARVEL_ASSIGN_OR_RETURN(const int h, half(v));
  return half(h);
}

TEST(Result, PropagatesTheFirstError) {
  EXPECT_EQ(*quarter(8), 2);
  // Half of 6 is 3, which is odd, so here the first halving succeeds and the error comes from the
  // second call.
  const Result<int> r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "odd");
}

TEST(ByteReader, ReadsLittleEndianAndStopsAtItsEnd) {
  // Eleven bytes are enough for reads of 1, 2, 4 and 3 bytes, ten in all, and leave one over for
  // the failing reads to stumble on.
  const uint8_t bytes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ByteReader r(bytes);
  EXPECT_EQ(*r.read_u8(), 1);
  // The first byte read is the lowest: 2 then 3 gives 0x0302.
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
  // Width 0 is valid, yields 0 and takes no byte, so the last one is still there for the reads
  // below.
  EXPECT_EQ(*r.read_uint_le(0), 0u);
  // Nine bytes would not fit in 64 bits. Only one byte remains too, yet the answer is InvalidData
  // and not UnexpectedEof, so the width is judged before the length.
  EXPECT_TRUE(r.read_uint_le(9).error().is_io(IoErrorKind::InvalidData)) << "a width from damaged bytes";
  // Getting 11 here confirms that none of the refused reads above moved the position.
  EXPECT_EQ((*r.read_bytes(1))[0], 11);
  EXPECT_TRUE(r.empty());
  EXPECT_FALSE(r.read_u8().ok());
}

}  // namespace
}  // namespace skarvel
