// Memory for the large indexing buffers (the term table's slots, the arenas'
// pages) mapped 2 MiB-aligned and advised to transparent huge pages: the
// term look-ups jump across megabytes, and with 4 KiB pages nearly every one
// also misses the TLB. The advice is a hint; without huge pages the memory
// works the same. Fresh mappings come zero-filled from the kernel.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace skarvel {

inline constexpr size_t kHugePageSize = size_t{2} << 20;

// `bytes` rounded up to whole huge pages, zero-filled and 2 MiB-aligned;
// std::bad_alloc when the mapping fails.
void* map_huge_pages(size_t bytes);
// REQUIRES: p and bytes are those of one map_huge_pages call.
void unmap_huge_pages(void* p, size_t bytes) noexcept;

// A std::allocator that maps arrays of 2 MiB and more with
// map_huge_pages; smaller ones come from operator new as usual.
template <typename T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n * sizeof(T) < kHugePageSize) return std::allocator<T>().allocate(n);
    return static_cast<T*>(map_huge_pages(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kHugePageSize) std::allocator<T>().deallocate(p, n);
    else unmap_huge_pages(p, n * sizeof(T));
  }
  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const { return true; }
};

}  // namespace skarvel
