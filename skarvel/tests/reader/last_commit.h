// The searcher of an index's last commit, for tests that read one commit.
#pragma once

#include <memory>

#include "skarvel-common/error.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/src/reader/searcher.h"

namespace skarvel::test {

// Through a reader of its own that reloads only when asked; the searcher
// outlives it.
inline Result<std::shared_ptr<const Searcher>> last_commit_searcher(const Index& index) {
  SKARVEL_ASSIGN_OR_RETURN(const IndexReader reader, index.reader_builder().reload_mode(ReloadMode::Manual).try_into());
  return reader.searcher();
}

}  // namespace skarvel::test
