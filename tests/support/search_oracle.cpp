/*
 * Runs a store, its writer and its search indexer together, and works out by brute force what a
 * search over them must return. Records go through the writer or straight into the store; writer
 * and indexer share one channel, and waiting compares the index's progress with the store's next
 * seq. A hold blocks the indexer at a fail point before its commit, which leaves later records in
 * the unindexed tail. The expected answer joins that tail with the index hits, and the comparison
 * accepts a different choice among equal keys only in the answer's last group. Start the indexer
 * before holding the index.
 */
#include "support/search_oracle.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "base/fail_point.h"
#include "base/text.h"
#include "base/writer_thread.h"
#include "deletion/purge/purge.h"
#include "search_index/indexer.h"
#include "search_index/query_build.h"
#include "search_index/search_index.h"
#include "search_index/search_run.h"
#include "store/store.h"
#include "support/events.h"
#include "support/eventually.h"
#include "support/query_oracle.h"
#include "support/test_store.h"
#include "tables/tables.h"
#include <skarvel/searcher.h>
#include <skarvel/segment_view.h>

namespace kavro::test {

// ---- the hold ----

IndexerCommitHold::IndexerCommitHold() {
  // Set before the hook is installed, so that a commit reaching the hook finds the hold and
  // doesn't slip past it.
  active_.store(this);
  fail_point_hook().store(&hook);
}

IndexerCommitHold::~IndexerCommitHold() {
  fail_point_hook().store(nullptr);
  // Cleared before the wait on `inside_`. A thread that enters the hook after that wait has seen 0
  // reads null here and leaves; one that got the pointer earlier is already counted, so the mutex
  // and condition variable outlive its use of them.
  active_.store(nullptr);
  release();
  while (inside_.load() != 0) std::this_thread::yield();
}

void IndexerCommitHold::release() {
  std::lock_guard lock(mu_);
  // Stays set, so later commits pass through this hold without waiting.
  released_ = true;
  cv_.notify_all();
}

// `held_` isn't cleared either: once a commit has arrived this returns true at once, even after
// the release.
bool IndexerCommitHold::wait_held() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
}

int IndexerCommitHold::hook(const char* where) {
  if (std::string_view(where) != "search_index.before_commit") return 0;
  // Counted before active_ is read: the destructor waits for it to drop.
  inside_.fetch_add(1);
  if (IndexerCommitHold* h = active_.load()) h->hold();
  inside_.fetch_sub(1);
  return 0;
}

void IndexerCommitHold::hold() {
  std::unique_lock lock(mu_);
  held_ = true;
  // The same condition variable serves `wait_held` and the wait below, each with its own
  // predicate.
  cv_.notify_all();
  cv_.wait(lock, [&] { return released_; });
}

// ---- the store and its feeds ----

struct SearchedStore::PendingState {
  // Defined here so that the header needs no indexer types. The destructor of `SearchedStore` must
  // stay in this file too, where the type is complete.
  IndexerState state;
};

SearchedStore::SearchedStore(std::vector<uint16_t> excluded_kinds)
    : store(open_test_store(dir.path() / "db")),
      channel_(std::make_shared<SearchChannel>()),
      excluded_(std::move(excluded_kinds)) {
  ActingWriter acting;
  OpenedSearchIndex opened = must(SearchIndex::open((dir.path() / "search").string(), excluded_, *store));
  index = opened.index;
  pending_ = std::make_unique<PendingState>(PendingState{std::move(opened.state)});
}

SearchedStore::~SearchedStore() {
  // The hold goes first: a commit still waiting in the hook would keep the indexer's thread
  // blocked while it is being stopped.
  hold_.reset();
  if (writer_) Writer::stop(*writer_, join_);
  if (indexer_) indexer_->stop();
}

std::vector<uint64_t> SearchedStore::store_direct(const std::vector<Bytes>& records, uint32_t at) {
  EXPECT_FALSE(writer_) << "the writer thread owns the store's writes";
  ActingWriter acting;
  return store_records(*store, records, at);
}

void SearchedStore::start_writer() {
  auto [writer, requests] = Writer::channel(store);
  WriterContext ctx;
  ctx.store = store;
  ctx.requests = std::move(requests);
  // The channel the indexer is also given, which links the two threads.
  ctx.search.emplace(channel_);
  ctx.purge = must(Purge::create(*store, store, true));
  ASSERT_TRUE(Writer::start(std::move(ctx), join_));
  // Set only once the thread has started, so the destructor doesn't stop a writer that never ran.
  writer_.emplace(std::move(writer));
}

