#include "skarvel-stacker/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace skarvel {

namespace {
size_t whole_huge_pages(size_t bytes) { return (bytes + kHugePageSize - 1) & ~(kHugePageSize - 1); }
}  // namespace

void* map_huge_pages(size_t bytes) {
  const size_t len = whole_huge_pages(bytes);
  // mmap aligns to 4 KiB only: map one huge page more and trim both ends.
  const size_t mapped = len + kHugePageSize;
  void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePageSize - 1) & ~(uintptr_t{kHugePageSize} - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const size_t tail = start + mapped - (aligned + len);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + len), tail);
  // Advice only: a kernel without transparent huge pages maps 4 KiB pages.
  (void)::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void unmap_huge_pages(void* p, size_t bytes) noexcept { ::munmap(p, whole_huge_pages(bytes)); }

}  // namespace skarvel
