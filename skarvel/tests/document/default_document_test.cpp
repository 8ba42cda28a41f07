/*
 * Checks how a document stores values as node bytes plus an address of type and offset, and that
 * reading gives the same values back. The encoding tests add leaves or trees to a fresh Document
 * and compare the bytes, the addresses or the values read back; others hand a Document bytes built
 * by hand to reach malformed entries that the writing side is not asked for here. Two kinds of bad
 * data are told apart: a broken entry inside an object or array quietly ends the iteration, while
 * a bad length, an address past the data or a read as another type stops the program. The last
 * tests follow nested values with ValueWalk, including a tree far too deep for recursion.
 */
#include "skarvel/src/document/default_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace skarvel {
namespace {

using Bytes = std::vector<uint8_t>;

// The node data one leaf writes into an empty document, and its address.
std::pair<Bytes, ValueAddr> encoding_of(const LeafValue& v) {
  Document doc;
  const auto a = doc.write_leaf(v);
  EXPECT_TRUE(a.ok());
  // The bytes are copied into the returned pair, so they outlive the local document.
  return {doc.node_data(), *a};
}

TEST(DocumentEncoding, LeavesHaveTheirByteForms) {
  const std::string s127(127, 'a'), s128(128, 'b');
  // A length is written seven bits at a time, and the high bit marks its last byte. 127 still fits
  // in one: 0x80 | 127 = 0xFF.
  Bytes with127{0xFF};
  with127.insert(with127.end(), s127.begin(), s127.end());
  // 128 needs an eighth bit. Its low seven bits, 0, go first without the stop bit, then the
  // remaining 1 with it, which gives 0x00, 0x81.
  Bytes with128{0x00, 0x81};
  with128.insert(with128.end(), s128.begin(), s128.end());
  Ipv6Octets loopback{};
  loopback[15] = 1;
  Ipv6Octets mapped{};  // ::ffff:192.0.2.1
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 1;
  const Bytes raw{0, 1, 0xFF};
  // A bool or a null writes no node bytes. For a bool the address itself carries the value, 1 or
  // 0, so it must not be taken for an offset. Numbers and dates take eight bytes, low byte first:
  // -2 starts with 0xFE.
  struct Case {
    const char* what;
    LeafValue value;
    Bytes node;
    uint32_t addr;
  };
  const Case cases[] = {
      {"str of 127 bytes: 1-byte length", LeafValue::str(s127), with127, 0},
      {"str of 128 bytes: 2-byte length", LeafValue::str(s128), with128, 0},
      {"empty str", LeafValue::str(""), {0x80}, 0},
      {"u64 1", LeafValue::u64(1), {1, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"i64 -2", LeafValue::i64(-2), {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
      {"f64 1.5", LeafValue::f64(1.5), {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, 0},
      {"date -1 ns", LeafValue::date(-1), Bytes(8, 0xFF), 0},
      {"facet /a/b", LeafValue::facet(std::string_view("a\0b", 3)), {0x83, 'a', 0, 'b'}, 0},
      {"bytes", LeafValue::bytes(raw), {0x83, 0, 1, 0xFF}, 0},
      {"ip ::1", LeafValue::ip_addr(loopback), [] { Bytes b(15, 0); b.push_back(1); return b; }(), 0},
      {"ip ::ffff:192.0.2.1", LeafValue::ip_addr(mapped), Bytes(mapped.begin(), mapped.end()), 0},
      {"bool true", LeafValue::boolean(true), {}, 1},
      {"bool false", LeafValue::boolean(false), {}, 0},
      {"null", LeafValue::null(), {}, 0},
  };
  for (const Case& c : cases) {
    const auto [node, addr] = encoding_of(c.value);
    EXPECT_EQ(node, c.node) << c.what;
    EXPECT_EQ(addr.type, c.value.type()) << c.what;
    EXPECT_EQ(addr.addr, c.addr) << c.what;
  }
}

TEST(DocumentEncoding, APreTokenizedStringIsItsJsonBehindA64BitLength) {
  const PreTokenizedString s{"hi", {}};
  const auto [node, addr] = encoding_of(LeafValue::pre_tokenized(s));
  const std::string json = s.to_json();
  // One length byte is enough only while the JSON stays under 128 bytes. Here it has 25, so the
  // byte is 0x80 | 25 = 0x99; a longer sample would need the two-byte form.
  Bytes want{static_cast<uint8_t>(0x80 | json.size())};
  want.insert(want.end(), json.begin(), json.end());
  EXPECT_EQ(node, want);
  EXPECT_EQ(addr.type, ValueTypeId::PreTokStr);
}

// Its JSON is parsed again each time it is read, and JSON that is not UTF-8
// does not parse: such a value is refused when it is added, not when a
// writer reads it.
TEST(DocumentEncoding, APreTokenizedStringThatIsNotUtf8IsRefusedAndLeavesTheDocumentAsItWas) {
  Token bad_token;
  bad_token.text = "\xff";
  // 0xC3 opens a two-byte sequence that is never completed, and 0xFF occurs nowhere in UTF-8. One
  // case spoils the text and the other only a token, so a check of the text alone would let the
  // second through.
  const PreTokenizedString cases[] = {{"caf\xc3", {}}, {"ok", {bad_token}}};
  for (const PreTokenizedString& s : cases) {
    Document doc;
    // A value already in place gives the later comparison something to protect: a refused add must
    // leave neither an extra entry nor a few stray bytes behind it.
    ASSERT_TRUE(doc.add_leaf(0, LeafValue::str("before")).ok());
    const Bytes before = doc.node_data();
    const Result<void> r = doc.add_leaf(1, LeafValue::pre_tokenized(s));
    ASSERT_FALSE(r.ok()) << s.to_json();
    EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument) << r.error().to_string();
    EXPECT_EQ(doc.num_values(), 1u);
    EXPECT_EQ(doc.node_data(), before);
  }
}

// Entries keep the order of the add calls and a field may repeat, so fields 3, 1, 3 are neither
// sorted nor merged.
TEST(DocumentEncoding, EachValueIsWrittenAtTheEndAndAddressedByItsStart) {
  Document doc;
  ASSERT_TRUE(doc.add_leaf(3, LeafValue::str("ab")).ok());
  ASSERT_TRUE(doc.add_leaf(1, LeafValue::boolean(true)).ok());
  ASSERT_TRUE(doc.add_leaf(3, LeafValue::u64(9)).ok());
  ASSERT_EQ(doc.num_values(), 3u);
  EXPECT_EQ(doc.field_value(0), (std::pair<Field, ValueAddr>{3, {ValueTypeId::Str, 0}}));
  // The 1 is the value true, not a position. The bool adds no bytes, so the u64 after it starts at
  // 3, right behind the length byte and two letters of "ab".
  EXPECT_EQ(doc.field_value(1), (std::pair<Field, ValueAddr>{1, {ValueTypeId::Bool, 1}}));
  EXPECT_EQ(doc.field_value(2), (std::pair<Field, ValueAddr>{3, {ValueTypeId::U64, 3}}));
  EXPECT_EQ(doc.node_data().size(), 3u + 8u);
  EXPECT_EQ(doc.read_value(doc.field_value(2).second).as_u64(), 9u);
}

TEST(DocumentEncoding, EveryLeafReadsBackAsWritten) {
  const PreTokenizedString pre{"a b", {}};
  Ipv6Octets ip{};
  // Gives 0x00, 0x11, 0x22 up to 15 * 17 = 0xFF: sixteen different bytes, so a swapped or reversed
  // order would show.
  for (size_t i = 0; i < ip.size(); ++i) ip[i] = static_cast<uint8_t>(i * 17);
  const Bytes raw{9, 8, 7};
  Document doc;
  // Longer than 127 bytes, so the reader has to put a two-byte length together.
  const std::string long_text(300, 'x');
  ASSERT_TRUE(doc.add_leaf(0, LeafValue::str(long_text)).ok());
  ASSERT_TRUE(doc.add_leaf(1, LeafValue::u64(UINT64_MAX)).ok());
  ASSERT_TRUE(doc.add_leaf(2, LeafValue::i64(INT64_MIN)).ok());
  ASSERT_TRUE(doc.add_leaf(3, LeafValue::f64(-0.25)).ok());
  ASSERT_TRUE(doc.add_leaf(4, LeafValue::date(1'700'000'000'123'456'789)).ok());
  ASSERT_TRUE(doc.add_leaf(5, LeafValue::facet("x")).ok());
  ASSERT_TRUE(doc.add_leaf(6, LeafValue::bytes(raw)).ok());
  ASSERT_TRUE(doc.add_leaf(7, LeafValue::ip_addr(ip)).ok());
  ASSERT_TRUE(doc.add_leaf(8, LeafValue::boolean(true)).ok());
  ASSERT_TRUE(doc.add_leaf(9, LeafValue::pre_tokenized(pre)).ok());
  ASSERT_TRUE(doc.add_leaf(10, LeafValue::null()).ok());
  // 65535 is the largest field id a document takes; the next one stops the program.
  ASSERT_TRUE(doc.add_leaf(65535, LeafValue::f64(std::numeric_limits<double>::quiet_NaN())).ok());
  auto at = [&](size_t i) { return doc.read_value(doc.field_value(i).second); };
  EXPECT_EQ(at(0).as_str(), long_text);
  EXPECT_EQ(at(1).as_u64(), UINT64_MAX);
  EXPECT_EQ(at(2).as_i64(), INT64_MIN);
  EXPECT_EQ(at(3).as_f64(), -0.25);
  EXPECT_EQ(at(4).as_date(), 1'700'000'000'123'456'789);
  EXPECT_EQ(at(5).as_facet(), "x");
  EXPECT_EQ(Bytes(at(6).as_bytes().begin(), at(6).as_bytes().end()), raw);
  EXPECT_EQ(at(7).as_ip_addr(), ip);
  EXPECT_TRUE(at(8).as_bool());
  EXPECT_EQ(at(9).as_pre_tokenized(), pre);
  EXPECT_TRUE(at(10).is_null());
  EXPECT_EQ(doc.field_value(11).first, 65535u);
  // NaN is unequal to itself, so an equality check would fail even on a correct read.
  EXPECT_TRUE(std::isnan(at(11).as_f64()));
}

TEST(DocumentEncoding, AnIdOutsideTheTableReadsAsNull) {
  const Document doc({}, Bytes{1, 2, 3});
  // Address 0 lies within the three bytes, so the null comes from the unknown type id and not from
  // a bad address.
  EXPECT_TRUE(doc.read_value({static_cast<ValueTypeId>(200), 0}).is_null());
}

TEST(DocumentEncoding, ObjectsAndArraysRoundTripThroughTheDocumentAndAsOwnedValues) {
  const OwnedValue tree = OwnedValue::object({
      {"name", OwnedValue::leaf(LeafValue::str("kavro"))},
      {"tags", OwnedValue::array({OwnedValue::leaf(LeafValue::u64(1)), OwnedValue::leaf(LeafValue::boolean(false)),
                                  OwnedValue::array({}), OwnedValue::object({})})},
      {"", OwnedValue::leaf(LeafValue::null())},
  });
  Document doc;
  ASSERT_TRUE(doc.add_value(2, tree).ok());
  // The same walk over both forms.
  auto walk = [](const ValueView& root) {
    // Lists the members in stored order as key=value pairs. It knows just the kinds that occur in
    // the tree above, since reading a value as a kind it does not have stops the program; hence
    // the type test before each read.
    std::string out;
    auto obj = root.as_object();
    while (auto e = obj.next()) {
      out += std::string(e->first) + "=";
      const ValueView& v = e->second;
      if (v.type() == ValueTypeId::Str) out += std::string(v.as_str());
      if (v.type() == ValueTypeId::Null) out += "null";
      if (v.type() == ValueTypeId::Array) {
        auto arr = v.as_array();
        while (auto item = arr.next()) {
          switch (item->type()) {
            case ValueTypeId::U64: out += std::to_string(item->as_u64()) + ","; break;
            case ValueTypeId::Bool: out += item->as_bool() ? "true," : "false,"; break;
            // An inner container is only asked for a first entry: none prints as empty, while "?"
            // would betray an entry that was never written.
            case ValueTypeId::Array: out += item->as_array().next() ? "[?]," : "[],"; break;
            case ValueTypeId::Object: out += item->as_object().next() ? "{?}," : "{},"; break;
            default: out += "?,";
          }
        }
      }
      out += ";";
    }
    return out;
  };
  const std::string want = "name=kavro;tags=1,false,[],{},;=null;";
  EXPECT_EQ(walk(doc.read_value(doc.field_value(0).second)), want);
  EXPECT_EQ(walk(tree.as_value()), want);
}

TEST(DocumentEncoding, AnObjectWhoseEntriesEndInsideAValueAddrYieldsTheEntriesBefore) {
  // "a" at 0, u64 7 at 2, then the object: (key 0, value 2), (key 0, value 2),
  // then a key and a value type byte with no address after it.
  Bytes node{0x81, 'a', 7, 0, 0, 0, 0, 0, 0, 0};
  // The string takes bytes 0 and 1 and the number bytes 2 to 9, so the object starts at 10.
  const uint32_t object_at = static_cast<uint32_t>(node.size());
  // An entry is a key address and a value address, each a type byte and an offset with the stop
  // bit set: 0x01, 0x80 is the str at 0 and 0x02, 0x82 the u64 at 2. Two full entries take eight
  // bytes and the cut one three.
  const Bytes entries{0x01, 0x80, 0x02, 0x82, 0x01, 0x80, 0x02, 0x82, 0x01, 0x80, 0x02};
  // The length counts bytes, not entries: 0x80 | 11 = 0x8B. It covers the cut entry as well, so
  // the reader meets the end in the middle of an address.
  node.push_back(static_cast<uint8_t>(0x80 | entries.size()));
  node.insert(node.end(), entries.begin(), entries.end());
  const Document doc({}, node);
  auto it = doc.read_value({ValueTypeId::Object, object_at}).as_object();
  for (int i = 0; i < 2; ++i) {
    auto e = it.next();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->first, "a");
    EXPECT_EQ(e->second.as_u64(), 7u);
  }
  EXPECT_FALSE(it.next().has_value());
}

TEST(DocumentEncoding, AnObjectKeyThatIsNoStrEndsTheIteration) {
  // The number 7 fills bytes 0 to 7. The object at 8 has four bytes of entries, 0x84, whose key
  // address has type 2, a u64. Keys must be strings, so not even the first entry is given.
  const Bytes node{7, 0, 0, 0, 0, 0, 0, 0, 0x84, 0x02, 0x80, 0x02, 0x80};
  const Document doc({}, node);
  EXPECT_FALSE(doc.read_value({ValueTypeId::Object, 8}).as_object().next().has_value());
}

TEST(DocumentEncoding, AnArrayItemWithTypeId13EndsTheIteration) {
  // The array at 8 holds six bytes, three items of type and offset: a u64, the id 13 and a u64
  // again. The iteration stops at the second, so the valid third item is never reached.
  const Bytes node{5, 0, 0, 0, 0, 0, 0, 0, 0x86, 0x02, 0x80, 0x0D, 0x80, 0x02, 0x80};
  const Document doc({}, node);
  auto it = doc.read_value({ValueTypeId::Array, 8}).as_array();
  auto first = it.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->as_u64(), 5u);
  EXPECT_FALSE(it.next().has_value());

  const Bytes bad{0x0D, 0x80};
  // Iteration just ends on such an item. Reading the same address directly shows the error and its
  // kind.
  ByteReader r(bad);
  const auto e = Document::read_value_addr(r);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is_io(IoErrorKind::InvalidData));
  EXPECT_EQ(e.error().message(), "Invalid value type id: 13");
}

TEST(DocumentEncoding, ReadingAValueAddrRefusesAnEmptyCursorAndAShortAddress) {
  ByteReader empty;
  const auto e = Document::read_value_addr(empty);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is_io(IoErrorKind::UnexpectedEof));
  // 0x05 has no stop bit, so the reader looks for another byte and finds none.
  const Bytes short_addr{0x01, 0x05};
  ByteReader r(short_addr);
  const auto s = Document::read_value_addr(r);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Reach end of buffer while reading VInt");
  // The offset is 5 + (1 << 7) = 133, as 0x05 holds the low seven bits and 0x81 the next ones with
  // the stop bit.
  const Bytes ok{0x0C, 0x05, 0x81};
  ByteReader good(ok);
  EXPECT_EQ(*Document::read_value_addr(good), (ValueAddr{ValueTypeId::Array, 133}));
}

using DocumentDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others, because a death test
// starts a child process.
TEST(DocumentDeathTest, FiveLengthBytesWithoutAStopBitStopTheProgram) {
  const Document doc({}, Bytes{1, 2, 3, 4, 5, 6});
  EXPECT_DEATH((void)doc.read_value({ValueTypeId::Str, 0}), "Corrupted data. Invalid VInt 32");
  // From offset 3 only the bytes 4, 5 and 6 are left. Running out of data before a stop bit ends
  // the same way as five bytes without one.
  EXPECT_DEATH((void)doc.read_value({ValueTypeId::Str, 3}), "Corrupted data. Invalid VInt 32");
}

TEST(DocumentDeathTest, ValuesPastTheNodeDataStopTheProgram) {
  // The first byte announces seven bytes but only six follow. The array has seven in all, too few
  // for the eight of a u64 or the sixteen of an address, and offset 9 lies beyond it.
  const Document doc({}, Bytes{0x87, 'a', 1, 2, 3, 4, 5});
  EXPECT_DEATH((void)doc.read_value({ValueTypeId::Bytes, 0}).as_bytes(), "length past the node data");
  EXPECT_DEATH((void)doc.read_value({ValueTypeId::U64, 0}), "past the node data");
  EXPECT_DEATH((void)doc.read_value({ValueTypeId::IpAddr, 0}), "past the node data");
  EXPECT_DEATH((void)doc.read_value({ValueTypeId::Str, 9}), "address past the node data");
  EXPECT_DEATH((void)doc.read_value({ValueTypeId::PreTokStr, 0}),
               "Failed to parse string data as PreTokenizedString.");
}

