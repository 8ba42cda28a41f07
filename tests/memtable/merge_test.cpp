#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "base/fail_point.h"
#include "log/log.h"
#include "memtable/layer.h"
#include "tables/tables.h"

#include "support/scratch_dir.h"
#include "support/seed.h"

namespace kavro {
namespace {

using namespace std::string_literals;

constexpr uint64_t kMap = uint64_t{64} << 20;

std::string v10(uint32_t created_at, uint64_t seq) { return IndexValue{created_at, seq}.encode(); }
std::string v12(uint32_t created_at, uint64_t seq, uint16_t kind) {
  return AuthorValue{IndexValue{created_at, seq}, kind}.encode();
}

// What every commit up to now would have left in LMDB written straight there.
using Key = std::pair<uint8_t, std::string>;
using Model = std::map<Key, std::set<std::string>>;
// Raw LMDB contents of one table: key -> values in LMDB's order.
using Dump = std::map<std::string, std::vector<std::string>>;

struct Reader {
  Txn txn;
  MemtableView view;
};

// A database laid out as the store lays it out, with a memtable over its
// seven index tables, and the store's commits simulated.
class Db {
 public:
  ScratchDir dir;
  std::shared_ptr<Environments> envs;
  Tables tables;
  ColumnList columns;
  std::unique_ptr<Memtable> mt;

  Db() { open(); }

  void open() {
    auto e = Environments::open(dir.main(), kMap);
    ASSERT_TRUE(e) << e.error().message();
    envs = *e;
    auto b = envs->add_bodies(dir.bodies(), kMap);
    ASSERT_TRUE(b) << b.error().message();
    auto t = open_tables(*envs, *b);
    ASSERT_TRUE(t) << t.error().message();
    tables = *t;
    auto cols = std::make_shared<std::vector<MemtableTable>>();
    const Table per_column[kColumnCount] = {tables.ids,          tables.created, tables.kinds, tables.authors,
                                            tables.author_kinds, tables.tags,    tables.facets};
    for (uint8_t c = 0; c < kColumnCount; ++c) cols->push_back({per_column[c], c});
    columns = cols;
    mt = std::make_unique<Memtable>(columns);
    auto st = mt->refile_journal(*envs, tables);
    ASSERT_TRUE(st) << st.error().message();
  }

  // A restart: a fresh memtable rebuilt from what LMDB holds.
  void reopen() {
    mt.reset();
    envs.reset();
    open();
  }

  Table table(uint8_t col) const { return (*columns)[col].table; }

  std::optional<std::string> meta(std::string_view key) {
    auto t = envs->begin(MDB_RDONLY);
    EXPECT_TRUE(t);
    auto v = t->get(tables.meta, key);
    EXPECT_TRUE(v);
    if (!*v) return std::nullopt;
    return std::string(**v);
  }
  uint64_t last_commit() {
    auto v = meta(meta_key::commit);
    return v ? read_u64be(*v).value_or(0) : 0;
  }

  // One of the store's write transactions: memtable changes under the next
  // commit number, the change set filed, meta "commit" advanced.
  uint64_t commit(const std::function<void(Memtable&, uint64_t)>& changes) {
    auto txn = envs->begin_write();
    EXPECT_TRUE(txn);
    uint64_t c = 1;
    if (auto v = txn->get(tables.meta, meta_key::commit); v && *v) c = read_u64be(**v).value_or(0) + 1;
    changes(*mt, c);
    std::string set = mt->take_change_set();
    if (!set.empty()) {
      EXPECT_TRUE(txn->put(tables.filed, key_view(native_key(c)), set));
      EXPECT_TRUE(txn->put(tables.meta, meta_key::commit, u64be(c)));
    }
    EXPECT_TRUE(Txn::commit(std::move(*txn)));
    mt->clear_pending_commit();
    return c;
  }

  uint64_t merge(uint64_t budget) {
    auto r = mt->merge(*envs, tables, budget);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : 0;
  }

