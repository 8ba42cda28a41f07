/*
 * Tests the arena-backed hash map from its hash function up to growth into huge pages. Most cases
 * go through count(), which makes a key's value its number of calls, so one u32 shows whether a
 * call found the old entry or made a new one. Exact page lengths and addresses pin the entry
 * layout, and comparing addresses across calls shows that growth rewrites the slots but leaves
 * entries where they are. The randomized case checks against a std::unordered_map, and the last
 * one checks that the prefetch hints agree with real look-ups.
 */
#include "skarvel-stacker/shared_arena_hashmap.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

// The span borrows the characters, so the string behind s must outlive it.
std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

uint32_t read_value(const MemoryArena& arena, ArenaAddr addr) { return arena.read_u32(addr); }

// Counts how often each key came.
Result<ArenaAddr> count(SharedArenaHashMap& map, MemoryArena& arena, std::string_view key) {
  // A new key has no old value and stores 0 + 1 = 1; the second call for it stores 2 at the same
  // address.
  return map.mutate_or_create<uint32_t>(key, arena, [](std::optional<uint32_t> v) { return v.value_or(0) + 1; });
}

TEST(MurmurHash2, PublishedVectors) {
  EXPECT_EQ(murmurhash2(bytes_of("abc"), kArenaHashSeed), 0x7B292B52u);
  // SMHasher's verification: the hashes of the keys {}, {0}, {0, 1}, ...
  // with seeds 256, 255, ..., hashed again with seed 0.
  uint8_t key[256];
  uint8_t hashes[4 * 256];
  for (unsigned i = 0; i < 256; ++i) {
    // Byte i is set before hashing but lies outside this round's i bytes; it first counts in round
    // i + 1. Round 0 hashes the empty key with seed 256.
    key[i] = static_cast<uint8_t>(i);
    const uint32_t h = murmurhash2(std::span<const uint8_t>(key, i), 256 - i);
    // Copies the hash in the machine's byte order; the expected final value presumes
    // little-endian.
    std::memcpy(hashes + 4 * i, &h, 4);
  }
  EXPECT_EQ(murmurhash2(hashes, 0), 0x27864C1Eu);
}

// The hash 0x7B292B52 plus 1 ends in 0x53, and 0x53 & 3 = 3, the last slot of four.
TEST(SharedArenaHashMap, AbcGoesToSlotThreeOfAFourSlotTable) {
  MemoryArena arena;
  SharedArenaHashMap map;
  ASSERT_TRUE(count(map, arena, "abc").ok());
  EXPECT_EQ(arena.page_len(0), 4u + 3u + 4u) << "length, key and value, nothing more";
  // A key first probed at slot 0 comes before "abc" in table order only if
  // "abc" sits past it, at slot 3.
  std::string first;
  for (int i = 0; first.empty(); ++i) {
    const std::string k = "k" + std::to_string(i);
    if (((murmurhash2(bytes_of(k), kArenaHashSeed) + 1) & 3) == 0) first = k;
  }
  // This is the second call, so the table still has 4 slots and the mask 3 used in the search
  // above still holds.
  ASSERT_TRUE(count(map, arena, first).ok());
  std::vector<std::string> order;
  for (SharedArenaHashMap::Iter it = map.iter(arena); it.next();) order.emplace_back(it.key().begin(), it.key().end());
  EXPECT_EQ(order, (std::vector<std::string>{first, "abc"}));
}

// The entry is a zero length and the value, 8 bytes at arena address 0. Neither the zero length
// nor address 0 may be taken for an empty slot, or the second call would create another entry.
TEST(SharedArenaHashMap, TheEmptyKeyIsAKey) {
  MemoryArena arena;
  SharedArenaHashMap map;
  const ArenaAddr a = *count(map, arena, "");
  EXPECT_EQ(*count(map, arena, ""), a);
  EXPECT_EQ(read_value(arena, a), 2u);
  EXPECT_EQ(map.len(), 1u);
  EXPECT_EQ(arena.page_len(0), 4u + 4u);
}

TEST(SharedArenaHashMap, GrowsAtTheThirdCallEvenForAPresentKeyAndKeepsValuesInPlace) {
  MemoryArena arena;
  SharedArenaHashMap map;
  const ArenaAddr a = *count(map, arena, "a");
  const ArenaAddr b = *count(map, arena, "b");
  EXPECT_EQ(map.capacity(), 4u);
  // With 2 of 4 slots taken, the table doubles before the look-up learns that "a" is present, so
  // even a pure update can grow it. Slots taken from the table before a call can't be relied on
  // after it.
  EXPECT_EQ(*count(map, arena, "a"), a);
  EXPECT_EQ(map.capacity(), 8u);
  EXPECT_EQ(map.get(bytes_of("b"), arena), b);
  EXPECT_EQ(read_value(arena, a), 2u);
  EXPECT_EQ(map.mem_usage(), 64u);
}

