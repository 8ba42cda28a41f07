// Replaying a repack's journal into a copy: each operation, the records a
// replay must refuse, a failed journal, replays that pick up where the last
// one stopped, and the journal of a real store's writes (its records writer's
// bodies transactions included) making a copy equal to its source.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lmdb/lmdb.h"
#include "store/expiry.h"
#include "store/store.h"
#include "support/env_dump.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using namespace std::string_literals;
constexpr uint64_t kMap = uint64_t{64} << 20;

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A copy environment with a plain table and a duplicate-sorted one, and a
// journal file whose raw bytes a case writes.
struct Replay {
  ScratchDir dir;
  std::shared_ptr<Environments> copy = must(Environments::open(dir.sub("copy").string(), kMap));
  Table plain = must(copy->open_table(0, "plain", kSpecPlain));
  Table dups = must(copy->open_table(0, "dups", kSpecDupSort));
  std::string path = (dir.path() / "journal").string();

  Replay() {
    auto w = must(copy->begin(0, 0));
    for (const char* v : {"a", "b", "c"}) EXPECT_TRUE(*w.put(dups, "k", v));
    EXPECT_TRUE(*w.put(plain, "p", "old"));
    EXPECT_TRUE(Txn::commit(std::move(w)).ok());
  }

  // A journal holding exactly `bytes`, its written length `length` (all of them by default).
  std::shared_ptr<RepackJournal> journal(const std::string& bytes, std::optional<uint64_t> length = {},
                                         uint64_t env = 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return std::make_shared<RepackJournal>(env, fd, ::fcntl(fd, F_DUPFD_CLOEXEC, 3), length.value_or(bytes.size()));
  }
  std::vector<test::EnvEntry> state() { return test::dump_env(*copy, 0); }
};

std::string record(const std::string& ops) { return le64(ops.size()) + ops; }

TEST(JournalReplay, EachOperationAndEachRefusal) {
  const std::string put_p = "\x01"s + le32(2) + le32(1) + "p" + le32(3) + "new";
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<uint64_t> length;  // written length; none: all the bytes
    int code;                        // 0: applied
    std::vector<test::EnvEntry> after;
  };
  // dbi 2 is "plain", 3 is "dups" (the first two are LMDB's own).
  const std::vector<test::EnvEntry> untouched = {
      {"plain", "p", "old"}, {"dups", "k", "a"}, {"dups", "k", "b"}, {"dups", "k", "c"}};
  const std::vector<Case> cases = {
      {"put replaces", record(put_p), {}, 0,
       {{"plain", "p", "new"}, {"dups", "k", "a"}, {"dups", "k", "b"}, {"dups", "k", "c"}}},
      {"put adds a duplicate", record("\x01"s + le32(3) + le32(1) + "k" + le32(2) + "bb"), {}, 0,
       {{"plain", "p", "old"}, {"dups", "k", "a"}, {"dups", "k", "b"}, {"dups", "k", "bb"}, {"dups", "k", "c"}}},
      {"delete key", record("\x02"s + le32(3) + le32(1) + "k" + "\x00"s), {}, 0,
       {{"plain", "p", "old"}, {"dups", "", "<empty>"}}},
      {"delete value", record("\x02"s + le32(3) + le32(1) + "k" + "\x01"s + le32(1) + "b"), {}, 0,
       {{"plain", "p", "old"}, {"dups", "k", "a"}, {"dups", "k", "c"}}},
      {"delete of what isn't there", record("\x02"s + le32(2) + le32(2) + "no" + "\x00"s), {}, 0, untouched},
      {"clear keeps the table", record("\x03"s + le32(3)), {}, 0, {{"plain", "p", "old"}, {"dups", "", "<empty>"}}},
      {"two records in order", record(put_p) + record("\x02"s + le32(2) + le32(1) + "p" + "\x00"s), {}, 0,
       {{"plain", "", "<empty>"}, {"dups", "k", "a"}, {"dups", "k", "b"}, {"dups", "k", "c"}}},
      {"record past the written length", record(put_p), 8 + put_p.size() - 1, MDB_CORRUPTED, untouched},
      {"length cut short", record(put_p).substr(0, 5), {}, MDB_CORRUPTED, untouched},
      {"operation cut short", record(put_p.substr(0, put_p.size() - 2)), {}, MDB_CORRUPTED, untouched},
      {"table number cut short", record("\x03"s + "\x03\x00"s), {}, MDB_CORRUPTED, untouched},
      {"has-value byte other than 0 or 1", record("\x02"s + le32(3) + le32(1) + "k" + "\x02"s), {}, MDB_CORRUPTED,
       untouched},
      // Nothing of a refused record stays, though its put came first.
      {"bad op byte", record(put_p + "\x04"s + le32(2)), {}, MDB_CORRUPTED, untouched},
      {"op byte 0", record("\x00"s + le32(2)), {}, MDB_CORRUPTED, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Replay r;
    auto j = r.journal(c.bytes, c.length);
    // Under the journal's lock or not, alike.
    auto got = RepackJournal::replay(*r.copy, *j, 0, (&c - cases.data()) % 2 == 1);
    if (c.code == 0) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.bytes.size());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().code, c.code);
    }
    EXPECT_EQ(r.state(), c.after);
  }
}