  // The layer list is loaded before the LMDB transaction begins, as readers do.
  Reader reader() {
    LayerListPtr list = mt->load_layers();
    auto t = envs->begin(MDB_RDONLY);
    EXPECT_TRUE(t);
    uint64_t c = 0;
    if (auto v = t->get(tables.meta, meta_key::commit); v && *v) c = read_u64be(**v).value_or(0);
    MemtableView view = MemtableView::pin(list, columns, c);
    return Reader{std::move(*t), std::move(view)};
  }

  // The merged values of a key as a reader sees them.
  std::set<std::string> values(Reader& r, uint8_t col, std::string_view key) {
    std::set<std::string> out;
    if (col == kColumnIds) {
      auto v = memtable_get(r.txn, &r.view, table(col), key);
      EXPECT_TRUE(v);
      if (v && *v) out.insert(**v);
      return out;
    }
    auto st = scan_values(r.txn, &r.view, table(col), key, false, [&](std::string_view v) {
      out.emplace(v);
      return true;
    });
    EXPECT_TRUE(st);
    return out;
  }

  // Every key of the model read through a reader; empty sets for keys gone.
  Model seen(Reader& r, const Model& keys) {
    Model out;
    for (const auto& [k, unused] : keys) out[k] = values(r, k.first, k.second);
    return out;
  }

  Dump dump(Table t) {
    auto txn = envs->begin(MDB_RDONLY);
    EXPECT_TRUE(txn);
    Dump out;
    auto c = txn->open_cursor(t);
    EXPECT_TRUE(c);
    for (auto r = c->first(); r && *r; r = c->next()) out[std::string((*r)->key)].emplace_back((*r)->value);
    return out;
  }

  std::vector<uint64_t> filed_commits() {
    std::vector<uint64_t> out;
    for (const auto& [k, v] : dump(tables.filed)) out.push_back(read_native_key(k).value());
    return out;
  }

  uint64_t last_txnid() {
    MDB_envinfo info;
    mdb_env_info((*envs->load_list())[0]->handle(), &info);
    return info.me_last_txnid;
  }

