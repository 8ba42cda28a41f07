/*
 * Tests the Hll sketch and the rules that lead to it: a tag value's text gives an offset, the
 * offset picks eight bytes of an author's pubkey, and those bytes pick a register and a rank. The
 * first test compares offsets and registers with the output of a node script built on a seed. The
 * others use hand-made pubkeys, texts and tags keys to pin single rules and edge cases, among them
 * malformed keys, which must read as an empty text.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/text.h"
#include "hll/hll.h"
#include "json/json.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "support/node_script.h"
#include "support/seed.h"

namespace kavro {
namespace {

using Pubkey = std::array<uint8_t, 32>;

// A bad string records a failure and gives a zero pubkey, so the test runs on; ASSERT can't be
// used in a function that returns a value.
Pubkey hex32(std::string_view h) {
  auto p = parse_hex32(h);
  if (!p) ADD_FAILURE() << "not 64 hex digits: " << h;
  return p.value_or(Pubkey{});
}

std::string sha256_hex(std::string_view text) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return to_hex(d, sizeof d);
}

// Digits count from 0, so this takes the 33rd: 'c' gives 12 + 8 = 20, and the result lies between
// 8 and 23. The text must be lowercase hex with at least 33 digits.
unsigned digit32_offset(std::string_view hex) {
  char c = hex[32];
  return (c <= '9' ? c - '0' : c - 'a' + 10) + 8;
}

// A 64-digit hex string with digit 32 set, so a test can tell whose digit an offset took.
std::string hex_with_digit32(char d, char fill = '5') {
  std::string h(64, fill);
  h[32] = d;
  return h;
}

// ---------------------------------------------------------------------------
// Against nostr-tools' nip45

const json::Value* member(const json::Value& obj, std::string_view name) {
  for (const auto& m : obj.as_object())
    if (m.key == name) return &m.value;
  return nullptr;
}

TEST(HllReference, NostrToolsRegistersAndOffsets) {
  const uint64_t seed = test::test_seed() % 1000000;
  const test::ScriptRun run = test::run_e2e_script("gen_hll.mjs " + std::to_string(seed));
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  ASSERT_EQ(run.status, 0) << "node gen_hll.mjs failed";
  const std::string& out = run.out;

  int offsets = 0, sketches = 0;
  std::set<unsigned> offsets_seen;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack a newline; `start` then becomes size + 1, which ends the loop.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    const unsigned offset = static_cast<unsigned>(member(*v, "offset")->as_number().u);

    // The script prints two kinds of line. One with `offset_of` checks just a text's offset; one
    // without it is a whole sketch with its value, pubkeys and expected registers.
    if (const json::Value* text = member(*v, "offset_of")) {
      ++offsets;
      offsets_seen.insert(offset);
      EXPECT_EQ(Hll::offset_of_value(text->as_string()), offset) << quoted(text->as_string());
      continue;
    }

    ++sketches;
    const std::string& value = member(*v, "value")->as_string();
    SCOPED_TRACE(value);
    EXPECT_EQ(Hll::offset_of_value(value), offset);
    // The same value stored as a tags key reads back as a text with that offset.
    const std::string key = tags_key("e", TagValue::key_from_text(value), uint16_t{1});
    EXPECT_EQ(tags_key_value_text(key), value);

    const auto& pubkeys = member(*v, "pubkeys")->as_array();
    Hll all, first_half, second_half;
    std::set<std::string> fed;
    for (size_t i = 0; i < pubkeys.size(); ++i) {
      const std::string& p = pubkeys[i].as_string();
      const Pubkey pk = hex32(p);
      const bool changed = all.add(pk.data(), offset);
      // An author seen before never raises a register.
      if (!fed.insert(p).second) {
        EXPECT_FALSE(changed) << p;
      }
      (i % 2 ? second_half : first_half).add(pk.data(), offset);
    }
    const std::string& expected = member(*v, "hll")->as_string();
    EXPECT_EQ(all.hex(), expected) << pubkeys.size() << " pubkeys";
    // A register keeps the largest rank it was given, so splitting the authors over two sketches
    // and merging them must give the same registers as feeding one, even when a repeated author
    // lands in both halves.
    first_half.merge(second_half);
    EXPECT_EQ(first_half.hex(), expected) << "merged halves of " << pubkeys.size();
  }
  // These counts keep the test from passing on output that is empty or cut short.
  EXPECT_GT(offsets, 200);
  EXPECT_EQ(sketches, 25);
  // The generated values spread over most offsets.
  EXPECT_GE(offsets_seen.size(), 12u);
}

// ---------------------------------------------------------------------------
// Registers

TEST(Hll, RankAndRegisterRule) {
  struct Case {
    const char* what;
    unsigned offset;
    std::vector<uint8_t> after;  // the seven bytes after the register byte
    uint8_t rank;
  };
  // The byte at the offset names the register; the rank is the number of leading zero bits in the
  // seven bytes after it, plus one. For the last case that is 8 + 8 zeros from two bytes and 3
  // from 0x10, so 19 + 1 = 20. Seven zero bytes hold 56 zeros, which makes 57 the largest rank.
  const Case cases[] = {
      {"top bit set", 8, {0x80, 0, 0, 0, 0, 0, 0}, 1},
      {"first byte 0x01", 8, {0x01, 0xff, 0, 0, 0, 0, 0}, 8},
      {"a zero byte then 0x80", 15, {0x00, 0x80, 0, 0, 0, 0, 0}, 9},
      {"only the last bit", 23, {0, 0, 0, 0, 0, 0, 0x01}, 56},
      {"seven zero bytes", 23, {0, 0, 0, 0, 0, 0, 0}, 57},
      {"the largest offset", 24, {0, 0, 0x10, 0, 0, 0, 0}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pubkey p;
    p.fill(0xff);  // bytes outside the eight read must not matter
    p[c.offset] = 0x42;
    for (size_t i = 0; i < 7; ++i) p[c.offset + 1 + i] = c.after[i];
    Hll h;
    EXPECT_TRUE(h.add(p.data(), c.offset));
    EXPECT_EQ(h.registers()[0x42], c.rank);
    for (size_t i = 0; i < Hll::kRegisters; ++i)
      if (i != 0x42) {
        EXPECT_EQ(h.registers()[i], 0) << i;
      }
    EXPECT_FALSE(h.add(p.data(), c.offset)) << "same author again";
  }
}

TEST(Hll, AddKeepsTheLargerRank) {
  Pubkey low{}, high{};
  // Both pubkeys hit the same register. The names refer to the bytes, not the ranks: the smaller
  // byte has more leading zeros, so `low` raises the register from 1 to 8 and a second `high` must
  // leave it there.
  low[9] = high[9] = 7;      // register 7 at offset 9
  low[10] = 0x01;            // rank 8
  high[10] = 0x80;           // rank 1
  Hll h;
  EXPECT_TRUE(h.add(high.data(), 9));
  EXPECT_TRUE(h.add(low.data(), 9));
  EXPECT_FALSE(h.add(high.data(), 9));
  EXPECT_EQ(h.registers()[7], 8);
}

TEST(HllDeathTest, OffsetAbove24IsFatal) {
  Pubkey p{};
  Hll h;
  // Eight bytes are read from the offset on, so 24 still ends at the pubkey's last byte (24 + 8 =
  // 32), while 25 would read one byte past it.
  EXPECT_DEATH(h.add(p.data(), 25), "offset");
}

TEST(Hll, StoredFormAndHex) {
  std::string bytes(256, '\0');
  bytes[0] = 3;
  bytes[255] = 57;
  Hll h = Hll::from_stored(bytes);
  EXPECT_EQ(h.bytes(), bytes);
  const std::string hex = h.hex();
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 4), "0300");
  // Two hex digits per register, so these four are registers 254 and 255; 57 is 0x39.
  EXPECT_EQ(hex.substr(508), "0039");
  // Any other length reads as zero registers.
  for (size_t len : {0, 1, 255, 257}) EXPECT_EQ(Hll::from_stored(std::string(len, '\x05')), Hll{}) << len;
}

// ---------------------------------------------------------------------------
// Offsets and key texts

TEST(HllOffset, TheThreeRules) {
  // The value and the pubkey differ in digit 32, and the fill digit '5' would give 13, so a wrong
  // offset shows where it was taken from.
  const std::string value = hex_with_digit32('3');   // 11
  const std::string pubkey = hex_with_digit32('c');  // 20
  struct Case {
    std::string text;
    std::optional<unsigned> offset;  // none: digit 32 of the text's SHA-256
  };
  const Case cases[] = {
      {value, 11},
      {hex_with_digit32('0'), 8},
      {hex_with_digit32('f'), 23},
      {"30023:" + pubkey + ":slug", 20},
      {"30023:" + pubkey + ":", 20},
      {"+7:" + pubkey + ":anything", 20},
      {"0:" + pubkey + ":d", 20},
      {"007:" + pubkey + ":d", 20},
      {"65535:" + pubkey + ":d", 20},
      // A d holding colons is still the address's d.
      {"30023:" + pubkey + ":a:b:c", 20},
      // Not addresses: the kind doesn't fit u16, isn't a number, or the pubkey is off.
      {"65536:" + pubkey + ":d", std::nullopt},
      {"99999999999999999999:" + pubkey + ":d", std::nullopt},
      {"-1:" + pubkey + ":d", std::nullopt},
      {"+:" + pubkey + ":d", std::nullopt},
      {":" + pubkey + ":d", std::nullopt},
      {"abc:" + pubkey + ":d", std::nullopt},
      {"30023:" + pubkey, std::nullopt},
      {"30023:" + pubkey.substr(1) + ":d", std::nullopt},
      {"30023:" + hex_with_digit32('C') + ":d", std::nullopt},
      // Not 64 lowercase hex digits: hashed.
      {hex_with_digit32('A'), std::nullopt},
      {value.substr(1), std::nullopt},
      {value + "0", std::nullopt},
      {"", 10},
      {"nostr", 12},
      {"中文", std::nullopt},
  };
  for (const Case& c : cases) {
    // Where no offset is listed, the expected one is worked out here from the hash of the whole
    // text, so a near miss of an address must not fall back to the pubkey's digit.
    const unsigned want = c.offset ? *c.offset : digit32_offset(sha256_hex(c.text));
    EXPECT_EQ(Hll::offset_of_value(c.text), want) << quoted(c.text);
  }
}

// Builds a key by hand so that tests can break it: name length, name, value length, form byte,
// value, then the kind as two big-endian bytes. The value length counts the form byte, so "t" with
// text "word" and kind 1 is 01 't' 05 00 "word" 00 01.
std::string raw_tags_key(std::string_view name, char form, std::string_view rest, uint16_t kind = 1) {
  std::string k;
  k += static_cast<char>(name.size());
  k += name;
  k += static_cast<char>(rest.size() + 1);
  k += form;
  k += rest;
  append_u16be(k, kind);
  return k;
}

TEST(HllOffset, TagsKeyValueText) {
  const Pubkey pk = hex32(hex_with_digit32('c', 'a'));
  const std::string pkb(reinterpret_cast<const char*>(pk.data()), 32);
  std::string addr;
  append_u16be(addr, 30023);
  addr += pkb;
  struct Case {
    const char* what;
    std::string key;
    std::string text;
  };
  std::string bad_length = raw_tags_key("t", 0x00, "word");
  // With a one-letter name, index 2 is the value length, 5 before this. The text must still come
  // out whole, so its end has to follow from the key's size less the two kind bytes.
  bad_length[2] = 99;  // the value-length byte is not consulted
  // Form 0x00 holds text, 0x01 exactly 32 raw bytes, and 0x02 a two-byte kind, a 32-byte pubkey
  // and the d, so an address needs at least 34 bytes and 33 is too short. Literals with zero bytes
  // are given an explicit length, since they would otherwise end at the first one.
  const Case cases[] = {
      {"32 bytes", raw_tags_key("e", 0x01, pkb), to_hex(pk)},
      {"text", raw_tags_key("t", 0x00, "nostr"), "nostr"},
      {"text under a long name", raw_tags_key("relay", 0x00, "wss://x"), "wss://x"},
      {"empty text", raw_tags_key("t", 0x00, ""), ""},
      {"address", raw_tags_key("a", 0x02, addr + "my-slug"), "30023:" + to_hex(pk) + ":my-slug"},
      {"address, empty d", raw_tags_key("a", 0x02, addr), "30023:" + to_hex(pk) + ":"},
      {"value-length byte wrong", bad_length, "word"},
      {"built by the record layer", tags_key("a", TagValue::key_from_text("1:" + to_hex(pk) + ":x"), uint16_t{7}),
       "1:" + to_hex(pk) + ":x"},
      // Malformed: empty text.
      {"empty key", "", ""},
      {"name past the end", std::string("\x09" "ab", 3), ""},
      {"no form byte", std::string("\x01" "t\x00\x00\x01", 5), ""},
      {"unknown form", raw_tags_key("t", 0x03, "x"), ""},
      {"31 bytes", raw_tags_key("e", 0x01, pkb.substr(1)), ""},
      {"33 bytes", raw_tags_key("e", 0x01, pkb + "x"), ""},
      {"invalid UTF-8 text", raw_tags_key("t", 0x00, "a\xff"), ""},
      {"short address", raw_tags_key("a", 0x02, addr.substr(0, 33)), ""},
      {"address with invalid UTF-8 d", raw_tags_key("a", 0x02, addr + "\xc3"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(tags_key_value_text(c.key), c.text) << c.what;
  // The empty text of a malformed key has the offset of the empty text's hash.
  EXPECT_EQ(Hll::offset_of_value(tags_key_value_text(raw_tags_key("t", 0x07, "x"))), 10u);
}

}  // namespace
}  // namespace kavro
