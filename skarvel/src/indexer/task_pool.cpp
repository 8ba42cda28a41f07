/*
 * Runs queued tasks on a fixed set of named threads. push appends a task and wakes one worker; run
 * takes tasks from the front, so they start in queue order. shutdown stops new pushes, lets the
 * workers empty the queue, then joins them. mu_ guards the queue and the stopping flag.
 */
#include "skarvel/src/indexer/task_pool.h"

#include <pthread.h>

#include <exception>
#include <system_error>

namespace skarvel {

namespace {
// Set by run for the life of a worker, so on_pool_thread can spot a pool about to join itself.
thread_local const TaskPool* current_pool = nullptr;

void name_this_thread(const std::string& name) {
  // Linux keeps 15 bytes; a longer name would fail with ERANGE.
  const std::string kept = name.substr(0, 15);
  pthread_setname_np(pthread_self(), kept.c_str());
}
}  // namespace

Result<std::unique_ptr<TaskPool>> TaskPool::start(size_t threads, const std::function<std::string(size_t)>& name_of,
                                                  const std::string& spawn_failure, PanicHandler on_panic) {
  std::unique_ptr<TaskPool> pool(new TaskPool(std::move(on_panic)));
  for (size_t i = 0; i < threads; ++i) {
    try {
      pool->threads_.emplace_back([p = pool.get(), name = name_of(i)] { p->run(name); });
    } catch (const std::system_error&) {
      // Joins the threads already started; the destructor's own shutdown then returns at once.
      pool->shutdown();
      return SkarvelError::system_error(spawn_failure);
    }
  }
  return pool;
}

TaskPool::~TaskPool() {
  SKARVEL_CHECK(joined_ || !on_pool_thread(), "a task pool was dropped on one of its own threads");
  shutdown();
}

bool TaskPool::on_pool_thread() const { return current_pool == this; }

bool TaskPool::push(std::function<void()> task) {
  {
    MutexLock lock(mu_);
    // A refused task is dropped, and false tells the caller so.
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void TaskPool::shutdown() {
  if (joined_) return;
  SKARVEL_CHECK(!on_pool_thread(), "a task pool cannot be joined from one of its own threads");
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  joined_ = true;
}

void TaskPool::run(std::string name) {
  current_pool = this;
  name_this_thread(name);
  for (;;) {
    std::function<void()> task;
    {
      MutexLock lock(mu_);
      cv_.wait(mu_, [&]() SKARVEL_REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      // Queued tasks still run after shutdown began: each gets its answer.
      if (queue_.empty()) return;
      // Moved out so that it runs without the lock, and may itself push.
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!on_panic_) {
      // Without a handler, an exception leaves the thread function and ends the process.
      task();
      continue;
    }
    try {
      task();
    } catch (const std::exception& e) {
      on_panic_(std::string(e.what()));
    } catch (...) {
      on_panic_(std::nullopt);
    }
  }
}

}  // namespace skarvel
