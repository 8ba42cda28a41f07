/*
 * Checks search runs end to end against a real store and index on disk, mostly by comparing them
 * with a brute-force scan or with orders worked out by hand. Records go into the store first and
 * reach the index when the indexer is run, so what a test adds after that run forms the unindexed
 * tail. A search reads both parts and merges them, and the tests pin down order, limits,
 * duplicates and the statistics that tell which route was taken. Calls therefore follow a fixed
 * pattern: store, index, store again for a tail, then search. Some tests move the published seq or
 * commit index documents by hand to reach states the indexer does not leave behind.
 */
#include "search_index/search_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unix_now.h"
#include "base/writer_thread.h"
#include "filter/filter.h"
#include "record/record.h"
#include "search_index/indexer.h"
#include "search_index/search_index.h"
#include "store/store.h"
#include "support/events.h"
#include "support/eventually.h"
#include "support/query_oracle.h"
#include "support/rank_fixture.h"
#include "support/scratch_dir.h"
#include "support/search_checks.h"
#include "support/test_store.h"
#include <skarvel/document.h>

namespace kavro {
namespace {

using test::eventually;

const std::string kAlice = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string kBob = "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string kCarol = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

// A store with its search index; the index takes in what is stored when
// told to, through the indexer thread, and nothing else.
struct Fixture {
  // Members are built in this order and destroyed in reverse, so the directory exists before the
  // store opens in it and outlives the store and the index.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path() / "db");
  std::shared_ptr<SearchIndex> index;
  // Empty only while an indexer run owns the state: `index_stored()` moves it out and
  // `open_index()` puts a fresh one in.
  std::optional<IndexerState> state;
  // Read once, so record times, store times and the searches' own idea of the present all come
  // from the same value however long a test runs.
  const uint32_t now = unix_now();

  Fixture() { open_index(); }

  void open_index() {
    // The fixture lets go of the old index and state before the same directory is opened again.
    // Afterwards `index` points to a new object, so a searcher or a changed `next_seq` from before
    // does not carry over.
    index.reset();
    state.reset();
    ActingWriter acting;
    OpenedSearchIndex opened = must(SearchIndex::open((dir.path() / "search").string(), {}, *store));
    index = opened.index;
    state.emplace(std::move(opened.state));
  }

  // The returned seqs are in the order of the records given, which is why tests can name an event
  // by its position, as in `tail[1]`.
  std::vector<uint64_t> add(const std::vector<Bytes>& records) { return add_at(records, now); }
  // `at` is the time of storing, separate from the time each record carries. An earlier value lets
  // a test store an event whose expiration has passed by `now`.
  std::vector<uint64_t> add_at(const std::vector<Bytes>& records, uint32_t at) {
    ActingWriter acting;
    return store_records(*store, records, at);
  }

  // Runs the indexer until it has everything stored, then stops it: what is
  // stored later stays in the tail. Each call commits another segment.
  void index_stored() {
    SearchIndexer ix{std::make_shared<SearchChannel>(), std::move(*state), 20, store, IndexerLimits{}};
    // Moving from the optional's value leaves it engaged with a moved-from state, so it is emptied
    // explicitly.
    state.reset();
    std::unique_ptr<IndexerThread> thread = IndexerThread::start(std::move(ix));
    // The store's next seq is one past the last event stored, and `indexed_up_to()` is an
    // exclusive bound too. Reaching the target thus means that even the newest event has been
    // handled, including events that put nothing into the index.
    const uint64_t target = must(current_next_seq(*store));
    ASSERT_TRUE(eventually([&] { return index->indexed_up_to() >= target; }));
    // The thread was given the old state, so it is stopped and destroyed before `open_index()`
    // opens the same directory for a new one.
    thread->stop();
    thread.reset();
    open_index();
  }

  // Commits documents made by hand (shapes the indexer never makes).
  void commit_documents(std::vector<skarvel::IndexDocument> docs) {
    // The function returns void because gtest's ASSERT macros leave the enclosing function with a
    // plain return.
    for (auto& d : docs) ASSERT_TRUE(state->the_writer().add_document(std::move(d)).ok());
    // Set by hand because the documents went straight to the writer. Note that `next_seq` is not
    // touched here; a test that wants no tail has to move it itself.
    state->dirty = true;
    Status st = state->commit();
    ASSERT_TRUE(st.ok()) << st.error().one_line();
  }

