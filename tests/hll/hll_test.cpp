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
#include "headers/headers.h"
#include "hll/hll.h"
#include "json/json.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "support/node_script.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/test_store.h"
#include "tally/tally.h"

namespace kavro {
namespace {

using Pubkey = std::array<uint8_t, 32>;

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
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    const unsigned offset = static_cast<unsigned>(member(*v, "offset")->as_number().u);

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
    first_half.merge(second_half);
    EXPECT_EQ(first_half.hex(), expected) << "merged halves of " << pubkeys.size();
  }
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
  EXPECT_EQ(hex.substr(508), "0039");
  // Any other length reads as zero registers.
  for (size_t len : {0, 1, 255, 257}) EXPECT_EQ(Hll::from_stored(std::string(len, '\x05')), Hll{}) << len;
}

// ---------------------------------------------------------------------------
// Offsets and key texts

TEST(HllOffset, TheThreeRules) {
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
    const unsigned want = c.offset ? *c.offset : digit32_offset(sha256_hex(c.text));
    EXPECT_EQ(Hll::offset_of_value(c.text), want) << quoted(c.text);
  }
}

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
  bad_length[2] = 99;  // the value-length byte is not consulted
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

// ---------------------------------------------------------------------------
// Tally

TEST(Tally, CountsAndSaturates) {
  TallySketch t;
  EXPECT_EQ(t.estimate("k"), 0);
  EXPECT_EQ(t.increment("k"), 1);
  EXPECT_EQ(t.increment("k"), 2);
  EXPECT_EQ(t.estimate("k"), 2);
  EXPECT_EQ(t.estimate("other"), 0);
  for (int i = 2; i < 65535; ++i) t.increment("k");
  EXPECT_EQ(t.estimate("k"), 65535);
  EXPECT_EQ(t.increment("k"), 65535);
  EXPECT_EQ(t.increment("k"), 65535);
  EXPECT_EQ(t.estimate("k"), 65535);
  EXPECT_EQ(t.estimate("other"), 0);
}

TEST(Tally, EstimateIsTheRowMinimum) {
  // Find a key that shares its row-0 counter with "popular" but no other row.
  TallySketch t;
  const size_t target = TallySketch::index_of("popular", 0);
  std::string twin;
  for (int i = 0; i < 20'000'000 && twin.empty(); ++i) {
    std::string k = "k" + std::to_string(i);
    if (TallySketch::index_of(k, 0) == target) twin = k;
  }
  ASSERT_FALSE(twin.empty());
  for (int i = 0; i < 50; ++i) t.increment("popular");
  // The shared counter stands at 50, the twin's other three at 0.
  EXPECT_EQ(t.estimate(twin), 0);
  EXPECT_EQ(t.increment(twin), 1);
  EXPECT_EQ(t.estimate("popular"), 50);
}

// A Zipf stream of tags keys (exponent 1.1) against exact counts: no key is
// under-counted (short of saturation), the mean overcount stays within the
// sketch's N / 2^20 per key, and the tail within the blocked layout's
// 1/a + b^-4 at a * b * N / 2^20 (a = 8, b = 2).
TEST(Tally, ZipfStreamStaysWithinTheSketchsBounds) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::mt19937_64 rng(seed);
  constexpr size_t kKeys = 200'000, kIncrements = 2'000'000;
  std::vector<std::string> keys(kKeys);
  for (auto& k : keys) {
    k = std::string("\x01p\x21\x01", 4);
    for (int i = 0; i < 32; ++i) k.push_back(static_cast<char>(rng()));
    k += std::string("\x00\x01", 2);
  }
  std::vector<double> cdf(kKeys);
  double sum = 0;
  for (size_t i = 0; i < kKeys; ++i) cdf[i] = sum += std::pow(static_cast<double>(i + 1), -1.1);
  std::uniform_real_distribution<double> u(0, sum);

  TallySketch t;
  std::vector<uint64_t> exact(kKeys);
  for (size_t n = 0; n < kIncrements; ++n) {
    const size_t i = std::min<size_t>(std::lower_bound(cdf.begin(), cdf.end(), u(rng)) - cdf.begin(), kKeys - 1);
    ++exact[i];
    t.increment(keys[i]);
  }
  ASSERT_GT(exact[0], TallySketch::kMax);  // the head saturates

  const double per_key = static_cast<double>(kIncrements) / static_cast<double>(TallySketch::kRowSize);
  double over_sum = 0;
  size_t tail = 0, under = 0;
  for (size_t i = 0; i < kKeys; ++i) {
    const uint64_t want = std::min<uint64_t>(exact[i], TallySketch::kMax);
    const uint16_t est = t.estimate(keys[i]);
    if (est < want) ++under;
    const double over = static_cast<double>(est) - static_cast<double>(want);
    over_sum += over;
    if (over > 16 * per_key) ++tail;
  }
  EXPECT_EQ(under, 0u);
  EXPECT_LE(over_sum / kKeys, per_key);
  EXPECT_LE(static_cast<double>(tail) / kKeys, 1.0 / 8 + 1.0 / 16);
}

