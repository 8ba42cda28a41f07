// The reader of an index: the searcher of the last commit it loaded,
// replaced whole by a reload. Searches take the current searcher and keep
// it as long as they run; a reload never disturbs them. Every searcher is
// numbered as a generation and tracked while it lives, for the warmers. A
// reader that reloads on commit watches meta.json and reloads on the
// watcher's thread whenever it changes, for as long as the reader (or a
// copy) lives. Made by IndexReaderBuilder::try_into (src/index/index.h).
#pragma once

#include <memory>

#include "skarvel-common/error.h"
#include "skarvel/src/directory/directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/reader/searcher.h"

namespace skarvel {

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

  struct Inner;

 private:
  friend class IndexReaderBuilder;
  explicit IndexReader(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Shared so that copies of a reader reload together.
  std::shared_ptr<Inner> inner_;
  // Present when reloading on commit: the callback stays registered while
  // a copy of the reader holds this.
  std::shared_ptr<const WatchRegistration> watch_;
};

}  // namespace skarvel
