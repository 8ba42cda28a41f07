#include "runtime/runtime.h"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/thread_annotations.h"
#include "runtime/asio.h"

namespace kavro {

size_t available_parallelism() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace {

constexpr size_t kMaxBlockingThreads = 512;

// Threads are started on demand and leave after a while idle.
class BlockingPool {
 public:
  void spawn(std::function<void()> work) EXCLUDES(mu_) {
    MutexLock lk(mu_);
    queue_.push_back(std::move(work));
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (threads_.size() < kMaxBlockingThreads) {
      threads_.emplace_back([this] { run(); });
    }
  }

  void join() EXCLUDES(mu_) {
    {
      MutexLock lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    // Work still running may spawn more, and a spawn may start a thread: the
    // threads are taken under the lock, joined outside it, until none is left.
    for (;;) {
      std::vector<std::thread> threads;
      {
        MutexLock lk(mu_);
        threads.swap(threads_);
      }
      if (threads.empty()) break;
      for (auto& t : threads) t.join();
    }
  }

 private:
  void run() EXCLUDES(mu_) {
    UniqueMutexLock lk(mu_);
    for (;;) {
      if (!queue_.empty()) {
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lk.unlock();
        work();
        lk.lock();
        continue;
      }
      if (stopping_) return;
      ++idle_;
      cv_.wait(mu_);
      --idle_;
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

size_t worker_count_from_environment() {
  if (const char* v = std::getenv("KAVRO_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 4096) return n;
  }
  return available_parallelism();
}

// An io_context whose services can be shut down before any context is
// destroyed: a handler dropped at the end may own an I/O object of another
// context (a connection's socket in the accept loop's state, a timer of the
// shared context in a connection's frame), which needs its service to exist.
class Loop : public boost::asio::io_context {
 public:
  using boost::asio::io_context::io_context;
  void shut_down() { shutdown(); }
};

using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// Registered on the shared context: the connection loops, handed out in turn.
class ConnectionLoops : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;
  // (use_service needs the one-argument form; connection_strand only uses a registered one.)
  explicit ConnectionLoops(boost::asio::execution_context& owner, std::vector<boost::asio::io_context*> loops = {})
      : service(owner), loops_(std::move(loops)) {}
  boost::asio::io_context& next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

 private:
  void shutdown() override {}
  const std::vector<boost::asio::io_context*> loops_;
  std::atomic<size_t> next_{0};
};

boost::asio::execution_context::id ConnectionLoops::id;

}  // namespace

struct Runtime::Impl {
  // The shared context: listeners, timers, the control socket, the plugin
  // driver, tasks. Threads of its own, as many as there are loops, so that it
  // stays served however busy the loops are, and its strands run side by side
  // as before (a task may block on another one's work for a while).
  Loop shared;
  // One context per worker, each run by its one thread: a connection lives on
  // one of them, and a post to it wakes that thread alone.
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<WorkGuard> guards;
  std::vector<std::thread> threads;
  BlockingPool blocking;
  bool stopped = false;

  void stop_and_join() {
    guards.clear();
    shared.stop();
    for (auto& l : loops) l->stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  ~Impl() {
    // Every context's handlers are dropped before any context goes.
    for (auto& l : loops) l->shut_down();
    shared.shut_down();
  }
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::build() {
  auto impl = std::make_unique<Impl>();
  size_t n = worker_count_from_environment();
  std::vector<boost::asio::io_context*> loops;
  try {
    for (size_t i = 0; i < n; ++i) {
      impl->loops.push_back(std::make_unique<Loop>(1));
      // A context opens its reactor's descriptors with its first I/O object: a
      // timer now, so that a socket later never fails (or throws) on them.
      boost::asio::steady_timer opens_reactor(*impl->loops.back());
      loops.push_back(impl->loops.back().get());
    }
  } catch (const std::exception& e) {  // Boost's system_error, out of descriptors
    return Error("couldn't start the run time's loops", Error(e.what()));
  }
  boost::asio::make_service<ConnectionLoops>(impl->shared, std::move(loops));
  impl->guards.emplace_back(impl->shared.get_executor());
  for (auto& l : impl->loops) impl->guards.emplace_back(l->get_executor());
  try {
    for (auto& l : impl->loops) {
      impl->threads.emplace_back([io = &impl->shared] { io->run(); });
      impl->threads.emplace_back([io = l.get()] { io->run(); });
    }
  } catch (const std::system_error& e) {
    impl->stop_and_join();
    return Error("couldn't start the run time's workers", Error(e.what()));
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

size_t Runtime::worker_count() const { return impl_->loops.size(); }

void Runtime::spawn_blocking(std::function<void()> work) { impl_->blocking.spawn(std::move(work)); }

void Runtime::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->stop_and_join();
  impl_->blocking.join();
}

boost::asio::io_context& io_context(Runtime& rt) { return rt.impl().shared; }

boost::asio::any_io_executor make_strand(Runtime& rt) { return boost::asio::make_strand(rt.impl().shared); }

boost::asio::any_io_executor connection_strand(boost::asio::io_context& shared) {
  if (!boost::asio::has_service<ConnectionLoops>(shared)) return boost::asio::make_strand(shared);
  return boost::asio::make_strand(boost::asio::use_service<ConnectionLoops>(shared).next());
}

boost::asio::any_io_executor connection_strand(Runtime& rt) { return connection_strand(rt.impl().shared); }

}  // namespace kavro
