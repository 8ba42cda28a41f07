// Selecting a deletion's or an export's events by a word search, with the
// search index beside the store: a filter with a limit picks what a REQ's
// search run answers (the unindexed tail first under relevance, then the
// best scored), a filter without one every match, the same with the index
// or without it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unix_now.h"
#include "base/writer_thread.h"
#include "deletion/select/select.h"
#include "query/search_port.h"
#include "search_index/indexer.h"
#include "search_index/search_index.h"
#include "store/store.h"
#include "support/events.h"
#include "support/indexed_store.h"
#include "support/eventually.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/seq_members.h"
#include "support/test_store.h"

namespace kavro {
namespace {

const std::string kAlice = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kBob = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";

// A store and its index, kind 3 left out of the index's text; the index
// takes in what is stored only when told to.
struct Indexed : IndexedStore {
  const uint32_t now = unix_now();

  Indexed() : IndexedStore(nullptr, {3}) {}

  std::vector<uint64_t> add(const std::vector<Bytes>& records) { return add_at(records, now); }

  // What a REQ's search run answers for the filter as the relay checks it
  // (the kinds the index leaves out hidden, or taken out of its kinds), by
  // seq.
  std::vector<uint64_t> req(std::string_view json, uint64_t limit) {
    Filter f = filter_from_json(json);
    leave_out_textless_kinds(f, index->text_excluded_kinds());
    if (f.never) return {};
    auto txn = must(store->begin_read());
    std::vector<uint64_t> seqs;
    for (const SearchHit& h : must(index->search(*store, txn, f, limit, now))) seqs.push_back(h.seq);
    std::sort(seqs.begin(), seqs.end());
    return seqs;
  }
  std::vector<uint64_t> selected(std::string_view json, const SearchPort* search) {
    return members(must(select_events(*store, filter_from_json(json), search)));
  }
};

Bytes note(const std::string& author, uint32_t at, std::string content, uint16_t kind = 1) {
  return quick_record(author, kind, at, {}, std::move(content));
}

// The older notes say the word most, the newer ones in passing, so that the
// best scored and the newest differ; one newer note is stored after the last
// commit (the tail), and a kind the index leaves out holds the word too.
class SelectSearch : public testing::Test {
 protected:
  void SetUp() override {
    const uint32_t t = ix.now - 1000;
    strong = ix.add({note(kAlice, t, "lighthouse lighthouse lighthouse"), note(kBob, t + 1, "lighthouse lighthouse")});
    weak = ix.add({note(kAlice, t + 10, "a lighthouse somewhere along a long and winding coast road at night"),
                   note(kBob, t + 11, "we saw one lighthouse from the ferry but mostly fog and grey water"),
                   note(kBob, t + 12, "nothing about the coast at all")});
    ix.index_stored();
    tail = ix.add({note(kAlice, t + 20, "the lighthouse keeper's log, written late"),
                   note(kBob, t + 21, "lighthouse", 3)});
  }

  Indexed ix;
  std::vector<uint64_t> strong, weak, tail;
};

TEST_F(SelectSearch, AWordSearchWithALimitPicksWhatTheRequestsSearchRunAnswers) {
  const char* const filters[] = {
      R"({"search":"lighthouse","limit":3})",
      R"({"search":"lighthouse sort:new","limit":2})",
      R"({"search":"lighthouse","kinds":[1,3],"limit":4})",
      R"({"search":"lighthouse","limit":2,"authors":[")" "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798" R"("]})",
  };
  for (const char* json : filters) {
    SCOPED_TRACE(json);
    const uint64_t limit = filter_from_json(json).limit.value();
    EXPECT_EQ(ix.selected(json, ix.index.get()), ix.req(json, limit));
  }
  // Relevance takes the tail first, then the best scored: not the newest.
  const std::vector<uint64_t> want = {strong[0], strong[1], tail[0]};
  EXPECT_EQ(ix.selected(R"({"search":"lighthouse","limit":3})", ix.index.get()), want);
  EXPECT_NE(ix.selected(R"({"search":"lighthouse","limit":3})", nullptr), want)
      << "without the index the newest are picked";
}

TEST_F(SelectSearch, AWordSearchWithoutALimitTakesEveryMatchWithTheIndexOrWithout) {
  const std::vector<uint64_t> every = {strong[0], strong[1], weak[0], weak[1], tail[0], tail[1]};
  for (const SearchPort* search : {static_cast<const SearchPort*>(ix.index.get()), static_cast<const SearchPort*>(nullptr)}) {
    SCOPED_TRACE(search ? "with the index" : "without");
    EXPECT_EQ(ix.selected(R"({"search":"lighthouse"})", search), every);
    EXPECT_EQ(ix.selected(R"({"search":"lighthouse","kinds":[1]})", search), ix.req(R"({"search":"lighthouse","kinds":[1]})", 100));
  }
}

TEST_F(SelectSearch, ALimitedSearchForKindsTheIndexLeavesOutPicksNothing) {
  EXPECT_TRUE(ix.selected(R"({"search":"lighthouse","kinds":[3],"limit":5})", ix.index.get()).empty());
  EXPECT_EQ(ix.selected(R"({"search":"lighthouse","kinds":[3],"limit":5})", nullptr), std::vector<uint64_t>{tail[1]});
}

TEST_F(SelectSearch, AFilterTargetWithALimitIsFrozenThroughTheIndex) {
  const std::string json = R"({"search":"lighthouse","limit":3})";
  SpecTarget target = must(deletion_target_from_filter(*ix.store, filter_from_json(json), json, false, ix.index.get()));
  const auto* picked = std::get_if<SeqsTarget>(&target);
  ASSERT_NE(picked, nullptr);
  EXPECT_EQ(members(*picked->seqs), ix.req(json, 3));
}

}  // namespace
}  // namespace kavro