  size_t layer_count() { return mt->load_layers()->size(); }
};

// The model's LMDB view of one table.
Dump dump_of(const Model& m, uint8_t col) {
  Dump out;
  for (const auto& [k, vs] : m)
    if (k.first == col && !vs.empty()) out[k.second] = {vs.begin(), vs.end()};
  return out;
}

void put(Db& db, Model& m, uint8_t col, const std::string& key, const std::string& v) {
  db.commit([&](Memtable& mt, uint64_t c) { mt.put(col, key, v, c); });
  m[{col, key}].insert(v);
}

size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// ---- one turn ----

TEST(MergeTurn, BudgetTakesWholeKeysInOrderAndRecordsThePosition) {
  Db db;
  // Facets keys arrive unsorted; created "a" has more values than the budget.
  db.commit([&](Memtable& mt, uint64_t c) {
    for (uint32_t i = 0; i < 3; ++i) mt.put(1, "a", v10(i, i), c);
    mt.put(1, "b", v10(9, 9), c);
    mt.put(6, "zz", v10(1, 1), c);
    mt.put(6, "m", v10(1, 2), c);
    mt.put(6, "mm", v10(1, 3), c);
  });
  struct Turn {
    uint64_t examined;
    std::optional<std::string> merging;  // meta "merging" after the turn
  } turns[] = {
      {3, u64be(1) + "\x01" "a"},
      {1, u64be(1) + "\x01" "b"},
      {1, u64be(1) + "\x06" "m"},
      {1, u64be(1) + "\x06" "mm"},
      {1, u64be(1) + "\x06" "zz"},
      {0, std::nullopt},  // nothing left: the turn finishes the layer
  };
  uint64_t c = 1;
  for (const Turn& t : turns) {
    SCOPED_TRACE(c);
    EXPECT_EQ(db.merge(1), t.examined);
    EXPECT_EQ(db.meta(meta_key::merging), t.merging);
    EXPECT_EQ(db.last_commit(), ++c);
  }
  EXPECT_FALSE(db.mt->is_merging());
  EXPECT_EQ(db.layer_count(), 1u);
  EXPECT_TRUE(db.filed_commits().empty());
  EXPECT_EQ(db.dump(db.table(1)),
            (Dump{{"a", {v10(0, 0), v10(1, 1), v10(2, 2)}}, {"b", {v10(9, 9)}}}));
  EXPECT_EQ(db.dump(db.table(6)).size(), 3u);
}

TEST(MergeTurn, MarksTellReadersWhatIsInLmdb) {
  Db db;
  Model m;
  put(db, m, 2, "k1", v10(1, 1));
  put(db, m, 2, "k2", v10(2, 2));
  Reader before = db.reader();
  EXPECT_EQ(db.merge(1), 1u);
  Reader after = db.reader();
  // The merged key comes from LMDB for the later reader and from the layer
  // for the earlier one; both see the same values.
  ASSERT_EQ(after.view.layers.size(), 2u);
  EXPECT_EQ(after.view.positions[1].column, 2);
  EXPECT_EQ(*after.view.positions[1].key, "k1");
  EXPECT_EQ(before.view.positions.back().column, kNoColumn);
  EXPECT_EQ(db.seen(before, m), m);
  EXPECT_EQ(db.seen(after, m), m);

  EXPECT_EQ(db.merge(kCommitMax), 1u);
  Reader done = db.reader();
  EXPECT_EQ(done.view.layers.size(), 1u);
  EXPECT_EQ(db.seen(before, m), m);
  EXPECT_EQ(db.seen(after, m), m);
  EXPECT_EQ(db.seen(done, m), m);
}

TEST(MergeTurn, EachSlotKindWritesWhatItMeans) {
  Db db;
  Model m;
  // In LMDB first: created "k" {1, 2}, ids "id" -> 5.
  put(db, m, 1, "k", v10(1, 1));
  put(db, m, 1, "k", v10(2, 2));
  put(db, m, 0, "id", u64be(5));
  put(db, m, 0, "gone", u64be(6));
  EXPECT_EQ(db.merge(kCommitMax), 4u);
  db.commit([&](Memtable& mt, uint64_t c) {
    mt.del(1, "k", v10(1, 1), c);  // a deletion of a stored value
    mt.put(1, "k", v10(3, 3), c);  // a put
    mt.put(1, "k", v10(4, 4), c);  // put, then deleted below: nothing to write
    mt.del(0, "gone", u64be(6), c);
    // A stored id deleted and put again under a smaller value: the put
    // must survive the deletion of the whole key.
    mt.del(0, "id", u64be(5), c);
    mt.put(0, "id", u64be(4), c);
  });
  db.commit([&](Memtable& mt, uint64_t c) { mt.del(1, "k", v10(4, 4), c); });
  m[{1, "k"}] = {v10(2, 2), v10(3, 3)};
  m[{0, "gone"}] = {};
  m[{0, "id"}] = {u64be(4)};
  // Every slot counts, those that write nothing too.
  EXPECT_EQ(db.merge(kCommitMax), 6u);
  EXPECT_EQ(db.dump(db.table(1)), dump_of(m, 1));
  EXPECT_EQ(db.dump(db.table(0)), dump_of(m, 0));
}

TEST(MergeTurn, NothingToMergeWritesNothing) {
  Db db;
  uint64_t txnid = db.last_txnid();
  EXPECT_EQ(db.merge(kCommitMax), 0u);
  EXPECT_EQ(db.last_txnid(), txnid);
  EXPECT_FALSE(db.meta(meta_key::commit));

  Model m;
  put(db, m, 3, "a", v12(1, 1, 1));
  EXPECT_EQ(db.merge(kCommitMax), 1u);
  txnid = db.last_txnid();
  uint64_t commit = db.last_commit();
  auto merged = db.mt->merge_all(*db.envs, db.tables);
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, 0u);
  EXPECT_EQ(db.merge(5), 0u);
  EXPECT_EQ(db.last_txnid(), txnid);
  EXPECT_EQ(db.last_commit(), commit);
  EXPECT_EQ(db.mt->pending_work(), 0u);
}

TEST(MergeTurn, FinishingDeletesFiledUpToTheBoundOnly) {
  Db db;
  Model m;
  for (uint32_t i = 1; i <= 3; ++i) put(db, m, 1, "k" + std::to_string(i), v10(i, i));
  EXPECT_EQ(db.merge(1), 1u);  // freezes commits 1..3
  EXPECT_EQ(db.mt->pending_work(), 1u);
  // Commits made while the merge is under way go to the new open layer.
  put(db, m, 4, "later", v10(5, 5));
  put(db, m, 4, "later", v10(6, 6));
  EXPECT_EQ(db.mt->pending_work(), 3u);
  EXPECT_EQ(db.filed_commits(), (std::vector<uint64_t>{1, 2, 3, 5, 6}));
  EXPECT_EQ(db.merge(1), 1u);
  EXPECT_EQ(db.merge(1), 1u);
  EXPECT_EQ(db.layer_count(), 2u);
  EXPECT_EQ(db.merge(1), 0u);  // finishes
  EXPECT_EQ(db.filed_commits(), (std::vector<uint64_t>{5, 6}));
  EXPECT_FALSE(db.meta(meta_key::merging));
  ASSERT_EQ(db.layer_count(), 1u);
  EXPECT_TRUE(db.mt->load_layers()->front()->tables[4]->find("later"));
  EXPECT_TRUE(db.dump(db.table(4)).empty());
  Reader r = db.reader();
  EXPECT_EQ(db.seen(r, m), m);
  // The next merge takes the later commits.
  EXPECT_EQ(db.merge(kCommitMax), 2u);
  EXPECT_TRUE(db.filed_commits().empty());
  EXPECT_EQ(db.dump(db.table(4)), dump_of(m, 4));
}

// Runs of same-size values go to LMDB in one MDB_MULTIPLE put: LMDB must end
// up holding exactly what was put, values it held already included.
TEST(MergeTurn, MultipleRunsLandExactly) {
  const std::vector<uint32_t> held_before[] = {{}, {0}, {1}, {39}, {0, 1, 2}, {5, 20, 38}};
  for (const auto& held : held_before) {
    SCOPED_TRACE(::testing::PrintToString(held));
    Db db;
    Model m;
    if (!held.empty()) {
      db.commit([&](Memtable& mt, uint64_t c) {
        for (uint32_t i : held) mt.put(5, "t", v10(i, i), c);
      });
      EXPECT_EQ(db.merge(kCommitMax), held.size());
    }
    db.commit([&](Memtable& mt, uint64_t c) {
      for (uint32_t i = 0; i < 40; ++i) {
        mt.put(5, "t", v10(i, i), c);
        m[{5, "t"}].insert(v10(i, i));
        mt.put(3, "author", v12(i, 100 + i, 1), c);
        m[{3, "author"}].insert(v12(i, 100 + i, 1));
      }
      mt.put(2, "one", v10(1, 1), c);
      m[{2, "one"}].insert(v10(1, 1));
    });
    EXPECT_EQ(db.merge(kCommitMax), 81u);
    EXPECT_FALSE(db.mt->is_merging());
    for (uint8_t col : {uint8_t{2}, uint8_t{3}, uint8_t{5}}) EXPECT_EQ(db.dump(db.table(col)), dump_of(m, col)) << int(col);
  }
}

// Puts that bypass Txn::put still reach a repack journal, once each.
TEST(MergeTurn, RepackJournalRecordsEachPutOnce) {
  Db db;
  Model m;
  db.commit([&](Memtable& mt, uint64_t c) {
    for (uint32_t i = 0; i < 20; ++i) {
      mt.put(5, "t", v10(i, i), c);
      m[{5, "t"}].insert(v10(i, i));
    }
    mt.put(2, "one", v10(1, 1), c);
    m[{2, "one"}].insert(v10(1, 1));
  });
  std::string path = (db.dir.path() / "journal").string();
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  db.envs->set_journal(std::make_shared<RepackJournal>(0, fd, -1));
  EXPECT_EQ(db.merge(kCommitMax), 21u);
  db.envs->set_journal(nullptr);

  std::string journal;
  {
    int rfd = ::open(path.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; (n = ::read(rfd, buf, sizeof buf)) > 0;) journal.append(buf, size_t(n));
    ::close(rfd);
  }
  for (const auto& [k, vs] : m)
    for (const auto& v : vs) {
      ChangeLog one;
      one.push_put(db.table(k.first).dbi, k.second, v);
      EXPECT_EQ(count_of(journal, one.bytes()), 1u) << int(k.first);
    }
}

// A value LMDB holds, deleted, put again and deleted again within one layer:
// once the layer is merged it must not come back.
TEST(MergeTurn, AValueDeletedAgainStaysDeleted) {
  Db db;
  Model m;
  put(db, m, 1, "k", v10(1, 1));
  put(db, m, 1, "k", v10(2, 2));
  put(db, m, 0, "id", u64be(7));
  EXPECT_EQ(db.merge(kCommitMax), 3u);
  db.commit([&](Memtable& mt, uint64_t c) {
    mt.del(1, "k", v10(1, 1), c);
    mt.del(0, "id", u64be(7), c);
  });
  db.commit([&](Memtable& mt, uint64_t c) {
    mt.put(1, "k", v10(1, 1), c);
    mt.put(0, "id", u64be(7), c);
  });
  db.commit([&](Memtable& mt, uint64_t c) {
    mt.del(1, "k", v10(1, 1), c);
    mt.del(0, "id", u64be(7), c);
  });
  m[{1, "k"}] = {v10(2, 2)};
  m[{0, "id"}] = {};
  {
    Reader r = db.reader();
    EXPECT_EQ(db.seen(r, m), m);
  }
  EXPECT_EQ(db.merge(kCommitMax), 2u);
  Reader r = db.reader();
  EXPECT_EQ(db.seen(r, m), m);
  EXPECT_EQ(db.dump(db.table(1)), dump_of(m, 1));
  EXPECT_EQ(db.dump(db.table(0)), dump_of(m, 0));
}

// ---- failures ----

int g_fail_code = 0;
int g_fail_after = 0;  // successful passes before failing
int fail_hook(const char* where) {
  if (std::string_view(where) != "merge.before_commit") return 0;
  if (g_fail_after-- > 0) return 0;
  return g_fail_code;
}

struct FailGuard {
  FailGuard(int code, int after) {
    g_fail_code = code;
    g_fail_after = after;
    fail_point_hook().store(fail_hook);
  }
  ~FailGuard() { fail_point_hook().store(nullptr); }
};

TEST(MergeFailure, AFailedTurnIsUndoneAndRepeated) {
  for (int failing_turn : {0, 1, 2}) {  // the first, a middle and the finishing turn
    SCOPED_TRACE(failing_turn);
    Db db;
    Model m;
    put(db, m, 1, "a", v10(1, 1));
    put(db, m, 1, "b", v10(2, 2));
    for (int i = 0; i < failing_turn; ++i) EXPECT_EQ(db.merge(1), 1u);
    LayerPtr frozen = (*db.mt->load_layers()).back();
    size_t marks = frozen->marks.size();
    auto merging = db.meta(meta_key::merging);
    uint64_t commit = db.last_commit();
    Dump lmdb = db.dump(db.table(1));
    {
      FailGuard fail(EIO, 0);
      auto r = db.mt->merge(*db.envs, db.tables, 1);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, EIO);
    }
    frozen = (*db.mt->load_layers()).back();
    EXPECT_EQ(db.layer_count(), 2u);
    EXPECT_EQ(frozen->marks.size(), marks);
    EXPECT_EQ(frozen->merged_at.load(), kCommitMax);
    EXPECT_TRUE(db.mt->is_merging());
    EXPECT_EQ(db.meta(meta_key::merging), merging);
    EXPECT_EQ(db.last_commit(), commit);
    EXPECT_EQ(db.dump(db.table(1)), lmdb);
    EXPECT_EQ(db.filed_commits(), (std::vector<uint64_t>{1, 2}));
    // A reader at the commit the failed turn would have had must not take
    // the undone progress for merged.
    db.commit([&](Memtable& mt, uint64_t c) {
      mt.put(2, "x", v10(3, 3), c);
      m[{2, "x"}].insert(v10(3, 3));
    });
    Reader r = db.reader();
    EXPECT_EQ(db.seen(r, m), m);
    // The next turn does the work again.
    EXPECT_EQ(db.merge(1), failing_turn < 2 ? 1u : 0u);
    auto all = db.mt->merge_all(*db.envs, db.tables);
    ASSERT_TRUE(all);
    EXPECT_EQ(db.dump(db.table(1)), dump_of(m, 1));
    EXPECT_EQ(db.dump(db.table(2)), dump_of(m, 2));
    EXPECT_TRUE(db.filed_commits().empty());
  }
}