// ---------------------------------------------------------------------------
// The stored sketches

std::string hex_of(const Pubkey& p) { return to_hex(p); }

struct HllStore : ::testing::Test {
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  std::mt19937_64 rng{test::test_seed()};
  uint64_t next_seq = 1;

  Pubkey random_pubkey() {
    Pubkey p;
    for (auto& b : p) b = static_cast<uint8_t>(rng());
    return p;
  }

  // An event by `author` tagged ["t", "nostr"], its record under a new seq, its
  // tags entry in the memtable (or straight in LMDB); the seq.
  uint64_t store_event(WriteTxn& w, const std::string& key, const Pubkey& author,
                       std::optional<std::string> expiration = std::nullopt, bool in_lmdb = false) {
    const uint64_t seq = next_seq++;
    Event e;
    e.id = to_hex(random_pubkey());
    e.pubkey = hex_of(author);
    e.created_at = 1700000000 + seq;
    e.kind = 1;
    e.tags = {{"t", "nostr"}};
    if (expiration) e.tags.push_back({"expiration", *expiration});
    e.sig = std::string(128, '0');
    const Bytes rec = Record::encode(e, kNoAnalysis);
    const auto k = native_key(seq);
    EXPECT_TRUE(w.txn().put(store->tables.events, key_view(k), rec));
    const std::string value = IndexValue{static_cast<uint32_t>(e.created_at), seq}.encode();
    if (in_lmdb)
      EXPECT_TRUE(w.txn().put(store->tables.tags, key, value));
    else
      store->memtable().put(kColumnTags, key, value, w.commit_number());
    return seq;
  }

  std::optional<std::string> stored(WriteTxn& w, const std::string& key) {
    auto r = w.txn().get(store->tables.hll, key);
    EXPECT_TRUE(r);
    if (!r || !*r) return std::nullopt;
    return std::string(**r);
  }

  // The bytes this transaction's writes to "main" have logged so far.
  static size_t logged(WriteTxn& w) { return w.txn().journal().log->bytes().size(); }
};

// An author of rank 57 in the first register from `from` on below 57.
Pubkey rank57_at(const Hll& h, unsigned offset, int from) {
  Pubkey p{};
  for (int r = from; r < 256; ++r)
    if (h.registers()[r] < 57) {
      p[offset] = static_cast<uint8_t>(r);
      return p;
    }
  ADD_FAILURE() << "every register at 57";
  return p;
}

const std::string kKey = tags_key("t", TagValue::key_from_text("nostr"), uint16_t{1});

