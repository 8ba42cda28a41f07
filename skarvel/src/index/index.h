// The Index of <skarvel/index.h> with everything its handle names complete,
// and the two things made from an index: a Segment, one segment's component
// files, and the IndexReaderBuilder that a reader is built from.
#pragma once

#include <skarvel/index.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/executor/executor.h"
#include "skarvel/src/index/index_meta.h"
#include "skarvel/src/index/segment_id.h"
#include "skarvel/src/tokenizer/tokenizer_manager.h"

namespace skarvel {

// An index with one of its segment metas.
class Segment {
 public:
  Segment(Index index, SegmentMeta meta) : index_(std::move(index)), meta_(std::move(meta)) {}

  const Index& index() const { return index_; }
  const SegmentMeta& meta() const { return meta_; }
  const SegmentId& id() const { return meta_.id(); }
  const Schema& schema() const { return index_.schema(); }

  // The component's file name (the delete file's with the meta's delete
  // opstamp, or 0).
  std::string relative_path(SegmentComponent component) const { return meta_.relative_path(component); }
  // The component's bytes without their footer, checked through the
  // managed directory. Errors: OpenReadError (FileDoesNotExist when missing).
  Result<FileSlice> open_read(SegmentComponent component) const;
  // A new file for the component, recorded as managed before it exists and
  // ended with a footer when terminated. Errors: OpenWriteError
  // (FileAlreadyExists when it is there).
  Result<BufferedFileWriter> open_write(SegmentComponent component) const;

 private:
  Index index_;
  SegmentMeta meta_;
};

// Prepares state for each new searcher before it is served, and drops it
// once the searcher's generation is no longer used (src/reader/warming.h).
class Warmer;
class IndexReader;

enum class ReloadMode : uint8_t {
  Manual = 0,    // the caller reloads
  OnCommit = 1,  // the reader watches "meta.json" and reloads when a commit replaces it
};

// What a reader is built from: a copy of the index, the warmers (held
// weakly: the builder and the reader never keep one alive), the bound on the
// threads that warm one searcher, the document-store blocks each store
// reader caches and the reload mode.
class IndexReaderBuilder {
 public:
  // No warmers, one warming thread, 100 cached blocks, reloads on commit.
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& reload_mode(ReloadMode mode) {
    reload_mode_ = mode;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> warmers) {
    warmers_ = std::move(warmers);
    return *this;
  }
  IndexReaderBuilder& warming_threads(size_t n) {
    warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& store_cache_blocks(size_t n) {
    store_cache_blocks_ = n;
    return *this;
  }

  // The reader, with its first searcher loaded and, reloading on commit,
  // its reload registered with the directory's watch. Errors: those of
  // loading a searcher (IndexReader::reload). Defined with the reader
  // (src/reader/index_reader.cpp), which links it.
  Result<IndexReader> try_into() const;

  const Index& index() const { return index_; }
  ReloadMode reload_mode() const { return reload_mode_; }
  const std::vector<std::weak_ptr<Warmer>>& warmers() const { return warmers_; }
  size_t warming_threads() const { return warming_threads_; }
  size_t store_cache_blocks() const { return store_cache_blocks_; }

 private:
  Index index_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  size_t warming_threads_ = 1;
  size_t store_cache_blocks_ = 100;
  ReloadMode reload_mode_ = ReloadMode::OnCommit;
};

}  // namespace skarvel
