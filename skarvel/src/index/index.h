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

// Runs once a searcher is loaded, before it is served (the warming step).
class Warmer;

enum class ReloadPolicy : uint8_t {
  Manual,    // the caller reloads
  OnCommit,  // the reader watches "meta.json" and reloads when a commit replaces it
};

// What a reader is built from: a copy of the index, the warmers, the
// warming threads, the document-store blocks to cache and the reload policy.
class IndexReaderBuilder {
 public:
  // No warmers, one warming thread, 100 cached blocks, reloads on commit.
  explicit IndexReaderBuilder(Index index) : index_(std::move(index)) {}

  IndexReaderBuilder& reload_policy(ReloadPolicy policy) {
    reload_policy_ = policy;
    return *this;
  }
  IndexReaderBuilder& warmers(std::vector<std::weak_ptr<Warmer>> warmers) {
    warmers_ = std::move(warmers);
    return *this;
  }
  IndexReaderBuilder& num_warming_threads(size_t n) {
    num_warming_threads_ = n;
    return *this;
  }
  IndexReaderBuilder& doc_store_cache_num_blocks(size_t n) {
    doc_store_cache_num_blocks_ = n;
    return *this;
  }

  const Index& index() const { return index_; }
  ReloadPolicy reload_policy() const { return reload_policy_; }
  const std::vector<std::weak_ptr<Warmer>>& warmers() const { return warmers_; }
  size_t num_warming_threads() const { return num_warming_threads_; }
  size_t doc_store_cache_num_blocks() const { return doc_store_cache_num_blocks_; }

 private:
  Index index_;
  std::vector<std::weak_ptr<Warmer>> warmers_;
  size_t num_warming_threads_ = 1;
  size_t doc_store_cache_num_blocks_ = 100;
  ReloadPolicy reload_policy_ = ReloadPolicy::OnCommit;
};

}  // namespace skarvel
