// kill -9 in the middle of a deletion: a child (this binary, re-executed)
// opens the store and runs the deletion worker's turns on a queued deletion,
// one by one (about 10k events) or by sweeping the indexes, and is killed at
// a random moment, after its k-th turn, between the environments' commits of
// a chunk, or right after the k-th change of the job's stage. The parent
// reopens the database, lets a new worker finish, and checks: nothing the
// deletion covers is left, nothing else is lost, `unlinked` is drained, the
// removed events' header slots are empty, `pending` holds only its counter,
// and the store's invariants hold.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fail_point.h"
#include "deletion/purge/purge.h"
#include "headers/headers.h"
#include "store/expiry.h"
#include "store/pending_records.h"
#include "store/store.h"
#include "support/crash_child.h"
#include "support/events.h"
#include "support/fake_host.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/test_store.h"
#include "support/store_invariants.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildEnv = "KAVRO_PURGE_CRASH_CHILD";
constexpr uint64_t kMap = uint64_t{256} << 20;
// Sweeps start at this many planned events in both processes.
constexpr uint64_t kSweepFrom = 1500;

enum class Kill : int {
  random_moment = 0,  // by the parent, some microseconds after the first turn
  after_turn = 1,     // by the child itself, after its k-th turn
  main_commit = 2,    // on the k-th "txn.before_main_commit": "bodies" committed, "main" not
  stage_change = 3,   // right after the k-th change of the job's stage
};

FakeHost& host() {
  static FakeHost h{std::string("purge-crash-boot")};
  return h;
}

// `titles`: "title" tags are indexed.
StoreSettings settings_with(bool titles) {
  StoreSettings s;
  if (titles) s.indexed_tags = {"title"};
  return s;
}

std::shared_ptr<Store> open_store(const std::string& dir, bool titles) {
  return must(Store::open(dir, kMap, settings_with(titles), Store::OpenMode::writable, host()));
}

// `sweep`: the deletion is large enough to be swept; else it goes one by one.
std::unique_ptr<Purge> make_worker(Store& store, const std::shared_ptr<Store>& handle, MonoClock::time_point& clock,
                                   bool sweep) {
  auto p = must(Purge::create(store, handle, false));
  clock = MonoClock::now();
  p->set_clock_for_test([&clock] { return clock; });
  if (sweep) p->set_sweep_threshold_for_test(kSweepFrom);
  return p;
}

// Where the only job stands: its state and, for a sweep, its stage.
std::string position_of(const Purge& p) {
  if (p.jobs().empty()) return "none";
  const JobState& s = p.jobs().front().state;
  if (std::holds_alternative<Unplanned>(s)) return "unplanned";
  if (std::holds_alternative<OneByOne>(s)) return "each";
  const Stage& st = std::get<std::unique_ptr<SweepState>>(s)->stage;
  return "sweep " + std::to_string(static_cast<int>(st.kind)) + " " + std::to_string(st.table);
}

const char* g_kill_at = nullptr;
uint64_t g_kill_after = 0, g_hits = 0;

int child_hook(const char* where) {
  if (g_kill_at && std::strcmp(where, g_kill_at) == 0 && ++g_hits == g_kill_after) raise(SIGKILL);
  return 0;
}

// "<fd> <mode> <k> <sweep> <titles> <dir>": turns until the job is done, "T" on fd after each.
KAVRO_CHILD_TEST(PurgeCrashChild, Run, kChildEnv) {
  const char* spec = std::getenv(kChildEnv);
  int fd = 0, mode = 0, sweep = 0, titles = 0;
  unsigned long long k = 0;
  char dir[4096] = {};
  if (std::sscanf(spec, "%d %d %llu %d %d %4095s", &fd, &mode, &k, &sweep, &titles, dir) != 6)
    test::child_fail("purge child", spec);
  auto store = open_store(dir, titles != 0);
  MonoClock::time_point clock;
  auto purge = make_worker(*store, store, clock, sweep != 0);
  if (static_cast<Kill>(mode) == Kill::main_commit) {
    g_kill_at = "txn.before_main_commit";
    g_kill_after = k;
    fail_point_hook().store(&child_hook);
  }
  std::string last = position_of(*purge);
  uint64_t turns = 0, changes = 0;
  while (!purge->jobs().empty()) {
    clock += 11s;
    purge->turn(*store, nullptr);
    ++turns;
    const std::string now = position_of(*purge);
    if (now != last && ++changes == k && static_cast<Kill>(mode) == Kill::stage_change) raise(SIGKILL);
    last = now;
    if (static_cast<Kill>(mode) == Kill::after_turn && turns == k) raise(SIGKILL);
    test::child_write_all(fd, "T\n");
  }
  test::child_write_all(fd, "D\n");
  std::_Exit(0);
}

struct Case {
  const char* name;
  bool sweep;
  Kill kill;
  uint64_t k;
  // The deletion is a filter on an indexed "title" tag, and the restart no
  // longer indexes it: the deletion is finished as the events it picked.
  bool titles = false;
};

class PurgeCrash : public ::testing::TestWithParam<Case> {};