  struct Answer {
    std::vector<uint64_t> seqs;
    SearchRunStats stats;
  };
  Answer search(const Filter& filter, uint64_t limit) {
    // A new read transaction for each call, so a search sees everything stored or unlinked before
    // it.
    auto txn = must(store->begin_read());
    Answer a;
    auto hits = run_search(*index, *store, txn, filter, limit, now, a.stats);
    // EXPECT rather than ASSERT, since the function returns a value. A failed search is recorded
    // as a test failure and yields an empty `seqs`.
    EXPECT_TRUE(hits.ok()) << hits.error().one_line();
    if (hits.ok())
      for (const SearchHit& h : *hits) a.seqs.push_back(h.seq);
    return a;
  }
  std::vector<uint64_t> seqs(std::string_view json, uint64_t limit) {
    return search(filter_from_json(json), limit).seqs;
  }

  // The brute-force answer, newest first.
  std::vector<uint64_t> oracle(std::string_view json, uint64_t limit) {
    // Uses the same `now` as `search()`. Because the result is always newest first, tests that
    // search by relevance sort both sides before comparing.
    auto txn = must(store->begin_read());
    return oracle_seqs(*store, txn, filter_from_json(json), limit, now);
  }
};

// `at` is the record's own time and says nothing about when it is stored, so a note a day old can
// still get the highest seq.
Bytes note(const std::string& author, uint32_t at, std::string content, TagList tags = {}, uint16_t kind = 1) {
  return quick_record(author, kind, at, std::move(tags), std::move(content));
}

// Works on a copy and keeps duplicates, so comparing two sorted lists still fails when an event is
// returned twice.
std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// ---- the tail ----

TEST(SearchRun, WordsOnlyTheTailHoldsAreFoundThereNewestFirst) {
  Fixture f;
  f.add({note(kAlice, f.now - 100, "an indexed note about apples")});
  f.index_stored();
  const std::vector<uint64_t> tail =
      f.add({note(kAlice, f.now - 50, "zebra crossing"), note(kBob, f.now - 10, "a zebra again"),
             note(kBob, f.now - 30, "zebra third"), note(kBob, f.now - 5, "no match here")});
  for (const char* json : {R"({"search":"zebra"})", R"({"search":"zebra sort:new"})"}) {
    SCOPED_TRACE(json);
    // Order follows the records' times, not their seqs: now - 10, now - 30, now - 50. The note at
    // now - 5 is the newest but lacks the word.
    EXPECT_EQ(f.seqs(json, 10), (std::vector<uint64_t>{tail[1], tail[2], tail[0]}));
    EXPECT_EQ(f.seqs(json, 10), f.oracle(json, 10));
  }
}

// Every note holds the word, so whatever is missing was dropped for its state. The second expired
// at now - 1 but was stored at now - 10, when that still lay ahead. The third and fourth share
// author, kind and `d` tag, so the newer replaces the older. With the fifth unlinked, the first
// and fourth remain.
TEST(SearchRun, TailSkipsExpiredReplacedAndUnlinkedEventsAndStaysWithinTenThousand) {
  Fixture f;
  const std::vector<uint64_t> s = f.add_at(
      {
          note(kAlice, f.now - 40, "walrus kept"),
          note(kAlice, f.now - 30, "walrus expired", {{"expiration", std::to_string(f.now - 1)}}),
          note(kAlice, f.now - 20, "walrus old version", {{"d", "x"}}, 30023),
          note(kAlice, f.now - 10, "walrus new version", {{"d", "x"}}, 30023),
          note(kAlice, f.now - 5, "walrus unlinked"),
      },
      f.now - 10);
  {
    ActingWriter acting;
    unlink_event(*f.store, s[4]);
  }
  // Opened after the unlink so that the scan sees it.
  auto txn = must(f.store->begin_read());
  auto hits = must(scan_unindexed_tail(*f.store, txn, filter_from_json(R"({"search":"walrus"})"), 0));
  std::vector<uint64_t> got;
  for (const SearchHit& h : hits) got.push_back(h.seq);
  EXPECT_EQ(got, (std::vector<uint64_t>{s[0], s[3]}));  // in seq order

  // Past the indexed-up-to seq nothing below it is read.
  auto above = must(scan_unindexed_tail(*f.store, txn, filter_from_json(R"({"search":"walrus"})"), s[1]));
  ASSERT_EQ(above.size(), 1u);
  EXPECT_EQ(above[0].seq, s[3]);
}

TEST(SearchRun, TailReachesNoDeeperThanTenThousandBelowTheStoresNextSeq) {
  Fixture f;
  std::vector<Bytes> records;
  // Five more notes than the tail may reach, all matching, so depth alone decides which are left
  // out.
  for (uint32_t i = 0; i < kTailDepth + 5; ++i) records.push_back(note(kAlice, f.now - 20000 + i, "okapi"));
  const std::vector<uint64_t> s = f.add(records);
  auto txn = must(f.store->begin_read());
  auto hits = must(scan_unindexed_tail(*f.store, txn, filter_from_json(R"({"search":"okapi"})"), 0));
  ASSERT_EQ(hits.size(), kTailDepth);
  // The window runs from next seq - `kTailDepth` up to but not including next seq. Passing 0 as
  // the indexed bound would otherwise admit the five oldest notes as well.
  EXPECT_EQ(hits.front().seq, must(current_next_seq(*f.store)) - kTailDepth);
  EXPECT_EQ(hits.back().seq, s.back());
}

TEST(SearchRun, AnEventBothTheTailAndTheIndexHoldIsReturnedOnce) {
  Fixture f;
  const std::vector<uint64_t> s =
      f.add({note(kAlice, f.now - 30, "heron one"), note(kBob, f.now - 20, "heron two heron"),
             note(kCarol, f.now - 10, "heron three")});
  f.index_stored();
  // The searcher already holds them, but the published seq lags: as between
  // a commit's reload and its publication.
  f.index->next_seq.store(s[0]);
  for (const char* json : {R"({"search":"heron"})", R"({"search":"heron sort:new"})"}) {
    SCOPED_TRACE(json);
    const std::vector<uint64_t> got = f.seqs(json, 10);
    // The limit of 10 leaves room for repeats: without merging by seq, the three events would come
    // back as six.
    EXPECT_EQ(sorted(got), sorted(s));
    EXPECT_EQ(sorted(got), sorted(f.oracle(json, 10)));
  }
}

TEST(SearchRun, DistinctAuthorsKeepTheTailsHitOfAnAuthorUnderRelevance) {
  Fixture f;
  // The indexed note scores higher and is newer; the tail's still wins.
  const std::vector<uint64_t> indexed = f.add(
      {note(kAlice, f.now - 10, "lynx lynx lynx"), note(kBob, f.now - 20, "lynx and a long tail of words here")});
  f.index_stored();
  const std::vector<uint64_t> tail = f.add({note(kAlice, f.now - 500, "one lynx among many other words today")});
  // Under relevance the tail comes before the index, so Alice's note from now - 500 is met first
  // and her indexed one is dropped as a second hit. With `sort:new` the times decide: now - 10 and
  // now - 20 are kept, and now - 500 falls out as Alice's second.
  EXPECT_EQ(f.seqs(R"({"search":"lynx distinct:author"})", 10), (std::vector<uint64_t>{tail[0], indexed[1]}));
  // Newest first, the index's newer note of the author wins.
  EXPECT_EQ(f.seqs(R"({"search":"lynx distinct:author sort:new"})", 10),
            (std::vector<uint64_t>{indexed[0], indexed[1]}));
}

TEST(SearchRun, RelevanceOrdersTheTailFirstThenTheIndexByScore) {
  Fixture f;
  const std::vector<uint64_t> indexed = f.add({note(kAlice, f.now - 30, "ibis here and some other words"),
                                               note(kBob, f.now - 40, "ibis ibis ibis"),
                                               note(kCarol, f.now - 20, "ibis ibis and some other words")});
  f.index_stored();
  const std::vector<uint64_t> tail = f.add({note(kAlice, f.now - 900, "ibis old"), note(kBob, f.now - 5, "ibis new")});
  // The tail is ordered by time among itself, now - 5 before now - 900. The indexed notes follow
  // by how much of their text is the word: three of three words, then two of six, then one of six.
  EXPECT_EQ(f.seqs(R"({"search":"ibis"})", 10),
            (std::vector<uint64_t>{tail[1], tail[0], indexed[1], indexed[2], indexed[0]}));
  // The tail uses up two of the three places, leaving one for the best-scoring indexed note.
  EXPECT_EQ(f.seqs(R"({"search":"ibis"})", 3), (std::vector<uint64_t>{tail[1], tail[0], indexed[1]}));
}

// Both the index and the tail hold a match, so an empty answer comes from the limit alone, and
// zero pages shows that the index was not read for it.
TEST(SearchRun, ALimitOfZeroGivesNothing) {
  Fixture f;
  f.add({note(kAlice, f.now - 30, "gecko")});
  f.index_stored();
  f.add({note(kAlice, f.now - 20, "gecko")});
  for (const char* json :
       {R"({"search":"gecko"})", R"({"search":"gecko sort:new"})", R"({"search":"gecko sort:top"})"}) {
    SCOPED_TRACE(json);
    Fixture::Answer a = f.search(filter_from_json(json), 0);
    EXPECT_TRUE(a.seqs.empty());
    EXPECT_EQ(a.stats.pages, 0u);
  }
}

TEST(SearchRun, CountMatchesCountsTheLiveDocumentsInTheWindowOverEverySegment) {
  Fixture f;
  const std::vector<uint64_t> first = f.add({note(kAlice, f.now - 900, "wren"), note(kAlice, f.now - 50, "wren")});
  f.index_stored();
  f.add({note(kBob, f.now - 40, "wren wren"), note(kBob, f.now - 30, "no bird"), note(kBob, f.now - 2000, "wren")});
  f.index_stored();
  // Removed from the index as the indexer removes: not counted.
  {
    // Deleted from the index only; the store still holds the event, so a count taken from the
    // records would differ.
    ASSERT_TRUE(f.state->delete_seqs(std::vector<uint64_t>{first[1]}).ok());
    Status st = f.state->commit();
    ASSERT_TRUE(st.ok()) << st.error().one_line();
  }
  // Taken after the commit, and from the current `index`, since each indexing run replaces that
  // object. The two runs should leave at least two segments, so the count has to be summed across
  // them.
  const std::shared_ptr<const skarvel::Searcher> searcher = f.index->reader.searcher();
  ASSERT_GE(searcher->num_segments(), 2u);
  struct Case {
    std::string json;
    uint64_t count;
  };
  // The live notes with "wren" are at now - 900, now - 40 and now - 2000, hence 3; the one that
  // repeats the word counts once. From now - 1000 on there are two, and up to now - 900 also two,
  // because the bound itself is included.
  for (const Case& c : std::vector<Case>{
           {R"({"search":"wren"})", 3},
           {R"({"search":"wren","since":)" + std::to_string(f.now - 1000) + "}", 2},
           {R"({"search":"wren","until":)" + std::to_string(f.now - 900) + "}", 2},
           {R"({"search":"bird"})", 1},
           {R"({"search":"owl"})", 0},
       }) {
    SCOPED_TRACE(c.json);
    const Filter filter = filter_from_json(c.json);
    // The time window comes back beside the query and is passed on separately, so counting with
    // the query alone would ignore `since` and `until`.
    const BuiltQuery built = build_query(QueryScope::of(*f.index), filter, *filter.search, true);
    auto n = count_matches(*f.index, *searcher, *built.query, built.window);
    ASSERT_TRUE(n.ok()) << n.error().one_line();
    EXPECT_EQ(*n, c.count);
  }
}

// ---- the store shortcut ----

TEST(SearchRun, NewestFirstOverACommonWordWalksTheStoreOnlyWhenThatWalkIsShort) {
  Fixture f;
  std::vector<Bytes> records;
  // Every note holds the word, so a walk from the newest event meets a match at once.
  for (uint32_t i = 0; i < 600; ++i) records.push_back(note(i % 2 ? kAlice : kBob, f.now - 9000 + i, "common word"));
  f.add(records);
  f.index_stored();
  const char* json = R"({"search":"common sort:new"})";
  Fixture::Answer a = f.search(filter_from_json(json), 1);
  EXPECT_TRUE(a.stats.shortcut);
  EXPECT_EQ(a.stats.pages, 0u);
  EXPECT_EQ(a.seqs, f.oracle(json, 1));
  // 600 / 1 x 500 > 600 at a limit of 2: the index answers.
  Fixture::Answer two = f.search(filter_from_json(json), 2);
  EXPECT_FALSE(two.stats.shortcut);
  EXPECT_EQ(two.seqs, f.oracle(json, 2));
  // Relevance never walks the store.
  EXPECT_FALSE(f.search(filter_from_json(R"({"search":"common"})"), 1).stats.shortcut);

  // Newer events with nothing searchable: not in the index, so the estimate
  // stays, but the walk must pass them all.
  records.clear();
  // The newest matching note is at now - 8401, so all of these lie in front of it. Being 100 more
  // than `kShortcutWalk`, they exhaust the walk before it finds anything, and the search has to
  // fall back to a page of the index with the same result.
  for (uint32_t i = 0; i < kShortcutWalk + 100; ++i) records.push_back(note(kBob, f.now - 5000 + i, "!!! ..."));
  f.add(records);
  f.index_stored();
  Fixture::Answer past = f.search(filter_from_json(json), 1);
  EXPECT_FALSE(past.stats.shortcut);
  EXPECT_EQ(past.stats.pages, 1u);
  EXPECT_EQ(past.seqs, a.seqs);
}

// ---- ranked sorts ----

TEST(SearchRun, ARankedSortRanksTheIndexAndTheTailTogetherAndDropsTheUnscored) {
  Fixture f;
  const std::vector<Bytes> indexed = {note(kAlice, f.now - 30, "crane one"), note(kBob, f.now - 20, "crane two"),
                                      note(kCarol, f.now - 10, "crane unscored")};
  const std::vector<uint64_t> s = f.add(indexed);
  f.index_stored();
  const std::vector<Bytes> late = {note(kAlice, f.now - 5, "crane late")};
  const std::vector<uint64_t> tail = f.add(late);
  // Scores are stored under the event's 32-byte id, not its seq, so the ids are copied out of the
  // records.
  auto id_of = [](const Bytes& record) {
    std::array<uint8_t, 32> id;
    std::copy_n(view_of(record).id(), 32, id.begin());
    return id;
  };
  {
    ActingWriter acting;
    // Written after the indexing run, so the ranking cannot come from anything the indexer stored.
    // Carol's note gets no score on purpose.
    put_scores(*f.store, {{id_of(indexed[0]), score_record(5)},
                          {id_of(indexed[1]), score_record(9)},
                          {id_of(late[0]), score_record(7)}});
  }
  Fixture::Answer a = f.search(filter_from_json(R"({"search":"crane sort:top"})"), 10);
  EXPECT_FALSE(a.stats.shortcut);
  // Scores 9, 7 and 5, with the tail's note placed between the two indexed ones; the unscored note
  // is missing although it matches.
  EXPECT_EQ(a.seqs, (std::vector<uint64_t>{s[1], tail[0], s[0]}));
  // Alice has two scored notes, 7 in the tail and 5 in the index, and keeps the higher one.
  EXPECT_EQ(f.seqs(R"({"search":"crane sort:top distinct:author"})", 10), (std::vector<uint64_t>{s[1], tail[0]}));
  EXPECT_EQ(f.seqs(R"({"search":"crane sort:top"})", 2), (std::vector<uint64_t>{s[1], tail[0]}));
}

// ---- kinds ----

TEST(SearchRun, KindsAreTestedPerHitFromHalfTheDocumentsOnAndAgreeWithTheQueryRoute) {
  Fixture f;
  std::vector<Bytes> records;
  // Together with the notes below this makes 21 documents: 12 of kind 1, 8 of kind 7 and one of
  // kind 0. Half is 10.5, so kind 1 lies above it and kind 7 below.
  for (uint32_t i = 0; i < 12; ++i) records.push_back(note(i % 3 ? kAlice : kBob, f.now - 100 + i, "otter", {}, 1));
  for (uint32_t i = 0; i < 8; ++i) records.push_back(note(kCarol, f.now - 200 + i, "otter", {}, 7));
  records.push_back(note(kCarol, f.now - 300, R"({"name":"otter fan"})", {}, 0));
  f.add(records);
  f.index_stored();
  struct Case {
    const char* json;
    bool per_hit;
  };
  // Kinds 1 and 7 together cover 20 of 21 and are tested per hit. Kind 0 covers one document and
  // would fall under the half rule, yet it is tested per hit as well, because a search for
  // profiles alone takes its own route.
  for (const Case& c : std::vector<Case>{
           {R"({"search":"otter","kinds":[1]})", true},       // 12 of 21
           {R"({"search":"otter","kinds":[7]})", false},      // 8 of 21
           {R"({"search":"otter","kinds":[1,7]})", true},
           {R"({"search":"otter sort:new","kinds":[7]})", false},
           {R"({"search":"otter sort:new","kinds":[1]})", true},
           {R"({"search":"otter","kinds":[0]})", true},  // an autocomplete of profiles
       }) {
    SCOPED_TRACE(c.json);
    Fixture::Answer a = f.search(filter_from_json(c.json), 50);
    EXPECT_EQ(a.stats.kinds_per_hit, c.per_hit);
    // The limit of 50 exceeds all 21 documents, so both sides hold the full set of matches and
    // only the order can differ.
    EXPECT_EQ(sorted(a.seqs), sorted(f.oracle(c.json, 50)));
  }
}

// ---- time bounds ----

TEST(SearchRun, SinceAndUntilAdmitEventsAtTheBoundsInTheIndexAndTheTail) {
  Fixture f;
  const uint32_t since = f.now - 1000, until = f.now - 500;
  auto around = [&](const std::string& author) {
    std::vector<Bytes> r;
    // Six times around the two bounds, of which the four from `since` to `until` inclusive should
    // be admitted. With Alice's set in the index and Bob's in the tail, that makes the 8 expected
    // below.
    for (uint32_t at : {since - 1, since, since + 1, until - 1, until, until + 1})
      r.push_back(note(author, at, "puffin " + std::to_string(at)));
    return r;
  };
  f.add(around(kAlice));
  f.index_stored();
  f.add(around(kBob));
  // Ends with the closing brace that the raw strings below leave out.
  const std::string window = ",\"since\":" + std::to_string(since) + ",\"until\":" + std::to_string(until) + "}";
  for (const std::string& json :
       {R"({"search":"puffin")" + window, R"({"search":"puffin sort:new")" + window}) {
    SCOPED_TRACE(json);
    const std::vector<uint64_t> got = f.seqs(json, 50);
    EXPECT_EQ(got.size(), 8u);
    EXPECT_EQ(sorted(got), sorted(f.oracle(json, 50)));
  }
}

// The window only narrows the candidates: whatever created_at the index
// holds (or lacks, where a segment has no such column), the record decides.
TEST(SearchRun, TheRecordsDecideSinceAndUntilWhateverTheIndexHolds) {
  Fixture f;
  const std::vector<uint64_t> s =
      f.add({note(kAlice, f.now - 5000, "tern outside"), note(kAlice, f.now - 700, "tern inside")});
  std::vector<skarvel::IndexDocument> docs;
  // Both documents claim now - 700, although the first record is really from now - 5000. The
  // index's window therefore lets both through, and only the check against the record can reject
  // the first.
  for (uint64_t seq : s) {
    skarvel::IndexDocument d;
    ASSERT_TRUE(d.add_u64(f.index->fields.seq, seq).ok());
    ASSERT_TRUE(d.add_u64(f.index->fields.kind, 1).ok());
    ASSERT_TRUE(d.add_u64(f.index->fields.created_at, f.now - 700).ok());
    ASSERT_TRUE(d.add_text(f.index->fields.text, "tern").ok());
    docs.push_back(std::move(d));
  }
  f.commit_documents(std::move(docs));
  // Otherwise the tail scan would find the right note in the store by itself, and the answer would
  // not depend on the index.
  f.index->next_seq.store(must(current_next_seq(*f.store)));  // no tail
  const std::string since = std::to_string(f.now - 1000);
  for (const std::string& json :
       {R"({"search":"tern","since":)" + since + "}", R"({"search":"tern sort:new","since":)" + since + "}"}) {
    SCOPED_TRACE(json);
    Fixture::Answer a = f.search(filter_from_json(json), 10);
    // Two documents looked at and one returned shows that the rejection happened after the index
    // had offered both.
    EXPECT_EQ(a.stats.documents, 2u);
    EXPECT_EQ(a.seqs, (std::vector<uint64_t>{s[1]}));
  }
}

// ---- pages ----

// Old events stored late sit in the tail; they count toward the limit only
// once the index's pages have gone past their time.
TEST(SearchRun, NewestFirstKeepsPagingPastOldTailEventsWhileNewerIndexedOnesRemain) {
  Fixture f;
  std::vector<Bytes> records;
  // Newer live notes, behind a first page of notes removed since indexing.
  for (uint32_t i = 0; i < 10; ++i) records.push_back(note(kAlice, f.now - 200 + i, "mole live"));
  // Newer than the live notes and more than one page of 32, so the first page holds nothing but
  // removed notes. The second reaches the remaining 8 and then the live ones.
  for (uint32_t i = 0; i < 40; ++i) records.push_back(note(kBob, f.now - 100 + i, "mole gone"));
  const std::vector<uint64_t> s = f.add(records);
  f.index_stored();
  {
    ActingWriter acting;
    // Unlinked in the store only; the index still lists them, and each is dropped when its record
    // is looked up.
    for (size_t i = 10; i < s.size(); ++i) unlink_event(*f.store, s[i]);
  }
  // Five old notes for a limit of five: counted straight away they would fill the answer, and the
  // search would stop before reaching the newer live notes.
  f.add({note(kCarol, f.now - 90000, "mole imported"), note(kCarol, f.now - 90001, "mole imported"),
         note(kCarol, f.now - 90002, "mole imported"), note(kCarol, f.now - 90003, "mole imported"),
         note(kCarol, f.now - 90004, "mole imported")});
  const char* json = R"({"search":"mole sort:new"})";
  Fixture::Answer a = f.search(filter_from_json(json), 5);
  EXPECT_EQ(a.seqs, f.oracle(json, 5));
  EXPECT_EQ(a.seqs, (std::vector<uint64_t>{s[9], s[8], s[7], s[6], s[5]}));
  EXPECT_EQ(a.stats.pages, 2u);
}

TEST(SearchRun, NoRunLooksAtMoreThanTenThousandIndexDocuments) {
  Fixture f;
  std::vector<Bytes> records;
  // These match the word but not the tag, and there are more of them than one run may look at.
  for (uint32_t i = 0; i < kMaxSearchDocs + 100; ++i) records.push_back(note(kAlice, f.now - 20000 + i, "vole"));
  // Matching the word but for the tag, and scoring lowest (longest).
  for (uint32_t i = 0; i < 20; ++i)
    records.push_back(note(kBob, f.now - 30000 + i, "vole among a great many other words that lower its score",
                           {{"t", "rare"}}));
  f.add(records);
  f.index_stored();
  Fixture::Answer a = f.search(filter_from_json(R"({"search":"vole","#t":["rare"]})"), 10);
  // Empty although 20 notes do match: they score below all the others, so the ceiling is reached
  // before their turn.
  EXPECT_TRUE(a.seqs.empty());
  EXPECT_EQ(a.stats.documents, kMaxSearchDocs);
  // 32, 64, ... doubling, the last page cut to the ceiling.
  EXPECT_EQ(a.stats.pages, 9u);
}

TEST(SearchRun, DocumentsWithoutASeqAreSkipped) {
  Fixture f;
  const std::vector<uint64_t> s = f.add({note(kAlice, f.now - 100, "badger")});
  f.index_stored();
  // Has every field but the seq. With the word three times and a time of `now` it would come first
  // under either sort, and its kind passes the `kinds` filter, so only the missing seq can keep it
  // out.
  skarvel::IndexDocument d;
  ASSERT_TRUE(d.add_u64(f.index->fields.kind, 1).ok());
  ASSERT_TRUE(d.add_u64(f.index->fields.created_at, f.now).ok());
  ASSERT_TRUE(d.add_text(f.index->fields.text, "badger badger badger").ok());
  std::vector<skarvel::IndexDocument> docs;
  docs.push_back(std::move(d));
  f.commit_documents(std::move(docs));
  for (const char* json : {R"({"search":"badger"})", R"({"search":"badger sort:new"})",
                           R"({"search":"badger","kinds":[1]})"}) {
    SCOPED_TRACE(json);
    EXPECT_EQ(f.seqs(json, 10), s);
  }
}

}  // namespace
}  // namespace kavro
