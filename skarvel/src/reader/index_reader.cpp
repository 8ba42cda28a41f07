#include "skarvel/src/reader/index_reader.h"

#include <atomic>
#include <cstdint>

#include "skarvel-common/log.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/reader/warming.h"

namespace skarvel {

namespace {

// A new searcher of the commit meta.json names now. The meta lock is held
// from reading the meta file until every segment is open: garbage
// collection takes it too, so it never deletes a file listed but not yet
// opened. The id is taken only once the segments are open, so a failure
// before uses none and one after (store readers, warmers) skips one.
Result<std::shared_ptr<const Searcher>> create_searcher(const Index& index, size_t store_cache_blocks,
                                                        WarmingState& warming, std::atomic<uint64_t>& counter,
                                                        const GenerationInventory& inventory) {
  std::vector<SegmentMeta> metas;
  std::vector<SegmentReader> readers;
  {
    SKARVEL_ASSIGN_OR_RETURN(const std::unique_ptr<LockGuard> lock, index_directory(index).acquire_lock(meta_lock()));
    SKARVEL_ASSIGN_OR_RETURN(IndexMeta meta, load_metas(index));
    metas = std::move(meta.segments);
    readers.reserve(metas.size());
    for (const SegmentMeta& m : metas) {
      SKARVEL_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(index_segment(index, m)));
      readers.push_back(std::move(reader));
    }
  }
  const uint64_t id = counter.fetch_add(1, std::memory_order_acq_rel);
  TrackedGeneration generation = inventory.track(generation_of_readers(readers, id));
  std::vector<StoreReader> store_readers;
  store_readers.reserve(readers.size());
  for (const SegmentReader& r : readers) {
    SKARVEL_ASSIGN_OR_RETURN(StoreReader store, r.get_store_reader(store_cache_blocks));
    store_readers.push_back(std::move(store));
  }
  std::shared_ptr<const Searcher> searcher = SearcherAccess::make(index, std::move(metas), std::move(readers),
                                                                  std::move(store_readers), std::move(generation));
  SKARVEL_TRY(warming.warm_generation(*searcher));
  return searcher;
}

// The current searcher. A flag of its own guards the pointer for the few
// instructions that copy it with its count or swap it, never while a reload
// builds its searcher, so a load never waits for a reload; a searcher
// swapped out is released by the caller, after every load that read it has
// counted its reference. (libstdc++'s atomic shared_ptr does the same but
// leaves its flag with a relaxed store after a load, which orders nothing
// before the next swap.)
class SearcherSlot {
 public:
  std::shared_ptr<const Searcher> load() const {
    lock();
    std::shared_ptr<const Searcher> copy = current_;
    unlock();
    return copy;
  }
  // The searcher swapped out.
  std::shared_ptr<const Searcher> exchange(std::shared_ptr<const Searcher> next) {
    lock();
    current_.swap(next);
    unlock();
    return next;
  }

 private:
  void lock() const {
    while (busy_.exchange(true, std::memory_order_acquire))
      while (busy_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
  }
  void unlock() const { busy_.store(false, std::memory_order_release); }

  mutable std::atomic<bool> busy_{false};
  std::shared_ptr<const Searcher> current_;
};

}  // namespace

struct IndexReader::Inner {
  Inner(Index index, size_t store_cache_blocks, std::shared_ptr<WarmingState> warming, GenerationInventory inventory)
      : index(std::move(index)),
        store_cache_blocks(store_cache_blocks),
        warming(std::move(warming)),
        inventory(std::move(inventory)) {}

  Result<std::shared_ptr<const Searcher>> create() {
    return create_searcher(index, store_cache_blocks, *warming, counter, inventory);
  }

  Result<void> reload() SKARVEL_EXCLUDES(reload_mu) {
    std::shared_ptr<const Searcher> replaced;  // released after the lock
    MutexLock lock(reload_mu);
    SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const Searcher> fresh, create());
    replaced = current.exchange(std::move(fresh));
    return {};
  }

  // Constant after construction.
  const Index index;
  const size_t store_cache_blocks;
  const std::shared_ptr<WarmingState> warming;
  const GenerationInventory inventory;
  std::atomic<uint64_t> counter{0};

  // Reloads one at a time: each takes its id and stores its searcher
  // before the next begins, so an older searcher never replaces a newer
  // one. Searches never take it.
  Mutex reload_mu;
  SearcherSlot current;
};

Result<IndexReader> IndexReaderBuilder::try_into() const {
  GenerationInventory inventory;
  auto inner = std::make_shared<IndexReader::Inner>(
      index(), store_cache_blocks(), WarmingState::create(warming_threads(), warmers(), inventory), inventory);
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const Searcher> first, inner->create());
  inner->current.exchange(std::move(first));
  IndexReader reader(inner);
  if (reload_mode() == ReloadMode::OnCommit) {
    // The callback holds the reader's state; the directory holds the
    // callback only weakly, through the registration the reader keeps.
    reader.watch_ = std::make_shared<const WatchRegistration>(index_directory(index()).watch([inner] {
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
