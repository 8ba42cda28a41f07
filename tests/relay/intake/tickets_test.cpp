// Exactly one OK per EVENT on the road without a plugin, on a real store,
// writer and prepare threads: every road an EVENT can take ends in one answer
// with the flag and text the client is promised, and nothing stays counted in
// write_queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/unix_now.h"
#include "record/record.h"
#include "relay/counters.h"
#include "relay/intake/preparers.h"
#include "relay/intake/ticket.h"
#include "relay/reason.h"
#include "store/store.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "writer/handoff.h"
#include "writer/writer.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// What the live threads were given.
struct FakeLive final : LiveShards {
  // Taken both by broadcast and by the tests that read `got`, so that an entry delivered from
  // another thread can't race with the reading.
  std::mutex mu;
  std::vector<LiveEntry> got;
  void broadcast(std::vector<LiveEntry> entries) override {
    std::lock_guard l(mu);
    for (auto& e : entries) got.push_back(std::move(e));
  }
};

// Given to the intake through PrepareSeams::encode. Just the content "boom" throws, so one row of
// the table can break the encoder, while an event with other content is encoded exactly as
// Record::encode would do it.
Bytes throwing_encode(const Event& e) {
  if (e.content == "boom") throw std::runtime_error("encoder broke");
  return Record::encode(e, kNoAnalysis);
}

// Gives the clock as decimal text, since tag values are strings. `plus` is in seconds: 0 names the
// current second, 3600 an hour from now, which leaves ample time for a slow run before the event
// expires.
std::string now_text(int64_t plus = 0) { return std::to_string(static_cast<int64_t>(unix_now()) + plus); }

// One relay's worth of intake: a store, its writer (started or not), one
// prepare thread (or none), the live stand-in and one connection's OK queue.
struct Intake {
  // `running` starts the real Writer. `gone` closes the channel before the first event, so sending
  // to it must fail. `dropping` receives each request and destroys it without calling its answer,
  // which leaves the release of the request as the one thing that can still answer.
  enum class WriterMode { running, gone, dropping };
  struct Options {
    WriterMode writer = WriterMode::running;
    size_t prepare_threads = 1;
    PrepareSeams seams;
  };

  // The body counts on the members declared below being built first: `store` and `requests`
  // already exist when the context is filled. The writer side is settled before the prepare
  // threads start, so they find the channel in the state the mode asks for.
  explicit Intake(Options o) : options(o) {
    if (o.writer == WriterMode::running) {
      WriterContext ctx;
      ctx.store = store;
      ctx.requests = requests;
      EXPECT_TRUE(Writer::start(std::move(ctx), join).ok());
    } else if (o.writer == WriterMode::gone) {
      // Closed here, before any event is handed over, so the road meets a closed channel from its
      // first request and not halfway through.
      requests->close_and_drain();
    } else {
      // A writer that takes every write and lets it go unanswered.
      dropper = std::thread([ch = requests] {
        // `r` lives for one pass of the loop, so the request is destroyed at the closing brace,
        // and that is what makes its ticket answer. The loop also ends when recv gives nothing.
        while (auto r = ch->recv()) {
          // Stop returns before the subtraction below, so it takes nothing off the count.
          if (std::holds_alternative<WriterRequest::Stop>(r->v)) return;
          write_queue().fetch_sub(1);
        }
      });
    }
    preparers = std::make_shared<Preparers>(o.seams);
    // With zero threads the queue exists but nobody takes from it, so events handed over stay in
    // it until the queue itself is released.
    if (o.prepare_threads > 0) threads = must(start_preparers(preparers, o.prepare_threads));
  }
  // A failed ASSERT leaves a test early, and destroying a std::thread that is still joinable ends
  // the process. Calling stop() here joins them on that path too; after an explicit stop() it does
  // nothing.
  ~Intake() { stop(); }

  // The type is qualified because inside this struct the plain name Intake means the fixture. Call
  // it before stop(), which resets `preparers`.
  kavro::Intake road() { return kavro::Intake{writer, live, preparers, nullptr}; }

