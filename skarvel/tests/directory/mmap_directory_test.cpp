/*
 * Tests what is particular to the directory that serves files through memory maps: path checks on
 * opening, the sharing of a live map, file modes, cleanup of temporary files, and locks across
 * processes. The fixture opens one directory over a scratch folder, and the tests compare its
 * answers with the files on disk. Fail points make a single step report EIO. The lock tests start
 * real child processes, to show when the kernel lets a lock go and which descriptors a child
 * inherits.
 */
#include "skarvel/src/directory/mmap_directory.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "skarvel/tests/directory/fail_at.h"
#include "skarvel/tests/directory/memory_sink.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

// POSIX leaves this declaration to the program; spawn_sh passes it on so that the shell gets the
// test's environment.
extern char** environ;

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using kavro::test::read_bytes;
using kavro::test::write_bytes;
using test::as_bytes;
using test::as_string;

std::vector<std::string> tmp_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".tmp", 0) == 0) out.push_back(e.path().filename());
  return out;
}

class MmapDirectoryTest : public ::testing::Test {
 protected:
  // The order matters: members are initialised from top to bottom, root_ from scratch_ and dir_
  // from root_. The path is made canonical because open() resolves links and the tests compare
  // full paths.
  kavro::ScratchDir scratch_;
  fs::path root_ = fs::canonical(scratch_.path());
  MmapDirectory dir_ = *MmapDirectory::open(root_.string());

  std::string read_handle(std::string_view path) {
    auto h = dir_.get_file_handle(path);
    EXPECT_TRUE(h.ok());
    return as_string((*h)->read_bytes(0, (*h)->len())->as_slice());
  }
};

TEST_F(MmapDirectoryTest, OpeningChecksThePathAndResolvesLinks) {
  const auto missing = MmapDirectory::open((root_ / "nope").string());
  ASSERT_FALSE(missing.ok());
  ASSERT_EQ(missing.error().kind(), SkarvelError::Kind::OpenDirectoryError);
  EXPECT_EQ(missing.error().open_directory_error()->kind, OpenDirectoryError::Kind::DoesNotExist);

  write_bytes(root_ / "plain", "x");
  const auto plain = MmapDirectory::open((root_ / "plain").string());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().open_directory_error()->kind, OpenDirectoryError::Kind::NotADirectory);

  fs::create_directory(root_ / "target");
  fs::create_directory_symlink(root_ / "target", root_ / "link");
  const auto linked = MmapDirectory::open((root_ / "link").string());
  ASSERT_TRUE(linked.ok());
  EXPECT_EQ(linked->root(), (root_ / "target").string());
  EXPECT_EQ(linked->debug(), "MmapDirectory(\"" + (root_ / "target").string() + "\")");
}

// The claims every directory makes are in directory_contract_test.cpp; these
// are the memory-mapped directory's own.

TEST_F(MmapDirectoryTest, AFileReplacedWhileItsMapLivesIsServedFromThatMap) {
  write_bytes(root_ / "f", "first");
  // While a lives, opening f again gives the map of the replaced file, five bytes long, although
  // atomic_read already sees the seven new ones. The old map stays intact because the replacement
  // renames a new file into place instead of overwriting the old one.
  auto a = *dir_.get_file_handle("f");
  ASSERT_TRUE(dir_.atomic_write("f", as_bytes("second!")).ok());
  EXPECT_EQ(read_handle("f"), "first");
  EXPECT_EQ(as_string(*dir_.atomic_read("f")), "second!");
  EXPECT_EQ(dir_.open_read("f")->len(), 5u);
  a.reset();
  EXPECT_EQ(read_handle("f"), "second!") << "with no handle left, the next open maps the file anew";
}

