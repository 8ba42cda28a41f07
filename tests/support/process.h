// Running a program as a child process, for tests that drive the real binary: argv,
// a complete environment, a working directory and standard input in; standard output,
// standard error and the exit status out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavro::test {

// The child's whole environment: nothing is inherited from the test.
using Environment = std::map<std::string, std::string>;

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program's path, unless `program` is set
  std::string program;            // the file to run, when argv[0] is to be something else
  Environment env;
  std::string cwd;                // empty: the test's own
  std::optional<std::string> stdin_text;  // none: /dev/null
  // When set (the test runs as root), the child drops to this user and group first.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Standard streams (0, 1, 2) the child starts with closed.
  std::vector<int> closed;
  // Standard output is a pipe whose reader is already gone (nothing is captured).
  bool stdout_pipe_closed = false;
};

struct Outcome {
  // The exit status, or 128 + the signal number when a signal ended the child, or -1
  // when it had to be killed because it outlived the deadline.
  int status = -1;
  std::string out;
  std::string err;
};

// How long any child may take before the helper gives up on it: generous, so that a
// slow machine never fails a test, yet a hung child doesn't hang the suite.
inline constexpr std::chrono::seconds kDeadline{60};
// ... and a command run to its end, whose work grows with its input: an import of
// ten thousand events takes over a minute under the sanitizers on a loaded machine.
inline constexpr std::chrono::minutes kCommandDeadline{5};

// A child started in the background; its output goes to files that can be read while
// it runs. The destructor kills a child that is still running.
class Child {
 public:
  static Child start(const Command& command);
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  std::string out_so_far() const;
  std::string err_so_far() const;
  bool running();
  void kill(int signal);
  // Waits for the end (killing the child at the deadline) and collects the output.
  Outcome wait(std::chrono::milliseconds deadline = kDeadline);
  // Polls standard output until it holds `text`; false when the child ends or the
  // deadline passes first.
  bool wait_for_out(const std::string& text, std::chrono::milliseconds deadline = kDeadline);

 private:
  Child() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;  // holds the output files
};

// Runs the command to its end (killed at the deadline).
Outcome run(const Command& command, std::chrono::milliseconds deadline = kCommandDeadline);

// A fresh directory under the system's temporary directory, removed with everything
// in it when the value goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (creating its parent directories); gives its path.
  std::string write(const std::string& relative, const std::string& content) const;
  std::string mkdir(const std::string& relative) const;

 private:
  std::string path_;
};

void remove_tree(const std::string& path);

}  // namespace kavro::test
