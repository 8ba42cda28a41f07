// The index sweep: its stages chunk by chunk, what it leaves behind compared
// with removing the same events one by one, its edge cases, and that its
// read-ahead changes nothing in the database.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fail_point.h"
#include "deletion/purge/remove_seq.h"
#include "deletion/purge/sweep.h"
#include "lmdb/lmdb.h"
#include "memtable/memtable.h"
#include "store/expiry.h"
#include "store/store.h"
#include "tables/tables.h"

#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr uint32_t kNow = 1'800'000'000;
const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');

// Every entry of every named table of both environments, by table name.
using Dump = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

Dump dump_tables(Store& store, const std::set<std::string>& leave_out = {}) {
  Dump out;
  auto txn = must(store.envs->begin(MDB_RDONLY));
  const EnvListPtr envs = store.envs->load_list();
  for (uint64_t env = 0; env < envs->size(); ++env) {
    for (const OpenedTable& t : (*envs)[env]->tables()) {
      if (leave_out.count(t.name)) continue;
      auto cursor = must(txn.open_cursor(Table{env, t.dbi}));
      auto& entries = out[t.name];
      for (auto e = must(cursor.first()); e; e = must(cursor.next()))
        entries.emplace_back(std::string(e->key), std::string(e->value));
    }
  }
  return out;
}

// The entries of the seven swept tables whose seq is in the plan.
std::vector<std::string> planned_entries_left(Store& store, const SeqSet& plan) {
  std::vector<std::string> out;
  const Dump d = dump_tables(store);
  for (const char* name : {"created", "kinds", "authors", "author_kinds", "tags", "facets"})
    for (const auto& [k, v] : d.at(name))
      if (v.size() >= 10 && plan.contains(load_seq48(v.data() + 4))) out.push_back(name);
  for (const auto& [k, v] : d.at("ids"))
    if (auto seq = read_u64be(v); seq && plan.contains(*seq)) out.push_back("ids");
  return out;
}

// A store of notes, profiles and articles by three authors, tagged so that
// tags keys are shared and some are only the plan's.
struct Fixture {
  std::vector<uint64_t> seqs_a, seqs_b, seqs_c;
  uint64_t b_old_profile = 0, b_new_profile = 0;
};