TEST_F(HllStore, PromotedAtTheThousandthValueThenUpdatedInPlace) {
  // A journal makes the transaction log its puts, so a write shows.
  store->envs->set_journal(std::make_shared<RepackJournal>(0, -1, -1));
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  const unsigned offset = Hll::offset_of_value("nostr");
  Hll expected;
  for (int i = 0; i < 999; ++i) {
    const Pubkey p = random_pubkey();
    expected.add(p.data(), offset);
    store_event(*w, kKey, p);
    ASSERT_TRUE(store->update_hll(*w, kKey, p.data()));
  }
  EXPECT_FALSE(stored(*w, kKey)) << "999 values";
  EXPECT_EQ(store->tally().estimate(kKey), 999);
  EXPECT_EQ(logged(*w), 0u);
  // Unpromoted: read_hll computes it and stores nothing.
  auto read = store->read_hll(w->txn(), kKey);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, expected);
  EXPECT_FALSE(stored(*w, kKey));

  const Pubkey last = random_pubkey();
  expected.add(last.data(), offset);
  store_event(*w, kKey, last);
  ASSERT_TRUE(store->update_hll(*w, kKey, last.data()));
  auto s = stored(*w, kKey);
  ASSERT_TRUE(s) << "1000 values";
  EXPECT_EQ(*s, expected.bytes());

  // From now on, inserts update the stored registers, and only when one rises.
  const Pubkey riser = rank57_at(expected, offset, 0);
  size_t before = logged(*w);
  ASSERT_TRUE(store->update_hll(*w, kKey, last.data()));
  EXPECT_EQ(logged(*w), before) << "an author already counted writes nothing";
  ASSERT_TRUE(store->update_hll(*w, kKey, riser.data()));
  EXPECT_GT(logged(*w), before);
  expected.add(riser.data(), offset);
  EXPECT_EQ(stored(*w, kKey), std::string(expected.bytes()));
  // The stored sketch is what read_hll gives, even where it differs from a
  // fresh computation (the riser has no tags value).
  auto again = store->read_hll(w->txn(), kKey);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);

  // It stays promoted across commits and restarts the tally doesn't survive.
  ASSERT_TRUE(w->commit());
  store.reset();
  store = open_test_store(dir.path());
  store->envs->set_journal(std::make_shared<RepackJournal>(0, -1, -1));
  auto w2 = store->begin_write();
  ASSERT_TRUE(w2);
  EXPECT_EQ(store->tally().estimate(kKey), 0);
  Pubkey riser2{};
  riser2[offset] = riser[offset];
  riser2[offset + 7] = 1;  // rank 56, below the 57 already there
  before = logged(*w2);
  ASSERT_TRUE(store->update_hll(*w2, kKey, riser2.data()));
  EXPECT_EQ(logged(*w2), before);
  const Pubkey fresh = rank57_at(expected, offset, riser[offset] + 1);
  ASSERT_TRUE(expected.add(fresh.data(), offset));
  ASSERT_TRUE(store->update_hll(*w2, kKey, fresh.data()));
  EXPECT_GT(logged(*w2), before);
  EXPECT_EQ(stored(*w2, kKey), std::string(expected.bytes()));
}

TEST_F(HllStore, BothTheTallyAndTheTrueCountMustReachAThousand) {
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  // 1200 values that never went through update_hll: the tally is at 1 on the
  // next insert, so no promotion.
  const std::string cold = tags_key("t", TagValue::key_from_text("cold"), uint16_t{1});
  for (int i = 0; i < 1200; ++i) store_event(*w, cold, random_pubkey());
  Pubkey p = random_pubkey();
  store_event(*w, cold, p);
  ASSERT_TRUE(store->update_hll(*w, cold, p.data()));
  EXPECT_FALSE(stored(*w, cold));

  // A tally already far above 1000 (as a collision with a popular key would
  // leave it): the true count still waits for the thousandth value.
  const std::string hot = tags_key("t", TagValue::key_from_text("hot"), uint16_t{1});
  for (int i = 0; i < 1500; ++i) store->tally().increment(hot);
  for (int i = 1; i <= 1000; ++i) {
    const Pubkey a = random_pubkey();
    store_event(*w, hot, a, std::nullopt, /*in_lmdb=*/i % 3 == 0);
    ASSERT_TRUE(store->update_hll(*w, hot, a.data()));
    ASSERT_EQ(stored(*w, hot).has_value(), i == 1000) << i << " values";
    if (i == 1000) {
      auto computed = store->compute_hll(w->txn(), hot);
      ASSERT_TRUE(computed);
      EXPECT_EQ(*stored(*w, hot), computed->bytes());
    }
  }
}

