// The compact and free-old commands: the real binary on a stopped database
// (mdb_dump can't tell the compacted environments from the old ones), beside
// a running relay and a held lock, with an earlier compact's old file or a
// second name of the live file left behind, and free-old waiting while
// another process maps the file it is to free. The records file written
// anew, which the file system here never calls for, runs in-process with the
// decision and the free space given.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "control/lock.h"
#include "control/maintenance.h"
#include "store/store.h"
#include "support/command_setup.h"
#include "support/events.h"
#include "support/fake_relay.h"
#include "support/file_bytes.h"
#include "support/mdb_dump.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kMap = uint64_t{256} << 20;

// Whether every thread of process `pid` sleeps (state S), as a process does
// that waits for its next look; false once it is gone.
bool all_threads_asleep(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = test::read_bytes(task.path() / "stat");
    // The state follows the name, which is in parentheses and may hold any byte.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'S') return false;
    any = true;
  }
  return any;
}

bool contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether some other open of the lock file holds the database lock now.
bool lock_held_elsewhere(const std::string& db) {
  auto lock = try_lock_database(db);
  return lock.ok() && !lock->has_value();
}

class MaintenanceCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    data_ = (dir_.path() / "data").string();
    db_ = data_ + "/db";
    bodies_ = db_ + "/bodies";
    config_ = test::write_command_config(dir_.path(), data_, kMap);
  }

  test::Command command(std::vector<std::string> args) const {
    return test::binary_command(config_, dir_.path(), std::move(args));
  }
  test::Outcome run(std::vector<std::string> args) const { return test::run(command(std::move(args))); }

  // A stopped database of `n` events, as a relay leaves it.
  void make_database(int n) {
    auto store = must(Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable));
    const Author a, b;
    std::vector<Bytes> records;
    for (int i = 0; i < n; ++i)
      records.push_back(quick_record(i % 3 ? a.hex() : b.hex(), static_cast<uint16_t>(i % 2 ? 1 : 7),
                                     1'700'000'000 + i, {{"t", "topic" + std::to_string(i % 17)}},
                                     "note " + std::to_string(i) + std::string(i % 300, 'x')));
    seqs_ = store_records(*store, records, 1'700'100'000);
    // The index changes in LMDB's tables, where the copy sees them.
    must(store->memtable().merge_all(*store->envs, store->tables));
    must(store->close());
  }

  // Every stored event is there and the store's invariants hold.
  void expect_every_event() {
    auto store = must(Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable));
    {
      auto txn = must(store->begin_read());
      for (uint64_t s : seqs_) ASSERT_TRUE(must(store->live_record(txn, s))) << "lost: " << s;
    }
    EXPECT_STORE_OK(store);
    must(store->close());
  }

  // A process holding the database lock, as a relay does, until the test ends.
  test::Child hold_the_lock() {
    ::close(must(open_lock_file(db_)).fd);
    test::Command c;
    c.program = "/usr/bin/flock";
    c.argv = {"flock", db_ + "/" + kLockFileName, "sleep", "600"};
    c.env = {{"PATH", "/usr/bin:/bin"}};
    test::Child holder = test::Child::start(c);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!lock_held_elsewhere(db_) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(lock_held_elsewhere(db_)) << holder.err_so_far();
    return holder;
  }

  ScratchDir dir_;
  std::string data_, db_, bodies_, config_;
  std::vector<uint64_t> seqs_;
};

std::string old_file_line(const std::string& path) {
  return fmt::format("the old file is {}: once the relay runs well on the new one, free it with `kavro-relay free-old`",
                     path);
}

