// The queue behind a connection's LiveInbox and OkQueue: order across
// producer threads, memory given back after a burst, the flag, the wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/intake/ok_answer.h"
#include "relay/live/inbox.h"
#include "relay/signal_queue.h"

namespace kavro {
namespace {

struct Item {
  int producer = 0;
  int seq = 0;
};

// Four producers push 20000 elements in total to one consumer. Order is promised per producer, not
// between them, so the check keeps a separate expected number for each.
TEST(SignalQueue, KeepsEachProducersOrderAcrossThreadsAndWakesTheConsumer) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  SignalQueue<Item> q;

  // The consumer sleeps until woken, as the connection task waits on its strand.
  std::mutex mu;
  std::condition_variable cv;
  // Remembers a wake-up that comes while the consumer isn't waiting. A bare notify_one would be
  // lost then, and the consumer could sleep with elements in the queue.
  bool woken = false;
  q.set_waker([&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_one();
  });

  std::vector<int> next(kProducers, 0);
  // A plain bool, as are the ints in next: the consumer thread alone touches them until it is
  // joined, and the test reads them afterwards.
  bool in_order = true;
  std::thread consumer([&] {
    int received = 0;
    while (received < kProducers * kPerProducer) {
      if (auto item = q.pop()) {
        in_order = in_order && item->seq == next[item->producer];
        next[item->producer] = item->seq + 1;
        ++received;
        continue;
      }
      // A push that lands between the empty pop and this lock has its wake-up recorded in woken,
      // so the wait returns at once.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woken; });
      // Cleared before the next pop, not after it, so a later push sets it again. Several pushes
      // may share one wake-up, since the loop pops until the queue is empty.
      woken = false;
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.push(Item{p, i});
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  // The waker refers to mu, cv and woken on this stack; it is removed once no thread can still be
  // calling it.
  q.set_waker(nullptr);

  EXPECT_TRUE(in_order);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer);
  EXPECT_TRUE(q.empty());
  EXPECT_LE(q.capacity(), SignalQueue<Item>::kKeptCapacity) << "a drained ring keeps at most 64 slots";
}

// Six pushes take 8 slots, as the burst of 5 in the next test shows. After four pops two elements
// remain, so six more fit by wrapping round, and the element after those forces growth with the
// head in mid-ring.
TEST(SignalQueue, GrowingWhileWrappedKeepsTheOrder) {
  SignalQueue<int> q;
  int pushed = 0, popped = 0;
  // Leave the head inside the ring, then grow it several times from there.
  for (; pushed < 6; ++pushed) q.push(pushed);
  for (; popped < 4; ++popped) ASSERT_EQ(q.pop(), popped);
  for (; pushed < 50; ++pushed) q.push(pushed);
  for (; popped < 30; ++popped) ASSERT_EQ(q.pop(), popped);
  for (; pushed < 60; ++pushed) q.push(pushed);
  for (; popped < 60; ++popped) ASSERT_EQ(q.pop(), popped);
  EXPECT_EQ(q.pop(), std::nullopt);
}

// Capacity goes 4, 8 and on by doubling, so 33 elements need 64 slots and that ring is kept. One
// element more than 64 needs a larger ring, which is released to 0 on draining.
TEST(SignalQueue, ADrainedRingAbove64IsReleasedAndOneOf64Kept) {
  struct Case {
    int burst;
    size_t capacity_after_drain;
  };
  for (const Case c : {Case{64, 64}, Case{65, 0}, Case{1000, 0}, Case{1, 4}, Case{4, 4}, Case{5, 8}, Case{33, 64}}) {
    SCOPED_TRACE(c.burst);
    SignalQueue<std::string> q;
    for (int i = 0; i < c.burst; ++i) q.push(std::to_string(i));
    EXPECT_GE(q.capacity(), static_cast<size_t>(c.burst));
    for (int i = 0; i < c.burst; ++i) {
      ASSERT_EQ(q.pop(), std::to_string(i));
      // Storage goes only when the ring is empty, never while answers wait.
      if (i + 1 < c.burst) {
        // After pop number i, burst - i - 1 elements still wait: with a burst of 65, 64 are left
        // after the first.
        ASSERT_GE(q.capacity(), static_cast<size_t>(c.burst - i - 1));
      }
    }
    EXPECT_EQ(q.capacity(), c.capacity_after_drain);
    EXPECT_EQ(q.pop(), std::nullopt);
    // A pop from an empty queue must neither allocate nor release.
    EXPECT_EQ(q.capacity(), c.capacity_after_drain);
    // Still usable afterwards.
    q.push("again");
    EXPECT_EQ(q.pop(), "again");
  }
}

// Counts the owners of event: this test's pointer and one per queued notice make 3. Popping one
// notice and letting it go must leave 2.
TEST(SignalQueue, APoppedElementIsNoLongerHeldByTheRing) {
  LiveInbox inbox;
  auto event = std::make_shared<const std::string>("{}");
  auto sub = std::make_shared<const std::string>("sub");
  inbox.push(LiveNotice{true, 7, sub, event});
  inbox.push(LiveNotice{false, 0, sub, event});
  EXPECT_EQ(event.use_count(), 3);
  {
    auto n = inbox.pop();
    ASSERT_TRUE(n);
    EXPECT_TRUE(n->stored);
    EXPECT_EQ(n->seq, 7u);
    EXPECT_EQ(n->sub, sub);
  }
  EXPECT_EQ(event.use_count(), 2) << "the freed slot still holds the event";
}

TEST(SignalQueue, TheFlagStopsPopsAndWakesTheConsumer) {
  SignalQueue<int> q;
  int wakes = 0;
  q.set_waker([&] { ++wakes; });
  q.push(1);
  q.push(2);
  EXPECT_FALSE(q.flag());
  q.set_flag();
  EXPECT_TRUE(q.flag());
  // Two pushes and the flag itself make three wake-ups, so a sleeping consumer learns of the flag
  // without another push.
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(q.pop(), std::nullopt);
  EXPECT_FALSE(q.empty()) << "flagged elements are not taken";
  // A push after the flag is still accepted, but it doesn't make the queue give out elements
  // again.
  q.push(3);
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(SignalQueue, EachPushWakesOnceAndOnlyAnInstalledWaker) {
  SignalQueue<int> q;
  q.push(1);  // no waker yet: nothing happens
  int wakes = 0;
  bool lock_free_during_wake = false;
  q.set_waker([&] {
    ++wakes;
    // The ring's lock is released before waking: the consumer may look at once.
    lock_free_during_wake = !q.empty();
  });
  q.push(2);
  // One, though two elements wait: installing a waker doesn't announce what was queued before, so
  // a consumer has to look once by itself.
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(lock_free_during_wake);
  q.push(3);
  EXPECT_EQ(wakes, 2);
  EXPECT_EQ(q.pop(), 1);
  EXPECT_EQ(wakes, 2) << "pops wake no one";
  q.set_waker(nullptr);
  q.push(4);
  EXPECT_EQ(wakes, 2);
}

// push_ok adds one to the counter for each answer and wakes the consumer; the pops show that the
// accepted and the refused answer come out in push order.
TEST(OkQueue, PushOkCountsPushesAndKeepsTheAnswer) {
  OkQueue q;
  int wakes = 0;
  q.set_waker([&] { ++wakes; });
  push_ok(q, OkAnswer::accept("id1"));
  push_ok(q, OkAnswer::refuse("id2", {Reason::error, "error: failed to store event"}));
  EXPECT_EQ(q.counter().load(), 2u);
  EXPECT_EQ(wakes, 2);
  auto a = q.pop();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->id, "id1");
  EXPECT_TRUE(a->accepted);
  auto b = q.pop();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->message, "error: failed to store event");
  EXPECT_FALSE(b->accepted);
  EXPECT_EQ(q.counter().load(), 2u) << "the counter counts pushes, not what waits";
}

}  // namespace
}  // namespace kavro