TEST_F(HllStore, ComputeLeavesOutExpiredAndMissingEvents) {
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  const unsigned offset = Hll::offset_of_value("nostr");
  // Authors that each set a register of their own.
  auto author = [&](uint8_t reg) {
    Pubkey p = random_pubkey();
    p[offset] = reg;
    return p;
  };
  Hll expected;
  const Pubkey kept = author(1), future = author(2), past = author(3), zero = author(4), lmdb = author(5);
  store_event(*w, kKey, kept);
  store_event(*w, kKey, future, "4000000000");
  store_event(*w, kKey, past, "1000");
  store_event(*w, kKey, zero, "0");
  store_event(*w, kKey, lmdb, std::nullopt, /*in_lmdb=*/true);
  // A seq with no record, and one whose record is too short.
  for (uint64_t seq : {next_seq++, next_seq++}) {
    if (seq % 2 == 0) {
      const auto k = native_key(seq);
      ASSERT_TRUE(w->txn().put(store->tables.events, key_view(k), std::string(134, '\0')));
    }
    store->memtable().put(kColumnTags, kKey, IndexValue{1, seq}.encode(), w->commit_number());
  }
  for (const Pubkey* p : {&kept, &future, &lmdb}) expected.add(p->data(), offset);

  auto h = store->compute_hll(w->txn(), kKey);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, expected);
  EXPECT_EQ(h->registers()[3], 0) << "expired";
  EXPECT_EQ(h->registers()[4], 0) << "expiration 0";
  EXPECT_FALSE(stored(*w, kKey));

  // Committed, a read snapshot computes the same.
  ASSERT_TRUE(w->commit());
  auto r = store->begin_read();
  ASSERT_TRUE(r);
  auto h2 = store->read_hll(*r, kKey);
  ASSERT_TRUE(h2);
  EXPECT_EQ(*h2, expected);
}

TEST_F(HllStore, HeadersAreReadBeforeRecords) {
  auto opened = open_headers(*store->envs, store->tables, dir.path().string(), true);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(*opened);
  store->set_headers_for_test((*opened)->file);
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  const unsigned offset = Hll::offset_of_value("nostr");
  Pubkey record_author = random_pubkey(), header_author = random_pubkey(), expired_author = random_pubkey();
  record_author[offset] = 1;
  header_author[offset] = 2;
  expired_author[offset] = 3;
  // seq 1: a record and no header. seq 2: a header whose pubkey differs from its
  // record's. seq 3: a record that counts, but a header that has expired.
  store_event(*w, kKey, record_author);
  const uint64_t s2 = store_event(*w, kKey, random_pubkey());
  const uint64_t s3 = store_event(*w, kKey, expired_author);
  Header h2;
  h2.id = random_pubkey();
  h2.pubkey = header_author;
  ASSERT_TRUE(store->headers()->write(s2, h2));
  Header h3;
  h3.id = random_pubkey();
  h3.pubkey = expired_author;
  h3.expiration = 1;
  ASSERT_TRUE(store->headers()->write(s3, h3));

  auto h = store->compute_hll(w->txn(), kKey);
  ASSERT_TRUE(h);
  Hll expected;
  expected.add(record_author.data(), offset);
  expected.add(header_author.data(), offset);
  EXPECT_EQ(*h, expected);
}

TEST_F(HllStore, AStoredValueOfTheWrongLengthReadsAsZeros) {
  auto w = store->begin_write();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->txn().put(store->tables.hll, kKey, std::string(10, '\x09')));
  auto r = store->read_hll(w->txn(), kKey);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Hll{});
  Pubkey p{};
  p[Hll::offset_of_value("nostr")] = 77;
  ASSERT_TRUE(store->update_hll(*w, kKey, p.data()));
  auto s = stored(*w, kKey);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->size(), 256u);
  Hll expected;
  expected.add(p.data(), Hll::offset_of_value("nostr"));
  EXPECT_EQ(*s, expected.bytes());
}

}  // namespace
}  // namespace kavro
