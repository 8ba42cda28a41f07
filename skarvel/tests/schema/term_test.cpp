/*
 * Holds the byte layout of index terms fixed, along with their sort order and printed form. A
 * serialized term is a one-letter type code followed by the value bytes, with numbers as eight
 * big-endian bytes after a mapping that keeps their order. The tests build values with small
 * helpers, including deliberately malformed ones, and compare the bytes as hex or the debug text
 * as a whole.
 */
#include "skarvel/src/schema/term.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace skarvel {
namespace {

std::string hex(std::string_view b) {
  std::string out;
  // Iterating as unsigned char keeps bytes above 0x7f from turning negative, so 0xc3 prints as
  // "c3".
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::string be(uint64_t v) {
  auto b = u64_be_bytes(v);
  // The length is given explicitly because most encoded numbers contain zero bytes, at which a
  // plain C string would end.
  return std::string(b.data(), 8);
}

// Puts the given bytes under a type as they are, which is how the debug test gets values too short
// or too long for their type. The default field 3 shows up in the debug texts.
Term typed(TermType t, std::string_view value, Field field = 3) { return Term::from_type_and_bytes(t, field, value); }

TEST(Term, EncodingsOfEveryTypeAreByteExact) {
  struct Case {
    Term term;
    std::string_view hex;
  };
  // The field number is not part of the bytes: terms of field 0 and field 3 alike start with the
  // type letter. Signed integers have the sign bit flipped, so -1 becomes 7fff... and 0 becomes
  // 8000.... Doubles do the same when positive and flip every bit when negative: -1.0 is bff0...
  // and becomes 400f.... The JSON literal is split after \x01 because the hex escape would
  // otherwise take in the following "b".
  const Case cases[] = {
      {Term::from_u64(0, 42), "75000000000000002a"},
      {Term::from_u64(0, 1), "750000000000000001"},
      {Term::from_text(0, ""), "73"},
      {Term::from_text(0, "h\xc3\xa9"), "7368c3a9"},
      {Term::from_bytes(0, std::string("\x00\xff", 2)), "6200ff"},
      {typed(TermType::I64, be(i64_to_u64(-1))), "697fffffffffffffff"},
      {typed(TermType::I64, be(i64_to_u64(0))), "698000000000000000"},
      {typed(TermType::I64, be(i64_to_u64(INT64_MIN))), "690000000000000000"},
      {typed(TermType::F64, be(f64_to_u64(0.0))), "668000000000000000"},
      {typed(TermType::F64, be(f64_to_u64(-0.0))), "667fffffffffffffff"},
      {typed(TermType::F64, be(f64_to_u64(1.0))), "66bff0000000000000"},
      {typed(TermType::F64, be(f64_to_u64(-1.0))), "66400fffffffffffff"},
      {typed(TermType::Bool, be(1)), "6f0000000000000001"},
      {typed(TermType::Date, be(i64_to_u64(1'000'000'000))), "64800000003b9aca00"},
      {typed(TermType::Json, std::string("a\x01" "b\x00sx", 6)), "6a610162007378"},
  };
  for (const Case& c : cases) EXPECT_EQ(hex(c.term.serialized()), c.hex) << c.term.debug();
  EXPECT_EQ(Term::from_u64(7, 1).value_bytes(), be(1));
  EXPECT_EQ(Term::from_u64(7, 1).field(), 7u);
  EXPECT_EQ(Term::from_u64(7, 1).type_code(), TermType::U64);
}

TEST(Term, EncodedNumbersSortAsTheNumbers) {
  std::vector<int64_t> ints = {1, -2, INT64_MAX, 0, INT64_MIN, -1};
  std::vector<std::string> enc;
  for (int64_t v : ints) enc.push_back(be(i64_to_u64(v)));
  std::sort(ints.begin(), ints.end());
  // Strings compare byte by byte as unsigned values. If the encodings sort as the integers do,
  // both lists agree at every index.
  std::sort(enc.begin(), enc.end());
  for (size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(enc[i], be(i64_to_u64(ints[i])));

  // -0.0 sorts just below +0.0; each decodes back to its own bits.
  const double order[] = {-1e300, -1.0, -0.0, 0.0, 5e-324, 1.0, 1e300};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    EXPECT_LT(be(f64_to_u64(order[i])), be(f64_to_u64(order[i + 1]))) << order[i];
    // Compared as bits because -0.0 == 0.0 holds for doubles and would hide a lost sign.
    EXPECT_EQ(std::bit_cast<uint64_t>(u64_to_f64(f64_to_u64(order[i]))), std::bit_cast<uint64_t>(order[i]));
  }
}

TEST(Term, DebugFormsOfEveryType) {
  std::string ip(16, '\0');
  // Ten zero bytes and then ff ff make an IPv4-mapped IPv6 address, printed with its last four
  // bytes in dotted form.
  ip[10] = ip[11] = '\xff';
  ip[12] = 1, ip[13] = 2, ip[14] = 3, ip[15] = 4;
  std::string ip6(16, '\0');
  ip6[0] = '\x20', ip6[1] = '\x01', ip6[2] = '\x0d', ip6[3] = '\xb8', ip6[15] = 1;
  struct Case {
    Term term;
    std::string_view debug;
  };
  // In a facet a zero byte separates the steps and a slash within a step is escaped, so a, 0, b/c
  // prints as /a/b\/c. Dates count nanoseconds: 1'500'000'000 is 1.5 seconds after the epoch. A
  // JSON term that breaks off prints the parts that could be read, such as its path.
  const Case cases[] = {
      {Term::from_u64(0, 42), "Term(field=0, type=U64, 42)"},
      {Term::from_text(1, "a\"b\n"), R"(Term(field=1, type=Str, "a\"b\n"))"},
      {typed(TermType::I64, be(i64_to_u64(-5))), "Term(field=3, type=I64, -5)"},
      {typed(TermType::F64, be(f64_to_u64(1.0))), "Term(field=3, type=F64, 1.0)"},
      {typed(TermType::F64, be(f64_to_u64(-0.0))), "Term(field=3, type=F64, -0.0)"},
      {typed(TermType::F64, be(f64_to_u64(2.5))), "Term(field=3, type=F64, 2.5)"},
      {typed(TermType::Bool, be(7)), "Term(field=3, type=Bool, true)"},
      {typed(TermType::Bool, be(0)), "Term(field=3, type=Bool, false)"},
      {typed(TermType::Date, be(i64_to_u64(1'500'000'000))), "Term(field=3, type=Date, 1970-01-01T00:00:01.5Z)"},
      {typed(TermType::Date, be(i64_to_u64(0))), "Term(field=3, type=Date, 1970-01-01T00:00:00Z)"},
      {typed(TermType::Facet, std::string("a\0b/c", 5)), R"(Term(field=3, type=Facet, Facet(/a/b\/c)))"},
      {typed(TermType::Facet, ""), "Term(field=3, type=Facet, Facet(/))"},
      {Term::from_bytes(2, std::string("\x00\x01\xff", 3)), "Term(field=2, type=Bytes, [0, 1, 255])"},
      {typed(TermType::IpAddr, ip), "Term(field=3, type=IpAddr, ::ffff:1.2.3.4)"},
      {typed(TermType::IpAddr, ip6), "Term(field=3, type=IpAddr, 2001:db8::1)"},
      {typed(TermType::Json, std::string("a\x01" "b\x00sx", 6)), R"(Term(field=3, type=Json, path=a.b, type=Str, "x"))"},
      {typed(TermType::Json, std::string("k\x00u", 3) + be(9)), "Term(field=3, type=Json, path=k, type=U64, 9)"},
      // Values that do not decode print nothing, and nothing past their end is read.
      {typed(TermType::U64, be(1).substr(0, 7)), "Term(field=3, type=U64, )"},
      {typed(TermType::U64, be(1) + "x"), "Term(field=3, type=U64, )"},
      {typed(TermType::Date, ""), "Term(field=3, type=Date, )"},
      {typed(TermType::IpAddr, ip.substr(0, 15)), "Term(field=3, type=IpAddr, )"},
      {Term::from_text(0, "\xff"), "Term(field=0, type=Str, )"},
      {typed(TermType::Facet, "\xc3"), "Term(field=3, type=Facet, )"},
      {typed(TermType::Json, "ab"), "Term(field=3, type=Json, )"},
      {typed(TermType::Json, std::string("ab\0", 3)), "Term(field=3, type=Json, path=ab, )"},
      {typed(TermType::Json, std::string("ab\0u\x01", 5)), "Term(field=3, type=Json, path=ab, type=U64, )"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.term.debug(), c.debug);
  EXPECT_EQ(Term::from_u64(0, 42).value_view().debug(), "type=U64, 42");
}

TEST(TermDeathTest, AnInvalidTypeCodeStops) {
  EXPECT_DEATH((void)Term::from_type_and_bytes(static_cast<TermType>('z'), 0, "").type_code(),
               "The term has an invalid type code");
}

}  // namespace
}  // namespace skarvel