TEST(JournalReplay, GoesOnFromTheOffsetItReturned) {
  Replay r;
  const std::string first = record("\x01"s + le32(2) + le32(1) + "x" + le32(1) + "1");
  const std::string second = record("\x01"s + le32(2) + le32(1) + "y" + le32(1) + "2");
  auto j = r.journal(first + second, first.size());
  EXPECT_EQ(*RepackJournal::replay(*r.copy, *j, 0, false), first.size());
  // Nothing new: the same offset, nothing applied twice.
  EXPECT_EQ(*RepackJournal::replay(*r.copy, *j, first.size(), true), first.size());
  // The second record's append, as a commit makes it.
  auto k = r.journal(first + second);
  EXPECT_EQ(*RepackJournal::replay(*r.copy, *k, first.size(), false), first.size() + second.size());
  auto state = r.state();
  EXPECT_EQ(std::count(state.begin(), state.end(), test::EnvEntry{"plain", "x", "1"}), 1);
  EXPECT_EQ(std::count(state.begin(), state.end(), test::EnvEntry{"plain", "y", "2"}), 1);
}

TEST(JournalReplay, FailedJournalIsEio) {
  ScratchDir dir;
  auto envs = must(Environments::open(dir.sub("main").string(), kMap));
  Table t = must(envs->open_table(0, "t", kSpecPlain));
  Replay r;
  auto j = r.journal("");
  envs->set_journal(j);
  {
    test::FailAt fail("journal.append", {2});
    for (int i = 0; i < 3; ++i) {
      auto w = must(envs->begin_write());
      ASSERT_TRUE(*w.put(t, "k" + std::to_string(i), "v"));
      // The commit stands whatever became of its journal record.
      ASSERT_TRUE(Txn::commit(std::move(w)).ok());
    }
  }
  EXPECT_TRUE(j->failed());
  auto got = RepackJournal::replay(*r.copy, *j, 0, false);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code, EIO);
  EXPECT_EQ(RepackJournal::replay(*r.copy, *j, 0, true).error().code, EIO);
}

// The copy a repack makes: the same tables opened in the same order, filled
// from the source as it stands.
std::shared_ptr<Environments> copy_of(Environments& source, uint64_t index, const std::string& dir) {
  auto copy = must(Environments::open(dir, kTestMapSize));
  std::vector<Table> tables;
  for (const OpenedTable& t : source.tables(index)) {
    tables.push_back(must(copy->open_table(0, t.name, t.spec())));
    EXPECT_EQ(tables.back().dbi, t.dbi) << t.name;
  }
  auto src = must(source.begin(MDB_RDONLY, index));
  auto w = must(copy->begin(0, 0));
  for (const Table& c : tables) {
    auto cur = must(src.open_cursor(Table{index, c.dbi}));
    for (auto at = cur.first(); at && *at; at = cur.next()) EXPECT_TRUE(*w.put(c, (*at)->key, (*at)->value));
  }
  EXPECT_TRUE(Txn::commit(std::move(w)).ok());
  return copy;
}

TEST(JournalReplay, AStoresWritesMakeTheCopyEqualToItsSource) {
  for (uint64_t index : {uint64_t{0}, uint64_t{1}}) {
    SCOPED_TRACE(index == 0 ? "main" : "bodies");
    ScratchDir dir;
    auto store = open_test_store(dir.sub("db"));
    const std::string pk = std::string(63, 'a') + "1";
    store_records(*store, {quick_record(pk, 1, 1000, {}, "before")}, 2000);
    auto copy = copy_of(*store->envs, index, dir.sub("copy").string());

    Replay r;  // only for its journal file
    auto journal = r.journal("", std::nullopt, index);
    store->envs->set_journal(journal);
    std::vector<uint64_t> seqs;
    // Batches through the records writer, replaceable versions that relink
    // and unindex, a removal, and memtable merges into LMDB.
    for (int b = 0; b < 5; ++b) {
      WriteTxn w = must(store->begin_batch_txn());
      std::vector<uint64_t> removed;
      for (int i = 0; i < 20; ++i) {
        InsertOutcome o = store->insert(
            w, quick_record(pk, i % 2 ? 1 : 0, 1001 + b * 20 + i, {{"t", "x" + std::to_string(i % 3)}}, "e"),
            nullptr, 3000, removed);
        if (o.code == InsertOutcome::stored && i % 2) seqs.push_back(o.seq);
      }
      ASSERT_TRUE(w.commit().ok());
      ASSERT_TRUE(store->memtable().merge_all(*store->envs, store->tables).ok());
    }
    unlink_event(*store, seqs.front());
    ASSERT_TRUE(remove_records_turn(*store).ok());
    store->envs->stop_journal();

    ASSERT_FALSE(journal->failed());
    EXPECT_GT(journal->written_length(), 0u);
    auto end = RepackJournal::replay(*copy, *journal, 0, true);
    ASSERT_TRUE(end.ok()) << end.error().message();
    EXPECT_EQ(*end, journal->written_length());
    EXPECT_EQ(test::dump_env(*copy, 0), test::dump_env(*store->envs, index));
    EXPECT_STORE_OK(*store);
  }
}

}  // namespace
}  // namespace kavro
