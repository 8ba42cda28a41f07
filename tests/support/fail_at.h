// Fails named fail points (base/fail_point.h) with EIO on chosen passes of
// each, counted from 1, while the object lives. One at a time per process.
// The hook runs on whatever thread reaches a point (a detached read-ahead
// thread of an earlier run among them), so its tables are locked.
#pragma once

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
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
  static int hook(const char* where) { return std::strcmp(where, "purge.turn") == 0 ? 1 : 0; }
};

}  // namespace kavro::test
