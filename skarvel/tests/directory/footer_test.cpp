/*
 * Pins down the footer's byte layout from both ends. Files are put together by hand as body, JSON,
 * a four-byte length of that JSON and a four-byte magic, then compared with what FooterWriter
 * produces or handed to Footer::split_from_file, which gives back the parsed footer and the body
 * slice. Because the expected bytes are spelled out here, a change made to writer and reader alike
 * still fails. Other tests fix the order of refusals, the JSON forms accepted and the compatible
 * format versions.
 */
#include "skarvel/src/directory/footer.h"

#include <gtest/gtest.h>

#include <string>

#include "skarvel/tests/directory/memory_sink.h"

namespace skarvel {
namespace {

using test::as_bytes;
using test::as_string;

// Puts the lowest byte first whatever the host's byte order: 1337 is 0x0539, so it comes out as 39
// 05 00 00, the bytes some cases below write as a literal.
std::string u32_le(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// A file: body, the footer JSON as given, its length and a magic.
std::string file_with(const std::string& body, const std::string& json, uint32_t magic = 1337) {
  return body + json + u32_le(static_cast<uint32_t>(json.size())) + u32_le(magic);
}

std::string version_json(uint32_t format) {
  return R"({"major":0,"minor":26,"patch":2,"index_format_version":)" + std::to_string(format) + "}";
}

Result<std::pair<Footer, FileSlice>> split(const std::string& file) {
  return Footer::split_from_file(FileSlice(OwnedBytes(std::vector<uint8_t>(file.begin(), file.end()))));
}

// Keeps a shared hold on the sink's state, because the writer owns the sink and the bytes are read
// afterwards. terminate() has to come before that read: the crc covers the whole body, so the
// footer can only follow it.
std::string written_through_footer(const std::string& body, size_t max_per_write = SIZE_MAX) {
  auto state = std::make_shared<test::MemorySinkState>();
  FooterWriter writer(std::make_unique<test::MemorySink>(state, max_per_write));
  EXPECT_TRUE(writer.write_all(as_bytes(body)).ok());
  EXPECT_TRUE(writer.terminate().ok());
  EXPECT_TRUE(state->terminated) << "terminating the footer terminates the sink beneath";
  return as_string(state->bytes);
}

TEST(Footer, AnEmptyBodyIsTheJsonItsLengthAndTheMagic) {
  const std::string json = R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":7},"crc":0})";
  // 77 counts the JSON text alone, without the eight bytes of length and magic. The crc of no
  // bytes is 0.
  const std::string expected = json + u32_le(77) + std::string("\x39\x05\x00\x00", 4);
  EXPECT_EQ(written_through_footer(""), expected);
  const auto r = split(expected);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->second.len(), 0u);
  EXPECT_EQ(r->first.crc, 0u);
  EXPECT_EQ(r->first.version, kEngineVersion);
}

TEST(Footer, TheCrcIsZlibsOverTheBodyOnlyAndCountsOnlyAcceptedBytes) {
  // zlib.crc32(b"0123456789") in Python.
  const std::string json =
      R"({"version":{"major":0,"minor":26,"patch":2,"index_format_version":7},"crc":2793719750})";
  const std::string expected = "0123456789" + json + u32_le(static_cast<uint32_t>(json.size())) + u32_le(1337);
  EXPECT_EQ(written_through_footer("0123456789"), expected);
  // The sink takes the ten body bytes as 3, 3, 3 and 1, so the rest is offered again each time. A
  // crc fed with what was offered instead of what was accepted would count bytes twice and differ
  // from 2793719750.
  EXPECT_EQ(written_through_footer("0123456789", 3), expected) << "a sink taking 3 bytes a call";
  const auto r = split(expected);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->second.len(), 10u);
  EXPECT_EQ(as_string(r->second.read_bytes()->as_slice()), "0123456789");
  EXPECT_EQ(r->first.crc, 2793719750u);
}

TEST(Footer, ExtractionRefusesInTheOrderSizeMagicLengthThenJson) {
  struct Case {
    const char* name;
    std::string file;
    IoErrorKind kind;
    std::string message;  // empty: any
  };
  const std::string good = version_json(7);
  // A length of 60000 is over the limit, yet that case must report the magic, so the magic is
  // checked first. For J past the file, ten bytes of body and eight of trailer make 18, while a
  // JSON of 11 needs 19, the number in the message. 4294967296 is 2^32, one more than a 32-bit crc
  // can hold.
  const Case cases[] = {
      {"empty file", "", IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=0)."},
      {"3 bytes", "abc", IoErrorKind::UnexpectedEof, "File corrupted. The file is smaller than 4 bytes (len=3)."},
      {"4 bytes", std::string("\x39\x05\x00\x00", 4), IoErrorKind::UnexpectedEof, ""},
      {"7 bytes", std::string("abc\x39\x05\x00\x00", 7), IoErrorKind::UnexpectedEof, ""},
      {"bad magic whatever J says", std::string("body") + u32_le(60000) + u32_le(1338), IoErrorKind::InvalidData,
       "Footer magic byte mismatch. File corrupted or index was created using old an skarvel version which is not "
       "supported anymore. Please use skarvel 0.15 or above to recreate the index."},
      {"J 50001", std::string(10, 'x') + u32_le(50001) + u32_le(1337), IoErrorKind::InvalidData,
       "Footer seems invalid as it suggests a footer len of 50001. File is corrupted, or the index was created with "
       "a different & old version of skarvel."},
      {"J past the file", std::string(10, 'x') + u32_le(11) + u32_le(1337), IoErrorKind::UnexpectedEof,
       "File corrupted. The file is smaller than it's footer bytes (len=19)."},
      {"no crc", file_with("b", R"({"version":)" + good + "}"), IoErrorKind::InvalidData, ""},
      {"crc twice", file_with("b", R"({"version":)" + good + R"(,"crc":1,"crc":2})"), IoErrorKind::InvalidData, ""},
      {"truncated JSON", file_with("b", R"({"version":)" + good), IoErrorKind::UnexpectedEof, ""},
      {"crc too large", file_with("b", R"({"version":)" + good + R"(,"crc":4294967296})"), IoErrorKind::InvalidData,
       ""},
      {"not a record", file_with("b", "\"x\""), IoErrorKind::InvalidData, ""},
      {"bytes that are not UTF-8", file_with("b", "\"\xff\""), IoErrorKind::InvalidData, "invalid unicode code point"},
  };
  for (const Case& c : cases) {
    const auto r = split(c.file);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is_io(c.kind)) << c.name << ": " << r.error().debug();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  EXPECT_NE(split(file_with("b", R"({"version":)" + good + "}")).error().message().find("missing field `crc`"),
            std::string::npos);
  EXPECT_NE(split(file_with("b", R"({"version":)" + good + R"(,"crc":1,"crc":2})")).error().message().find(
                "duplicate field `crc`"),
            std::string::npos);
}

TEST(Footer, AcceptsAFooterOf50000BytesExtraMembersAndTheArrayForm) {
  std::string json = R"({"version":)" + version_json(7) + R"(,"crc":5})";
  // Trailing spaces are legal JSON whitespace, so they pad the footer to exactly 50000 bytes, the
  // largest length accepted; the table above refuses 50001.
  json += std::string(50000 - json.size(), ' ');
  auto r = split(file_with("body", json));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->second.len(), 4u);
  EXPECT_EQ(r->first.crc, 5u);

  r = split(file_with("xy", R"({"extra":[1,{"a":null}],"crc":9,"version":)" + version_json(5) + "}"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->first.crc, 9u);
  EXPECT_EQ(r->first.version.index_format_version, 5u);

  // The array form has no names, so position decides: major, minor, patch and format version, then
  // the crc.
  r = split(file_with("xy", "[[0,26,2,6],3]"));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->first.crc, 3u);
  EXPECT_EQ(r->first.version.index_format_version, 6u);
}

TEST(Footer, FormatVersionsFourToSevenAreCompatible) {
  // 3 and 8 lie just outside the accepted range, so a bound moved by one in either direction
  // fails.
  for (const uint32_t v : {3u, 4u, 5u, 6u, 7u, 8u}) {
    Footer f{Version{0, 1, 0, v}, 0};
    const std::optional<Incompatibility> inc = f.check_format_version();
    EXPECT_EQ(inc.has_value(), v < 4 || v > 7) << v;
    if (inc) {
      EXPECT_EQ(inc->kind, Incompatibility::Kind::IndexMismatch);
      EXPECT_EQ(inc->library_version, kEngineVersion);
      EXPECT_EQ(inc->index_version, f.version);
    }
  }
}

}  // namespace
}  // namespace skarvel