// ---- replay at open ----

// Commits spread over several columns and keys, some values deleted later.
void fill(Db& db, Model& m, int commits, uint32_t salt) {
  for (int i = 0; i < commits; ++i) {
    db.commit([&](Memtable& mt, uint64_t c) {
      for (uint32_t j = 0; j < 4; ++j) {
        uint32_t n = salt * 1000 + uint32_t(i) * 10 + j;
        uint8_t col = uint8_t(1 + (n % 6));
        std::string key = "k" + std::to_string(n % 5);
        std::string v = col == 3 ? v12(n, n, 1) : v10(n, n);
        mt.put(col, key, v, c);
        m[{col, key}].insert(v);
        mt.put(0, "id" + std::to_string(n), u64be(n), c);
        m[{0, "id" + std::to_string(n)}].insert(u64be(n));
      }
      if (i % 3 == 2) {
        // Delete one value of an earlier commit (maybe in LMDB by now).
        for (auto& [k, vs] : m)
          if (k.first != 0 && !vs.empty()) {
            mt.del(k.first, k.second, *vs.begin(), c);
            vs.erase(vs.begin());
            break;
          }
      }
    });
  }
}

TEST(MergeReplay, OpeningRebuildsWhatReadersSaw) {
  struct Case {
    const char* name;
    int partial_turns;  // merge turns of budget 3 before the restart
    bool later_commits; // commits after the frozen layer's bound
  } cases[] = {
      {"no merge under way", 0, false},
      {"merge under way", 2, false},
      {"merge under way, later commits", 3, true},
      {"a finished merge, later commits", 100, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Db db;
    Model m;
    fill(db, m, 6, 1);
    for (int i = 0; i < cs.partial_turns && (i == 0 || db.mt->is_merging()); ++i) db.merge(3);
    if (cs.later_commits) fill(db, m, 4, 2);
    bool merging = db.mt->is_merging();
    size_t layers = db.layer_count();
    {
      Reader r0 = db.reader();
      ASSERT_EQ(db.seen(r0, m), m);
    }

    db.reopen();
    EXPECT_EQ(db.mt->is_merging(), merging);
    EXPECT_EQ(db.layer_count(), layers);
    {
      Reader r1 = db.reader();
      EXPECT_EQ(db.seen(r1, m), m);
    }
    EXPECT_EQ(db.mt->take_change_set(), "");
    EXPECT_EQ(db.mt->pending_commit(), 0u);

    auto all = db.mt->merge_all(*db.envs, db.tables);
    ASSERT_TRUE(all);
    for (uint8_t col = 0; col < kColumnCount; ++col) EXPECT_EQ(db.dump(db.table(col)), dump_of(m, col)) << int(col);
    EXPECT_TRUE(db.filed_commits().empty());
    EXPECT_FALSE(db.meta(meta_key::merging));
  }
}

TEST(MergeReplay, SavedPositionWithNothingFiledFinishesAnEmptyLayer) {
  Db db;
  {
    auto t = db.envs->begin_write();
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->put(db.tables.meta, meta_key::merging, u64be(5) + "\x02" "key"));
    ASSERT_TRUE(t->put(db.tables.meta, meta_key::commit, u64be(5)));
    ASSERT_TRUE(Txn::commit(std::move(*t)));
  }
  db.reopen();
  EXPECT_TRUE(db.mt->is_merging());
  ASSERT_EQ(db.layer_count(), 2u);
  LayerPtr frozen = db.mt->load_layers()->back();
  const auto& marks = frozen->marks;
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].commit, 0u);
  EXPECT_EQ(marks[0].column, 2);
  EXPECT_EQ(*marks[0].key, "key");
  EXPECT_EQ(db.merge(1), 0u);
  EXPECT_FALSE(db.mt->is_merging());
  EXPECT_EQ(db.layer_count(), 1u);
  EXPECT_FALSE(db.meta(meta_key::merging));
  EXPECT_EQ(db.last_commit(), 6u);
}

