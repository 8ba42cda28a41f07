// A small segment written by the segment writer, with a delete file, then
// each component damaged in turn by a bounded table of truncations and
// byte flips: the segment reader opens it and everything is read back
// (test::read_whole_segment), which must end in an error or in data, never
// in a crash, a hang or data no segment can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "skarvel-common/bitset.h"
#include "skarvel/src/directory/composite_file.h"
#include "skarvel/src/directory/footer.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/read_whole_segment.h"
#include "skarvel/tests/support/written_segment.h"

namespace skarvel {
namespace {

using test::IndexFolder;
using test::must;

constexpr uint32_t kDocs = 40;

// Two text fields, one of each other kind; most fast, some stored.
Schema damage_schema() {
  SchemaBuilder b;
  TextOptions body{TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"}, true, {}, false};
  b.add_field(FieldEntry("body", FieldType::str(body)));
  TextOptions tag{TextFieldIndexing{RecordOption::WithFreqs, false, "default"}, false, {true, std::nullopt}, false};
  b.add_field(FieldEntry("tag", FieldType::str(tag)));
  b.add_field(FieldEntry("u", FieldType::u64({true, true, true, true, false})));
  b.add_field(FieldEntry("i", FieldType::i64({true, false, true, false, false})));
  b.add_field(FieldEntry("f", FieldType::f64({true, false, true, true, false})));
  b.add_field(FieldEntry("b", FieldType::boolean({true, false, true, false, false})));
  b.add_field(FieldEntry("d", FieldType::date({true, false, true, true, DatePrecision::Milliseconds})));
  b.add_field(FieldEntry("bytes", FieldType::bytes({true, true, true, true})));
  b.add_field(FieldEntry("ip", FieldType::ip_addr({true, true, true, false})));
  b.add_field(FieldEntry("facet", FieldType::facet({true})));
  return std::move(b).build();
}

Document damage_doc(uint32_t i) {
  Document d;
  if (i % 9 == 4) return d;  // some documents hold nothing
  const std::string body = "word" + std::to_string(i % 5) + " common word" + std::to_string(i % 3) + " common";
  must(d.add_leaf(0, LeafValue::str(body)), "body");
  const std::string tag = i % 2 == 0 ? "even" : "odd";
  must(d.add_leaf(1, LeafValue::str(tag)), "tag");
  must(d.add_leaf(2, LeafValue::u64(i * 7)), "u");
  if (i % 4 == 0) must(d.add_leaf(2, LeafValue::u64(i)), "u");
  must(d.add_leaf(3, LeafValue::i64(static_cast<int64_t>(i) - 20)), "i");
  must(d.add_leaf(4, LeafValue::f64(i * 0.5 - 3)), "f");
  must(d.add_leaf(5, LeafValue::boolean(i % 3 == 0)), "b");
  must(d.add_leaf(6, LeafValue::date(static_cast<int64_t>(i) * 1'234'567'891)), "d");
  const std::vector<uint8_t> bytes(i % 6, static_cast<uint8_t>(i));
  must(d.add_leaf(7, LeafValue::bytes(bytes)), "bytes");
  Ipv6Octets ip{};
  ip[15] = static_cast<uint8_t>(i % 4);
  must(d.add_leaf(8, LeafValue::ip_addr(ip)), "ip");
  const std::string facet = std::string("a") + '\0' + std::to_string(i % 3);
  must(d.add_leaf(9, LeafValue::facet(facet)), "facet");
  return d;
}

// One damage of one component's file. Body damages are written back through
// the directory's footer writer, so the file's footer and its CRC match the
// damaged body: the open checks no CRC today, and were it to, these would
// still pass it and reach the readers' own checks. File damages change the
// raw file, footer included, its CRC left as it was.
struct Damage {
  std::string what;
  bool body = true;                 // else the raw file, footer included
  std::optional<size_t> truncate;  // the new length
  std::optional<size_t> flip;      // the offset of a byte changed
  uint8_t mask = 0xff;             // what the flip XORs in
};

std::vector<uint8_t> apply(const Damage& d, std::vector<uint8_t> bytes) {
  if (d.truncate) bytes.resize(std::min(*d.truncate, bytes.size()));
  if (d.flip && *d.flip < bytes.size()) bytes[*d.flip] ^= d.mask;
  return bytes;
}

// The offset of the footer's first CRC digit in the file.
size_t crc_digit(const std::vector<uint8_t>& file, size_t body_len) {
  const std::string footer(file.begin() + static_cast<ptrdiff_t>(body_len), file.end());
  const size_t at = footer.find("\"crc\":");
  EXPECT_NE(at, std::string::npos);
  return body_len + at + 6;
}

// The composite table of a composite file's body: [start, end).
std::optional<std::pair<size_t, size_t>> composite_table(SegmentComponent c, const std::vector<uint8_t>& body) {
  if (c == SegmentComponent::FastFields || c == SegmentComponent::Store || c == SegmentComponent::Delete) return {};
  if (body.size() < 4) return {};
  uint32_t len = 0;
  for (int i = 0; i < 4; ++i) len |= uint32_t{body[body.size() - 4 + i]} << (8 * i);
  if (len > body.size() - 4) return {};
  return std::pair{body.size() - 4 - len, body.size() - 4};
}

std::vector<Damage> damages_of(SegmentComponent c, const std::vector<uint8_t>& body, const std::vector<uint8_t>& file) {
  const size_t n = body.size();
  const size_t file_len = file.size();
  std::vector<Damage> out = {
      {"body cut to 0", true, 0, {}},
      {"body cut to 1", true, 1, {}},
      {"body cut to half", true, n / 2, {}},
      {"body cut by one byte", true, n - 1, {}},
      {"file cut to 0", false, 0, {}},
      {"file cut to 1", false, 1, {}},
      {"file cut to half", false, file_len / 2, {}},
      {"file cut by one byte", false, file_len - 1, {}},
      {"file cut to just before the footer", false, n, {}},
      {"first byte", true, {}, 0},
      {"middle byte", true, {}, n / 2},
      {"last byte of the body", true, {}, n - 1},
      {"second last byte of the body", true, {}, n - 2},
      {"fifth last byte of the body", true, {}, n - 5},
      {"ninth last byte of the body", true, {}, n - 9},
      // In the doc store's own footer: its compressor id and its skip-index offset.
      {"16th last byte of the body", true, {}, n - 16},
      {"24th last byte of the body", true, {}, n - 24},
      {"footer's first byte", false, {}, n},
      // Still a footer, of another CRC.
      {"a digit of the footer's CRC", false, {}, crc_digit(file, n), 0x01},
      {"footer's middle byte", false, {}, n + (file_len - n) / 2},
      {"footer's length", false, {}, file_len - 8},
      {"footer's magic", false, {}, file_len - 1},
  };
  if (const auto table = composite_table(c, body)) {
    out.push_back({"composite table's first byte", true, {}, table->first});
    out.push_back({"composite table's middle byte", true, {}, (table->first + table->second) / 2});
    out.push_back({"composite table's length", true, {}, n - 4});
  }
  // An offset counted back past the start (a short delete file) is no damage of it.
  std::erase_if(out, [&](const Damage& d) { return d.flip && *d.flip >= (d.body ? n : file_len); });
  return out;
}

std::vector<uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_raw(const std::filesystem::path& p, const std::vector<uint8_t>& bytes) {
  std::filesystem::remove(p);
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

// A file's body, under its footer.
std::vector<uint8_t> body_of(const std::vector<uint8_t>& file) {
  const auto [footer, body_slice] = must(Footer::split_from_file(FileSlice(OwnedBytes(file))), "footer");
  const OwnedBytes body = must(body_slice.read_bytes(), "body");
  return std::vector<uint8_t>(body.data(), body.data() + body.len());
}

// How a damaged segment ended.
enum class Outcome { OpenError, ReadError, Data };

// The damage segment: kDocs documents, four of them deleted.
class SegmentDamage : public ::testing::Test {
 protected:
  SegmentDamage() : folder(damage_schema()) {
    std::vector<Document> docs;
    for (uint32_t i = 0; i < kDocs; ++i) docs.push_back(damage_doc(i));
    const Segment written = folder.write(std::move(docs));
    BitSet alive = BitSet::with_max_value_and_full(kDocs);
    for (uint32_t d : {1u, 8u, 20u, 39u}) alive.remove(d);
    seg.emplace(folder.with_delete_file(written, alive, 500));
  }

  std::filesystem::path path_of(SegmentComponent c) const { return folder.path() / seg->relative_path(c); }

  IndexFolder folder;
  std::optional<Segment> seg;
};

TEST_F(SegmentDamage, EveryDamageOfEveryComponentGivesAnErrorOrData) {
  const test::SegmentDigest intact =
      must(test::read_whole_segment(must(SegmentReader::open(*seg), "open intact")), "read intact");
  std::map<Outcome, size_t> outcomes;
  for (SegmentComponent c : kSegmentComponents) {
    const std::filesystem::path path = path_of(c);
    const std::vector<uint8_t> file = read_file(path);
    const std::vector<uint8_t> body = body_of(file);
    ASSERT_GE(body.size(), 12u) << seg->relative_path(c);

    for (const Damage& d : damages_of(c, body, file)) {
      SCOPED_TRACE(seg->relative_path(c) + ": " + d.what);
      if (d.body) {
        std::filesystem::remove(path);
        must(test::write_component(*seg, c, apply(d, body)), "write damaged body");
      } else {
        write_raw(path, apply(d, file));
      }
      {
        Result<SegmentReader> reader = SegmentReader::open(*seg);
        if (!reader.ok()) {
          ++outcomes[Outcome::OpenError];
        } else {
          const Result<test::SegmentDigest> read = test::read_whole_segment(*reader);
          if (!read.ok()) {
            EXPECT_FALSE(test::is_impossible_data(read.error())) << read.error().to_string();
          }
          ++outcomes[read.ok() ? Outcome::Data : Outcome::ReadError];
        }
      }
      write_raw(path, file);
    }
  }
  // The table reaches every kind of ending, and the segment is whole again.
  EXPECT_GT(outcomes[Outcome::OpenError], 0u);
  EXPECT_GT(outcomes[Outcome::ReadError], 0u);
  EXPECT_GT(outcomes[Outcome::Data], 0u);
  EXPECT_EQ(must(test::read_whole_segment(must(SegmentReader::open(*seg), "open again")), "read again"), intact);
}

// The body field's term dictionary, first in the terms file, with its
// 16-byte trailer zeroed: the segment opens, the field's inverted index
// does not. Everything else is still read, and its error comes back.
TEST_F(SegmentDamage, AnUnreadableFieldLeavesEveryOtherPartReadAndItsErrorComesBack) {
  test::SegmentDigest intact;
  test::SegmentDigest body_terms;
  {
    const SegmentReader reader = must(SegmentReader::open(*seg), "open intact");
    intact = must(test::read_whole_segment(reader), "read intact");
    test::read_whole_detail::Walk walk(reader);
    must(test::read_whole_detail::read_field_terms(walk, 0), "read the body's terms");
    ASSERT_TRUE(!walk.first_error);
    body_terms = walk.digest;
  }
  const std::filesystem::path path = path_of(SegmentComponent::Terms);
  const std::vector<uint8_t> file = read_file(path);
  std::vector<uint8_t> body = body_of(file);
  const CompositeFile terms = must(CompositeFile::open(FileSlice(OwnedBytes(body))), "open terms");
  const size_t dictionary_len = terms.open_read(0)->len();
  ASSERT_GE(dictionary_len, 16u);
  std::fill_n(body.begin() + static_cast<ptrdiff_t>(dictionary_len - 16), 16, 0);
  std::filesystem::remove(path);
  must(test::write_component(*seg, SegmentComponent::Terms, body), "write damaged terms");

  const SegmentReader reader = must(SegmentReader::open(*seg), "open damaged");
  const Result<std::shared_ptr<const InvertedIndexReader>> inverted = reader.inverted_index(0);
  ASSERT_FALSE(inverted.ok());
  test::SegmentDigest read;
  const Result<test::SegmentDigest> whole = test::read_whole_segment(reader, &read);
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().to_string(), inverted.error().to_string());
  EXPECT_FALSE(test::is_impossible_data(whole.error()));
  EXPECT_EQ(read.items, intact.items - body_terms.items);
  write_raw(path, file);
}

}  // namespace
}  // namespace skarvel
