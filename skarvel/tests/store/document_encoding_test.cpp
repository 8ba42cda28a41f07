// A document's stored values as the doc store keeps them: the exact bytes of
// every value code, what is counted and skipped, the block rule for stored
// documents, and seeded documents read back through the reader and decoded
// independently of the writer.
#include "skarvel/src/store/document_encoding.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel/src/store/writer.h"
#include "skarvel/tests/store/store_fixture.h"

namespace skarvel::test {
namespace {

// Every field stored but field 1; 260 fields, so ids take more than a byte.
Schema stored_schema() {
  // Ids follow the order of adding, from 0 to 259. That makes 260 the first id outside the schema,
  // which the schema error test relies on.
  SchemaBuilder b;
  for (int i = 0; i < 260; ++i) {
    TextOptions o;
    o.stored = i != 1;
    b.add_field(FieldEntry(fmt::format("f{}", i), FieldType::str(o)));
  }
  return std::move(b).build();
}

// A failed encoding is recorded without ending the test, because a function that returns a value
// cannot use a fatal assertion. The caller then compares whatever bytes were left in the output.
Bytes encoded(const Document& doc, const Schema& schema) {
  Bytes out;
  const Result<void> r = encode_stored_document(doc, schema, out);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return out;
}

// Values keep the order given, and a field may repeat. Ids are not checked against a schema at
// this point: 260 and 65535 are accepted here and refused only when the document is encoded.
Document doc_of(std::vector<std::pair<Field, OwnedValue>> values) {
  Document d;
  for (const auto& [field, value] : values) EXPECT_TRUE(d.add_value(field, value).ok());
  return d;
}

OwnedValue leaf(const LeafValue& v) { return OwnedValue::leaf(v); }

// Closes `w` and opens the store it wrote into `sink`.
std::optional<StoreReader> close_and_open(StoreWriter& w, const MemorySinkState& sink) {
  // The store must be closed before it is opened, since close sends the last block and writes the
  // skip index and footer that the reader needs.
  const Result<void> r = w.close();
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return open_store(sink.bytes);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// position_length is left unset, yet the JSON below holds 1, so that text also pins the default.
PreTokenizedString hi() {
  PreTokenizedString p;
  p.text = "hi";
  p.tokens.push_back(Token{.offset_from = 0, .offset_to = 2, .position = 0, .text = "hi"});
  return p;
}
// Key order and the absence of spaces matter, because the bytes are compared exactly. The text is
// 101 bytes long, under 128, so its length fits one VInt byte: 0x80 | 101 = 0xE5. A longer text
// would need the expected arrays below to change.
constexpr std::string_view kHiJson =
    R"({"text":"hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,"text":"hi","position_length":1}]})";

const Ipv6Octets kDocIp = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};

