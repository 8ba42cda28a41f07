// The reader of an index: the searcher of the last commit it loaded,
// replaced whole by a reload. Searches take the current searcher and keep
// it as long as they run; a reload never disturbs them.
#pragma once

#include <atomic>
#include <memory>

#include "skarvel-common/error.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/reader/searcher.h"

namespace skarvel {

class IndexReader {
 public:
  // Loads the last commit. Errors: those of reload; InvalidArgument for a
  // builder asking to reload on commit (the caller reloads for now).
  static Result<IndexReader> open(const IndexReaderBuilder& builder);

  // Under the meta lock (blocking), reads meta.json and opens its
  // segments, then makes that the current searcher. On error the current
  // searcher stays.
  Result<void> reload();
  std::shared_ptr<const Searcher> searcher() const;

 private:
  explicit IndexReader(Index index);
  Index index_;
  // Shared so that copies of a reader reload together.
  std::shared_ptr<std::atomic<std::shared_ptr<const Searcher>>> current_;
};

}  // namespace skarvel
