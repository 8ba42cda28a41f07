// The hand-off to the writer: read-ahead decisions on the road (clock and
// fault counts injected), the timed reply's counting, and both roads' answers
// on a real store and writer, including a writer that is gone and one that
// drops the request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "runtime/async.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "writer/handoff.h"
#include "writer/handoff_async.h"
#include "writer/writer.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

SharedRecord rec(const Author& a, uint64_t created_at) {
  return std::make_shared<const std::string>(make_record(a, 1, created_at));
}

// The injected clock: a fixed base plus what the test says.
const MonoClock::time_point kBase = MonoClock::now();
// Milliseconds past kBase. Atomic because the gate can call the clock from a thread other than the
// one running the test, as when a read-ahead runs on the blocking pool.
std::atomic<int64_t> fake_ms{0};
MonoClock::time_point fake_now() { return kBase + std::chrono::milliseconds(fake_ms.load()); }
// The injected fault counts: flat, or one more on every reading while `faulting`.
std::atomic<bool> faulting{false};
// Not reset between tests. With `faulting` on, two successive readings differ by at least one, so
// a read-ahead bracketed by them appears to have faulted; with it off they are equal.
std::atomic<uint64_t> faults{0};
uint64_t fake_faults() { return faulting.load() ? faults.fetch_add(1) + 1 : faults.load(); }

// A snapshot of counters shared by the whole process. Earlier tests leave their counts behind, so
// tests compare two snapshots and not absolute values.
struct Counted {
  uint64_t writes, micros, latency;
  static Counted now() {
    return {write_pair().count.load(), write_pair().micros.load(), write_latency_seconds().count.load()};
  }
};

class HandoffTest : public ::testing::Test {
 protected:
  // The clock and fault source must be in place before the first read_ahead, or a decision would
  // depend on real time and real page faults.
  void SetUp() override {
    fake_ms = 0;
    faulting = false;
    PrefetchState& gate = *writer.prefetch_gate();
    gate.base = kBase;
    gate.clock = fake_now;
    gate.major_faults = fake_faults;
  }
  void TearDown() override {
    if (started) Writer::stop(writer, join);
  }
  // A failed ASSERT returns only from this helper, leaving `started` false, so TearDown does not
  // try to stop a writer that never ran.
  void start_writer() {
    WriterContext ctx;
    ctx.store = store;
    ctx.requests = requests;
    ASSERT_TRUE(Writer::start(std::move(ctx), join).ok());
    started = true;
  }
  // The writer's receiving end gone, as when its thread has ended.
  void writer_gone() { requests->close_and_drain(); }

  // Declaration order matters: `dir` precedes `store` so the directory outlives the fixture's hold
  // on the store, and `pair` must be built before the two references that bind into it.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  std::pair<Writer, std::shared_ptr<WriterChannel>> pair = Writer::channel(store);
  Writer& writer = pair.first;
  std::shared_ptr<WriterChannel>& requests = pair.second;
  WriterJoin join;
  bool started = false;
  Author alice;
};

