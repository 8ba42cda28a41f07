// Reads a doc store (format.h): lists its blocks through the skip index,
// decompresses them on demand and keeps the recently used ones in a small
// cache. Every operation takes the reader by const reference and may run on
// several threads at once; the cache is its one shared mutable part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel-common/owned_bytes.h"
#include "skarvel/src/store/format.h"
#include "skarvel/src/store/skip_index.h"

namespace skarvel {

class StoreReader {
 public:
  struct CacheStats {
    uint64_t hits = 0;
    uint64_t misses = 0;
  };

  // `file`: the doc store's bytes without the directory's footer. With
  // `cache_blocks` 0 nothing is cached. Refuses a short file, an unknown
  // version or compressor, a skip-index offset past the file, and a skip
  // index whose header does not decode.
  static Result<StoreReader> open(FileSlice file, size_t cache_blocks);

  StoreReader(StoreReader&&) noexcept;
  StoreReader& operator=(StoreReader&&) noexcept;
  ~StoreReader();

  // One checkpoint per block, in file order.
  CheckpointIter block_checkpoints() const { return skip_index_->block_checkpoints(); }
  // The block of `checkpoint`, decompressed; shared, never copied, when it
  // comes from the cache. InvalidData for a byte range outside the block
  // data or a block that does not decompress; a failed read caches nothing.
  Result<OwnedBytes> read_block(const Checkpoint& checkpoint) const;
  // The bytes of the document at `position` in a decompressed block (its
  // doc id less the block's first). "Attempted to read doc from wrong
  // block" (InvalidInput) past its count, "failed to fill whole buffer"
  // (UnexpectedEof) at it; InvalidData for an offset table that does not
  // fit the block, or offsets that decrease or pass it.
  static Result<OwnedBytes> doc_bytes_in_block(const OwnedBytes& block, uint32_t position);

  StoreCompressor compressor() const { return compressor_; }
  uint32_t version() const { return version_; }
  // The blocks: every byte before the skip index.
  const FileSlice& block_data() const { return data_; }
  const SkipIndex& skip_index() const { return *skip_index_; }
  CacheStats cache_stats() const;

 private:
  struct Cache;
  StoreReader();

  // Constant after open.
  StoreCompressor compressor_ = StoreCompressor::None;
  uint32_t version_ = DocStoreFooter::kVersion;
  FileSlice data_ = FileSlice::empty();
  std::shared_ptr<const SkipIndex> skip_index_;
  // The block cache and its counters, shared between the threads that read;
  // held by pointer so the reader moves.
  std::unique_ptr<Cache> cache_;
};

}  // namespace skarvel