TEST(MergeReplay, ReplayedPositionSkipsMergedKeys) {
  Db db;
  Model m;
  put(db, m, 1, "a", v10(1, 1));
  put(db, m, 1, "b", v10(2, 2));
  EXPECT_EQ(db.merge(1), 1u);  // "a" is in LMDB, "b" is not
  db.reopen();
  // The replayed frozen layer holds "a" again, but a commit-0 mark says it is
  // merged: the next turn starts after it.
  Reader r = db.reader();
  EXPECT_EQ(r.view.positions.back().column, 1);
  EXPECT_EQ(db.seen(r, m), m);
  EXPECT_EQ(db.merge(kCommitMax), 1u);
  EXPECT_EQ(db.dump(db.table(1)), dump_of(m, 1));
}

void install_logger() {
  static bool done = [] {
    auto st = log::setup("kavro_relay::store=info", false);
    EXPECT_TRUE(st);
    return true;
  }();
  (void)done;
}

std::string record(uint8_t col, uint8_t op, std::string_view key, std::string_view value) {
  std::string r;
  r.push_back(char(col));
  r.push_back(char(op));
  r.push_back(char(key.size() & 0xFF));
  r.push_back(char(key.size() >> 8));
  r.append(key);
  r.push_back(char(value.size()));
  r.append(value);
  return r;
}