TEST(SharedArenaHashMap, IterationFollowsSlotsNotInsertion) {
  MemoryArena arena;
  SharedArenaHashMap map;
  ASSERT_TRUE(count(map, arena, "b").ok());
  ASSERT_TRUE(count(map, arena, "a").ok());
  std::vector<std::pair<size_t, std::string>> by_slot;
  for (std::string_view k : {"a", "b"})
    by_slot.emplace_back((murmurhash2(bytes_of(k), kArenaHashSeed) + 1) & 3, std::string(k));
  std::sort(by_slot.begin(), by_slot.end());
  std::vector<std::string> got;
  for (SharedArenaHashMap::Iter it = map.iter(arena); it.next();) got.emplace_back(it.key().begin(), it.key().end());
  ASSERT_EQ(got.size(), 2u);
  // When both keys start at the same slot, their order depends on which was inserted first, so
  // only the number of entries is checked then.
  if (by_slot[0].first != by_slot[1].first) {
    EXPECT_EQ(got[0], by_slot[0].second);
    EXPECT_EQ(got[1], by_slot[1].second);
  }
}

TEST(SharedArenaHashMap, LongKeysSharingTheirFirst65535BytesStayApart) {
  MemoryArena arena;
  SharedArenaHashMap map;
  std::string a(70000, 'x'), b(70000, 'x');
  // The difference lies past what a 16-bit length can reach: a key cut at 65535 bytes, when stored
  // or compared, would merge the two counters.
  b[66000] = 'y';
  const ArenaAddr va = *count(map, arena, a);
  const ArenaAddr vb = *count(map, arena, b);
  EXPECT_NE(va, vb);
  EXPECT_EQ(*count(map, arena, a), va);
  EXPECT_EQ(read_value(arena, va), 2u);
  EXPECT_EQ(read_value(arena, vb), 1u);
  EXPECT_EQ(map.len(), 2u);
  for (SharedArenaHashMap::Iter it = map.iter(arena); it.next();) EXPECT_EQ(it.key().size(), 70000u);
}