Fixture populate(Store& store) {
  Fixture f;
  std::vector<Bytes> first, second;
  for (int i = 0; i < 150; ++i) {
    for (const std::string* who : {&kA, &kB, &kC}) {
      TagList tags = {{"t", "shared"}, {"t", "n" + std::to_string(i % 17)}, {"p", std::string(64, 'd')}};
      if (who == &kA) tags.push_back({"t", "only-a-" + std::to_string(i % 5)});
      if (i % 10 == 0) tags.push_back({"expiration", std::to_string(kNow + 100'000 + i)});
      first.push_back(quick_record(*who, 1, kNow - 10'000 + i, tags, "note " + std::to_string(i)));
    }
  }
  for (const std::string* who : {&kA, &kB, &kC}) {
    first.push_back(quick_record(*who, 0, kNow - 5000, {}, "old profile"));
    first.push_back(quick_record(*who, 30023, kNow - 5000, {{"d", "post"}}, "old article"));
  }
  for (const std::string* who : {&kA, &kB, &kC}) {
    second.push_back(quick_record(*who, 0, kNow - 4000, {}, "new profile"));
    second.push_back(quick_record(*who, 30023, kNow - 4000, {{"d", "post"}}, "new article"));
  }
  auto s1 = store_records(store, first, kNow);
  auto s2 = store_records(store, second, kNow);
  for (size_t i = 0; i < 450; ++i) (i % 3 == 0 ? f.seqs_a : i % 3 == 1 ? f.seqs_b : f.seqs_c).push_back(s1[i]);
  for (size_t i = 0; i < 6; ++i) {
    const size_t who = i / 2;
    (who == 0 ? f.seqs_a : who == 1 ? f.seqs_b : f.seqs_c).push_back(s1[450 + i]);
    (who == 0 ? f.seqs_a : who == 1 ? f.seqs_b : f.seqs_c).push_back(s2[i]);
  }
  f.b_old_profile = s1[452];
  f.b_new_profile = s2[2];
  return f;
}

// All of A's events, every third note of B and B's new profile, so that B's
// old one becomes current again.
std::shared_ptr<const SeqSet> plan_of(const Fixture& f) {
  SeqSet plan;
  for (uint64_t s : f.seqs_a) plan.insert(s);
  for (size_t i = 0; i < 150; i += 3) plan.insert(f.seqs_b[i]);
  plan.insert(f.b_new_profile);
  return std::make_shared<const SeqSet>(std::move(plan));
}

// Readers no longer see the plan; relinking leaves its versions alone.
void hide_plan(Store& store, const std::shared_ptr<const SeqSet>& plan) {
  store.deletions().set_matcher(PendingMatcher::build({std::make_shared<const Spec>(Spec{1, *plan->max() + 1, SeqsTarget{plan}})}));
}

// Runs chunks as the deletion worker does (the memtable merged before each,
// one committed transaction a chunk) until the sweep is done; the chunks run.
uint64_t sweep_to_the_end(Store& store, SweepState& state, uint64_t limit, std::vector<uint64_t>* removed_out = nullptr) {
  store.guards().set_sweeping(state.seqs);
  uint64_t chunks = 0;
  while (state.stage.kind != Stage::Kind::done) {
    must(store.memtable().merge_all(*store.envs, store.tables));
    WriteTxn w = must(store.begin_write());
    std::vector<uint64_t> removed;
    must(Sweep::run_chunk(state, store, w, limit, kNow, removed));
    must(w.commit());
    if (removed_out) removed_out->insert(removed_out->end(), removed.begin(), removed.end());
    if (++chunks > 1'000'000) {
      ADD_FAILURE() << "the sweep doesn't end";
      break;
    }
  }
  store.guards().set_sweeping(nullptr);
  return chunks;
}

void remove_one_by_one(Store& store, const SeqSet& plan) {
  WriteTxn w = must(store.begin_write());
  std::vector<uint64_t> removed;
  plan.for_each([&](uint64_t seq) {
    must(remove_seq(store, w, seq, kNow, removed, false));
    return true;
  });
  must(w.commit());
}

class SweepTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fail_point_hook().store(nullptr);
    // Nothing joins the read-ahead threads: the next test (or the end of the
    // program) waits until they are gone.
    while (Sweep::read_ahead_threads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ScratchDir dir;
};

TEST_F(SweepTest, LeavesWhatRemovingTheEventsOneByOneLeaves) {
  auto swept = open_test_store(dir.sub("swept"));
  auto each = open_test_store(dir.sub("each"));
  const Fixture f = populate(*swept);
  ASSERT_EQ(populate(*each).seqs_a, f.seqs_a);
  const auto plan = plan_of(f);
  hide_plan(*swept, plan);
  hide_plan(*each, plan);
  // A counter record for every tags key: those left without entries must go.
  for (Store* s : {swept.get(), each.get()}) {
    must(s->memtable().merge_all(*s->envs, s->tables));
    std::set<std::string> keys;
    const Dump d = dump_tables(*s);
    for (const auto& [k, v] : d.at("tags")) keys.insert(k);
    WriteTxn w = must(s->begin_write());
    for (const std::string& k : keys) must(w.txn().put(s->tables.hll, k, "counter"));
    must(w.commit());
  }
  const Dump before = dump_tables(*swept);

  // A small limit: many chunks, resuming inside keys of every table.
  SweepState state(Stage::undoing_from(std::nullopt), plan, swept);
  std::vector<uint64_t> removed;
  sweep_to_the_end(*swept, state, 7, &removed);
  remove_one_by_one(*each, *plan);
  for (Store* s : {swept.get(), each.get()}) {
    must(s->memtable().merge_all(*s->envs, s->tables));
    must(remove_records_turn(*s));
    s->deletions().set_matcher(PendingMatcher::empty());
  }

  EXPECT_TRUE(planned_entries_left(*swept, *plan).empty());
  EXPECT_EQ(dump_tables(*swept, {"meta", "filed"}), dump_tables(*each, {"meta", "filed"}));
  EXPECT_STORE_OK(swept);
  // Each planned seq is reported removed.
  const std::set<uint64_t> reported(removed.begin(), removed.end());
  plan->for_each([&](uint64_t s) {
    EXPECT_TRUE(reported.count(s)) << s;
    return true;
  });
  // B's old profile is current again (under a new seq); the others' events stay.
  auto txn = must(swept->begin_read());
  const Bytes b_old = quick_record(kB, 0, kNow - 5000, {}, "old profile");
  const auto current = must(txn.get(swept->tables.replaceable, *Record::replaceable_address(view_of(b_old))));
  ASSERT_TRUE(current.has_value());
  const auto record = must(record_by_seq(swept->tables, txn, *read_u64be(*current)));
  EXPECT_EQ(record, std::optional<std::string>(std::string(b_old.begin(), b_old.end())));
  for (uint64_t s : f.seqs_c) EXPECT_TRUE(must(swept->live_record(txn, s)).has_value()) << s;
  EXPECT_LT(dump_tables(*swept).at("tags").size(), before.at("tags").size());
  EXPECT_LT(dump_tables(*swept).at("hll").size(), before.at("hll").size());
  EXPECT_FALSE(dump_tables(*swept).at("hll").empty());
}

TEST_F(SweepTest, AnEmptyPlanPassesThroughEveryStageWalkingEachTableOnce) {
  auto store = open_test_store(dir.sub("db"));
  populate(*store);
  const Dump before = dump_tables(*store, {"meta", "filed"});
  SweepState state(Stage::undoing_from(std::nullopt), std::make_shared<const SeqSet>(), nullptr);
  std::vector<Stage::Kind> kinds;
  std::vector<uint64_t> tables;
  while (state.stage.kind != Stage::Kind::done) {
    kinds.push_back(state.stage.kind);
    tables.push_back(state.stage.table);
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    EXPECT_EQ(must(Sweep::run_chunk(state, *store, w, 1'000'000, kNow, removed)), 0u);
    must(w.commit());
    ASSERT_LT(kinds.size(), 20u);
  }
  using K = Stage::Kind;
  EXPECT_EQ(kinds, (std::vector<K>{K::undoing, K::sweeping_table, K::sweeping_table, K::sweeping_table,
                                   K::sweeping_table, K::sweeping_table, K::sweeping_table, K::sweeping_table,
                                   K::sweeping_table, K::removing_records}));
  EXPECT_EQ(std::vector<uint64_t>(tables.begin() + 1, tables.end() - 1), (std::vector<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(dump_tables(*store, {"meta", "filed"}), before);
}

TEST_F(SweepTest, ALimitOfOneStillEndsAndEachChunkResumesAtTheEntryItStoppedOn) {
  auto store = open_test_store(dir.sub("db"));
  const Fixture f = populate(*store);
  must(store->memtable().merge_all(*store->envs, store->tables));
  const auto plan = std::make_shared<const SeqSet>(SeqSet{f.seqs_c[0], f.seqs_c[1]});
  SweepState state(Stage{Stage::Kind::sweeping_table, std::nullopt, 1, std::nullopt}, plan, nullptr);
  const uint64_t created = dump_tables(*store).at("created").size();
  // Table 1 (created) one entry a chunk: every chunk saves the next entry.
  uint64_t chunks = 0;
  while (state.stage.kind == Stage::Kind::sweeping_table && state.stage.table == 1) {
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    must(Sweep::run_chunk(state, *store, w, 1, kNow, removed));
    must(w.commit());
    ++chunks;
    ASSERT_LE(chunks, created);
  }
  EXPECT_EQ(chunks, created) << "one chunk an entry";
  EXPECT_EQ(state.examined, created);
  EXPECT_EQ(dump_tables(*store).at("created").size(), created - 2);
}

TEST_F(SweepTest, ResumingAtAStoredPairWhoseKeyOrValueIsGoneGoesOnAtTheNextKey) {
  auto store = open_test_store(dir.sub("db"));
  const Fixture f = populate(*store);
  must(store->memtable().merge_all(*store->envs, store->tables));
  const auto plan = std::make_shared<const SeqSet>(SeqSet{f.seqs_c[3]});
  const std::string kind1 = kind_key(1), kind0 = kind_key(0);
  struct Case {
    std::string key, value;
    // The first kinds key the chunk may still look at.
    std::string first_key;
  };
  const Case cases[] = {
      // The key is gone (kind 2 has no events): on at kind 3's... the next key, kind 30023 here.
      {kind_key(2), IndexValue{0, 0}.encode(), kind_key(30023)},
      // The key remains but no value is at or after the stored one: the next key.
      {kind0, IndexValue{kNow, kSeqLimit - 1}.encode(), kind1},
      // A value at or after it: that very key.
      {kind0, IndexValue{0, 0}.encode(), kind0},
  };
  for (const Case& c : cases) {
    SweepState state(Stage{Stage::Kind::sweeping_table, std::nullopt, 2, std::pair(c.key, c.value)}, plan, nullptr);
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    must(Sweep::run_chunk(state, *store, w, 1, kNow, removed));
    // One entry examined; the next one saved lies at or after the first key allowed.
    ASSERT_TRUE(state.stage.at.has_value());
    EXPECT_GE(state.stage.at->first, c.first_key);
    EXPECT_EQ(state.examined, 1u);
    w.abort();
  }
}

TEST_F(SweepTest, IdsValuesThatArentEightBytesStayAndShortIndexValuesFailEveryChunk) {
  auto store = open_test_store(dir.sub("db"));
  const Fixture f = populate(*store);
  must(store->memtable().merge_all(*store->envs, store->tables));
  const uint64_t seq = f.seqs_c[0];
  {
    WriteTxn w = must(store->begin_write());
    must(w.txn().put(store->tables.ids, std::string(32, '\x01'), "\x00\x00\x00\x00\x00\x00\x00"s + char(seq) + "x"));
    must(w.txn().put(store->tables.kinds, kind_key(7), "short"));
    must(w.commit());
  }
  const auto plan = std::make_shared<const SeqSet>(SeqSet{seq});
  SweepState state(Stage{Stage::Kind::sweeping_table, std::nullopt, 0, std::nullopt}, plan, nullptr);
  {
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    must(Sweep::run_chunk(state, *store, w, 1'000'000, kNow, removed));
    must(w.commit());
  }
  EXPECT_EQ(state.stage, (Stage{Stage::Kind::sweeping_table, std::nullopt, 1, std::nullopt}));
  auto txn = must(store->begin_read());
  EXPECT_TRUE(must(txn.get(store->tables.ids, std::string(32, '\x01'))).has_value());
  txn = Txn(must(store->begin_read()));

  // kinds holds a 5-byte value: every chunk that reaches it fails, and the
  // stage stays where it was.
  state.stage = Stage{Stage::Kind::sweeping_table, std::nullopt, 2, std::nullopt};
  for (int attempt = 0; attempt < 2; ++attempt) {
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    auto r = Sweep::run_chunk(state, *store, w, 1'000'000, kNow, removed);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, MDB_CORRUPTED);
    EXPECT_EQ(state.stage, (Stage{Stage::Kind::sweeping_table, std::nullopt, 2, std::nullopt}));
    w.abort();
  }
}

TEST_F(SweepTest, AnUndecodableRecordIsNotUndoneButItsEntriesAreSwept) {
  auto store = open_test_store(dir.sub("db"));
  const Fixture f = populate(*store);
  const uint64_t damaged = f.seqs_c[5], gone = f.seqs_c[6];
  {
    WriteTxn w = must(store->begin_write());
    must(w.txn().put(store->tables.events, key_view(native_key(damaged)), "not a record"));
    must(w.commit());
  }
  unlink_event(*store, gone);
  const auto plan = std::make_shared<const SeqSet>(SeqSet{damaged, gone, f.seqs_c[7]});
  hide_plan(*store, plan);
  SweepState state(Stage::undoing_from(std::nullopt), plan, nullptr);
  std::vector<uint64_t> removed;
  sweep_to_the_end(*store, state, 100, &removed);
  EXPECT_TRUE(planned_entries_left(*store, *plan).empty());
  auto txn = must(store->begin_read());
  for (uint64_t s : {damaged, gone, f.seqs_c[7]})
    EXPECT_FALSE(must(txn.get(store->tables.events, key_view(native_key(s)))).has_value()) << s;
}

TEST_F(SweepTest, TheSweepsDeletionsReachTheRepackJournal) {
  auto store = open_test_store(dir.sub("db"));
  const Fixture f = populate(*store);
  must(store->memtable().merge_all(*store->envs, store->tables));
  const std::string path = (dir.path() / "journal").string();
  auto journal = std::make_shared<RepackJournal>(0, ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600), -1);
  store->envs->set_journal(journal);
  const auto plan = std::make_shared<const SeqSet>(SeqSet{f.seqs_c[0], f.seqs_c[1]});
  SweepState state(Stage{Stage::Kind::sweeping_table, std::nullopt, 2, std::nullopt}, plan, nullptr);
  WriteTxn w = must(store->begin_write());
  std::vector<uint64_t> removed;
  must(Sweep::run_chunk(state, *store, w, 1'000'000, kNow, removed));
  const std::string log = w.txn().journal().log->bytes();
  must(w.commit());
  store->envs->set_journal(nullptr);
  // Two kinds values deleted: two delete records naming the kinds table, key and value.
  auto le32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  std::string want;
  for (uint64_t s : {f.seqs_c[0], f.seqs_c[1]})
    want += "\x02"s + le32(store->tables.kinds.dbi) + le32(2) + kind_key(1) + "\x01"s + le32(10) +
            IndexValue{kNow - 10'000 + static_cast<uint32_t>(s == f.seqs_c[0] ? 0 : 1), s}.encode();
  EXPECT_EQ(log, want);
}

// The read-ahead only reads: a sweep with it and one without leave the same
// bytes in every table, as mdb_dump shows them.
TEST_F(SweepTest, ASweepWithReadAheadAndOneWithoutLeaveTheSameDump) {
  const std::string mdb_dump = "/usr/bin/mdb_dump";
  if (!fs::exists(mdb_dump)) {
    if (std::getenv("CI")) FAIL() << "mdb_dump (lmdb-utils) is missing";
    GTEST_SKIP() << "mdb_dump (lmdb-utils) is missing";
  }
  const fs::path seeded = dir.sub("seeded");
  Fixture f;
  {
    auto store = open_test_store(seeded);
    f = populate(*store);
    // Enough entries that the tables split into many ranges.
    std::vector<Bytes> more;
    for (int i = 0; i < 6000; ++i)
      more.push_back(quick_record(i % 2 ? kB : kC, 1, kNow - 9000 + i % 500, {{"t", "m" + std::to_string(i % 300)}},
                                  "more " + std::to_string(i)));
    auto seqs = store_records(*store, more, kNow);
    f.seqs_c.insert(f.seqs_c.end(), seqs.begin(), seqs.end());
    must(store->memtable().merge_all(*store->envs, store->tables));
  }
  for (const char* copy : {"with", "without"})
    fs::copy(seeded, dir.path() / copy, fs::copy_options::recursive);
  for (const char* copy : {"with", "without"}) {
    auto store = open_test_store(dir.path() / copy);
    auto plan = plan_of(f);
    SeqSet bigger = *plan;
    for (size_t i = 0; i < f.seqs_c.size(); i += 2) bigger.insert(f.seqs_c[i]);
    plan = std::make_shared<const SeqSet>(std::move(bigger));
    hide_plan(*store, plan);
    SweepState state(Stage::undoing_from(std::nullopt), plan, std::string(copy) == "with" ? store : nullptr);
    sweep_to_the_end(*store, state, 300);
  }
  auto dump = [&](const fs::path& env) {
    std::string cmd = mdb_dump + " -a " + env.string(), out;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << cmd;
    return out;
  };
  for (const char* env : {"", "bodies"}) {
    const std::string with = dump(dir.path() / "with" / env), without = dump(dir.path() / "without" / env);
    EXPECT_GT(with.size(), 1000u);
    EXPECT_TRUE(with == without) << "the dumps of " << env << " differ";
  }
}

}  // namespace
}  // namespace kavro
