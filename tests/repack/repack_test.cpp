// The online repack of a store's "main" and "bodies": while a thread writes
// through the store's batch transactions (records writer included), every
// committed event is there afterwards and the invariants hold; a read begun
// before the swap keeps the old file; each limit and refusal; a copy that
// can't be moved into place is swapped back; sweeps wait while a repack runs.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/paths.h"
#include "checkpoint/checkpoint.h"
#include "deletion/pending/pending_deletion.h"
#include "deletion/purge/purge.h"
#include "repack/repack.h"
#include "store/pending_records.h"
#include "store/store.h"
#include "support/env_dump.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/fake_host.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
// 512 MiB of map, so that a case can put a value of nearly 32 MiB into the main environment and
// still have room for the seeded events.
constexpr uint64_t kMap = uint64_t{512} << 20;
const std::string kPk = std::string(63, 'a') + "1";

// One host built at the first call and shared by the stores opened here, so a store that is closed
// and opened again gets the same host both times.
FakeHost& host() {
  static FakeHost h{std::string("repack-test-boot")};
  return h;
}

// Two calls giving the same number mean the path still names the same file, while a file moved
// into its place brings another inode. 0 stands for a path that can't be stat'ed.
uint64_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// Records stored and committed, in order, with their seqs.
struct Committed {
  // Taken by add, which may run on a writer thread, and by expect_all_there. Cases that read
  // events directly do it while no writer thread runs.
  std::mutex mu;
  std::vector<std::pair<uint64_t, Bytes>> events;
  void add(uint64_t seq, Bytes r) {
    std::lock_guard lock(mu);
    events.emplace_back(seq, std::move(r));
  }
};

// A writable store in a scratch directory, with a list of what was committed to it. Cases store
// events through batch or seed, run repack_start, then call expect_all_there to compare the store
// with that list.
class RepackTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: the store needs the path, and it
  // goes away before the directory under it does.
  ScratchDir dir;
  std::string db = dir.path().string();
  std::shared_ptr<Store> store = must(Store::open(db, kMap, {}, Store::OpenMode::writable, host()));
  Committed committed;
  // Makes each record differ from the others. It has no lock, so only one thread at a time may
  // call batch.
  uint64_t counter = 0;
  std::mutex lines_mu;
  std::vector<std::string> lines;
  // Locks for the push only. Cases read and clear lines without the lock, before repack_start is
  // called or once it has returned.
  ProgressSink sink = [this](const std::string& l) {
    std::lock_guard lock(lines_mu);
    lines.push_back(l);
  };

  // Time, tag and length all follow from the counter. Record 301 gets time 1,000,301, tag x0 (301
  // % 7) and one trailing z (301 % 300), so a run of records spreads over seven tag values and
  // sizes up to 299 bytes of padding.
  Bytes next_record() {
    ++counter;
    return quick_record(kPk, 1, 1'000'000 + counter, {{"t", "x" + std::to_string(counter % 7)}},
                        "event " + std::to_string(counter) + std::string(counter % 300, 'z'));
  }
  // One batch of `n` through the records writer, as the writer thread stores them.
  void batch(size_t n) {
    WriteTxn w = must(store->begin_batch_txn());
    // Held here until the commit succeeds. A failed ASSERT returns from batch first, so events
    // that were never committed don't get into the list that expect_all_there checks.
    std::vector<std::pair<uint64_t, Bytes>> stored;
    std::vector<uint64_t> removed;
    for (size_t i = 0; i < n; ++i) {
      Bytes r = next_record();
      InsertOutcome o = store->insert(w, r, nullptr, 2'000'000, removed);
      ASSERT_EQ(o.code, InsertOutcome::stored);
      stored.emplace_back(o.seq, std::move(r));
    }
    ASSERT_TRUE(w.commit().ok());
    for (auto& [s, r] : stored) committed.add(s, std::move(r));
  }
  // Rounds up to whole batches of 500: seed(3000) makes six of them, while seed(10) still stores
  // 500 events.
  void seed(size_t n) {
    for (size_t i = 0; i < n; i += 500) batch(500);
  }
  // Every committed event is stored as it was, and the invariants hold.
  void expect_all_there(Store& s) {
    // The snapshot is taken before the list is locked, so a batch committed in between would count
    // as missing. Call this only when no writer thread is running.
    auto txn = must(s.begin_read());
    std::lock_guard lock(committed.mu);
    // Losses are counted rather than reported one by one, so a bad repack gives a single line and
    // not thousands.
    size_t missing = 0;
    for (const auto& [seq, r] : committed.events) {
      auto got = must(record_by_seq(s.tables, txn, seq));
      if (!got || *got != std::string(r.begin(), r.end())) ++missing;
    }
    EXPECT_EQ(missing, 0u) << "of " << committed.events.size();
    EXPECT_STORE_OK(s);
  }
  // The files of main lie in the store's own directory and those of bodies in a subdirectory, so
  // each has its own repack and repack-old beside its data.mdb.
  std::string env_dir(bool bodies) const { return bodies ? path_join(db, "bodies") : db; }
  uint64_t index(bool bodies) const { return bodies ? store->events_env : 0; }
  uint64_t in_use(bool bodies) const { return must(store->envs->usage(index(bodies))).in_use; }
};

