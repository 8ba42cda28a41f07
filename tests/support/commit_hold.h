// Holds the commits of the store's event batches open until released: the
// writer stops at the fail point before the main commit while a batch is in
// flight (other commits, with no batch in flight, go on). For tests of what
// readers see while a batch commits. One at a time per process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/fail_point.h"
#include "store/store.h"
#include "store/write_marks.h"

namespace kavro::test {

class CommitHold {
 public:
  explicit CommitHold(const Store& store) : store_(&store) {
    active_.store(this);
    fail_point_hook().store(&hook);
  }
  // Waits for a hook call still running on the writer's thread to leave.
  ~CommitHold() {
    fail_point_hook().store(nullptr);
    active_.store(nullptr);
    release();
    while (inside_.load() != 0) std::this_thread::yield();
  }
  CommitHold(const CommitHold&) = delete;
  CommitHold& operator=(const CommitHold&) = delete;

  // Whether a commit is being held, waiting up to 10 s for one.
  bool wait_held() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  static int hook(const char* where) {
    if (std::string_view(where) != "txn.before_main_commit") return 0;
    // Counted before active_ is read: the destructor waits for it to drop.
    inside_.fetch_add(1);
    if (CommitHold* h = active_.load()) h->hold_if_in_flight();
    inside_.fetch_sub(1);
    return 0;
  }
  void hold_if_in_flight() {
    const WriteMarks& marks = store_->write_marks();
    if (marks.in_flight() <= marks.published()) return;
    std::unique_lock lock(mu_);
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  static inline std::atomic<CommitHold*> active_{nullptr};
  static inline std::atomic<int> inside_{0};
  const Store* store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace kavro::test