  // Stores `e` ahead, through the writer.
  void stored(const Event& e) {
    // Goes past the prepare threads and straight to the writer, and comes back with the outcome.
    // The event is therefore settled in the store before the setup hands over the one under test.
    WriteResult r = send_to_writer(writer, std::make_shared<const std::string>(Record::encode(e, kNoAnalysis)));
    // A failed ASSERT returns from this helper alone; the setup that called it carries on, with
    // the failure recorded.
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->code == InsertOutcome::stored || r->code == InsertOutcome::stored_older) << r->code;
  }

  // Takes everything down, so that whatever would still answer has answered.
  void stop() {
    // Tests call stop() themselves before they drain, and the destructor calls it again, so the
    // second call must find nothing to do.
    if (stopped) return;
    stopped = true;
    // The order below follows the events' own path: close the queue, join the threads that feed
    // the writer, and only then stop the writer. Stopping the writer first would leave prepare
    // threads handing requests to a writer that is already down.
    preparers->close();
    for (auto& t : threads) t.join();
    // Gives up the fixture's share of the queue. When no prepare thread ever ran, this is the
    // point where requests still waiting are destroyed and answer for themselves.
    preparers.reset();
    if (options.writer == WriterMode::running) Writer::stop(writer, join);
    // Only the `dropping` mode has this thread. The Stop is sent once the prepare threads are
    // joined, so no request of theirs can come after it.
    if (dropper.joinable()) {
      (void)writer.send(WriterRequest{WriterRequest::Stop{}});
      dropper.join();
    }
  }

  // Watches the counter instead of popping, so the answer stays in the queue for drain(). The
  // minute is a bound for a broken run; a good one returns at the first pass that sees a count
  // above zero.
  bool wait_for_answer() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (oks->counter().load() == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Empties the queue without waiting. The result is the full list of answers only after stop(),
  // when no thread is left that could push another.
  std::vector<OkAnswer> drain() {
    std::vector<OkAnswer> out;
    while (auto a = oks->pop()) out.push_back(std::move(*a));
    return out;
  }

  Options options;
  // Declaration order matters from here on: the store opens inside `dir`, and the channel is made
  // from the store. Destruction runs the other way, so the fixture lets go of its store before the
  // directory goes.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  std::pair<Writer, std::shared_ptr<WriterChannel>> pair = Writer::channel(store);
  // `writer` and `requests` are names for the two halves of `pair`, not copies, so `pair` has to
  // be declared before them.
  Writer& writer = pair.first;
  std::shared_ptr<WriterChannel>& requests = pair.second;
  WriterJoin join;
  std::thread dropper;
  std::shared_ptr<Preparers> preparers;
  std::vector<std::thread> threads;
  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();
  std::shared_ptr<OkQueue> oks = std::make_shared<OkQueue>();
  bool stopped = false;
};

// One row of the table: how to build the fixture, what to do before the event, and the answer
// expected. `setup` runs on a fixture that is already started.
struct Road {
  const char* name;
  Intake::Options options;
  // Readies the store (and whatever else) and gives the EVENT to hand over.
  std::function<Event(Intake&, const Author&)> setup;
  bool accepted;
  std::string text;
  bool answered_at_once = false;  // the caller sends it; nothing comes through the queue
  // Something else to look at once done.
  std::function<void(Intake&)> also = nullptr;
};

Intake::Options with_writer(Intake::WriterMode m) {
  Intake::Options o;
  o.writer = m;
  return o;
}
// Nothing leaves the prepare queue with these options, so an accepted hand-over is answered only
// when the queue is released.
Intake::Options no_threads() {
  Intake::Options o;
  o.prepare_threads = 0;
  return o;
}
Intake::Options throwing_encoder() {
  Intake::Options o;
  o.seams.encode = throwing_encode;
  return o;
}

