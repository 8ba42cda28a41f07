/*
 * Starts a program by fork and execve with the arguments, environment and standard streams a test
 * names, and follows it until it ends. Standard error, and standard output unless the closed pipe
 * is asked for, go to files in a temporary directory the Child owns, so they can be read at any
 * moment. The exit status is kept in `status_` once the child is reaped; waiting and signalling
 * use the pid only while that is empty. Destruction kills and reaps a live child, then removes the
 * directory.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "support/file_bytes.h"

namespace kavro::test {

namespace {

std::string make_temp_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kavro-test-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so `tmpl` itself becomes the result.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
  return tmpl;
}

int open_or_throw(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + strerror(errno));
  return fd;
}

// An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

void remove_tree(const std::string& path) {
  struct stat st;
  // lstat doesn't follow links, so a symbolic link is unlinked itself and the directory it points
  // to is left alone.
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    // A test may have taken away the directory's search or write permission.
    chmod(path.c_str(), 0700);
    if (DIR* d = opendir(path.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(d);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

TempDir::TempDir() : path_(make_temp_dir()) {}
TempDir::~TempDir() { remove_tree(path_); }

// Creates one level at a time: "a/b" makes `a`, then `a/b`. The result of each call is ignored, so
// levels that already exist are fine.
std::string TempDir::mkdir(const std::string& relative) const {
  std::string full = path_;
  size_t i = 0;
  while (i < relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string::npos) j = relative.size();
    full += "/" + relative.substr(i, j - i);
    ::mkdir(full.c_str(), 0755);
    i = j + 1;
  }
  return full;
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  if (size_t slash = relative.rfind('/'); slash != std::string::npos) mkdir(relative.substr(0, slash));
  std::string full = path_ + "/" + relative;
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("couldn't write " + full);
  return full;
}

Child Child::start(const Command& command) {
  Child c;
  c.dir_ = make_temp_dir();
  int in_fd;
  // Input comes from a file rather than a pipe, so a child that doesn't read it can't block the
  // test.
  if (command.stdin_text) {
    std::string in_path = c.dir_ + "/in";
    std::ofstream(in_path, std::ios::binary) << *command.stdin_text;
    in_fd = open_or_throw(in_path, O_RDONLY);
  } else {
    in_fd = open_or_throw("/dev/null", O_RDONLY);
  }
  int out_fd;
  if (command.stdout_pipe_closed) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(strerror(errno)));
    // With the only read end closed before the fork, a write by the child meets a broken pipe from
    // the start.
    close(p[0]);
    out_fd = p[1];
  } else {
    out_fd = open_or_throw(c.dir_ + "/out", O_WRONLY | O_CREAT | O_TRUNC);
  }
  int err_fd = open_or_throw(c.dir_ + "/err", O_WRONLY | O_CREAT | O_TRUNC);

  // Everything the child needs is made before the fork: after it, only system calls.
  std::vector<char*> argv;
  for (const auto& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [k, v] : command.env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken only once `env_text` is complete, since a growing vector moves its strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* cwd = command.cwd.empty() ? nullptr : command.cwd.c_str();
  const char* program = command.program.empty() ? command.argv.at(0).c_str() : command.program.c_str();
  int closed[3];
  size_t n_closed = 0;
  for (int fd : command.closed)
    if (fd >= 0 && fd <= 2 && n_closed < 3) closed[n_closed++] = fd;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork: " + std::string(strerror(errno)));
  if (pid == 0) {
    auto fail = [](const char* what) {
      const char* e = strerror(errno);
      (void)!::write(2, what, strlen(what));
      (void)!::write(2, ": ", 2);
      (void)!::write(2, e, strlen(e));
      (void)!::write(2, "\n", 1);
      // _exit skips the exit handlers and stdio buffers copied from the test process, which would
      // otherwise run and flush twice.
      _exit(127);
    };
    // The descriptors dup2 makes don't carry close-on-exec, so these three survive execve while
    // the originals close.
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0) fail("dup2");
    // This follows dup2, which would open the streams again.
    for (size_t i = 0; i < n_closed; ++i) close(closed[i]);
    // Ignored signals and the signal mask pass through execve, so both are reset to keep the
    // test's settings from the child.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (cwd && chdir(cwd) != 0) fail("chdir");
    // Groups change before the user, because after setuid to an ordinary user the process may no
    // longer change them.
    if (command.gid && (setgroups(0, nullptr) != 0 || setgid(*command.gid) != 0)) fail("setgid");
    if (command.uid && setuid(*command.uid) != 0) fail("setuid");
    execve(program, argv.data(), envp.data());
    fail("execve");
  }
  close(in_fd);
  close(out_fd);
  close(err_fd);
  c.pid_ = pid;
  return c;
}

// The source is left with pid -1 and no directory, so its destructor neither kills the child nor
// deletes the files.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(other.status_), dir_(std::move(other.dir_)) {
  other.dir_.clear();
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  if (!dir_.empty()) remove_tree(dir_);
}

std::string Child::out_so_far() const { return read_bytes(dir_ + "/out"); }
std::string Child::err_so_far() const { return read_bytes(dir_ + "/err"); }

// Reaps the child when it has ended and keeps the status, so later calls return early without
// waiting on a pid the system may have reused.
bool Child::running() {
  if (status_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode(st);
    return false;
  }
  return true;
}

void Child::kill(int signal) {
  if (running()) ::kill(pid_, signal);
}

Outcome Child::wait(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (running()) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    // Stored instead of 137, so a missed deadline can be told from a SIGKILL sent by somebody
    // else.
    status_ = -1;
  }
  return Outcome{*status_, out_so_far(), err_so_far()};
}

bool Child::wait_for_out(const std::string& text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (out_so_far().find(text) != std::string::npos) return true;
    // Whatever it wrote before it ended is in the file by now.
    if (!running()) return out_so_far().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Outcome run(const Command& command, std::chrono::milliseconds deadline) {
  // The temporary Child lives to the end of this statement, so wait() has read the output files
  // before they are removed.
  return Child::start(command).wait(deadline);
}

}  // namespace kavro::test
