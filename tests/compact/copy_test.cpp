// The table copy: every kind of table arrives whole and in order (pairs,
// integer keys, fixed-size duplicates a page at a time and single values),
// empty tables, any thread count, the entry check, the progress text and the
// waiting for the relay's writes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "compact/copy.h"
#include "writer/phases.h"

#include "support/fail_at.h"
#include "support/scratch_dir.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

template <typename T>
T must(LmdbResult<T> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}

template <typename T>
T must(Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().one_line();
  return std::move(r).value();
}

std::string u64(uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Each table as (key, value) pairs in key order, read straight from LMDB.
using Contents = std::vector<std::pair<std::string, std::string>>;

Contents read_all(Environments& envs, Table t) {
  Txn txn = must(envs.begin(MDB_RDONLY));
  Cursor c = must(txn.open_cursor(t));
  Contents out;
  for (auto kv = c.first(); kv.ok() && *kv; kv = c.next()) out.emplace_back((*kv)->key, (*kv)->value);
  return out;
}

struct TableDef {
  std::string name;
  uint32_t spec;
  TableInfo info(uint32_t dbi) const {
    return TableInfo{name, 0, dbi, (spec & kSpecDupSort) != 0, (spec & kSpecDupFixed) != 0,
                     (spec & kSpecIntegerKey) != 0};
  }
};

const std::vector<TableDef> kTables = {
    {"pairs", kSpecPlain},
    {"numbers", kSpecIntegerKey},
    {"empty", kSpecIndex},
    {"dups", kSpecIndex},
    {"numbered_dups", kSpecIndex | kSpecIntegerKey},
};

// Duplicates per key of "dups": one value, a page's worth or less, the read-
// ahead's piece threshold either side, and more than a page chain of 8192.
const std::vector<uint32_t> kDupCounts = {1, 255, 256, 8193, 2, 1};

struct Source {
  ScratchDir dir;
  std::shared_ptr<Environments> envs;
  std::vector<TableInfo> tables;

  Source() {
    envs = must(Environments::open(dir.sub("source").string(), uint64_t{1} << 30));
    for (const TableDef& d : kTables) tables.push_back(d.info(must(envs->open_table(0, d.name, d.spec)).dbi));
    Txn txn = must(envs->begin(0));
    for (int i = 0; i < 3000; ++i)
      (void)must(txn.put(tables[0].table(), "key " + std::to_string(i), std::string(i % 700, 'v')));
    // Numbers whose native bytes sort otherwise than the numbers do.
    for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{255}, uint64_t{256}, uint64_t{1} << 40, ~uint64_t{0}})
      (void)must(txn.put(tables[1].table(), u64(n), "n" + std::to_string(n)));
    for (size_t k = 0; k < kDupCounts.size(); ++k)
      for (uint32_t v = 0; v < kDupCounts[k]; ++v)
        (void)must(txn.put(tables[3].table(), "dup key " + std::to_string(k), be32(v * 7 + 3)));
    for (uint64_t k = 0; k < 40; ++k)
      for (uint32_t v = 0; v < k * 13 + 1; ++v) (void)must(txn.put(tables[4].table(), u64(k * 1000), be32(v)));
    EXPECT_TRUE(Txn::commit(std::move(txn)).ok());
  }
};

struct Target {
  std::shared_ptr<Environments> envs;
  std::vector<Table> tables;
};

Target make_target(const ScratchDir& dir, const std::string& name) {
  Target t;
  t.envs = must(Environments::open(dir.sub(name).string(), uint64_t{1} << 30));
  for (const TableDef& d : kTables) t.tables.push_back(must(t.envs->open_table(0, d.name, d.spec)));
  return t;
}

CopyInputs inputs(const Source& s, const Target& t, unsigned threads) {
  CopyInputs in;
  in.start = CopyClock::now();
  in.source = s.envs;
  in.source_tables = s.tables;
  in.copy = t.envs;
  in.copy_tables = t.tables;
  in.threads = threads;
  return in;
}

