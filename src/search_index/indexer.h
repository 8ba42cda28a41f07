// The search-indexer thread: it keeps the search index in step with the
// store by seq. It first catches up from the events table, then takes the
// writer's work (stored events, removed seqs) and commits at most once per
// window of search_commit_ms, reloading the reader and publishing how far
// the index goes. It survives its errors: after one it drops the writer,
// waits (1 s, doubling to 60 s), opens another and resumes from the last
// commit, re-applying the removals received since. At each start it first
// deletes the documents of events removed (or replaced) after the index's
// last commit, which a process killed in between leaves behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "search_index/search_index.h"
#include "writer/search_feed.h"

namespace kavro {

class Store;

struct IndexerLimits {
  // The waits between an error and the next writer.
  std::chrono::milliseconds first_retry{1000};
  std::chrono::milliseconds last_retry{60000};
  // Removals kept to re-apply after an error; past it the index is rebuilt
  // from the store rather than a removal lost.
  uint64_t max_kept_removals = 10'000'000;
};

// What the thread owns for its whole life.
struct SearchIndexer {
  // The receiving side of the writer's channel.
  std::shared_ptr<SearchChannel> work;
  IndexerState state;
  // search_commit_ms: the commit window and the idle check's interval.
  uint64_t commit_ms = 1000;
  std::shared_ptr<const Store> store;
  IndexerLimits limits;

  // The thread body: ends when the channel is disconnected or closed, or
  // `stop` is set (a catch-up stops between records). Removals received
  // since the last commit are committed before it ends; when that fails
  // the index is marked to be rebuilt at the next open.
  void run(const std::atomic<bool>& stop);
};

// The running "search-indexer" thread; stop() (and the destructor) ask it
// to end and join it. Serve stops it after the writer, before the store
// closes.
class IndexerThread {
 public:
  // Stops the program with "failed to spawn the search indexer" when the
  // system refuses the thread.
  static std::unique_ptr<IndexerThread> start(SearchIndexer indexer);
  ~IndexerThread();
  void stop();

 private:
  IndexerThread() = default;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SearchChannel> work_;
  std::optional<std::thread> thread_;
};

}  // namespace kavro
