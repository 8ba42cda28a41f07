/*
 * Checks the composite file's byte layout from both directions: what the writer makes is compared
 * with literal bytes, and literal bytes are handed to the reader. A file holds the sub-file
 * bodies, then a table (an entry count, then for each entry an offset, a four-byte field id and an
 * index), then the table's length in four little-endian bytes. Counts, offsets and indexes are
 * VInts: seven bits a byte, low bits first, with the high bit set on the last byte.
 */
#include "skarvel/src/directory/composite_file.h"

#include <gtest/gtest.h>

#include <string>

#include "skarvel/tests/directory/memory_sink.h"

namespace skarvel {
namespace {

using test::as_bytes;
using test::as_string;

struct Written {
  std::string bytes;
  bool terminated;
};

// A composite file of the given sub-files, written into memory.
Written write_composite(const std::vector<std::pair<uint32_t, std::string>>& subs) {
  // The sink is moved into the writer, so the bytes and the terminated flag live in a state shared
  // with it, which can still be read after close.
  auto state = std::make_shared<test::MemorySinkState>();
  CompositeWrite w(BufferedFileWriter(std::make_unique<test::MemorySink>(state)));
  for (const auto& [field, bytes] : subs) {
    w.for_field(field);
    EXPECT_TRUE(w.write_all(as_bytes(bytes)).ok());
  }
  EXPECT_TRUE(w.close().ok());
  return {as_string(state->bytes), state->terminated};
}

Result<CompositeFile> open_bytes(const std::string& bytes) {
  return CompositeFile::open(FileSlice(OwnedBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()))));
}

std::string sub(const CompositeFile& f, uint32_t field) {
  const std::optional<FileSlice> s = f.open_read(field);
  return s ? as_string(s->read_bytes()->as_slice()) : "<none>";
}

TEST(CompositeFile, LayoutsAreByteExact) {
  const Written none = write_composite({});
  EXPECT_EQ(none.bytes, std::string("\x80\x01\x00\x00\x00", 5));
  EXPECT_TRUE(none.terminated);
  ASSERT_TRUE(open_bytes(none.bytes).ok());
  EXPECT_EQ(sub(*open_bytes(none.bytes), 0), "<none>");

  const Written one = write_composite({{3, "abcde"}});
  // The table is 81 (one entry), 80 (offset 0), 03 00 00 00 (field 3) and 80 (index 0). That is 7
  // bytes, and 5 + 7 + 4 makes 16.
  EXPECT_EQ(one.bytes, std::string("abcde\x81\x80\x03\x00\x00\x00\x80\x07\x00\x00\x00", 16));
  EXPECT_EQ(sub(*open_bytes(one.bytes), 3), "abcde");

  const Written two = write_composite({{0, std::string(300, 'z')}, {1, ""}});
  // The second offset is 300 = 2 * 128 + 44, hence 2c and then 82. The explicit length 14 keeps
  // the zero bytes, at which a plain literal would end.
  const std::string table("\x82\x80\x00\x00\x00\x00\x80\x2c\x82\x01\x00\x00\x00\x80", 14);
  EXPECT_EQ(two.bytes, std::string(300, 'z') + table + std::string("\x0e\x00\x00\x00", 4));
  const CompositeFile f = *open_bytes(two.bytes);
  EXPECT_EQ(sub(f, 0), std::string(300, 'z'));
  EXPECT_EQ(sub(f, 1), "") << "an empty sub-file is there";
  EXPECT_EQ(sub(f, 2), "<none>");
  // An entry's address is field and index together: field 0 is there, but at index 0.
  EXPECT_FALSE(f.open_read_with_idx(0, 1).has_value());
}

TEST(CompositeFile, ALaterEntryForTheSameAddressWins) {
  // Entries (5, 0) at 0 and (5, 0) at 2 over the body "abcd".
  const std::string table("\x82\x80\x05\x00\x00\x00\x80\x82\x05\x00\x00\x00\x80", 13);
  const auto f = open_bytes("abcd" + table + std::string("\x0d\x00\x00\x00", 4));
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(sub(*f, 5), "cd");
}

TEST(CompositeFile, ATableThatDoesNotFitItsFileIsRefusedAtOpen) {
  struct Case {
    const char* name;
    std::string bytes;
    IoErrorKind kind;
    std::string message;
  };
  // A table length of 1, for the case whose table is the byte 01: its high bit is clear, so the
  // VInt has no end within the table.
  const std::string len1("\x01\x00\x00\x00", 4);
  const Case cases[] = {
      {"under 4 bytes", "\x01\x00", IoErrorKind::InvalidData, ""},
      {"table past the slice", std::string("\x80\x09\x00\x00\x00", 5), IoErrorKind::InvalidData, ""},
      {"table ends inside a VInt", std::string("\x01", 1) + len1, IoErrorKind::InvalidData,
       "Reach end of buffer while reading VInt"},
      {"table ends before a field id", std::string("\x81\x80\x03\x00", 4) + std::string("\x04\x00\x00\x00", 4),
       IoErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"offset past the table", "ab" + std::string("\x81\x83\x00\x00\x00\x00\x80", 7) +
                                    std::string("\x07\x00\x00\x00", 4),
       IoErrorKind::InvalidData, ""},
      {"offsets that wrap", "ab" + std::string("\x82\x81\x00\x00\x00\x00\x80", 7) +
                                std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x81\x01\x00\x00\x00\x80", 15) +
                                std::string("\x16\x00\x00\x00", 4),
       IoErrorKind::InvalidData, ""},
      {"a count of a billion entries", std::string("\x00\x00\x00\x00\x84", 5) + std::string("\x05\x00\x00\x00", 4),
       IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
  };
  for (const Case& c : cases) {
    const auto r = open_bytes(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is_io(c.kind)) << c.name << ": " << r.error().debug();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace skarvel
