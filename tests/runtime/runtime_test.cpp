#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/cancel.h"
#include "runtime/async.h"
#include "runtime/bounded_channel.h"
#include "runtime/tracker.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// ---- cancellation tokens ----

TEST(CancelToken, CancellingAParentReachesEveryDescendantButNeverGoesUp) {
  CancelToken root;
  CancelToken conn = root.child();
  CancelToken sub = conn.child();
  CancelToken other = root.child();

  sub.cancel();
  EXPECT_TRUE(sub.is_cancelled());
  EXPECT_FALSE(conn.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  CancelToken sub2 = conn.child();
  root.cancel();
  for (const CancelToken* t : {&root, &conn, &sub2, &other}) EXPECT_TRUE(t->is_cancelled());
  // Made from a cancelled token: cancelled from the start.
  EXPECT_TRUE(conn.child().is_cancelled());
  // Copies share the flag.
  CancelToken copy = other;
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancelToken, ACallbackRunsOnceAtCancelOrAtOnceAndNeverOnceDropped) {
  CancelToken parent;
  CancelToken t = parent.child();
  int ran = 0, dropped_ran = 0;
  CancelCallback keep = t.on_cancel([&] { ++ran; });
  {
    CancelCallback gone = t.on_cancel([&] { ++dropped_ran; });
  }
  parent.cancel();
  t.cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped_ran, 0);

  int late = 0;
  CancelCallback at_once = t.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, DroppingACallbackThatRunsOnAnotherThreadWaitsForItsEnd) {
  CancelToken t;
  std::atomic<bool> started{false}, finished{false};
  auto reg = std::make_unique<CancelCallback>(t.on_cancel([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  std::thread canceller([&] { t.cancel(); });
  while (!started) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancelToken, ChildrenMadeAndDroppedWhileTheParentIsCancelledOnAnotherThread) {
  for (int round = 0; round < 50; ++round) {
    CancelToken root;
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 50; ++j) {
          CancelToken c = root.child();
          CancelCallback cb = c.on_cancel([&] { seen.fetch_add(1); });
          if (j == 49) {
            while (!c.is_cancelled()) std::this_thread::yield();
          }
        }
      });
    }
    std::this_thread::sleep_for(1ms);
    root.cancel();
    for (auto& th : threads) th.join();
    // Each thread's last child waited for the cancellation, so its callback ran.
    EXPECT_GE(seen.load(), 4);
  }
}

// ---- the task tracker ----

TEST(TaskTracker, WaitingEndsWhenTheLastTokenGoesOrAtTheTimeout) {
  TaskTracker tracker;
  EXPECT_TRUE(tracker.wait_idle(0ms));
  TaskTracker::Token a = tracker.track();
  TaskTracker::Token b = tracker.track();
  TaskTracker::Token moved = std::move(b);
  EXPECT_EQ(tracker.active(), 2u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(tracker.wait_idle(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    a = TaskTracker::Token();
    moved = TaskTracker::Token();
  });
  EXPECT_TRUE(tracker.wait_idle(10s));
  EXPECT_EQ(tracker.active(), 0u);
  releaser.join();
}

// ---- async primitives ----

class AsyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
  }
  // Runs `a` on a new strand and waits for it here.
  template <typename T>
  T run(Awaitable<T> a, asio::any_io_executor strand = {}) {
    if (!strand) strand = make_strand(*rt_);
    return asio::co_spawn(strand, std::move(a), asio::use_future).get();
  }
  std::unique_ptr<Runtime> rt_;
};

TEST_F(AsyncTest, WakeupGathersBitsRaisedFromPlainThreads) {
  auto strand = make_strand(*rt_);
  auto w = std::make_shared<Wakeup>(strand);
  uint32_t got = run<uint32_t>(
      [](std::shared_ptr<Wakeup> w) -> Awaitable<uint32_t> {
        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < 8; ++i) {
          threads.emplace_back([w, i] {
            for (int j = 0; j < 100; ++j) w->raise(1u << i);
          });
        }
        uint32_t seen = 0;
        while (seen != 0xFF) {
          co_await w->wait();
          seen |= w->take();
        }
        for (auto& t : threads) t.join();
        co_return seen;
      }(w),
      strand);
  EXPECT_EQ(got, 0xFFu);
}