TEST(StoredDocument, EachValueCodesBytesAreExact) {
  const Schema schema = stored_schema();
  const uint8_t blob[] = {0, 0xFF};
  const PreTokenizedString pre = hi();
  // One value in field 0: count 1, field id 0, then the value.
  const Bytes head = {0x81, 0, 0, 0, 0};
  // The expected bytes begin at the value code; the head is put in front when the case is
  // compared.
  struct Case {
    const char* what;
    OwnedValue value;
    Bytes bytes;
  };
  // Lengths and counts are VInts whose last byte has the high bit set, so 0x83 is 3 and 0x80 is 0.
  // Integers are little-endian. An f64 has its sign bit set if positive and all bits inverted if
  // negative, which makes the images sort like the numbers: 1.0 is 0x3FF0000000000000, becomes
  // 0xBFF0000000000000, and is written low byte first. A pre-tokenized value is plain text at top
  // level but JSON under code 7 inside a container.
  const Case cases[] = {
      {"text", leaf(LeafValue::str("h\xC3\xA9")), {0, 0x83, 'h', 0xC3, 0xA9}},
      {"empty text", leaf(LeafValue::str("")), {0, 0x80}},
      {"u64", leaf(LeafValue::u64(0x0102030405060708)), {1, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"i64", leaf(LeafValue::i64(-2)), {2, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"facet", leaf(LeafValue::facet(std::string_view("a\0b", 3))), {3, 0x83, 'a', 0, 'b'}},
      {"bytes", leaf(LeafValue::bytes(blob)), {4, 0x82, 0, 0xFF}},
      {"date", leaf(LeafValue::date(-1)), {5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"f64 +0.0", leaf(LeafValue::f64(0.0)), {6, 0, 0, 0, 0, 0, 0, 0, 0x80}},
      {"f64 -0.0", leaf(LeafValue::f64(-0.0)), {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}},
      {"f64 1.0", leaf(LeafValue::f64(1.0)), {6, 0, 0, 0, 0, 0, 0, 0xF0, 0xBF}},
      {"f64 -2.5", leaf(LeafValue::f64(-2.5)), {6, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB, 0x3F}},
      {"pre-tokenized at top level", leaf(LeafValue::pre_tokenized(pre)), {0, 0x82, 'h', 'i'}},
      {"bool true", leaf(LeafValue::boolean(true)), {9, 1}},
      {"bool false", leaf(LeafValue::boolean(false)), {9, 0}},
      {"ip 192.0.2.1", leaf(LeafValue::ip_addr(kDocIp)), {10, 1, 2, 0, 192, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"null", leaf(LeafValue::null()), {11}},
      {"array", OwnedValue::array({leaf(LeafValue::u64(1)), leaf(LeafValue::null())}),
       {12, 0x82, 1, 1, 0, 0, 0, 0, 0, 0, 0, 11}},
      {"empty array", OwnedValue::array({}), {12, 0x80}},
      {"pre-tokenized in an array", OwnedValue::array({leaf(LeafValue::pre_tokenized(pre))}),
       cat({{12, 0x81, 7, 0, 0x80 | static_cast<uint8_t>(kHiJson.size())}, text_bytes(kHiJson)})},
      {"object: key and value count as two",
       OwnedValue::object({{"k", leaf(LeafValue::boolean(true))}, {"", leaf(LeafValue::null())}}),
       {13, 0x84, 0, 0x81, 'k', 9, 1, 0, 0x80, 11}},
      {"pre-tokenized in an object", OwnedValue::object({{"p", leaf(LeafValue::pre_tokenized(pre))}}),
       cat({{13, 0x82, 0, 0x81, 'p', 7, 0, 0x80 | static_cast<uint8_t>(kHiJson.size())}, text_bytes(kHiJson)})},
      {"nested containers", OwnedValue::array({OwnedValue::object({{"a", OwnedValue::array({})}})}),
       {12, 0x81, 13, 0x82, 0, 0x81, 'a', 12, 0x80}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoded(doc_of({{0, c.value}}), schema), cat({head, c.bytes})) << c.what;
  }
}

// Values stay in the order they were added, not sorted by field, and a repeated field is written
// each time. Field 258 is 0x0102, so its four id bytes are 2, 1, 0, 0. The leading count must
// leave out field 1, or a decoder would look for a fourth value.
TEST(StoredDocument, CountsOnlyStoredValuesAndWritesFieldIdsLittleEndian) {
  const Schema schema = stored_schema();
  const Document doc = doc_of({{258, leaf(LeafValue::u64(5))},
                               {1, leaf(LeafValue::str("not stored"))},
                               {0, leaf(LeafValue::null())},
                               {258, leaf(LeafValue::boolean(false))}});
  EXPECT_EQ(encoded(doc, schema), (Bytes{0x83,                                       // three stored values
                                         2, 1, 0, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0,      // field 258, u64 5
                                         0, 0, 0, 0, 11,                             // field 0, null
                                         2, 1, 0, 0, 9, 0}));                        // field 258, false
  EXPECT_EQ(encoded(Document(), schema), Bytes{0x80});
  // A document whose values are all unstored encodes just like an empty one: a count of zero and
  // nothing after it.
  EXPECT_EQ(encoded(doc_of({{1, leaf(LeafValue::str("x"))}}), schema), Bytes{0x80});
}

TEST(StoredDocument, AFieldOutsideTheSchemaIsASchemaErrorNamingItAndLeavesNothingInTheBlock) {
  const Schema schema = stored_schema();
  Bytes out;
  // The value in field 0 is valid and comes first, so the error has to name the second field, 260.
  const Result<void> r = encode_stored_document(doc_of({{0, leaf(LeafValue::u64(1))}, {260, leaf(LeafValue::u64(2))}}),
                                                schema, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::SchemaError);
  EXPECT_NE(r.error().message().find("field 260"), std::string::npos) << r.error().message();

  for (const bool thread : {false, true}) {
    auto sink = std::make_shared<MemorySinkState>();
    StoreWriter w = writer_into(sink, StoreCompressor::Lz4, 16384, thread);
    ASSERT_TRUE(w.store(doc_of({{0, leaf(LeafValue::str("before"))}}), schema).ok());
    // The valid text comes before the bad field, so part of the document may already be encoded
    // when the error is found. None of it may stay in the block, and the document may not take a
    // doc id.
    const Result<void> bad =
        w.store(doc_of({{0, leaf(LeafValue::str("half"))}, {65535, leaf(LeafValue::null())}}), schema);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), SkarvelError::Kind::SchemaError);
    // A schema error does not end the writer: the next document is accepted and follows "before"
    // directly, as the two-document list shows.
    ASSERT_TRUE(w.store(doc_of({{0, leaf(LeafValue::str("after"))}}), schema).ok());
    const auto reader = close_and_open(w, *sink);
    ASSERT_TRUE(reader.has_value());
    const std::string before = as_string(encoded(doc_of({{0, leaf(LeafValue::str("before"))}}), schema));
    const std::string after = as_string(encoded(doc_of({{0, leaf(LeafValue::str("after"))}}), schema));
    EXPECT_EQ(all_docs(*reader), (std::vector<std::string>{before, after})) << thread;
  }
}

TEST(StoredDocument, AnEmptyDocumentIsTheByte0x80AndAnOffsetEntry) {
  auto sink = std::make_shared<MemorySinkState>();
  StoreWriter w = writer_into(sink, StoreCompressor::None, 16384, false);
  ASSERT_TRUE(w.store(Document(), stored_schema()).ok());
  ASSERT_TRUE(w.close().ok());
  // The block as stored uncompressed: the document, its offset 0, the count 1.
  const Bytes block(sink->bytes.begin(), sink->bytes.begin() + 9);
  EXPECT_EQ(block, (Bytes{0x80, 0, 0, 0, 0, 1, 0, 0, 0}));
}

// The size check counts 8 bytes for each document's offset, although the block stores only 4.
// Changing either number would move the block boundary, and with it the checkpoints expected here.
TEST(StoredDocument, The1821stEmptyDocumentSendsTheFirstBlockOf16384Bytes) {
  const Schema schema = stored_schema();
  auto sink = std::make_shared<MemorySinkState>();
  // Inline compression keeps the sink checks below free of timing: whatever a store call sends has
  // been written when it returns.
  StoreWriter w = writer_into(sink, StoreCompressor::None, 16384, false);
  // 1,820 bytes and 8 x 1,820 offset bytes are 16,380: the block stays.
  for (int i = 0; i < 1820; ++i) ASSERT_TRUE(w.store(Document(), schema).ok());
  EXPECT_TRUE(sink->bytes.empty());
  // 1,821 + 8 x 1,821 = 16,389 pass the block size: sent.
  ASSERT_TRUE(w.store(Document(), schema).ok());
  // The block takes 1,821 + 4 x 1,821 + 4 = 9,109 bytes. That is more than the file writer's 8 KiB
  // buffer, so it shows in the sink before close.
  EXPECT_FALSE(sink->bytes.empty());
  // These five start a second block that stays far below the limit, so it is close that sends it,
  // ending at doc 1,826.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w.store(Document(), schema).ok());
  const auto reader = close_and_open(w, *sink);
  ASSERT_TRUE(reader.has_value());
  const auto cps = checkpoints_of(*reader);
  ASSERT_EQ(cps.size(), 2u);
  EXPECT_EQ(cps[0].doc_start, 0u);
  EXPECT_EQ(cps[0].doc_end, 1821u);
  EXPECT_EQ(cps[1].doc_end, 1826u);
}

TEST(StoredDocument, ADocumentNoBlockCanHoldIsRefusedAndTheLargestGetsABlockOfItsOwn) {
  const Schema schema = stored_schema();
  auto sink = std::make_shared<MemorySinkState>();
  StoreWriter w = writer_into(sink, StoreCompressor::None, 16384, false);
  // This document is still waiting in the open block when the oversized one is refused, and it
  // must survive that refusal.
  ASSERT_TRUE(w.store(doc_of({{0, leaf(LeafValue::str("first"))}}), schema).ok());
  // Count, field id, code and a 4-byte length: 10 bytes besides the text.
  const std::string huge(kMaxStoredDocBytes - 9, 'x');
  const Result<void> r = w.store(doc_of({{0, leaf(LeafValue::str(huge))}}), schema);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_NE(r.error().message().find(std::to_string(kMaxStoredDocBytes + 1)), std::string::npos) << r.error().message();
  // Here the 10 other bytes bring the document to exactly kMaxStoredDocBytes, the largest size
  // accepted.
  const std::string largest(kMaxStoredDocBytes - 10, 'y');
  ASSERT_TRUE(w.store(doc_of({{0, leaf(LeafValue::str(largest))}}), schema).ok());
  ASSERT_TRUE(w.store(doc_of({{0, leaf(LeafValue::str("last"))}}), schema).ok());
  const auto reader = close_and_open(w, *sink);
  ASSERT_TRUE(reader.has_value());
  const auto cps = checkpoints_of(*reader);
  // The blocks hold "first", the largest document and "last". The refused document took no doc id,
  // so the largest has id 1.
  ASSERT_EQ(cps.size(), 3u);
  EXPECT_EQ(cps[1].doc_start, 1u);
  EXPECT_EQ(cps[1].doc_end, 2u);
  const std::vector<std::string> docs = all_docs(*reader);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[1].size(), kMaxStoredDocBytes);
  EXPECT_EQ(docs[1].substr(docs[1].size() - 3), "yyy");
  EXPECT_EQ(docs[2], as_string(encoded(doc_of({{0, leaf(LeafValue::str("last"))}}), schema)));
}

// ---- seeded documents, decoded by the test on its own

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (const uint8_t c : b) out += fmt::format("{:02x}", c);
  return out;
}
std::string hex(std::string_view s) { return hex(as_bytes(s)); }