uint64_t SearchedStore::publish(const Bytes& record) {
  WriteResult r = send_to_writer(*writer_, std::make_shared<const std::string>(record));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return 0;
  return r->code == InsertOutcome::stored ? r->seq : 0;
}

std::vector<uint64_t> SearchedStore::publish_all(const std::vector<Bytes>& records) {
  std::vector<OneShotReceiver<WriteResult>> answers;
  answers.reserve(records.size());
  // Everything is submitted before the first wait, which is what lets the writer batch. The
  // answers are then read in submission order, and a failed one adds 0, so `seqs[i]` belongs to
  // `records[i]`.
  for (const Bytes& r : records) answers.push_back(writer_->submit_and_wait(std::make_shared<const std::string>(r)));
  std::vector<uint64_t> seqs;
  for (auto& a : answers) {
    std::optional<WriteResult> got = a.wait();
    EXPECT_TRUE(got && got->ok() && (*got)->code == InsertOutcome::stored);
    seqs.push_back(got && got->ok() ? (*got)->seq : 0);
  }
  return seqs;
}

void SearchedStore::start_indexer() {
  IndexerLimits limits;
  limits.first_retry = std::chrono::milliseconds(10);
  limits.last_retry = std::chrono::milliseconds(40);
  // Takes the state that opening the index left in `pending_`, so this can be called only once per
  // store.
  SearchIndexer ix{channel_, std::move(pending_->state), 20, store, limits};
  pending_.reset();
  indexer_ = IndexerThread::start(std::move(ix));
  ASSERT_TRUE(wait_indexed());
}

uint64_t SearchedStore::next_seq() const { return must(current_next_seq(*store)); }

bool SearchedStore::wait_indexed() const {
  // `indexed_up_to` is an exclusive bound: with a next seq of 101 the wait ends at 101, when seqs
  // up to 100 are in. The next seq is read anew at each poll, so records stored meanwhile extend
  // the wait.
  return eventually([&] { return index->indexed_up_to() >= next_seq(); }, std::chrono::seconds(30));
}

void SearchedStore::hold_index() {
  // Catching up first makes the tail start with the next record published.
  ASSERT_TRUE(wait_indexed());
  hold_ = std::make_unique<IndexerCommitHold>();
}

void SearchedStore::release_index() {
  hold_.reset();
  ASSERT_TRUE(wait_indexed());
}

// ---- the oracle ----

std::string ExpectedHit::describe() const {
  return fmt::format("seq {} at {}{}", seq, created_at, tail ? " (tail)" : fmt::format(" score {}", score));
}

namespace {

// Where each live document of the searcher is, by its seq.
std::map<uint64_t, skarvel::DocAddress> doc_addresses(const skarvel::Searcher& searcher) {
  std::map<uint64_t, skarvel::DocAddress> out;
  for (uint32_t ord = 0; ord < searcher.num_segments(); ++ord) {
    const skarvel::SegmentView& seg = searcher.segment(ord);
    auto column = seg.fast_field_u64(std::string(kSeqField));
    if (!column.ok() || !*column) continue;
    const skarvel::AliveBitSet* alive = seg.alive_bitset();
    for (uint32_t doc = 0; doc < seg.max_doc(); ++doc) {
      if (alive && !alive->contains(doc)) continue;
      skarvel::ValueRows rows = (*column)->value_rows(doc);
      // `emplace` keeps the first address when a seq has several live documents. An empty row
      // range means the document has no seq.
      if (rows.start < rows.end) out.emplace((*column)->value(rows.start), skarvel::DocAddress{ord, doc});
    }
  }
  return out;
}

bool newest_first(const ExpectedHit& a, const ExpectedHit& b) {
  // The times are swapped between the sides and the ids are not: of times 200 and 100 the 200
  // comes first, and at equal times the smaller id does.
  return std::tie(b.created_at, a.id) < std::tie(a.created_at, b.id);
}

// What the answer's order sorts by first, and where the collectors choose
// among equals: the score of an index hit under relevance (a tail hit is a
// group of its own), created_at under "new".
using GroupKey = std::tuple<uint64_t, float>;
GroupKey group_key(const ExpectedHit& h, Sort sort) {
  if (sort != Sort::Relevance) return {h.created_at, 0.0f};
  // The added 1 keeps a tail key apart from the index hits' 0, even for seq 0: tail seq 41 gives
  // {42, 0}, an index hit scoring 1.5 gives {0, 1.5}.
  return h.tail ? GroupKey{h.seq + 1, 0.0f} : GroupKey{0, h.score};
}

}  // namespace

