#include "skarvel/src/reader/index_reader.h"

#include "skarvel-common/log.h"

namespace skarvel {

struct IndexReader::Inner {
  explicit Inner(Index index) : index(std::move(index)) {}

  // The searcher of the commit meta.json names now. The meta lock is held
  // from reading the meta file until every segment is open: garbage
  // collection takes it too, so it never deletes a file listed but not yet
  // opened.
  Result<void> reload() {
    std::shared_ptr<const Searcher> searcher;
    {
      SKARVEL_ASSIGN_OR_RETURN(const std::unique_ptr<LockGuard> lock, index.directory().acquire_lock(meta_lock()));
      SKARVEL_ASSIGN_OR_RETURN(const IndexMeta meta, index.load_metas());
      SKARVEL_ASSIGN_OR_RETURN(searcher, Searcher::open(index, meta.segments));
    }
    current.store(std::move(searcher));
    return {};
  }

  const Index index;
  std::atomic<std::shared_ptr<const Searcher>> current;
};

Result<IndexReader> IndexReader::open(const IndexReaderBuilder& builder) {
  IndexReader reader(std::make_shared<Inner>(builder.index()));
  SKARVEL_TRY(reader.reload());
  if (builder.reload_policy() == ReloadPolicy::OnCommit) {
    // The callback holds the reader's state; the directory holds the
    // callback only weakly, through the registration the reader keeps.
    reader.watch_ = std::make_shared<const WatchRegistration>(
        reader.inner_->index.directory().watch([inner = reader.inner_] {
          if (Result<void> r = inner->reload(); !r.ok()) {
            SKARVEL_LOG(Error, "skarvel::reader", "Error while loading searcher after commit was detected. {}",
                        r.error().debug());
          }
        }));
  }
  return reader;
}

Result<void> IndexReader::reload() { return inner_->reload(); }

std::shared_ptr<const Searcher> IndexReader::searcher() const { return inner_->current.load(); }

}  // namespace skarvel