// What a value should be stored as, in a form the decoder below also gives.
std::string describe(const ValueView& v, bool nested) {
  // Text is given in hex so that a comma or bracket inside a value cannot pass for the structure
  // around it. Doubles are given as bit patterns, which tells -0.0 from 0.0 and lets NaNs be
  // compared.
  switch (v.type()) {
    case ValueTypeId::Null: return "N";
    case ValueTypeId::Str: return "T(" + hex(v.as_str()) + ")";
    case ValueTypeId::U64: return fmt::format("U({})", v.as_u64());
    case ValueTypeId::I64: return fmt::format("I({})", v.as_i64());
    case ValueTypeId::F64: return fmt::format("F({:016x})", std::bit_cast<uint64_t>(v.as_f64()));
    case ValueTypeId::Date: return fmt::format("D({})", v.as_date());
    case ValueTypeId::Facet: return "H(" + hex(v.as_facet()) + ")";
    case ValueTypeId::Bytes: return "B(" + hex(v.as_bytes()) + ")";
    case ValueTypeId::IpAddr: return "P(" + hex(v.as_ip_addr()) + ")";
    case ValueTypeId::Bool: return v.as_bool() ? "O(1)" : "O(0)";
    case ValueTypeId::PreTokStr:
      // The one type whose form depends on depth: at top level only its text is stored and the
      // tokens are dropped, while inside an array or object the whole value is kept as JSON.
      if (!nested) return "T(" + hex(v.as_pre_tokenized().text) + ")";
      return "X(" + hex(v.as_pre_tokenized().to_json()) + ")";
    case ValueTypeId::Array: {
      std::string out = "A[";
      ArrayIter it = v.as_array();
      while (const auto item = it.next()) out += describe(*item, true) + ",";
      return out + "]";
    }
    case ValueTypeId::Object: {
      std::string out = "M{";
      ObjectIter it = v.as_object();
      while (const auto e = it.next()) out += hex(e->first) + "=" + describe(e->second, true) + ",";
      return out + "}";
    }
  }
  // The decoder never produces this mark, so a type without a case above fails the comparison.
  return "?";
}

