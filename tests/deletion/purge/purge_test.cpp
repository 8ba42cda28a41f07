// The deletion worker: removing one event with the relinking of older
// versions, the seqs a NIP-09 deletion covers, one-by-one chunks, the turn's
// choices, chunk tuning, plan adoption, finishing and withdrawing, failed
// chunks and their retry, and cancelling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "deletion/purge/purge.h"
#include "deletion/purge/remove_seq.h"
#include "log/log.h"
#include "store/pending_records.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {

// GoogleTest finds this by argument-dependent lookup, which doesn't see into the unnamed namespace
// below, so it has to stay outside it. A set of 4 and 7 then shows as "{4 7 }" in a failed
// comparison.
void PrintTo(const SeqSet& s, std::ostream* os) {
  *os << "{";
  s.for_each([&](uint64_t q) {
    *os << q << " ";
    return true;
  });
  *os << "}";
}

namespace {

using namespace std::chrono_literals;

// Copies the 32 id bytes out of the record, so the result holds after the record's buffer is gone.
Bytes32 id_of(const Bytes& record) {
  Bytes32 id;
  std::memcpy(id.data(), view_of(record).id(), 32);
  return id;
}

SharedSeqSet seqs_of(std::initializer_list<uint64_t> s) { return std::make_shared<const SeqSet>(s); }
SeqSet set_of(const std::vector<uint64_t>& seqs) {
  SeqSet s;
  for (uint64_t q : seqs) s.insert(q);
  return s;
}
// Both ends are included: range_of(1'000'000, 1'199'999) holds 200000 seqs. A first above last
// gives an empty set.
SharedSeqSet range_of(uint64_t first, uint64_t last) {
  SeqSet s;
  for (uint64_t q = first; q <= last; ++q) s.insert(q);
  return std::make_shared<const SeqSet>(std::move(s));
}

using test::FailAt;

// The fixture drives the worker by hand: a test queues deletions, creates the worker, calls turn()
// as often as it needs and moves the clock itself, so retries and withdrawals fall due without
// real waiting. The lookups below show the same deletion in memory (the jobs, the matcher) and on
// disk (the `pending` table).
class PurgeTest : public ::testing::Test {
 protected:
  // The order of these members matters: they are destroyed in reverse, so the worker goes before
  // the store it works on, and the store closes before its directory is removed.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  Author alice, bob;
  MonoClock::time_point clock{};
  std::unique_ptr<Purge> purge;

  // Checks the store after the test's body, so a test that plants broken data or a sweep of its
  // own has to clean up first. The tests that open a store for each case check it themselves and
  // leave this pointer null.
  void TearDown() override {
    if (store) EXPECT_STORE_OK(store);
  }

  void SetUp() override {
    // A function-local static runs the setup once per process, although SetUp runs before each
    // test.
    static bool logging = log::setup("kavro_relay=info", false).ok();
    (void)logging;
  }
  // The worker, reading the test's clock from now on.
  Purge& worker(bool live = true) {
    // Creating the worker already takes in the deletions queued so far, so tests can look at their
    // jobs before the first turn. One queued later becomes a job at the next turn, or at once
    // through adopt().
    purge = must(Purge::create(*store, store, live));
    clock = MonoClock::now();
    purge->set_clock_for_test([this] { return clock; });
    return *purge;
  }
  void turn() { purge->turn(*store, nullptr); }
  void turns(int n) {
    for (int i = 0; i < n; ++i) turn();
  }

  WriteTxn write() { return must(store->begin_write()); }
  uint64_t next_seq() { return must(current_next_seq(*store)); }

  // Queues a deletion of what is stored at this moment and commits it. The watermark is the next
  // free seq and is itself not covered, so events put in afterwards stay out of reach. The steps
  // keep their order: queue within the write transaction, commit, and only then clear the
  // uncommitted state.
  std::shared_ptr<const Spec> queue(SpecTarget target) {
    const uint64_t watermark = next_seq();
    auto w = write();
    auto spec = must(Pending::queue(*store, w, std::move(target), watermark));
    must(w.commit());
    Pending::clear_uncommitted(*store);
    return spec;
  }

  // Stores one record through the store's own insert and returns its seq. An older version of a
  // replaceable event counts as stored too (`stored_older`), which lets tests put versions in out
  // of created_at order.
  uint64_t put(const Bytes& record, uint32_t at = 1000) {
    auto w = write();
    std::vector<uint64_t> removed;
    InsertOutcome out = store->insert(w, record, nullptr, at, removed);
    EXPECT_TRUE(out.code == InsertOutcome::stored || out.code == InsertOutcome::stored_older) << out.code;
    must(w.commit());
    return out.seq;
  }
  // Stores n notes of alice's in one go. The running number as content and created_at keeps their
  // ids apart. Callers count on the seqs coming back ascending and without gaps, as where
  // range_of(s.front(), s.back()) stands for the whole list.
  std::vector<uint64_t> notes(uint64_t n) {
    std::vector<Bytes> records;
    for (uint64_t i = 0; i < n; ++i) records.push_back(quick_record(alice.hex(), 1, 1000 + i, {}, std::to_string(i)));
    return store_records(*store, records, 2000);
  }