// Fault readings stay flat, so no window opens and only sampling decides. The 600 writes, counted
// from 0, hit multiples of 256 at 0, 256 and 512.
TEST_F(HandoffTest, ASteadyStreamInMemoryReadsAheadTheFirstWriteThenOneIn256) {
  std::vector<int> read;
  const SharedRecord r = rec(alice, 1'700'000'000);
  for (int i = 0; i < 600; ++i) {
    fake_ms += 5;
    if (read_ahead(writer, r, MonoClock::now())) read.push_back(i);
  }
  EXPECT_EQ(read, (std::vector<int>{0, 256, 512}));
}

TEST_F(HandoffTest, AReadAheadThatFaultsMakesEveryWriteOfTheNextTenSecondsReadAhead) {
  const SharedRecord r = rec(alice, 1'700'000'000);
  fake_ms = 50'000;
  faulting = true;
  ASSERT_TRUE(read_ahead(writer, r, MonoClock::now())) << "the first write is read ahead";
  faulting = false;
  EXPECT_EQ(writer.prefetch_gate()->useful_until_ms.load(), 60'000u) << "raised to now + 10 s";
  const uint64_t probes = writer.prefetch_gate()->probes.load();
  // With the window ending at 60'000, 59'999 is the last millisecond inside it; the end itself,
  // tried below, is already outside.
  for (int64_t at : {50'001, 55'000, 59'999}) {
    fake_ms = at;
    EXPECT_TRUE(read_ahead(writer, r, MonoClock::now())) << "at " << at << " ms";
  }
  EXPECT_EQ(writer.prefetch_gate()->probes.load(), probes) << "writes inside the window are not sampled";
  fake_ms = 60'000;
  int read = 0;
  // Writes inside the window did not advance the sampling count, so it still stands just past the
  // first write: 255 refusals follow, then the next multiple of 256 is taken.
  for (int i = 0; i < 255; ++i) read += read_ahead(writer, r, MonoClock::now());
  EXPECT_EQ(read, 0) << "from the window's end on, sampling again (the first after it was taken)";
  EXPECT_TRUE(read_ahead(writer, r, MonoClock::now())) << "the 256th";
  // A fault inside the window extends it; an earlier one never lowers it.
  fake_ms = 58'000;
  faulting = true;
  EXPECT_TRUE(read_ahead(writer, r, MonoClock::now()));
  EXPECT_EQ(writer.prefetch_gate()->useful_until_ms.load(), 68'000u);
  // The clock steps back: a fault here would give 10'000 + 10'000 = 20'000, which is below 68'000,
  // so the later end must stay.
  fake_ms = 10'000;
  EXPECT_TRUE(read_ahead(writer, r, MonoClock::now()));
  faulting = false;
  EXPECT_EQ(writer.prefetch_gate()->useful_until_ms.load(), 68'000u);
}

TEST_F(HandoffTest, TheTimedReplyCountsAnAnswerAndNothingForADroppedRequest) {
  struct Seen {
    int calls = 0;
    bool released = false;
  };
  auto seen = std::make_shared<Seen>();
  struct Guard {
    std::shared_ptr<Seen> s;
    ~Guard() { s->released = true; }
  };
  // Captures `seen` by reference, so a call after `seen` is replaced uses the new object. The
  // start is set 2 ms back, which guarantees at least 2000 microseconds of measured time without
  // sleeping.
  auto make = [&] {
    auto g = std::make_shared<Guard>(Guard{seen});
    return TimedReply([g](WriteResult) { ++g->s->calls; }, MonoClock::now() - 2ms);
  };

  Counted before = Counted::now();
  {
    // The scope destroys the answered reply before the counters are read again, so the exact +1
    // also shows that destruction adds no second count.
    WriteReply answered(make());
    answered(WriteResult(InsertOutcome{InsertOutcome::stored, 7}));
  }
  Counted after = Counted::now();
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(after.writes, before.writes + 1);
  EXPECT_GE(after.micros, before.micros + 2000) << "timed from the write's start";
  EXPECT_EQ(after.latency, before.latency + 1);

  seen = std::make_shared<Seen>();
  before = Counted::now();
  { WriteReply dropped(make()); }
  after = Counted::now();
  EXPECT_EQ(seen->calls, 0) << "the wrapped reply is released, not called";
  EXPECT_TRUE(seen->released);
  EXPECT_EQ(after.writes, before.writes);
  EXPECT_EQ(after.latency, before.latency);
}

TEST_F(HandoffTest, TheTicketRoadStoresThroughTheWriterAndAnswersOnce) {
  start_writer();
  std::promise<WriteResult> got;
  const int64_t queued = write_queue().load();
  const Counted before = Counted::now();
  // The promise wakes this thread from inside the wrapped reply, so the checks below hold only if
  // the write is counted and the queue gauge lowered before that reply is called. A second answer
  // would make set_value throw.
  enqueue_timed(writer, rec(alice, 1'700'000'000), [&got](WriteResult r) { got.set_value(std::move(r)); });
  WriteResult r = got.get_future().get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->code, InsertOutcome::stored);
  EXPECT_EQ(Counted::now().writes, before.writes + 1);
  EXPECT_EQ(write_queue().load(), queued);
}

TEST_F(HandoffTest, WithTheWriterGoneTheTicketRoadAnswersAtOnceAndLeavesTheQueueGauge) {
  writer_gone();
  const int64_t queued = write_queue().load();
  // A plain vector is enough because the answer arrives on the calling thread; a second answer
  // would show as size 2.
  std::vector<WriteResult> got;
  enqueue_timed(writer, rec(alice, 1'700'000'000), [&got](WriteResult r) { got.push_back(std::move(r)); });
  ASSERT_EQ(got.size(), 1u) << "answered before enqueue_timed returned";
  ASSERT_FALSE(got[0].ok());
  EXPECT_EQ(got[0].error().message(), kWriterGone);
  EXPECT_EQ(write_queue().load(), queued);
}

class AsyncHandoffTest : public HandoffTest {
 protected:
  void SetUp() override {
    HandoffTest::SetUp();
    auto built = Runtime::build();
    ASSERT_TRUE(built.ok());
    rt = std::move(built).value();
  }
  // The writer is stopped and joined while the runtime still runs, so its last answers do not go
  // to a runtime already shut down.
  void TearDown() override {
    HandoffTest::TearDown();
    rt->shutdown();
  }
  // The answer, through a future (co_spawn's needs a default-constructible value).
  std::future<std::optional<WriteResult>> send(SharedRecord r) {
    // Everything is passed as a parameter and nothing captured: parameters live in the coroutine's
    // frame, while captures would die with `task` when send returns. `rt` is a reference, so the
    // fixture must keep it alive until the answer comes.
    auto task = [](Runtime& rt, Writer w, SharedRecord r) -> Awaitable<std::optional<WriteResult>> {
      co_return co_await send_to_writer(rt, std::move(w), std::move(r), MonoClock::now());
    };
    return asio::co_spawn(make_strand(*rt), task(*rt, writer, std::move(r)), asio::use_future);
  }
  std::unique_ptr<Runtime> rt;
};

TEST_F(AsyncHandoffTest, SendToWriterAwaitsTheWritersAnswerAndCountsIt) {
  start_writer();
  faulting = true;  // every read-ahead faults: the first one runs on the blocking pool
  const Counted before = Counted::now();
  const SharedRecord r = rec(alice, 1'700'000'000);
  WriteResult first = *send(r).get();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->code, InsertOutcome::stored);
  // The fake clock stands at 0, so the window ends at 10'000 and the second send falls inside it
  // too.
  EXPECT_GT(writer.prefetch_gate()->useful_until_ms.load(), 0u) << "the read-ahead ran and raised the gate";
  WriteResult again = *send(r).get();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->code, InsertOutcome::duplicate);
  const Counted after = Counted::now();
  // A duplicate is an answer like any other, so both sends count.
  EXPECT_EQ(after.writes, before.writes + 2);
  EXPECT_EQ(after.latency, before.latency + 2);
}

// An error passed through the reply still counts as an answered write, unlike a request destroyed
// without a reply.
TEST_F(AsyncHandoffTest, SendToWriterWithTheWriterGoneReturnsItsErrorCounted) {
  writer_gone();
  const Counted before = Counted::now();
  WriteResult r = *send(rec(alice, 1'700'000'000)).get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kWriterGone);
  EXPECT_EQ(Counted::now().writes, before.writes + 1);
}

// The writer is not started here, which leaves this thread as the channel's only receiver.
TEST_F(AsyncHandoffTest, ARequestTheWriterDropsReturnsDroppedAndCountsNothing) {
  const Counted before = Counted::now();
  std::future<std::optional<WriteResult>> answer = send(rec(alice, 1'700'000'000));
  // Stand in for a writer that takes the request and lets it go unanswered.
  std::optional<WriterRequest> taken = requests->recv();
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE(std::holds_alternative<WriterRequest::Write>(taken->v));
  // Sending raised the gauge and no writer is there to lower it, so the test does, keeping the
  // shared level right for other tests.
  write_queue().fetch_sub(1);
  // Destroying the request destroys its unanswered reply, which is what wakes the waiting
  // coroutine. It must come before the get below, or that wait would not end.
  taken.reset();
  WriteResult r = *answer.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), kWriterDropped);
  EXPECT_EQ(Counted::now().writes, before.writes);
  EXPECT_EQ(Counted::now().latency, before.latency);
}

}  // namespace
}  // namespace kavro