// For each environment, a thread keeps committing batches of 50 while this one repacks. Both the
// events copied and those that reached the copy through the journal must be there at the end,
// first in the running store and then after it is opened again.
TEST_F(RepackTest, RepacksMainAndBodiesWhileAThreadWrites) {
  seed(3000);
  for (bool bodies : {false, true}) {
    SCOPED_TRACE(bodies ? "bodies" : "main");
    const std::string live = path_join(env_dir(bodies), "data.mdb");
    const uint64_t old_inode = inode_of(live);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> batches{0};
    std::thread writer([&] {
      while (!stop.load()) {
        batch(50);
        batches.fetch_add(1);
      }
    });
    // Writes keep coming during the copy.
    while (batches.load() < 3) std::this_thread::sleep_for(1ms);
    lines.clear();
    auto r = repack_start(*store, bodies, 2, sink);
    // Read once the repack has returned. The loop below then waits for the count to rise, which
    // shows that the writer still finishes batches after the swap.
    const uint64_t during = batches.load();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (batches.load() <= during && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // The writer is joined before the first ASSERT, because a failed ASSERT returns from the test,
    // and destroying a thread that is still joinable ends the process.
    stop = true;
    writer.join();
    ASSERT_TRUE(r.ok()) << r.error().one_line();
    EXPECT_GT(batches.load(), during);  // the writer goes on after the pause
    EXPECT_FALSE(store->guards().repacking());

    EXPECT_FALSE(r->tables.empty());
    EXPECT_GT(r->before, 0u);
    EXPECT_GT(r->after, 0u);
    EXPECT_LE(r->paused, r->elapsed);
    EXPECT_LE(r->after, in_use(bodies));  // the writes went on into the copy
    // The result lists the tables in the order the store opened them, so the names are compared
    // position by position.
    const std::vector<OpenedTable> tables = store->envs->tables(index(bodies));
    ASSERT_EQ(r->tables.size(), tables.size());
    for (size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(r->tables[i].first, tables[i].name);

    ASSERT_FALSE(lines.empty());
    // rfind with position 0 can match only at the start, so this tests the line's prefix and
    // leaves the figures after it free.
    EXPECT_EQ(lines.front().rfind(bodies ? "copying bodies, " : "copying the indexes, ", 0), 0u) << lines.front();
    EXPECT_EQ(lines.back().rfind(bodies ? "put the copy of bodies in place, the writer waiting "
                                        : "put the copy of the indexes in place, the writer waiting ",
                                 0),
              0u)
        << lines.back();

    EXPECT_NE(inode_of(live), old_inode);
    EXPECT_FALSE(fs::exists(path_join(env_dir(bodies), "repack")));
    expect_all_there(*store);
  }
  // The writes go on after both repacks, into the copies, and survive a reopening.
  batch(100);
  // LMDB doesn't allow one environment to be open twice in a process, so the first store is closed
  // and dropped before the directory is opened again.
  must(store->close());
  store.reset();
  store = must(Store::open(db, kMap, {}, Store::OpenMode::writable, host()));
  expect_all_there(*store);
  // The old files are given back once nothing uses them.
  for (bool bodies : {false, true}) {
    const fs::path old = path_join(env_dir(bodies), "repack-old");
    // The old files are removed in the background, so this polls for up to 400 times 50 ms, 20
    // seconds for each environment.
    for (int i = 0; i < 400 && fs::exists(old) && !fs::is_empty(old); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(!fs::exists(old) || fs::is_empty(old)) << old;
  }
}

// Whether this process's "repack-free" thread sleeps (state S): it does only
// between its looks at whether the old file is still in use.
bool freeing_thread_asleep() {
  // Linux lists each thread of the process as a directory here, and its stat file begins with the
  // thread's number, name and state.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    const std::string stat = test::read_bytes(task.path() / "stat");
    // The state follows the name, which is in parentheses.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) continue;
    if (stat.find("(repack-free)") != std::string::npos && stat[end + 2] == 'S') return true;
  }
  return false;
}

// One read transaction is held open across a repack of main. It must go on seeing its own
// snapshot, and by holding the old environment it must also keep the old file from being freed.
TEST_F(RepackTest, AReadBegunBeforeTheSwapKeepsReadingTheOldFile) {
  seed(1000);
  const uint64_t last_seq = committed.events.back().first;
  auto before = must(store->begin_read());
  const uint64_t next_before = must(next_seq_in(*store, before));
  // A weak pointer, since a shared one would keep the old environment alive by itself and the
  // check for expiry at the end could not pass.
  std::weak_ptr<Env> old_env = (*before.envs())[0];
  auto r = repack_start(*store, false, 0, sink);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  batch(10);

  // The old snapshot sees neither the copy's file nor what was written since.
  EXPECT_EQ((*before.envs())[0].get(), old_env.lock().get());
  EXPECT_NE((*store->envs->load_list())[0].get(), old_env.lock().get());
  EXPECT_TRUE(must(record_by_seq(store->tables, before, last_seq)).has_value());
  // The last event now comes from the batch written after the swap, so the old snapshot must not
  // find it.
  EXPECT_FALSE(must(record_by_seq(store->tables, before, committed.events.back().first)).has_value());
  // "main" of the old snapshot is the old file's.
  auto meta = must(before.open_cursor(store->tables.meta));
  EXPECT_TRUE(must(meta.first()).has_value());
  EXPECT_EQ(must(next_seq_in(*store, before)), next_before);
  {
    auto now = must(store->begin_read());
    // Each of the batch's 10 events took one seq, and the copy went on from the number where the
    // old file stood.
    EXPECT_EQ(must(next_seq_in(*store, now)), next_before + 10);
  }
  // The old file waits in repack-old until the read ends: the freeing thread
  // has looked and sleeps till its next look.
  const fs::path old = path_join(db, "repack-old");
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!freeing_thread_asleep() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(freeing_thread_asleep()) << "the freeing thread never waited";
  ASSERT_TRUE(fs::exists(old));
  EXPECT_FALSE(fs::is_empty(old));
  EXPECT_FALSE(old_env.expired());
  // The cursor belongs to the transaction, so it goes first. The environment must expire as soon
  // as the transaction is dropped too, which holds only if nothing else, the freeing thread
  // included, owns a share of it.
  meta = Cursor(nullptr);
  before = Txn(nullptr, nullptr, nullptr);
  EXPECT_TRUE(old_env.expired());
  expect_all_there(*store);
}

TEST_F(RepackTest, GivesUpWhenNoRoundCatchesUpAndKeepsTheOldFile) {
  seed(500);
  const uint64_t old_inode = inode_of(path_join(db, "data.mdb"));
  RepackLimits limits;
  limits.rounds = 3;
  // Any duration is 0ns or more, so all three rounds count as too slow and the repack gives up
  // without depending on the machine's speed.
  limits.round = 0ns;  // no round is ever short enough
  auto r = repack_start(*store, false, 0, sink, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().one_line(),
            "the copy couldn't catch up with what's written meanwhile, each of 3 rounds of it taking 0ns or more: "
            "the old file is left in place");
  size_t rounds = 0;
  // Adds 1 for each line with this prefix, so the sum is the number of rounds reported.
  for (const auto& l : lines) rounds += l.rfind("caught up with ", 0) == 0;
  EXPECT_EQ(rounds, 3u);
  EXPECT_FALSE(store->guards().repacking());
  EXPECT_EQ(inode_of(path_join(db, "data.mdb")), old_inode);
  EXPECT_FALSE(fs::exists(path_join(db, "repack")));
  // The journal must be detached after giving up. The batch below then shows that the old file
  // still takes writes.
  EXPECT_EQ(store->envs->journal(), nullptr);
  batch(10);
  expect_all_there(*store);
  // The default limits then go through.
  ASSERT_TRUE(repack_start(*store, false, 0, sink).ok());
  expect_all_there(*store);
}

// The hook fills the journal to an exact number of bytes not yet replayed. One byte over the limit
// is refused and leaves the old file, then exactly the limit goes through on the same store.
TEST_F(RepackTest, ThePauseTakesExactly32MiBPendingAndNotOneByteMore) {
  seed(200);
  for (uint64_t extra : {uint64_t{1}, uint64_t{0}}) {
    SCOPED_TRACE(extra);
    const uint64_t old_inode = inode_of(path_join(db, "data.mdb"));
    RepackLimits limits;
    uint64_t value_size = 0;
    // offset is how far the copy has replayed the journal, so the written length less offset is
    // what remains to be applied during the pause.
    limits.before_pause = [&](RepackJournal& journal, uint64_t offset) {
      // One put of "main"'s meta table in a transaction of its own: a record
      // of 8 + 1 + 4 + 4 + key + 4 + value bytes.
      const std::string key = "repack-test";
      const uint64_t target = (uint64_t{32} << 20) + extra;
      const uint64_t pending = journal.written_length() - offset;
      // Keeps the unsigned subtraction below from wrapping round, should more than the target be
      // pending already.
      ASSERT_LT(pending + 21 + key.size(), target);
      // The fixed parts of the record are 8 + 1 + 4 + 4 + 4 = 21 bytes and the key is 11. With
      // nothing pending and extra 1, the value is 33,554,433 - 32 = 33,554,401 bytes, and the
      // record fills the target exactly.
      value_size = target - pending - 21 - key.size();
      const std::string value(value_size, 'v');
      auto w = must(store->envs->begin_write());
      ASSERT_TRUE(*w.put(store->tables.meta, key, value));
      ASSERT_TRUE(Txn::commit(std::move(w)).ok());
      EXPECT_EQ(journal.written_length() - offset, target);
    };
    auto r = repack_start(*store, false, 0, sink, limits);
    if (extra == 1) {
      ASSERT_FALSE(r.ok());
      // The message counts in decimal megabytes: 33,554,433 bytes read as 33.6 MB, though the
      // limit is 32 MiB.
      EXPECT_EQ(r.error().one_line(),
                "33.6 MB was written as the copy last caught up, too much to make in it with the writer waiting: "
                "the old file is left in place");
      EXPECT_EQ(inode_of(path_join(db, "data.mdb")), old_inode);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().one_line();
      EXPECT_NE(inode_of(path_join(db, "data.mdb")), old_inode);
      auto txn = must(store->begin_read());
      // The big value was committed just before the pause, so finding it at full size shows that
      // the last replay carried it into the copy.
      EXPECT_EQ(must(txn.get(store->tables.meta, "repack-test"))->size(), value_size);
    }
    EXPECT_FALSE(store->guards().repacking());
    EXPECT_FALSE(fs::exists(path_join(db, "repack")));
    expect_all_there(*store);
  }
}

// The hook stands in for the file system's figure and answers with the need itself or one byte
// less, so the bound is tested from both sides for each environment.
TEST_F(RepackTest, FreeSpaceOfExactlyTheNeedIsEnough) {
  seed(300);
  for (bool bodies : {false, true}) {
    for (uint64_t less : {uint64_t{1}, uint64_t{0}}) {
      SCOPED_TRACE(std::string(bodies ? "bodies" : "main") + " less " + std::to_string(less));
      RepackLimits limits;
      std::string asked;
      uint64_t needed = 0;
      limits.free_space = [&](const std::string& path) -> Result<uint64_t> {
        asked = path;
        // Worked out anew at each call, because an earlier pass may have changed the size in use.
        // The need is that size and a tenth more, in whole bytes: 1,000,000 in use needs
        // 1,100,000.
        const uint64_t before = in_use(bodies);
        needed = before + before / 10;
        return needed - less;
      };
      auto r = repack_start(*store, bodies, 0, sink, limits);
      EXPECT_EQ(asked, env_dir(bodies));
      if (less) {
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().one_line(), fmt::format("repacking {} needs about {:.1f} GB free beside it, and there's "
                                                    "{:.1f} GB",
                                                    bodies ? "bodies" : "the indexes", needed / 1e9,
                                                    (needed - 1) / 1e9));
        // Nothing was made.
        EXPECT_FALSE(fs::exists(path_join(env_dir(bodies), "repack")));
      } else {
        EXPECT_TRUE(r.ok()) << r.error().one_line();
      }
      EXPECT_FALSE(store->guards().repacking());
    }
  }
  // The real file system's figure.
  EXPECT_GT(must(free_space(db)), 0u);
  // The length of 3 keeps the zero byte inside the string. Passed on as a C string the path would
  // end at "a", so it must be refused rather than cut short.
  EXPECT_FALSE(free_space(std::string("a\0b", 3)).ok());
  EXPECT_FALSE(free_space(db + "/no/such/dir").ok());
  expect_all_there(*store);
}

TEST_F(RepackTest, RefusesTablesTheRelayDoesntUseBeforeMakingAnything) {
  seed(10);
  {
    // Tables in the file that the store never opened.
    auto w = must(store->envs->begin_write());
    for (const char* name : {"stray", "zz_old"}) {
      MDB_dbi dbi;
      // Created through LMDB directly and not through open_table, so the tables are in the file
      // while the store's own list of opened tables lacks them. The commit is what makes them
      // last.
      ASSERT_EQ(mdb_dbi_open(w.raw(0), name, MDB_CREATE, &dbi), 0);
    }
    ASSERT_TRUE(Txn::commit(std::move(w)).ok());
  }
  auto r = repack_start(*store, false, 0, sink);
  ASSERT_FALSE(r.ok());
  // The names come in LMDB's key order, which sorts stray before zz_old.
  EXPECT_EQ(r.error().one_line(),
            path_join(db, "data.mdb") +
                " has tables the relay doesn't use (stray, zz_old): with the relay stopped, `kavro-relay compact` "
                "copies them too");
  EXPECT_FALSE(fs::exists(path_join(db, "repack")));
  EXPECT_FALSE(store->guards().repacking());
  // Bodies has none of them.
  EXPECT_TRUE(repack_start(*store, true, 0, sink).ok());
}

// The second repack is started from the first one's hook, on the same thread, so the first is sure
// to be under way. It asks for the other environment and is still refused: one repack at a time
// holds for the whole store.
TEST_F(RepackTest, ASecondRepackIsRefusedAndLeavesTheFirstAlone) {
  seed(200);
  std::optional<Result<Repacked>> second;
  RepackLimits limits;
  limits.before_pause = [&](RepackJournal&, uint64_t) {
    second.emplace(repack_start(*store, true, 0, sink));
    // The refused call must not clear the flag or detach the journal on its way out, as both
    // belong to the first repack.
    EXPECT_TRUE(store->guards().repacking());
    EXPECT_NE(store->envs->journal(), nullptr);
  };
  auto first = repack_start(*store, false, 0, sink, limits);
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().one_line(), "a repack is under way already");
  EXPECT_TRUE(first.ok()) << first.error().one_line();
  EXPECT_FALSE(store->guards().repacking());
  expect_all_there(*store);
}

TEST_F(RepackTest, LeftoversOfAnEarlierRepackArePutAsideFirst) {
  seed(200);
  const std::string work = path_join(db, "repack");
  // The leftovers hold plain text, which LMDB would not open as an environment, so a repack that
  // took them up instead of moving them away would fail.
  fs::create_directories(work);
  for (const char* f : {"data.mdb", "lock.mdb", "journal"}) {
    FILE* out = std::fopen(path_join(work, f).c_str(), "w");
    std::fputs("left behind", out);
    std::fclose(out);
  }
  auto r = repack_start(*store, false, 0, sink);
  ASSERT_TRUE(r.ok()) << r.error().one_line();
  EXPECT_FALSE(fs::exists(work));
  // Nothing named lock.mdb was kept.
  if (fs::exists(path_join(db, "repack-old"))) {
    for (const auto& e : fs::directory_iterator(path_join(db, "repack-old"))) {
      EXPECT_EQ(e.path().filename().string().rfind("lock.mdb", 0), std::string::npos) << e.path();
    }
  }
  expect_all_there(*store);
}

// The failure comes after the new environment was swapped in, so the repack has to undo it: file,
// environment list, journal and checkpoint must all be as they were, and the store must still take
// writes.
TEST_F(RepackTest, ACopyThatCantBeMovedIntoPlaceIsSwappedBack) {
  seed(500);
  for (bool bodies : {false, true}) {
    SCOPED_TRACE(bodies ? "bodies" : "main");
    const std::string live = path_join(env_dir(bodies), "data.mdb");
    const uint64_t old_inode = inode_of(live);
    const Env* old_env = (*store->envs->load_list())[index(bodies)].get();
    std::optional<Result<Repacked>> r;
    {
      // The fail point lasts only for this block, so the checks and the batch below run without
      // it.
      test::FailAt fail("repack.linked", {1});
      r.emplace(repack_start(*store, bodies, 0, sink));
    }
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(), "Could not put " + path_join(env_dir(bodies), "lock.mdb") + " in place");
    EXPECT_EQ(inode_of(live), old_inode);
    // The very same Env object must be back in the list, not another one opened on the same file.
    EXPECT_EQ((*store->envs->load_list())[index(bodies)].get(), old_env);
    EXPECT_EQ(store->envs->journal(), nullptr);
    EXPECT_FALSE(fs::exists(path_join(env_dir(bodies), "repack")));
    // No second name of the live file is left to be freed.
    if (fs::exists(path_join(env_dir(bodies), "repack-old"))) {
      for (const auto& e : fs::directory_iterator(path_join(env_dir(bodies), "repack-old"))) {
        // A hard link shares its file's inode, so an entry here with the old number would be
        // another name of the file in use.
        EXPECT_NE(inode_of(e.path().string()), old_inode);
      }
    }
    // The checkpoint on disk names the live file again.
    auto cp = decode_checkpoint(test::read_bytes(path_join(db, "checkpoint")));
    ASSERT_TRUE(cp.has_value());
    EXPECT_EQ(cp->entries.at(index(bodies)).inode, old_inode);
    batch(20);
    expect_all_there(*store);
  }
}

