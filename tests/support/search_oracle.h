// A store with its search index fed the way serve feeds it (the writer
// thread, its deletion worker and the indexer thread), a hold that keeps
// the index behind the store, and the brute-force answer every search of a
// filter must give.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "filter/filter.h"
#include "lmdb/lmdb.h"
#include "record/record.h"
#include "support/scratch_dir.h"
#include "writer/request.h"
#include "writer/writer.h"

namespace kavro {

class IndexerThread;
class SearchChannel;
class SearchIndex;
class Store;

namespace test {

// Keeps the indexer's commits waiting until released, so that what the
// writer stores meanwhile stays out of the searched index. One at a time
// per process.
class IndexerCommitHold {
 public:
  IndexerCommitHold();
  // Releases, and waits for a held commit to leave the hook.
  ~IndexerCommitHold();
  IndexerCommitHold(const IndexerCommitHold&) = delete;
  IndexerCommitHold& operator=(const IndexerCommitHold&) = delete;

  void release();
  // Whether a commit is waiting, up to 10 s for one.
  bool wait_held();

 private:
  static int hook(const char* where);
  void hold();
  static inline std::atomic<IndexerCommitHold*> active_{nullptr};
  static inline std::atomic<int> inside_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// The store, its index, the writer (with the deletion worker, so kind 5
// deletions are carried out) and the indexer thread.
class SearchedStore {
 public:
  explicit SearchedStore(std::vector<uint16_t> excluded_kinds = {});
  // Stops the writer, then the indexer.
  ~SearchedStore();
  SearchedStore(const SearchedStore&) = delete;
  SearchedStore& operator=(const SearchedStore&) = delete;

  // Before the writer starts: the records stored as of `at` (so events that
  // expired since went in while they lived). Their seqs.
  std::vector<uint64_t> store_direct(const std::vector<Bytes>& records, uint32_t at);
  void start_writer();
  // Through the writer; the seq it got, 0 when it wasn't stored (a
  // duplicate, an older version).
  uint64_t publish(const Bytes& record);
  // The records sent at once (the writer takes them in batches), each
  // expected to be stored; their seqs in order.
  std::vector<uint64_t> publish_all(const std::vector<Bytes>& records);
  // Starts the indexer (a commit window of 20 ms) and waits for it to take
  // in everything stored.
  void start_indexer();
  // Every seq stored is in the index and searched (waits up to 30 s).
  bool wait_indexed() const;

  // The index holds back: what is published from now on stays in the
  // unindexed tail until release_index().
  void hold_index();
  void release_index();

  uint64_t next_seq() const;

  ScratchDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<SearchIndex> index;

 private:
  std::shared_ptr<SearchChannel> channel_;
  std::optional<Writer> writer_;
  WriterJoin join_;
  std::unique_ptr<IndexerThread> indexer_;
  std::unique_ptr<IndexerCommitHold> hold_;
  std::vector<uint16_t> excluded_;
  struct PendingState;
  std::unique_ptr<PendingState> pending_;
};

// One match of a search, as the oracle orders it.
struct ExpectedHit {
  uint64_t seq = 0;
  bool tail = false;
  float score = 0;  // from the engine, for an index hit under relevance
  uint32_t created_at = 0;
  std::array<uint8_t, 32> id{};
  std::array<uint8_t, 32> pubkey{};
  std::string describe() const;
};

// What SearchIndex::search must answer for a filter and a limit.
struct ExpectedAnswer {
  Sort sort = Sort::Relevance;
  bool distinct_author = false;
  // Every match either source finds, in the answer's order, before
  // distinct authors and the cut.
  std::vector<ExpectedHit> order;
  // `order` with each author's first alone (with distinct authors) and the
  // index's first 10000 hits, cut to the limit.
  std::vector<ExpectedHit> answer;
};

// The answer for `filter` (a search with terms, no ids) and `limit`, by
// brute force: every stored event live at `now`, current, matching the
// filter and its words (the text test, or the names test for
// autocomplete). Those at or above the tail's start (the index's
// indexed_up_to, or the store's next_seq - 10000 when that is higher) are
// the tail, newest first; those below indexed_up_to are index hits;
// between the two, none. Relevance: the tail, then the index hits by the
// engine's score of the query the run builds (Query::explain on the current
// searcher) descending, ties created_at descending, id ascending. "new":
// all of them newest first, ties id ascending. The index gives at most
// 10000 of its hits, the first in that order: exact where every document
// the query matches passes the filter, and, for the collectors' choice at
// that cut, where it ends the answer (relevance, or no tail).
ExpectedAnswer expected_search(const SearchIndex& index, const Store& store, Txn& txn, const Filter& filter,
                               uint64_t limit, uint32_t now);

// The filter as the relay's checks hand a word search to the index: a plain
// search leaves out the kinds the index holds no text for (from `kinds`,
// or as hidden kinds without them).
Filter as_relay_checks(Filter filter, const std::vector<uint16_t>& excluded_kinds);

// Empty when `got` is the expected answer; else what differs and a listing
// of both. Where a group of equal keys (scores of index hits under
// relevance, created_at under "new") reaches past the limit, the
// collectors choose which of its members the answer holds: `got` must have
// the answer's keys, the answer's hits above its last group, and for that
// group members of the oracle's group (of authors not above it, with
// distinct authors) in the answer's order among themselves, every tail hit
// of the group ahead of the last of them included.
std::string compare_hits(const ExpectedAnswer& expected, const std::vector<uint64_t>& got);

}  // namespace test
}  // namespace kavro
