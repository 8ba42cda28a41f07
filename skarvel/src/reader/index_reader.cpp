#include "skarvel/src/reader/index_reader.h"

#include "skarvel/src/directory/directory.h"

namespace skarvel {

namespace {

// The searcher of the commit meta.json names now. The meta lock is held
// from reading the meta file until every segment is open: garbage
// collection takes it too, so it never deletes a file listed but not yet
// opened.
Result<std::shared_ptr<const Searcher>> load_searcher(const Index& index) {
  SKARVEL_ASSIGN_OR_RETURN(const std::unique_ptr<LockGuard> lock, index.directory().acquire_lock(meta_lock()));
  SKARVEL_ASSIGN_OR_RETURN(const IndexMeta meta, index.load_metas());
  return Searcher::open(index, meta.segments);
}

}  // namespace

IndexReader::IndexReader(Index index)
    : index_(std::move(index)), current_(std::make_shared<std::atomic<std::shared_ptr<const Searcher>>>()) {}

Result<IndexReader> IndexReader::open(const IndexReaderBuilder& builder) {
  if (builder.reload_policy() == ReloadPolicy::OnCommit) {
    return SkarvelError::invalid_argument("Reloading on commit is not supported yet: reload the reader manually");
  }
  IndexReader reader(builder.index());
  SKARVEL_TRY(reader.reload());
  return reader;
}

Result<void> IndexReader::reload() {
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const Searcher> searcher, load_searcher(index_));
  current_->store(std::move(searcher));
  return {};
}

std::shared_ptr<const Searcher> IndexReader::searcher() const { return current_->load(); }

}  // namespace skarvel
