// A capture of every engine log line while it lives, for tests that check
// what was logged. Lines may come from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/log.h"
#include "skarvel-common/thread_annotations.h"

namespace skarvel::test {

class LogCapture {
 public:
  struct Line {
    LogLevel level;
    std::string target;
    std::string message;
  };
  LogCapture() {
    lines().clear_all();
    log::set_sink(LogSink{[](LogLevel, std::string_view) { return true; }, &record});
  }
  ~LogCapture() { log::set_sink(LogSink{}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, in the order logged.
  std::vector<Line> all() const { return lines().copy(); }
  bool has(LogLevel level, std::string_view target, std::string_view message_prefix) const {
    for (const Line& l : all()) {
      if (l.level == level && l.target == target && l.message.starts_with(message_prefix)) return true;
    }
    return false;
  }

 private:
  struct Store {
    Mutex mu;
    std::vector<Line> v SKARVEL_GUARDED_BY(mu);
    void clear_all() {
      MutexLock lock(mu);
      v.clear();
    }
    std::vector<Line> copy() {
      MutexLock lock(mu);
      return v;
    }
  };
  static Store& lines() {
    static Store s;
    return s;
  }
  static void record(LogLevel level, std::string_view target, std::string_view message) {
    Store& s = lines();
    MutexLock lock(s.mu);
    s.v.push_back({level, std::string(target), std::string(message)});
  }
};

}  // namespace skarvel::test
