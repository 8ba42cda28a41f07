#include "runtime/runtime.h"

#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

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
  void spawn(std::function<void()> work) {
    std::unique_lock lk(mu_);
    queue_.push_back(std::move(work));
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (threads_.size() < kMaxBlockingThreads) {
      threads_.emplace_back([this] { run(); });
    }
  }

  void join() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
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
      cv_.wait(lk);
      --idle_;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

size_t worker_count_from_environment() {
  if (const char* v = std::getenv("KAVRO_WORKER_THREADS")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    if (end != v && *end == '\0' && n > 0 && n <= 4096) return n;
  }
  return available_parallelism();
}

}  // namespace

struct Runtime::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> workers;
  BlockingPool blocking;
  bool stopped = false;
};

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() { shutdown(); }

Result<std::unique_ptr<Runtime>> Runtime::build() {
  auto impl = std::make_unique<Impl>();
  impl->guard.emplace(impl->io.get_executor());
  size_t n = worker_count_from_environment();
  try {
    for (size_t i = 0; i < n; ++i) impl->workers.emplace_back([io = &impl->io] { io->run(); });
  } catch (const std::system_error& e) {
    impl->guard.reset();
    impl->io.stop();
    for (auto& t : impl->workers) t.join();
    return Error("couldn't start the run time's workers", Error(e.what()));
  }
  return std::unique_ptr<Runtime>(new Runtime(std::move(impl)));
}

size_t Runtime::worker_count() const { return impl_->workers.size(); }

void Runtime::spawn_blocking(std::function<void()> work) { impl_->blocking.spawn(std::move(work)); }

void Runtime::shutdown() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->blocking.join();
}

boost::asio::io_context& io_context(Runtime& rt) { return rt.impl().io; }

boost::asio::any_io_executor make_strand(Runtime& rt) { return boost::asio::make_strand(rt.impl().io); }

}  // namespace kavro