TEST(CopyTables, EveryKindOfTableArrivesWholeAtAnyThreadCount) {
  Source s;
  std::map<std::string, Contents> want;
  for (const TableInfo& t : s.tables) want[t.name] = read_all(*s.envs, t.table());
  ASSERT_TRUE(want["empty"].empty());
  // Online, beside an idle writer, the copy steps aside without waiting.
  for (auto [threads, online] : {std::pair{0u, false}, std::pair{1u, true}, std::pair{16u, false}}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    Target t = make_target(s.dir, "copy" + std::to_string(threads));
    CopyInputs in = inputs(s, t, threads);
    in.online = online;
    auto copied = copy_tables(in, nullptr, [](const std::string&) {});
    ASSERT_TRUE(copied.ok()) << copied.error().one_line();
    ASSERT_EQ(copied->tables.size(), kTables.size());
    for (size_t i = 0; i < kTables.size(); ++i) {
      EXPECT_EQ(copied->tables[i].first, kTables[i].name);
      EXPECT_EQ(copied->tables[i].second, want[kTables[i].name].size());
      EXPECT_EQ(read_all(*t.envs, t.tables[i]), want[kTables[i].name]) << kTables[i].name;
    }
    EXPECT_EQ(copied->tables[2].second, 0u) << "the empty table is listed with no entries";
  }
}