  // Whether the record can still be read by its seq. This looks past the matcher, so an event that
  // a queued deletion hides but hasn't removed yet still counts.
  bool linked(uint64_t seq) {
    auto txn = must(store->begin_read());
    return must(record_by_seq(store->tables, txn, seq)).has_value();
  }
  bool visible(uint64_t seq) {
    auto txn = must(store->begin_read());
    return must(store->live_record(txn, seq)).has_value();
  }
  // The matcher is what hides covered events. A finished deletion stays in it until a later turn
  // withdraws it, so this can be true when job() already finds nothing.
  bool in_matcher(uint64_t id) {
    const auto& specs = store->deletions().matcher()->specs();
    return std::any_of(specs.begin(), specs.end(), [&](const auto& s) { return s->id == id; });
  }
  // A deletion's records lie under its id as eight big-endian bytes followed by one more byte, 0,
  // 1 or 2. For id 5 the keys are 00 00 00 00 00 00 00 05 and then that byte. One key left over is
  // enough for true.
  bool has_pending_keys(uint64_t id) {
    auto txn = must(store->begin_read());
    for (uint8_t b : {0, 1, 2}) {
      std::string key = u64be(id);
      key.push_back(static_cast<char>(b));
      if (must(txn.get(store->tables.pending, key))) return true;
    }
    return false;
  }
  // What the last commit left on disk, as against the job's state in memory; the two may differ
  // after a failed chunk.
  std::optional<Progress> stored_progress(uint64_t id) {
    auto txn = must(store->begin_read());
    return must(load_progress(*store, txn, id));
  }
  // Where the job of that deletion stands.
  const DeletionJob* job(uint64_t id) {
    // Null once the deletion is finished or cancelled, and also before it is adopted. A turn can
    // drop the job or change its state, so look it up again after each turn rather than keep the
    // pointer.
    for (const DeletionJob& j : purge->jobs()) {
      if (j.spec->id == id) return &j;
    }
    return nullptr;
  }
  // Null when there is no job and also when the job is in another state, so a test that asserts on
  // the result checks both.
  const OneByOne* each(uint64_t id) {
    const DeletionJob* j = job(id);
    return j ? std::get_if<OneByOne>(&j->state) : nullptr;
  }
  const SweepState* sweep(uint64_t id) {
    const DeletionJob* j = job(id);
    if (!j) return nullptr;
    auto* s = std::get_if<std::unique_ptr<SweepState>>(&j->state);
    return s ? s->get() : nullptr;
  }
};

// ---- removing one event ----

class VersionsTest : public PurgeTest {
 protected:
  // Author, kind and "d" tag are the same each time, so all versions share one address and differ
  // in created_at alone.
  Bytes version(uint32_t created_at) { return make_record(alice, 30023, created_at, {{"d", "post"}}, "v"); }
  std::string address() { return *Record::replaceable_address(view_of(version(1))); }
  // The `replaceable` table maps an address to the seq of its current version, as eight big-endian
  // bytes. Without an entry there is no current version.
  std::optional<uint64_t> current() {
    auto txn = must(store->begin_read());
    auto v = must(txn.get(store->tables.replaceable, address()));
    return v ? read_u64be(*v) : std::nullopt;
  }
  // Tells versions apart by created_at, because a version made current again gets a new seq and
  // can't be recognised by its old one.
  std::optional<uint32_t> current_created_at() {
    auto seq = current();
    if (!seq) return std::nullopt;
    auto txn = must(store->begin_read());
    auto rec = must(record_by_seq(store->tables, txn, *seq));
    return rec ? std::optional<uint32_t>(view_of(Bytes(rec->begin(), rec->end())).created_at()) : std::nullopt;
  }
};

TEST_F(VersionsTest, RemovingTheCurrentVersionMakesTheNewerOfTwoOlderOnesCurrentAndListsBoth) {
  put(version(100));
  const uint64_t middle = put(version(200));
  const uint64_t newest = put(version(300));
  std::vector<uint64_t> removed;
  auto w = write();
  EXPECT_TRUE(must(remove_seq(*store, w, newest, unix_now(), removed, true)));
  must(w.commit());
  // The middle version's old seq is listed as well: its record now lives under a new seq, so the
  // old one no longer names anything.
  EXPECT_EQ(removed, (std::vector<uint64_t>{newest, middle}));
  EXPECT_EQ(current_created_at(), 200u);
  EXPECT_GT(*current(), newest) << "stored again under a new seq";
}

// Take versions 300, 100, 200 stored in that order, all planned. The current one, 300, has the
// lowest seq and goes first. Were 200 then made current, it would get a new seq that the plan
// doesn't hold and would outlive the deletion. So relinking has to pass over versions in the plan,
// even those not yet reached.
TEST_F(VersionsTest, RelinkingNeverBringsBackAVersionThePlanHolds) {
  // Versions stored out of created_at order: a seq says nothing of which is newest.
  struct Case {
    const char* name;
    std::vector<uint32_t> stored;  // created_at, in storage order
    bool plan_all;                 // else the plan holds only the current version
    std::optional<uint32_t> current_after;
  };
  const Case cases[] = {
      {"newest stored first, whole plan", {300, 100, 200}, true, std::nullopt},
      {"newest stored first, current only", {300, 100, 200}, false, 200},
      {"middle first, whole plan", {200, 300, 100}, true, std::nullopt},
      {"middle first, current only", {200, 300, 100}, false, 200},
      {"in order, whole plan", {100, 200, 300}, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    // Takes the place of the fixture's store for this case. It is reset at the end of the loop
    // body, before the case's directory goes away.
    store = open_test_store(d.path());
    std::vector<uint64_t> seqs;
    for (uint32_t at : c.stored) seqs.push_back(put(version(at)));
    const uint64_t cur = *current();
    SeqSet plan;
    if (c.plan_all) {
      for (uint64_t s : seqs) plan.insert(s);
    } else {
      plan.insert(cur);
    }
    const OneByOne job{std::nullopt, std::make_shared<const SeqSet>(plan)};
    std::vector<uint64_t> removed;
    auto w = write();
    // Called without a worker or a queued deletion. At most three seqs against a limit of 64 leave
    // the chunk short of full, so it reports done right away.
    EachChunk out = must(one_by_one_chunk(*store, w, 1, job, 64, unix_now(), removed));
    must(w.commit());
    EXPECT_TRUE(out.done);
    EXPECT_EQ(current_created_at(), c.current_after);
    for (uint64_t s : seqs) {
      if (plan.contains(s)) {
        EXPECT_FALSE(linked(s)) << s;
      }
    }
    EXPECT_STORE_OK(store);
    store.reset();
  }
}

TEST_F(PurgeTest, AnEventGoneUnlinkedUndecodableOrLeftToTheSweepIsNotRemoved) {
  const std::vector<uint64_t> s = notes(3);
  unlink_event(*store, s[0]);
  {
    auto w = write();
    // Plants bytes that don't decode as a record, under a seq 100 past the second note's, where no
    // event was stored.
    must(w.txn().put(store->tables.events, key_view(native_key(s[1] + 100)), "not a record"));
    must(w.commit());
  }
  // Fills the sweeping slot by hand, with no sweep running. Removal with `spare` set has to leave
  // these seqs alone; the sweep itself asks with it unset.
  store->guards().set_sweeping(seqs_of({s[2]}));
  struct Case {
    const char* name;
    uint64_t seq;
    bool spare;
    bool removed;
  };
  // The order counts for the two cases on the third note: the one that spares it comes first,
  // since the other removes it.
  const Case cases[] = {
      {"never stored", 999, true, false},
      {"unlinked", s[0], true, false},
      {"undecodable", s[1] + 100, true, false},
      {"in the sweep's plan", s[2], true, false},
      {"in the plan, but the sweep itself asks", s[2], false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> removed;
    auto w = write();
    EXPECT_EQ(must(remove_seq(*store, w, c.seq, unix_now(), removed, c.spare)), c.removed);
    EXPECT_EQ(removed.size(), c.removed ? 1u : 0u);
    must(w.commit());
  }
  store->guards().set_sweeping(nullptr);
  auto w = write();
  // The planted record has to go before TearDown checks the store.
  must(w.txn().del(store->tables.events, key_view(native_key(s[1] + 100))));
  must(w.commit());
}

// ---- what a NIP-09 deletion covers ----

TEST_F(PurgeTest, ANip09DeletionCoversItsAuthorsNamedEventsAndGiftWrapsToItsAuthorOnly) {
  const Bytes own = make_record(alice, 1, 100);
  const Bytes others = make_record(bob, 1, 100);
  const Bytes own_deletion = make_record(alice, 5, 100, {{"e", "00"}});
  const Bytes own_vanish = make_record(alice, 62, 50, {{"relay", "ALL_RELAYS"}});
  const Bytes wrap_to_alice = make_record(bob, 1059, 100, {{"p", alice.hex()}});
  const Bytes wrap_to_bob = make_record(bob, 1059, 100, {{"p", bob.hex()}});
  const Bytes v1 = make_record(alice, 30023, 100, {{"d", "a"}});
  const Bytes v2 = make_record(alice, 30023, 200, {{"d", "a"}});
  const Bytes v3 = make_record(alice, 30023, 300, {{"d", "a"}});
  const uint64_t s_own = put(own), s_wrap = put(wrap_to_alice);
  put(others);
  put(own_deletion);
  put(own_vanish);
  put(wrap_to_bob);
  const uint64_t s1 = put(v1), s2 = put(v2);
  put(v3);

  DeletionTarget t;
  t.author = alice.pk();
  // The three versions are not named by id. The address reaches them, and `until` = 200 then takes
  // in those of 100 and 200 and leaves out the one of 300.
  for (const Bytes* r : {&own, &others, &own_deletion, &own_vanish, &wrap_to_alice, &wrap_to_bob})
    t.ids.push_back(id_of(*r));
  t.ids.push_back(Bytes32{});  // names nothing stored
  std::sort(t.ids.begin(), t.ids.end());
  t.addresses = {*Record::replaceable_address(view_of(v1))};
  t.until = 200;

  struct Case {
    const char* name;
    uint64_t watermark;
    SeqSet want;
  };
  // The want sets leave out bob's own note, alice's kind 5 and kind 62 events and the gift wrap to
  // bob, although all of them are named. Bob's gift wrap to alice is covered through its "p" tag.
  // The watermark is exclusive: with s2 as watermark, s2 itself drops out.
  const Case cases[] = {
      {"below every event", next_seq(), SeqSet{s_own, s_wrap, s1, s2}},
      {"a watermark between two versions", s2, SeqSet{s_own, s_wrap, s1}},
      {"a watermark at the first event", s_own, SeqSet{}},
  };
  auto txn = must(store->begin_read());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(must(deletion_seqs(*store, txn, t, c.watermark)), c.want);
  }
}

// ---- one by one ----

TEST_F(PurgeTest, APlanOfOneChunkIsRemovedByTheFirstChunkAndFinishedByASecondThatTakesNothing) {
  // Exactly as many events as the chunk's limit. A full chunk can't tell that it took the last
  // one, so it reports not done and saves its progress. The next starts after the last seq, finds
  // nothing, and deletes the deletion's records in its own transaction.
  const std::vector<uint64_t> s = notes(64);
  auto spec = queue(SeqsTarget(set_of(s)));
  OneByOne job{std::nullopt, range_of(s.front(), s.back())};
  std::vector<uint64_t> removed;
  {
    auto w = write();
    EachChunk first = must(one_by_one_chunk(*store, w, spec->id, job, 64, unix_now(), removed));
    must(w.commit());
    EXPECT_EQ(first.removed, 64u);
    EXPECT_FALSE(first.done);
    EXPECT_EQ(first.after, s.back());
    EXPECT_EQ(stored_progress(spec->id), Progress::each(s.back()));
    // Moved on only after the commit, so the job in memory never runs ahead of what is stored.
    job.after = first.after;
  }
  auto w = write();
  EachChunk second = must(one_by_one_chunk(*store, w, spec->id, job, 64, unix_now(), removed));
  must(w.commit());
  EXPECT_EQ(second.removed, 0u);
  EXPECT_TRUE(second.done);
  EXPECT_FALSE(has_pending_keys(spec->id));
  EXPECT_EQ(removed, s);
}

// ---- the worker ----

TEST_F(PurgeTest, ChunkSizesHalveAboveFiftyDoubleBelowTwentyFiveAndStayWithinTheirBounds) {
  Purge& p = worker();
  struct Case {
    const char* name;
    uint64_t events, entries;
    MonoClock::duration took;
    bool entries_counted;
    uint64_t want;
  };
  const Case cases[] = {
      {"slow events halve", 64, 4096, 51ms, false, 32},
      {"fast events double", 64, 4096, 24ms, false, 128},
      {"exactly 25 ms", 64, 4096, 25ms, false, 64},
      {"exactly 50 ms", 64, 4096, 50ms, false, 64},
      {"one event stays one", 1, 4096, 600ms, false, 1},
      {"a thousand events stay a thousand", 1000, 4096, 1ms, false, 1000},
      {"entries double to their ceiling", 64, 4'194'304, 1ms, true, 4'194'304},
      {"slow entries halve", 64, 4096, 60ms, true, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets both sizes afresh so that no case depends on the one before. `want` is the size that
    // `entries_counted` picks: 64 events in 51 ms become 32, in 24 ms 128, and at exactly 25 or 50
    // ms they stay 64.
    p.set_chunks_for_test(c.events, c.entries);
    clock += 1s;
    p.tune_chunk(clock - c.took, c.entries_counted);
    EXPECT_EQ(c.entries_counted ? p.entry_chunk() : p.event_chunk(), c.want);
    EXPECT_EQ(p.last_chunk(), c.took);
    EXPECT_EQ(p.next_turn(), clock) << "the next turn may come at once";
  }
}

TEST_F(PurgeTest, ATurnWithNothingQueuedOpensNoTransactionAndATurnBeforeItsTimeDoesNothing) {
  worker();
  {
    FailAt fail("txn.before_main_commit", {1, 2, 3});
    turn();
  }
  EXPECT_TRUE(purge->jobs().empty());
  const std::vector<uint64_t> s = notes(3);
  auto spec = queue(SeqsTarget(set_of(s)));
  {
    FailAt fail("txn.before_main_commit", {1});
    turn();  // plan adoption's commit fails
  }
  // The failed commit puts the next turn off by ten seconds. At nine the turn returns without
  // doing anything; at ten it is due and takes the deletion up again.
  EXPECT_EQ(purge->next_turn(), clock + 10s);
  clock += 9s;
  turn();
  EXPECT_TRUE(linked(s[0])) << "nothing before the retry is due";
  clock += 1s;
  turns(2);
  ASSERT_EQ(purge->jobs().size(), 0u);
  EXPECT_FALSE(linked(s[0]) || linked(s[1]) || linked(s[2]));
  EXPECT_FALSE(has_pending_keys(spec->id));
}

TEST_F(PurgeTest, TheScheduleSaysWhenEveryJobWaitsOnAPlanningThread) {
  worker();
  EXPECT_EQ(purge->schedule().jobs, 0u);
  EXPECT_FALSE(purge->schedule().first_due);
  auto vanish = queue(VanishTarget{bob.pk(), 5000});
  turn();  // adopted; its plan goes to a thread, collected by a later turn
  PurgeSchedule s = purge->schedule();
  EXPECT_EQ(s.jobs, 1u);
  EXPECT_TRUE(s.every_job_waits_on_planning);
  auto picked = queue(SeqsTarget{});
  // Adopting without a turn shows the new job before it is planned. One job that a turn can plan
  // itself is enough for the schedule not to say that all are waiting.
  must(purge->adopt(*store));
  EXPECT_FALSE(purge->schedule().every_job_waits_on_planning) << "a picked set is planned in the turn";
  // The planning thread runs in real time, so this loop really sleeps, for about ten seconds at
  // most. The test's clock stands still meanwhile, which is why both withdrawals fall due at
  // exactly clock + 60s below.
  for (int i = 0; i < 1000 && !purge->jobs().empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    turn();
  }
  EXPECT_TRUE(purge->jobs().empty());
  EXPECT_EQ(purge->schedule().timed, 2u);
  EXPECT_EQ(purge->schedule().first_due, clock + 60s);
  (void)vanish;
  (void)picked;
}

TEST_F(PurgeTest, TheOneByOneJobWithFewestEventsLeftGoesFirst) {
  const std::vector<uint64_t> s = notes(15);
  auto ten = queue(SeqsTarget(set_of(std::vector<uint64_t>(s.begin(), s.begin() + 10))));
  auto five = queue(SeqsTarget(set_of(std::vector<uint64_t>(s.begin() + 10, s.end()))));
  // With chunks of three, the job of five goes first although it was queued second, and has two
  // left. The next turn takes those two, which is less than a full chunk, so the job finishes
  // there. The job of ten is untouched throughout.
  worker().set_chunks_for_test(3, 4096);
  turn();  // plans both, then one chunk of the job with fewer left
  ASSERT_TRUE(each(ten->id) && each(five->id));
  EXPECT_FALSE(each(ten->id)->after);
  EXPECT_EQ(each(five->id)->left(), 2u);
  // Set again because a turn may have tuned the size, and the counts below rely on chunks of
  // three.
  purge->set_chunks_for_test(3, 4096);
  turn();
  EXPECT_FALSE(job(five->id)) << "finished first";
  ASSERT_TRUE(each(ten->id));
  EXPECT_EQ(each(ten->id)->left(), 10u);
}

TEST_F(PurgeTest, APlanOfTwoHundredThousandSweepsAndOneFewerGoesOneByOne) {
  // Plans of seqs that name nothing stored: only their size matters here.
  auto a = queue(SeqsTarget{});
  auto b = queue(SeqsTarget{});
  Purge& p = worker(false);
  // The first range holds 200000 seqs and sweeps; the second ends one seq earlier, holds 199999
  // and goes one by one. Either way start_removal has already stored a progress, with nothing done
  // yet, before any chunk runs.
  must(p.start_removal(*store, a->id, range_of(1'000'000, 1'199'999)));
  must(p.start_removal(*store, b->id, range_of(1'000'000, 1'199'998)));
  ASSERT_TRUE(sweep(a->id));
  EXPECT_TRUE(sweep(a->id)->stage.not_begun());
  EXPECT_EQ(stored_progress(a->id), Progress::records(std::nullopt));
  ASSERT_TRUE(each(b->id));
  EXPECT_EQ(stored_progress(b->id), Progress::each(std::nullopt));
  // A plan for a deletion no longer held is dropped.
  must(p.start_removal(*store, 99, range_of(1, 3)));
  EXPECT_FALSE(stored_progress(99));
  // An error outcome is the turn's failure; the job stays unplanned.
  auto c = queue(SeqsTarget{});
  must(p.adopt(*store));
  EXPECT_FALSE(p.start_removal(*store, c->id, Result<SharedSeqSet>(Error("planning panicked"))).ok());
  EXPECT_TRUE(job(c->id) && std::holds_alternative<Unplanned>(job(c->id)->state));
}

// ---- NIP-09 batches ----

DeletionTarget naming(const Author& author, const std::vector<Bytes>& records) {
  // Names the records by id only, with no addresses. `until` = 5000 lies after every created_at
  // these tests use, so time leaves nothing out. The ids are sorted, as in the other deletion
  // targets here.
  DeletionTarget t;
  t.author = author.pk();
  for (const Bytes& r : records) t.ids.push_back(id_of(r));
  std::sort(t.ids.begin(), t.ids.end());
  t.until = 5000;
  return t;
}

TEST_F(PurgeTest, ANip09DeletionTooLargeForTheBatchLeavesItAndTheNextTurnsAlternate) {
  std::vector<Bytes> many;
  for (int i = 0; i < 1001; ++i) many.push_back(quick_record(alice.hex(), 1, 1000 + i, {}, std::to_string(i)));
  const std::vector<uint64_t> seqs = store_records(*store, many, 2000);
  auto big = queue(naming(alice, many));
  // Names an event that was never put in the store, so this deletion covers nothing and ends with
  // "removed 0 events" once a batch reaches it.
  auto none = queue(naming(alice, {make_record(alice, 1, 1, {}, "never stored")}));
  worker();
  testing::internal::CaptureStdout();
  turn();
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("removing 1001 events"), std::string::npos) << said;
  ASSERT_TRUE(each(big->id));
  EXPECT_EQ(each(big->id)->seqs->size(), 1001u);
  EXPECT_TRUE(job(none->id)) << "the batch stopped at the first deletion";

  turn();  // the one-by-one job's turn
  EXPECT_TRUE(each(big->id)->after);
  EXPECT_TRUE(job(none->id));
  testing::internal::CaptureStdout();
  turn();  // the batch's turn
  const std::string batch = testing::internal::GetCapturedStdout();
  EXPECT_NE(batch.find("1 NIP-09 deletion: removed 0 events"), std::string::npos) << batch;
  EXPECT_FALSE(job(none->id));
  EXPECT_TRUE(purge->withdrawing(none->id));
  EXPECT_FALSE(has_pending_keys(none->id));
  // The bound keeps a stuck job from hanging the test. 1001 events fit into it if the turns remove
  // about 26 each on average.
  for (int i = 0; i < 40 && job(big->id); ++i) turn();
  EXPECT_FALSE(job(big->id));
  for (uint64_t q : seqs) EXPECT_FALSE(linked(q)) << q;
}

TEST_F(PurgeTest, AnEventTheSweepUnderWayPlansIsLeftToItByANip09Batch) {
  const Bytes note = make_record(alice, 1, 100), other = make_record(alice, 1, 101);
  const uint64_t n = put(note), o = put(other);
  store->guards().set_sweeping(seqs_of({n}));
  auto d = queue(naming(alice, {note, other}));
  worker();
  testing::internal::CaptureStdout();
  turn();
  const std::string said = testing::internal::GetCapturedStdout();
  EXPECT_NE(said.find("1 NIP-09 deletion: removed 1 event"), std::string::npos) << said;
  EXPECT_TRUE(linked(n)) << "the sweep's";
  EXPECT_FALSE(linked(o));
  // The deletion is finished although one of its events is still stored, since the sweep that
  // holds that event in its plan will remove it.
  EXPECT_FALSE(job(d->id));
  store->guards().set_sweeping(nullptr);
}

// ---- finishing ----

TEST_F(PurgeTest, AFinishedDeletionStaysHiddenSixtySecondsWhenLiveAndIsNotAdoptedAgain) {
  // A live worker keeps the finished deletion in the matcher for 60 seconds: it is still there at
  // 59 and withdrawn by the turn at 60. One that isn't live withdraws it at its next turn. What
  // cancel() answers changes with it, from "is done already" to "is pending" for none.
  for (bool live : {true, false}) {
    SCOPED_TRACE(live ? "live" : "alone");
    ScratchDir d;
    store = open_test_store(d.path());
    const std::vector<uint64_t> s = notes(2);
    auto spec = queue(SeqsTarget(set_of(s)));
    worker(live);
    turn();
    EXPECT_FALSE(job(spec->id));
    EXPECT_FALSE(linked(s[0]) || linked(s[1]));
    EXPECT_TRUE(in_matcher(spec->id)) << "withdrawn by a later turn";
    if (live) {
      EXPECT_EQ(purge->cancel(*store, spec->id).error().message(),
                "deletion " + std::to_string(spec->id) + " is done already");
      EXPECT_TRUE(purge->jobs().empty()) << "not adopted again";
      EXPECT_EQ(purge->schedule().first_due, clock + 60s);
      clock += 59s;
      turn();
      EXPECT_TRUE(in_matcher(spec->id));
      clock += 1s;
    }
    turn();
    EXPECT_FALSE(in_matcher(spec->id));
    EXPECT_EQ(purge->cancel(*store, spec->id).error().message(),
              "no deletion " + std::to_string(spec->id) + " is pending");
    EXPECT_STORE_OK(store);
    // The worker goes first, then the store, and the directory last, when the loop body ends.
    purge.reset();
    store.reset();
  }
}

// ---- failures ----

TEST_F(PurgeTest, AFailedSweepChunkResumesTenSecondsLaterFromWhereTheCommittedOneLeftIt) {
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "the progress is read back" : "the progress can't be read back");
    ScratchDir d;
    store = open_test_store(d.path());
    const std::vector<uint64_t> s = notes(20);
    auto spec = queue(SeqsTarget(set_of(s)));
    // A threshold of one sends these twenty events to a sweep, and a chunk of one entry makes sure
    // that the first turn leaves it partway.
    worker().set_sweep_threshold_for_test(1);
    purge->set_chunks_for_test(64, 1);
    turn();  // plans, then the first chunk
    ASSERT_TRUE(sweep(spec->id));
    ASSERT_FALSE(sweep(spec->id)->stage.not_begun());
    // A copy, because the job's own stage moves on with the chunks and the failed one is compared
    // against this.
    const Stage committed = sweep(spec->id)->stage;
    ASSERT_EQ(stored_progress(spec->id), committed.to_progress(*sweep(spec->id)->seqs));
    {
      std::map<std::string, std::set<uint64_t>> points{{"txn.before_main_commit", {1}}};
      // With the second point the progress can't be reloaded after the failed commit either. The
      // job must come out at the committed stage in both runs; going on from the failed chunk's
      // stage would skip entries whose removal was rolled back.
      if (!readable) points["purge.reload_progress"] = {1};
      FailAt fail(points);
      turn();
    }
    ASSERT_TRUE(sweep(spec->id));
    EXPECT_EQ(sweep(spec->id)->stage, committed) << "not the stage the failed chunk left";
    EXPECT_EQ(purge->next_turn(), clock + 10s);
    EXPECT_STORE_OK(store);
    clock += 10s;
    for (int i = 0; i < 200 && job(spec->id); ++i) turn();
    EXPECT_FALSE(job(spec->id));
    for (uint64_t q : s) EXPECT_FALSE(linked(q)) << q;
    EXPECT_FALSE(has_pending_keys(spec->id));
    EXPECT_STORE_OK(store);
    purge.reset();
    store.reset();
  }
}

