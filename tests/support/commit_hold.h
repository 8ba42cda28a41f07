// Holds the commits of the store's event batches open until released: the
// writer stops at the fail point before the main commit while a batch is in
// flight (other commits, with no batch in flight, go on). For tests of what
// readers see while a batch commits. One at a time per process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/fail_point.h"
#include "store/store.h"
#include "store/write_marks.h"

namespace kavro::test {

class CommitHold {
 public:
  explicit CommitHold(const Store& store) : store_(&store) {
    active_ = this;
    fail_point_hook().store(&hook);
  }
  ~CommitHold() {
    release();
    fail_point_hook().store(nullptr);
    active_ = nullptr;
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
    if (std::string_view(where) != "txn.before_main_commit" || active_ == nullptr) return 0;
    CommitHold& h = *active_;
    const WriteMarks& marks = h.store_->write_marks();
    if (marks.in_flight() <= marks.published()) return 0;
    std::unique_lock lock(h.mu_);
    h.held_ = true;
    h.cv_.notify_all();
    h.cv_.wait(lock, [&] { return h.released_; });
    return 0;
  }
  static inline CommitHold* active_ = nullptr;
  const Store* store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

}  // namespace kavro::test
