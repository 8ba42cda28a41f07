// Model-based tests of the store's index tables as readers see them: random
// write transactions (committed, failing, aborted, dropped), merge turns with
// random budgets (some failing), reopening, and readers held across all of it,
// each checked against an ordered map as of the commit its view was pinned at.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fail_point.h"
#include "memtable/memtable.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "tables/tables.h"

#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using namespace std::string_literals;

// The memtable columns the model covers: ids (one value per key) and three
// duplicate-sorted ones; facets goes through the ordered key set.
constexpr size_t kModelCols = 4;
constexpr uint8_t kCols[kModelCols] = {0, 1, 5, 6};

// Keys that sort around each other's prefixes; "m" collects many values, so its
// slots move into the ordered map and it outgrows any small merge budget.
const std::vector<std::string>& model_keys() {
  static const std::vector<std::string> keys = {"\x00"s, "a", "ab", "b", "b\x00"s, "m", "zz", "\xff"s};
  return keys;
}
constexpr size_t kBigKey = 5;

// Per column: key -> values.
using Contents = std::array<std::map<std::string, std::set<std::string>>, kModelCols>;
// Per column: key -> every value ever put under it (candidates for value checks).
using Ever = std::array<std::map<std::string, std::vector<std::string>>, kModelCols>;

// ---- failure injection ----

// The next hit of `g_fail_where` fails with `g_fail_code`, once.
std::atomic<const char*> g_fail_where{nullptr};
std::atomic<int> g_fail_code{0};
std::atomic<uint64_t> g_fail_hits{0};

int fail_hook(const char* where) {
  const char* w = g_fail_where.load();
  if (!w || std::strcmp(w, where) != 0) return 0;
  if (!g_fail_where.compare_exchange_strong(w, nullptr)) return 0;
  g_fail_hits.fetch_add(1);
  return g_fail_code.load();
}

struct FailHook {
  FailHook() { fail_point_hook().store(&fail_hook); }
  ~FailHook() {
    fail_point_hook().store(nullptr);
    g_fail_where.store(nullptr);
  }
  // Arms one failure; returns the hit count to compare with afterwards.
  static uint64_t arm(const char* where, int code) {
    g_fail_code.store(code);
    g_fail_where.store(where);
    return g_fail_hits.load();
  }
  static void disarm() { g_fail_where.store(nullptr); }
};

// ---- reads ----

std::vector<std::string> scan(Txn& txn, const MemtableView* view, Table t, std::string_view key, bool desc) {
  std::vector<std::string> out;
  auto st = scan_values(txn, view, t, key, desc, [&](std::string_view v) {
    out.emplace_back(v);
    return true;
  });
  EXPECT_TRUE(st.ok()) << st.error().message();
  return out;
}

struct Stats {
  uint64_t commits = 0, failed_commits = 0, aborts = 0, drops = 0;
  uint64_t turns = 0, failed_turns = 0, finished_layers = 0, idle_turns = 0, merge_alls = 0;
  uint64_t reopens = 0, reopens_merging = 0;
  uint64_t checks = 0, checks_two_layers = 0, checks_released = 0;

  using Kinds = std::vector<std::pair<const char*, uint64_t>>;
  // The kinds of writer step every run must take at least once.
  Kinds writer_kinds() const {
    return {{"commits", commits}, {"failed commits", failed_commits}, {"aborts", aborts}, {"drops", drops},
            {"merge turns", turns}, {"failed turns", failed_turns}, {"turns that finished a layer", finished_layers},
            {"idle turns", idle_turns}, {"merge_all", merge_alls}};
  }
  // Those of the run with held readers and reopens.
  Kinds held_reader_kinds() const {
    Kinds k = writer_kinds();
    k.insert(k.end(), {{"reopens", reopens}, {"reopens while merging", reopens_merging}, {"reader checks", checks},
                       {"checks on two layers", checks_two_layers}, {"checks on a released layer", checks_released}});
    return k;
  }
};