// compact --bodies packs both environments (same tables, same entries), keeps
// both old files and says so before its summary; a second compact refuses to
// overwrite them; free-old frees them, the index file's first; a compact
// without --bodies, with the records file's blocks no larger than the fresh
// index file's, leaves the records alone.
TEST_F(MaintenanceCommand, CompactPacksBothEnvironmentsAndFreeOldGivesTheOldFilesBack) {
  KAVRO_REQUIRE_MDB_DUMP();
  make_database(3000);
  const std::string want_main = test::dump_environment(db_), want_bodies = test::dump_environment(bodies_);
  const ino_t main_before = inode_of(db_ + "/data.mdb"), bodies_before = inode_of(bodies_ + "/data.mdb");

  test::Outcome o = run({"compact", "--bodies", "--threads", "3"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(test::dump_environment(db_), want_main);
  EXPECT_EQ(test::dump_environment(bodies_), want_bodies);
  EXPECT_NE(inode_of(db_ + "/data.mdb"), main_before);
  EXPECT_NE(inode_of(bodies_ + "/data.mdb"), bodies_before);
  EXPECT_EQ(inode_of(db_ + "/data.mdb.old"), main_before);
  EXPECT_EQ(inode_of(bodies_ + "/data.mdb.old"), bodies_before);
  EXPECT_FALSE(fs::exists(db_ + "/compact"));
  EXPECT_FALSE(fs::exists(db_ + "/checkpoint"));

  // Log lines share standard output: the command's own lines are in order.
  std::vector<std::string> mine;
  for (const std::string& l : lines_of(o.out))
    if (l.find(" INFO ") == std::string::npos && l.find(" WARN ") == std::string::npos) mine.push_back(l);
  ASSERT_GE(mine.size(), 5u) << o.out;
  EXPECT_TRUE(mine[0].starts_with("compacted bodies, ")) << o.out;
  EXPECT_EQ(mine[1], old_file_line(db_ + "/data.mdb.old"));
  EXPECT_EQ(mine[2], old_file_line(bodies_ + "/data.mdb.old"));
  EXPECT_TRUE(contains(o.out, "\ncreated: 3000 entries\n")) << o.out;
  EXPECT_TRUE(mine.back().starts_with("compacted ") && contains(mine.back(), " of it splitting the tables"))
      << mine.back();
  ASSERT_NO_FATAL_FAILURE(expect_every_event());

  test::Outcome again = run({"compact"});
  EXPECT_EQ(again.status, 1);
  EXPECT_TRUE(contains(again.err, db_ + "/data.mdb.old is there, left by an earlier compact: once the database is "
                                        "known good, free it with `kavro-relay free-old`"))
      << again.err;

  test::Outcome freed = run({"free-old"});
  ASSERT_EQ(freed.status, 0) << freed.out << freed.err;
  const size_t first = freed.out.find("freed " + db_ + "/data.mdb.old, ");
  const size_t second = freed.out.find("freed " + bodies_ + "/data.mdb.old, ");
  EXPECT_NE(first, std::string::npos) << freed.out;
  EXPECT_NE(second, std::string::npos) << freed.out;
  EXPECT_LT(first, second) << freed.out;
  EXPECT_FALSE(fs::exists(db_ + "/data.mdb.old"));
  EXPECT_FALSE(fs::exists(bodies_ + "/data.mdb.old"));
  EXPECT_EQ(run({"free-old"}).out, "there's no old file to free\n");

  struct stat b {}, m {};
  ASSERT_EQ(::stat((bodies_ + "/data.mdb").c_str(), &b), 0);
  test::Outcome plain = run({"compact"});
  ASSERT_EQ(plain.status, 0) << plain.out << plain.err;
  ASSERT_EQ(::stat((db_ + "/data.mdb").c_str(), &m), 0);
  if (!records_suit_writing_anew(b, m)) {
    EXPECT_TRUE(contains(plain.out, old_file_line(db_ + "/data.mdb.old"))) << plain.out;
    EXPECT_FALSE(contains(plain.out, "bodies")) << plain.out;
    EXPECT_FALSE(fs::exists(bodies_ + "/data.mdb.old"));
  }
  EXPECT_EQ(test::dump_environment(db_), want_main);
  EXPECT_EQ(test::dump_environment(bodies_), want_bodies);
  ASSERT_NO_FATAL_FAILURE(expect_every_event());
}

// An earlier compact's old file stops compact before anything is copied,
// the index file's named first; a data.mdb.old that is only a second name of
// the live file (an interrupted compaction's link) is removed, and the
// compaction goes on.
TEST_F(MaintenanceCommand, ALeftoverOldFileStopsCompactUnlessItIsOnlyASecondNameOfTheLiveFile) {
  make_database(200);
  struct Case {
    std::vector<std::string> real_old;  // directories given a real old file
    std::string named;                  // the one the error names
  };
  const Case cases[] = {
      {{db_}, db_ + "/data.mdb.old"},
      {{bodies_}, bodies_ + "/data.mdb.old"},
      {{db_, bodies_}, db_ + "/data.mdb.old"},
  };
  for (const Case& c : cases) {
    for (const std::string& d : c.real_old) {
      std::FILE* f = std::fopen((d + "/data.mdb.old").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs("an old file", f);
      std::fclose(f);
    }
    const ino_t live = inode_of(db_ + "/data.mdb");
    test::Outcome o = run({"compact"});
    EXPECT_EQ(o.status, 1) << c.named;
    EXPECT_TRUE(contains(o.err, c.named + " is there, left by an earlier compact")) << o.err;
    EXPECT_EQ(inode_of(db_ + "/data.mdb"), live) << c.named;
    EXPECT_FALSE(fs::exists(db_ + "/compact")) << c.named;
    for (const std::string& d : c.real_old) EXPECT_EQ(fs::file_size(d + "/data.mdb.old"), 11u) << c.named;
    for (const std::string& d : c.real_old) fs::remove(d + "/data.mdb.old");
  }

  // The link an interrupted compaction leaves before its rename.
  const ino_t live = inode_of(db_ + "/data.mdb");
  ASSERT_EQ(::link((db_ + "/data.mdb").c_str(), (db_ + "/data.mdb.old").c_str()), 0);
  test::Outcome o = run({"compact"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(inode_of(db_ + "/data.mdb.old"), live);
  EXPECT_EQ(fs::hard_link_count(db_ + "/data.mdb.old"), 1u);
  EXPECT_NE(inode_of(db_ + "/data.mdb"), live);
  ASSERT_NO_FATAL_FAILURE(expect_every_event());
}

// Beside a running relay compact refuses at once. With --from and --into it
// copies elsewhere, taking no lock.
TEST_F(MaintenanceCommand, CompactBesideARelayIsRefusedButACopyElsewhereNeedsNoLock) {
  KAVRO_REQUIRE_MDB_DUMP();
  make_database(500);
  {
    test::Child relay = test::Child::start(command({"serve"}));
    ASSERT_TRUE(relay.wait_for_out("opened LMDB at")) << relay.out_so_far() << relay.err_so_far();
    ASSERT_TRUE(lock_held_elsewhere(db_));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"compact"}, std::vector<std::string>{"compact", "--bodies"}}) {
      test::Outcome o = run(args);
      EXPECT_EQ(o.status, 1) << testing::PrintToString(args);
      EXPECT_EQ(o.err, "Error: the relay is using the database: stop it first\n") << testing::PrintToString(args);
    }
    EXPECT_FALSE(fs::exists(db_ + "/compact"));
    EXPECT_FALSE(fs::exists(db_ + "/data.mdb.old"));
    relay.kill(SIGTERM);
    test::Outcome stopped = relay.wait();
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
  }

  const std::string want = test::dump_environment(db_);
  test::Child holder = hold_the_lock();
  const std::string into = (dir_.path() / "copy" / "main").string();
  test::Outcome o = run({"compact", "--from", db_, "--into", into, "--threads", "0"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "\ncreated: 500 entries\n")) << o.out;
  EXPECT_TRUE(contains(o.out, " of it splitting the tables\n")) << o.out;
  EXPECT_EQ(test::dump_environment(into), want);
  EXPECT_FALSE(fs::exists(db_ + "/data.mdb.old"));

  test::Outcome twice = run({"compact", "--from", db_, "--into", into});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "Error: " + into + " holds a database already\n");
}

// free-old removes a name that is only a second one of the live data file and
// keeps the file; an empty old file is freed with a size of 0.
TEST_F(MaintenanceCommand, FreeOldRemovesASecondNameWithoutTouchingTheLiveFile) {
  KAVRO_REQUIRE_MDB_DUMP();
  make_database(300);
  const std::string want = test::dump_environment(db_);
  const uintmax_t size = fs::file_size(db_ + "/data.mdb");
  ASSERT_EQ(::link((db_ + "/data.mdb").c_str(), (db_ + "/data.mdb.old").c_str()), 0);
  { std::FILE* f = std::fopen((bodies_ + "/data.mdb.old").c_str(), "w"); std::fclose(f); }

  test::Outcome o = run({"free-old"});
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const std::vector<std::string> lines = lines_of(o.out);
  ASSERT_EQ(lines.size(), 2u) << o.out;
  EXPECT_EQ(lines[0], db_ + "/data.mdb.old was only a second name of the data file in use: removed the name, kept "
                            "the file");
  EXPECT_TRUE(lines[1].starts_with("freed " + bodies_ + "/data.mdb.old, 0.0 GB, in ")) << lines[1];
  EXPECT_FALSE(fs::exists(db_ + "/data.mdb.old"));
  EXPECT_FALSE(fs::exists(bodies_ + "/data.mdb.old"));
  EXPECT_EQ(fs::file_size(db_ + "/data.mdb"), size);
  EXPECT_EQ(fs::hard_link_count(db_ + "/data.mdb"), 1u);
  EXPECT_EQ(test::dump_environment(db_), want);
  ASSERT_NO_FATAL_FAILURE(expect_every_event());
}

// A process that maps the old file (a read-only command still reading it)
// holds free-old back: shortening the file under its mapping would kill it
// with SIGBUS. Once it lets go the file is freed.
TEST_F(MaintenanceCommand, FreeOldWaitsWhileAnotherProcessMapsTheFile) {
  fs::create_directories(bodies_);
  const std::string old = db_ + "/data.mdb.old";
  constexpr size_t kSize = size_t{4} << 20;
  {
    std::FILE* f = std::fopen(old.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string chunk(1 << 20, 'o');
    for (size_t i = 0; i < kSize / chunk.size(); ++i) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t mapper = ::fork();
  ASSERT_GE(mapper, 0);
  if (mapper == 0) {
    // Reads every page, over and over, until it is told to stop.
    const int fd = ::open(old.c_str(), O_RDONLY);
    void* map = fd < 0 ? MAP_FAILED : ::mmap(nullptr, kSize, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) ::_exit(3);
    ::close(fd);
    (void)!::write(ready[1], "r", 1);
    volatile unsigned sum = 0;
    for (;;) {
      for (size_t at = 0; at < kSize; at += 4096) sum = sum + static_cast<const unsigned char*>(map)[at];
      ::usleep(1000);
    }
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  test::Child freeing = test::Child::start(command({"free-old"}));
  const std::string waiting = fmt::format("{} is mapped or open in process {}: waiting until that lets go", old, mapper);
  const auto until = std::chrono::steady_clock::now() + test::kDeadline;
  while (!contains(freeing.err_so_far(), waiting) && freeing.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(contains(freeing.err_so_far(), waiting)) << freeing.err_so_far();
  // Asleep in its wait after that look: the file is whole meanwhile.
  while (!all_threads_asleep(freeing.pid()) && freeing.running() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(all_threads_asleep(freeing.pid())) << "free-old never waited";
  EXPECT_TRUE(freeing.running());
  EXPECT_EQ(fs::file_size(old), kSize);

  ASSERT_EQ(::kill(mapper, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(mapper, &status, 0), mapper);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the mapping process ended with " << status;

  test::Outcome o = freeing.wait();
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_TRUE(contains(o.out, "freed " + old + ", 0.0 GB, in ")) << o.out;
  EXPECT_FALSE(fs::exists(old));
}

// ---- repack ----

// With no relay and the lock free, repack works here, under the lock: the
// entries of each table and the summary, the tables' content unchanged, and
// the old file put aside for the store to free at its next opening.
TEST_F(MaintenanceCommand, RepackWithNoRelayWorksHere) {
  KAVRO_REQUIRE_MDB_DUMP();
  make_database(800);
  const std::string want_main = test::dump_environment(db_), want_bodies = test::dump_environment(bodies_);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"repack", "--threads", "2"}, std::vector<std::string>{"repack", "--bodies"}}) {
    test::Outcome o = run(args);
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    const bool bodies = args.back() == "--bodies";
    EXPECT_TRUE(contains(o.out, bodies ? "\nevents: 800 entries\n" : "\ncreated: 800 entries\n")) << o.out;
    // The summary ends what the command prints; the old file's freeing may
    // still log on its own thread (the logger writes to standard output too).
    std::vector<std::string> lines;
    for (std::string& line : lines_of(o.out))
      if (!contains(line, " INFO ")) lines.push_back(std::move(line));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("repacked ") && contains(lines.back(), ", the writer waiting ") &&
                lines.back().ends_with(" of it"))
        << o.out;
  }
  EXPECT_EQ(test::dump_environment(db_), want_main);
  EXPECT_EQ(test::dump_environment(bodies_), want_bodies);
  ASSERT_NO_FATAL_FAILURE(expect_every_event());
}

// The lock held by a process that doesn't answer on control.sock (a relay
// starting or stopping): repack fails, naming the socket, and does nothing.
TEST_F(MaintenanceCommand, RepackWithTheLockHeldAndNobodyAnsweringFails) {
  make_database(50);
  test::Child holder = hold_the_lock();
  test::Outcome o = run({"repack"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: the relay is using the database but isn't answering on " + db_ +
                       "/control.sock: it may be starting or stopping, so try again\n");
  EXPECT_FALSE(fs::exists(db_ + "/repack"));
}

// Through a relay: the request names the environment and the threads, the
// relay's progress lines reach standard error as they come, and its result
// is printed as a repack here would print it.
TEST_F(MaintenanceCommand, RepackThroughARelayPrintsItsProgressAndResult) {
  make_database(10);
  std::string request;
  test::FakeRelay relay(db_ + "/control.sock", [&](int fd) {
    request = test::read_request_line(fd);
    test::send_text(fd, "{\"progress\":\"copying the table events\"}\n{\"progress\":\"caught up\"}\n");
    test::send_text(fd,
                    "{\"repacked\":{\"tables\":[[\"events\",10],[\"meta\",6]],\"before\":3000000000,"
                    "\"after\":1260000000,\"elapsed\":{\"secs\":75,\"nanos\":0},\"paused\":{\"secs\":0,"
                    "\"nanos\":12340000}}}\n");
  });
  test::Outcome o = run({"repack", "--bodies", "--threads", "3"});
  // The stand-in's thread wrote `request`: read it once that thread is done.
  relay.closed().wait();
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(request, "{\"repack\":{\"bodies\":true,\"threads\":3}}\n");
  EXPECT_EQ(o.err, "copying the table events\ncaught up\n");
  EXPECT_EQ(o.out, "events: 10 entries\nmeta: 6 entries\nrepacked 3.0 GB into 1.3 GB in 75s, the writer waiting "
                   "12.3ms of it\n");
}

// ---- in-process: the records file written anew ----

// A printer that keeps what it is given.
struct Captured {
  std::string out, err;
  CommandPrinter printer() {
    return CommandPrinter{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

class WritingRecordsAnew : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = (dir_.path() / "db").string();
    bodies_ = db_ + "/bodies";
    auto store = must(Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable));
    std::vector<Bytes> records;
    const Author a;
    for (int i = 0; i < 400; ++i)
      records.push_back(quick_record(a.hex(), 1, 1'700'000'000 + i, {}, std::string(200 + i, 'b')));
    seqs_ = store_records(*store, records, 1'700'100'000);
    must(store->close());
  }

  CompactParams params(uint64_t free) const {
    CompactParams p;
    p.db_dir = db_;
    p.map_size = kMap;
    p.open = [this] { return Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable); };
    p.threads = 2;
    p.write_anew_suits = [](const struct stat&, const struct stat&) { return true; };
    p.free_space = [free](const std::string&) -> Result<uint64_t> { return free; };
    return p;
  }

  ScratchDir dir_;
  std::string db_, bodies_;
  std::vector<uint64_t> seqs_;
};

// With room for it, the records file is written anew byte for byte up to its
// last page in use (a stale rewrite of an interrupted run is removed first),
// put in place with the old file kept, and both old files are reported.
TEST_F(WritingRecordsAnew, WithRoomTheRecordsFileIsWrittenAnewAndItsOldFileKept) {
  KAVRO_REQUIRE_MDB_DUMP();
  const std::string want = test::dump_environment(bodies_);
  const ino_t before = inode_of(bodies_ + "/data.mdb");
  {
    std::FILE* f = std::fopen((bodies_ + "/data.mdb.compact").c_str(), "w");
    std::fputs("left by an interrupted run", f);
    std::fclose(f);
  }
  Captured c;
  Status st = run_compact(params(UINT64_MAX), c.printer());
  ASSERT_TRUE(st) << st.error().report();
  EXPECT_TRUE(contains(c.out, "wrote bodies anew, in smaller records: 0.0 GB in ")) << c.out;
  EXPECT_TRUE(contains(c.out, old_file_line(db_ + "/data.mdb.old") + "\n" + old_file_line(bodies_ + "/data.mdb.old")))
      << c.out;
  EXPECT_EQ(inode_of(bodies_ + "/data.mdb.old"), before);
  EXPECT_FALSE(fs::exists(bodies_ + "/data.mdb.compact"));
  EXPECT_EQ(test::dump_environment(bodies_), want);

  auto store = must(Store::open(db_, kMap, StoreSettings{}, Store::OpenMode::writable));
  {
    auto txn = must(store->begin_read());
    for (uint64_t s : seqs_) ASSERT_TRUE(must(store->live_record(txn, s))) << "lost: " << s;
  }
  EXPECT_STORE_OK(store);
  must(store->close());
}

// Without room (the length to copy and a twentieth more), compact says so,
// leaves the records alone and still finishes.
TEST_F(WritingRecordsAnew, WithoutRoomCompactSaysSoAndFinishes) {
  const ino_t before = inode_of(bodies_ + "/data.mdb");
  Captured c;
  Status st = run_compact(params(1000), c.printer());
  ASSERT_TRUE(st) << st.error().report();
  EXPECT_TRUE(contains(c.out, "bodies would be kept in smaller records written anew, but that needs 0.0 GB free, and "
                              "there's 0.0 GB\n"))
      << c.out;
  EXPECT_TRUE(contains(c.out, old_file_line(db_ + "/data.mdb.old") + "\n")) << c.out;
  EXPECT_FALSE(contains(c.out, old_file_line(bodies_ + "/data.mdb.old"))) << c.out;
  EXPECT_EQ(inode_of(bodies_ + "/data.mdb"), before);
  EXPECT_FALSE(fs::exists(bodies_ + "/data.mdb.old"));
}

// free-old's progress goes to standard error, its result to standard output.
TEST_F(WritingRecordsAnew, FreeOldReportsWhatIsLeftAsItGoes) {
  fs::create_directories(db_);
  const std::string old = db_ + "/data.mdb.old";
  {
    const int fd = ::open(old.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 5 * (1 << 20) + 1), 0);
    ::close(fd);
  }
  ReleaseTuning tuning;
  tuning.step = 1 << 20;
  tuning.min_pause = 1ms;
  tuning.progress_every = 0ms;
  Captured c;
  Status st = run_free_old(db_, c.printer(), tuning);
  ASSERT_TRUE(st) << st.error().report();
  EXPECT_EQ(lines_of(c.err).size(), 6u) << c.err;
  EXPECT_TRUE(c.err.starts_with(old + ": 0.0 GB of 0.0 GB left\n")) << c.err;
  EXPECT_TRUE(c.out.starts_with("freed " + old + ", 0.0 GB, in ")) << c.out;
  EXPECT_EQ(lines_of(c.out).size(), 1u) << c.out;
  EXPECT_FALSE(fs::exists(old));
}

// ---- when writing the records anew suits ----

TEST(RecordsSuitWritingAnew, OnlySmallerFreshBlocksOnTheSameDeviceAndFilesLargerThanTheirBlocks) {
  struct Case {
    const char* what;
    dev_t b_dev, m_dev;
    blksize_t b_blk, m_blk;
    off_t b_size, m_size;
    bool suits;
  };
  const Case cases[] = {
      {"ZFS after a smaller record size", 1, 1, 131072, 16384, 1 << 30, 1 << 20, true},
      {"the same block size", 1, 1, 4096, 4096, 1 << 30, 1 << 20, false},
      {"fresh blocks larger", 1, 1, 16384, 131072, 1 << 30, 1 << 20, false},
      {"other devices", 1, 2, 131072, 16384, 1 << 30, 1 << 20, false},
      {"fresh block size 0", 1, 1, 131072, 0, 1 << 30, 1 << 20, false},
      {"records no larger than a block", 1, 1, 131072, 16384, 131072, 1 << 20, false},
      {"index no larger than a block", 1, 1, 131072, 16384, 1 << 30, 16384, false},
      {"both just past a block", 1, 1, 131072, 16384, 131073, 16385, true},
  };
  for (const Case& c : cases) {
    struct stat b {}, m {};
    b.st_dev = c.b_dev;
    m.st_dev = c.m_dev;
    b.st_blksize = c.b_blk;
    m.st_blksize = c.m_blk;
    b.st_size = c.b_size;
    m.st_size = c.m_size;
    EXPECT_EQ(records_suit_writing_anew(b, m), c.suits) << c.what;
  }
}

}  // namespace
}  // namespace kavro
