// The common course of a query task on a real run time: the permit taken
// first come first served and never by a task that gave up waiting, the job
// on the blocking pool, cancellation at each stage, and a job that throws.
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "relay/counters.h"
#include "relay/session/query_task.h"
#include "relay/state.h"
#include "support/eventually.h"
#include "support/relay_state.h"
#include "runtime/async.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// A job that holds its permit until released, telling when it started.
struct Gate {
  // A gate serves one job only, since a promise can be set just once. `released` is made from
  // `release` and so must be declared after it.
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ran{false};
};

// The job shares ownership of the gate, so it may outlive the test's own pointer. The permit is
// the job's parameter and lives until the job returns, so setting `release` is what gives it back.
std::function<void(SemaphorePermit)> gated_job(std::shared_ptr<Gate> g) {
  return [g](SemaphorePermit permit) {
    EXPECT_TRUE(permit.held());
    g->ran = true;
    g->started.set_value();
    g->released.wait();
  };
}

using test::eventually;

class QueryTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    relay_ =
        std::make_unique<RelayState>(test::default_relay_settings(), *rt_, *scratch_.store, test::no_handlers(), 1);
  }
  // The held permits go back while the semaphore they belong to still exists. The relay state goes
  // before the runtime here, so a test has to see its jobs ended before it returns.
  void TearDown() override {
    held_.clear();
    relay_.reset();
    rt_.reset();
  }

  // Starts the course on its own strand; the future gives the Status.
  std::future<Status> start(const CancelToken& token, std::function<void(SemaphorePermit)> job) {
    // A strand for each task, so that tasks started together can truly overlap and only the
    // semaphore keeps them in turn.
    auto strand = make_strand(*rt_);
    return asio::co_spawn(strand, run_query_job(*relay_, token, std::move(job)), asio::use_future);
  }

  static Status get(std::future<Status>& f) {
    // Bounded, so that a course that never ends fails its test after ten seconds instead of
    // hanging the run.
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the task did not end";
      return Error("timed out");
    }
    return f.get();
  }

  void use_one_permit() {
    // Only one permit left: hold the others for the test's length.
    while (relay_->queries.available() > 1) held_.push_back(relay_->queries.try_acquire());
  }

  std::unique_ptr<Runtime> rt_;
  test::ScratchStore scratch_;
  std::unique_ptr<RelayState> relay_;
  std::vector<SemaphorePermit> held_;
};

TEST_F(QueryTaskTest, AJobRunsOffTheWorkersWithAPermitAndGivesItBack) {
  const size_t permits = relay_->queries.available();
  std::atomic<bool> on_worker{true};
  std::thread::id job_thread;
  CancelToken token;
  auto f = start(token, [&](SemaphorePermit p) {
    EXPECT_TRUE(p.held());
    EXPECT_EQ(relay_->queries.available(), permits - 1);
    // A plain variable will do, as it is read only after get, when the job is over.
    job_thread = std::this_thread::get_id();
    on_worker = false;
  });
  EXPECT_TRUE(get(f).ok());
  EXPECT_FALSE(on_worker.load());
  EXPECT_NE(job_thread, std::this_thread::get_id());
  // Read without polling: once the task has reported success, the permit must already be back.
  EXPECT_EQ(relay_->queries.available(), permits);
}

TEST_F(QueryTaskTest, ATokenFiredBeforeTheStartTakesNoPermitAndRunsNothing) {
  CancelToken token;
  token.cancel();
  std::atomic<bool> ran{false};
  const size_t permits = relay_->queries.available();
  auto f = start(token, [&](SemaphorePermit) { ran = true; });
  Status s = get(f);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Cancelled::is(s.error()));
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(relay_->queries.available(), permits);
}

TEST_F(QueryTaskTest, ATaskCancelledWhileWaitingTakesNoPermitAndTheNextWaiterGetsIt) {
  use_one_permit();
  auto first = std::make_shared<Gate>();
  CancelToken t1, t2, t3;
  auto f1 = start(t1, gated_job(first));
  first->started.get_future().wait();

  // The second waits behind the first; the third behind it.
  std::atomic<bool> second_ran{false};
  auto f2 = start(t2, [&](SemaphorePermit) { second_ran = true; });
  // Each waiter is seen in the queue before the next one starts. They run on separate strands, so
  // without this the third could get in line ahead of the second.
  ASSERT_TRUE(eventually([&] { return relay_->queries.waiting() == 1; }));
  auto third = std::make_shared<Gate>();
  auto f3 = start(t3, gated_job(third));
  ASSERT_TRUE(eventually([&] { return relay_->queries.waiting() == 2; }));

  t2.cancel();
  Status s2 = get(f2);
  ASSERT_FALSE(s2.ok());
  EXPECT_TRUE(Cancelled::is(s2.error()));
  EXPECT_EQ(relay_->queries.available(), 0u);

  // The first's permit passes over the one that gave up to the third.
  first->release.set_value();
  EXPECT_TRUE(get(f1).ok());
  third->started.get_future().wait();
  EXPECT_FALSE(second_ran.load());
  // The third job is running and still none is free, so the permit was handed on and no second one
  // appeared.
  EXPECT_EQ(relay_->queries.available(), 0u);
  third->release.set_value();
  EXPECT_TRUE(get(f3).ok());
  EXPECT_TRUE(eventually([&] { return relay_->queries.available() == 1; }));
}