// No real repack runs here: the flag is set by hand. A queued deletion is brought to its sweep,
// gets 20 turns that must delete nothing, and then must finish once the flag is cleared.
TEST(RepackFlag, SweepsWaitWhileARepackRunsAndOtherWorkGoesOn) {
  ScratchDir dir;
  auto store = must(Store::open(dir.path().string(), kMap, {}, Store::OpenMode::writable, host()));
  std::vector<Bytes> records;
  for (int i = 0; i < 300; ++i) records.push_back(quick_record(kPk, 1, 1000 + i, {}, std::to_string(i)));
  std::vector<uint64_t> seqs = store_records(*store, records, 5000);
  SeqSet picked;
  for (uint64_t s : seqs) picked.insert(s);
  {
    auto w = must(store->begin_write());
    must(Pending::queue(*store, w, SeqsTarget(std::move(picked)), must(next_seq_in(*store, w.txn()))));
    must(w.commit());
    Pending::clear_uncommitted(*store);
  }
  auto purge = must(Purge::create(*store, store, true));
  // The purge reads this variable through the reference captured below, so the test moves time on
  // by adding to it.
  MonoClock::time_point clock = MonoClock::now();
  purge->set_clock_for_test([&clock] { return clock; });
  purge->set_sweep_threshold_for_test(100);
  // exchange_repacking returns the flag's former value, so false here means that no repack held it
  // before.
  ASSERT_FALSE(store->guards().exchange_repacking(true));
  auto sweeping = [&] {
    return !purge->jobs().empty() &&
           std::holds_alternative<std::unique_ptr<SweepState>>(purge->jobs().front().state);
  };
  // Counts how many of the stored records are still linked, in a fresh snapshot at each call: 300
  // while the sweep waits and 0 when it is done.
  auto left = [&] {
    auto txn = must(store->begin_read());
    uint64_t n = 0;
    for (uint64_t s : seqs) n += must(linked_record(store->tables, txn, s)).has_value();
    return n;
  };
  // Planned on a thread of its own; then 20 turns with the flag set.
  for (int i = 0; i < 5000 && !sweeping(); ++i) {
    // A step of 11 seconds puts each turn well past the one-second wait checked below. The real
    // sleep gives the planning thread time to finish, which the test's clock can't do.
    clock += 11s;
    purge->turn(*store, nullptr);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(sweeping());
  for (int i = 0; i < 20; ++i) {
    clock += 11s;
    purge->turn(*store, nullptr);
  }
  EXPECT_EQ(left(), seqs.size());
  // With nothing else to do it looks again a second later.
  EXPECT_EQ(purge->next_turn(), clock + 1s);
  ASSERT_TRUE(store->guards().exchange_repacking(false));
  // These turns need no sleep, since planning is over. The bound of 2000 ends the loop if the
  // sweep never finishes, and the checks after it then fail.
  for (int i = 0; i < 2000 && !purge->jobs().empty(); ++i) {
    clock += 11s;
    purge->turn(*store, nullptr);
  }
  EXPECT_TRUE(purge->jobs().empty());
  EXPECT_EQ(left(), 0u);
}

}  // namespace
}  // namespace kavro