// The kinds never reached, or "" when every one was.
std::string unreached(const Stats::Kinds& kinds) {
  std::string out;
  for (const auto& [name, n] : kinds) {
    if (n != 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool all_reached(const Stats::Kinds& kinds) { return unreached(kinds).empty(); }

// The store under test and its model. The writer's side (steps) runs on one
// thread; `expected_at` and `check` may run on others.
struct StoreModel {
  ScratchDir dir;
  std::shared_ptr<Store> store;
  uint64_t seed;
  std::mt19937_64 rng;
  uint64_t next_seq = 1;
  // The last commit number as the writer knows it, and the contents as of it.
  uint64_t committed = 0;
  Contents current;
  Stats stats;

  // Guards history and ever. history[c]: the contents from commit c on, up to
  // the next entry (merge turns take commit numbers but change no contents).
  mutable std::mutex mu;
  std::map<uint64_t, Contents> history;
  Ever ever;

  explicit StoreModel(uint64_t s) : seed(s), rng(s) {
    store = open_test_store(dir.path());
    history[0] = current;
  }

  Table table(size_t i) const {
    const Tables& t = store->tables;
    return i == 0 ? t.ids : i == 1 ? t.created : i == 2 ? t.tags : t.facets;
  }

  std::string fresh_value(size_t i) {
    uint64_t seq = next_seq++;
    if (i == 0) return u64be(seq);
    return IndexValue{static_cast<uint32_t>(rng() % 40), seq}.encode();
  }

  std::pair<Contents, Ever> expected_at(uint64_t c) const {
    std::lock_guard g(mu);
    auto it = history.upper_bound(c);
    if (it == history.begin()) std::abort();
    --it;
    return {it->second, ever};
  }

  uint64_t reader_commit() {
    auto r = store->begin_read();
    EXPECT_TRUE(r.ok());
    if (!r) return UINT64_MAX;
    return r->memtable_view()->commit;
  }

  // Every read the model covers, through `txn` and its view, against `want`.
  void check(Txn& txn, const Contents& want, const Ever& candidates, const char* who) {
    const MemtableView* view = txn.memtable_view();
    ASSERT_NE(view, nullptr) << who;
    for (size_t i = 0; i < kModelCols; ++i) {
      const Table t = table(i);
      for (const std::string& k : model_keys()) {
        // Per thread: reader threads need the seed in their own trace.
        SCOPED_TRACE("seed " + std::to_string(seed) + " " + who + " at commit " + std::to_string(view->commit) +
                     ", column " + std::to_string(kCols[i]) + ", key " + testing::PrintToString(k));
        static const std::set<std::string> none;
        auto wit = want[i].find(k);
        const std::set<std::string>& w = wit == want[i].end() ? none : wit->second;

        std::set<std::string> stored;  // what the LMDB snapshot alone holds
        if (i == 0) {
          ASSERT_LE(w.size(), 1u);
          auto got = get_with_memtable(txn, t, k);
          ASSERT_TRUE(got.ok()) << got.error().message();
          ASSERT_EQ(got->has_value(), !w.empty());
          if (!w.empty()) {
            EXPECT_EQ(std::string(got->view()), *w.begin());
          }
          auto raw = txn.get(t, k);
          ASSERT_TRUE(raw.ok());
          if (*raw) stored.insert(std::string(**raw));
        } else {
          std::vector<std::string> asc(w.begin(), w.end()), desc(w.rbegin(), w.rend());
          ASSERT_EQ(scan(txn, view, t, k, false), asc);
          ASSERT_EQ(scan(txn, view, t, k, true), desc);
          auto n = count_values(txn, view, t, k);
          ASSERT_TRUE(n.ok());
          EXPECT_EQ(*n, w.size());
          for (auto& v : scan(txn, nullptr, t, k, false)) stored.insert(v);
        }

        // Value checks against every value the key ever had.
        std::set<std::string> all = stored;
        if (auto e = candidates[i].find(k); e != candidates[i].end()) all.insert(e->second.begin(), e->second.end());
        auto guards = Memtable::read_lock_table(*view, kCols[i]);
        for (const std::string& v : all) {
          bool present = w.count(v) != 0;
          SlotState s = Memtable::find_value(*view, guards, guards.size(), k, SlotValue::of(v));
          const bool in_lmdb = stored.count(v) != 0;
          auto what = [&] {
            return "value " + testing::PrintToString(v) + (present ? " present" : " absent") +
                   (in_lmdb ? ", in LMDB" : "");
          };
          if (present) {
            EXPECT_NE(s, SlotState::deleted) << what();
            // Not in the snapshot: only the layers can supply it.
            if (!in_lmdb) {
              EXPECT_EQ(s, SlotState::present) << what();
            }
          } else {
            EXPECT_NE(s, SlotState::present) << what();
            // In the snapshot: a layer must hide it.
            if (in_lmdb) {
              EXPECT_EQ(s, SlotState::deleted) << what();
            }
          }
        }
      }
    }
  }

  // A reader checked as of its own commit: on a thread of its own with a copy
  // of the model, so that the writer is not held up meanwhile.
  void check_reader(Txn& txn, const char* who) {
    const MemtableView* view = txn.memtable_view();
    ASSERT_NE(view, nullptr);
    auto [want, candidates] = expected_at(view->commit);
    check(txn, want, candidates, who);
  }

  // The same on the writer's thread, which alone changes the model.
  void check_reader_here(Txn& txn, const char* who) {
    const MemtableView* view = txn.memtable_view();
    ASSERT_NE(view, nullptr);
    auto it = history.upper_bound(view->commit);
    ASSERT_NE(it, history.begin());
    check(txn, std::prev(it)->second, ever, who);
  }

  // ---- writer steps ----

  // One write transaction: random puts and deletions, then a commit, a
  // failing commit, an abort or a drop. `mid` runs between the writes and the
  // end of the transaction.
  void write_step(const std::function<void()>& mid = {}) {
    write_txn(mid);
    // Committed, failed, aborted or dropped: no commit's changes are pending.
    EXPECT_EQ(store->memtable().pending_commit(), 0u) << "seed " << seed;
  }

  void write_txn(const std::function<void()>& mid) {
    auto begun = store->begin_write();
    ASSERT_TRUE(begun.ok()) << begun.error().message();
    WriteTxn& w = *begun;
    const uint64_t c = w.commit_number();
    ASSERT_EQ(c, committed + 1) << "seed " << seed;

    Contents work = current;
    size_t ops = rng() % 9;  // 0: a transaction that files nothing
    for (size_t o = 0; o < ops; ++o) {
      size_t i = rng() % kModelCols;
      size_t ki = rng() % 3 == 0 ? kBigKey : rng() % model_keys().size();
      const std::string& k = model_keys()[ki];
      auto& vals = work[i][k];
      auto put_fresh = [&] {
        std::string v = fresh_value(i);
        {
          std::lock_guard g(mu);
          ever[i][k].push_back(v);
        }
        store->memtable().put(kCols[i], k, v, c);
        vals.insert(v);
      };
      if (i == 0) {
        // ids: one value per key; a replaced value is deleted first.
        if (!vals.empty()) {
          store->memtable().del(kCols[i], k, *vals.begin(), c);
          vals.clear();
          if (rng() % 2) put_fresh();
        } else {
          put_fresh();
        }
      } else if (!vals.empty() && rng() % (vals.size() + (ki == kBigKey ? 40 : 4)) >= 4) {
        auto it = vals.begin();
        std::advance(it, static_cast<long>(rng() % vals.size()));
        store->memtable().del(kCols[i], k, *it, c);
        vals.erase(it);
      } else {
        size_t n = ki == kBigKey ? 1 + rng() % 6 : 1;
        for (size_t j = 0; j < n; ++j) put_fresh();
      }
      if (vals.empty()) work[i].erase(k);
      // The transaction's own view sees its writes.
      if (rng() % 6 == 0) {
        check(w.txn(), work, ever, "writer");
      }
    }

    if (mid) mid();

    unsigned outcome = rng() % 10;
    if (outcome <= 6) {
      if (ops > 0) {
        std::lock_guard g(mu);
        history[c] = work;  // before the commit: readers on other threads may pin c at once
      }
      auto st = w.commit();
      if (!st.ok() && ops > 0) {
        std::lock_guard g(mu);
        history.erase(c);
      }
      ASSERT_TRUE(st.ok()) << st.error().message();
      ++stats.commits;
      if (ops > 0) committed = c;
      current = std::move(work);
    } else if (outcome == 7) {
      // LMDB's commit of "main" fails: nothing of the transaction stays.
      int code = rng() % 2 ? MDB_MAP_FULL : EIO;
      uint64_t hits = FailHook::arm("txn.before_main_commit", code);
      auto st = w.commit();
      FailHook::disarm();
      EXPECT_EQ(g_fail_hits.load(), hits + 1);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().code, code);
      ++stats.failed_commits;
    } else if (outcome == 8) {
      w.abort();
      ++stats.aborts;
    } else {
      ++stats.drops;  // dropped on return, uncommitted
    }
  }

  // The memtable is now pending no merge work.
  bool idle() const { return !store->memtable().is_merging() && store->memtable().newest_layer_keys() == 0; }

  // One merge turn with a random budget, sometimes made to fail.
  void merge_step(bool may_fail) {
    static constexpr uint64_t kBudgets[] = {1, 2, 3, 8, 40, kCommitMax};
    uint64_t budget = kBudgets[rng() % std::size(kBudgets)];
    const bool was_idle = idle();
    const char* where = nullptr;
    int code = 0;
    uint64_t hits = 0;
    if (may_fail && rng() % 4 == 0) {
      where = rng() % 2 ? "merge.before_commit" : "txn.before_main_commit";
      code = rng() % 2 ? MDB_MAP_FULL : EIO;
      hits = FailHook::arm(where, code);
    }
    auto r = store->memtable().merge(*store->envs, store->tables, budget);
    bool failed = where && g_fail_hits.load() != hits;
    FailHook::disarm();
    uint64_t now = reader_commit();
    SCOPED_TRACE("seed " + std::to_string(seed) + " merge turn, budget " + std::to_string(budget));
    if (failed) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, code);
      EXPECT_EQ(now, committed);
      // A layer frozen by the failed turn stays frozen: the next turn repeats the work.
      EXPECT_TRUE(store->memtable().is_merging());
      ++stats.failed_turns;
      return;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // An armed failure is met by every turn that commits.
    if (where) {
      EXPECT_TRUE(was_idle);
    }
    if (was_idle) {
      // Nothing to merge: nothing written, not even meta "commit".
      EXPECT_EQ(*r, 0u);
      EXPECT_EQ(now, committed);
      ++stats.idle_turns;
      return;
    }
    EXPECT_EQ(now, committed + 1);
    committed = now;
    ++stats.turns;
    if (!store->memtable().is_merging()) ++stats.finished_layers;
  }

  // Merges everything; afterwards LMDB alone holds the model's contents.
  void merge_all_step() {
    auto r = store->memtable().merge_all(*store->envs, store->tables);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ++stats.merge_alls;
    uint64_t now = reader_commit();
    EXPECT_GE(now, committed);
    committed = now;
    EXPECT_TRUE(idle());
    auto txn = store->begin_read();
    ASSERT_TRUE(txn.ok());
    for (size_t i = 0; i < kModelCols; ++i)
      for (const std::string& k : model_keys()) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " after merge_all, column " + std::to_string(kCols[i]) +
                     ", key " + testing::PrintToString(k));
        auto wit = current[i].find(k);
        std::vector<std::string> want;
        if (wit != current[i].end()) want.assign(wit->second.begin(), wit->second.end());
        if (i == 0) {
          auto raw = txn->get(table(i), k);
          ASSERT_TRUE(raw.ok());
          std::vector<std::string> got;
          if (*raw) got.emplace_back(**raw);
          EXPECT_EQ(got, want);
        } else {
          EXPECT_EQ(scan(*txn, nullptr, table(i), k, false), want);
        }
      }
  }
};

