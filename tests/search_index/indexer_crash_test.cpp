// The search indexer across crashes: a child (this binary, re-executed)
// stores, replaces and removes events and feeds them to its indexer until it
// is killed at a random moment; the index's file steps failing one by one;
// and an older copy of the database beside a newer index. After each, the
// index holds a committed payload, every indexable seq below its next_seq
// once and nothing else, and once its indexer has started again, exactly
// what the store holds.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/writer_thread.h"
#include "log/log.h"
#include "search_index/indexer.h"
#include "search_index/search_index.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "support/crash_child.h"
#include "support/events.h"
#include "support/eventually.h"
#include "support/scratch_dir.h"
#include "support/search_checks.h"
#include "support/seed.h"
#include "support/stdout_tap.h"
#include "support/test_store.h"
#include "tables/tables.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using test::eventually;

constexpr const char* kChildEnv = "KAVRO_SEARCH_KILL_CHILD";
constexpr uint64_t kCommitMs = 5;

IndexerLimits quick_retries() {
  IndexerLimits l;
  l.first_retry = std::chrono::milliseconds(5);
  l.last_retry = std::chrono::milliseconds(20);
  return l;
}

std::string pubkey_of(uint64_t i) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (int a = 0; a < 4; ++a) k.push_back(Author().hex());
    return k;
  }();
  return keys[i % keys.size()];
}

// A store and its search index, with an indexer once started.
struct Node {
  fs::path dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<SearchIndex> index;
  std::optional<IndexerState> state;
  std::shared_ptr<SearchChannel> channel = std::make_shared<SearchChannel>();
  std::unique_ptr<IndexerThread> thread;
  std::vector<uint64_t> live;  // seqs stored and not removed by this node

  explicit Node(fs::path d, std::shared_ptr<skarvel::FaultPlan> faults = nullptr) : dir(std::move(d)) {
    store = open_test_store(dir / "db");
    ActingWriter acting;
    OpenedSearchIndex opened = must(SearchIndex::open((dir / "search").string(), {}, *store, std::move(faults)));
    index = opened.index;
    state.emplace(std::move(opened.state));
  }
  ~Node() { stop(); }

  void start(uint64_t commit_ms = kCommitMs) {
    thread = IndexerThread::start(SearchIndexer{channel, std::move(*state), commit_ms, store, quick_retries()});
    state.reset();
  }
  void stop() {
    if (thread) thread->stop();
    thread.reset();
  }

  // Stores a batch of notes and profiles (a newer profile replaces its
  // author's) and sends the writer's message for it.
  void store_batch(std::mt19937_64& rng, uint64_t round) {
    ActingWriter acting;
    SearchWork work;
    WriteTxn w = must(store->begin_write());
    const int n = 1 + static_cast<int>(rng() % 20);
    for (int i = 0; i < n; ++i) {
      const uint64_t at = 1000 + round * 100 + static_cast<uint64_t>(i);
      const bool profile = rng() % 6 == 0;
      Bytes r = profile ? quick_record(pubkey_of(rng()), 0, at, {}, R"({"name":"someone )" + std::to_string(at) + "\"}")
                        : quick_record(pubkey_of(rng()), 1, at, {}, "word" + std::to_string(rng() % 30) + " text");
      InsertOutcome o = store->insert(w, r, nullptr, 1'700'000'000, work.removed);
      if (o.code != InsertOutcome::stored) continue;
      work.stored.emplace_back(o.seq, std::make_shared<const std::string>(std::move(r)));
      live.push_back(o.seq);
    }
    must(w.commit());
    for (uint64_t s : work.removed) std::erase(live, s);
    (void)channel->send(std::move(work));
  }

  // Removes a few stored events, as a deletion does, and says so.
  void remove_some(std::mt19937_64& rng) {
    SearchWork work;
    for (int i = 0; i < 3 && !live.empty(); ++i) {
      const size_t at = rng() % live.size();
      const uint64_t seq = live[at];
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
      {
        ActingWriter acting;
        unlink_event(*store, seq);
      }
      work.removed.push_back(seq);
    }
    if (!work.removed.empty()) (void)channel->send(std::move(work));
  }

  uint64_t store_next() const { return must(current_next_seq(*store)); }
  bool caught_up() const { return index->indexed_up_to() >= store_next(); }
};