TEST(MergeReplay, UnreadableEntriesAreLoggedAndTheRestReplayed) {
  install_logger();
  Db db;
  std::string good = record(1, 0, "k", v10(1, 1));
  std::string cut = record(1, 0, "cut", v10(4, 4));
  const std::string entries[] = {
      good,
      // readable first record, then an unknown column: the first stays, the third is never read
      record(2, 0, "k", v10(2, 2)) + record(9, 0, "k", v10(3, 3)) + record(2, 0, "k", v10(9, 9)),
      cut.substr(0, cut.size() - 3),             // value past the end
      record(1, 0, "kkkkk", v10(4, 4)).substr(0, 6),         // key past the end
      record(1, 0, "k", std::string(16, 'x')),               // a value too long to keep
      record(4, 0, "k", v10(5, 5)) + std::string("\x04\x00", 2),  // a short tail just ends the set
      record(1, 1, "k", v10(1, 1)) + record(1, 0, "k", v10(6, 6)),
  };
  {
    auto t = db.envs->begin_write();
    ASSERT_TRUE(t);
    uint64_t c = 0;
    for (const auto& e : entries) ASSERT_TRUE(t->put(db.tables.filed, key_view(native_key(++c)), e));
    ASSERT_TRUE(t->put(db.tables.meta, meta_key::commit, u64be(c)));
    ASSERT_TRUE(Txn::commit(std::move(*t)));
  }
  db.mt.reset();
  db.envs.reset();
  testing::internal::CaptureStdout();
  db.open();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "a commit's changes to the indexes can't be read"), 4u) << out;
  EXPECT_EQ(count_of(out, "filed again the index changes of 7 commits not merged"), 1u) << out;
  Reader r = db.reader();
  EXPECT_EQ(db.values(r, 1, "k"), (std::set<std::string>{v10(6, 6)}));
  EXPECT_EQ(db.values(r, 2, "k"), (std::set<std::string>{v10(2, 2)}));
  EXPECT_EQ(db.values(r, 1, "cut"), (std::set<std::string>{}));
  EXPECT_EQ(db.values(r, 4, "k"), (std::set<std::string>{v10(5, 5)}));
}

