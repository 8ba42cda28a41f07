// A test store with its search index, which takes in what is stored only
// when told to, through the indexer thread: what is stored after stays in
// the unindexed tail.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/writer_thread.h"
#include "search_index/indexer.h"
#include "search_index/search_index.h"
#include "store/store.h"
#include "support/events.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/test_store.h"

namespace kavro {

struct IndexedStore {
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path() / "db");
  std::shared_ptr<SearchIndex> index;
  std::optional<IndexerState> state;
  // search_excluded_kinds: none unless a test names them.
  std::vector<uint16_t> excluded_kinds;

  // `derived`: the store's search and ranking side (none by default).
  explicit IndexedStore(std::shared_ptr<DerivedData> derived = nullptr, std::vector<uint16_t> excluded = {})
      : excluded_kinds(std::move(excluded)) {
    if (derived) StoreTestAccess::set_derived(*store, std::move(derived));
    open_index();
  }

  void open_index() {
    index.reset();
    state.reset();
    ActingWriter acting;
    OpenedSearchIndex opened = must(SearchIndex::open((dir.path() / "search").string(), excluded_kinds, *store));
    index = opened.index;
    state.emplace(std::move(opened.state));
  }

  // Stored in one transaction as of `at`; their seqs.
  std::vector<uint64_t> add_at(const std::vector<Bytes>& records, uint32_t at) {
    ActingWriter acting;
    return store_records(*store, records, at);
  }

  // Runs the indexer until it has everything stored, then stops it. Each
  // call commits another segment.
  void index_stored() {
    SearchIndexer ix{std::make_shared<SearchChannel>(), std::move(*state), 20, store, IndexerLimits{}};
    state.reset();
    std::unique_ptr<IndexerThread> thread = IndexerThread::start(std::move(ix));
    const uint64_t target = must(current_next_seq(*store));
    ASSERT_TRUE(test::eventually([&] { return index->indexed_up_to() >= target; }));
    thread->stop();
    thread.reset();
    open_index();
  }
};

}  // namespace kavro
