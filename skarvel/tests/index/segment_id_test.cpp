/*
 * Checks segment ids as text, as file names, as sorted keys and as random values. The text and
 * file-name tests share one fixed id with a recognizable byte pattern, so the expected strings can
 * be read off directly. File names are checked both from the bare function and through a tracked
 * segment meta, which must agree on the delete file's name.
 */
#include "skarvel/src/index/segment_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "skarvel/src/index/index_meta.h"

namespace skarvel {
namespace {

SegmentId counting_id() {
  std::array<uint8_t, 16> b;
  // Byte i shows its hex digit twice, from 00 to ff, so a misplaced byte is visible in the text.
  for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0x11 * i);
  return SegmentId(b);
}

TEST(SegmentId, TextFormsAreByteExact) {
  SegmentId id = counting_id();
  EXPECT_EQ(id.uuid_string(), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(id.short_uuid_string(), "00112233");
  EXPECT_EQ(id.debug(), "Seg(00112233)");
  EXPECT_EQ(id.hyphenated(), "00112233-4455-6677-8899-aabbccddeeff");
  std::string why;
  for (std::string_view form : {"00112233-4455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-AABBCCDDEEFF",
                                "00112233445566778899aabbccddeeff"}) {
    auto back = SegmentId::parse(form, why);
    ASSERT_TRUE(back) << form;
    EXPECT_EQ(*back, id);
  }
  // In turn: empty, one digit short, a misplaced hyphen at the right length, and a non-hex
  // character at the end and at the start.
  for (std::string_view bad : {"", "00112233-4455-6677-8899-aabbccddeef", "0011223344-55-6677-8899-aabbccddeeff",
                               "00112233-4455-6677-8899-aabbccddeefg", "x0112233445566778899aabbccddeeff"}) {
    EXPECT_FALSE(SegmentId::parse(bad, why)) << bad;
    EXPECT_FALSE(why.empty());
  }
}

TEST(SegmentId, ComponentFileNamesAndDeleteNames) {
  SegmentId id = counting_id();
  const std::string stem = "00112233445566778899aabbccddeeff";
  struct Case {
    SegmentComponent c;
    uint64_t opstamp;
    std::string name;
  };
  // Only the delete file carries the opstamp; the largest value must print in full as unsigned.
  const Case cases[] = {
      {SegmentComponent::Postings, 0, stem + ".idx"},      {SegmentComponent::Positions, 0, stem + ".pos"},
      {SegmentComponent::FastFields, 0, stem + ".fast"},   {SegmentComponent::FieldNorms, 0, stem + ".fieldnorm"},
      {SegmentComponent::Terms, 0, stem + ".term"},        {SegmentComponent::Store, 0, stem + ".store"},
      {SegmentComponent::Delete, 0, stem + ".0.del"},      {SegmentComponent::Delete, 42, stem + ".42.del"},
      {SegmentComponent::Delete, UINT64_MAX, stem + ".18446744073709551615.del"},
  };
  for (const Case& c : cases) EXPECT_EQ(segment_component_path(id, c.c, c.opstamp), c.name);

  SegmentMetaInventory inv;
  SegmentMeta plain = inv.new_segment_meta(id, 10);
  // Even without deletes the delete file is listed, under opstamp 0, as the last of seven.
  EXPECT_EQ(plain.list_files().back(), stem + ".0.del");
  EXPECT_EQ(plain.list_files().size(), 7u);
  EXPECT_EQ(plain.with_delete_meta(1, 42).relative_path(SegmentComponent::Delete), stem + ".42.del");
}

TEST(SegmentId, OrderIsByUnsignedBytesFromTheFirst) {
  std::array<uint8_t, 16> a{}, b{};
  b[15] = 1;
  EXPECT_NE(SegmentId(a), SegmentId(b));
  EXPECT_LT(SegmentId(a), SegmentId(b));
  a[0] = 0x7f;
  // As signed bytes 0x80 would be -128 and sort before 0x7f.
  b[0] = 0x80;
  EXPECT_LT(SegmentId(a), SegmentId(b));
  EXPECT_NE(SegmentIdHash{}(SegmentId(a)), SegmentIdHash{}(SegmentId(b)));
}

TEST(SegmentId, RandomIdsAreVersion4AndDistinct) {
  std::set<SegmentId> seen;
  for (int i = 0; i < 200; ++i) {
    SegmentId id = SegmentId::generate_random();
    // The version is the upper half of byte 6, and the variant is the top two bits of byte 8,
    // binary 10. In the hyphenated form byte 6 starts at index 14, after 8 + 1 + 4 + 1 characters.
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] >> 6, 2);
    EXPECT_EQ(id.hyphenated()[14], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace skarvel