TEST_F(PurgeTest, ASweepUnderWayIsBackInTheSweepingSlotAsSoonAsTheWorkerIsCreated) {
  const std::vector<uint64_t> s = notes(3);
  auto spec = queue(SeqsTarget(set_of(s)));
  {
    auto w = write();
    // Writes by hand the records a worker stopped in mid-sweep would leave: the plan and a
    // progress inside a table. Creating the worker, with no turn, must be enough to guard the
    // planned events again.
    must(Pending::save_picked(*store, w, spec->id, set_of(s)));
    must(save_progress(*store, w, spec->id, Progress::in_table(2, std::nullopt)));
    must(w.commit());
  }
  worker();
  ASSERT_TRUE(sweep(spec->id));
  EXPECT_EQ(sweep(spec->id)->stage, Stage::from_progress(Progress::in_table(2, std::nullopt)));
  std::vector<uint64_t> removed;
  auto w = write();
  EXPECT_FALSE(must(remove_seq(*store, w, s[0], unix_now(), removed, true))) << "left to the sweep";
  // LMDB allows one write transaction at a time, so this one has to end before the cleanup begins
  // another.
  w.abort();
  store->guards().set_sweeping(nullptr);
  purge.reset();
  auto cleanup = write();
  // No entry was really swept, so the test takes the deletion back by hand: the slot, the worker,
  // its records and its place in the matcher.
  must(Pending::remove(*store, cleanup, spec->id));
  must(cleanup.commit());
  withdraw_from_matcher(*store, spec->id);
}