TEST_F(MmapDirectoryTest, AMissingFileIsNamedByItsFullPath) {
  const auto missing = dir_.get_file_handle("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().open_read_error()->path, (root_ / "missing").string());
}

TEST_F(MmapDirectoryTest, ANewFileGets0666LessTheUmaskAndAFailedSyncIsReported) {
  // The umask belongs to the whole process, so it is put back right after the open that uses it.
  // 0666 without the bits of 022 is 0644.
  const mode_t old_mask = ::umask(022);
  auto w = dir_.open_write("seg");
  ::umask(old_mask);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(w->write_all(std::string_view("hello")).ok());
  ASSERT_TRUE(w->terminate().ok());
  EXPECT_EQ(read_bytes(root_ / "seg"), "hello");
  EXPECT_EQ(fs::status(root_ / "seg").permissions(), fs::perms(0644));

  auto failing = dir_.open_write("seg2");
  ASSERT_TRUE(failing.ok());
  ASSERT_TRUE(failing->write_all(std::string_view("x")).ok());
  test::FailAt fail("syncing_writer.fdatasync");
  const Result<void> t = failing->terminate();
  ASSERT_FALSE(t.ok()) << "a failed sync is reported";
  EXPECT_EQ(t.error().io_error()->raw_os_error(), EIO);
}

TEST_F(MmapDirectoryTest, AtomicWriteReplacesWith0600AndLeavesNoTemporaryFile) {
  write_bytes(root_ / "meta.json", "old");
  ASSERT_TRUE(dir_.atomic_write("meta.json", as_bytes("new")).ok());
  EXPECT_EQ(read_bytes(root_ / "meta.json"), "new");
  EXPECT_EQ(fs::status(root_ / "meta.json").permissions(), fs::perms(0600));
  EXPECT_TRUE(tmp_files(root_).empty());
}

TEST_F(MmapDirectoryTest, AtomicWriteFailingAtAnyStepLeavesTheOldFileAndNoTemp) {
  // Each round starts from the old contents again. The name changes hands only when the rename,
  // the last step, succeeds, so a failure at any of the five must leave "old" readable.
  for (const char* step : {"atomic_write.create", "atomic_write.write", "atomic_write.fdatasync", "atomic_write.close",
                           "atomic_write.rename"}) {
    write_bytes(root_ / "meta.json", "old");
    Result<void> r;
    {
      test::FailAt fail(step);
      r = dir_.atomic_write("meta.json", as_bytes("new contents"));
    }
    ASSERT_FALSE(r.ok()) << step;
    EXPECT_EQ(r.error().io_error()->kind(), IoErrorKind::Other) << step;
    EXPECT_EQ(r.error().io_error()->raw_os_error(), EIO) << step;
    EXPECT_EQ(read_bytes(root_ / "meta.json"), "old") << step;
    EXPECT_TRUE(tmp_files(root_).empty()) << step;
  }
  test::FailAt fail("atomic_write.write");
  const Result<void> r = dir_.atomic_write("meta.json", as_bytes("x"));
  EXPECT_NE(r.error().message().find(" at path \"" + root_.string() + "/.tmp"), std::string::npos)
      << "a write error names the temporary file: " << r.error().message();
}

TEST_F(MmapDirectoryTest, AChildProcessesWriterLockIsBusyUntilTheChildIsKilled) {
  // The pipe tells the parent that the child has tried the lock; without it the parent might try
  // first and take the lock itself.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto guard = dir_.acquire_lock(writer_lock());
    const char ok = guard.ok() ? '1' : '0';
    (void)!::write(ready[1], &ok, 1);
    // The child stays here holding the lock. Returning would let it go on through the test program
    // as a second copy.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // The parent has closed its own write end, so if the child dies before reporting, the read
  // returns 0 and the assertion fails instead of waiting for ever.
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, '1');
  const auto busy = dir_.acquire_lock(writer_lock());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().lock_error()->kind, LockError::Kind::LockBusy);
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure that it has ended and its descriptors are closed before the
  // lock is tried again.
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(dir_.acquire_lock(writer_lock()).ok()) << "the kernel released the dead child's lock";
}

// Starts `sh -c script`; its pid.
pid_t spawn_sh(const std::string& script) {
  pid_t pid = 0;
  const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

TEST_F(MmapDirectoryTest, AShellChildStartedUnderTheLockInheritsNoIndexDescriptor) {
  auto guard = *dir_.acquire_lock(writer_lock());
  // Kept open so that segment.idx has a descriptor which the child could inherit.
  auto writer = *dir_.open_write("segment.idx");
  const fs::path listing = root_ / "..listing";
  // $$ is the shell's own pid, so the loop lists what the shell has open and not what readlink
  // has.
  const std::string list_fds = "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + listing.string() + "'";
  int status = 0;
  const pid_t lister = spawn_sh(list_fds);
  ::waitpid(lister, &status, 0);
  const std::string fds = read_bytes(listing);
  EXPECT_FALSE(fds.empty());
  EXPECT_EQ(fds.find(".skarvel-writer.lock"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("segment.idx"), std::string::npos) << fds;

  // A child that outlives the guard does not keep the lock.
  const pid_t sleeper = spawn_sh("sleep 30");
  // The sleeper has to start before this: if it had inherited the lock's descriptor, its copy
  // could keep the lock held after guard is gone.
  guard.reset();
  EXPECT_TRUE(dir_.acquire_lock(writer_lock()).ok());
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &status, 0);
}

}  // namespace
}  // namespace skarvel
