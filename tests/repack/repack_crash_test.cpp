// kill -9 in the middle of an online repack: a child (this binary,
// re-executed) opens a store the parent filled, repacks "main" or "bodies",
// idle or with a thread writing and acknowledging each committed event on
// fd 3, and is killed at one step of the repack. The parent reopens the
// store and checks: it isn't empty, every event filled in or acknowledged is
// there as it was, the invariants hold, the repack's work directory is put
// aside and no second name of a live data file is left to be freed. With a
// boot id of another boot (the machine went down), the checkpoint a finished
// repack wrote puts back the copy, not the old file.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/fail_point.h"
#include "base/paths.h"
#include "checkpoint/checkpoint.h"
#include "repack/repack.h"
#include "store/store.h"
#include "support/crash_child.h"
#include "support/events.h"
#include "support/fake_host.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
constexpr const char* kChildEnv = "KAVRO_REPACK_CRASH_CHILD";
constexpr uint64_t kMap = uint64_t{256} << 20;
const std::string kPk = std::string(63, 'b') + "2";

FakeHost& same_boot() {
  static FakeHost h{std::string("repack-crash-boot")};
  return h;
}

// The n-th event of a test: the parent makes the same bytes the child stored.
Bytes nth_record(uint64_t n) {
  return quick_record(kPk, 1, 1'000'000 + n, {{"t", "v" + std::to_string(n % 5)}},
                      "crash " + std::to_string(n) + std::string(n % 200, 'q'));
}

// Stores events from..from+count-1 in batches through the records writer;
// after each commit `ack` hears (seq, n) of each.
template <typename Ack>
void store_range(Store& store, uint64_t from, uint64_t count, uint64_t per_batch, Ack ack) {
  for (uint64_t at = from; at < from + count; at += per_batch) {
    WriteTxn w = must(store.begin_batch_txn());
    std::vector<std::pair<uint64_t, uint64_t>> stored;
    std::vector<uint64_t> removed;
    for (uint64_t n = at; n < std::min(from + count, at + per_batch); ++n) {
      InsertOutcome o = store.insert(w, nth_record(n), nullptr, 2'000'000, removed);
      if (o.code != InsertOutcome::stored) test::child_fail("store_range", "insert " + std::to_string(o.code));
      stored.emplace_back(o.seq, n);
    }
    if (!w.commit().ok()) test::child_fail("store_range", "commit");
    for (auto [seq, n] : stored) ack(seq, n);
  }
}

const char* g_kill_at = nullptr;

int child_hook(const char* where) {
  if (g_kill_at && std::strcmp(where, g_kill_at) == 0) raise(SIGKILL);
  return 0;
}

