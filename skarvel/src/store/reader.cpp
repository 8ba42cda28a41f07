/*
 * Opens a doc store from its end and hands out decompressed blocks and single documents. The
 * footer gives the place of the skip index, and what lies before that is the block data. A caller
 * takes a checkpoint from the index, gives it to read_block, and cuts a document out of the result
 * with doc_bytes_in_block. Threads share only the cache, whose map is guarded by a mutex while its
 * counters are atomics.
 */
#include "skarvel/src/store/reader.h"

#include <atomic>
#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/store/lru.h"

namespace skarvel {
namespace {

uint32_t u32_at(const OwnedBytes& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

}  // namespace

struct StoreReader::Cache {
  // LruCache requires a capacity above 0, so a capacity of 0 builds a map of one entry that
  // read_block never touches, because keeps is false.
  explicit Cache(size_t capacity) : keeps(capacity > 0), blocks(capacity > 0 ? capacity : 1) {}
  const bool keeps;  // false with a capacity of 0: nothing is kept, the counters still count
  Mutex mu;
  LruCache<uint64_t, OwnedBytes> blocks SKARVEL_GUARDED_BY(mu);
  std::atomic<uint64_t> hits{0};
  std::atomic<uint64_t> misses{0};
};

// Defaulted here and not in the header, where Cache is incomplete: destroying the unique_ptr to it
// needs the full type.
StoreReader::StoreReader() = default;
StoreReader::StoreReader(StoreReader&&) noexcept = default;
StoreReader& StoreReader::operator=(StoreReader&&) noexcept = default;
StoreReader::~StoreReader() = default;

Result<StoreReader> StoreReader::open(FileSlice file, size_t cache_blocks) {
  const size_t len = file.len();
  // A length this short fails the first test in parse, so the result surely holds an error to
  // take.
  if (len < DocStoreFooter::kSizeInBytes) return DocStoreFooter::parse({}, len).error();
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes tail, file.read_bytes_range(len - DocStoreFooter::kSizeInBytes, len));
  SKARVEL_ASSIGN_OR_RETURN(const DocStoreFooter footer, DocStoreFooter::parse(tail.as_slice(), len));
  const size_t body = len - DocStoreFooter::kSizeInBytes;
  if (footer.offset > body)
    return SkarvelError::invalid_data(
        fmt::format("doc store skip index offset {} is past the {} bytes before its footer", footer.offset, body));
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes skip_bytes, file.read_bytes_range(footer.offset, body));
  SKARVEL_ASSIGN_OR_RETURN(SkipIndex skip, SkipIndex::open(skip_bytes));
  StoreReader r;
  r.compressor_ = footer.compressor;
  r.version_ = footer.version;
  r.data_ = file.slice_to(footer.offset);
  r.skip_index_ = std::make_shared<const SkipIndex>(std::move(skip));
  r.cache_ = std::make_unique<Cache>(cache_blocks);
  return r;
}

Result<OwnedBytes> StoreReader::read_block(const Checkpoint& c) const {
  if (cache_->keeps) {
    // The lock covers the lookup only, not the read and decompression below, so a slow block does
    // not hold up other threads. Two threads that miss the same block may both decode it; the
    // second put then replaces the first.
    MutexLock lock(cache_->mu);
    if (auto hit = cache_->blocks.get(c.byte_start)) {
      cache_->hits.fetch_add(1, std::memory_order_relaxed);
      return std::move(*hit);
    }
  }
  // Counted before the range check and the read, so failed reads and reads with caching off are
  // misses too.
  cache_->misses.fetch_add(1, std::memory_order_relaxed);
  if (c.byte_start > c.byte_end || c.byte_end > data_.len())
    return SkarvelError::invalid_data(fmt::format("doc store block at bytes {}..{} lies outside the {} bytes of blocks",
                                                  c.byte_start, c.byte_end, data_.len()));
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes stored, data_.read_bytes_range(c.byte_start, c.byte_end));
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes block, decompress_block(compressor_, stored.as_slice()));
  if (cache_->keeps) {
    MutexLock lock(cache_->mu);
    cache_->blocks.put(c.byte_start, block);
  }
  return block;
}

Result<OwnedBytes> StoreReader::doc_bytes_in_block(const OwnedBytes& block, uint32_t position) {
  const size_t len = block.len();
  if (len < 4)
    return SkarvelError::invalid_data(
        fmt::format("doc store block of {} bytes is too short for its document count", len));
  const uint32_t n = u32_at(block, len - 4);
  // Done in 64 bits: with a damaged n of 0xFFFFFFFF, (n + 1) * 4 would wrap to 0 in 32 bits and
  // pass.
  if ((uint64_t{n} + 1) * 4 > len)
    return SkarvelError::invalid_data(
        fmt::format("doc store block of {} bytes is too short for the offsets of its {} documents", len, n));
  if (position > n) return SkarvelError::io(IoErrorKind::InvalidInput, "Attempted to read doc from wrong block");
  if (position == n) return SkarvelError::unexpected_eof("failed to fill whole buffer");
  // Three documents of 10, 20 and 5 bytes have starts 0, 10, 30 in a block of 35 + 12 + 4 = 51
  // bytes, so the table begins at 35. Position 1 gives bytes 10..30; position 2 has no next start
  // and ends at the table, 30..35.
  const size_t table = len - 4 - size_t{n} * 4;
  const uint32_t start = u32_at(block, table + size_t{position} * 4);
  const size_t end = position + 1 < n ? u32_at(block, table + (size_t{position} + 1) * 4) : table;
  if (start > end || end > table)
    return SkarvelError::invalid_data(fmt::format(
        "doc store document {} spans bytes {}..{} of a block whose documents end at {}", position, start, end, table));
  return block.slice(start, end);
}

StoreReader::CacheStats StoreReader::cache_stats() const {
  // Two separate relaxed loads: while other threads read, the pair need not belong to one moment.
  return {cache_->hits.load(std::memory_order_relaxed), cache_->misses.load(std::memory_order_relaxed)};
}

}  // namespace skarvel