TEST_P(PurgeCrash, AKilledDeletionIsFinishedAfterTheRestartWithNothingCoveredLeftAndNothingElseLost) {
  const Case& c = GetParam();
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  ScratchDir dir;
  const std::string db = dir.path().string();
  const Author alice, bob;
  std::set<uint64_t> covered, kept;
  {
    auto store = open_store(db, c.titles);
    const uint64_t n = c.sweep ? 3000 : 10000;
    std::vector<Bytes> records;
    std::vector<bool> hers;
    for (uint64_t i = 0; i < n; ++i) {
      hers.push_back(rng() % 3 != 0);
      TagList tags{{"t", i % 2 ? "x" : "y"}};
      if (hers.back()) tags.push_back({"title", "x"});
      records.push_back(quick_record(hers.back() ? alice.hex() : bob.hex(), 1, 1000 + i, tags, std::to_string(i)));
    }
    std::vector<uint64_t> seqs;
    for (size_t from = 0; from < records.size(); from += 2000) {
      std::vector<Bytes> part(records.begin() + from, records.begin() + std::min(records.size(), from + 2000));
      for (uint64_t s : store_records(*store, part, 5000)) seqs.push_back(s);
    }
    SeqSet picked;
    for (size_t i = 0; i < seqs.size(); ++i) {
      (hers[i] ? covered : kept).insert(seqs[i]);
      if (hers[i]) picked.insert(seqs[i]);
    }
    ASSERT_GE(picked.size(), kSweepFrom);
    SpecTarget target = SeqsTarget(std::move(picked));
    if (c.titles) target = must(FilterTarget::parse(R"({"#title":["x"]})", std::nullopt, {"title"}));
    auto w = must(store->begin_write());
    must(Pending::queue(*store, w, std::move(target), must(next_seq_in(*store, w.txn()))));
    must(w.commit());
    Pending::clear_uncommitted(*store);
    must(store->close());
  }

  // The child works on it until it is killed (or done).
  const uint64_t k = c.kill == Kill::random_moment ? 1 + rng() % 20000 : c.k;
  const std::string spec = "3 " + std::to_string(static_cast<int>(c.kill)) + " " + std::to_string(k) + " " +
                           (c.sweep ? "1 " : "0 ") + (c.titles ? "1 " : "0 ") + db;
  test::Spawned child = test::spawn_self("PurgeCrashChild.Run", kChildEnv, spec);
  ASSERT_EQ(child.pid > 0, true) << child.error;
  if (c.kill == Kill::random_moment) {
    char b;
    (void)::read(child.read_fd, &b, 1);  // the first turn is done
    std::this_thread::sleep_for(std::chrono::microseconds(k));
    ::kill(child.pid, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ::close(child.read_fd);
  const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << status;
  if (c.kill != Kill::random_moment) {
    EXPECT_TRUE(killed) << "the kill point was never reached";
  }

  // The restart finishes it.
  auto store = open_store(db, false);
  MonoClock::time_point clock;
  auto purge = make_worker(*store, store, clock, c.sweep);
  for (int i = 0; i < 20000 && !purge->jobs().empty(); ++i) {
    clock += 11s;
    purge->turn(*store, nullptr);
  }
  ASSERT_TRUE(purge->jobs().empty());
  while (must(remove_records_turn(*store)) != 0) {
  }
  auto txn = must(store->begin_read());
  for (uint64_t s : covered) {
    ASSERT_FALSE(must(txn.get(store->tables.events, key_view(native_key(s))))) << "left: " << s;
    if (store->side_files().headers()) {
      ASSERT_FALSE(store->side_files().headers()->read(s)) << "a header left: " << s;
    }
  }
  for (uint64_t s : kept) ASSERT_TRUE(must(store->live_record(txn, s))) << "lost: " << s;
  {
    auto cur = must(txn.open_cursor(store->tables.unlinked));
    EXPECT_FALSE(must(cur.first())) << "unlinked is drained";
  }
  {
    auto cur = must(txn.open_cursor(store->tables.pending));
    for (auto r = cur.first(); r && *r; r = cur.next()) EXPECT_EQ((*r)->key, "next_pending");
  }
  EXPECT_STORE_OK(store);
}

const Case kCases[] = {
    {"one_by_one_random", false, Kill::random_moment, 0},
    {"one_by_one_after_turn_5", false, Kill::after_turn, 5},
    {"one_by_one_between_commits", false, Kill::main_commit, 4},
    {"one_by_one_on_its_plan", false, Kill::stage_change, 1},
    {"sweep_random", true, Kill::random_moment, 0},
    {"sweep_after_turn_3", true, Kill::after_turn, 3},
    {"sweep_between_commits", true, Kill::main_commit, 3},
    {"sweep_stage_1", true, Kill::stage_change, 1},
    {"sweep_stage_2", true, Kill::stage_change, 2},
    {"sweep_stage_5", true, Kill::stage_change, 5},
    {"sweep_stage_9", true, Kill::stage_change, 9},
    {"sweep_stage_10", true, Kill::stage_change, 10},
    {"sweep_untitled_midway", true, Kill::stage_change, 4, true},
};

INSTANTIATE_TEST_SUITE_P(Moments, PurgeCrash, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavro
