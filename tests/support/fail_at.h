// Fails named fail points (base/fail_point.h) with EIO on chosen passes of
// each, counted from 1, while the object lives. One at a time per process.
// The hook runs on whatever thread reaches a point (a detached read-ahead
// thread of an earlier run among them), so its tables are locked.
#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/fail_point.h"

namespace kavro::test {

class FailAt {
 public:
  FailAt(const char* where, std::set<uint64_t> passes) : FailAt({{where, std::move(passes)}}) {}
  explicit FailAt(std::map<std::string, std::set<uint64_t>> points) {
    {
      std::lock_guard g(mu_);
      points_ = std::move(points);
      hits_.clear();
    }
    fail_point_hook().store(&hook);
  }
  ~FailAt() { fail_point_hook().store(nullptr); }
  FailAt(const FailAt&) = delete;
  FailAt& operator=(const FailAt&) = delete;

 private:
  static int hook(const char* w) {
    std::lock_guard g(mu_);
    auto it = points_.find(w);
    if (it == points_.end()) return 0;
    return it->second.count(++hits_[w]) ? EIO : 0;
  }
  static inline std::mutex mu_;
  static inline std::map<std::string, std::set<uint64_t>> points_;
  static inline std::map<std::string, uint64_t> hits_;
};

// Holds the deletion worker's turns back while alive, so what a test queues
// stays pending however late the test gets to it.
class HeldTurns {
 public:
  HeldTurns() { fail_point_hook().store(&hook); }
  ~HeldTurns() { fail_point_hook().store(nullptr); }
  HeldTurns(const HeldTurns&) = delete;
  HeldTurns& operator=(const HeldTurns&) = delete;

 private:
  static int hook(const char* where) {
    if (std::strcmp(where, "purge.turn") != 0) return 0;
    // Held turns come as fast as the writer loops: a pause keeps it from
    // spinning a core meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  }
};

// Lets the deletion worker's turns through one at a time while alive, and
// holds back every other: what the worker has done stays as the test last saw
// it, however late the test gets to look. The writer thread goes on handling
// its requests (a cancel among them) while its turns are held.
class TurnGate {
 public:
  TurnGate() {
    {
      std::lock_guard g(mu_);
      allowed_ = false;
      passed_ = 0;
      back_ = false;
    }
    fail_point_hook().store(&hook);
  }
  ~TurnGate() { fail_point_hook().store(nullptr); }
  TurnGate(const TurnGate&) = delete;
  TurnGate& operator=(const TurnGate&) = delete;

  // Lets one turn through and waits until the worker is back at the gate, so
  // that turn is over; false when that didn't happen within `limit`.
  bool pass_one(std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock g(mu_);
    const uint64_t target = passed_ + 1;
    allowed_ = true;
    return cv_.wait_for(g, limit, [&] { return passed_ >= target && back_; });
  }

 private:
  static int hook(const char* where) {
    if (std::strcmp(where, "purge.turn") != 0) return 0;
    {
      std::lock_guard g(mu_);
      if (allowed_) {
        allowed_ = false;
        ++passed_;
        back_ = false;
        return 0;
      }
      back_ = true;
    }
    cv_.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // as HeldTurns does
    return 1;
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline bool allowed_ = false;
  static inline uint64_t passed_ = 0;
  static inline bool back_ = false;
};

// Holds every thread that reaches the fail point `where` there while alive,
// until release; arrived() waits for the first.
class HeldAt {
 public:
  explicit HeldAt(const char* where) {
    {
      std::lock_guard g(mu_);
      where_ = where;
      arrived_ = released_ = false;
    }
    fail_point_hook().store(&hook);
  }
  ~HeldAt() {
    release();
    fail_point_hook().store(nullptr);
  }
  HeldAt(const HeldAt&) = delete;
  HeldAt& operator=(const HeldAt&) = delete;
  bool arrived() {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::seconds(60), [] { return arrived_; });
  }
  void release() {
    {
      std::lock_guard g(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  static int hook(const char* w) {
    std::unique_lock g(mu_);
    if (where_ != w) return 0;
    arrived_ = true;
    cv_.notify_all();
    cv_.wait(g, [] { return released_; });
    return 0;
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline std::string where_;
  static inline bool arrived_ = false;
  static inline bool released_ = false;
};

}  // namespace kavro::test