TEST(CopyTables, ThreadsTheSystemWontStartOnlyMeanNoReadAhead) {
  Source s;
  const Contents want = read_all(*s.envs, s.tables[3].table());
  Target t = make_target(s.dir, "copy");
  std::set<uint64_t> every;
  for (uint64_t i = 1; i <= 10'000; ++i) every.insert(i);
  test::FailAt refuse("compact.spawn", every);
  auto copied = copy_tables(inputs(s, t, 8), nullptr, [](const std::string&) {});
  ASSERT_TRUE(copied.ok()) << copied.error().one_line();
  EXPECT_EQ(read_all(*t.envs, t.tables[3]), want);
}

// Past 64 MiB the copy commits at the end of a range and goes on in a new
// transaction: nothing is lost or doubled at the seam.
TEST(CopyTables, ACopyLargerThanOneTransactionArrivesWhole) {
  ScratchDir dir;
  auto envs = must(Environments::open(dir.sub("source").string(), uint64_t{1} << 30));
  const Table big = must(envs->open_table(0, "big", kSpecIntegerKey));
  const Table dups = must(envs->open_table(0, "dups", kSpecIndex));
  {
    Txn txn = must(envs->begin(0));
    for (uint64_t i = 0; i < 1100; ++i) {
      (void)must(txn.put(big, u64(i), std::string(64 << 10, static_cast<char>(i))));
      for (uint32_t v = 0; v < 20; ++v) (void)must(txn.put(dups, be32(static_cast<uint32_t>(i)), be32(v)));
    }
    ASSERT_TRUE(Txn::commit(std::move(txn)).ok());
  }
  auto copy = must(Environments::open(dir.sub("copy").string(), uint64_t{1} << 30));
  CopyInputs in;
  in.start = CopyClock::now();
  in.source = envs;
  in.source_tables = {TableInfo{"big", 0, big.dbi, false, false, true}, TableInfo{"dups", 0, dups.dbi, true, true, false}};
  in.copy = copy;
  in.copy_tables = {must(copy->open_table(0, "big", kSpecIntegerKey)), must(copy->open_table(0, "dups", kSpecIndex))};
  in.threads = 4;
  auto last_txn = [&] {
    MDB_envinfo info;
    EXPECT_EQ(mdb_env_info((*copy->load_list())[0]->handle(), &info), 0);
    return info.me_last_txnid;
  };
  const size_t before = last_txn();
  auto copied = copy_tables(in, nullptr, [](const std::string&) {});
  ASSERT_TRUE(copied.ok()) << copied.error().one_line();
  EXPECT_GE(last_txn(), before + 2) << "committed on the way, not only at the end";
  EXPECT_EQ(copied->tables[0].second, 1100u);
  EXPECT_EQ(copied->tables[1].second, 22000u);
  EXPECT_TRUE(read_all(*copy, in.copy_tables[0]) == read_all(*envs, big));
  EXPECT_TRUE(read_all(*copy, in.copy_tables[1]) == read_all(*envs, dups));
}

TEST(CopyTables, AGivenSourceTransactionIsTheSnapshotCopied) {
  Source s;
  Txn snapshot = must(s.envs->begin(MDB_RDONLY));
  const Contents before = read_all(*s.envs, s.tables[0].table());
  {
    Txn w = must(s.envs->begin(0));
    (void)must(w.put(s.tables[0].table(), "zzz after the snapshot", "x"));
    ASSERT_TRUE(Txn::commit(std::move(w)).ok());
  }
  Target t = make_target(s.dir, "copy");
  auto copied = copy_tables(inputs(s, t, 2), &snapshot, [](const std::string&) {});
  ASSERT_TRUE(copied.ok()) << copied.error().one_line();
  EXPECT_EQ(read_all(*t.envs, t.tables[0]), before);
}

// A copy table that isn't empty: a stray key below every source key lets the
// appends through and fails the entry check; one above them fails the first
// append, naming the table.
TEST(CopyTables, ACopyTableHoldingAStrayKeyFailsTheCopy) {
  struct Case {
    const char* stray;
    const char* message;
    const char* cause;
  };
  const Case cases[] = {
      {"a stray key", "the copy of the table pairs has 3001 entries, not 3000", nullptr},
      {"zzzz", "Could not copy the table pairs", "MDB_KEYEXIST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stray);
    Source s;
    Target t = make_target(s.dir, "copy");
    {
      Txn w = must(t.envs->begin(0));
      (void)must(w.put(t.tables[0], c.stray, "x"));
      ASSERT_TRUE(Txn::commit(std::move(w)).ok());
    }
    auto copied = copy_tables(inputs(s, t, 1), nullptr, [](const std::string&) {});
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().message(), c.message);
    ASSERT_EQ(copied.error().causes().size(), c.cause ? 1u : 0u);
    if (c.cause) {
      EXPECT_NE(copied.error().causes()[0].find(c.cause), std::string::npos) << copied.error().one_line();
    }
  }
}

TEST(CopyProgress, Text) {
  struct Case {
    CopyProgress p;
    const char* want;
  };
  const Case cases[] = {
      {{"tags", "entries", 1'000'000, 6'000'000, 400'000'000, 120s, 0s},
       "tags: 1000000 of 6000000 entries, 0.4 GB, in 120s, about 10 minutes left"},
      // Nothing done: no estimate.
      {{"events", "entries", 0, 10, 0, 1500ms, 0s}, "events: 0 of 10 entries, 0.0 GB, in 1s"},
      // Less than a second waited shows no waiting part; a second or more does.
      {{"ids", "entries", 5, 10, 1'250'000'000, 60s, 999ms}, "ids: 5 of 10 entries, 1.2 GB, in 60s, about 1 minutes left"},
      {{"ids", "entries", 5, 10, 0, 60s, 3500ms},
       "ids: 5 of 10 entries, 0.0 GB, in 60s, about 1 minutes left, 3s of it waiting for the relay's writes"},
      // More done than counted (a source growing online): no time left.
      {{"kinds", "entries", 12, 10, 0, 30s, 0s}, "kinds: 12 of 10 entries, 0.0 GB, in 30s, about 0 minutes left"},
      {{"bodies", "bytes", 16'777'216, 33'554'432, 16'777'216, 2s, 0s},
       "bodies: 16777216 of 33554432 bytes, 0.0 GB, in 2s, about 0 minutes left"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.p), c.want);
}

// The writer's figures are process-wide: each case sets them and puts them back.
class WaitForRelayWrites : public ::testing::Test {
 protected:
  void TearDown() override { writer_phases().add_queued(-static_cast<int64_t>(added_)); }
  void queue(uint64_t n) {
    writer_phases().add_queued(static_cast<int64_t>(n));
    added_ += n;
  }
  uint64_t added_ = 0;
};

TEST_F(WaitForRelayWrites, AnIdleWriterWithFewWritesWaitingLetsTheCopyGoOnAtOnce) {
  ASSERT_EQ(writer_phases().current(), 0);
  queue(49);
  EXPECT_LT(wait_for_relay_writes(), 1s);
}

TEST_F(WaitForRelayWrites, AFreshPhaseLetsTheCopyGoOnAndALongOneIsWaitedOut) {
  WriterPhases& w = writer_phases();
  // A phase under 250 ms old lets it go on at once; tried again should the
  // machine stall past those 250 ms before the wait looks.
  bool at_once = false;
  for (int i = 0; i < 5 && !at_once; ++i) {
    PhaseGuard fresh(w, WriterPhase::batch);
    at_once = wait_for_relay_writes() < 1s;
  }
  EXPECT_TRUE(at_once) << "a phase under 250 ms old";
  {
    PhaseGuard g(w, WriterPhase::batch);
    // Older than 250 ms from here on.
    std::this_thread::sleep_for(300ms);
    std::chrono::steady_clock::time_point left;
    std::thread leave([&] {
      std::this_thread::sleep_for(200ms);
      left = std::chrono::steady_clock::now();
      g.leave();
    });
    const auto waited = wait_for_relay_writes();
    const auto returned = std::chrono::steady_clock::now();
    leave.join();
    EXPECT_GE(returned, left) << "the wait ended before the phase did";
    EXPECT_LT(waited, 4s) << "the wait ends once the writer is idle";
  }
}

TEST_F(WaitForRelayWrites, FiftyWritesWaitingAreWaitedForAtMostFiveSeconds) {
  queue(50);
  const auto waited = wait_for_relay_writes();
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 7s);
}

}  // namespace
}  // namespace kavro