// ---- single-threaded: readers held across every kind of step ----

TEST(StoreModel, HeldReadersAgreeWithTheModelAcrossMergesAndReopens) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  FailHook hook;
  StoreModel m(seed);
  std::vector<Txn> held;
  auto check_held = [&] {
    for (auto& txn : held) m.check_reader_here(txn, "held reader, a write transaction open");
  };
  // A short run goes on (up to four times as long) until it has taken every kind of step.
  const size_t steps = test::model_steps(1200);
  for (size_t step = 0;
       (step < steps || (step < 4 * steps && !all_reached(m.stats.held_reader_kinds()))) &&
       !::testing::Test::HasFailure();
       ++step) {
    unsigned pick = m.rng() % 100;
    if (pick < 58) {
      m.write_step();
    } else if (pick < 93) {
      m.merge_step(true);
    } else if (pick < 95) {
      m.merge_all_step();
    } else if (pick < 97) {
      // Reopen: every reader and the store go; the filed commits are replayed.
      if (m.store->memtable().is_merging()) ++m.stats.reopens_merging;
      held.clear();
      m.store.reset();
      m.store = open_test_store(m.dir.path());
      ++m.stats.reopens;
      auto txn = m.store->begin_read();
      ASSERT_TRUE(txn.ok());
      EXPECT_EQ(txn->memtable_view()->commit, m.committed) << "seed " << seed;
      m.check_reader_here(*txn, "reopened");
      continue;
    } else {
      // The open transaction's writes are in the open layer, invisible to readers.
      m.write_step(check_held);
    }
    if (::testing::Test::HasFailure()) break;

    // A new reader sees the last commit.
    {
      auto txn = m.store->begin_read();
      ASSERT_TRUE(txn.ok());
      ASSERT_EQ(txn->memtable_view()->commit, m.committed) << "seed " << seed;
      if (m.rng() % 3 == 0) held.push_back(std::move(*txn));
    }
    if (held.size() > 6) held.erase(held.begin() + static_cast<long>(m.rng() % held.size()));
    auto list = m.store->memtable().load_layers();
    for (auto& txn : held) {
      m.check_reader_here(txn, "held reader");
      ++m.stats.checks;
      const MemtableView* v = txn.memtable_view();
      if (v->layers.size() >= 2) ++m.stats.checks_two_layers;
      // A reader still on a layer the store no longer lists.
      for (auto& l : v->layers)
        if (std::find(list->begin(), list->end(), l) == list->end()) {
          ++m.stats.checks_released;
          break;
        }
    }
  }
  const Stats& s = m.stats;
  std::printf(
      "seed %llu: %llu commits, %llu failed, %llu aborted, %llu dropped; %llu turns (%llu failed, %llu idle, %llu "
      "finished a layer), %llu merge_all; %llu reopens (%llu merging); %llu reader checks (%llu on two layers, "
      "%llu on a released layer)\n",
      (unsigned long long)seed, (unsigned long long)s.commits, (unsigned long long)s.failed_commits,
      (unsigned long long)s.aborts, (unsigned long long)s.drops, (unsigned long long)s.turns,
      (unsigned long long)s.failed_turns, (unsigned long long)s.idle_turns, (unsigned long long)s.finished_layers,
      (unsigned long long)s.merge_alls, (unsigned long long)s.reopens, (unsigned long long)s.reopens_merging,
      (unsigned long long)s.checks, (unsigned long long)s.checks_two_layers, (unsigned long long)s.checks_released);
  EXPECT_EQ(unreached(s.held_reader_kinds()), "") << "steps the run never took";
}