TEST(DocumentDeathTest, AFieldIdPastSixteenBitsStopsTheProgram) {
  Document doc;
  // Unlike text that is not UTF-8, which comes back as an error, an id that does not fit ends the
  // program.
  EXPECT_DEATH((void)doc.add_leaf(65536, LeafValue::null()), "support only up to u16::MAX field ids");
}

TEST(DocumentDeathTest, AValueReadAsAnotherTypeStopsTheProgram) {
  Document doc;
  ASSERT_TRUE(doc.add_leaf(0, LeafValue::u64(1)).ok());
  EXPECT_DEATH((void)doc.read_value(doc.field_value(0).second).as_str(), "read as type");
}


// ---- value trees of any depth

// What a walk visits: each value's depth, key and kind, in order.
std::string walked(ValueView root, bool skip_first_object = false) {
  std::string out;
  ValueWalk walk(std::move(root));
  bool skipped = false;
  while (auto step = walk.next()) {
    out += std::to_string(step->depth) + (step->key ? std::string(*step->key) : "") + ":" +
           std::to_string(static_cast<int>(step->value.type())) + " ";
    // The root, at depth 0, is left out: skipping its children would end the walk at once. The
    // flag keeps later objects from being skipped too.
    if (skip_first_object && !skipped && step->depth > 0 && step->value.type() == ValueTypeId::Object) {
      walk.skip_children();
      skipped = true;
    }
  }
  return out;
}

