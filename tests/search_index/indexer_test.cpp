/*
 * Runs a real store, its search index and the indexer's thread in a scratch directory, and checks
 * that the index ends up holding exactly the seqs the store calls indexable. Records reach the
 * store through the writer, which feeds the channel too, or directly, and then the test sends the
 * message itself or leaves the indexer to find them in the store. Errors come from a damaged
 * next_seq or a refused rename, restarts from stopping the thread and opening the index again.
 * Each start uses up the state its opening left, so the two go in pairs.
 */
#include "search_index/indexer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "deletion/purge/purge.h"
#include "log/log.h"
#include "record/record.h"
#include "search_index/catch_up.h"
#include "search_index/document.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "support/events.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/search_checks.h"
#include "support/stdout_tap.h"
#include "support/test_store.h"
#include "tables/tables.h"
#include "writer/writer.h"

namespace kavro {
namespace {

using test::eventually;

constexpr const char* kPubkey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";

// An exclusive bound: the index has caught up once its own next_seq reaches this value.
uint64_t store_next(const Store& store) { return must(current_next_seq(store)); }

// Notes of kind 1 don't replace one another, so each stays indexable until it is unlinked. Equal
// arguments are relied on to give equal bytes, as some tests build the same note once for the
// store and once for the message.
Bytes note(uint64_t created_at, std::string content, TagList tags = {}) {
  return quick_record(kPubkey, 1, created_at, std::move(tags), std::move(content));
}

// A store, its search index and (when started) the indexer thread on them.
struct Fixture {
  // Members are destroyed in reverse order, so the thread goes before the index, the channel and
  // the store, and the directory goes last.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path() / "db");
  // Some tests put a channel with a small bound here. They must do it before start(), which hands
  // the channel to the indexer.
  std::shared_ptr<SearchChannel> channel = std::make_shared<SearchChannel>();
  std::shared_ptr<SearchIndex> index;
  std::unique_ptr<IndexerThread> thread;

  // Opens in the body, when every member initialiser has run, because open_index() passes on
  // faults, which is declared further down.
  explicit Fixture(std::vector<uint16_t> excluded = {}) { open_index(std::move(excluded)); }

  // Every file step of the index and its writers goes through it.
  std::shared_ptr<skarvel::FaultPlan> faults = std::make_shared<skarvel::FaultPlan>();

  // Leaves the state, with the index writer in it, in pending_state for start() to take. The
  // returned value has the same index but an empty state, since the real one has been moved away.
  OpenedSearchIndex open_index(std::vector<uint16_t> excluded = {}) {
    // Opening can raise the store's next_seq, which is a store write, so it is done under an
    // ActingWriter like the other writes in these helpers.
    ActingWriter acting;
    OpenedSearchIndex opened =
        must(SearchIndex::open((dir.path() / "search").string(), std::move(excluded), *store, faults));
    index = opened.index;
    pending_state.emplace(std::move(opened.state));
    return OpenedSearchIndex{index, IndexerState{}};
  }

  // Moves the state out of pending_state, so an open_index() or restart() must come before each
  // call. commit_ms is the length of the window in which messages are gathered for one commit.
  void start(uint64_t commit_ms = 20, IndexerLimits limits = fast_limits()) {
    SearchIndexer ix{channel, std::move(*pending_state), commit_ms, store, limits};
    pending_state.reset();
    thread = IndexerThread::start(std::move(ix));
  }

  // Short waits between an error and the next writer, so a recovery takes milliseconds. The other
  // limits keep their defaults.
  static IndexerLimits fast_limits() {
    IndexerLimits l;
    l.first_retry = std::chrono::milliseconds(10);
    l.last_retry = std::chrono::milliseconds(40);
    return l;
  }

  // Stops the thread and opens the index again, as a restart does.
  void restart(std::vector<uint16_t> excluded = {}) {
    // The old thread and index must be gone before the index is opened again, because a living
    // index writer holds the lock and the open would fail. Some tests have stopped the thread
    // before they come here, so a second stop has to be harmless.
    thread->stop();
    thread.reset();
    channel = std::make_shared<SearchChannel>();
    index.reset();
    open_index(std::move(excluded));
  }