// ---- concurrent: reader threads begin and check while the writer goes on ----

TEST(StoreModel, ConcurrentReadersAgreeWithTheModel) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  FailHook hook;
  StoreModel m(seed);
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&, r] {
      SCOPED_TRACE("seed " + std::to_string(seed) + " reader thread " + std::to_string(r));
      std::mt19937_64 rng(seed + 1 + static_cast<uint64_t>(r));
      // One older reader kept for a while, so layers get released under it.
      std::optional<Txn> old;
      while (!done.load() && !::testing::Test::HasFailure()) {
        auto txn = m.store->begin_read();
        ASSERT_TRUE(txn.ok()) << txn.error().message();
        m.check_reader(*txn, "reader thread");
        if (old) m.check_reader(*old, "older reader thread");
        if (!old || rng() % 8 == 0) old.emplace(std::move(*txn));
        reads.fetch_add(1);
      }
    });
  const size_t steps = test::model_steps(800);
  for (size_t step = 0;
       (step < steps || (step < 4 * steps && !all_reached(m.stats.writer_kinds()))) && !::testing::Test::HasFailure();
       ++step) {
    unsigned pick = m.rng() % 100;
    if (pick < 60)
      m.write_step();
    else if (pick < 97)
      m.merge_step(true);
    else
      m.merge_all_step();
  }
  // Let the readers see the final state too.
  while (reads.load() < 3 && !::testing::Test::HasFailure()) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  std::printf("seed %llu: %llu reads on 3 threads; %llu commits, %llu turns (%llu failed, %llu finished a layer)\n",
              (unsigned long long)seed, (unsigned long long)reads.load(), (unsigned long long)m.stats.commits,
              (unsigned long long)m.stats.turns, (unsigned long long)m.stats.failed_turns,
              (unsigned long long)m.stats.finished_layers);
  EXPECT_EQ(unreached(m.stats.writer_kinds()), "") << "steps the run never took";
}