TEST(ValueWalk, VisitsEveryValueInDocumentOrderWithItsDepthInBothForms) {
  const OwnedValue tree = OwnedValue::object({
      {"a", OwnedValue::array({OwnedValue::leaf(LeafValue::u64(1)), OwnedValue::object({{"b", OwnedValue::leaf(LeafValue::null())}})})},
      {"c", OwnedValue::object({{"d", OwnedValue::leaf(LeafValue::str("x"))}})},
  });
  Document doc;
  ASSERT_TRUE(doc.add_value(0, tree).ok());
  // 11 is an object and 12 an array. A container comes before its children, and those before its
  // next sibling.
  const std::string want = "0:11 1a:12 2:2 2:11 3b:0 1c:11 2d:1 ";
  EXPECT_EQ(walked(tree.as_value()), want);
  EXPECT_EQ(walked(doc.read_value(doc.field_value(0).second)), want);
  // The first object below the root is the second array item. Only its child "3b:0" drops out; the
  // walk goes on with its parent's sibling c.
  EXPECT_EQ(walked(tree.as_value(), /*skip_first_object=*/true), "0:11 1a:12 2:2 2:11 1c:11 2d:1 ");
}

TEST(OwnedValueTrees, ATwoHundredThousandDeepTreeIsCopiedWrittenWalkedAndDroppedWithoutRecursion) {
  // One stack frame for each level would be likely to overflow the stack, so copying, assigning,
  // writing, walking and destroying must all work with a loop.
  constexpr size_t kDepth = 200'000;
  OwnedValue v = OwnedValue::leaf(LeafValue::u64(7));
  for (size_t i = 0; i < kDepth; ++i) {
    std::vector<std::pair<std::string, OwnedValue>> members;
    // The tree so far moves into the new object, which then takes its place, so each turn adds one
    // level without copying what is below.
    members.emplace_back("k", std::move(v));
    v = OwnedValue::object(std::move(members));
  }
  // This copy, the assignment below and the end of the test cover copying, assigning and dropping:
  // three full trees are destroyed when the locals go out of scope.
  const OwnedValue copy = v;
  OwnedValue assigned;
  assigned = copy;
  Document doc;
  ASSERT_TRUE(doc.add_value(0, assigned).ok());
  size_t depth = 0;
  uint64_t leaf = 0;
  ValueWalk walk(doc.read_value(doc.field_value(0).second));
  while (auto step = walk.next()) {
    // Each object has one member, so the last step is the deepest. The outermost object is at
    // depth 0, which puts the leaf at exactly kDepth.
    depth = step->depth;
    if (step->value.type() == ValueTypeId::U64) leaf = step->value.as_u64();
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(leaf, 7u);
}

}  // namespace
}  // namespace skarvel