// Holds a reference, so the string must outlive the cursor. Reads past the end throw, which the
// seeded test turns into a failure of that one document.
struct Cursor {
  const std::string& b;
  size_t at = 0;
  uint8_t byte() {
    if (at >= b.size()) throw std::runtime_error("past the end");
    return static_cast<uint8_t>(b[at++]);
  }
  // Seven bits a byte, lowest first, with the high bit set on the last byte rather than on those
  // before it. For example, 0x2C 0x82 is 44 + 2 x 128 = 300.
  uint64_t vint() {
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const uint8_t c = byte();
      v |= uint64_t{c & 0x7Fu} << shift;
      if (c & 0x80) return v;
    }
  }
  uint64_t le64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{byte()} << (8 * i);
    return v;
  }
  std::string take(size_t n) {
    // Comparing with the bytes left, rather than adding n to the position, keeps a huge decoded
    // length from wrapping around. The position never passes the size, so the subtraction cannot
    // wrap either.
    if (b.size() - at < n) throw std::runtime_error("past the end");
    std::string s = b.substr(at, n);
    at += n;
    return s;
  }
};

std::string decode_value(Cursor& c) {
  const uint8_t code = c.byte();
  switch (code) {
    case 0: return "T(" + hex(c.take(c.vint())) + ")";
    case 1: return fmt::format("U({})", c.le64());
    case 2: return fmt::format("I({})", static_cast<int64_t>(c.le64()));
    case 3: return "H(" + hex(c.take(c.vint())) + ")";
    case 4: return "B(" + hex(c.take(c.vint())) + ")";
    case 5: return fmt::format("D({})", static_cast<int64_t>(c.le64()));
    case 6: {
      const uint64_t image = c.le64();
      // Undoes the order-keeping image. A set top bit means the number was positive, so only that
      // bit is cleared: 0xBFF0000000000000 gives 0x3FF0000000000000, which is 1.0. Otherwise every
      // bit is inverted: 0x3FFBFFFFFFFFFFFF gives 0xC004000000000000, which is -2.5.
      const uint64_t bits = (image >> 63) != 0 ? image ^ (uint64_t{1} << 63) : ~image;
      return fmt::format("F({:016x})", bits);
    }
    case 7: {
      // Code 7 is followed by a second code byte; 0 marks pre-tokenized JSON, and anything else is
      // refused.
      if (c.byte() != 0) throw std::runtime_error("unknown extension");
      return "X(" + hex(c.take(c.vint())) + ")";
    }
    case 9: return fmt::format("O({})", c.byte());
    case 10: {
      std::string le = c.take(16);
      // The address is stored lowest byte first, so it is turned round to match the order describe
      // prints.
      return "P(" + hex(std::string(le.rbegin(), le.rend())) + ")";
    }
    case 11: return "N";
    case 12: {
      std::string out = "A[";
      for (uint64_t n = c.vint(); n > 0; --n) out += decode_value(c) + ",";
      return out + "]";
    }
    case 13: {
      // Keys and values are counted separately, so two members give 4. Each key carries its own
      // text code 0, which is checked before its length is read.
      const uint64_t n = c.vint();
      if (n % 2 != 0) throw std::runtime_error("an object of an odd count");
      std::string out = "M{";
      for (uint64_t i = 0; i < n / 2; ++i) {
        if (c.byte() != 0) throw std::runtime_error("a key that is not a text");
        out += hex(c.take(c.vint())) + "=";
        out += decode_value(c) + ",";
      }
      return out + "}";
    }
  }
  // Codes without a case, 8 among them, end up here.
  throw std::runtime_error(fmt::format("unknown code {}", code));
}

