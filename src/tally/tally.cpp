#include "tally/tally.h"
#include "base/endian.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

namespace kavro {

namespace {

constexpr uint64_t kMul = 0x9e3779b97f4a7c15ull;
constexpr size_t kBytes = TallySketch::kRows * TallySketch::kRowSize * sizeof(uint16_t);
constexpr unsigned kLineBits = 17;
constexpr size_t kHugePage = size_t{2} << 20;
static_assert(kBytes % kHugePage == 0);
static_assert(TallySketch::kLines == size_t{1} << kLineBits);
static_assert(TallySketch::kLineCounters * sizeof(uint16_t) == 64);

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// Eight bytes a step, each step a multiply-fold; the final mix spreads every
// byte into the bits the line and the rows use.
uint64_t hash_bytes(std::string_view key) {
  uint64_t h = 0x2545f4914f6cdd1dull ^ (key.size() * kMul);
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

// The line from the top bits, each row's counter in it from the low ones.
size_t line_of(uint64_t hash) { return static_cast<size_t>(hash >> (64 - kLineBits)); }
size_t counter_in_line(uint64_t hash, size_t row) {
  return row * TallySketch::kPerRowInLine + static_cast<size_t>((hash >> (3 * row)) & 7);
}

}  // namespace

void TallySketch::Free::operator()(uint16_t* p) const { munmap(p, kBytes); }

TallySketch::TallySketch() {
  // Anonymous pages: zeroed, page-aligned (so a line never straddles two cache
  // lines) and only taken as keys land on them. Aligned to 2 MiB and marked for
  // huge pages where the kernel offers them: every insert lands on a random
  // line of the 8 MiB, and with 4 KiB pages most of them also miss the TLB.
  const size_t over = kBytes + kHugePage;
  void* p = mmap(nullptr, over, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  if (aligned > start) munmap(p, aligned - start);
  if (const uintptr_t tail = start + over - (aligned + kBytes); tail > 0)
    munmap(reinterpret_cast<void*>(aligned + kBytes), tail);
  void* at = reinterpret_cast<void*>(aligned);
  // Advice only: without huge pages the sketch works the same, a little slower.
  (void)madvise(at, kBytes, MADV_HUGEPAGE);
  counters_.reset(static_cast<uint16_t*>(at));
}

TallySketch::Slot TallySketch::slot_of(std::string_view key) { return Slot{hash_bytes(key)}; }

size_t TallySketch::index_of(std::string_view key, size_t row) {
  const uint64_t h = hash_bytes(key);
  return line_of(h) * kLineCounters + counter_in_line(h, row);
}

void TallySketch::prefetch(Slot slot) const {
  __builtin_prefetch(counters_.get() + line_of(slot.hash) * kLineCounters, 1);
}

uint16_t TallySketch::increment(Slot slot) {
  uint16_t* line = counters_.get() + line_of(slot.hash) * kLineCounters;
  uint16_t least = kMax;
  for (size_t r = 0; r < kRows; ++r) {
    std::atomic_ref<uint16_t> c(line[counter_in_line(slot.hash, r)]);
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
  const uint64_t h = hash_bytes(key);
  uint16_t* line = counters_.get() + line_of(h) * kLineCounters;
  uint16_t least = kMax;
  for (size_t r = 0; r < kRows; ++r) {
    uint16_t v = std::atomic_ref<uint16_t>(line[counter_in_line(h, r)]).load(std::memory_order_relaxed);
    if (v < least) least = v;
  }
  return least;
}

}  // namespace kavro
