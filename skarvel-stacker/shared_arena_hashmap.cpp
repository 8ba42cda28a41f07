#include "skarvel-stacker/shared_arena_hashmap.h"

#include <fmt/format.h>

namespace skarvel {

uint32_t murmurhash2(std::span<const uint8_t> key, uint32_t seed) {
  constexpr uint32_t m = 0x5BD1E995;
  const size_t len = key.size();
  uint32_t h = seed ^ static_cast<uint32_t>(len);
  const uint8_t* p = key.data();
  size_t rest = len;
  for (; rest >= 4; rest -= 4, p += 4) {
    uint32_t k;
    std::memcpy(&k, p, 4);  // little-endian hosts only (x86-64)
    k *= m;
    k ^= k >> 24;
    k *= m;
    h *= m;
    h ^= k;
  }
  switch (rest) {
    case 3: h ^= static_cast<uint32_t>(p[2]) << 16; [[fallthrough]];
    case 2: h ^= static_cast<uint32_t>(p[1]) << 8; [[fallthrough]];
    case 1:
      h ^= p[0];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

namespace {
// The key's length ahead of the key in an entry.
constexpr size_t kLenBytes = 4;
}  // namespace

SharedArenaHashMap::SharedArenaHashMap(size_t capacity) : table_(capacity), mask_(capacity - 1) {
  if (capacity < 4 || (capacity & (capacity - 1)) != 0)
    invariant_failed(fmt::format("SharedArenaHashMap capacity {} is not a power of two of 4 or more", capacity));
}

SharedArenaHashMap::Probe SharedArenaHashMap::probe(std::span<const uint8_t> key, uint32_t hash,
                                                    const MemoryArena& arena) const {
  for (size_t s = first_slot(hash);; s = (s + 1) & mask_) {
    const Slot& slot = table_[s];
    if (slot.addr == kNullAddr) return {s, hash, kNullAddr};
    if (slot.hash != hash || arena.read_u32(slot.addr) != key.size()) continue;
    const std::span<const uint8_t> stored = arena.slice(slot.addr + kLenBytes, key.size());
    if (key.empty() || std::memcmp(stored.data(), key.data(), key.size()) == 0)
      return {s, hash, static_cast<ArenaAddr>(slot.addr + kLenBytes + key.size())};
  }
}

Result<SharedArenaHashMap::Probe> SharedArenaHashMap::find(std::span<const uint8_t> key, uint32_t hash,
                                                           const MemoryArena& arena, size_t value_size) {
  if (key.size() > kArenaPageSize - kLenBytes - value_size)
    return SkarvelError::invalid_argument(fmt::format(
        "a key of {} bytes is too long for the indexing memory: with its value it must fit in one page of {} bytes",
        key.size(), kArenaPageSize));
  // Before the lookup, also when the key is present: at the start of every
  // insertion the table is less than half full, so a probe always ends.
  if (len_ * 2 >= table_.size()) resize();
  return probe(key, hash, arena);
}

void SharedArenaHashMap::prefetch_entry(uint32_t hash, size_t key_len, size_t value_size,
                                        const MemoryArena& arena) const {
  const Slot& slot = table_[first_slot(hash)];
  if (slot.addr == kNullAddr || slot.hash != hash) return;
  // Lines past the entry's page are skipped by the arena; those past a
  // shorter entry are merely wasted.
  const uint64_t end = uint64_t{slot.addr} + kLenBytes + key_len + value_size;
  for (uint64_t line = slot.addr & ~uint64_t{63}; line < end; line += 64)
    arena.prefetch(static_cast<ArenaAddr>(line));
}

// No std::optional: its flag byte, stored and then read back with the
// address, costs a failed store forwarding on every token.
ArenaAddr SharedArenaHashMap::value_hint(uint32_t hash, size_t key_len, const MemoryArena& arena) const {
  const Slot& slot = table_[first_slot(hash)];
  if (slot.addr == kNullAddr || slot.hash != hash || arena.read_u32(slot.addr) != key_len) return kNullAddr;
  return static_cast<ArenaAddr>(slot.addr + kLenBytes + key_len);
}

std::optional<ArenaAddr> SharedArenaHashMap::get(std::span<const uint8_t> key, const MemoryArena& arena) const {
  if (key.size() > kArenaPageSize) return std::nullopt;
  const Probe p = probe(key, hash_key(key), arena);
  if (p.value == kNullAddr) return std::nullopt;
  return p.value;
}

ArenaAddr SharedArenaHashMap::insert(const Probe& p, std::span<const uint8_t> key, MemoryArena& arena,
                                     std::span<const uint8_t> value) {
  const ArenaAddr addr = arena.allocate_space(kLenBytes + key.size() + value.size());
  arena.write_u32(addr, static_cast<uint32_t>(key.size()));
  arena.write_bytes(addr + kLenBytes, key);
  const auto value_addr = static_cast<ArenaAddr>(addr + kLenBytes + key.size());
  arena.write_bytes(value_addr, value);
  table_[p.slot] = Slot{addr, p.hash};
  ++len_;
  return value_addr;
}

void SharedArenaHashMap::resize() {
  const size_t capacity = std::max<size_t>(table_.size() * 2, 8);
  Slots old(capacity);
  old.swap(table_);
  mask_ = capacity - 1;
  // Placed again by their stored hashes: no key is read, no entry moves.
  for (const Slot& slot : old) {
    if (slot.addr == kNullAddr) continue;
    for (size_t i = first_slot(slot.hash);; i = (i + 1) & mask_) {
      Slot& to = table_[i];
      if (to.addr == kNullAddr) {
        to = slot;
        break;
      }
    }
  }
}

bool SharedArenaHashMap::Iter::next() {
  for (; slot_ < map_.table_.size(); ++slot_) {
    const Slot& s = map_.table_[slot_];
    if (s.addr == kNullAddr) continue;
    const uint32_t len = arena_.read_u32(s.addr);
    key_ = arena_.slice(s.addr + kLenBytes, len);
    value_ = static_cast<ArenaAddr>(s.addr + kLenBytes + len);
    ++slot_;
    return true;
  }
  return false;
}

}  // namespace skarvel
