/*
 * Checks an flock-style lock on kavro-relay.lock inside a database directory, taken either by a
 * call that waits for it or by one that gives an empty optional when it is held. Each test works
 * in its own temporary directory under a fixed umask, usually taking the lock once and then asking
 * again from the same process. That conflicts as two processes would, because an flock belongs to
 * the open file, not to the process. State that the lock calls don't report, such as a queued
 * waiter, a leaked descriptor or a child's program, is read from /proc.
 */
#include "control/lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/file_bytes.h"
#include "support/process.h"

namespace kavro {
namespace {

using test::TempDir;

// The count includes ".", ".." and the descriptor opendir itself uses, so it is only good for
// comparing two calls.
size_t open_fds() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Whether /proc/locks lists a flock waiting (a "->" line) on the file with this inode.
bool flock_waiter_on(ino_t inode) {
  const std::string locks = test::read_bytes("/proc/locks");
  // The inode ends the device:inode field, as in "08:01:5678 ". With the colon and the space
  // around it, 5678 matches neither 15678 nor 56789.
  const std::string tail = ":" + std::to_string(inode) + " ";
  for (size_t at = 0; at < locks.size();) {
    size_t end = locks.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then passes the size and the
    // loop ends.
    if (end == std::string::npos) end = locks.size();
    const std::string_view line(locks.data() + at, end - at);
    if (line.find("-> FLOCK") != std::string_view::npos && line.find(tail) != std::string_view::npos) return true;
    at = end + 1;
  }
  return false;
}

// Gives 0 when stat fails, which equals none of the modes expected below, so a missing file fails
// the comparison.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

class Lock : public testing::Test {
 protected:
  // The expected modes depend on the umask: under 022, 0777 becomes 0755 and 0666 becomes 0644. It
  // is process-wide, so TearDown puts the old one back.
  void SetUp() override { old_umask_ = umask(022); }
  void TearDown() override { umask(old_umask_); }
  TempDir t_;
  mode_t old_umask_ = 0;
};

TEST_F(Lock, BothFormsCreateTheDirectoriesAndAnEmptyLockFile) {
  for (int waiting = 0; waiting < 2; ++waiting) {
    const std::string db = t_.path() + "/data" + std::to_string(waiting) + "/deeper/db";
    if (waiting) {
      auto lock = lock_database(db);
      ASSERT_TRUE(lock) << lock.error().report();
    } else {
      auto lock = try_lock_database(db);
      ASSERT_TRUE(lock) << lock.error().report();
      EXPECT_TRUE(lock->has_value());
    }
    EXPECT_EQ(mode_of(db), S_IFDIR | 0755);
    // The parent, "deeper", had to be created too.
    EXPECT_EQ(mode_of(db + "/.."), S_IFDIR | 0755);
    // Released, and still there for the next holder.
    EXPECT_EQ(mode_of(db + "/kavro-relay.lock"), S_IFREG | 0644);
    EXPECT_EQ(test::read_bytes(db + "/kavro-relay.lock"), "");
  }
}

TEST_F(Lock, AnExistingLockFileIsNeitherTruncatedNorWritten) {
  const std::string db = t_.mkdir("data/db");
  const std::string file = t_.write("data/db/kavro-relay.lock", "left by somebody\n");
  // 0600 differs from the 0644 a new lock file gets here, so finding it again at the end shows the
  // file was neither replaced nor given another mode.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  {
    auto lock = try_lock_database(db);
    ASSERT_TRUE(lock && lock->has_value());
    EXPECT_EQ(test::read_bytes(file), "left by somebody\n");
  }
  {
    auto lock = lock_database(db);
    ASSERT_TRUE(lock);
  }
  EXPECT_EQ(test::read_bytes(file), "left by somebody\n");
  EXPECT_EQ(mode_of(file), S_IFREG | 0600);
}

TEST_F(Lock, TryingGivesNoneWhileAnotherOpenHoldsIt) {
  const std::string db = t_.path() + "/db";
  auto held = try_lock_database(db);
  ASSERT_TRUE(held && held->has_value());

  // Counted while the lock is held, so the holder's own descriptor is in both counts.
  const size_t fds = open_fds();
  for (int i = 0; i < 3; ++i) {
    auto again = try_lock_database(db);
    ASSERT_TRUE(again) << again.error().report();
    EXPECT_FALSE(again->has_value());
  }
  EXPECT_EQ(open_fds(), fds);  // the refused opens were closed

  // Moving the lock keeps it held; dropping it frees it.
  std::optional<DatabaseLock> moved = std::move(*held);
  // A moved-from optional still has a value, so this destroys the moved-from DatabaseLock, which
  // must not release what `moved` now owns.
  held->reset();
  EXPECT_FALSE(try_lock_database(db)->has_value());
  moved.reset();
  auto free = try_lock_database(db);
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->has_value());
}

