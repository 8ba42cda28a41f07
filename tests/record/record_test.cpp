/*
 * Tests the stored form of an event byte by byte: the record layout, the compaction of tag
 * strings, the index keys derived from them and the base64 underneath. Events built by make_event
 * or Gen go through Record::encode and decode_header, and the view is read back through the tag
 * walkers, the key functions and to_event. Hand-made byte strings take the same readers into
 * malformed input. Several tests compare with a second computation kept here, such as bytes_order
 * or reference_keys. Randomised tests put their seed in the trace, and those that take it from
 * corpus_seed can be replayed.
 */
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "event/event.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "support/address_cases.h"

namespace kavro {
namespace {

using namespace std::string_literals;

// ---- fixtures ----

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kHexA = repeat("0123456789abcdef", 4);  // 64 lowercase hex digits
const std::string kHexB = repeat("fedcba9876543210", 4);

std::string bytes_of_hex(std::string_view hex) {
  std::string out;
  hex_decode_into(out, hex);
  return out;
}

Event make_event(uint16_t kind, TagList tags = {}, std::string content = {}) {
  Event e;
  e.id = repeat("11", 16) + repeat("22", 16);
  e.pubkey = kHexB;
  e.sig = repeat("a5", 32) + repeat("5a", 32);
  e.created_at = 1700000000;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  return e;
}

RecordView decode(const Bytes& record) {
  auto view = Record::decode_header(record);
  // A failed decode is recorded and the test carries on with a default view, instead of reading
  // through an empty optional.
  EXPECT_TRUE(view.has_value());
  return view.value_or(RecordView{});
}

// The 135-byte fixed part of a record with the given flags and zeros elsewhere.
Bytes fixed_part(uint8_t flags) {
  // 135 is one byte of flags, 32 of id, 32 of pubkey, 64 of signature, 4 of created_at and 2 of
  // kind. This is not a complete record yet: the length of the tags block must still follow.
  Bytes b(135, '\0');
  b[0] = static_cast<char>(flags);
  return b;
}

std::string hexdump(std::string_view b) { return to_hex(reinterpret_cast<const uint8_t*>(b.data()), b.size()); }

bool same_event(const Event& a, const Event& b) {
  return a.id == b.id && a.pubkey == b.pubkey && a.sig == b.sig && a.created_at == b.created_at &&
         a.kind == b.kind && a.tags == b.tags && a.content == b.content;
}

// A tags block of one tag holding the given raw string encodings.
std::string one_tag_block(uint8_t count, std::string strings) { return "\x01"s + char(count) + strings; }

// Reads the first tag only and returns one entry for each string the tag claims, so a string that
// cannot be read shows as nullopt and the result still has tag.count entries. The loop goes by
// that count, so blocks passed here must keep it small.
std::vector<std::optional<TagValue>> read_strings(std::string_view block) {
  std::vector<std::optional<TagValue>> out;
  RecordTags tags(block);
  TagRef tag;
  if (!tags.next(tag)) return out;
  TagValues values(tag);
  for (uint64_t i = 0; i < tag.count; ++i) out.push_back(values.next());
  return out;
}

// ---- layout ----

TEST(RecordLayout, MinimalEventIs137Bytes) {
  const Event e = make_event(1);
  const Bytes r = Record::encode(e, kNoAnalysis);
  // 135 fixed bytes, one byte for the block length and one for the tag count; empty content adds
  // nothing.
  ASSERT_EQ(r.size(), 137u);
  EXPECT_EQ(r[0], '\0');
  EXPECT_EQ(r.substr(1, 32), bytes_of_hex(e.id));
  EXPECT_EQ(r.substr(33, 32), bytes_of_hex(e.pubkey));
  EXPECT_EQ(r.substr(65, 64), bytes_of_hex(e.sig));
  // 1700000000 is 0x6553f100, written lowest byte first. The s suffix matters in these literals,
  // since a plain C string would end at its first zero byte.
  EXPECT_EQ(r.substr(129, 4), "\x00\xf1\x53\x65"s);  // 1700000000 little-endian
  EXPECT_EQ(r.substr(133, 2), "\x01\x00"s);
  EXPECT_EQ(r.substr(135), "\x01\x00"s);  // block length 1, tag count 0

  const RecordView v = decode(r);
  EXPECT_EQ(v.created_at(), 1700000000u);
  EXPECT_EQ(v.kind(), 1);
  EXPECT_EQ(std::memcmp(v.id(), r.data() + 1, 32), 0);
  EXPECT_EQ(v.tags_block, "\x00"s);
  EXPECT_EQ(v.content_form, ContentForm::Text);
  EXPECT_TRUE(v.content.empty());
  EXPECT_FALSE(v.has_expiration);
  EXPECT_FALSE(v.has_language);
  EXPECT_FALSE(v.sentiment);
}

TEST(RecordLayout, CreatedAtKeepsLow32BitsAndKindIsLittleEndian) {
  Event e = make_event(0xbeef);
  // The 7 sits above bit 31 and is lost: only 0x01020304 is stored, as 04 03 02 01. A created_at
  // beyond 32 bits therefore does not survive a round trip.
  e.created_at = (uint64_t{7} << 32) | 0x01020304u;
  const Bytes r = Record::encode(e, kNoAnalysis);
  EXPECT_EQ(r.substr(129, 6), "\x04\x03\x02\x01\xef\xbe"s);
  EXPECT_EQ(decode(r).created_at(), 0x01020304u);
  EXPECT_EQ(decode(r).kind(), 0xbeef);
}

TEST(RecordLayout, HexETagBlock) {
  const Bytes r = Record::encode(make_event(1, {{"e", kHexA}}), kNoAnalysis);
  // One tag, two strings. Each string starts with its length times two plus a compaction flag:
  // 0x02 is one plain byte, the "e", and 0x41 is 65, that is 32 bytes with the flag set. The 64
  // digits shrink to 32 bytes and the block to 37, the 0x25 expected in front of it.
  const std::string block = "\x01\x02\x02\x65\x41"s + bytes_of_hex(kHexA);
  ASSERT_EQ(block.size(), 37u);
  EXPECT_EQ(r.substr(135), "\x25"s + block);
  EXPECT_EQ(decode(r).tags_block, block);
}

TEST(RecordLayout, LongTagsBlockTakesMultiByteLength) {
  // 200 bytes of text make a block over 127 bytes, so its length needs two LEB bytes.
  const std::string text(200, 'x');
  const Bytes r = Record::encode(make_event(1, {{"t", text}}, "after"), kNoAnalysis);
  const RecordView v = decode(r);
  const size_t block = 1 + 1 + 2 + 2 + 200;  // counts, "t", two-byte header, text
  EXPECT_EQ(v.tags_block.size(), block);
  // 206 is 128 + 78: the first byte is 78, or 0x4e, with the continuation bit added, which gives
  // 0xce, and the second byte carries the 1.
  EXPECT_EQ(r.substr(135, 2), "\xce\x01"s);  // 206
  EXPECT_EQ(v.content, "after");
  EXPECT_EQ(r.size(), 135 + 2 + block + 5);
}

// ---- decode_header on damaged and hand-made records ----

TEST(RecordDecode, SizesAndFlags) {
  struct Case {
    const char* what;
    Bytes bytes;
    bool ok;
  };
  const Bytes f0 = fixed_part(0);
  // The smallest record has 136 bytes, and each optional field raises that limit: expiration adds
  // four bytes and analysis three, both in front of the block length. Flag 0x08 needs 16 content
  // bytes for the iv, but 0x0a has the binary bit as well and is accepted with a single byte. In a
  // ten-byte length the last byte can carry only bit 63, so 0x01 there is 2^63, which fits the
  // number but not the record, while 0x02 overflows. Padding with zero groups is accepted up to
  // ten bytes.
  const Case cases[] = {
      {"empty", "", false},
      {"fixed part only", f0, false},
      {"134 bytes", f0.substr(0, 134), false},
      {"136 bytes, empty block", f0 + "\x00"s, true},
      {"expiration flag, 138 bytes", fixed_part(0x01) + "\x00\x00\x00"s, false},
      {"expiration flag, 139 bytes without block length", fixed_part(0x01) + "\x00\x00\x00\x00"s, false},
      {"expiration flag, 140 bytes", fixed_part(0x01) + "\x00\x00\x00\x00\x00"s, true},
      {"analysis flag, two bytes", fixed_part(0x04) + "en"s, false},
      {"analysis flag, three bytes and block", fixed_part(0x04) + "en\x01\x00"s, true},
      {"NIP-04 flag, 15 content bytes", fixed_part(0x08) + "\x00"s + std::string(15, 'c'), false},
      {"NIP-04 flag, 16 content bytes", fixed_part(0x08) + "\x00"s + std::string(16, 'c'), true},
      {"binary wins over NIP-04", fixed_part(0x0a) + "\x00"s + "x", true},
      {"high flag bits ignored", fixed_part(0xf0) + "\x00"s, true},
      {"block past the end", f0 + "\x05\x00\x00"s, false},
      {"block exactly to the end", f0 + "\x03\x01\x00\x00"s, true},
      {"block length LEB cut short", f0 + "\x80"s, false},
      {"block length of ten bytes", f0 + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, true},
      {"block length of eleven bytes", f0 + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00"s, false},
      // 2^64 would wrap to zero in a careless reader and give an empty block.
      {"block length over 2^64-1", f0 + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02"s, false},
      {"block length 2^63", f0 + "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"s, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Record::decode_header(c.bytes).has_value(), c.ok) << c.what;
  }
}

TEST(RecordDecode, FieldsOfHandMadeRecords) {
  {
    // The stored sentiment byte is the class plus one, so 3 reads back as class 2. A block length
    // of 0 gives an empty tags block, without even a tag count.
    const Bytes r = fixed_part(0x01 | 0x04) + "\x78\x56\x34\x12" + "de\x03" + "\x00"s + "text";
    const RecordView v = decode(r);
    EXPECT_TRUE(v.has_expiration);
    EXPECT_EQ(v.expiration, 0x12345678u);
    EXPECT_TRUE(v.has_language);
    EXPECT_EQ(std::string(v.language.data(), 2), "de");
    EXPECT_EQ(v.sentiment, std::optional<uint8_t>(2));
    EXPECT_TRUE(v.tags_block.empty());
    EXPECT_EQ(v.content, "text");
  }
  {
    const Bytes r = fixed_part(0x08) + "\x00"s + "cipher" + "0123456789abcdef";
    const RecordView v = decode(r);
    EXPECT_EQ(v.content_form, ContentForm::Nip04);
    EXPECT_EQ(v.content, "cipher");
    EXPECT_EQ(v.iv, "0123456789abcdef");
  }
  {
    // Sixteen trailing bytes again, but with the binary bit set they stay content and the iv is
    // empty.
    const Bytes r = fixed_part(0x0a) + "\x00"s + "0123456789abcdef";
    const RecordView v = decode(r);
    EXPECT_EQ(v.content_form, ContentForm::Binary);
    EXPECT_EQ(v.content, "0123456789abcdef");
    EXPECT_TRUE(v.iv.empty());
  }
}

TEST(RecordDecode, AnalysisBytes) {
  struct Case {
    std::string bytes;  // two language bytes and the sentiment byte
    bool has_language;
    std::optional<uint8_t> sentiment;
  };
  // The first language byte alone decides has_language, as the two rows with a single zero letter
  // show, yet both bytes are kept in the view. A sentiment byte of 1 to 3 gives class 0 to 2; 0, 4
  // and 0xff give none.
  const Case cases[] = {
      {"\x00\x00\x00"s, false, std::nullopt}, {"en\x01"s, true, 0},  {"en\x02"s, true, 1},
      {"en\x03"s, true, 2},                   {"en\x04"s, true, std::nullopt},
      {"\x00\x6e\x01"s, false, 0},            {"e\x00\xff"s, true, std::nullopt},
  };
  for (const auto& c : cases) {
    const RecordView v = decode(fixed_part(0x04) + c.bytes + "\x00"s);
    EXPECT_EQ(v.has_language, c.has_language) << hexdump(c.bytes);
    EXPECT_EQ(v.sentiment, c.sentiment) << hexdump(c.bytes);
    EXPECT_EQ(std::string(v.language.data(), 2), c.bytes.substr(0, 2));
  }
}

// ---- encoder: analysis, expiration, content ----

TEST(RecordEncode, AnalysisWord) {
  struct Case {
    AnalysisWord word;
    std::string fields;  // empty: no analysis fields, flag clear
  };
  // From the low end, the word holds a bit that says a language is present, one letter from bit 8,
  // one from bit 16, and the sentiment class in the top byte, with 0xff for none. So 0x006e6501 is
  // 'e', 'n' and class 0, stored as "en" and 1. If neither part is present, the three bytes are
  // left out altogether.
  const Case cases[] = {
      {kNoAnalysis, ""},
      {0x006e6501u, "en\x01"s},   // language en, sentiment class 0
      {0x01000000u, "\x00\x00\x02"s},  // no language, class 1
      {0xff6e6501u, "en\x00"s},   // language, no sentiment
      {0x02000000u | 0x00006500u, "\x00\x00\x03"s},  // letters without bit 0 are not written
  };
  for (const auto& c : cases) {
    const Bytes r = Record::encode(make_event(7), c.word);
    const bool present = !c.fields.empty();
    EXPECT_EQ(r[0] & 0x04, present ? 0x04 : 0) << std::hex << c.word;
    EXPECT_EQ(r.size(), 137 + c.fields.size());
    EXPECT_EQ(r.substr(135, c.fields.size()), c.fields) << std::hex << c.word;
  }
}

TEST(RecordEncode, ExpirationComesBeforeAnalysis) {
  const Bytes r = Record::encode(make_event(1, {{"expiration", "1700000000"}}), 0x006e6501u);
  EXPECT_EQ(r[0], '\x05');
  EXPECT_EQ(r.substr(135, 7), "\x00\xf1\x53\x65" "en\x01"s);
  const RecordView v = decode(r);
  EXPECT_EQ(v.expiration, 1700000000u);
  EXPECT_EQ(std::string(v.language.data(), 2), "en");
  EXPECT_EQ(v.sentiment, std::optional<uint8_t>(0));
}

TEST(RecordEncode, Expiration) {
  struct Case {
    TagList tags;
    std::optional<uint32_t> want;
  };
  // The first expiration tag that has a value decides, even when that value is bad: "x" followed
  // by a valid tag gives none, while a tag without a value is passed over. One leading plus and
  // leading zeros are allowed, spaces and exponents are not, and the number must fit 32 bits.
  const Case cases[] = {
      {{{"expiration", "1700000000"}}, 1700000000u},
      {{{"expiration", "+1700000000"}}, 1700000000u},
      {{{"expiration", "0"}}, 0u},
      {{{"expiration", "0004294967295"}}, 4294967295u},
      {{{"expiration", "-1"}}, std::nullopt},
      {{{"expiration", "4294967296"}}, std::nullopt},
      {{{"expiration", "18446744073709551617"}}, std::nullopt},  // wraps to 1 in 64 bits
      {{{"expiration", " 5"}}, std::nullopt},
      {{{"expiration", "5 "}}, std::nullopt},
      {{{"expiration", ""}}, std::nullopt},
      {{{"expiration", "+"}}, std::nullopt},
      {{{"expiration", "++5"}}, std::nullopt},
      {{{"expiration", "1e9"}}, std::nullopt},
      {{{"expiration", "x"}, {"expiration", "1700000000"}}, std::nullopt},
      {{{"expiration"}, {"expiration", "42", "extra"}}, 42u},
      {{{"Expiration", "42"}}, std::nullopt},
      {{{"t", "x"}, {"expiration", "42"}}, 42u},
  };
  for (const auto& c : cases) {
    const RecordView v = decode(Record::encode(make_event(1, c.tags), kNoAnalysis));
    const std::string what = c.tags.back().size() > 1 ? c.tags.back()[1] : "(no value)";
    EXPECT_EQ(v.has_expiration, c.want.has_value()) << what;
    // Zero is a legal expiration, so the flag, not the value, tells whether there is one.
    EXPECT_EQ(v.flags & 0x01, c.want ? 1 : 0) << what;
    if (c.want) { EXPECT_EQ(v.expiration, *c.want) << what; }
  }
}

TEST(RecordEncode, ContentForms) {
  const std::string iv16 = base64_encode("0123456789abcdef");
  const std::string iv12 = base64_encode("0123456789ab");
  const std::string cipher = base64_encode("secret message!");
  struct Case {
    std::string content;
    ContentForm form;
    std::string stored;  // content bytes of the view
    std::string iv;
  };
  // Content is packed only if encoding the bytes again gives exactly the same text. "dGVzdB=="
  // differs from "dGVzdA==" just in leftover bits that belong to no byte, so packing it would
  // change the content and with it the event id. For the NIP-04 form the iv must be canonical
  // base64 of 16 bytes, the ciphertext must not be empty, and a second ?iv= makes the whole string
  // text.
  const Case cases[] = {
      {"dGVzdA==", ContentForm::Binary, "test", ""},
      {"dGVzdA", ContentForm::Text, "dGVzdA", ""},
      {"dGVzdB==", ContentForm::Text, "dGVzdB==", ""},
      {"dGVzdA=", ContentForm::Text, "dGVzdA=", ""},
      {"AAAA", ContentForm::Binary, "\x00\x00\x00"s, ""},
      {"", ContentForm::Text, "", ""},
      {"hello world", ContentForm::Text, "hello world", ""},
      {cipher + "?iv=" + iv16, ContentForm::Nip04, "secret message!", "0123456789abcdef"},
      {cipher + "?iv=" + iv12, ContentForm::Text, cipher + "?iv=" + iv12, ""},
      {"?iv=" + iv16, ContentForm::Text, "?iv=" + iv16, ""},
      {"dGVzdA?iv=" + iv16, ContentForm::Text, "dGVzdA?iv=" + iv16, ""},
      {cipher + "?iv=" + iv16 + "?iv=" + iv16, ContentForm::Text, cipher + "?iv=" + iv16 + "?iv=" + iv16, ""},
      {cipher + "?iv=" + iv16.substr(0, 23) + "B", ContentForm::Text, cipher + "?iv=" + iv16.substr(0, 23) + "B", ""},
  };
  for (const auto& c : cases) {
    const Bytes r = Record::encode(make_event(4, {}, c.content), kNoAnalysis);
    const RecordView v = decode(r);
    const uint8_t want_flags = c.form == ContentForm::Binary ? 0x02 : c.form == ContentForm::Nip04 ? 0x08 : 0;
    EXPECT_EQ(v.flags, want_flags) << c.content;
    EXPECT_EQ(v.content_form, c.form) << c.content;
    EXPECT_EQ(v.content, c.stored) << c.content;
    EXPECT_EQ(v.iv, c.iv) << c.content;
    // The prefix shows that write_text appends and does not clear the string it is given.
    std::string written = "prefix:";
    Content::write_text(v, written);
    EXPECT_EQ(written, "prefix:" + c.content);
  }
}

// ---- tag strings: compaction, key forms, expansion ----

TEST(TagValueForms, CompactionKeyFormAndExpansion) {
  const std::string pk = kHexA;
  struct Case {
    std::string text;
    TagValue::Form form;
    size_t stored;  // stored length in the record
    uint16_t kind = 0;
    std::string d = "";
  };
  // An address is compacted only if its exact text can be rebuilt from kind, pubkey and d.
  // "030023:" and "+1:" would come back without the zero or the plus, and 65536 does not fit two
  // kind bytes, so these stay text. The stored size is 2 + 32 + the length of d: with "notes", 76
  // characters become 39 bytes. A missing second colon makes it text too, but an empty d after the
  // colon does not.
  const Case cases[] = {
      {kHexA, TagValue::Form::Hex32, 32},
      {"A" + kHexA.substr(1), TagValue::Form::Text, 64},
      {kHexA.substr(0, 63), TagValue::Form::Text, 63},
      {kHexA + "0", TagValue::Form::Text, 65},
      {"30023:" + pk + ":notes", TagValue::Form::Address, 39, 30023, "notes"},
      {"30023:" + pk + ":a:b", TagValue::Form::Address, 37, 30023, "a:b"},
      {"1:" + pk + ":", TagValue::Form::Address, 34, 1, ""},
      {"0:" + pk + ":x", TagValue::Form::Address, 35, 0, "x"},
      {"65535:" + pk + ":", TagValue::Form::Address, 34, 65535, ""},
      {"1:" + pk, TagValue::Form::Text, 66},
      {"030023:" + pk + ":notes", TagValue::Form::Text, 77},
      {"+1:" + pk + ":", TagValue::Form::Text, 68},
      {"00:" + pk + ":", TagValue::Form::Text, 68},
      {"70000:" + pk + ":notes", TagValue::Form::Text, 76},
      {"65536:" + pk + ":", TagValue::Form::Text, 71},
      {"1:" + pk + "ab:", TagValue::Form::Text, 69},
      {"1:" + pk.substr(2) + ":", TagValue::Form::Text, 65},
      {"1:" + std::string(1, 'A') + pk.substr(1) + ":", TagValue::Form::Text, 67},
      {":" + pk + ":", TagValue::Form::Text, 66},
      {"a:" + pk + ":", TagValue::Form::Text, 67},
      {"", TagValue::Form::Text, 0},
      {"caf\xc3\xa9", TagValue::Form::Text, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Bytes r = Record::encode(make_event(1, {{c.text}}), kNoAnalysis);
    const RecordView v = decode(r);
    // block: tag count, string count, header, stored bytes
    const size_t header = c.stored < 64 ? 1 : 2;
    // The header takes one byte while length * 2 + flag stays below 128, so 63 stored bytes still
    // fit and 64 need a second header byte.
    EXPECT_EQ(v.tags_block.size(), 2 + header + c.stored);
    auto strings = read_strings(v.tags_block);
    ASSERT_EQ(strings.size(), 1u);
    ASSERT_TRUE(strings[0]);
    const TagValue& t = *strings[0];
    EXPECT_EQ(t.form(), c.form);
    EXPECT_EQ(t.to_text(), c.text);
    const std::string key = t.key();
    // A key built from the stored value and one built from the text must be the same bytes, or a
    // lookup by text would miss what was indexed from the record.
    EXPECT_EQ(key, TagValue::key_from_text(c.text));
    EXPECT_EQ(static_cast<uint8_t>(key[0]), static_cast<uint8_t>(c.form));
    std::string appended = "x";
    t.append_key(appended);
    EXPECT_EQ(appended, "x" + key);
    switch (c.form) {
      case TagValue::Form::Text:
        EXPECT_EQ(key, "\x00"s + c.text);
        EXPECT_EQ(t.text(), c.text);
        EXPECT_FALSE(parse_address(c.text));
        break;
      case TagValue::Form::Hex32:
        EXPECT_EQ(key, "\x01"s + bytes_of_hex(c.text));
        break;
      case TagValue::Form::Address: {
        EXPECT_EQ(t.kind(), c.kind);
        EXPECT_EQ(t.text(), c.d);
        EXPECT_EQ(std::memcmp(t.bytes(), bytes_of_hex(pk).data(), 32), 0);
        // The kind goes into the key high byte first, so comparing keys as bytes orders addresses
        // by kind; 30023 is 0x75 0x47. The fixed part of the record stores its kind the other way
        // round.
        std::string want = "\x02"s + char(c.kind >> 8) + char(c.kind & 0xff) + bytes_of_hex(pk) + c.d;
        EXPECT_EQ(key, want);
        EXPECT_EQ(key.size(), 35 + c.d.size());
        auto a = parse_address(c.text);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->kind, c.kind);
        EXPECT_EQ(a->pubkey_hex, pk);
        EXPECT_EQ(a->d, c.d);
        break;
      }
    }
  }
}

TEST(TagValueForms, LowerHexAndHexDecoding) {
  EXPECT_TRUE(is_lower_hex64(kHexA));
  EXPECT_FALSE(is_lower_hex64(kHexA.substr(1)));
  EXPECT_FALSE(is_lower_hex64("g" + kHexA.substr(1)));
  EXPECT_FALSE(is_lower_hex64(kHexA.substr(1) + "F"));
  std::string out = "x";
  hex_decode_into(out, "00ffAbcD");
  EXPECT_EQ(out, "x\x00\xff\xab\xcd"s);
}

TEST(TagValueFormsDeathTest, NonHexIsABrokenInvariant) {
  std::string out;
  // Bad hex ends the process instead of returning an error, so an event has to be validated before
  // it reaches encode. An odd number of digits counts as bad hex. EXPECT_DEATH runs the statement
  // in a child process, so the test itself carries on.
  EXPECT_DEATH(hex_decode_into(out, "0g"), "validated hex");
  EXPECT_DEATH(hex_decode_into(out, "abc"), "validated hex");
  Event e = make_event(1);
  e.id[10] = 'x';
  EXPECT_DEATH(Record::encode(e, kNoAnalysis), "validated hex");
}

// ---- cmp_key ----

std::strong_ordering bytes_order(std::string_view a, std::string_view b) {
  // Compares the common length as unsigned bytes and, when that is equal, puts the shorter string
  // first. This is the plain order of keys that cmp_key is held to.
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

TEST(TagValueCmpKey, FixedCases) {
  const std::string hex = bytes_of_hex(kHexA);
  const auto abc = TagValue::text("abc");
  const auto h = TagValue::hex32(reinterpret_cast<const uint8_t*>(hex.data()));
  const auto addr = TagValue::address(30023, reinterpret_cast<const uint8_t*>(hex.data()), "d");
  const std::string addr_key = "\x02\x75\x47"s + hex + "d";
  struct Case {
    const TagValue* value;
    std::string key;
    std::strong_ordering want;
  };
  // The form byte weighs first, so text sorts before hex and hex before an address. A key that
  // ends early is smaller than the value it is a prefix of, wherever the cut falls: two bytes
  // leave half of the kind, 20 end inside the pubkey and 35 stop just before d.
  const Case cases[] = {
      {&abc, "\x00" "abd"s, std::strong_ordering::less},
      {&abc, "\x01"s + hex, std::strong_ordering::less},
      {&abc, "\x00" "ab"s, std::strong_ordering::greater},
      {&abc, "\x00" "abc"s, std::strong_ordering::equal},
      {&abc, "\x00" "abcd"s, std::strong_ordering::less},
      {&abc, "", std::strong_ordering::greater},
      {&abc, "\x00"s, std::strong_ordering::greater},
      {&h, "\x01"s + hex, std::strong_ordering::equal},
      {&h, "\x01"s + hex.substr(0, 31), std::strong_ordering::greater},
      {&h, "\x01"s + hex + "\x00"s, std::strong_ordering::less},
      {&h, "\x00\xff"s, std::strong_ordering::greater},
      {&h, "\x02"s, std::strong_ordering::less},
      {&addr, addr_key, std::strong_ordering::equal},
      {&addr, addr_key.substr(0, 2), std::strong_ordering::greater},  // ends inside the kind
      {&addr, addr_key.substr(0, 20), std::strong_ordering::greater},  // inside the pubkey
      {&addr, addr_key.substr(0, 35), std::strong_ordering::greater},  // before d
      {&addr, addr_key + "x", std::strong_ordering::less},
      {&addr, "\x02\x75\x48"s, std::strong_ordering::less},
      {&addr, "\x02\x75\x46"s + hex + "zzz", std::strong_ordering::greater},
      {&addr, "\x01"s + hex, std::strong_ordering::greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value->cmp_key(c.key), c.want) << hexdump(c.key);
    // The same expectation is tested against the reference order, so a wrong row in the table
    // cannot pass unnoticed.
    EXPECT_EQ(bytes_order(c.value->key(), c.key), c.want) << hexdump(c.key);
  }
}

TEST(TagValueCmpKey, AgreesWithByteOrderOfKeyForms) {
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::string pubs[3];
  // Bytes are 0xff or 0 to 3, so different pubkeys often start alike, and 0xff exposes a
  // comparison made on signed characters.
  for (auto& p : pubs) {
    p.resize(32);
    for (auto& ch : p) ch = static_cast<char>(pick(3) == 0 ? 0xff : pick(4));
  }
  const char* texts[] = {"", "a", "ab", "abc", "\xff", "\x7f\x80", "zzzz"};
  for (int round = 0; round < 20000; ++round) {
    std::optional<TagValue> v;
    switch (pick(3)) {
      case 0: v = TagValue::text(texts[pick(7)]); break;
      case 1: v = TagValue::hex32(reinterpret_cast<const uint8_t*>(pubs[pick(3)].data())); break;
      default:
        // The possible kinds are 0, 1, 0x80, 0x81, 0x100 and 0x101, which set the top bit of the
        // low byte and carry into the high byte.
        v = TagValue::address(static_cast<uint16_t>(pick(3) * 0x80 + pick(2)),
                              reinterpret_cast<const uint8_t*>(pubs[pick(3)].data()), texts[pick(7)]);
    }
    // Keys near the value's own: cut, bumped at one byte, extended, or of another value.
    std::string key = v->key();
    switch (pick(4)) {
      case 0: key.resize(pick(key.size() + 1)); break;
      case 1:
        if (!key.empty()) {
          auto& b = key[pick(key.size())];
          b = static_cast<char>(static_cast<uint8_t>(b) + (pick(2) ? 1 : 255));
        }
        break;
      case 2: key.push_back(static_cast<char>(pick(256))); break;
      default: break;
    }
    ASSERT_EQ(v->cmp_key(key), bytes_order(v->key(), key)) << hexdump(v->key()) << " vs " << hexdump(key);
  }
}

// ---- tags_key and address_key ----

TEST(IndexKeys, TagsKeyLayout) {
  const std::string value = TagValue::key_from_text("hello");
  // The key is the name with its length, the value's key form with its length, then the kind, high
  // byte first. The key form of "hello" is a zero form byte plus five letters, hence 0x06.
  EXPECT_EQ(tags_key("t", value, 1), "\x01t\x06\x00hello\x00\x01"s);
  EXPECT_EQ(tags_key("proxy", value, std::nullopt), "\x05proxy\x06\x00hello"s);
  // Without the kind it is the prefix of every kind's key, and of no other value's.
  const std::string prefix = tags_key("t", value, std::nullopt);
  EXPECT_TRUE(tags_key("t", value, 65535).starts_with(prefix));
  // The lengths in the key ensure this: "hello!" has a value length of 7 instead of 6, so the two
  // keys part before the text itself begins.
  EXPECT_FALSE(tags_key("t", TagValue::key_from_text("hello!"), 1).starts_with(prefix));
  EXPECT_FALSE(tags_key("tt", value, 1).starts_with(prefix));
}

TEST(IndexKeys, AddressKeyHashesLongD) {
  const std::string pk = bytes_of_hex(kHexB);
  const auto* p = reinterpret_cast<const uint8_t*>(pk.data());
  const std::string d255(255, 'd');
  // 255 bytes of d and the form byte make 256, the longest key form still stored as it is: 32 + 2
  // + 256 is 290 bytes.
  const std::string k256 = address_key_from_tag(p, 30023, d255);  // key form 256 bytes
  ASSERT_EQ(k256.size(), 290u);
  EXPECT_EQ(k256, pk + "\x75\x47\x00"s + d255);

  const std::string d256(256, 'd');
  const std::string k257 = address_key_from_tag(p, 30023, d256);
  ASSERT_EQ(k257.size(), 67u);
  // With one byte more the key form is replaced by 0xff and a SHA-256 digest, so the size drops to
  // 32 + 2 + 1 + 32 = 67. The digest covers the form byte too, not d alone. Text, hex and address
  // forms start with 0, 1 and 2, so a hashed key cannot equal a plain one.
  const std::string form = "\x00"s + d256;
  uint8_t digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(form.data()), form.size(), digest);
  EXPECT_EQ(k257, pk + "\x75\x47\xff"s + std::string(reinterpret_cast<char*>(digest), 32));

  EXPECT_EQ(address_key(p, 0, "\x00"s), pk + "\x00\x00\x00"s);
  EXPECT_EQ(address_key_from_tag(p, 30000, kHexA), pk + "\x75\x30\x01"s + bytes_of_hex(kHexA));
}

// ---- tag iteration over hand-made blocks ----

TEST(RecordTagsWalk, MalformedStrings) {
  const std::string hex(32, '\x11');
  const std::string pub(32, '\x22');
  struct Case {
    const char* what;
    std::string block;
    std::vector<bool> decodes;  // one per string of the first tag, as TagValues gives them
  };
  // With the flag set, 32 bytes are a hex value and 34 or more an address, so 0 and 33 are
  // malformed. 0x43 is 33 * 2 + 1, and 0x47 is 35 * 2 + 1, which leaves one byte of d. After a
  // string that cannot be read the tag yields nothing more, even where a good "e" follows. The
  // ten-byte header has 2 in its lowest group, meaning one byte of text, and pads the rest with
  // zeros.
  const Case cases[] = {
      {"text and hex", one_tag_block(2, "\x02" "e"s + "\x41"s + hex), {true, true}},
      {"flag 1 with 33 bytes", one_tag_block(2, "\x43"s + hex + "x" + "\x02" "e"s), {false, false}},
      {"flag 1 with 0 bytes", one_tag_block(2, "\x01\x02" "e"s), {false, false}},
      {"flag 1 with 34 bytes", one_tag_block(1, "\x45\x00\x01"s + pub), {true}},
      {"address with bad UTF-8 d", one_tag_block(2, "\x47\x00\x01"s + pub + "\xff" + "\x02" "e"s), {false, false}},
      {"bad UTF-8 text", one_tag_block(2, "\x04\xc3\x28\x02" "e"s), {false, false}},
      {"overlong UTF-8", one_tag_block(1, "\x04\xc0\xaf"s), {false}},
      {"surrogate", one_tag_block(1, "\x06\xed\xa0\x80"s), {false}},
      {"ASCII word then bad byte", one_tag_block(1, "\x12" "abcdefgh\xff"s), {false}},
      {"long ASCII then UTF-8", one_tag_block(1, "\x14" "abcdefgh\xc3\xa9"s), {true}},
      {"string past the block", one_tag_block(2, "\x02" "e" "\x0a" "ab"s), {true, false}},
      {"fewer strings than counted", one_tag_block(3, "\x02" "e" "\x02" "f"s), {true, true, false}},
      {"ten-byte header", one_tag_block(1, "\x82\x80\x80\x80\x80\x80\x80\x80\x80\x00" "e"s), {true}},
      {"eleven-byte header", one_tag_block(1, "\x82\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00" "e"s), {false}},
      // 2 + 2^64 would wrap to 2 (one byte of text) in a careless reader.
      {"header over 2^64-1", one_tag_block(1, "\x82\x80\x80\x80\x80\x80\x80\x80\x80\x02" "e"s), {false}},
  };
  for (const auto& c : cases) {
    auto got = read_strings(c.block);
    ASSERT_EQ(got.size(), c.decodes.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].has_value(), c.decodes[i]) << c.what << " #" << i;
  }
}

TEST(RecordTagsWalk, TagFraming) {
  // Moves from tag to tag without reading a string, so next() has to find the following tag by
  // itself. The counts are what the block claims: the last case reports 2^64-1 for a tag with
  // hardly any bytes, so a caller must not reserve memory by this number.
  auto count_tags = [](std::string_view block) {
    RecordTags tags(block);
    TagRef tag;
    std::vector<uint64_t> counts;
    while (tags.next(tag)) counts.push_back(tag.count);
    return counts;
  };
  using V = std::vector<uint64_t>;
  EXPECT_EQ(count_tags(""), V{});
  EXPECT_EQ(count_tags("\x00"s), V{});
  EXPECT_EQ(count_tags("\x02\x00\x01\x02" "e"s), (V{0, 1}));
  EXPECT_EQ(count_tags("\x05\x00\x00"s), (V{0, 0}));                // count beyond the block
  EXPECT_EQ(count_tags("\x01\x00\x00"s), V{0});                     // bytes beyond the count
  EXPECT_EQ(count_tags("\x80\x80"s), V{});                          // count cut short: no tags
  EXPECT_EQ(count_tags("\x02\x80"s), V{});                          // string count cut short
  EXPECT_EQ(count_tags("\x02\x01\x0a" "ab" "\x00"s), V{1});         // a broken string ends the walk
  EXPECT_EQ(count_tags("\x01\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00"s), V{~uint64_t{0}});
}

TEST(RecordTagsWalk, FirstValueAndSecondValueOf) {
  const std::string hex = bytes_of_hex(kHexA);
  // A tag named by 64 hex digits has its name compacted, and lookup by name does not find it.
  // second_value_of wants the first tag of that name that has a second value, so for proxy it
  // passes id1 and returns the value beside id2; the two functions can answer from different tags.
  const Bytes r = Record::encode(
      make_event(1, {{"proxy"}, {kHexA, "compacted name"}, {"proxy", "id1"}, {"client", "app"},
                     {"client", "app2", "31990:" + kHexB + ":x"}, {"proxy", "id2", "activitypub"}, {"d", kHexA}}),
      kNoAnalysis);
  const RecordView v = decode(r);
  auto text_of = [](const std::optional<TagValue>& t) { return t ? t->to_text() : "<none>"; };
  EXPECT_EQ(text_of(Tags::first_value(v.tags_block, "proxy")), "id1");
  EXPECT_EQ(text_of(Tags::first_value(v.tags_block, "client")), "app");
  EXPECT_EQ(text_of(Tags::first_value(v.tags_block, "d")), kHexA);
  EXPECT_EQ(Tags::first_value(v.tags_block, "d")->form(), TagValue::Form::Hex32);
  EXPECT_EQ(text_of(Tags::first_value(v.tags_block, kHexA)), "<none>");
  EXPECT_EQ(text_of(Tags::first_value(v.tags_block, "prox")), "<none>");
  EXPECT_EQ(text_of(Tags::second_value_of(v.tags_block, "proxy")), "activitypub");
  EXPECT_EQ(Tags::second_value_of(v.tags_block, "client")->form(), TagValue::Form::Address);
  EXPECT_EQ(text_of(Tags::second_value_of(v.tags_block, "client")), "31990:" + kHexB + ":x");
  EXPECT_EQ(text_of(Tags::second_value_of(v.tags_block, "d")), "<none>");

  // A malformed value is passed over like a missing one.
  const std::string block = "\x03"s + "\x02\x02" "d" "\x43" + std::string(33, 'x') + "\x01\x02" "d" +
                            "\x02\x02" "d" "\x02" "x";
  EXPECT_EQ(text_of(Tags::first_value(block, "d")), "x");
}

// ---- to_event ----

TEST(RecordToEvent, RejectsIncompleteTags) {
  const Event e = make_event(1, {{"e", kHexA}, {"t", "x", "y"}}, "hi");
  const Bytes good = Record::encode(e, kNoAnalysis);
  auto back = Record::to_event(decode(good));
  ASSERT_TRUE(back);
  EXPECT_TRUE(same_event(*back, e));

  // Puts a block behind the fixed part of the good record, with its length in a single byte, so
  // the blocks must stay below 128 bytes.
  auto with_block = [&](std::string block) {
    Bytes r = good.substr(0, 135) + char(block.size()) + block + "hi";
    return Record::to_event(decode(r));
  };
  const std::string hex = bytes_of_hex(kHexA);
  // to_event is all or nothing, unlike the tag walkers, which give what they can read: the counts
  // must match exactly and no byte may be left over.
  EXPECT_TRUE(with_block("\x01\x02\x02" "e" "\x41"s + hex));
  EXPECT_FALSE(with_block("\x02\x02\x02" "e" "\x41"s + hex));             // a tag missing
  EXPECT_FALSE(with_block("\x01\x03\x02" "e" "\x41"s + hex));             // a string missing
  EXPECT_FALSE(with_block("\x01\x02\x02" "e" "\x41"s + hex + "\x00"s));   // bytes after the last tag
  EXPECT_FALSE(with_block("\x01\x02\x02" "e" "\x43"s + hex + "x"));       // malformed string
  EXPECT_FALSE(with_block("\x01\x01\x04\xc3\x28"s));                      // text not UTF-8
  EXPECT_FALSE(with_block("\x80"s));                                      // tag count cut short
  EXPECT_TRUE(with_block(""));                                            // empty block: no tags
}

// ---- index keys of a record ----

const std::vector<std::string> kIndexed = {"client", "content-warning", "proxy"};

std::vector<std::string> keys_of(const Event& e, const std::vector<std::string>& indexed = kIndexed) {
  const Bytes r = Record::encode(e, kNoAnalysis);
  return Record::tag_keys(indexed, decode(r));
}

std::string text_key(std::string_view name, std::string_view value, uint16_t kind) {
  return tags_key(name, TagValue::key_from_text(value), kind);
}

TEST(RecordTagKeys, WhichTagsAreIndexed) {
  const std::string pk = kHexB;
  struct Case {
    const char* what;
    uint16_t kind;
    TagList tags;
    std::vector<std::pair<std::string, std::string>> want;  // name, value text
  };
  // Two rules shape many of the rows. In a reaction, kind 7, only the last p tag that has a value
  // is indexed. And a value's key form must stay within 255 bytes: text of 254 plus the form byte
  // just fits, and so does an address with a d of 220, since 35 + 220 is 255. Longer values get no
  // key at all.
  const Case cases[] = {
      {"compacted name", 1, {{kHexA, "x"}}, {}},
      {"reaction: last p only", 7, {{"p", "a"}, {"e", kHexA}, {"p", "b"}, {"p", "c"}}, {{"e", kHexA}, {"p", "c"}}},
      {"reaction: p without value is not last", 7, {{"p", "a"}, {"p", "b"}, {"p"}}, {{"p", "b"}}},
      {"reaction: compacted-name tags do not count", 7, {{"p", "a"}, {kHexA, "x"}, {"p", "b"}}, {{"p", "b"}}},
      {"reaction without p", 7, {{"e", kHexA}, {"P", "x"}}, {{"P", "x"}, {"e", kHexA}}},
      {"note: every p", 1, {{"p", "a"}, {"p", "b"}, {"p", "c"}}, {{"p", "a"}, {"p", "b"}, {"p", "c"}}},
      {"duplicate t", 1, {{"t", "x"}, {"t", "x"}}, {{"t", "x"}}},
      {"t and T", 1, {{"t", "x"}, {"T", "x"}}, {{"T", "x"}, {"t", "x"}}},
      {"digit name", 1, {{"1", "x"}}, {}},
      {"non-letter one byte", 1, {{"-", "x"}}, {}},
      {"empty name", 1, {{"", "x"}}, {}},
      {"proxy listed", 1, {{"proxy", "x", "nostr"}}, {{"proxy", "x"}}},
      {"unlisted long name", 1, {{"title", "x"}}, {}},
      {"prefix of a listed name", 1, {{"prox", "x"}}, {}},
      {"no value", 1, {{"e"}}, {}},
      {"empty tag", 1, {{}}, {}},
      {"only the first value", 1, {{"t", "x", "y"}}, {{"t", "x"}}},
      {"text 254", 1, {{"t", std::string(254, 'v')}}, {{"t", std::string(254, 'v')}}},
      {"text 255", 1, {{"t", std::string(255, 'v')}}, {}},
      {"address d 220", 1, {{"a", "1:" + pk + ":" + std::string(220, 'd')}}, {{"a", "1:" + pk + ":" + std::string(220, 'd')}}},
      {"address d 221", 1, {{"a", "1:" + pk + ":" + std::string(221, 'd')}}, {}},
      {"hex and address", 1, {{"e", kHexA}, {"a", "30023:" + pk + ":x"}}, {{"a", "30023:" + pk + ":x"}, {"e", kHexA}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (const auto& [n, val] : c.want) want.push_back(text_key(n, val, c.kind));
    // tag_keys returns its keys sorted and without duplicates, so the wanted keys are sorted too,
    // and the two equal t tags are expected to give one key.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys_of(make_event(c.kind, c.tags)), want) << c.what;
  }
  EXPECT_TRUE(keys_of(make_event(1, {{"proxy", "x"}}), {"client"}).empty());
}

TEST(RecordTagKeys, KeyBytes) {
  const auto keys = keys_of(make_event(1000, {{"e", kHexA}}));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], "\x01" "e" "\x21\x01"s + bytes_of_hex(kHexA) + "\x03\xe8"s);
}

TEST(RecordTagKeys, TruncatedBlockGivesTagsReadSoFar) {
  const Bytes r = Record::encode(make_event(1, {{"t", "a"}, {"t", "b"}, {"t", "c"}}), kNoAnalysis);
  const RecordView full = decode(r);
  RecordView cut = full;
  // Dropping one byte takes the "c" away from its header, so the third tag has no readable value;
  // the keys of the two tags before it are still returned.
  cut.tags_block = full.tags_block.substr(0, full.tags_block.size() - 1);  // last value cut
  EXPECT_EQ(Record::tag_keys(kIndexed, cut), (std::vector<std::string>{text_key("t", "a", 1), text_key("t", "b", 1)}));
}

TEST(RecordTagWalk, PositionsAndReactionTarget) {
  // A broken name string and a missing value take no position; the last `p` is found
  // among the tags that do.
  const std::string hex = bytes_of_hex(kHexA);
  const std::string block = "\x05"s + "\x02\x02" "p" "\x02" "a" + "\x02\x04\xc3\x28\x02" "x" + "\x02\x02" "p" "\x02" "b" +
                            "\x01\x02" "p" + "\x02\x02" "e" "\x41" + hex;
  Bytes r = fixed_part(0) + char(block.size()) + block;
  // Offset 133 is the low byte of the kind, so this turns the record into a reaction.
  r[133] = 7;
  const RecordView v = decode(r);
  TagWalk walk = Record::reaction_target(v);
  IndexedTag t{{}, TagValue::text({})};
  std::vector<std::string> seen;
  while (walk.next(t)) seen.push_back(std::string(t.name) + "=" + t.value.to_text());
  EXPECT_EQ(seen, (std::vector<std::string>{"p=b", "e=" + kHexA}));

  // The same bytes as kind 1: now both p tags with a value are walked. The order is that of the
  // block, not sorted as in tag_keys.
  r[133] = 1;
  TagWalk note(decode(r));
  seen.clear();
  while (note.next(t)) seen.push_back(std::string(t.name) + "=" + t.value.to_text());
  EXPECT_EQ(seen, (std::vector<std::string>{"p=a", "p=b", "e=" + kHexA}));
}

TEST(RecordTagKeys, IndexedTagName) {
  // Single letters are indexed whatever the list says. '[' is the byte right after 'Z', and "aa"
  // and "zz" sort before and after the listed names, so both ends of a search through the list are
  // covered.
  EXPECT_TRUE(is_indexed_tag_name({}, "a"));
  EXPECT_TRUE(is_indexed_tag_name({}, "Z"));
  EXPECT_FALSE(is_indexed_tag_name({}, "["));
  EXPECT_FALSE(is_indexed_tag_name({}, "\xc3"));
  EXPECT_FALSE(is_indexed_tag_name(kIndexed, ""));
  for (const auto& n : kIndexed) EXPECT_TRUE(is_indexed_tag_name(kIndexed, n)) << n;
  EXPECT_FALSE(is_indexed_tag_name(kIndexed, "clients"));
  EXPECT_FALSE(is_indexed_tag_name(kIndexed, "aa"));
  EXPECT_FALSE(is_indexed_tag_name(kIndexed, "zz"));
}

TEST(RecordReplaceable, AddressByKind) {
  const std::string pk = bytes_of_hex(kHexB);
  auto be = [](uint16_t k) { return std::string{char(k >> 8), char(k & 0xff)}; };
  struct Case {
    uint16_t kind;
    TagList tags;
    std::optional<std::string> d_key;  // none: no address
  };
  // Kinds 0, 3 and 10000 to 19999 have an address with an empty d, whatever d tag they carry.
  // Kinds 30000 to 39999 take the first d tag that has a value, and an empty d if there is none.
  // The remaining rows, such as 9999, 20000 and 40000, have no address.
  const Case cases[] = {
      {0, {{"d", "x"}}, "\x00"s},
      {3, {}, "\x00"s},
      {10000, {}, "\x00"s},
      {19999, {{"d", "x"}}, "\x00"s},
      {30000, {}, "\x00"s},
      {30000, {{"d"}, {"d", "x"}}, "\x00x"s},
      {39999, {{"d", "x"}, {"d", "y"}}, "\x00x"s},
      {30023, {{"d", kHexA}}, "\x01"s + bytes_of_hex(kHexA)},
      {30023, {{"d", "1:" + kHexA + ":z"}}, TagValue::key_from_text("1:" + kHexA + ":z")},
      {30023, {{"d", ""}}, "\x00"s},
      {1, {{"d", "x"}}, std::nullopt},
      {9999, {}, std::nullopt},
      {20000, {}, std::nullopt},
      {29999, {}, std::nullopt},
      {40000, {{"d", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Record::replaceable_address(decode(Record::encode(make_event(c.kind, c.tags), kNoAnalysis)));
    ASSERT_EQ(got.has_value(), c.d_key.has_value()) << c.kind;
    if (c.d_key) { EXPECT_EQ(*got, pk + be(c.kind) + *c.d_key) << c.kind; }
  }
  auto k = Record::replaceable_address(decode(Record::encode(make_event(0, {}), kNoAnalysis)));
  EXPECT_EQ(k->size(), 35u);
  auto long_d = Record::replaceable_address(
      decode(Record::encode(make_event(30000, {{"d", std::string(300, 'd')}}), kNoAnalysis)));
  EXPECT_EQ(*long_d, address_key_from_tag(reinterpret_cast<const uint8_t*>(pk.data()), 30000, std::string(300, 'd')));
  EXPECT_EQ(long_d->size(), 67u);
}

// ---- deletions by address ----

// For every case, the two halves of a deletion by address: the queued deletion
// removes the event when the value's address is the event's, and the insert
// refuses the event when the key it looks up is among the deletion's tags-index
// keys (and the authors are the same). They must agree, and with the table.
TEST(RecordDeletionAddress, InsertLookupAndQueuedRemovalAgreeOnEveryCase) {
  const std::string& author = kHexB;  // make_event's pubkey
  const std::string& other = kHexA;
  for (const AddressCase& c : address_cases()) {
    SCOPED_TRACE(c.name);
    Event named = make_event(c.kind, address_case_tags(c, author, other));
    if (c.others_event) named.pubkey = other;
    const Bytes named_record = Record::encode(named, kNoAnalysis);
    const RecordView event = decode(named_record);
    const Bytes deletion_record =
        Record::encode(make_event(5, {{"a", fill_address_case(c.value, author, other)}}), kNoAnalysis);
    const RecordView deletion = decode(deletion_record);

    auto strings = read_strings(deletion.tags_block);
    ASSERT_EQ(strings.size(), 2u);
    ASSERT_TRUE(strings[1]);
    const std::optional<std::string> address = Record::deletion_address(*strings[1], deletion.pubkey());
    // The check for a present address comes first, because two empty optionals compare equal, and
    // a value that names nothing would otherwise count as removing an event that has no address.
    const bool removes = address && address == Record::replaceable_address(event);

    const std::optional<std::string> value_key = Record::address_value_key(event);
    const std::vector<std::string> keys = Record::tag_keys({}, deletion);
    // A tags-index key does not contain the pubkey of the record it came from, so the authors are
    // compared separately. binary_search relies on tag_keys returning sorted keys. The list of
    // long names given to tag_keys can be empty, since a is indexed as a single letter.
    const bool finds = value_key && std::memcmp(event.pubkey(), deletion.pubkey(), 32) == 0 &&
                       std::binary_search(keys.begin(), keys.end(), tags_key("a", *value_key, uint16_t{5}));

    EXPECT_EQ(removes, c.names);
    EXPECT_EQ(finds, c.names);
  }
}

// The key form the insert looks up is the one the canonical address text takes.
TEST(RecordDeletionAddress, ValueKeyIsTheKeyFormOfTheAddressText) {
  const std::string pk = kHexB;
  struct Case {
    uint16_t kind;
    TagList tags;
    std::optional<std::string> text;  // none: no value names it
  } cases[] = {
      {30023, {{"d", "slug"}}, "30023:" + pk + ":slug"},
      {30023, {{"d", kHexA}}, "30023:" + pk + ":" + kHexA},
      {30023, {}, "30023:" + pk + ":"},
      {0, {{"d", "ignored"}}, "0:" + pk + ":"},
      {19999, {}, "19999:" + pk + ":"},
      {39999, {{"d", std::string(220, 'd')}}, "39999:" + pk + ":" + std::string(220, 'd')},
      {39999, {{"d", std::string(221, 'd')}}, std::nullopt},
      {1, {}, std::nullopt},
      {20000, {}, std::nullopt},
      {40000, {{"d", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto got = Record::address_value_key(decode(Record::encode(make_event(c.kind, c.tags), kNoAnalysis)));
    ASSERT_EQ(got.has_value(), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(*got, TagValue::key_from_text(*c.text));
      // The key form has to fit the one length byte of a tags-index key. A d of 221 bytes would
      // make it 35 + 221 = 256, which is why that row expects no key.
      EXPECT_LT(got->size(), 256u);
    }
  }
}

// ---- generated corpus: round trip, index keys against the text form ----

class Gen {
 public:
  // Every draw comes from this one engine, so a seed replays the whole run, and adding, removing
  // or reordering a draw changes all that follows.
  explicit Gen(uint64_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool coin() { return rng_() & 1; }

  std::string hex(size_t n, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(digits[pick(16)]);
    return s;
  }
  // Arbitrary bytes, often not UTF-8, so the generator passes them through base64_encode and does
  // not put them into an event as they are.
  std::string raw(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(pick(256)));
    return s;
  }
  // Adds whole pieces, so multi-byte characters are not split and the text stays valid UTF-8. It
  // stops once n bytes are reached, so the result can be up to three bytes longer than max: the
  // longest piece has four.
  std::string text(size_t max) {
    static const char* pieces[] = {"a", "Z", " ", ":", "?iv=", "=", "\n", "\t", "\x01", "\x7f", "\"", "\\",
                                   "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x92\x9c", "0", "f", "+"};
    std::string s;
    const size_t n = pick(max + 1);
    while (s.size() < n) s += pieces[pick(std::size(pieces))];
    return s;
  }
  std::string kind_text() {
    switch (pick(6)) {
      case 0: return std::to_string(pick(65536));
      case 1: return "0";
      case 2: return "65535";
      case 3: return "0" + std::to_string(1 + pick(100));  // leading zero
      case 4: return std::to_string(65536 + pick(10000));
      default: return "+" + std::to_string(pick(100));
    }
  }
  // Mixes strings that are compacted with near misses: uppercase hex, 63 or 65 digits, a pubkey of
  // 66 digits, no second colon. The one-letter strings make indexed names likely, and the numbers,
  // which stay below 5000000000, can exceed what a 32-bit expiration holds.
  std::string tag_string() {
    switch (pick(12)) {
      case 0: case 1: return hex(64);
      case 2: return hex(64, true);
      case 3: return hex(63 + 2 * pick(2));
      case 4: return std::to_string(pick(40000)) + ":" + hex(64) + ":" + text(12);
      case 5: return std::to_string(30000 + pick(10)) + ":" + hex(64) + ":";
      case 6: return "1:" + hex(64) + ":a:b:" + text(3);
      case 7: return kind_text() + ":" + (coin() ? hex(64) : hex(66)) + (coin() ? ":" + text(5) : "");
      case 8: return text(300);
      case 9: return std::string(1, "etpadPT"[pick(7)]);
      case 10: return coin() ? "expiration" : std::to_string(rng_() % 5000000000ull);
      default: return text(20);
    }
  }
  // Each encoded content has at least one byte, because empty bytes encode to an empty string,
  // which is text. The first two forms must be packed; in the third, an iv of 12 or 17 bytes must
  // prevent it.
  std::string content() {
    switch (pick(7)) {
      case 0: return base64_encode(raw(1 + pick(60)));
      case 1: return base64_encode(raw(1 + pick(60))) + "?iv=" + base64_encode(raw(16));
      case 2: return base64_encode(raw(1 + pick(30))) + "?iv=" + base64_encode(raw(pick(2) ? 12 : 17));
      case 3: {
        std::string b = base64_encode(raw(1 + pick(30)));
        b.pop_back();  // loses padding or a digit: text
        return b;
      }
      case 4: return text(500);
      default: return text(60);
    }
  }
  Event event() {
    Event e;
    e.id = hex(64);
    e.pubkey = hex(64);
    e.sig = hex(128);
    // Kept to 32 bits, since a record stores no more and same_event would fail on the rest.
    e.created_at = rng_() & 0xffffffffu;
    static const uint16_t kinds[] = {0, 1, 3, 4, 7, 7, 10002, 30000, 30023, 39999, 20000};
    e.kind = coin() ? kinds[pick(std::size(kinds))] : static_cast<uint16_t>(pick(65536));
    const size_t ntags = pick(4) == 0 ? pick(40) : pick(8);
    for (size_t i = 0; i < ntags; ++i) {
      std::vector<std::string> tag;
      const size_t n = pick(5);
      for (size_t j = 0; j < n; ++j) tag.push_back(tag_string());
      if (pick(6) == 0 && !tag.empty()) tag[0] = "expiration";
      e.tags.push_back(std::move(tag));
    }
    e.content = content();
    return e;
  }
  AnalysisWord analysis() {
    if (coin()) return kNoAnalysis;
    // Letters are put in even when bit 0 is clear; the encoder must then leave them out, which
    // RoundTrip checks through has_language.
    return static_cast<AnalysisWord>(pick(2) | ('a' + pick(26)) << 8 | ('a' + pick(26)) << 16 |
                                     (coin() ? 255u : pick(3)) << 24);
  }

 private:
  std::mt19937_64 rng_;
};

uint64_t corpus_seed() {
  // A number in the environment variable replays a run; text that is not a number is read as 0.
  // Otherwise two draws are combined, one in the low and one in the high half of the seed.
  if (const char* s = std::getenv("KAVRO_RECORD_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}() ^ (uint64_t{std::random_device{}()} << 32);
}

// The tags-index keys computed from the event's text, apart from the record.
std::vector<std::string> reference_keys(const Event& e, const std::vector<std::string>& indexed) {
  // Names that encode compacts, 64 lowercase hex digits or an address, are no names to the index.
  // Such tags do not count when the last p is looked for either.
  auto takes_part = [](const std::vector<std::string>& tag) {
    return tag.size() >= 2 && !is_lower_hex64(tag[0]) && !parse_address(tag[0]);
  };
  std::optional<size_t> last_p;
  if (e.kind == 7) {
    for (size_t i = 0; i < e.tags.size(); ++i)
      if (takes_part(e.tags[i]) && e.tags[i][0] == "p") last_p = i;
  }
  std::vector<std::string> keys;
  for (size_t i = 0; i < e.tags.size(); ++i) {
    const auto& tag = e.tags[i];
    if (!takes_part(tag)) continue;
    if (last_p && tag[0] == "p" && i != *last_p) continue;
    const std::string& name = tag[0];
    const bool letter = name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]));
    // A one-byte name must be a letter and is not looked up in the list; any other name must be in
    // it, and binary_search needs that list sorted. isalpha gets an unsigned char, because a
    // negative value other than EOF would be undefined.
    if (name.size() == 1 ? !letter : !std::binary_search(indexed.begin(), indexed.end(), name)) continue;
    const std::string key = TagValue::key_from_text(tag[1]);
    // Both limits come from the 255 bytes a key form may have: 254 of text plus the form byte
    // here, and 35 plus 220 of d on the next line.
    if (key[0] == '\x00' && tag[1].size() > 254) continue;
    if (key[0] == '\x02' && key.size() - 35 > 220) continue;
    keys.push_back(tags_key(name, key, e.kind));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

TEST(RecordCorpus, RoundTrip) {
  const uint64_t seed = corpus_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_RECORD_SEED)");
  Gen gen(seed);
  // Must stay in sorted order, as reference_keys searches it by halves. Listing expiration gives
  // the corpus an indexed name longer than one letter.
  const std::vector<std::string> indexed = {"client", "content-warning", "expiration", "proxy"};
  size_t forms[3] = {};
  for (int i = 0; i < 3000; ++i) {
    const Event e = gen.event();
    const AnalysisWord word = gen.analysis();
    const Bytes r = Record::encode(e, word);
    auto view = Record::decode_header(r);
    ASSERT_TRUE(view) << i;
    ++forms[static_cast<int>(view->content_form)];
    auto back = Record::to_event(*view);
    ASSERT_TRUE(back) << i;
    ASSERT_TRUE(same_event(*back, e)) << i << ": " << e.to_json() << "\nvs " << back->to_json();
    ASSERT_EQ(back->compute_id(), e.compute_id()) << i;
    std::string content;
    Content::write_text(*view, content);
    ASSERT_EQ(content, e.content) << i;
    ASSERT_EQ(Record::tag_keys(indexed, *view), reference_keys(e, indexed)) << i << ": " << e.to_json();
    EXPECT_EQ(view->has_language, (word & 1) && ((word >> 8) & 0xff) != 0);
  }
  // The generator must reach every content form.
  EXPECT_GT(forms[0], 0u);
  EXPECT_GT(forms[1], 0u);
  EXPECT_GT(forms[2], 0u);
}

// ---- damage ----

// Everything a reader may do with a record; under the sanitizers any read past the
// buffer shows up here.
void read_everything(std::string_view bytes) {
  auto view = Record::decode_header(bytes);
  if (!view) return;
  RecordTags tags(view->tags_block);
  TagRef tag;
  size_t total = 0;
  while (tags.next(tag)) {
    TagValues values(tag);
    // Stops at the first string that fails instead of counting to tag.count, which in a damaged
    // block can be close to 2^64.
    while (auto v = values.next()) {
      total += v->to_text().size() + v->key().size();
      (void)v->cmp_key(v->key());
    }
  }
  (void)Tags::first_value(view->tags_block, "e");
  (void)Tags::second_value_of(view->tags_block, "proxy");
  std::string content;
  Content::write_text(*view, content);
  (void)Record::tag_keys(kIndexed, *view);
  (void)Record::replaceable_address(*view);
  if (auto e = Record::to_event(*view)) {
    // Whatever comes back must encode to a record that decodes.
    ASSERT_TRUE(Record::decode_header(Record::encode(*e, kNoAnalysis)));
  }
  (void)total;
}

// An exact-size copy, so that reading one byte past it is caught.
void read_copy(std::string_view bytes) {
  std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  read_everything(std::string_view(copy.get(), bytes.size()));
}

TEST(RecordDamage, TruncationsAndByteFlips) {
  const uint64_t seed = corpus_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  // Between them the three fixed records use expiration, analysis, hex and address values, a tags
  // block with a two-byte length and the binary and NIP-04 content forms, so the cuts and flips
  // below meet each of these.
  std::vector<Bytes> records = {
      Record::encode(make_event(7, {{"e", kHexA}, {"p", kHexB}, {"p", "x"}, {"a", "30023:" + kHexB + ":n"},
                                    {"expiration", "1700000000"}},
                                "\xf0\x9f\x92\x9c"),
                     0x016e6501u),
      Record::encode(make_event(30023, {{"d", std::string(200, 'd')}, {"t", "caf\xc3\xa9"}}, base64_encode("bytes!")),
                     kNoAnalysis),
      Record::encode(make_event(4, {{"p", kHexA}}, base64_encode("cipher") + "?iv=" + base64_encode("0123456789abcdef")),
                     kNoAnalysis),
  };
  Gen gen(seed);
  for (int i = 0; i < 3; ++i) records.push_back(Record::encode(gen.event(), gen.analysis()));
  std::mt19937_64 rng(seed);
  for (const Bytes& r : records) {
    for (size_t n = 0; n <= r.size(); ++n) read_copy(std::string_view(r).substr(0, n));
    for (int k = 0; k < 3000; ++k) {
      Bytes d = r;
      const int flips = 1 + static_cast<int>(rng() % 3);
      // An encoded record has at least 137 bytes, so the divisor d.size() - 135 below is not 0.
      // Resizing waits until after this loop for the same reason.
      for (int f = 0; f < flips; ++f) {
        // Mostly past the fixed part, where the framing is.
        const size_t at = rng() % 4 ? 135 + rng() % (d.size() - 135) : rng() % d.size();
        d[at] = static_cast<char>(rng() % 3 ? rng() : d[at] ^ (1 << (rng() % 8)));
      }
      if (rng() % 4 == 0) d.resize(rng() % (d.size() + 1));
      read_copy(d);
    }
  }
}

// ---- base64 ----

TEST(Base64, EncodeVectors) {
  // Inputs of one to six bytes cover both paddings and none. ff fe fd splits into the six-bit
  // values 63, 63, 59 and 61, giving //79, and fb ef be into four times 62, the plus sign.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd"s, "//79"},
      {"\x00"s, "AA=="}, {"\xfb\xef\xbe"s, "++++"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_encode(in), out);
    std::string into = "x";
    base64_encode_into(into, in);
    EXPECT_EQ(into, "x" + out);
  }
}

TEST(Base64, CanonicalDecode) {
  // The decoder accepts only what the encoder would write. In "Zm9=" the 9 stands for 61, binary
  // 111101, and its two lowest bits belong to no byte, so they would have to be zero; "Zm8=", with
  // 60, passes. Empty text is refused, which agrees with empty content being stored as text. Line
  // breaks, the URL-safe digits - and _ and padding in the middle are refused as well.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"dGVzdA==", "test"},  {"Zm9vYmFy", "foobar"},  {"Zm8=", "fo"},      {"//79", "\xff\xfe\xfd"s},
      {"", std::nullopt},    {"dGVzdA", std::nullopt}, {"dGVzdA=", std::nullopt},
      {"dGVzdB==", std::nullopt},  // trailing bits
      {"Zm9=", std::nullopt},      // trailing bits with one pad
      {"Zm8==", std::nullopt},     {"A===", std::nullopt},   {"====", std::nullopt},
      {"Zm=v", std::nullopt},      {"Zg==Zg==", std::nullopt}, {"Zm9v\n", std::nullopt},
      {"Zm9-", std::nullopt},      {"Zm9_", std::nullopt},   {"Zm9v\xc3\xa9zz"s, std::nullopt},
      {"Zm\x00v"s, std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(base64_decode_canonical(in), out) << in;
    std::string into = "x";
    EXPECT_EQ(base64_decode_canonical_into(into, in), out.has_value()) << in;
    // On failure the output must be untouched, still "x", so a caller can try to decode and go on
    // using the same buffer.
    EXPECT_EQ(into, "x" + out.value_or("")) << in;
  }
}

TEST(Base64, RoundTripAndOnlyCanonicalTexts) {
  const uint64_t seed = corpus_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Gen gen(seed);
  for (int i = 0; i < 2000; ++i) {
    const std::string bytes = gen.raw(gen.pick(40));
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(base64_decode_canonical(text).value_or("<none>"), bytes.empty() ? "<none>" : bytes);
    // Any other text of the alphabet decodes only if it is the encoding of its bytes.
    std::string other = text;
    if (!other.empty()) other[gen.pick(other.size())] = "AQgw+/=_"[gen.pick(8)];
    if (auto d = base64_decode_canonical(other)) { ASSERT_EQ(base64_encode(*d), other); }
  }
}

}  // namespace
}  // namespace kavro
