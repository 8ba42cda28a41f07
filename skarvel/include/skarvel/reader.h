// The reader of an index: the searcher of the last commit it loaded,
// replaced whole by a reload. Searches take the current searcher and keep
// it as long as they run; a reload never disturbs them. Every searcher is
// numbered as a generation and tracked while it lives, for the warmers. A
// reader that reloads on commit watches meta.json and reloads on the
// watcher's thread whenever it changes, for as long as the reader (or a
// copy) lives.
//
// The relay's sequence:
//   Result<IndexReader> reader =
//       index.reader_builder().reload_mode(ReloadMode::Manual).try_into();
//   ... a commit ...
//   reader->reload();
//   std::shared_ptr<const Searcher> searcher = reader->searcher();
#pragma once

#include <skarvel/error.h>
#include <skarvel/index.h>
#include <skarvel/searcher.h>
#include <skarvel/warming.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace skarvel {

enum class ReloadMode : uint8_t {
  Manual = 0,    // the caller reloads
  OnCommit = 1,  // the reader watches "meta.json" and reloads when a commit replaces it
};

class IndexReader;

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
  // loading a searcher (IndexReader::reload).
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

class IndexReader {
 public:
  // Under the meta lock (blocking), reads meta.json and opens its
  // segments; then their store readers and the warm step; then makes that
  // the current searcher. Reloads of one reader run one at a time, so the
  // current generation only ever moves forward. On error the current
  // searcher stays; an error after the segments opened has used up a
  // generation id.
  Result<void> reload();
  // Never waits for a reload.
  std::shared_ptr<const Searcher> searcher() const;

 private:
  struct Inner;
  friend class IndexReaderBuilder;
  explicit IndexReader(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Shared so that copies of a reader reload together.
  std::shared_ptr<Inner> inner_;
  // Present when reloading on commit: the directory's registration of the
  // reload callback, which stays registered while a copy of the reader
  // holds it. Its type is the directory's own, so it is kept erased.
  std::shared_ptr<const void> watch_;
};

}  // namespace skarvel