TEST_F(AsyncTest, TaskSetKeepsOutcomesInFinishingOrderAndCountsUntakenOnes) {
  auto strand = make_strand(*rt_);
  auto result = run<std::vector<int>>(
      [](asio::any_io_executor strand) -> Awaitable<std::vector<int>> {
        auto w = std::make_shared<Wakeup>(strand);
        TaskSet<int> set(strand, [w] { w->raise(1); });
        // Each task ends when the test cancels its timer, so the finishing
        // order is the test's, not a race of timers on a loaded machine.
        auto gated = [](std::shared_ptr<asio::steady_timer> gate, int value, bool fail) -> Awaitable<int> {
          boost::system::error_code ec;
          co_await gate->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (fail) throw std::runtime_error("task failed");
          co_return value;
        };
        std::vector<std::shared_ptr<asio::steady_timer>> gates;
        for (int i = 0; i < 3; ++i) gates.push_back(std::make_shared<asio::steady_timer>(strand, std::chrono::hours(1)));
        set.spawn(gated(gates[0], 3, false));
        set.spawn(gated(gates[1], 1, false));
        set.spawn(gated(gates[2], 2, true));
        std::vector<int> order;
        EXPECT_EQ(set.size(), 3u);
        for (size_t open : {1, 2, 0}) {
          gates[open]->cancel();
          const size_t before = order.size();
          while (order.size() == before) {
            co_await w->wait();
            w->take();
            // Finished and untaken tasks still count.
            if (order.empty() && set.has_finished()) {
              EXPECT_EQ(set.size(), 3u);
            }
            while (auto out = set.take_finished()) order.push_back(out->failed() ? -1 : *out->value);
          }
        }
        EXPECT_TRUE(set.empty());
        co_return order;
      }(strand),
      strand);
  EXPECT_EQ(result, (std::vector<int>{1, -1, 3}));
}

TEST_F(AsyncTest, DroppingATaskSetCancelsWhatRunsAndDropsItsOutcome) {
  auto strand = make_strand(*rt_);
  auto ended = std::make_shared<std::promise<bool>>();  // true: cut short by the cancellation
  auto outcome_seen = std::make_shared<std::atomic<bool>>(false);
  auto start = std::chrono::steady_clock::now();
  run<int>(
      [](asio::any_io_executor strand, std::shared_ptr<std::promise<bool>> ended,
         std::shared_ptr<std::atomic<bool>> seen) -> Awaitable<int> {
        {
          TaskSet<int> set(strand, [seen] { *seen = true; });
          set.spawn([](std::shared_ptr<std::promise<bool>> ended) -> Awaitable<int> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(60));
            auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
            ended->set_value(ec == asio::error::operation_aborted);
            co_return 1;
          }(ended));
          asio::steady_timer settle(strand, 10ms);
          co_await settle.async_wait(asio::use_awaitable);
        }
        co_return 0;
      }(strand, ended, outcome_seen),
      strand);
  auto f = ended->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(*outcome_seen);
}

TEST_F(AsyncTest, RunBlockingGivesTheValueOrNoneWhenTheWorkThrowsAndResumesOnTheStrand) {
  auto strand = make_strand(*rt_);
  Runtime& rt = *rt_;
  auto [value, failed, on_strand] = run<std::tuple<std::optional<int>, bool, bool>>(
      [](Runtime& rt, asio::any_io_executor strand) -> Awaitable<std::tuple<std::optional<int>, bool, bool>> {
        std::optional<int> v = co_await run_blocking(rt, [] { return 42; });
        bool here = strand.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
        std::optional<int> bad = co_await run_blocking(rt, []() -> int { throw std::runtime_error("no"); });
        co_return std::make_tuple(v, !bad.has_value(), here);
      }(rt, strand),
      strand);
  EXPECT_EQ(value, 42);
  EXPECT_TRUE(failed);
  EXPECT_TRUE(on_strand);
}

