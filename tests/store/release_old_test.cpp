// Freeing old data files: the steps and rests, files that are gone, empty or
// have a second name, the wait for the old environment's last read, the wait
// for other processes that map or hold the file, free-old's own entry, and
// the detached thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lmdb/lmdb.h"
#include "log/log.h"
#include "store/release_old.h"
#include "support/file_bytes.h"
#include "support/process.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kStep = 4096;
constexpr uint64_t kMiB256 = 268'435'456;

void install_logger() {
  static bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::repack=info", false));
    return true;
  }();
  (void)done;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A file of `size` bytes holding real data, so that it has blocks to free.
void write_file(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  const std::string chunk(65536, 'x');
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - done));
    ASSERT_EQ(::write(fd, chunk.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  ::close(fd);
}

// What a freeing did, as its seams saw it.
struct Seen {
  std::mutex mu;
  std::vector<uint64_t> sizes;       // after each truncation
  std::vector<uint64_t> blocks;      // st_blocks after each truncation
  std::vector<std::chrono::nanoseconds> pauses;
};

ReleaseTuning small_tuning(Seen* seen, const std::string& path = "") {
  ReleaseTuning t;
  t.step = kStep;
  t.min_pause = 1ms;
  t.poll = 10ms;
  t.progress_every = 0ms;
  if (seen) {
    t.after_step = [seen, path](uint64_t size, std::chrono::nanoseconds) {
      std::lock_guard lock(seen->mu);
      seen->sizes.push_back(size);
      struct stat st {};
      if (!path.empty() && ::stat(path.c_str(), &st) == 0) seen->blocks.push_back(static_cast<uint64_t>(st.st_blocks));
    };
    t.after_pause = [seen](std::chrono::nanoseconds d) {
      std::lock_guard lock(seen->mu);
      seen->pauses.push_back(d);
    };
  }
  return t;
}

// Runs the freeing thread's body on this thread and gives what it logged.
std::string run_job(ReleaseJob job, const ReleaseTuning& tuning) {
  testing::internal::CaptureStdout();
  repack_thread(std::move(job), tuning);
  return testing::internal::GetCapturedStdout();
}

// The freeing thread's body on a thread of its own, for tests that act while
// it waits. A thread still running at the deadline is left behind.
class Background {
 public:
  explicit Background(std::function<void()> body) {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      done_ = true;
    });
  }
  ~Background() {
    if (thread_.joinable()) thread_.detach();
  }
  bool done() const { return done_; }
  // Waits for the end; false (and the thread left running) at the deadline.
  bool finish(std::chrono::milliseconds deadline = 20s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!done_) return false;
    thread_.join();
    return true;
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A child process that opens the file, maps it whole (with `map`) and waits
// until told to go on; then it reads every byte it mapped, which would kill
// it with SIGBUS had the file been shortened under it, and exits 0. The child
// makes only async-signal-safe calls, since the test has threads.
class FileUser {
 public:
  FileUser(const std::string& path, bool map) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) std::abort();
    const char* p = path.c_str();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      const int fd = ::open(p, O_RDONLY);
      if (fd < 0) ::_exit(2);
      struct stat st;
      if (::fstat(fd, &st) != 0) ::_exit(3);
      const volatile char* bytes = nullptr;
      const size_t length = static_cast<size_t>(st.st_size);
      if (map) {
        void* m = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED) ::_exit(4);
        bytes = static_cast<const volatile char*>(m);
        ::close(fd);
      }
      char c = 1;
      if (::write(ready[1], &c, 1) != 1) ::_exit(5);
      if (::read(go[0], &c, 1) < 0) ::_exit(6);
      unsigned sum = 0;
      for (size_t i = 0; bytes && i < length; i += 512) sum += static_cast<unsigned char>(bytes[i]);
      ::_exit(sum == 0 && length > 0 && map ? 7 : 0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c;
    ready_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~FileUser() {
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Lets it read its mapping and end; its wait status.
  int finish() {
    ::close(go_);
    go_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool ready_ = false;
  std::optional<int> status_;
};

class ReleaseOld : public ::testing::Test {
 protected:
  void SetUp() override { install_logger(); }
  test::TempDir tmp;
  std::string file = tmp.path() + "/data.mdb.1700000000000000000";
};

// ---- steps and rests ----

TEST_F(ReleaseOld, CutsTheFileFromItsEndAStepAtATimeRestingBetweenSteps) {
  struct Case {
    uint64_t size;
    std::vector<uint64_t> sizes;  // after each truncation
  };
  const Case cases[] = {
      {kStep, {0}},                            // exactly one step: no rest
      {kStep + 1, {1, 0}},                     // one byte more: two steps, one rest
      {3 * kStep, {2 * kStep, kStep, 0}},
      {3 * kStep - 7, {2 * kStep - 7, kStep - 7, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    write_file(file, c.size);
    Seen seen;
    ReleaseTuning t = small_tuning(&seen, file);
    t.min_pause = 3ms;
    const std::string log = run_job({file, {}}, t);
    EXPECT_EQ(seen.sizes, c.sizes);
    ASSERT_EQ(seen.pauses.size(), c.sizes.size() - 1);
    for (auto p : seen.pauses) EXPECT_GE(p, 3ms);
    // Each step gives blocks back.
    for (size_t i = 1; i < seen.blocks.size(); ++i) EXPECT_LT(seen.blocks[i], seen.blocks[i - 1]);
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(count(log, "INFO"), 1u) << log;
    EXPECT_NE(log.find("repack: freed 0.0 GB of " + file + " in "), std::string::npos) << log;
    // No weak handle: no line about the old environment.
    EXPECT_EQ(log.find("is closed"), std::string::npos) << log;
  }
}

TEST_F(ReleaseOld, AnEmptyFileIsRemovedAtOnceWithoutAFreedLine) {
  write_file(file, 0);
  Seen seen;
  const std::string log = run_job({file, {}}, small_tuning(&seen));
  EXPECT_TRUE(seen.sizes.empty());
  EXPECT_TRUE(seen.pauses.empty());
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(log, "");
}

TEST_F(ReleaseOld, AFileAlreadyGoneEndsTheJobWithoutAWord) {
  Seen seen;
  EXPECT_EQ(run_job({file, {}}, small_tuning(&seen)), "");
  EXPECT_TRUE(seen.sizes.empty());
}

TEST_F(ReleaseOld, AFileThatCantBeOpenedForWritingIsLoggedAndLeft) {
  const std::string dir = tmp.mkdir("a-directory");
  const std::string log = run_job({dir, {}}, small_tuning(nullptr));
  EXPECT_NE(log.find(" WARN "), std::string::npos) << log;
  EXPECT_NE(log.find("repack: couldn't free " + dir + ": Is a directory (os error 21)"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_directory(dir));
}

// Sparse files cost nothing, so the real 256 MiB step is used: a few real
// blocks in each give st_blocks something to lose.
TEST_F(ReleaseOld, SparseFilesAtTheRealStepSize) {
  struct Case {
    uint64_t size;
    std::vector<uint64_t> sizes;
    const char* freed_line;  // null: none
  };
  const Case cases[] = {
      {0, {}, nullptr},
      {kMiB256, {0}, "repack: freed 0.3 GB of "},
      {kMiB256 + 1, {1, 0}, "repack: freed 0.3 GB of "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    {
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
      const std::string block(4096, 'b');
      // The first block, one in the middle and the last byte.
      for (uint64_t at : {uint64_t{0}, c.size / 2, c.size == 0 ? 0 : c.size - 1}) {
        if (c.size == 0) break;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), c.size - at));
        ASSERT_EQ(::pwrite(fd, block.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
      }
      ASSERT_EQ(::fsync(fd), 0);
      ::close(fd);
    }
    const uint64_t blocks_before = static_cast<uint64_t>(stat_of(file).st_blocks);
    if (c.size > 0) {
      EXPECT_GT(blocks_before, 0u);
    }
    Seen seen;
    ReleaseTuning t;  // the real sizes and rests
    t.after_step = [&](uint64_t size, std::chrono::nanoseconds) {
      seen.sizes.push_back(size);
      seen.blocks.push_back(static_cast<uint64_t>(stat_of(file).st_blocks));
    };
    t.after_pause = [&](std::chrono::nanoseconds d) { seen.pauses.push_back(d); };
    const std::string log = run_job({file, {}}, t);
    EXPECT_EQ(seen.sizes, c.sizes);
    ASSERT_EQ(seen.pauses.size(), c.sizes.empty() ? 0 : c.sizes.size() - 1);
    for (auto p : seen.pauses) EXPECT_GE(p, 200ms);
    uint64_t last = blocks_before;
    for (uint64_t b : seen.blocks) {
      EXPECT_LT(b, last);
      last = b;
    }
    if (!seen.blocks.empty()) {
      EXPECT_EQ(seen.blocks.back(), 0u);
    }
    EXPECT_FALSE(exists(file));
    if (c.freed_line) {
      EXPECT_NE(log.find(std::string(c.freed_line) + file + " in "), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

// ---- a second name ----

// A compaction interrupted between its hard link and its rename leaves the
// old name as a second name of the live file: shortening it would shorten
// the live database.
TEST_F(ReleaseOld, ASecondNameIsUnlinkedAndTheOtherNameKeepsEveryByte) {
  const std::string live = tmp.path() + "/data.mdb";
  const std::string old = tmp.path() + "/data.mdb.old";
  for (const bool thread : {true, false}) {
    SCOPED_TRACE(thread ? "the freeing thread" : "free-old");
    write_file(live, 5 * kStep + 3);
    fs::create_hard_link(live, old);
    Seen seen;
    if (thread) {
      const std::string log = run_job({old, {}}, small_tuning(&seen));
      EXPECT_NE(log.find("repack: " + old + " was a second name of a file still in use: removed the name, kept the file"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("freed"), std::string::npos) << log;
    } else {
      std::vector<std::string> lines;
      auto r = free_old_file(old, [&](const std::string& l) { lines.push_back(l); }, small_tuning(&seen));
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      EXPECT_EQ(r->how, FreedOldFile::How::second_name);
      EXPECT_EQ(r->size, 0u);
      EXPECT_TRUE(lines.empty());
    }
    EXPECT_TRUE(seen.sizes.empty());
    EXPECT_FALSE(exists(old));
    const struct stat st = stat_of(live);
    EXPECT_EQ(st.st_size, static_cast<off_t>(5 * kStep + 3));
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_TRUE(test::read_bytes(live) == std::string(5 * kStep + 3, 'x')) << "the live file's bytes changed";
  }
}

// ---- the old environment ----

// The old environment's data file, with a read transaction that began before
// the "swap" still holding the environment.
struct OldEnv {
  std::string path;
  std::weak_ptr<Env> env;
  std::optional<Txn> reader;
};

OldEnv open_old_env(const test::TempDir& tmp) {
  OldEnv out;
  const std::string dir = tmp.mkdir("old-main");
  auto envs = Environments::open(dir, 64ull << 20);
  EXPECT_TRUE(envs.ok());
  Table t = *(*envs)->open_table(0, "m", kSpecPlain);
  {
    auto w = (*envs)->begin_write();
    EXPECT_TRUE(*w->put(t, "k", std::string(20000, 'v')));
    EXPECT_TRUE(Txn::commit(std::move(*w)).ok());
  }
  auto r = (*envs)->begin(MDB_RDONLY);
  EXPECT_TRUE(r.ok());
  out.reader.emplace(std::move(*r));
  out.env = (*(*envs)->load_list())[0];
  out.path = dir + "/data.mdb";
  return out;
}

TEST_F(ReleaseOld, AReadTransactionOnTheOldEnvironmentDelaysTheFreeingUntilItEnds) {
  OldEnv old = open_old_env(tmp);
  ASSERT_FALSE(old.env.expired());
  const off_t size = stat_of(old.path).st_size;
  ASSERT_GT(size, 0);

  Seen seen;
  ReleaseTuning tuning = small_tuning(&seen);
  std::atomic<int> looks{0};
  tuning.after_look_found_env = [&] { ++looks; };
  testing::internal::CaptureStdout();
  Background bg([&] { repack_thread({old.path, old.env}, tuning); });
  // Looked again and again, the environment still open each time: the file
  // is as it was meanwhile.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (looks.load() < 3 && !bg.done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_GE(looks.load(), 3);
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(stat_of(old.path).st_size, size);
  {
    std::lock_guard lock(seen.mu);
    EXPECT_TRUE(seen.sizes.empty());
  }

  // The last read ends; the environment closes and unmaps its file.
  old.reader.reset();
  EXPECT_TRUE(old.env.expired());
  const bool finished = bg.finish();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(finished) << "the freeing never began: " << log;
  EXPECT_FALSE(exists(old.path));
  // Only once over, the wait is logged; then the freeing's own line.
  const size_t closed = log.find("repack: the old file is closed, its last read done after ");
  ASSERT_NE(closed, std::string::npos) << log;
  EXPECT_NE(log.find(": freeing " + old.path + "\n", closed), std::string::npos) << log;
  const size_t freed = log.find("repack: freed 0.0 GB of " + old.path + " in ");
  EXPECT_GT(freed, closed) << log;
  EXPECT_NE(freed, std::string::npos) << log;
  // Its own process was not waited on once the environment was gone.
  EXPECT_EQ(log.find("still mapped or open"), std::string::npos) << log;
}

TEST_F(ReleaseOld, AnExpiredHandleStillLogsTheClosedLine) {
  write_file(file, 10);
  std::weak_ptr<Env> gone;
  {
    auto env = std::make_shared<Env>(nullptr, std::nullopt, 0);
    gone = env;
  }
  const std::string log = run_job({file, gone}, small_tuning(nullptr));
  EXPECT_NE(log.find("repack: the old file is closed, its last read done after "), std::string::npos) << log;
  EXPECT_FALSE(exists(file));
}

// ---- other processes ----

TEST(ProcessUsingFile, SeesOthersMappingsAndDescriptorsAndItsOwnMappingsOnly) {
  test::TempDir tmp;
  const std::string path = tmp.path() + "/f";
  write_file(path, 3 * 4096);
  const struct stat st = stat_of(path);
  auto using_it = [&] { return process_using_file(st.st_dev, st.st_ino); };

  EXPECT_EQ(using_it(), std::nullopt);
  {
    // Its own descriptor, which the freeing itself holds.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(using_it(), std::nullopt);
    // But its own mapping would fault like any other.
    void* m = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(m, MAP_FAILED);
    EXPECT_EQ(using_it(), ::getpid());
    ::munmap(m, 4096);
    EXPECT_EQ(using_it(), std::nullopt);
    ::close(fd);
  }
  for (const bool map : {false, true}) {
    SCOPED_TRACE(map ? "mapped" : "open");
    FileUser child(path, map);
    ASSERT_TRUE(child.ready());
    EXPECT_EQ(using_it(), child.pid());
    const int status = child.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(using_it(), std::nullopt);
  }
  {
    // An environment of this process maps its data file until it closes.
    const std::string dir = tmp.mkdir("env");
    auto envs = Environments::open(dir, 64ull << 20);
    ASSERT_TRUE(envs.ok());
    const struct stat data = stat_of(dir + "/data.mdb");
    EXPECT_EQ(process_using_file(data.st_dev, data.st_ino), ::getpid());
    envs->reset();
    EXPECT_EQ(process_using_file(data.st_dev, data.st_ino), std::nullopt);
  }
}

// A process that maps the file after the first step (an export reading the
// old environment) holds up the next step until it exits; it never faults.
TEST_F(ReleaseOld, AProcessMappingTheFileDelaysTheNextStepUntilItExits) {
  write_file(file, 3 * kStep);
  Seen seen;
  ReleaseTuning tuning = small_tuning(&seen);
  std::unique_ptr<FileUser> child;
  std::atomic<bool> child_ready{false};
  std::atomic<int> looks{0};  // that saw the child
  tuning.after_step = [&](uint64_t size, std::chrono::nanoseconds) {
    std::lock_guard lock(seen.mu);
    seen.sizes.push_back(size);
    if (seen.sizes.size() == 1) {
      child = std::make_unique<FileUser>(file, true);
      child_ready = child->ready();
    }
  };
  // The thread has seen the child at its looks before the next step, however
  // slowly the machine went through the pause and /proc.
  tuning.after_look_found_user = [&](pid_t) { ++looks; };
  testing::internal::CaptureStdout();
  Background bg([&] { repack_thread({file, {}}, tuning); });
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!(child_ready && looks.load() >= 3) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  bool mapped = child_ready && looks.load() >= 3;
  if (mapped) {
    // Look after look saw the child; the file stays as the first step left it.
    EXPECT_EQ(stat_of(file).st_size, static_cast<off_t>(2 * kStep));
    std::lock_guard lock(seen.mu);
    EXPECT_EQ(seen.sizes, std::vector<uint64_t>{2 * kStep});
  }
  int status = -1;
  if (child) status = child->finish();
  const bool finished = bg.finish();
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(mapped) << log;
  ASSERT_TRUE(finished) << log;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with wait status " << status
                                                          << (WIFSIGNALED(status) ? " (killed by a signal)" : "");
  EXPECT_EQ(seen.sizes, (std::vector<uint64_t>{2 * kStep, kStep, 0}));
  EXPECT_FALSE(exists(file));
  const std::string waiting = "repack: " + file + " is still mapped or open in process " +
                              std::to_string(child->pid()) + ": freeing it once that lets go";
  EXPECT_EQ(count(log, waiting), 1u) << log;
  EXPECT_NE(log.find("repack: freed 0.0 GB of " + file), std::string::npos) << log;
}

TEST_F(ReleaseOld, AProcessHoldingTheFileOpenDelaysTheFirstStep) {
  write_file(file, 2 * kStep);
  FileUser child(file, false);
  ASSERT_TRUE(child.ready());
  Seen seen;
  ReleaseTuning tuning = small_tuning(&seen);
  std::atomic<int> looks{0};
  tuning.after_look_found_user = [&](pid_t) { ++looks; };
  std::atomic<bool> told{false};
  std::vector<std::string> lines;
  std::mutex lines_mu;
  Background bg([&] {
    auto r = free_old_file(
        file,
        [&](const std::string& l) {
          std::lock_guard lock(lines_mu);
          lines.push_back(l);
          if (l.find("waiting") != std::string::npos) told = true;
        },
        tuning);
    EXPECT_TRUE(r.ok());
  });
  // Told once, then looked again and again: the file stays whole meanwhile.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!(told && looks.load() >= 3) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(told);
  EXPECT_GE(looks.load(), 3);
  EXPECT_EQ(stat_of(file).st_size, static_cast<off_t>(2 * kStep));
  const int status = child.finish();
  ASSERT_TRUE(bg.finish());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(exists(file));
  std::lock_guard lock(lines_mu);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], file + " is mapped or open in process " + std::to_string(child.pid()) +
                          ": waiting until that lets go");
  EXPECT_EQ(lines[1], file + ": 0.0 GB of 0.0 GB left");
}

// ---- free-old's entry ----

TEST_F(ReleaseOld, FreeOldFreesOnItsOwnThreadWithProgress) {
  struct Case {
    uint64_t size;
    std::chrono::milliseconds progress_every;
    size_t progress_lines;
  };
  const Case cases[] = {
      {0, 0ms, 0},
      {3 * kStep, 0ms, 3},
      {3 * kStep, 1h, 0},  // far apart: none within the run
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " every " << c.progress_every.count() << "ms");
    write_file(file, c.size);
    Seen seen;
    ReleaseTuning t = small_tuning(&seen);
    t.progress_every = c.progress_every;
    std::vector<std::string> lines;
    auto r = free_old_file(file, [&](const std::string& l) { lines.push_back(l); }, t);
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_EQ(r->how, FreedOldFile::How::freed);
    EXPECT_EQ(r->size, c.size);
    EXPECT_EQ(lines.size(), c.progress_lines);
    for (const std::string& l : lines) EXPECT_EQ(l, file + ": 0.0 GB of 0.0 GB left");
    EXPECT_FALSE(exists(file));
  }
}

TEST_F(ReleaseOld, FreeOldTellsAMissingFileAndFailsWithTheCause) {
  auto missing = free_old_file(file, nullptr, small_tuning(nullptr));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->how, FreedOldFile::How::missing);
  EXPECT_EQ(missing->size, 0u);

  const std::string dir = tmp.mkdir("a-directory");
  auto failed = free_old_file(dir, nullptr, small_tuning(nullptr));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(),
            (std::vector<std::string>{"Could not free " + dir, "Is a directory (os error 21)"}));
}

// ---- the detached thread ----

TEST_F(ReleaseOld, TheSpawnedThreadIsNamedRepackFreeAndFreesTheFile) {
  write_file(file, 3 * kStep);
  // A handle kept alive holds the thread in its wait, where it can be seen.
  auto env = std::make_shared<Env>(nullptr, std::nullopt, 0);
  Repack::spawn_release_old_file(file, env);
  bool named = false;
  for (int i = 0; i < 400 && !named; ++i) {
    const std::vector<std::string> names = test::thread_names();
    named = std::find(names.begin(), names.end(), "repack-free") != names.end();
    if (!named) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(named);
  EXPECT_TRUE(exists(file));
  env.reset();
  // It looks again within its 5 s poll.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = !exists(file);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace kavro