// What an index opened after a crash must hold, before its indexer runs:
// a committed payload at least as far as `published`, and each indexable
// seq below it once (documents of removals it never committed may remain).
void expect_committed_state(const Node& node, uint64_t published) {
  const std::optional<uint64_t> committed = committed_next_seq(*node.index);
  if (published > 0) {
    ASSERT_TRUE(committed.has_value()) << "no committed payload";
  }
  const uint64_t upto = committed.value_or(0);
  EXPECT_GE(upto, published) << "a published next_seq that no commit holds";
  std::vector<uint64_t> in = indexed_seqs(*node.index);
  EXPECT_EQ(std::adjacent_find(in.begin(), in.end()), in.end()) << "a seq indexed twice";
  for (uint64_t s : indexable_seqs(*node.store, *node.index, upto))
    EXPECT_TRUE(std::binary_search(in.begin(), in.end(), s)) << "seq " << s << " is missing";
  for (uint64_t s : in) EXPECT_LT(s, upto) << "a document past the committed next_seq";
}

// Started again: the index catches up and holds exactly what the store does.
void expect_resumes_to_store(Node& node) {
  node.start();
  ASSERT_TRUE(eventually([&] { return node.caught_up(); }, std::chrono::seconds(60)));
  const uint64_t upto = node.index->indexed_up_to();
  EXPECT_EQ(indexed_seqs(*node.index), indexable_seqs(*node.store, *node.index, upto));
  EXPECT_EQ(committed_next_seq(*node.index), upto);
  node.stop();
}

// ---- killed at a random moment ----

// "<fd> <seed> <dir>": rounds of stores and removals, "R <published next_seq>"
// on fd after each, until killed.
KAVRO_CHILD_TEST(SearchIndexKillChild, Run, kChildEnv) {
  const char* spec = std::getenv(kChildEnv);
  int fd = 0;
  unsigned long long seed = 0;
  char dir[4096] = {};
  if (std::sscanf(spec, "%d %llu %4095s", &fd, &seed, dir) != 3) test::child_fail("search kill child", spec);
  std::mt19937_64 rng(seed);
  Node node{fs::path(dir)};
  // Windows long enough that a kill often finds removals the store has
  // committed and the index not yet.
  node.start(20);
  for (uint64_t round = 0; round < 100'000; ++round) {
    node.store_batch(rng, round + seed % 1000 * 1000);
    if (rng() % 3 == 0) node.remove_some(rng);
    test::child_write_all(fd, "R " + std::to_string(node.index->indexed_up_to()) + "\n");
    // A few windows' worth of rounds before most kills.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
  }
  std::_Exit(0);
}

// Reads the child's lines until it has reported `rounds` of them (or is
// gone); the last published next_seq it reported.
uint64_t read_rounds(int fd, uint64_t rounds) {
  std::string pending;
  uint64_t seen = 0, published = 0;
  char buf[4096];
  while (seen < rounds) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      ++seen;
      published = std::max<uint64_t>(published, std::strtoull(pending.c_str() + 2, nullptr, 10));
    }
  }
  return published;
}

TEST(SearchIndexKill, AnIndexerKilledAtRandomMomentsResumesFromItsLastCommit) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  ScratchDir dir;
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::string spec = "3 " + std::to_string(rng()) + " " + dir.path().string();
    test::Spawned child = test::spawn_self("SearchIndexKillChild.Run", kChildEnv, spec);
    ASSERT_GT(child.pid, 0) << child.error;
    const uint64_t published = read_rounds(child.read_fd, 1 + rng() % 120);
    ::usleep(static_cast<useconds_t>(rng() % 3000));
    ::kill(child.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ::close(child.read_fd);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;

    Node node{dir.path()};
    expect_committed_state(node, published);
    expect_resumes_to_store(node);
  }
}

// ---- the index's file steps failing ----

// The failures' messages go to the tapped standard output: they are shown
// on standard error when the test ends failed.
struct ShowTapOnFailure {
  const test::StdoutTap& tap;
  ~ShowTapOnFailure() {
    if (testing::Test::HasFailure()) std::fputs(tap.text().c_str(), stderr);
  }
};

void set_up_logging() {
  static const bool once = log::setup("kavro_relay::search=info", false).ok();
  ASSERT_TRUE(once);
}

