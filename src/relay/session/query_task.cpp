#include "relay/session/query_task.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "base/thread_annotations.h"
#include "log/log.h"
#include "relay/counters.h"
#include "relay/log_target.h"
#include "relay/state.h"
#include "runtime/async.h"

namespace kavro {

namespace {


// A one-shot wake-up that any thread may fire, once, before or after the
// coroutine starts waiting for it. Whoever fires first resumes the waiter;
// the waiter then looks at the shared state to learn what happened.
class OneShot {
 public:
  void fire() EXCLUDES(mu_) {
    std::function<void()> resume;
    {
      MutexLock lock(mu_);
      if (fired_) return;
      fired_ = true;
      resume = std::move(resume_);
    }
    if (resume) resume();
  }

  // The caller resumes on its own executor once fire() ran.
  static Awaitable<void> wait(std::shared_ptr<OneShot> self) {
    auto init = [self](auto handler) {
      auto h = std::make_shared<decltype(handler)>(std::move(handler));
      std::function<void()> resume = [h] {
        auto ex = asio::get_associated_executor(*h);
        asio::post(ex, [h]() mutable { std::move (*h)(); });
      };
      bool now = false;
      {
        MutexLock lock(self->mu_);
        now = self->fired_;
        if (!now) self->resume_ = std::move(resume);
      }
      if (now) resume();
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
  }

 private:
  Mutex mu_;
  bool fired_ GUARDED_BY(mu_) = false;
  std::function<void()> resume_ GUARDED_BY(mu_);
};

// Waiting for a permit: the permit when granted before the token fired. A
// grant that comes after the token is handed straight back, so the waiter
// that gave up never holds one and the next in line gets it.
struct PermitWait {
  const std::shared_ptr<OneShot> wake = std::make_shared<OneShot>();
  Mutex mu;
  SemaphorePermit permit GUARDED_BY(mu);
  bool gave_up GUARDED_BY(mu) = false;
};

Awaitable<std::optional<SemaphorePermit>> acquire_unless_cancelled(AsyncSemaphore& sem, const CancelToken& token) {
  auto st = std::make_shared<PermitWait>();
  sem.acquire_then([st](SemaphorePermit granted) {
    {
      MutexLock lock(st->mu);
      if (!st->gave_up) st->permit = std::move(granted);
    }
    // A late permit goes back here, outside the lock (returning it may pass
    // it on to the next waiter at once).
    granted.release();
    st->wake->fire();
  });
  CancelCallback on_cancel = token.on_cancel([st] {
    {
      MutexLock lock(st->mu);
      st->gave_up = true;
    }
    st->wake->fire();
  });
  co_await OneShot::wait(st->wake);
  on_cancel = CancelCallback();
  std::optional<SemaphorePermit> got;
  {
    MutexLock lock(st->mu);
    // The grant wins a tie with the token.
    if (st->permit.held()) got = std::move(st->permit);
    st->gave_up = true;
  }
  co_return got;
}

// The job on the blocking pool and what became of it.
struct JobRun {
  JobRun(std::function<void(SemaphorePermit)> j, SemaphorePermit p) : job(std::move(j)), permit(std::move(p)) {}
  const std::shared_ptr<OneShot> wake = std::make_shared<OneShot>();
  Mutex mu;
  bool finished GUARDED_BY(mu) = false;
  std::optional<std::string> failure GUARDED_BY(mu);  // what the job threw
  // Moved into the job when it starts.
  std::function<void(SemaphorePermit)> job GUARDED_BY(mu);
  SemaphorePermit permit GUARDED_BY(mu);
};

std::string description_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "a value that is no std::exception was thrown";
  }
}

void start_blocking(Runtime& rt, std::function<void()> work) {
  try {
    rt.spawn_blocking(std::move(work));
  } catch (const std::system_error& e) {
    // Without blocking threads no query can ever run again.
    KLOG(Error, kRelayLog, "couldn't start a blocking thread: {}", e.what());
    std::fprintf(stderr, "fatal: couldn't start a blocking thread: %s\n", e.what());
    std::fflush(stderr);
    std::abort();
  }
}

}  // namespace

Awaitable<Status> run_query_job(RelayState& relay, const CancelToken& token,
                                std::function<void(SemaphorePermit)> job) {
  if (token.is_cancelled()) co_return Cancelled::into_error();
  std::optional<SemaphorePermit> permit = co_await acquire_unless_cancelled(relay.queries, token);
  if (!permit || token.is_cancelled()) co_return Cancelled::into_error();

  auto run = std::make_shared<JobRun>(std::move(job), std::move(*permit));
  start_blocking(relay.runtime, [run] {
    std::function<void(SemaphorePermit)> work;
    SemaphorePermit p;
    {
      MutexLock lock(run->mu);
      work = std::move(run->job);
      p = std::move(run->permit);
    }
    std::optional<std::string> failure;
    try {
      work(std::move(p));
    } catch (...) {
      failure = description_of(std::current_exception());
    }
    // What the job captured goes now, not when the task looks.
    work = nullptr;
    {
      MutexLock lock(run->mu);
      run->finished = true;
      run->failure = std::move(failure);
    }
    run->wake->fire();
  });
  CancelCallback on_cancel = token.on_cancel([wake = run->wake] { wake->fire(); });
  co_await OneShot::wait(run->wake);
  on_cancel = CancelCallback();

  bool finished = false;
  std::optional<std::string> failure;
  {
    MutexLock lock(run->mu);
    finished = run->finished;
    failure = run->failure;
  }
  // A job that ended wins a tie with the token.
  if (!finished) co_return Cancelled::into_error();
  if (failure) {
    relay_counters().error(ErrorSource::panic).fetch_add(1, std::memory_order_relaxed);
    co_return Error("query task panicked: " + *failure);
  }
  co_return Status();
}

}  // namespace kavro
