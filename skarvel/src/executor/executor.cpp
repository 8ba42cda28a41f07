#include "skarvel/src/executor/executor.h"

#include <pthread.h>

#include <deque>
#include <exception>
#include <system_error>
#include <thread>


#include "skarvel-common/fail_point.h"
#include "skarvel-common/thread_annotations.h"

namespace skarvel {

namespace {
constexpr size_t kThreadNameBytes = 15;
}  // namespace

std::string pool_thread_name(std::string_view prefix, size_t index) {
  const std::string number = std::to_string(index);
  const size_t room = number.size() < kThreadNameBytes ? kThreadNameBytes - number.size() : 0;
  std::string name(prefix.substr(0, room));
  name += number;
  return name.substr(0, kThreadNameBytes);
}

namespace {

// The queue the pool's threads take tasks from. Each thread holds it too, so
// a thread that drops the last copy of its own executor still finds it.
struct PoolState {
  Mutex mu;
  CondVar wake;  // a task queued, or stopping
  std::deque<std::function<void()>> queue SKARVEL_GUARDED_BY(mu);
  bool stopping SKARVEL_GUARDED_BY(mu) = false;

  // One lock for all of a map's tasks, and a wake for each thread they can
  // keep busy: a task at a time would take the lock and wake a thread for
  // every one, and the woken threads would queue on the lock.
  void push_all(std::vector<std::function<void()>> tasks, size_t threads) {
    {
      MutexLock lock(mu);
      for (std::function<void()>& t : tasks) queue.push_back(std::move(t));
    }
    if (tasks.size() >= threads) {
      wake.notify_all();
      return;
    }
    for (size_t i = 0; i < tasks.size(); ++i) wake.notify_one();
  }

  // A queued task, or none when the queue is empty.
  std::optional<std::function<void()>> try_pop() {
    MutexLock lock(mu);
    if (queue.empty()) return std::nullopt;
    std::function<void()> t = std::move(queue.front());
    queue.pop_front();
    return t;
  }
};

// The pool whose thread this is, so that a map called from a task helps
// with the queue instead of blocking one of the pool's threads.
thread_local const PoolState* current_pool = nullptr;

void work(const std::shared_ptr<PoolState>& state) {
  current_pool = state.get();
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(state->mu);
      state->wake.wait(state->mu, [&]() SKARVEL_REQUIRES(state->mu) { return state->stopping || !state->queue.empty(); });
      if (state->queue.empty()) return;  // stopping, nothing left
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    task();
  }
}

}  // namespace

struct Executor::Pool {
  std::shared_ptr<PoolState> state = std::make_shared<PoolState>();
  // Constant once multi_thread has returned.
  std::vector<std::thread> threads;

  ~Pool() { stop(); }

  // The threads finish the queued tasks and end.
  void stop() {
    {
      MutexLock lock(state->mu);
      state->stopping = true;
    }
    state->wake.notify_all();
    for (std::thread& t : threads) {
      // The last copy of an executor may go on one of its own threads.
      if (t.get_id() == std::this_thread::get_id())
        t.detach();
      else if (t.joinable())
        t.join();
    }
    threads.clear();
  }
};

Executor Executor::single_thread() { return Executor(nullptr); }

Result<Executor> Executor::multi_thread(size_t num_threads, std::string_view prefix) {
  // No thread would ever run a task: every map on the pool would wait forever.
  if (num_threads == 0) return SkarvelError::invalid_argument("a thread pool needs at least one thread");
  auto pool = std::make_shared<Pool>();
  pool->threads.reserve(num_threads);
  for (size_t i = 0; i < num_threads; ++i) {
    std::optional<IoError> failure;
    if (const int err = fail_point("executor.spawn")) {
      failure = IoError::from_errno(err);
    } else {
      try {
        pool->threads.emplace_back([state = pool->state] { work(state); });
      } catch (const std::system_error& e) {
        failure = IoError::from_errno(e.code().value());
      }
    }
    if (failure) {
      pool->stop();
      return SkarvelError::system_error(failure->message());
    }
    // Naming cannot fail for a name of at most 15 bytes.
    pthread_setname_np(pool->threads.back().native_handle(), pool_thread_name(prefix, i).c_str());
  }
  return Executor(std::move(pool));
}

size_t Executor::num_threads() const { return pool_ ? pool_->threads.size() : 1; }

namespace {

// One map call's tasks: counted down as they end, with the first error and
// the first exception among them.
struct Scope {
  Mutex mu;
  CondVar done;
  size_t remaining SKARVEL_GUARDED_BY(mu) = 0;
  std::optional<SkarvelError> error SKARVEL_GUARDED_BY(mu);
  std::exception_ptr thrown SKARVEL_GUARDED_BY(mu);
};

}  // namespace

Result<void> Executor::for_each_index(size_t n, const std::function<Result<void>(size_t)>& task) const {
  if (!pool_) {
    for (size_t i = 0; i < n; ++i) SKARVEL_TRY(task(i));
    return {};
  }
  if (n == 0) return {};
  auto scope = std::make_shared<Scope>();
  {
    MutexLock lock(scope->mu);
    scope->remaining = n;
  }
  std::vector<std::function<void()>> tasks;
  tasks.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    tasks.emplace_back([scope, &task, i] {
      std::optional<SkarvelError> error;
      std::exception_ptr thrown;
      try {
        Result<void> r = task(i);
        if (!r.ok()) error = std::move(r).error();
      } catch (...) {
        thrown = std::current_exception();
      }
      MutexLock lock(scope->mu);
      if (error && !scope->error) scope->error = std::move(error);
      if (thrown && !scope->thrown) scope->thrown = thrown;
      if (--scope->remaining == 0) scope->done.notify_all();
    });
  }
  pool_->state->push_all(std::move(tasks), pool_->threads.size());
  if (current_pool == pool_->state.get()) {
    // On one of the pool's own threads: run queued tasks while this map's
    // are pending, so nested maps cannot starve the pool.
    for (;;) {
      {
        MutexLock lock(scope->mu);
        if (scope->remaining == 0) break;
      }
      std::optional<std::function<void()>> t = pool_->state->try_pop();
      if (!t) break;
      (*t)();
    }
  }
  MutexLock lock(scope->mu);
  scope->done.wait(scope->mu, [&]() SKARVEL_REQUIRES(scope->mu) { return scope->remaining == 0; });
  if (scope->thrown) std::rethrow_exception(scope->thrown);
  if (scope->error) return std::move(*scope->error);
  return {};
}

}  // namespace skarvel
