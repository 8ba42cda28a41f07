#include "tally/tally.h"
#include "base/endian.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kavro {

namespace {

constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Eight bytes a step, each step a multiply-fold; the seed only sets the start
// state, and the final mix spreads it into the low bits a row uses.
uint64_t seeded_hash(std::string_view key, uint64_t seed) {
  uint64_t h = mix(seed * kMul + 0x2545f4914f6cdd1dull) ^ (key.size() * kMul);
  const char* p = key.data();
  size_t n = key.size();
  while (n >= 8) {
    h = (h ^ mix(load_le(p, 8))) * kMul;
    h ^= h >> 29;
    p += 8;
    n -= 8;
  }
  if (n > 0) h = (h ^ mix(load_le(p, n) ^ (uint64_t{n} << 56))) * kMul;
  return mix(h);
}

}  // namespace

void TallySketch::Free::operator()(uint16_t* p) const { std::free(p); }

TallySketch::TallySketch() {
  // calloc: the zeroed pages are only touched as keys land on them.
  void* p = std::calloc(kRows * kRowSize, sizeof(uint16_t));
  if (!p) throw std::bad_alloc();
  counters_.reset(static_cast<uint16_t*>(p));
}

size_t TallySketch::index_of(std::string_view key, size_t row) {
  return row * kRowSize + static_cast<size_t>(seeded_hash(key, row) & (kRowSize - 1));
}

uint16_t TallySketch::increment(std::string_view key) {
  uint16_t least = kMax;
  for (size_t r = 0; r < kRows; ++r) {
    std::atomic_ref<uint16_t> c(counters_[index_of(key, r)]);
    uint16_t v = c.load(std::memory_order_relaxed);
    if (v < kMax) {
      ++v;
      c.store(v, std::memory_order_relaxed);
    }
    if (v < least) least = v;
  }
  return least;
}

uint16_t TallySketch::estimate(std::string_view key) const {
  uint16_t least = kMax;
  for (size_t r = 0; r < kRows; ++r) {
    uint16_t v = std::atomic_ref<uint16_t>(counters_[index_of(key, r)]).load(std::memory_order_relaxed);
    if (v < least) least = v;
  }
  return least;
}

}  // namespace kavro
