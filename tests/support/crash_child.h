// Crash tests run their child as the test binary itself, re-executed to run a
// single test, with its orders in an environment variable; the child reports
// to the parent line by line on fd 3, the write end of a pipe.
//
// The child's entry is declared with KAVRO_CHILD_TEST, not TEST: it is
// registered only in a process that has its environment variable, so a normal
// run neither lists it nor reports it skipped, and a real skip stands out.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kavro::test {

// In the child: writes all of `s` to `fd` in one go where it can (a line below
// PIPE_BUF arrives whole or not at all); exits with status 4 if the pipe is gone.
void child_write_all(int fd, const std::string& s);

// In the child: "<who>: <what>" on standard error, then exit status 3.
[[noreturn]] void child_fail(const char* who, const std::string& what);

// Lowercase hex of the bytes, and back (lowercase digits only, as hex() writes them).
std::string hex(std::string_view bytes);
std::string unhex(std::string_view digits);

// Registers the child entry `suite`.`name` running `body` when `env_var` is set
// in this process; whether it registered.
bool register_child_test(const char* suite, const char* name, const char* env_var, const char* file, int line,
                         void (*body)());

// KAVRO_CHILD_TEST(Suite, Name, env_var) { body }: a child entry, run as
// --gtest_filter=Suite.Name in a process started with env_var set.
#define KAVRO_CHILD_TEST(suite, name, env_var)                                                   \
  void suite##_##name##_child_body();                                                            \
  [[maybe_unused]] const bool suite##_##name##_child_registered = ::kavro::test::register_child_test( \
      #suite, #name, env_var, __FILE__, __LINE__, &suite##_##name##_child_body);                 \
  void suite##_##name##_child_body()

struct Spawned {
  pid_t pid = -1;     // -1: nothing was started, see `error`
  int read_fd = -1;   // the read end of the child's fd 3; the caller closes it
  std::string error;  // why nothing was started
};

// Starts this binary with --gtest_filter=`test_filter` and the environment of
// this process, but with `env_var` set to `spec`; standard output goes to
// /dev/null.
Spawned spawn_self(const char* test_filter, const char* env_var, const std::string& spec);

}  // namespace kavro::test