std::string decode_document(const std::string& bytes) {
  Cursor c{bytes};
  std::string out;
  for (uint64_t n = c.vint(); n > 0; --n) {
    uint32_t field = 0;
    for (int i = 0; i < 4; ++i) field |= uint32_t{c.byte()} << (8 * i);
    out += fmt::format("{}:{};", field, decode_value(c));
  }
  // Leftover bytes mean that the count or some length was too small, even if every value read so
  // far looked right.
  if (c.at != bytes.size()) throw std::runtime_error("bytes after the document");
  return out;
}

class DocGen {
 public:
  explicit DocGen(uint32_t seed) : rng_(seed) {}

  OwnedValue value(int depth) {
    // Kinds 13 and 14 are the containers. They are not drawn from depth 3 on, which ends the
    // recursion: at most three containers sit inside one another.
    const int kind = pick(depth < 3 ? 15 : 13);
    switch (kind) {
      case 0: return leaf(LeafValue::null());
      case 1: return owned_text([](std::string_view s) { return LeafValue::str(s); });
      case 2: return leaf(LeafValue::u64(rng_()));
      case 3: return leaf(LeafValue::i64(static_cast<int64_t>(rng_())));
      // Arbitrary bits can give infinities, NaNs and subnormals as well as ordinary numbers.
      case 4: return leaf(LeafValue::f64(std::bit_cast<double>(rng_()) * (pick(2) ? 1 : -1)));
      case 5: return leaf(LeafValue::date(static_cast<int64_t>(rng_())));
      case 6: return owned_text([](std::string_view s) { return LeafValue::facet(s); });
      case 7: {
        const std::string s = text();
        return leaf(LeafValue::bytes(as_bytes(s)));
      }
      case 8: {
        Ipv6Octets ip;
        for (uint8_t& o : ip) o = static_cast<uint8_t>(rng_());
        return leaf(LeafValue::ip_addr(ip));
      }
      case 9: return leaf(LeafValue::boolean(pick(2) == 1));
      case 10:
      case 11:
      case 12: {
        PreTokenizedString p;
        p.text = text();
        // Token numbers are drawn independently, so an end offset may lie before its start. The
        // store has to keep such tokens as they are.
        for (int i = pick(3); i > 0; --i)
          p.tokens.push_back(Token{.offset_from = size_t(pick(9)), .offset_to = size_t(pick(9)),
                                   .position = size_t(pick(9)), .text = text(), .position_length = size_t(pick(3))});
        return leaf(LeafValue::pre_tokenized(p));
      }
      case 13: {
        std::vector<OwnedValue> items;
        // Zero to three items, so empty containers occur at any depth where containers are drawn.
        for (int i = pick(4); i > 0; --i) items.push_back(value(depth + 1));
        return OwnedValue::array(std::move(items));
      }
      default: {
        std::vector<std::pair<std::string, OwnedValue>> members;
        for (int i = pick(4); i > 0; --i) members.emplace_back(text(), value(depth + 1));
        return OwnedValue::object(std::move(members));
      }
    }
  }