// ---- cancelling ----

TEST_F(PurgeTest, CancellingSaysHowFarItGotOrWhyNot) {
  // What the cancel says, and whether it was done.
  auto cancel = [&](uint64_t id) {
    testing::internal::CaptureStdout();
    Status st = purge->cancel(*store, id);
    const std::string said = testing::internal::GetCapturedStdout();
    // A refusal returns here, before the checks below, which hold only for a deletion that was
    // really cancelled.
    if (!st) return st.error().message();
    EXPECT_FALSE(job(id));
    EXPECT_FALSE(in_matcher(id));
    EXPECT_FALSE(has_pending_keys(id));
    const size_t at = said.find(": cancelled, ");
    // Cuts the text between the marker, 13 characters long, and the end of its line. Without the
    // marker the whole output comes back, so a failed comparison shows what was printed.
    return at == std::string::npos ? said : said.substr(at + 13, said.find('\n', at) - at - 13);
  };
  auto vanish = queue(VanishTarget{bob.pk(), 5000});
  auto two_chunks = queue(SeqsTarget{});
  worker();
  // None of these seqs is stored, yet the job counts them as it passes them: one chunk of 64 now
  // and one after the first cancel make the "128 of 1000" below.
  must(purge->start_removal(*store, two_chunks->id, range_of(1'000'000, 1'000'999)));
  purge->set_chunks_for_test(64, 4096);
  turn();  // the vanish request's plan goes to its thread; one chunk of 64
  EXPECT_EQ(cancel(vanish->id), "before finding what it removes");
  // The planning thread ends once it has sent its plan, letting go of the deletion.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (vanish.use_count() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // The cancel made the worker and the matcher let go of the deletion, so a count of one means
  // that the thread has ended and only this test holds it.
  EXPECT_EQ(vanish.use_count(), 1) << "the planning thread never ended";
  purge->set_chunks_for_test(64, 4096);
  turn();  // the plan that arrives is dropped; a second chunk
  EXPECT_FALSE(stored_progress(vanish->id));
  EXPECT_EQ(cancel(two_chunks->id), "128 of 1000 events removed");

  // Adopted in the state their records say, at the cancel.
  auto not_started = queue(SeqsTarget{});
  auto unswept = queue(SeqsTarget{});
  auto swept = queue(SeqsTarget{});
  auto queued_now = queue(SeqsTarget{});
  {
    auto w = write();
    // Three deletions get a plan and a progress: one by one with nothing done, a sweep not yet
    // begun, and a sweep inside a table. `queued_now` gets neither, so it is still to be planned
    // when it is cancelled.
    must(Pending::save_picked(*store, w, not_started->id, *range_of(1, 1000)));
    must(save_progress(*store, w, not_started->id, Progress::each(std::nullopt)));
    must(Pending::save_picked(*store, w, unswept->id, *range_of(1, 100)));
    must(save_progress(*store, w, unswept->id, Progress::records(std::nullopt)));
    must(Pending::save_picked(*store, w, swept->id, *range_of(1, 100)));
    must(save_progress(*store, w, swept->id, Progress::in_table(1, std::nullopt)));
    must(w.commit());
  }
  must(purge->adopt(*store));
  ASSERT_TRUE(sweep(swept->id));
  // Built before the cases run, from the job's own progress text, and compared with the refusal
  // word for word.
  const std::string refusal = "deletion " + std::to_string(swept->id) +
                              " is partway through sweeping the indexes, and can't be stopped until it's done: " +
                              sweep(swept->id)->progress_text();
  struct Case {
    const char* name;
    uint64_t id;
    std::string said;
  };
  const Case cases[] = {
      {"never queued", 77, "no deletion 77 is pending"},
      {"cancelled already", two_chunks->id, "no deletion " + std::to_string(two_chunks->id) + " is pending"},
      {"no chunk done", not_started->id, "none of 1000 events removed"},
      {"a sweep not yet begun", unswept->id, "none of 100 events removed"},
      {"a sweep partway", swept->id, refusal},
      {"queued a moment ago", queued_now->id, "before finding what it removes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cancel(c.id), c.said);
  }
  EXPECT_TRUE(job(swept->id) && in_matcher(swept->id) && has_pending_keys(swept->id)) << "a refusal changes nothing";
  purge.reset();
  // Adopting the sweep that was partway put its plan in the sweeping slot. The refused deletion is
  // still held everywhere, so the slot, its records and its matcher entry are cleared by hand.
  store->guards().set_sweeping(nullptr);
  auto w = write();
  must(Pending::remove(*store, w, swept->id));
  must(w.commit());
  withdraw_from_matcher(*store, swept->id);
}

}  // namespace
}  // namespace kavro