// Fails the k-th step of `kind` from the indexer's start, while it catches up,
// takes batches and removals and commits; then restarts without faults.
// Whether the fault fired.
bool run_with_fault(skarvel::FaultKind kind, uint64_t k) {
  ScratchDir dir;
  std::mt19937_64 rng(k);
  auto faults = std::make_shared<skarvel::FaultPlan>();
  bool fired = false;
  {
    Node node{dir.path(), faults};
    for (uint64_t round = 0; round < 4; ++round) node.store_batch(rng, round);
    node.channel = std::make_shared<SearchChannel>();  // those go by the catch-up
    faults->fail_nth(kind, k);
    node.start();
    for (uint64_t round = 4; round < 12; ++round) {
      node.store_batch(rng, round);
      if (round % 3 == 0) node.remove_some(rng);
      std::this_thread::sleep_for(std::chrono::milliseconds(2 * kCommitMs));
    }
    EXPECT_TRUE(eventually([&] { return node.caught_up(); }, std::chrono::seconds(60))) << "it recovered";
    fired = faults->fired(kind) > 0;
    node.stop();
    expect_committed_state(node, node.index->indexed_up_to());
    // Nothing it received is left out, nothing removed stays, in the process
    // that had the fault.
    EXPECT_EQ(indexed_seqs(*node.index), indexable_seqs(*node.store, *node.index, node.index->indexed_up_to()));
  }
  Node again{dir.path()};
  expect_committed_state(again, 0);
  expect_resumes_to_store(again);
  return fired;
}

TEST(SearchIndexFaultVolume, EachFailingWriteSyncAndRenameIsRecoveredWithoutDuplicatesOrLostRemovals) {
  set_up_logging();
  test::StdoutTap tap;  // the indexer's error lines
  tap.hold_reader();
  ShowTapOnFailure show{tap};
  for (skarvel::FaultKind kind : {skarvel::FaultKind::Write, skarvel::FaultKind::Sync, skarvel::FaultKind::Rename}) {
    uint64_t k = 1;
    for (;; ++k) {
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(kind)) + " step " + std::to_string(k));
      if (!run_with_fault(kind, k)) break;
      if (testing::Test::HasFailure()) return;
    }
    EXPECT_GT(k, 1u) << "no step of the kind was taken";
  }
}

// ---- an older database beside a newer index ----

TEST(SearchIndexKill, AnOlderDatabaseCopyBesideANewerIndexSkipsTheLostSeqs) {
  set_up_logging();
  test::StdoutTap tap;
  tap.hold_reader();
  ShowTapOnFailure show{tap};
  std::mt19937_64 rng(7);
  ScratchDir dir;
  uint64_t index_next = 0, old_next = 0;
  {
    // A relay's database has an id: an index of one without it is kept only
    // while behind it.
    std::shared_ptr<Store> store = open_test_store(dir.path() / "db");
    ActingWriter acting;
    auto w = must(store->begin_write());
    must(w.txn().put(store->tables.meta, meta_key::store_id, std::string(16, '\x5a')));
    must(w.commit());
    must(store->close());
  }
  {
    Node node{dir.path()};
    node.start();
    for (uint64_t round = 0; round < 5; ++round) node.store_batch(rng, round);
    ASSERT_TRUE(eventually([&] { return node.caught_up(); }));
    node.stop();
    must(node.store->close());
  }
  fs::copy(dir.path() / "db", dir.path() / "db-old", fs::copy_options::recursive);
  {
    Node node{dir.path()};
    old_next = node.store_next();
    node.start();
    for (uint64_t round = 5; round < 10; ++round) node.store_batch(rng, round);
    ASSERT_TRUE(eventually([&] { return node.caught_up(); }));
    node.stop();
    index_next = node.index->indexed_up_to();
    must(node.store->close());
  }
  ASSERT_GT(index_next, old_next);
  fs::remove_all(dir.path() / "db");
  fs::rename(dir.path() / "db-old", dir.path() / "db");

  Node node{dir.path()};
  EXPECT_NE(tap.text().find("the search index has events the database lost"), std::string::npos);
  EXPECT_EQ(node.store_next(), index_next) << "raised to the index's next_seq";
  const std::vector<uint64_t> before = indexed_seqs(*node.index);
  node.store_batch(rng, 20);
  for (uint64_t s : node.live)
    if (s >= old_next) EXPECT_GE(s, index_next) << "a seq the index holds was given again";
  node.start();
  ASSERT_TRUE(eventually([&] { return node.caught_up(); }));
  node.stop();
  // The lost events' documents are gone; what the older copy stores from
  // its last seq on is indexed. (Its events that the newer one had removed
  // since are not indexed again.)
  const std::vector<uint64_t> in = indexed_seqs(*node.index);
  const std::vector<uint64_t> should = indexable_seqs(*node.store, *node.index, node.index->indexed_up_to());
  EXPECT_TRUE(std::includes(should.begin(), should.end(), in.begin(), in.end())) << "a document of no stored event";
  for (uint64_t s : should)
    if (s >= old_next) EXPECT_TRUE(std::binary_search(in.begin(), in.end(), s)) << s;
  for (uint64_t s : before)
    if (s >= old_next) EXPECT_FALSE(holds(*node.index, s)) << "a lost event's document";
  EXPECT_EQ(committed_next_seq(*node.index), node.store_next());
}

}  // namespace
}  // namespace kavro
