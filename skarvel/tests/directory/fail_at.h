// Makes one named fail point of the engine fail with EIO while in scope.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "skarvel-common/fail_point.h"

namespace skarvel::test {

class FailAt {
 public:
  explicit FailAt(std::string where, int err = EIO) {
    where_() = std::move(where);
    err_() = err;
    fail_point_hook().store(&hook);
  }
  ~FailAt() { fail_point_hook().store(nullptr); }
  FailAt(const FailAt&) = delete;
  FailAt& operator=(const FailAt&) = delete;

 private:
  static std::string& where_() {
    static std::string w;
    return w;
  }
  static int& err_() {
    static int e = 0;
    return e;
  }
  static int hook(const char* where) { return where_() == where ? err_() : 0; }
};

}  // namespace skarvel::test