TEST(OneOkPerEvent, EveryRoadGivesExactlyOneAnswerWithItsTextAndFlag) {
  const Road roads[] = {
      {"stored", {}, [](Intake&, const Author& a) { return make_event(a, 1, 1'700'000'000, {}, "hi"); }, true, ""},
      {"stored as an older version", {},
       [](Intake& in, const Author& a) {
         // The kind 0 event stored first is 500 seconds newer than the one handed over. The older
         // one is still kept, so the client gets a plain acceptance with no text.
         in.stored(make_event(a, 0, 1'700'000'500, {}, "{}"));
         return make_event(a, 0, 1'700'000'000, {}, "{}");
       },
       true, ""},
      {"superseded", {},
       [](Intake& in, const Author& a) {
         // The same 500 seconds as in the row above, but with kind 30382 and an equal "d" value
         // the older event is refused, and the text says why.
         in.stored(make_event(a, 30382, 1'700'000'500, {{"d", "x"}}));
         return make_event(a, 30382, 1'700'000'000, {{"d", "x"}});
       },
       false, kHaveNewer.text},
      {"deleted", {},
       [](Intake& in, const Author& a) {
         // The deletion is stored while its target has never been seen. This shows that a deletion
         // also holds against an event that arrives after it.
         Event e = make_event(a, 1, 1'700'000'000, {}, "to go");
         in.stored(make_event(a, 5, 1'700'000'100, {{"e", e.id}}));
         return e;
       },
       false, kDeleted.text},
      {"duplicate, seen by the check before any work", {},
       [](Intake& in, const Author& a) {
         // The event is handed over with the very signature that was stored, which lets the early
         // check answer it. That is why this row expects the answer from the call and not through
         // the queue.
         Event e = make_event(a, 1, 1'700'000'000, {}, "again");
         in.stored(e);
         return e;
       },
       true, kAlreadyHave.text, true},
      {"duplicate id with another signature, seen by the writer", {},
       [](Intake& in, const Author& a) {
         Event e = make_event(a, 1, 1'700'000'000, {}, "resigned");
         in.stored(e);
         // Signing the same content again gives the same id with a new signature. The early check
         // lets that pass, so the duplicate is found by the writer and the answer comes through
         // the queue.
         Event again = make_event(a, 1, 1'700'000'000, {}, "resigned");
         EXPECT_EQ(again.id, e.id);
         EXPECT_NE(again.sig, e.sig) << "fresh signing randomness";
         return again;
       },
       true, kAlreadyHave.text},
      {"check refusal", {},
       [](Intake&, const Author& a) {
         // The content is changed after signing, so the id carried by the event no longer fits it,
         // and the refusal comes from the id check and not from the signature.
         Event e = make_event(a, 1, 1'700'000'000, {}, "signed");
         e.content = "changed";
         return e;
       },
       false, "invalid: event id does not match"},
      {"bad signature", {},
       [](Intake&, const Author& a) {
         Event e = make_event(a, 1, 1'700'000'000);
         // Swaps one hex digit for another, whatever the first one was. The signature keeps its
         // length and stays valid hex, and the id still fits, so only verification can refuse it.
         e.sig[0] = e.sig[0] == 'a' ? 'b' : 'a';
         return e;
       },
       false, kBadSignature.text},
      {"expired this very second", {},
       [](Intake&, const Author& a) { return make_event(a, 1, 1'700'000'000, {{"expiration", now_text()}}); },
       false, kExpired.text},
      {"expired long ago", {},
       [](Intake&, const Author& a) { return make_event(a, 1, 1'700'000'000, {{"expiration", "1700000001"}}); },
       false, kExpired.text},
      {"expiring later", {},
       [](Intake&, const Author& a) { return make_event(a, 1, 1'700'000'000, {{"expiration", now_text(3600)}}); },
       true, ""},
      {"ephemeral", {}, [](Intake&, const Author& a) { return make_event(a, 20001, 1'700'000'000, {}, "now"); }, true,
       "", false,
       [](Intake& in) {
         std::lock_guard l(in.live->mu);
         ASSERT_EQ(in.live->got.size(), 1u) << "sent to the live threads";
         EXPECT_FALSE(in.live->got[0].stored);
         EXPECT_EQ(view_of(*in.live->got[0].record).kind(), 20001);
         // Read after stop(), when nothing can still be on its way to the store, so an absent id
         // means the event was never stored.
         auto txn = must(in.store->begin_read());
         EXPECT_FALSE(must(in.store->get_by_id(txn, view_of(*in.live->got[0].record).id())).has_value())
             << "and not stored";
       }},
      {"writer gone", with_writer(Intake::WriterMode::gone),
       [](Intake&, const Author& a) { return make_event(a, 1, 1'700'000'000); }, false, kStoreFailed},
      {"request dropped by the writer", with_writer(Intake::WriterMode::dropping),
       [](Intake&, const Author& a) { return make_event(a, 1, 1'700'000'000); }, false, kStoreFailed},
      {"prepare queue closed", {},
       [](Intake& in, const Author& a) {
         // Closed before the hand-over, so the queue refuses the event and the caller gets the
         // answer directly.
         in.preparers->close();
         return make_event(a, 1, 1'700'000'000);
       },
       false, kShuttingDown, true},
      {"encoding throws", throwing_encoder(),
       [](Intake&, const Author& a) { return make_event(a, 1, 1'700'000'000, {}, "boom"); }, false, kStoreFailed},
  };

  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    // The counter is shared by the whole process, so the test compares it with its own starting
    // value instead of with zero.
    const int64_t queued = write_queue().load();
    Author author;
    std::optional<OkAnswer> at_once;
    std::string id;
    {
      // The inner block destroys the whole fixture before the count is compared, so requests that
      // are only released with it have been accounted for too.
      Intake in(road.options);
      Event e = road.setup(in, author);
      id = e.id;
      // A copy made in its own statement. C++ fixes no order between the arguments of a call, so
      // reading e.id next to std::move(e) could read a moved-from string.
      std::string id_text = e.id;
      at_once = accept_with_ticket(in.road(), std::move(id_text), std::move(e), in.oks);
      // Waiting before stop() makes sure the answer came from the road under test and not from the
      // shutdown.
      if (!at_once) {
        ASSERT_TRUE(in.wait_for_answer());
      }
      // Stopped before draining, so that a second, late answer would be in the queue as well and
      // fail the count of one.
      in.stop();
      std::vector<OkAnswer> pushed = in.drain();
      std::vector<OkAnswer> all = pushed;
      if (at_once) all.push_back(*at_once);
      ASSERT_EQ(all.size(), 1u) << "exactly one answer";
      EXPECT_EQ(at_once.has_value(), road.answered_at_once);
      EXPECT_EQ(all[0].id, id);
      EXPECT_EQ(all[0].accepted, road.accepted);
      EXPECT_EQ(all[0].message, road.text);
      // The reason the relay gave its own answer is the one the text names.
      EXPECT_EQ(all[0].reason, plugin_reason(all[0].message));
      EXPECT_FALSE(all[0].shadow_rejected);
      if (road.also) road.also(in);
    }
    EXPECT_EQ(write_queue().load(), queued) << "nothing left counted as waiting";
  }
}

TEST(OneOkPerEvent, RequestsLeftInAReleasedQueueAnswerThatTheyFailed) {
  const int64_t queued = write_queue().load();
  Author a;
  Intake in(no_threads());
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    // The shifting timestamp gives the three events different ids, which the comparison by
    // position further down needs.
    Event e = make_event(a, 1, 1'700'000'000 + i);
    ids.push_back(e.id);
    std::string id_text = e.id;
    ASSERT_FALSE(accept_with_ticket(in.road(), std::move(id_text), std::move(e), in.oks).has_value());
  }
  // Shows that the answers checked below come from releasing the queue and not from the hand-over.
  EXPECT_EQ(in.oks->counter().load(), 0u);
  in.stop();  // the last share of the queue goes with its requests
  std::vector<OkAnswer> got = in.drain();
  ASSERT_EQ(got.size(), 3u);
  // The answers are expected in the order in which the events were handed over.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].id, ids[i]);
    EXPECT_FALSE(got[i].accepted);
    EXPECT_EQ(got[i].message, kStoreFailed);
  }
  EXPECT_EQ(write_queue().load(), queued);
}

TEST(OneOkPerEvent, ManySubmittersAtOnceGetOneAnswerForEachEvent) {
  const int64_t queued = write_queue().load();
  Intake::Options o;
  o.prepare_threads = 4;
  Intake in(o);
  constexpr int kThreads = 8, kEach = 60;
  std::vector<std::vector<Event>> events(kThreads);
  // A set, so two events with one id would make it smaller than the number submitted.
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    Author a;
    for (int i = 0; i < kEach; ++i) {
      // One event in ten is ephemeral: i = 9, 19, ... 59 makes 6 for each submitter and 48 of the
      // 480 in all.
      const uint16_t kind = i % 10 == 9 ? 20001 : 1;
      events[t].push_back(make_event(a, kind, 1'700'000'000 + i, {}, "from " + std::to_string(t)));
      expected.insert(events[t].back().id);
    }
  }
  std::vector<std::thread> submitters;
  std::atomic<int> at_once{0};
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it. Each submitter reads only its
    // own row of `events`, so the rows need no lock.
    submitters.emplace_back([&, t] {
      for (const Event& e : events[t])
        if (accept_with_ticket(in.road(), e.id, e, in.oks)) ++at_once;
    });
  }
  for (auto& s : submitters) s.join();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Running into the deadline fails nothing by itself. Missing answers show up below, where the
  // number of ids answered is compared with the number submitted.
  while (in.oks->counter().load() < static_cast<uint64_t>(kThreads * kEach) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  in.stop();
  EXPECT_EQ(at_once.load(), 0);
  std::map<std::string, int> answers;
  for (const OkAnswer& a : in.drain()) {
    ++answers[a.id];
    EXPECT_TRUE(a.accepted) << a.id << " " << a.message;
    EXPECT_EQ(a.message, "");
  }
  ASSERT_EQ(answers.size(), expected.size());
  for (const auto& [id, n] : answers) EXPECT_EQ(n, 1) << id;
  {
    std::lock_guard l(in.live->mu);
    // 480 / 10 = 48. Ordinary notes add nothing here, because the fixture's writer context is
    // given no live shards.
    EXPECT_EQ(in.live->got.size(), static_cast<size_t>(kThreads * kEach / 10)) << "each ephemeral event sent live once";
  }
  EXPECT_EQ(write_queue().load(), queued);
}

TEST(OneOkPerEvent, AWriterErrorIsLoggedCountedAndAnsweredAsAFailure) {
  const uint64_t before = relay_counters().error(ErrorSource::write).load();
  auto oks = std::make_shared<OkQueue>();
  {
    // The ticket is destroyed at the end of this block, before the queue is read, so an extra
    // answer given on release would be found there.
    TicketAnswer answer("ab12", oks);
    // The error carries storage details, yet the client must be sent the fixed failure text alone.
    answer(WriteResult(Error("LMDB: MDB_MAP_FULL").context("storing the batch")));
  }
  auto got = oks->pop();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message, kStoreFailed);
  EXPECT_FALSE(got->accepted);
  EXPECT_FALSE(oks->pop().has_value()) << "answered once, not again on release";
  EXPECT_EQ(relay_counters().error(ErrorSource::write).load(), before + 1);
}

TEST(OutcomeAnswer, EveryWriterResultHasItsFlagAndText) {
  struct Row {
    InsertOutcome::Code code;
    bool accepted;
    const char* text;
  };
  // The texts are spelled out instead of taken from the constants, so a change to the wording
  // promised to clients fails here.
  const Row rows[] = {
      {InsertOutcome::stored, true, ""},
      {InsertOutcome::stored_older, true, ""},
      {InsertOutcome::duplicate, true, "duplicate: already have this event"},
      {InsertOutcome::superseded, false, "duplicate: have a newer version of this event"},
      {InsertOutcome::expired, false, "invalid: event has expired"},
      {InsertOutcome::deleted, false, "blocked: this event has been deleted"},
  };
  const uint64_t errors = relay_counters().error(ErrorSource::write).load();
  for (const Row& r : rows) {
    const OkText ok = outcome_answer(WriteResult(InsertOutcome{r.code, 1}), "id");
    EXPECT_EQ(ok.accepted, r.accepted) << r.code;
    EXPECT_EQ(std::string_view(ok.reply.text), r.text) << r.code;
  }
  EXPECT_EQ(relay_counters().error(ErrorSource::write).load(), errors) << "only errors are counted";
  // A writer that has gone counts as a write error too, so the counter must rise by exactly one
  // after staying still through all the rows above.
  const OkText gone = outcome_answer(WriteResult(Error(kWriterGone)), "id");
  EXPECT_FALSE(gone.accepted);
  EXPECT_EQ(std::string_view(gone.reply.text), "error: failed to store event");
  EXPECT_EQ(relay_counters().error(ErrorSource::write).load(), errors + 1);
}

TEST(DuplicateCheck, OnlyTheSameIdWithTheSameSignatureIsAlreadyStored) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  Author a;
  Event e = make_event(a, 1, 1'700'000'000, {}, "kept");
  store_records(*store, {Record::encode(e, kNoAnalysis)}, 1'700'000'100);
  EXPECT_TRUE(is_already_stored(*store, e));
  Event resigned = make_event(a, 1, 1'700'000'000, {}, "kept");
  ASSERT_EQ(resigned.id, e.id);
  EXPECT_FALSE(is_already_stored(*store, resigned)) << "another signature goes on to the writer";
  EXPECT_FALSE(is_already_stored(*store, make_event(a, 1, 1'700'000'001, {}, "new")));
  // One character short, so the rest is a true prefix of the stored signature; a comparison of
  // prefixes would wrongly accept it.
  Event short_sig = e;
  short_sig.sig.pop_back();
  EXPECT_FALSE(is_already_stored(*store, short_sig));
  Event not_hex = e;
  // 'g' is no hex digit. The check has to answer no for an id it can't decode, and not fail.
  not_hex.id[5] = 'g';
  EXPECT_FALSE(is_already_stored(*store, not_hex));
}

}  // namespace
}  // namespace kavro