  // Gives 0 to n - 1; n must be positive.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

 private:
  std::string text() {
    // Up to 200 bytes, so some lengths take a two-byte VInt.
    std::string s(static_cast<size_t>(pick(pick(4) == 0 ? 200 : 8)), 'a');
    for (char& ch : s) ch = static_cast<char>('a' + pick(26));
    return s;
  }
  template <typename F>
  OwnedValue owned_text(F make) {
    const std::string s = text();
    return leaf(make(s));  // the leaf copies the borrowed text
  }
  std::mt19937_64 rng_;
};

TEST(StoredDocument, SeededDocumentsReadBackThroughTheReaderInSeveralBlocks) {
  // Fields 0 to 259; field 1 is not stored.
  const Schema schema = stored_schema();
  // Small enough that 300 documents fill many blocks, so the boundary checks at the end have
  // plenty to look at.
  constexpr size_t kBlockSize = 1024;
  std::vector<Document> docs;
  std::vector<std::string> expected;
  DocGen gen(20261219);
  for (int d = 0; d < 300; ++d) {
    Document doc;
    std::string want;
    for (int i = gen.pick(5); i > 0; --i) {
      // At least a third of the values go to the unstored field, and a document gets zero to four
      // values, so some encode to the lone count byte.
      const Field field = gen.pick(3) == 0 ? 1 : static_cast<Field>(gen.pick(260));
      const OwnedValue v = gen.value(0);
      ASSERT_TRUE(doc.add_value(field, v).ok());
      // The expected text is built from the value itself, before anything is encoded, and leaves
      // out field 1 as the writer must.
      if (field != 1) want += fmt::format("{}:{};", field, describe(v.as_value(), false));
    }
    docs.push_back(std::move(doc));
    expected.push_back(want);
  }
  for (const StoreCompressor c : {StoreCompressor::None, StoreCompressor::Lz4}) {
    for (const bool thread : {false, true}) {
      SCOPED_TRACE(fmt::format("{} thread={}", compressor_name(c), thread));
      auto sink = std::make_shared<MemorySinkState>();
      StoreWriter w = writer_into(sink, c, kBlockSize, thread);
      for (const Document& doc : docs) ASSERT_TRUE(w.store(doc, schema).ok());
      const auto reader = close_and_open(w, *sink);
      ASSERT_TRUE(reader.has_value());
      const std::vector<std::string> back = all_docs(*reader);
      ASSERT_EQ(back.size(), docs.size());
      for (size_t d = 0; d < back.size(); ++d) {
        std::string got;
        try {
          got = decode_document(back[d]);
        } catch (const std::exception& e) {
          // The reason becomes the result, so an undecodable document fails its own comparison and
          // the others are still checked.
          got = std::string("undecodable: ") + e.what();
        }
        EXPECT_EQ(got, expected[d]) << "doc " << d;
      }
      // Every block but the last was sent by the document that took it past the block size.
      const auto cps = checkpoints_of(*reader);
      ASSERT_GT(cps.size(), 10u);
      for (size_t i = 0; i + 1 < cps.size(); ++i) {
        size_t len = 0;
        for (uint32_t d = cps[i].doc_start; d < cps[i].doc_end; ++d) len += back[d].size();
        const size_t n = cps[i].doc_end - cps[i].doc_start;
        // With its last document a block must pass the limit, and without it, in the check after
        // this one, must not. A document too big for the limit and alone in its block leaves 0
        // bytes there, which holds.
        EXPECT_GT(len + 8 * n, kBlockSize) << "block " << i;
        EXPECT_LE(len - back[cps[i].doc_end - 1].size() + 8 * (n - 1), kBlockSize) << "block " << i;
      }
    }
  }
}

}  // namespace
}  // namespace skarvel::test