// "<fd> <point> <bodies> <load> <dir>": repacks, killed at the point; with
// load a thread writes and acknowledges "A <seq> <n>" lines meanwhile.
KAVRO_CHILD_TEST(RepackCrashChild, Run, kChildEnv) {
  const char* spec = std::getenv(kChildEnv);
  int fd = 0, bodies = 0, load = 0;
  char point[128] = {}, dir[4096] = {};
  if (std::sscanf(spec, "%d %127s %d %d %4095s", &fd, point, &bodies, &load, dir) != 5)
    test::child_fail("repack child", spec);
  auto store = must(Store::open(dir, kMap, {}, Store::OpenMode::writable, same_boot()));
  std::atomic<bool> stop{false};
  std::atomic<bool> wrote{false};
  std::thread writer;
  if (load) {
    writer = std::thread([&] {
      for (uint64_t n = 100000; !stop.load(); n += 20)
        store_range(*store, n, 20, 20, [&](uint64_t seq, uint64_t k) {
          test::child_write_all(fd, "A " + std::to_string(seq) + " " + std::to_string(k) + "\n");
          wrote.store(true);
        });
    });
    // Writes are under way before the repack begins.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!wrote.load()) {
      if (std::chrono::steady_clock::now() > until) test::child_fail("repack child", "no write was acknowledged");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  g_kill_at = std::strcmp(point, "none") == 0 ? nullptr : point;
  fail_point_hook().store(&child_hook);
  auto r = repack_start(*store, bodies != 0, 2, nullptr);
  if (!r) test::child_fail("repack", r.error().one_line());
  // "none": the machine goes down right after a finished repack.
  raise(SIGKILL);
}

struct Case {
  const char* point;
  bool bodies;
  bool load;
  // Reopened as after a crash of the machine: another boot id.
  bool new_boot = false;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string n = info.param.point;
  for (char& c : n)
    if (c == '.') c = '_';
  return n + (info.param.bodies ? "_bodies" : "_main") + (info.param.load ? "_load" : "_idle") +
         (info.param.new_boot ? "_new_boot" : "");
}

uint64_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

class RepackCrash : public ::testing::TestWithParam<Case> {};

TEST_P(RepackCrash, TheReopenedStoreHoldsEveryCommittedEventAndPutsLeftoversAside) {
  const Case& c = GetParam();
  ScratchDir dir;
  const std::string db = dir.path().string();
  std::map<uint64_t, uint64_t> expected;  // seq -> n
  {
    auto store = must(Store::open(db, kMap, {}, Store::OpenMode::writable, same_boot()));
    store_range(*store, 0, 2000, 500, [&](uint64_t seq, uint64_t n) { expected[seq] = n; });
    // Everything filled in is under a checkpoint, so even another boot keeps it.
    must(store->close());
  }

  const std::string spec = std::string("3 ") + c.point + " " + (c.bodies ? "1 " : "0 ") + (c.load ? "1 " : "0 ") + db;
  test::Spawned child = test::spawn_self("RepackCrashChild.Run", kChildEnv, spec);
  ASSERT_GT(child.pid, 0) << child.error;
  std::string acks;
  char buf[4096];
  for (ssize_t n; (n = ::read(child.read_fd, buf, sizeof buf)) > 0;) acks.append(buf, static_cast<size_t>(n));
  ::close(child.read_fd);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child wasn't killed: " << status;
  size_t acked = 0;
  if (!c.new_boot) {
    // Writes after the last checkpoint may be lost with the machine; a kill loses none.
    for (size_t at = 0, end; (end = acks.find('\n', at)) != std::string::npos; at = end + 1) {
      unsigned long long seq = 0, n = 0;
      if (std::sscanf(acks.c_str() + at, "A %llu %llu", &seq, &n) == 2) {
        expected[seq] = n;
        ++acked;
      }
    }
  }
  if (c.load && !c.new_boot) {
    EXPECT_GT(acked, 0u);
  }

  FakeHost other{std::string("another-boot")};
  FakeHost& host = c.new_boot ? other : same_boot();
  if (c.new_boot && std::strcmp(c.point, "none") == 0) {
    // The checkpoint names the copy, which is data.mdb now: it is put back.
    auto restored = must(restore_checkpoint(db, host, data_file_paths(db)));
    EXPECT_EQ(restored.kind, RestoreOutcome::Kind::restored) << restored.line;
  }
  auto store = must(Store::open(db, kMap, {}, Store::OpenMode::writable, host));
  {
    auto txn = must(store->begin_read());
    const uint64_t next = must(next_seq_in(*store, txn));
    EXPECT_GT(next, expected.rbegin()->first);
    size_t missing = 0;
    for (const auto& [seq, n] : expected) {
      auto got = must(record_by_seq(store->tables, txn, seq));
      const Bytes want = nth_record(n);
      if (!got || *got != std::string(want.begin(), want.end())) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "of " << expected.size();
  }
  EXPECT_STORE_OK(*store);
  for (const std::string& env_dir : {db, path_join(db, "bodies")}) {
    EXPECT_FALSE(fs::exists(path_join(env_dir, "repack"))) << env_dir;
    const uint64_t live = inode_of(path_join(env_dir, "data.mdb"));
    if (fs::exists(path_join(env_dir, "repack-old"))) {
      for (const auto& e : fs::directory_iterator(path_join(env_dir, "repack-old"))) {
        EXPECT_NE(inode_of(e.path().string()), live) << e.path();
      }
    }
  }
  // It goes on storing.
  store_range(*store, 500000, 10, 10, [](uint64_t, uint64_t) {});
  EXPECT_STORE_OK(*store);
}

std::vector<Case> cases() {
  const char* points[] = {"repack.copied",          "repack.round",  "repack.before_copy_checkpoint",
                          "repack.after_copy_checkpoint", "repack.linked", "repack.lock_renamed",
                          "repack.swapped",         "repack.placed"};
  std::vector<Case> out;
  for (bool bodies : {false, true})
    for (bool load : {false, true})
      for (const char* p : points) out.push_back(Case{p, bodies, load});
  // The machine goes down: at the steps either side of the copy's checkpoint
  // and after the copy is in place.
  for (bool bodies : {false, true})
    for (const char* p : {"repack.before_copy_checkpoint", "repack.after_copy_checkpoint", "repack.lock_renamed",
                          "repack.placed", "none"})
      out.push_back(Case{p, bodies, false, true});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Points, RepackCrash, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace kavro