TEST(MergeReplay, NothingFiledLogsNothing) {
  install_logger();
  Db db;
  db.mt.reset();
  db.envs.reset();
  testing::internal::CaptureStdout();
  db.open();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(db.layer_count(), 1u);
  EXPECT_FALSE(db.mt->is_merging());
}

// ---- against a model ----

// Random commits, merge turns of random budgets, restarts and readers pinned
// across them: every reader sees what its commit left, and once everything is
// merged LMDB holds exactly that.
TEST(MergeModel, ReadersAndLmdbAgreeWithTheModel) {
  uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  std::mt19937_64 rng(seed);
  Db db;
  Model m;
  struct Held {
    std::unique_ptr<Reader> reader;
    Model want;
  };
  std::vector<Held> held;
  // Every put brings a value never put before: a layer keeps one state per
  // value, so a value put again would change what older readers see.
  uint32_t fresh = 0;
  for (int step = 0; step < 150 && !testing::Test::HasFailure(); ++step) {
    int what = int(rng() % 10);
    if (what < 6) {
      db.commit([&](Memtable& mt, uint64_t c) {
        int n = 1 + int(rng() % 12);
        for (int i = 0; i < n; ++i) {
          uint8_t col = uint8_t(rng() % kColumnCount);
          std::string key = "k" + std::to_string(rng() % 6);
          auto& vs = m[{col, key}];
          bool remove = !vs.empty() && rng() % 3 == 0;
          if (col == kColumnIds) {
            if (!vs.empty()) {
              mt.del(col, key, *vs.begin(), c);
              vs.clear();
            }
            if (!remove) {
              std::string v = u64be(++fresh);
              mt.put(col, key, v, c);
              vs.insert(v);
            }
          } else if (remove) {
            auto it = std::next(vs.begin(), long(rng() % vs.size()));
            mt.del(col, key, *it, c);
            vs.erase(it);
          } else {
            uint32_t x = ++fresh;
            std::string v = col == 3 ? v12(x, x, 1) : v10(x, x);
            mt.put(col, key, v, c);
            vs.insert(v);
          }
        }
      });
    } else if (what < 9) {
      uint64_t budgets[] = {1, 2, 5, 20, kCommitMax};
      db.merge(budgets[rng() % 5]);
    } else {
      held.clear();
      db.reopen();
    }
    if (rng() % 3 == 0) {
      held.push_back(Held{std::make_unique<Reader>(db.reader()), m});
      if (held.size() > 4) held.erase(held.begin());
    }
    for (auto& h : held) ASSERT_EQ(db.seen(*h.reader, h.want), h.want) << "step " << step;
    Reader now = db.reader();
    ASSERT_EQ(db.seen(now, m), m) << "step " << step;
  }
  held.clear();
  auto all = db.mt->merge_all(*db.envs, db.tables);
  ASSERT_TRUE(all);
  for (uint8_t col = 0; col < kColumnCount; ++col) EXPECT_EQ(db.dump(db.table(col)), dump_of(m, col)) << int(col);
  EXPECT_TRUE(db.filed_commits().empty());
}

}  // namespace
}  // namespace kavro