TEST_F(Lock, WaitingReturnsOnceTheHolderLetsGo) {
  const std::string db = t_.path() + "/db";
  auto held = try_lock_database(db);
  ASSERT_TRUE(held && held->has_value());

  std::atomic<bool> got{false};
  // Filled in by the waiter and read only after the join. It outlives the thread, so the lock it
  // carries is still held for the last check.
  std::optional<Result<DatabaseLock>> result;
  std::thread waiter([&] {
    result.emplace(lock_database(db));
    got = true;
  });
  // Released only once the waiter is queued on the lock, so the case is reached
  // however slowly the thread starts.
  struct stat lock_file;
  ASSERT_EQ(stat((db + "/kavro-relay.lock").c_str(), &lock_file), 0);
  auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
  // Also ends when `got` is set, so a lock_database that doesn't wait fails at once instead of
  // using up the deadline.
  while (!got && !flock_waiter_on(lock_file.st_ino) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(flock_waiter_on(lock_file.st_ino)) << "lock_database never waited for the lock";
  EXPECT_FALSE(got) << "lock_database returned while the lock was held";
  held->reset();
  deadline = std::chrono::steady_clock::now() + test::kDeadline;
  while (!got && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Joining would block for good, and returning would destroy a joinable std::thread, which
  // terminates the program.
  if (!got) {
    ADD_FAILURE() << "lock_database never returned";
    std::exit(1);  // the thread can't be joined
  }
  waiter.join();
  ASSERT_TRUE(*result) << result->error().report();
  // The waiter holds it now.
  EXPECT_FALSE(try_lock_database(db)->has_value());
}

TEST_F(Lock, TheDescriptorIsNotPassedToChildPrograms) {
  const std::string db = t_.path() + "/db";
  auto held = try_lock_database(db);
  ASSERT_TRUE(held && held->has_value());
  // A child that outlives our lock would keep it held if it had inherited the descriptor.
  test::Command sleep;
  sleep.argv = {"/bin/sleep", "60"};
  auto child = test::Child::start(sleep);
  // Until it has become sleep, the forked child still shares our descriptors.
  const auto deadline = std::chrono::steady_clock::now() + test::kDeadline;
  const std::string exe = "/proc/" + std::to_string(child.pid()) + "/exe";
  for (;;) {
    char buf[4096];
    // readlink adds no terminating NUL, so the string is built from the length; a failed read is
    // just tried again.
    ssize_t n = readlink(exe.c_str(), buf, sizeof buf);
    if (n > 0 && std::string(buf, n).ends_with("/sleep")) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never ran sleep";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // An flock lasts until every descriptor of that open file is closed, so this frees it only if
  // exec closed the child's copy.
  held->reset();
  auto lock = try_lock_database(db);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
  child.kill(SIGKILL);
  child.wait();
}

TEST_F(Lock, FailuresNameWhatCouldNotBeMade) {
  const std::string file = t_.write("plain", "x");
  t_.mkdir("withdir/db/kavro-relay.lock");
  struct Case {
    std::string db;
    std::string message;
  };
  // In turn: the database path is a plain file, its parent is one, and the lock file's name is
  // taken by a directory, which can't be opened for writing.
  const Case cases[] = {
      {file, "Could not create the database directory " + file},
      {file + "/db", "Could not create the database directory " + file + "/db"},
      {t_.path() + "/withdir/db", "Could not open " + t_.path() + "/withdir/db/kavro-relay.lock"},
  };
  for (const auto& c : cases) {
    auto tried = try_lock_database(c.db);
    ASSERT_FALSE(tried) << c.db;
    EXPECT_EQ(tried.error().message(), c.message);
    EXPECT_EQ(tried.error().causes().size(), 1u) << tried.error().report();
    auto waited = lock_database(c.db);
    ASSERT_FALSE(waited) << c.db;
    EXPECT_EQ(waited.error().message(), c.message);
  }
  EXPECT_EQ(try_lock_database(file).error().causes().front(), "Not a directory (os error 20)");
  EXPECT_EQ(test::read_bytes(file), "x");
}

TEST_F(Lock, OpenLockFileGivesThePath) {
  const std::string db = t_.path() + "/a/db";
  auto f = open_lock_file(db);
  ASSERT_TRUE(f) << f.error().report();
  EXPECT_EQ(f->path, db + "/kavro-relay.lock");
  // Close-on-exec is what keeps the lock from a child program once it calls exec.
  EXPECT_TRUE(fcntl(f->fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(fcntl(f->fd, F_GETFL) & O_ACCMODE, O_WRONLY);
  // The descriptor is a plain number here, so the test closes it itself.
  close(f->fd);
}

}  // namespace
}  // namespace kavro
