/*
 * Checks how open LMDB reads are watched and how file pages are read ahead. The watcher is driven
 * by passes with made-up times, so hours go by without waiting; each pass refreshes the statistics
 * of both environments and returns the warnings due. Its view of when a commit appeared comes from
 * earlier passes, so the order of commits and passes decides the expected numbers. Child processes
 * killed in the middle of a read supply the dead reader slots. The read-ahead tests cover the
 * limits of the window and which addresses are accepted.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "reads/reads.h"

#include "support/scratch_dir.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ReaderWatch::Clock;

constexpr uint64_t kMap = 64ull << 20;

using TempDir = ScratchDir;

// The environments are shared with the watcher under test. The table lives in the main
// environment.
struct Db {
  std::shared_ptr<Environments> envs;
  Table t;
};

// The main environment has index 0 and bodies index 1, which is also the order of the statistics
// arrays in the tests.
Db open_db(const TempDir& dir) {
  Db db;
  db.envs = *Environments::open(dir.main(), kMap);
  EXPECT_TRUE(db.envs->add_bodies(dir.bodies(), kMap).ok());
  db.t = *db.envs->open_table(0, "m", kSpecPlain);
  return db;
}

// Makes exactly one commit, with a write in the main environment only. A failed ASSERT here leaves
// this helper but not the calling test.
void commit_one(Db& db, const std::string& key) {
  auto w = db.envs->begin_write();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(*w->put(db.t, key, "v"));
  ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
}

// The id of the newest commit in one environment. Taken right after a read begins, with no commit
// in between, it is also the commit which that read sees.
uint64_t last_txnid(Db& db, size_t env) {
  MDB_envinfo info;
  mdb_env_info((*db.envs->load_list())[env]->handle(), &info);
  return info.me_last_txnid;
}

TEST(ReaderList, CollectsTransactionIdsOfActiveReads) {
  struct Case {
    const char* text;
    std::vector<uint64_t> ids;
  };
  // The transaction id is the third column. A row with a dash there has no read in progress and is
  // skipped, as are headers, rows with a fourth field and rows whose first field is no number. Ids
  // keep the order of the list: 17, then 4.
  const Case cases[] = {
      {"    pid     thread     txnid\n", {}},
      {"(no active readers)\n", {}},
      {"    pid     thread     txnid\n     12345 7f0a1b2c3d4e 17        \n     12345 7f0a1b2c3d4f -\n"
       "        99 1 4\n",
       {17, 4}},
      {"12 1 5 extra\n", {}},
      {"x 1 5\n", {}},
      {"-3 1 5\n", {5}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reader_list(c.text), c.ids) << c.text;
}

TEST(ReaderWatch, NoReadsOpen) {
  TempDir dir;
  Db db = open_db(dir);
  ReaderStats stats[2];
  // A stale value, to show that a pass overwrites the count and doesn't add to it.
  stats[0].open_reads = 5;
  ReaderWatch watch(db.envs, stats);
  EXPECT_TRUE(watch.pass(Clock::now()).empty());
  for (auto& s : stats) {
    EXPECT_EQ(s.open_reads.load(), 0);
    EXPECT_EQ(s.pages_held_seconds.load(), 0.0);
  }
}

// Age alone doesn't matter: an hour later the read still sees the newest commit, so it holds no
// pages. One begin opens a read in each environment, hence a count of 1 in both.
TEST(ReaderWatch, ReadOfTheLatestCommitHoldsNothing) {
  TempDir dir;
  Db db = open_db(dir);
  commit_one(db, "a");
  ReaderStats stats[2];
  ReaderWatch watch(db.envs, stats);
  auto reader = db.envs->begin(MDB_RDONLY);
  ASSERT_TRUE(reader.ok());
  auto t0 = Clock::now();
  EXPECT_TRUE(watch.pass(t0).empty());
  EXPECT_TRUE(watch.pass(t0 + 3600s).empty());
  EXPECT_EQ(stats[0].open_reads.load(), 1);
  EXPECT_EQ(stats[1].open_reads.load(), 1);
  EXPECT_EQ(stats[0].pages_held_seconds.load(), 0.0);
}

// Holding is counted from the pass that first sees a newer commit, at 10 s, and not from the start
// of the read. So 609 s gives 599 and no warning, and 610 s gives 600 and the first one. The next
// is due 600 s after that, at 1210 s.
TEST(ReaderWatch, LongHeldReadWarnsOncePerTenMinutes) {
  TempDir dir;
  Db db = open_db(dir);
  commit_one(db, "a");
  ReaderStats stats[2];
  ReaderWatch watch(db.envs, stats);
  auto reader = db.envs->begin(MDB_RDONLY);
  ASSERT_TRUE(reader.ok());
  // Taken before the next two commits, while the newest commit is still the one being read.
  uint64_t r = last_txnid(db, 0);
  auto t0 = Clock::now();
  EXPECT_TRUE(watch.pass(t0).empty());
  commit_one(db, "b");
  commit_one(db, "c");
  EXPECT_TRUE(watch.pass(t0 + 10s).empty());  // first sees the newer commit here
  EXPECT_EQ(stats[0].pages_held_seconds.load(), 0.0);
  EXPECT_TRUE(watch.pass(t0 + 609s).empty());
  EXPECT_DOUBLE_EQ(stats[0].pages_held_seconds.load(), 599.0);
  auto w = watch.pass(t0 + 610s);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], fmt::format("a read of the main environment, of commit {}, has kept LMDB from reusing pages "
                              "for 600s, 2 commits: every page written meanwhile goes on the end of its file",
                              r));
  EXPECT_TRUE(watch.pass(t0 + 615s).empty());
  EXPECT_TRUE(watch.pass(t0 + 1209s).empty());
  EXPECT_EQ(watch.pass(t0 + 1210s).size(), 1u);
  // "bodies" had no commit after the one its read reads.
  EXPECT_EQ(stats[1].pages_held_seconds.load(), 0.0);
  // Assigning an error destroys the transaction held so far, which ends the read.
  reader = LmdbResult<Txn>(LmdbError{0});
  EXPECT_TRUE(watch.pass(t0 + 2000s).empty());
  EXPECT_EQ(stats[0].open_reads.load(), 0);
}

// The commit after the read's own is first seen at 100 s, so at 172800 s (48 h) the read has held
// pages for 172700 s. At 172901 s the entries of 0 s and 100 s are both older than 48 h and are
// dropped. The oldest one left is from 172800 s, which gives 101.
TEST(ReaderWatch, ReadOlderThanTheHistoryCountsFromItsOldestEntry) {
  TempDir dir;
  Db db = open_db(dir);
  commit_one(db, "a");
  ReaderStats stats[2];
  ReaderWatch watch(db.envs, stats);
  auto reader = db.envs->begin(MDB_RDONLY);
  auto t0 = Clock::now();
  (void)watch.pass(t0);
  commit_one(db, "b");
  (void)watch.pass(t0 + 100s);
  commit_one(db, "c");
  (void)watch.pass(t0 + 172800s);
  // The entries of t0 and t0+100s are still kept (exactly 48 h is kept).
  EXPECT_DOUBLE_EQ(stats[0].pages_held_seconds.load(), 172700.0);
  (void)watch.pass(t0 + 172900s + 1s);
  // Both early entries dropped: held counts from the oldest left.
  EXPECT_DOUBLE_EQ(stats[0].pages_held_seconds.load(), 101.0);
}

// A child process that holds a read of `path` until it is killed.
pid_t fork_reader(const std::string& path) {
  // The pipe reports that the child's read is open, so the parent can't run a pass or kill the
  // child too early.
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    MDB_env* env;
    MDB_txn* txn;
    // The child opens its own environment, as an LMDB environment must not be used across a fork.
    // It leaves by _exit so that it doesn't run the test program's exit handlers.
    if (mdb_env_create(&env) || mdb_env_set_maxdbs(env, 32) ||
        mdb_env_open(env, path.c_str(), MDB_RDONLY | MDB_NOTLS, 0600) ||
        mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn))
      _exit(1);
    char c = 1;
    if (write(fds[1], &c, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // The parent's copy of the write end has to be closed before the read: if the child fails, the
  // read then sees the end of the pipe and the check fails instead of hanging.
  close(fds[1]);
  char c = 0;
  EXPECT_EQ(read(fds[0], &c, 1), 1);
  close(fds[0]);
  return pid;
}

// SIGKILL gives the child no chance to release its reader slot. Waiting for it makes sure that it
// is really gone before the next pass looks.
void kill_reader(pid_t pid) {
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
}

TEST(ReaderWatch, FreesTheSlotsOfKilledProcessesOncePerMinute) {
  TempDir dir;
  Db db = open_db(dir);
  ReaderStats stats[2];
  ReaderWatch watch(db.envs, stats);
  pid_t first = fork_reader(dir.main());
  auto t0 = Clock::now();
  EXPECT_TRUE(watch.pass(t0).empty());
  EXPECT_EQ(stats[0].open_reads.load(), 1);  // the child's
  kill_reader(first);

  // With the first child these make four dead slots. They are freed by the check at 60 s, and the
  // same pass already counts no open reads.
  std::vector<pid_t> three;
  for (int i = 0; i < 3; ++i) three.push_back(fork_reader(dir.main()));
  for (pid_t p : three) kill_reader(p);
  // A pass 5 s on doesn't check; the dead slots still count as reads.
  EXPECT_TRUE(watch.pass(t0 + 5s).empty());
  EXPECT_EQ(stats[0].open_reads.load(), 4);
  auto w = watch.pass(t0 + 60s);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "freed 4 slots in the main environment's reader table of processes that died mid-read, which "
                  "kept LMDB from reusing pages freed since");
  EXPECT_EQ(stats[0].dead_readers_freed.load(), 4u);
  EXPECT_EQ(stats[0].open_reads.load(), 0);

  pid_t one = fork_reader(dir.main());
  kill_reader(one);
  // A single slot has its own wording, and the freed count adds up over passes: 4 + 1 = 5. The
  // children open only the main environment, so the count for bodies stays 0.
  w = watch.pass(t0 + 120s);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].rfind("freed 1 slot in the main environment", 0), 0u) << w[0];
  EXPECT_EQ(stats[0].dead_readers_freed.load(), 5u);
  EXPECT_EQ(stats[1].dead_readers_freed.load(), 0u);
}

// ---- read-ahead ----

TEST(ReadAhead, WindowStopsAtTheEndOfTheFile) {
  TempDir dir;
  std::string path = dir.main() + "/f";
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 3 * kReadAheadChunk + 100), 0);
  // From half a chunk in, 2.5 chunks and 100 bytes remain, less than the window, so the file's end
  // decides. In the next check the requested size is smaller than the file and decides instead. A
  // start past the end gives 0.
  EXPECT_EQ(read_window(fd, kReadAheadChunk / 2, kReadAheadWindow), 2 * kReadAheadChunk + kReadAheadChunk / 2 + 100);
  EXPECT_EQ(read_window(fd, 0, kReadAheadChunk + 1), kReadAheadChunk + 1);
  EXPECT_EQ(read_window(fd, 10 * kReadAheadChunk, kReadAheadWindow), 0u);
  close(fd);
  EXPECT_EQ(read_window(fd, 0, 10), 0u);  // a read error ends it quietly
}

TEST(ReadAhead, OnlyAddressesInsideTheMapping) {
  TempDir dir;
  Db db = open_db(dir);
  commit_one(db, "a");
  int local = 0;
  // A stack address lies outside the mapping, and environment 5 doesn't exist; both are turned
  // down.
  EXPECT_FALSE(read_ahead(*db.envs, 0, &local));
  EXPECT_FALSE(read_ahead(*db.envs, 5, &local));
  // The read stays open because the value looked up points straight into the mapping, which makes
  // it a valid address to ask for.
  auto r = db.envs->begin(MDB_RDONLY);
  auto v = r->get(db.t, "a");
  ASSERT_TRUE(v.ok() && v->has_value());
  EXPECT_TRUE(read_ahead(*db.envs, 0, (*v)->data()));
  // Waits up to 2000 * 5 ms = 10 s for the background thread to finish before the environments and
  // their directory go away.
  for (int i = 0; i < 2000 && read_ahead_threads() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(read_ahead_threads(), 0);
}

}  // namespace
}  // namespace kavro
