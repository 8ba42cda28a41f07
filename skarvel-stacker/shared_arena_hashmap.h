// SharedArenaHashMap: an open-addressing table of 8-byte slots (entry
// address, 32-bit hash) from byte-string keys to fixed-size values, whose
// entries live in a MemoryArena given to every call: the term table of a
// segment writer, the columnar writer's column maps and column
// dictionaries. An entry is the key's length (u32), the whole key and the
// value, contiguous in one page; values are updated in place and entries
// never move. The whole key is hashed, compared and stored: a key too long
// for one page is refused, never cut. No file sees an entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-stacker/huge_pages.h"
#include "skarvel-stacker/memory_arena.h"

namespace skarvel {

// 32-bit MurmurHash2 (multiplier 0x5BD1E995, shift 24).
uint32_t murmurhash2(std::span<const uint8_t> key, uint32_t seed);
inline constexpr uint32_t kArenaHashSeed = 0xC13F64AF;

class SharedArenaHashMap {
 public:
  // A table of `capacity` empty slots. REQUIRES: a power of two, 4 or more.
  explicit SharedArenaHashMap(size_t capacity = 4);

  // Runs updater on the key's value (none when the key is new) and stores
  // what it returns; gives the address of the stored value. The updater runs
  // before a new entry is allocated, so what it allocates in the same arena
  // comes first; it must not use this map. InvalidArgument, with nothing run
  // or stored, for a key whose entry cannot fit in one arena page.
  // V: trivially copyable, stored byte for byte.
  template <typename V, typename Updater>
  Result<ArenaAddr> mutate_or_create(std::span<const uint8_t> key, MemoryArena& arena, Updater&& updater) {
    return mutate_or_create_hashed<V>(key, hash_key(key), arena, std::forward<Updater>(updater));
  }
  // The same with the key's hash computed by the caller.
  // REQUIRES: hash == hash_key(key).
  template <typename V, typename Updater>
  Result<ArenaAddr> mutate_or_create_hashed(std::span<const uint8_t> key, uint32_t hash, MemoryArena& arena,
                                            Updater&& updater) {
    static_assert(std::is_trivially_copyable_v<V>);
    const Result<Probe> probe = find(key, hash, arena, sizeof(V));
    if (!probe.ok()) return probe.error();
    if (probe->value != kNullAddr) {
      V old;
      std::memcpy(&old, arena.slice(probe->value, sizeof(V)).data(), sizeof(V));
      const V next = updater(std::optional<V>(old));
      arena.write_bytes(probe->value, as_bytes(next));
      return probe->value;
    }
    const V value = updater(std::optional<V>());
    return insert(*probe, key, arena, as_bytes(value));
  }
  template <typename V, typename Updater>
  Result<ArenaAddr> mutate_or_create(std::string_view key, MemoryArena& arena, Updater&& updater) {
    return mutate_or_create<V>(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), arena,
                               std::forward<Updater>(updater));
  }

  // The hash of a key in every map.
  static uint32_t hash_key(std::span<const uint8_t> key) { return murmurhash2(key, kArenaHashSeed); }

  // Hints for a run of look-ups, given in stages so that the cache misses
  // of several keys overlap: the slot where the probe of `hash` starts;
  // then, once that slot is in cache, the entry it holds when its hash is
  // `hash`, as far as the end of a key of key_len bytes and a value of
  // value_size; then, once that entry is in cache, its value's address when
  // its key is key_len bytes long (kNullAddr otherwise): most likely the
  // key's, though no key is compared. Nothing changes; a hint may be stale once an insertion grows
  // the table.
  void prefetch_slot(uint32_t hash) const { __builtin_prefetch(&table_[first_slot(hash)]); }
  void prefetch_entry(uint32_t hash, size_t key_len, size_t value_size, const MemoryArena& arena) const;
  ArenaAddr value_hint(uint32_t hash, size_t key_len, const MemoryArena& arena) const;

  // The value address of a key, or none.
  std::optional<ArenaAddr> get(std::span<const uint8_t> key, const MemoryArena& arena) const;

  size_t len() const { return len_; }
  size_t capacity() const { return table_.size(); }
  // The table's bytes, 8 a slot; the entries count with their arena.
  size_t mem_usage() const { return table_.size() * sizeof(Slot); }

  // The occupied slots in table order (which follows the hashes, not the
  // order of insertion): each key and its value's address.
  class Iter {
   public:
    bool next();
    std::span<const uint8_t> key() const { return key_; }
    ArenaAddr value_addr() const { return value_; }

   private:
    friend class SharedArenaHashMap;
    Iter(const SharedArenaHashMap& map, const MemoryArena& arena) : map_(map), arena_(arena) {}
    const SharedArenaHashMap& map_;
    const MemoryArena& arena_;
    size_t slot_ = 0;
    std::span<const uint8_t> key_;
    ArenaAddr value_ = kNullAddr;
  };
  Iter iter(const MemoryArena& arena) const { return Iter(*this, arena); }

 private:
  struct Slot {
    ArenaAddr addr = kNullAddr;
    uint32_t hash = 0;
  };
  struct Probe {
    size_t slot;
    uint32_t hash;
    ArenaAddr value;  // kNullAddr: the key is new and goes to `slot`
  };
  template <typename V>
  static std::span<const uint8_t> as_bytes(const V& v) {
    return {reinterpret_cast<const uint8_t*>(&v), sizeof(V)};
  }
  Result<Probe> find(std::span<const uint8_t> key, uint32_t hash, const MemoryArena& arena, size_t value_size);
  // Where the probe of `hash` starts; the look-ups, the growth and the
  // hints all begin there.
  size_t first_slot(uint32_t hash) const { return (hash + size_t{1}) & mask_; }
  Probe probe(std::span<const uint8_t> key, uint32_t hash, const MemoryArena& arena) const;
  ArenaAddr insert(const Probe& probe, std::span<const uint8_t> key, MemoryArena& arena,
                   std::span<const uint8_t> value);
  void resize();

  // From 2 MiB up in huge pages: the look-ups land anywhere in it.
  using Slots = std::vector<Slot, HugePageAllocator<Slot>>;
  Slots table_;
  size_t mask_;
  size_t len_ = 0;
};

// A SharedArenaHashMap with a MemoryArena of its own, for maps whose entries
// are not to mix with other data.
class ArenaHashMap {
 public:
  explicit ArenaHashMap(size_t capacity = 4) : map_(capacity) {}
  template <typename V, typename Updater>
  Result<ArenaAddr> mutate_or_create(std::string_view key, Updater&& updater) {
    return map_.mutate_or_create<V>(key, arena_, std::forward<Updater>(updater));
  }
  size_t len() const { return map_.len(); }
  // The table's bytes and the arena's pages.
  size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }
  SharedArenaHashMap::Iter iter() const { return map_.iter(arena_); }
  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }
  SharedArenaHashMap& map() { return map_; }

 private:
  MemoryArena arena_;
  SharedArenaHashMap map_;
};

}  // namespace skarvel
