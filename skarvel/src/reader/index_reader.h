// The reader of an index: the searcher of the last commit it loaded,
// replaced whole by a reload. Searches take the current searcher and keep
// it as long as they run; a reload never disturbs them. A reader that
// reloads on commit watches meta.json and reloads on the watcher's thread
// whenever it changes, for as long as the reader (or a copy) lives.
#pragma once

#include <atomic>
#include <memory>

#include "skarvel-common/error.h"
#include "skarvel/src/directory/directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/reader/searcher.h"

namespace skarvel {

class IndexReader {
 public:
  // Loads the last commit, then, reloading on commit, registers the reload
  // with the index directory's watch. Errors: those of reload.
  static Result<IndexReader> open(const IndexReaderBuilder& builder);

  // Under the meta lock (blocking), reads meta.json and opens its
  // segments, then makes that the current searcher. On error the current
  // searcher stays.
  Result<void> reload();
  std::shared_ptr<const Searcher> searcher() const;

  struct Inner;

 private:
  explicit IndexReader(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Shared so that copies of a reader reload together.
  std::shared_ptr<Inner> inner_;
  // Present when reloading on commit: the callback stays registered while
  // a copy of the reader holds this.
  std::shared_ptr<const WatchRegistration> watch_;
};

}  // namespace skarvel