TEST_F(QueryTaskTest, WithOnePermitTwoJobsRunOneAfterTheOther) {
  use_one_permit();
  std::atomic<int> running{0}, most{0};
  auto job = [&](SemaphorePermit) {
    int now = ++running;
    int seen = most.load();
    // Raises `most` to the highest number seen running. A failed exchange reloads `seen`, and the
    // loop ends once that is no lower than `now`. The sleep after it gives a second job time to
    // overlap, which would leave 2 here.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(50ms);
    --running;
  };
  CancelToken token;
  auto a = start(token, job);
  auto b = start(token, job);
  EXPECT_TRUE(get(a).ok());
  EXPECT_TRUE(get(b).ok());
  EXPECT_EQ(most.load(), 1);
}

TEST_F(QueryTaskTest, CancellingARunningJobEndsTheTaskAtOnceAndTheJobKeepsItsPermitUntilItEnds) {
  use_one_permit();
  auto gate = std::make_shared<Gate>();
  CancelToken token;
  auto f = start(token, gated_job(gate));
  gate->started.get_future().wait();
  token.cancel();
  Status s = get(f);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(Cancelled::is(s.error()));
  // The task has ended, but its job still blocks on the gate and can't be interrupted. The permit
  // has to stay with it, or more jobs than permits could run.
  EXPECT_EQ(relay_->queries.available(), 0u);
  gate->release.set_value();
  EXPECT_TRUE(eventually([&] { return relay_->queries.available() == 1; }));
}

TEST_F(QueryTaskTest, AJobThatThrowsIsAPanicCountedOnceAndThePermitReturns) {
  const size_t permits = relay_->queries.available();
  // The counter is shared by the whole process, so the test compares growth: one for the first
  // throw, two after the second.
  const uint64_t before = relay_counters().error(ErrorSource::panic).load();
  CancelToken token;
  auto f = start(token, [](SemaphorePermit) { throw std::runtime_error("index walk broke"); });
  Status s = get(f);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "query task panicked: index walk broke");
  EXPECT_FALSE(Cancelled::is(s.error()));
  EXPECT_EQ(relay_counters().error(ErrorSource::panic).load(), before + 1);
  EXPECT_EQ(relay_->queries.available(), permits);

  // Something that is no std::exception is described too.
  auto g = start(token, [](SemaphorePermit) { throw 7; });
  Status t = get(g);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error().message().starts_with("query task panicked: ")) << t.error().message();
  EXPECT_EQ(relay_counters().error(ErrorSource::panic).load(), before + 2);
}

TEST_F(QueryTaskTest, ManyTasksCancelledAtRandomMomentsLeaveEveryPermitFree) {
  const size_t permits = relay_->queries.available();
  std::vector<std::future<Status>> all;
  std::vector<CancelToken> tokens(200);
  for (size_t i = 0; i < tokens.size(); ++i) {
    all.push_back(start(tokens[i], [](SemaphorePermit) { std::this_thread::sleep_for(200us); }));
    // Reaches back to earlier tasks: i = 6 cancels task 3, i = 12 task 6. By then a task may be
    // waiting, running or finished, so the cancels fall on different stages.
    if (i % 3 == 0) tokens[i / 2].cancel();
  }
  // Cancels some tokens a second time, which must change nothing. A task that finished first
  // reports success, and any other has to report a cancellation and no other error.
  for (auto& t : tokens) t.cancel();
  for (auto& f : all) {
    Status s = get(f);
    if (!s.ok()) {
      EXPECT_TRUE(Cancelled::is(s.error())) << s.error().message();
    }
  }
  EXPECT_TRUE(eventually([&] { return relay_->queries.available() == permits && relay_->queries.waiting() == 0; }));
}

}  // namespace
}  // namespace kavro