TEST(SharedArenaHashMap, AKeyTooLongForAPageIsRefusedAndNothingRuns) {
  MemoryArena arena;
  SharedArenaHashMap map;
  // Length, key and a u32 value fill a page exactly.
  const std::string fits(kArenaPageSize - 8, 'k');
  EXPECT_TRUE(count(map, arena, fits).ok());
  // One byte more than fits: 4 + (page - 7) + 4 is the page size plus 1. The refusal has to come
  // before the updater, whose side effects could not be undone.
  const std::string over(kArenaPageSize - 7, 'k');
  bool ran = false;
  const Result<ArenaAddr> r = map.mutate_or_create<uint32_t>(over, arena, [&](std::optional<uint32_t>) {
    ran = true;
    return 0u;
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_FALSE(ran);
  EXPECT_EQ(map.len(), 1u);
}

TEST(SharedArenaHashMap, TheUpdatersAllocationsComeBeforeTheEntry) {
  MemoryArena arena;
  SharedArenaHashMap map;
  ArenaAddr inner = kNullAddr;
  const ArenaAddr value = *map.mutate_or_create<uint32_t>("k", arena, [&](std::optional<uint32_t>) {
    inner = arena.allocate_space(16);
    return 7u;
  });
  EXPECT_EQ(inner, 0u);
  // The updater's 16 bytes come first, so the entry starts at 16 and its value follows the 4-byte
  // length and the 1-byte key, at 21. Values may therefore be unaligned and are to be read by
  // copying.
  EXPECT_EQ(value, 16u + 4u + 1u);
}

TEST(SharedArenaHashMap, AgreesWithUnorderedMapAcrossGrowth) {
  const uint64_t seed = kavro::test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int ops = static_cast<int>(kavro::test::sanitized_steps(200000));
  ArenaHashMap map;
  std::unordered_map<std::string, uint32_t> model;
  std::unordered_map<std::string, ArenaAddr> addr_of;
  for (int i = 0; i < ops; ++i) {
    // Short keys that repeat, with shared prefixes, now and then a long one.
    std::string key = "t" + std::to_string(rng() % (ops / 4 + 1));
    if (rng() % 100 == 0) key += std::string(rng() % 3000, static_cast<char>('a' + rng() % 3));
    // Now and then a 70,000-byte key that differs from the others only past byte 65,535.
    if (rng() % 2000 == 0) {
      key = std::string(70000, 'L');
      // The index stays within 65536 to 69535, inside the 70000 bytes, so these keys agree on
      // their first 65536 bytes.
      key[65536 + rng() % 4000] = static_cast<char>('a' + rng() % 4);
    }
    // An add of 0 still creates an entry, in the map as in the model, so the sizes stay
    // comparable.
    const uint32_t add = static_cast<uint32_t>(rng() % 10);
    const ArenaAddr a = *map.mutate_or_create<uint32_t>(key, [&](std::optional<uint32_t> v) { return v.value_or(0) + add; });
    model[key] += add;
    // emplace keeps the address from the key's first call, so each later call is compared with
    // that one, across every growth in between.
    const auto [it, fresh] = addr_of.emplace(key, a);
    ASSERT_TRUE(fresh || it->second == a) << "an entry moved: " << key;
  }
  ASSERT_EQ(map.len(), model.size());
  size_t seen = 0;
  for (SharedArenaHashMap::Iter it = map.iter(); it.next(); ++seen) {
    const std::string key(it.key().begin(), it.key().end());
    ASSERT_EQ(model.count(key), 1u) << key;
    ASSERT_EQ(map.arena().read_u32(it.value_addr()), model[key]) << key;
  }
  // The loop shows that each visited key belongs to the model; this count catches occupied slots
  // the walk skipped.
  EXPECT_EQ(seen, model.size());
  EXPECT_FALSE(map.map().get(bytes_of("absent"), map.arena()).has_value());
}

// Past 2 MiB the slots move to huge-page mappings (at 2^18 slots, then
// 2^19): every key keeps its value and its address.
TEST(SharedArenaHashMap, KeepsEveryKeyWhileItsSlotsGrowIntoHugePageMappings) {
  MemoryArena arena;
  SharedArenaHashMap map(size_t{1} << 16);
  constexpr uint32_t kKeys = 140000;
  std::vector<ArenaAddr> addrs;
  addrs.reserve(kKeys);
  for (uint32_t i = 0; i < kKeys; ++i) addrs.push_back(*count(map, arena, "key" + std::to_string(i)));
  // The table doubles when half full: from 2^16 slots at 32768, 65536 and 131072 keys, which ends
  // at 2^19. The 140000 keys stay below the next threshold of 262144.
  EXPECT_EQ(map.capacity(), size_t{1} << 19);
  EXPECT_EQ(map.mem_usage(), size_t{8} << 19);
  for (uint32_t i = 0; i < kKeys; i += 7) {
    const std::string key = "key" + std::to_string(i);
    ASSERT_EQ(*count(map, arena, key), addrs[i]) << key;
    // Each sampled key is counted exactly once more, so 2 means its first count survived the
    // growth; a lost key would read 1.
    ASSERT_EQ(read_value(arena, addrs[i]), 2u) << key;
  }
  EXPECT_EQ(map.len(), kKeys);
}

// The hinted path: a caller's hash gives what the map's own would, and the
// hints change nothing. A value hint, when given, is the key's value here
// (no two keys share a hash and a length).
TEST(SharedArenaHashMap, HintsChangeNothingAndTheHashedLookUpIsTheLookUp) {
  MemoryArena arena;
  // 1000 keys stay below half of 4096, so the table doesn't grow and no hint goes stale during the
  // test.
  SharedArenaHashMap map(4096);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(count(map, arena, "w" + std::to_string(i)).ok());
  const size_t used = arena.page_len(0);
  size_t hinted = 0;
  for (int i = 0; i < 1200; ++i) {
    const std::string key = "w" + std::to_string(i);
    const uint32_t hash = SharedArenaHashMap::hash_key(bytes_of(key));
    EXPECT_EQ(hash, murmurhash2(bytes_of(key), kArenaHashSeed));
    map.prefetch_slot(hash);
    map.prefetch_entry(hash, key.size(), sizeof(uint32_t), arena);
    const ArenaAddr hint = map.value_hint(hash, key.size(), arena);
    const std::optional<ArenaAddr> found = map.get(bytes_of(key), arena);
    // Keys w1000 to w1199 were not inserted. A hint for one of them would fail the comparison
    // below, as found is empty.
    ASSERT_EQ(found.has_value(), i < 1000) << key;
    if (hint != kNullAddr) {
      ASSERT_EQ(hint, found) << key;
      ++hinted;
    }
  }
  EXPECT_GT(hinted, 500u) << "most keys sit in the slot their probe starts at";
  EXPECT_EQ(map.len(), 1000u);
  // Unchanged arena use and map size show that neither hints nor get() create entries, even for
  // the 200 absent keys.
  EXPECT_EQ(arena.page_len(0), used);

  const std::string key = "w7";
  const ArenaAddr a = *map.mutate_or_create_hashed<uint32_t>(
      bytes_of(key), SharedArenaHashMap::hash_key(bytes_of(key)), arena,
      [](std::optional<uint32_t> v) { return v.value_or(0) + 10; });
  EXPECT_EQ(a, *map.get(bytes_of(key), arena));
  // The counter of "w7" stood at 1 from the filling loop, so 1 + 10 = 11 shows the hashed call
  // updated that entry.
  EXPECT_EQ(read_value(arena, a), 11u);
}

}  // namespace
}  // namespace skarvel