ExpectedAnswer expected_search(const SearchIndex& index, const Store& store, Txn& txn, const Filter& filter,
                               uint64_t limit, uint32_t now) {
  const Search& search = *filter.search;
  const uint64_t up_to = index.indexed_up_to();
  auto stored_next = must(txn.get(store.tables.meta, meta_key::next_seq));
  const uint64_t next = stored_next ? read_u64be(*stored_next).value_or(0) : 0;
  // With a depth of 10000, a next seq of 12000 and an index up to 500, the tail starts at 2000 and
  // seqs 500 to 1999 are in neither source. The comparison before the subtraction keeps a small
  // next seq from wrapping round.
  const uint64_t tail_start = std::max(up_to, next > kTailDepth ? next - kTailDepth : 0);

  std::vector<ExpectedHit> tail, indexed;
  for (uint64_t seq : oracle_seqs(store, txn, filter, UINT64_MAX, now)) {
    if (seq >= up_to && seq < tail_start) continue;  // found by neither source until the index catches up
    std::optional<RecordView> view = must(store.live_record_at(txn, seq, now));
    if (!view) continue;
    ExpectedHit h;
    h.seq = seq;
    h.tail = seq >= tail_start;
    h.created_at = view->created_at();
    std::memcpy(h.id.data(), view->id(), 32);
    std::memcpy(h.pubkey.data(), view->pubkey(), 32);
    (h.tail ? tail : indexed).push_back(h);
  }

  std::sort(tail.begin(), tail.end(), newest_first);
  if (search.sort == Sort::Relevance) {
    // The query the run scores: its words' clauses score, the others 0.
    std::shared_ptr<const skarvel::Searcher> searcher = index.reader.searcher();
    // Addresses hold segment ordinals of this searcher, so `explain` below must be given the same
    // one.
    const std::map<uint64_t, skarvel::DocAddress> docs = doc_addresses(*searcher);
    const BuiltQuery built = build_query(QueryScope::of(index), filter, search, false);
    for (ExpectedHit& h : indexed) {
      auto at = docs.find(h.seq);
      if (at == docs.end()) {
        // The hit stays in the list with score 0, so the comparison still runs after the failure
        // is recorded.
        ADD_FAILURE() << "the index lacks the match " << h.seq << " below " << up_to;
        continue;
      }
      auto explained = built.query->explain(*searcher, at->second);
      if (!explained.ok()) {
        ADD_FAILURE() << "explain " << h.seq << ": " << explained.error().to_string();
        continue;
      }
      h.score = explained->value();
    }
    std::sort(indexed.begin(), indexed.end(), [](const ExpectedHit& a, const ExpectedHit& b) {
      if (a.score != b.score) return a.score > b.score;
      return newest_first(a, b);
    });
  } else {
    std::sort(indexed.begin(), indexed.end(), newest_first);
  }
  ExpectedAnswer out;
  out.sort = search.sort;
  out.distinct_author = search.distinct_author;
  out.order = std::move(tail);
  out.order.insert(out.order.end(), indexed.begin(), indexed.end());
  // Under "new" the tail has no precedence, so the two sorted lists are merged into one by time.
  if (search.sort != Sort::Relevance) std::stable_sort(out.order.begin(), out.order.end(), newest_first);

  std::set<std::array<uint8_t, 32>> authors;
  uint64_t from_index = 0;
  for (const ExpectedHit& h : out.order) {
    if (out.answer.size() >= limit) break;
    // Counted before the author check, so a repeated author's hit still uses up a place. It skips
    // rather than stops, because under "new" tail hits can follow the index hits that are cut.
    if (!h.tail && ++from_index > kMaxSearchDocs) continue;
    if (search.distinct_author && !authors.insert(h.pubkey).second) continue;
    out.answer.push_back(h);
  }
  return out;
}

Filter as_relay_checks(Filter filter, const std::vector<uint16_t>& excluded_kinds) {
  if (!filter.search || filter.search->autocomplete) return filter;
  if (filter.search->terms.empty() && filter.search->excluded.empty()) return filter;
  // The binary search needs `excluded_kinds` sorted ascending.
  auto excluded = [&](uint16_t k) { return std::binary_search(excluded_kinds.begin(), excluded_kinds.end(), k); };
  if (filter.kinds) {
    std::erase_if(*filter.kinds, excluded);
    // With 3 and 30023 excluded, kinds {1, 3} become {1}, while {3} becomes empty and the filter
    // is marked as matching nothing.
    if (filter.kinds->empty()) filter.never = true;
  } else {
    filter.hidden_kinds.insert(filter.hidden_kinds.end(), excluded_kinds.begin(), excluded_kinds.end());
    std::sort(filter.hidden_kinds.begin(), filter.hidden_kinds.end());
    filter.hidden_kinds.erase(std::unique(filter.hidden_kinds.begin(), filter.hidden_kinds.end()),
                              filter.hidden_kinds.end());
  }
  return filter;
}