  // Tells the channel nothing: the indexer learns of these records from a message the test sends
  // or from its own look at the store. The seqs come back in the order of the records.
  std::vector<uint64_t> store_records_now(const std::vector<Bytes>& records) {
    ActingWriter acting;
    return store_records(*store, records, 1'700'000'000);
  }

  // Compares with the store as it is at the call, so more records can make it false again.
  // Removals don't move next_seq, so a test that waits for one has to watch the seq itself.
  bool caught_up() const { return index->indexed_up_to() >= store_next(*store); }

  // Every seq below the published next_seq that should be indexed is, once,
  // and nothing else is.
  void expect_indexed_equals_stored() const {
    // The bound is read before the index, so a commit in between could show seqs above it; callers
    // let the indexer settle first. Comparing lists rather than sets is what reveals a seq indexed
    // twice.
    const uint64_t upto = index->indexed_up_to();
    EXPECT_EQ(indexed_seqs(*index), indexable_seqs(*store, *index, upto)) << "below " << upto;
  }

  // Filled between an opening and start(), and empty while the thread owns the state. While filled
  // it keeps the index writer, and with it the lock.
  std::optional<IndexerState> pending_state;
};

// ---- cutting a catch-up ----

TEST(CatchUpChunk, CutsIntoChunksOf400000OnOneOrEightThreads) {
  // The ranges are half-open and follow one another without a gap from from to end, which is where
  // the next chunk would begin.
  struct Case {
    uint64_t from, target, end;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
  };
  // A chunk spans at most 400,000 seqs. Below 10,000 it stays one range; from there it is cut in
  // eight, each an eighth of the span rounded up, with the rest in the last. From 0 to 10,001 that
  // is 1,251 each: seven reach 8,757 and the last holds 1,244. The final case starts 3 below the
  // largest uint64_t, where adding 400,000 to the start would wrap.
  const std::vector<Case> cases = {
      {5, 5, 5, {}},
      {9, 4, 9, {}},  // a target behind next_seq never moves it back
      {0, 9'999, 9'999, {{0, 9'999}}},
      {1, 10'001, 10'001,
       {{1, 1'251}, {1'251, 2'501}, {2'501, 3'751}, {3'751, 5'001}, {5'001, 6'251}, {6'251, 7'501}, {7'501, 8'751},
        {8'751, 10'001}}},
      {0, 10'001, 10'001,
       {{0, 1'251}, {1'251, 2'502}, {2'502, 3'753}, {3'753, 5'004}, {5'004, 6'255}, {6'255, 7'506}, {7'506, 8'757},
        {8'757, 10'001}}},
      {0, 1'000'000, 400'000,
       {{0, 50'000}, {50'000, 100'000}, {100'000, 150'000}, {150'000, 200'000}, {200'000, 250'000},
        {250'000, 300'000}, {300'000, 350'000}, {350'000, 400'000}}},
      {800'000, 1'000'000, 1'000'000,
       {{800'000, 825'000}, {825'000, 850'000}, {850'000, 875'000}, {875'000, 900'000}, {900'000, 925'000},
        {925'000, 950'000}, {950'000, 975'000}, {975'000, 1'000'000}}},
      {std::numeric_limits<uint64_t>::max() - 3, std::numeric_limits<uint64_t>::max(),
       std::numeric_limits<uint64_t>::max(),
       {{std::numeric_limits<uint64_t>::max() - 3, std::numeric_limits<uint64_t>::max()}}},
  };
  for (const Case& c : cases) {
    CatchUpChunk chunk = next_chunk(c.from, c.target);
    EXPECT_EQ(chunk.end, c.end) << c.from << " to " << c.target;
    EXPECT_EQ(chunk.ranges, c.ranges) << c.from << " to " << c.target;
  }
  // 10,000 is the first range cut in eight: 1,250 each.
  CatchUpChunk even = next_chunk(0, 10'000);
  ASSERT_EQ(even.ranges.size(), 8u);
  for (const auto& [a, b] : even.ranges) EXPECT_EQ(b - a, 1'250u);
}

// ---- indexed equals stored ----

TEST(SearchIndexer, IndexesWhatTheWriterStoresAndDropsWhatItRemovesExpiresOrDeletes) {
  Fixture f({1063});
  WriterJoin join;
  auto [writer_end, requests] = Writer::channel(f.store);
  Writer writer = std::move(writer_end);
  {
    WriterContext ctx;
    ctx.store = f.store;
    ctx.requests = std::move(requests);
    // Connects the writer to the indexer: what it stores and removes goes out as messages on this
    // channel.
    ctx.search.emplace(f.channel);
    ctx.purge = must(Purge::create(*f.store, f.store, true));
    ASSERT_TRUE(Writer::start(std::move(ctx), join));
  }
  f.start(20);
  Author alice, bob;
  // Gives the record's seq, or 0 after a recorded failure. It uses EXPECT because ASSERT can't be
  // used in a function that returns a value.
  auto send = [&](Bytes record) {
    WriteResult r = send_to_writer(writer, std::make_shared<const std::string>(std::move(record)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->seq : 0;
  };
  // Taken from the real clock, because the expiry sweep measures the expiration tag, set to now +
  // 2, against the time of day.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  std::vector<uint64_t> notes;
  std::vector<Bytes> note_records;
  for (int i = 0; i < 30; ++i) {
    note_records.push_back(make_record(alice, 1, now - 100 + i, {}, "note " + std::to_string(i)));
    notes.push_back(send(note_records.back()));
  }
  // A profile replaced twice: only the last is searchable.
  send(make_record(alice, 0, now - 50, {}, R"({"name":"alice one"})"));
  send(make_record(alice, 0, now - 40, {}, R"({"name":"alice two"})"));
  const uint64_t profile = send(make_record(alice, 0, now - 30, {}, R"({"name":"alice three"})"));
  // An addressable event and its newer version.
  send(make_record(bob, 30023, now - 20, {{"d", "post"}}, "first draft"));
  const uint64_t draft = send(make_record(bob, 30023, now - 10, {{"d", "post"}}, "second draft"));
  // Old events stored late, an excluded kind, one with nothing searchable,
  // and facets.
  send(make_record(bob, 1, 1'000, {}, "from long ago"));
  send(make_record(bob, 1063, now, {}, "an excluded kind's text"));
  send(make_record(bob, 1, now, {}, "!!! ..."));
  send(make_record(bob, 1, now, {{"t", "nostr"}, {"t", "search"}}, "with hashtags"));
  // An event that expires in a moment.
  const uint64_t expiring = send(make_record(bob, 1, now, {{"expiration", std::to_string(now + 2)}}, "soon gone"));

  // The published next_seq also moves past seqs that get no document, such as the excluded kind's,
  // so this is reached although the index holds fewer documents than were sent.
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  f.expect_indexed_equals_stored();
  // The expiry sweep's removal reaches the index too.
  ASSERT_TRUE(eventually(
      [&] {
        std::vector<uint64_t> in = indexed_seqs(*f.index);
        // Relies on indexed_seqs() giving its seqs in ascending order.
        auto has = [&](uint64_t s) { return std::binary_search(in.begin(), in.end(), s); };
        return !has(expiring);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(50)));
  f.expect_indexed_equals_stored();
  std::vector<uint64_t> in = indexed_seqs(*f.index);
  EXPECT_TRUE(std::binary_search(in.begin(), in.end(), profile));
  EXPECT_TRUE(std::binary_search(in.begin(), in.end(), draft)) << "the addressable event's newer version";
  EXPECT_TRUE(std::binary_search(in.begin(), in.end(), notes[8]));
  // With the indexer idle, the next_seq in the last commit's payload and the published one must be
  // the same number.
  EXPECT_EQ(committed_next_seq(*f.index), f.index->indexed_up_to());

  // The writer goes first, so nothing new enters the channel while the indexer finishes what is
  // there.
  Writer::stop(writer, join);
  f.thread->stop();
}

// Helpers for the tests that feed the channel themselves.
SearchWork stored_work(uint64_t seq, const Bytes& record) {
  SearchWork w;
  // Copies the record, so the message doesn't depend on how long the caller keeps its own.
  w.stored.emplace_back(seq, std::make_shared<const std::string>(record));
  return w;
}

TEST(SearchIndexer, CatchesUpFromTheStoreSkippingUnlinkedAndSupersededRecords) {
  Fixture f;
  std::vector<Bytes> records;
  for (int i = 0; i < 50; ++i) records.push_back(note(1000 + i, "word " + std::to_string(i)));
  records.push_back(quick_record(kPubkey, 0, 10, {}, R"({"name":"old"})"));
  records.push_back(quick_record(kPubkey, 0, 20, {}, R"({"name":"new"})"));
  std::vector<uint64_t> seqs = f.store_records_now(records);
  // Unlinked before the start and without a message, so the indexer has to see from the store that
  // these two are gone.
  unlink_event(*f.store, seqs[4]);
  unlink_event(*f.store, seqs[40]);
  f.start();
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  f.expect_indexed_equals_stored();
  std::vector<uint64_t> in = indexed_seqs(*f.index);
  EXPECT_FALSE(std::binary_search(in.begin(), in.end(), seqs[4]));
  EXPECT_FALSE(std::binary_search(in.begin(), in.end(), seqs[40]));
  EXPECT_FALSE(std::binary_search(in.begin(), in.end(), seqs[50])) << "a superseded profile";
  // 50 notes less the 2 unlinked, plus the newer profile: 48 + 1.
  EXPECT_EQ(in.size(), 49u);

  // A message that carries an unlinked seq's record (its removal came
  // first, or a restart reads it again) doesn't index it either.
  std::vector<uint64_t> more = f.store_records_now({note(5000, "late one"), note(5001, "late two")});
  unlink_event(*f.store, more[0]);
  ASSERT_TRUE(f.channel->send(stored_work(more[0], note(5000, "late one"))));
  ASSERT_TRUE(f.channel->send(stored_work(more[1], note(5001, "late two"))));
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  f.expect_indexed_equals_stored();
  in = indexed_seqs(*f.index);
  EXPECT_FALSE(std::binary_search(in.begin(), in.end(), more[0]));
  EXPECT_TRUE(std::binary_search(in.begin(), in.end(), more[1]));
  f.thread->stop();
}

TEST(SearchIndexer, MessagesWithoutTheirRecordsAreCaughtUpFromTheStore) {
  Fixture f;
  // A bound below any record: every message goes without its records.
  f.channel = std::make_shared<SearchChannel>(1);
  WriterJoin join;
  auto [writer, requests] = Writer::channel(f.store);
  {
    WriterContext ctx;
    ctx.store = f.store;
    ctx.requests = std::move(requests);
    // Writer and indexer must share the channel with the small bound, so it was swapped in before
    // this line and before f.start().
    ctx.search.emplace(f.channel);
    ASSERT_TRUE(Writer::start(std::move(ctx), join));
  }
  // A long window, so only the records' gap before a later message or an
  // idle check can bring them in.
  f.start(200);
  Author a;
  std::vector<uint64_t> seqs;
  for (int i = 0; i < 40; ++i) {
    WriteResult r = send_to_writer(writer, std::make_shared<const std::string>(make_record(a, 1, 1000 + i, {}, "text")));
    ASSERT_TRUE(r.ok());
    seqs.push_back(r->seq);
    EXPECT_LE(f.channel->held_record_bytes(), 1u);
  }
  // Guards the test's own premise: had no message lost its records, nothing would have had to come
  // from the store.
  EXPECT_GT(f.channel->stripped(), 0u);
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  f.expect_indexed_equals_stored();
  // The writer's seqs in the order it gave them, so none is missing, doubled or extra.
  EXPECT_EQ(indexed_seqs(*f.index), seqs);
  Writer::stop(writer, join);
  f.thread->stop();
}

// ---- commit windows ----

TEST(SearchIndexer, AWindowCommitsAtItsDeadlineWhileMessagesKeepComing) {
  Fixture f;
  // 50 ms is meant to be far longer than the pause between two sends, so a window that each
  // message put off would not end while the sender runs.
  f.start(50);
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  // Read after the first catch-up, so a higher value later can come only from the sender's events.
  const uint64_t start = f.index->indexed_up_to();
  std::atomic<bool> done{false};
  std::atomic<bool> published_while_sending{false};
  std::thread sender([&] {
    // Events stored and sent without pause until the index shows one.
    for (int i = 0; !done.load(); ++i) {
      Bytes r = note(2000 + i, "busy " + std::to_string(i));
      // Stored before it is sent, since the indexer may look the seq up in the store as soon as
      // the message arrives.
      uint64_t seq = f.store_records_now({r})[0];
      (void)f.channel->send(stored_work(seq, r));
      if (f.index->indexed_up_to() > start) {
        published_while_sending = true;
        return;
      }
    }
  });
  // EXPECT and not ASSERT: returning here would destroy a thread that is still joinable, which
  // ends the process. Setting done below lets the sender finish if nothing was published.
  EXPECT_TRUE(eventually([&] { return published_while_sending.load(); }));
  done = true;
  sender.join();
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  f.expect_indexed_equals_stored();
  f.thread->stop();
}

TEST(SearchIndexer, CommitIntervalsOfZeroAndTheLargestDontAbort) {
  // 0 gives a deadline that has already come; the largest value would overflow if it were simply
  // added to the current time.
  for (uint64_t ms : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
    SCOPED_TRACE(ms);
    Fixture f;
    f.store_records_now({note(1, "before the start")});
    f.start(ms);
    ASSERT_TRUE(eventually([&] { return f.caught_up(); })) << "the initial catch-up commits at once";
    std::vector<uint64_t> seqs = f.store_records_now({note(2, "a message")});
    ASSERT_TRUE(f.channel->send(stored_work(seqs[0], note(2, "a message"))));
    if (ms == 0) {
      ASSERT_TRUE(eventually([&] { return f.caught_up(); })) << "each window commits at once";
    } else {
      // The window never ends by itself: stopping ends it with its commit.
      ASSERT_TRUE(eventually([&] { return f.channel->held_record_bytes() == 0; }));
    }
    // Stopping commits the window that is still open, so for both intervals the committed next_seq
    // must now equal the store's.
    f.thread->stop();
    EXPECT_EQ(committed_next_seq(*f.index), store_next(*f.store));
    f.expect_indexed_equals_stored();
  }
}

// ---- stopping ----

TEST(SearchIndexer, AStopMidCatchUpLeavesACommittedIndexThatResumes) {
  Fixture f;
  std::vector<Bytes> records;
  // 30,000 seqs make one chunk of eight ranges of 3,750 each, enough work for a stop to land in
  // the middle of it.
  for (int i = 0; i < 30'000; ++i) records.push_back(note(i, "stop word " + std::to_string(i % 100)));
  f.store_records_now(records);
  f.start();
  f.thread->stop();  // at once: somewhere in the first chunk, or before it
  // Whatever was committed is whole: each seq below its next_seq once.
  f.restart();
  const std::optional<uint64_t> committed = committed_next_seq(*f.index);
  // If the stop came before the first commit there is no committed next_seq; the bound is then 0
  // and the index must be empty.
  const uint64_t upto = committed.value_or(0);
  EXPECT_EQ(indexed_seqs(*f.index), indexable_seqs(*f.store, *f.index, upto));
  f.start();
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  f.expect_indexed_equals_stored();
  // What was committed before the stop must not be added a second time by the resumed run.
  EXPECT_EQ(indexed_seqs(*f.index).size(), 30'000u);
  f.thread->stop();
}

// ---- errors ----

void set_up_logging() {
  // A function static: the first test to get here installs the logger, and the stored result fails
  // every later caller too if that went wrong.
  static const bool once = log::setup("kavro_relay::search=info", false).ok();
  ASSERT_TRUE(once);
}

// Puts in the bytes as they come, so a test can store a value that doesn't decode as well as a
// proper u64be one.
void set_meta_next_seq(Store& store, std::string_view value) {
  ActingWriter acting;
  auto w = must(store.begin_write());
  ASSERT_TRUE(w.txn().put(store.tables.meta, meta_key::next_seq, value).ok());
  ASSERT_TRUE(w.commit().ok());
}

// Fails the indexer's idle checks with a damaged next_seq (refused, never
// read as 0), removes `seqs` while it waits for its next writer, and then
// mends the store.
void remove_while_failing(Fixture& f, const test::StdoutTap& tap, const std::vector<uint64_t>& seqs) {
  // Read before the damage, since afterwards it can't be read and the same value is needed to mend
  // the store.
  const uint64_t next = store_next(*f.store);
  set_meta_next_seq(*f.store, "bad");
  // Waiting for this line makes sure the removals meet an indexer that has already failed, not one
  // that could still apply them.
  ASSERT_TRUE(eventually([&] { return tap.text().find("the search indexer stopped: ") != std::string::npos; }));
  SearchWork removal;
  for (uint64_t s : seqs) {
    unlink_event(*f.store, s);
    removal.removed.push_back(s);
  }
  ASSERT_TRUE(f.channel->send(std::move(removal)));
  ASSERT_TRUE(eventually([&] { return f.channel->held_record_bytes() == 0; }));
  set_meta_next_seq(*f.store, u64be(next));
}

// Twenty notes stored and indexed by a started indexer; their seqs.
std::vector<uint64_t> twenty_indexed_notes(Fixture& f, IndexerLimits limits = Fixture::fast_limits()) {
  std::vector<Bytes> records;
  for (int i = 0; i < 20; ++i) records.push_back(note(i, "note " + std::to_string(i)));
  std::vector<uint64_t> seqs = f.store_records_now(records);
  f.start(10, limits);
  // The notes are committed and visible before the caller goes on, so a later removal has a
  // document to delete.
  EXPECT_TRUE(eventually([&] { return f.caught_up(); }));
  return seqs;
}

TEST(SearchIndexer, AnErrorIsLoggedAndIndexingResumesWithTheRemovalsKept) {
  set_up_logging();
  // Declared before the fixture and so destroyed after it: the tap still catches what the thread
  // logs as it ends.
  test::StdoutTap tap;
  tap.hold_reader();
  Fixture f;
  std::vector<uint64_t> seqs = twenty_indexed_notes(f);
  // Removals while it waits are kept for the next writer.
  remove_while_failing(f, tap, {seqs[2], seqs[9]});
  // caught_up() doesn't wait for removals, as they leave next_seq alone, so the two seqs are
  // watched instead.
  ASSERT_TRUE(eventually([&] {
    std::vector<uint64_t> in = indexed_seqs(*f.index);
    return !std::binary_search(in.begin(), in.end(), seqs[2]) && !std::binary_search(in.begin(), in.end(), seqs[9]);
  }));
  f.expect_indexed_equals_stored();
  EXPECT_EQ(indexed_seqs(*f.index).size(), 18u) << "nothing indexed twice";
  EXPECT_NE(tap.text().find("the search indexer resumed at"), std::string::npos);
  f.thread->stop();
}

TEST(SearchIndexer, MoreRemovalsThanItCanKeepRebuildTheIndexFromTheStore) {
  set_up_logging();
  test::StdoutTap tap;
  tap.hold_reader();
  Fixture f;
  IndexerLimits limits = Fixture::fast_limits();
  // Two can be kept and four are sent. Past the limit the list is given up, and a rebuild makes
  // good for it because the store no longer offers the unlinked records.
  limits.max_kept_removals = 2;
  std::vector<uint64_t> seqs = twenty_indexed_notes(f, limits);
  remove_while_failing(f, tap, {seqs[1], seqs[5], seqs[6], seqs[11]});
  ASSERT_TRUE(eventually([&] { return tap.text().find("rebuilding the search index from the database") != std::string::npos; }));
  // 20 less 4. The old index would pass the first condition while still holding documents of
  // removed events, so the count is needed too.
  ASSERT_TRUE(eventually([&] { return f.caught_up() && indexed_seqs(*f.index).size() == 16u; }));
  f.expect_indexed_equals_stored();
  f.thread->stop();
}

// Removals sent while the indexer waits for its next writer, then the end
// of the channel before that wait is over.
void close_while_failing(Fixture& f, const test::StdoutTap& tap, const std::vector<uint64_t>& removed) {
  remove_while_failing(f, tap, removed);
  // Callers use slow_retries(), so the wait has most of an hour left here: the end of the channel
  // has to wake the indexer, not the timer.
  f.channel->drop_senders();
  f.thread->stop();
}

// An indexer whose retry waits outlast the test.
IndexerLimits slow_retries() {
  // With an hour for the first wait and the last, no retry falls inside a test, and the removals
  // can be committed only by what the indexer does at its end.
  IndexerLimits l = Fixture::fast_limits();
  l.first_retry = std::chrono::hours(1);
  l.last_retry = std::chrono::hours(1);
  return l;
}

TEST(SearchIndexerEnd, RemovalsKeptThroughARetryWaitAreCommittedWhenTheChannelCloses) {
  set_up_logging();
  test::StdoutTap tap;
  tap.hold_reader();
  Fixture f;
  std::vector<uint64_t> seqs = twenty_indexed_notes(f, slow_retries());
  close_while_failing(f, tap, {seqs[3], seqs[12]});
  EXPECT_EQ(tap.text().find("the search indexer resumed at"), std::string::npos) << "it ended in its wait";
  f.restart();
  EXPECT_EQ(tap.text().find("rebuilding the search index at"), std::string::npos);
  // The indexer isn't started again before these checks, so no catch-up can hide a removal that
  // the ending thread lost.
  EXPECT_FALSE(holds(*f.index, seqs[3]));
  EXPECT_FALSE(holds(*f.index, seqs[12]));
  f.expect_indexed_equals_stored();
  EXPECT_EQ(indexed_seqs(*f.index).size(), 18u);
}

TEST(SearchIndexerEnd, TooManyKeptRemovalsAtTheEndLeaveAnEmptyIndexToCatchUp) {
  set_up_logging();
  test::StdoutTap tap;
  tap.hold_reader();
  Fixture f;
  IndexerLimits limits = slow_retries();
  // One can be kept and two are sent. With no retry to come, the index has to be emptied at the
  // end, or it would keep documents of unlinked events.
  limits.max_kept_removals = 1;
  std::vector<uint64_t> seqs = twenty_indexed_notes(f, limits);
  close_while_failing(f, tap, {seqs[0], seqs[7]});
  f.restart();
  // A committed 0 and not a missing payload: the emptied index was committed, so the open keeps it
  // and the next start reads the store from the beginning.
  EXPECT_EQ(committed_next_seq(*f.index), 0u);
  EXPECT_TRUE(indexed_seqs(*f.index).empty());
  f.start();
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  f.expect_indexed_equals_stored();
  EXPECT_EQ(indexed_seqs(*f.index).size(), 18u);
  f.thread->stop();
}

TEST(SearchIndexerEnd, ALastCommitThatFailsMarksTheIndexForARebuild) {
  set_up_logging();
  test::StdoutTap tap;
  tap.hold_reader();
  Fixture f;
  std::vector<uint64_t> seqs = twenty_indexed_notes(f, slow_retries());
  // The last commit's meta.json is refused; the mark's goes through.
  f.faults->fail_nth(skarvel::FaultKind::Rename, 1);
  close_while_failing(f, tap, {seqs[5]});
  EXPECT_EQ(f.faults->fired(skarvel::FaultKind::Rename), 1u);
  EXPECT_NE(tap.text().find("the search indexer could not commit the removals it kept"), std::string::npos);
  EXPECT_NE(tap.text().find("the search index is rebuilt at the next start"), std::string::npos);
  f.restart();
  // The removal was held in memory and is gone, while the last good payload still looks fit to
  // keep. The mark is what makes this open rebuild.
  EXPECT_NE(tap.text().find("rebuilding the search index at"), std::string::npos);
  f.start();
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  EXPECT_FALSE(holds(*f.index, seqs[5]));
  f.expect_indexed_equals_stored();
  EXPECT_EQ(indexed_seqs(*f.index).size(), 19u);
  f.thread->stop();
}

TEST(SearchIndexerEnd, RemovalsStillQueuedAtAStopReachTheIndex) {
  Fixture f;
  std::vector<uint64_t> seqs = twenty_indexed_notes(f);
  // A message far ahead keeps the indexer in a catch-up; the removals queue
  // behind it and the stop comes before the window takes them.
  std::vector<Bytes> records;
  for (int i = 0; i < 30'000; ++i) records.push_back(note(100 + i, "filler " + std::to_string(i % 50)));
  std::vector<uint64_t> more = f.store_records_now(records);
  // Only the last record is sent, which leaves a gap of 29,999 seqs that the indexer must first
  // read from the store.
  ASSERT_TRUE(f.channel->send(stored_work(more.back(), records.back())));
  SearchWork removal;
  for (uint64_t s : {seqs[1], seqs[17]}) {
    unlink_event(*f.store, s);
    removal.removed.push_back(s);
  }
  ASSERT_TRUE(f.channel->send(std::move(removal)));
  // restart() makes a new, empty channel, so removals still queued here have to reach the index
  // before the thread ends.
  f.thread->stop();
  f.restart();
  // Looked at before the new start, which would itself drop documents the store no longer has and
  // so hide a loss.
  EXPECT_FALSE(holds(*f.index, seqs[1]));
  EXPECT_FALSE(holds(*f.index, seqs[17]));
  f.start();
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  f.expect_indexed_equals_stored();
  EXPECT_EQ(indexed_seqs(*f.index).size(), 18u + 30'000u);
  f.thread->stop();
}

TEST(SearchIndexer, TwoFailingCommitsInARowLeaveNoDuplicateAndLoseNoRemoval) {
  set_up_logging();
  test::StdoutTap tap;
  tap.hold_reader();
  Fixture f;
  IndexerLimits limits;
  // Long enough for the test to arm the second fault before the retry.
  limits.first_retry = std::chrono::milliseconds(300);
  limits.last_retry = std::chrono::milliseconds(600);
  std::vector<uint64_t> seqs = twenty_indexed_notes(f, limits);
  auto remove = [&](uint64_t seq) {
    unlink_event(*f.store, seq);
    SearchWork w;
    w.removed.push_back(seq);
    ASSERT_TRUE(f.channel->send(std::move(w)));
  };
  auto add = [&](int i) {
    Bytes r = note(500 + i, "after the fault " + std::to_string(i));
    ASSERT_TRUE(f.channel->send(stored_work(f.store_records_now({r})[0], r)));
  };
  // Counting begins when the fault is armed, so 1 means the next rename. fired() keeps its total
  // instead, which is why the waits below look for 1 and then 2.
  f.faults->fail_nth(skarvel::FaultKind::Rename, 1);
  add(0);
  remove(seqs[3]);
  // The first fault must have fired before the second is armed, so that they hit two separate
  // commits.
  ASSERT_TRUE(eventually([&] { return f.faults->fired(skarvel::FaultKind::Rename) == 1; }));
  f.faults->fail_nth(skarvel::FaultKind::Rename, 1);
  add(1);
  remove(seqs[11]);
  ASSERT_TRUE(eventually([&] { return f.faults->fired(skarvel::FaultKind::Rename) == 2; }));
  add(2);
  remove(seqs[15]);
  ASSERT_TRUE(eventually([&] { return f.caught_up() && !holds(*f.index, seqs[15]); }));
  f.thread->stop();
  // Counted once the thread has stopped, when no further line can come.
  EXPECT_EQ(tap.count("the search indexer stopped: "), 2u);
  for (uint64_t s : {seqs[3], seqs[11], seqs[15]}) EXPECT_FALSE(holds(*f.index, s)) << s;
  f.expect_indexed_equals_stored();
  EXPECT_EQ(indexed_seqs(*f.index).size(), 20u) << "17 notes and the 3 added once each";
  // Opening again shows what is on disk, not just what the running reader showed.
  f.restart();
  f.expect_indexed_equals_stored();
  EXPECT_EQ(committed_next_seq(*f.index), store_next(*f.store));
}

TEST(SearchIndexerVolume, AWriterOutpacingTheIndexerHoldsTheBoundAndLosesNothing) {
  Fixture f;
  // A bound of a few batches' records: most of the flood goes without them.
  constexpr size_t kBound = 64 << 10;
  f.channel = std::make_shared<SearchChannel>(kBound);
  f.start(50);
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  std::vector<uint64_t> published;
  size_t most_held = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
    std::vector<Bytes> batch;
    // Each note has over 200 bytes of content, so a batch is above 40,000 bytes and a second one
    // doesn't fit under the 65,536 while the first is held.
    for (int i = 0; i < 200; ++i)
      batch.push_back(note(10'000 + round * 200 + i, "flood " + std::to_string(i % 97) + " " + std::string(200, 'x')));
    std::vector<uint64_t> seqs = f.store_records_now(batch);
    SearchWork w;
    for (size_t i = 0; i < seqs.size(); ++i) w.stored.emplace_back(seqs[i], std::make_shared<const std::string>(batch[i]));
    (void)f.channel->send(std::move(w));
    // Sampled right after a send, when the channel is at its fullest.
    most_held = std::max(most_held, f.channel->held_record_bytes());
    const uint64_t now = f.index->indexed_up_to();
    // Keeps a value only when it differs from the one before, so the length counts visible commits
    // and not rounds.
    if (published.empty() || published.back() != now) published.push_back(now);
  }
  EXPECT_LE(most_held, kBound);
  EXPECT_GT(f.channel->stripped(), 0u) << "the writer never outpaced it";
  EXPECT_GE(published.size(), 3u) << "commits went on while the flood lasted";
  // Records that went without their bytes must be read back from the store after the flood, hence
  // the long limit.
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }, std::chrono::seconds(120)));
  f.expect_indexed_equals_stored();
  f.thread->stop();
}

TEST(SearchIndexerStart, DropsDocumentsOfEventsRemovedBeforeTheIndexCommitted) {
  Fixture f;
  std::vector<uint64_t> seqs = twenty_indexed_notes(f);
  // The same profile is built again for the message below, so the message carries the bytes that
  // were stored.
  const uint64_t old_profile = f.store_records_now({quick_record(kPubkey, 0, 10, {}, R"({"name":"old"})")})[0];
  ASSERT_TRUE(f.channel->send(stored_work(old_profile, quick_record(kPubkey, 0, 10, {}, R"({"name":"old"})"))));
  ASSERT_TRUE(eventually([&] { return f.caught_up() && holds(*f.index, old_profile); }));
  f.thread->stop();
  // What a process killed after the store's commits and before the index's
  // leaves: removals and a replacement the index never heard of.
  unlink_event(*f.store, seqs[6]);
  unlink_event(*f.store, seqs[19]);
  const uint64_t new_profile = f.store_records_now({quick_record(kPubkey, 0, 20, {}, R"({"name":"new"})")})[0];
  f.restart();
  // Shows the starting point: the reopened index still has the document, so its absence later is
  // the work of the start.
  ASSERT_TRUE(holds(*f.index, seqs[6]));
  f.start();
  ASSERT_TRUE(eventually([&] { return f.caught_up(); }));
  // Unlinking leaves next_seq where it was, so a comparison of the two next_seqs can't reveal it;
  // the start has to check the indexed seqs against the store.
  EXPECT_FALSE(holds(*f.index, seqs[6]));
  EXPECT_FALSE(holds(*f.index, seqs[19]));
  EXPECT_FALSE(holds(*f.index, old_profile)) << "no longer the current version";
  EXPECT_TRUE(holds(*f.index, new_profile));
  f.expect_indexed_equals_stored();
  // 20 notes less 2, with one profile taking the place of the other: 18 + 1.
  EXPECT_EQ(indexed_seqs(*f.index).size(), 19u);
  f.thread->stop();
}

}  // namespace
}  // namespace kavro