TEST_F(AsyncTest, SemaphoreNeverLetsMoreThanItsPermitsInAndServesWaitersInOrder) {
  AsyncSemaphore sem(2);
  std::atomic<int> inside{0}, most{0};
  std::mutex mu;
  std::vector<int> requested, entered;
  std::vector<std::future<int>> done;
  Runtime& rt = *rt_;
  // One strand: each task asks for its permit in the order they were spawned,
  // while the holders wait on the blocking pool.
  auto strand = make_strand(rt);
  for (int i = 0; i < 8; ++i) {
    done.push_back(asio::co_spawn(
        strand,
        [&, i]() -> Awaitable<int> {
          {
            std::lock_guard lock(mu);
            requested.push_back(i);
          }
          SemaphorePermit p = co_await acquire(sem);
          int now = ++inside;
          int m = most.load();
          while (now > m && !most.compare_exchange_weak(m, now)) {
          }
          {
            std::lock_guard lock(mu);
            entered.push_back(i);
          }
          co_await run_blocking(rt, [] {
            std::this_thread::sleep_for(10ms);
            return 0;
          });
          --inside;
          co_return i;
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
  EXPECT_EQ(entered, requested);
}

// A full channel holds its senders, tasks and plain threads alike, and lets
// them in oldest first as the receiver takes; closing fails the waiting ones
// but leaves what is queued to be received.
TEST_F(AsyncTest, BoundedChannelHoldsSendersWhileFullAndClosingFailsOnlyTheWaitingOnes) {
  auto ch = std::make_shared<BoundedChannel<int>>(2);
  auto send = [this, ch](int v) {
    auto task = [](std::shared_ptr<BoundedChannel<int>> ch, int v) -> Awaitable<bool> {
      co_return co_await ch->send(std::move(v));
    };
    return asio::co_spawn(make_strand(*rt_), task(ch, v), asio::use_future);
  };
  ASSERT_TRUE(send(1).get());
  ASSERT_TRUE(send(2).get());
  auto third = send(3);
  ASSERT_EQ(third.wait_for(100ms), std::future_status::timeout) << "sent past a full channel";
  // Behind the waiting task.
  std::future<bool> blocked = std::async(std::launch::async, [ch] { return ch->send_blocking(4); });
  EXPECT_EQ(ch->size(), 2u);
  auto receive = [this, ch](size_t max) {
    auto task = [](std::shared_ptr<BoundedChannel<int>> ch, size_t max) -> Awaitable<std::vector<int>> {
      std::vector<int> got;
      if (!co_await ch->receive_some(got, max)) got.push_back(-1);
      co_return got;
    };
    return run(task(ch, max));
  };
  EXPECT_EQ(receive(1), std::vector<int>{1});
  ASSERT_TRUE(third.get());
  // The thread waits while 2 and 3 fill the channel; closing fails it.
  EXPECT_EQ(blocked.wait_for(100ms), std::future_status::timeout);
  ch->close();
  EXPECT_FALSE(blocked.get());
  EXPECT_FALSE(send(5).get());
  EXPECT_EQ(receive(8), (std::vector<int>{2, 3}));
  EXPECT_EQ(receive(8), std::vector<int>{-1}) << "closed and drained";
}

// A receiver waiting on an empty channel wakes for the first value, and for
// the close.
TEST_F(AsyncTest, BoundedChannelWakesItsWaitingReceiverForAValueAndForTheClose) {
  auto ch = std::make_shared<BoundedChannel<int>>(4);
  auto task = [](std::shared_ptr<BoundedChannel<int>> ch) -> Awaitable<std::vector<int>> {
    std::vector<int> got;
    while (co_await ch->receive_some(got, 256)) {
    }
    co_return got;
  };
  auto strand = make_strand(*rt_);
  auto all = asio::co_spawn(strand, task(ch), asio::use_future);
  // Behind the task's start on its strand: by then it waits on the empty channel.
  std::promise<void> behind;
  asio::post(strand, [&behind] { behind.set_value(); });
  behind.get_future().wait();
  EXPECT_EQ(ch->size(), 0u);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch->send_blocking(std::move(i)));
  ch->close();
  ASSERT_EQ(all.wait_for(10s), std::future_status::ready);
  std::vector<int> want(100);
  for (int i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(all.get(), want);
}

// ---- the run time's loops ----

// A run time with `workers` connection loops; the environment as it was after.
std::unique_ptr<Runtime> runtime_with_workers(size_t workers) {
  const char* was = std::getenv("KAVRO_WORKER_THREADS");
  std::optional<std::string> saved;
  if (was != nullptr) saved = was;
  ::setenv("KAVRO_WORKER_THREADS", std::to_string(workers).c_str(), 1);
  auto rt = Runtime::build();
  if (saved) ::setenv("KAVRO_WORKER_THREADS", saved->c_str(), 1);
  else ::unsetenv("KAVRO_WORKER_THREADS");
  if (!rt.ok()) throw std::runtime_error(rt.error().message());
  return std::move(rt).value();
}

// The thread that runs what is posted to `ex`.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  std::promise<std::thread::id> got;
  asio::post(ex, [&] { got.set_value(std::this_thread::get_id()); });
  return got.get_future().get();
}

TEST(RuntimeLoops, ConnectionsSpreadOverOneThreadPerLoopApartFromTheSharedContext) {
  auto rt = runtime_with_workers(3);
  EXPECT_EQ(rt->worker_count(), 3u);
  // The shared context's threads: each of several tasks held there until all have started.
  std::set<std::thread::id> shared;
  {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::future<void>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(asio::post(make_strand(*rt), asio::use_future([&] {
        std::unique_lock lk(mu);
        shared.insert(std::this_thread::get_id());
        cv.notify_all();
        cv.wait(lk, [&] { return shared.size() == 3; });
      })));
    }
    for (auto& h : held) h.get();
  }
  std::vector<asio::any_io_executor> conns;
  for (int i = 0; i < 6; ++i) conns.push_back(connection_strand(*rt));
  std::set<std::thread::id> loops;
  for (const auto& c : conns) {
    const std::thread::id t = thread_of(c);
    // A connection's every handler runs on its loop's one thread.
    for (int again = 0; again < 3; ++again) EXPECT_EQ(thread_of(c), t);
    EXPECT_FALSE(shared.contains(t));
    loops.insert(t);
  }
  EXPECT_EQ(loops.size(), 3u);
  // A context of no run time: strands of that context.
  asio::io_context plain;
  EXPECT_EQ(&asio::query(connection_strand(plain), asio::execution::context), &plain);
}

TEST(RuntimeLoops, AWakeRaisedElsewhereAndBlockingWorkResumeAConnectionOnItsLoop) {
  auto rt = runtime_with_workers(2);
  Runtime& r = *rt;
  const auto conn = connection_strand(r);
  const std::thread::id loop = thread_of(conn);
  auto w = std::make_shared<Wakeup>(conn);
  auto threads = asio::co_spawn(
                     conn,
                     [](Runtime& r, std::shared_ptr<Wakeup> w) -> Awaitable<std::vector<std::thread::id>> {
                       std::vector<std::thread::id> seen;
                       std::thread raiser([w] { w->raise(1); });
                       while (w->take() == 0) co_await w->wait();
                       seen.push_back(std::this_thread::get_id());
                       raiser.join();
                       co_await run_blocking(r, [] { return 0; });
                       seen.push_back(std::this_thread::get_id());
                       co_return seen;
                     }(r, w),
                     asio::use_future)
                     .get();
  ASSERT_EQ(threads.size(), 2u);
  for (auto t : threads) EXPECT_EQ(t, loop);
}

TEST(RuntimeLoops, TheSharedContextAndOtherLoopsAreServedWhileALoopIsHeldInAHandler) {
  for (size_t workers : {1, 2}) {
    SCOPED_TRACE(workers);
    auto rt = runtime_with_workers(workers);
    const auto held = connection_strand(*rt);
    const auto other = connection_strand(*rt);
    std::promise<void> release;
    std::promise<void> holding;
    asio::post(held, [&] {
      holding.set_value();
      release.get_future().wait();
    });
    holding.get_future().wait();
    // A timer on the shared context fires and a strand of it runs while the loop is held.
    auto fired = asio::co_spawn(
        make_strand(*rt),
        []() -> Awaitable<bool> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          t.expires_after(1ms);
          auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
          co_return !ec;
        }(),
        asio::use_future);
    EXPECT_TRUE(fired.get());
    // With two loops the second connection lies on the other, which runs too.
    if (workers > 1) thread_of(other);
    release.set_value();
    thread_of(held);
  }
}

// Thread-local: counts the threads that ran a handler, and those of them that have ended.
std::atomic<int> started_threads{0}, ended_threads{0};
struct CountsEnd {
  CountsEnd() { started_threads.fetch_add(1); }
  ~CountsEnd() { ended_threads.fetch_add(1); }
};

TEST(RuntimeLoops, ShutdownJoinsEveryThreadAndDropsWhatWaitsAcrossContexts) {
  started_threads = 0;
  ended_threads = 0;
  auto rt = runtime_with_workers(3);
  std::vector<asio::any_io_executor> all = {io_context(*rt).get_executor()};
  for (int i = 0; i < 3; ++i) all.push_back(connection_strand(*rt));
  for (const auto& ex : all) {
    asio::post(ex, [] {
      thread_local CountsEnd counts;
      (void)counts;
    });
    thread_of(ex);
  }
  // Still waiting at the end: a connection's task holding a timer of the
  // shared context, and a shared task holding a timer of a loop.
  auto on_shared = std::make_shared<asio::steady_timer>(io_context(*rt));
  auto on_loop = std::make_shared<asio::steady_timer>(all[1]);
  auto wait_forever = [](std::shared_ptr<asio::steady_timer> mine,
                         std::shared_ptr<asio::steady_timer> other) -> Awaitable<void> {
    mine->expires_at(asio::steady_timer::time_point::max());
    other->expires_at(asio::steady_timer::time_point::max());
    co_await mine->async_wait(asio::use_awaitable);
  };
  asio::co_spawn(all[2], wait_forever(std::make_shared<asio::steady_timer>(all[2]), on_shared), asio::detached);
  asio::co_spawn(make_strand(*rt), wait_forever(std::make_shared<asio::steady_timer>(io_context(*rt)), on_loop),
                 asio::detached);
  on_shared.reset();
  on_loop.reset();
  rt->shutdown();
  // Each loop and at least one of the shared context's threads ran a handler.
  EXPECT_GE(started_threads.load(), 4);
  EXPECT_EQ(ended_threads.load(), started_threads.load());
  // The strands go before their contexts, and the contexts drop the waiting tasks.
  all.clear();
  rt.reset();
}

TEST(RuntimeLoops, ShutdownAlsoJoinsTheBlockingThreadsThatWorkStartsWhileItJoins) {
  auto rt = runtime_with_workers(1);
  std::atomic<int> ran{0};
  std::promise<void> started;
  rt->spawn_blocking([&] {
    started.set_value();
    // By then the shutdown is joining this thread; each spawn may start another.
    std::this_thread::sleep_for(200ms);
    for (int i = 0; i < 16; ++i) rt->spawn_blocking([&] { ran.fetch_add(1); });
  });
  started.get_future().wait();
  rt->shutdown();
  EXPECT_EQ(ran.load(), 16);
}

TEST_F(AsyncTest, RaisesWhileTheOwnerRunsLeaveNoStaleWakeForItsNextWait) {
  auto strand = make_strand(*rt_);
  auto w = std::make_shared<Wakeup>(strand);
  auto [taken, woke] = run<std::pair<uint32_t, bool>>(
      [](std::shared_ptr<Wakeup> w) -> Awaitable<std::pair<uint32_t, bool>> {
        // Raised and taken without a wait in between, from another thread.
        std::thread([w] { w->raise(1); }).join();
        w->raise(2);
        const uint32_t bits = w->take();
        // Nothing raised since: the wait lasts to its deadline.
        const bool woke = co_await w->wait_until(std::chrono::steady_clock::now() + 20ms);
        co_return std::make_pair(bits, woke);
      }(w),
      strand);
  EXPECT_EQ(taken, 3u);
  EXPECT_FALSE(woke);
}

}  // namespace
}  // namespace kavro