namespace {

// Why `got` isn't the answer, allowing the collectors' choice in the last
// group; empty when it is.
std::string tie_fault(const ExpectedAnswer& expected, const std::vector<uint64_t>& got) {
  const std::vector<ExpectedHit>& answer = expected.answer;
  if (got.size() != answer.size()) return "a different number of hits";
  if (got.empty()) return {};
  std::map<uint64_t, size_t> place;  // in expected.order
  for (size_t i = 0; i < expected.order.size(); ++i) place.emplace(expected.order[i].seq, i);
  // Only this group can reach past the limit, so it is the only one where another choice of
  // members is accepted.
  const GroupKey last = group_key(answer.back(), expected.sort);
  std::set<std::array<uint8_t, 32>> authors;
  std::set<uint64_t> seen;
  size_t previous = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    auto at = place.find(got[i]);
    if (at == place.end()) return fmt::format("entry {} (seq {}) matches nothing", i, got[i]);
    if (!seen.insert(got[i]).second) return fmt::format("entry {} (seq {}) repeats a hit", i, got[i]);
    const ExpectedHit& h = expected.order[at->second];
    if (expected.distinct_author && !authors.insert(h.pubkey).second)
      return fmt::format("entry {} (seq {}) repeats an author", i, got[i]);
    const GroupKey want = group_key(answer[i], expected.sort);
    if (group_key(h, expected.sort) != want) return fmt::format("entry {} (seq {}) has another key", i, got[i]);
    // Take scores 3, 2, 2, 2 for hits a, b, c, d and a limit of 3. The answer is a, b, c, but a,
    // c, d passes too: the keys agree and the places rise. a, d, c fails, since c's place is below
    // d's.
    if (want != last) {
      if (got[i] != answer[i].seq) return fmt::format("entry {} (seq {}) above the last group differs", i, got[i]);
    } else if (i > 0 && group_key(answer[i - 1], expected.sort) == last && at->second < previous) {
      return fmt::format("entry {} (seq {}) is out of order in the last group", i, got[i]);
    }
    previous = at->second;
  }
  // The tail is read whole: the collectors choose among index hits alone.
  for (size_t i = 0; i < previous; ++i) {
    const ExpectedHit& h = expected.order[i];
    // Matters under "new", where tail and index hits can share a time; under relevance a tail hit
    // is alone in its group. Hits behind the last one returned aren't asked for, nor those whose
    // author is already in the answer.
    if (h.tail && group_key(h, expected.sort) == last && !seen.contains(h.seq) &&
        !(expected.distinct_author && authors.contains(h.pubkey)))
      return fmt::format("the tail hit {} of the last group is missing", h.seq);
  }
  return {};
}

}  // namespace

std::string compare_hits(const ExpectedAnswer& expected, const std::vector<uint64_t>& got) {
  const std::vector<ExpectedHit>& answer = expected.answer;
  std::vector<uint64_t> want;
  for (const ExpectedHit& h : answer) want.push_back(h.seq);
  if (want == got) return {};
  // The lists differ here, which is still right if only the choice within the last group does.
  const std::string fault = tie_fault(expected, got);
  if (fault.empty()) return {};
  // From the first difference on, a screenful of each.
  size_t first = 0;
  while (first < want.size() && first < got.size() && want[first] == got[first]) ++first;
  constexpr size_t kShown = 40;
  std::string out = fmt::format("{}: {} expected, {} got, the same up to entry {}\nexpected from there:", fault,
                                want.size(), got.size(), first);
  // `first` can equal the shorter length: for 5, 7 expected and 5 got it is 1, so 7 is listed here
  // and nothing below.
  for (size_t i = first; i < answer.size() && i < first + kShown; ++i) out += "\n  " + answer[i].describe();
  out += "\ngot from there:";
  for (size_t i = first; i < got.size() && i < first + kShown; ++i) {
    // Searched in `order`, not `answer`, so a real match that the limit or a repeated author left
    // out is still described in full.
    auto it = std::find_if(expected.order.begin(), expected.order.end(),
                           [&](const ExpectedHit& h) { return h.seq == got[i]; });
    out += "\n  " + (it == expected.order.end() ? fmt::format("seq {} (not expected)", got[i]) : it->describe());
  }
  return out;
}

}  // namespace kavro::test