// A reader that loads the layer list just before a merge turn freezes the open
// layer, and begins its LMDB snapshot just after a write has committed into the
// new open layer, must still see that write. Every write here is followed by a
// merge turn that freezes the layer holding it, so each reader begun meanwhile
// is exposed to that window.
TEST(StoreModel, ReaderBegunAcrossAFreezeSeesTheWritesOfTheNewLayer) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  std::mutex mu;
  std::map<uint64_t, uint64_t> written;  // write commit -> the n it put under key u64be(n)
  written[0] = 0;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> misses{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        auto txn = store->begin_read();
        ASSERT_TRUE(txn.ok());
        uint64_t c = txn->memtable_view()->commit, n;
        {
          std::lock_guard g(mu);
          n = std::prev(written.upper_bound(c))->second;
        }
        reads.fetch_add(1);
        if (n == 0) continue;
        auto got = get_with_memtable(*txn, store->tables.ids, u64be(n));
        ASSERT_TRUE(got.ok());
        if (!got->has_value()) {
          if (misses.fetch_add(1) == 0)
            ADD_FAILURE() << "a reader at commit " << c << " misses the key written by that commit; it pinned "
                          << txn->memtable_view()->layers.size() << " layer(s)";
        }
      }
    });
  const size_t rounds = test::model_steps(800) * 16;
  for (uint64_t n = 1; n <= rounds && !::testing::Test::HasFailure(); ++n) {
    auto w = store->begin_write();
    ASSERT_TRUE(w.ok());
    const uint64_t c = w->commit_number();
    store->memtable().put(kColumnIds, u64be(n), u64be(n), c);
    {
      std::lock_guard g(mu);
      written[c] = n;
    }
    ASSERT_TRUE(w->commit().ok());
    // Freezes the layer holding n and merges it whole.
    auto m = store->memtable().merge(*store->envs, store->tables, kCommitMax);
    ASSERT_TRUE(m.ok());
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(misses.load(), 0u) << "of " << reads.load() << " reads";
}
}  // namespace
}  // namespace kavro
