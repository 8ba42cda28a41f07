/*
 * Exercises the LMDB layer against real environments in scratch directories: opening and tables,
 * transactions over two environments, the change log, and the thread that writes deferred records.
 * Most tests start from open_db, which gives "main" as environment 0 and "bodies" as environment
 * 1, write through a Txn, commit it by move, and check the outcome with read, which begins a
 * transaction of its own. A commit stores "bodies" before "main", and many tests rest on that
 * order: a failure may leave records without an index entry, but no index entry without its
 * record. Failures are provoked for real, by maps of a few pages or a descriptor that can't be
 * written.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lmdb/lmdb.h"
#include "lmdb/records_writer.h"

#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using TempDir = ScratchDir;

// 64 MiB, or 67,108,864 bytes. FindsTheDataFileMapping expects a mapping of exactly this length,
// so a new value should stay a multiple of the page size.
constexpr uint64_t kMap = 64ull << 20;

// "main" and "bodies" with a plain table in each.
struct Db {
  std::shared_ptr<Environments> envs;
  // main_t belongs to environment 0 and takes text keys; bodies_t belongs to environment 1 and has
  // integer keys, so its keys must come from u64key.
  Table main_t, bodies_t;
};

// The map sizes are parameters so that a test can make just one of the two environments small
// enough to fill. Calling it again on the same directory opens what is already there.
Db open_db(const TempDir& dir, uint64_t main_map = kMap, uint64_t bodies_map = kMap) {
  Db db;
  auto envs = Environments::open(dir.sub("main").string(), main_map);
  EXPECT_TRUE(envs.ok());
  db.envs = *envs;
  auto b = db.envs->add_bodies(dir.sub("bodies").string(), bodies_map);
  EXPECT_TRUE(b.ok());
  EXPECT_EQ(*b, 1u);
  db.main_t = *db.envs->open_table(0, "m", kSpecPlain);
  db.bodies_t = *db.envs->open_table(1, "events", kSpecIntegerKey);
  return db;
}

// Begins its own read transaction, so it sees committed data only, even while the caller has a
// write transaction open. The value is copied into a string because LMDB's view of it ends with
// the transaction. A missing key gives nullopt.
std::optional<std::string> read(Environments& envs, Table t, std::string_view key) {
  auto txn = envs.begin(MDB_RDONLY);
  EXPECT_TRUE(txn.ok());
  auto v = txn->get(t, key);
  EXPECT_TRUE(v.ok());
  if (!*v) return std::nullopt;
  return std::string(**v);
}

// The 8 bytes in the machine's own order, as LMDB's integer keys require; the table then sorts
// them as numbers.
std::string u64key(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// ---- errors ----

TEST(LmdbError, ShowsLmdbText) {
  // LMDB's own codes are negative and system errors are positive errno values; both must come out
  // with the same prefix.
  EXPECT_EQ(LmdbError{MDB_NOTFOUND}.message(), "LMDB: "s + mdb_strerror(MDB_NOTFOUND));
  EXPECT_EQ(LmdbError{ENOENT}.message(), "LMDB: "s + std::strerror(ENOENT));
  // Our own code for the MDB_MULTIPLE count mismatch, which 0.9.24 lacks.
  EXPECT_EQ(LmdbError{kMdbMultipleMismatch}.message(), "LMDB: MDB_PROBLEM: Unexpected problem - txn should abort");
  Error e = LmdbError{MDB_MAP_FULL};
  EXPECT_EQ(e.message(), "LMDB: "s + mdb_strerror(MDB_MAP_FULL));
}

// ---- environments and tables ----

TEST(Environments, PathWithNulFailsBeforeLmdb) {
  TempDir dir;
  std::string p = dir.sub("x").string();
  // The s suffix keeps the NUL inside the string. A C string made from this path would end at the
  // NUL and name p itself, so the missing data.mdb in p shows that no shortened path reached LMDB.
  auto r = Environments::open(p + "\0y"s, kMap);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, EINVAL);
  EXPECT_FALSE(fs::exists(fs::path(p) / "data.mdb"));
}

TEST(Environments, ThirdEnvironmentIsABrokenInvariant) {
  TempDir dir;
  Db db = open_db(dir);
  // The death test runs the call in a child process, so db here is unchanged. The third
  // environment ends the process instead of returning an error.
  EXPECT_DEATH((void)db.envs->add_bodies(dir.sub("third").string(), kMap), "too many environments");
}

TEST(Environments, KeysAreLimitedTo511Bytes) {
  TempDir dir;
  Db db = open_db(dir);
  // 511 is LMDB's default limit, fixed when the library is built; a library built with another
  // limit fails here.
  EXPECT_EQ(mdb_env_get_maxkeysize((*db.envs->load_list())[0]->handle()), 511);
}

TEST(Environments, SameTableTwiceIsListedOnce) {
  TempDir dir;
  Db db = open_db(dir);
  auto a = db.envs->open_table(0, "idx", kSpecIndex);
  auto b = db.envs->open_table(0, "idx", kSpecIndex);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  auto tables = (*db.envs->load_list())[0]->tables();
  int n = 0;
  for (const auto& t : tables)
    if (t.name == "idx") {
      ++n;
      // With dupfixed, all the values under one key must have the same size, which is why the
      // index values in these tests are all two bytes long, such as "v1" and "v2".
      EXPECT_TRUE(t.dupsort && t.dupfixed && !t.integerkey);
    }
  EXPECT_EQ(n, 1);
}

TEST(Environments, ReadOnlyHolderDoesNotCreateTables) {
  TempDir dir;
  { Db db = open_db(dir); }
  // The writable holder was closed by the scope above: LMDB doesn't allow one process to have the
  // same environment open twice.
  auto ro = Environments::open_read_only(dir.sub("main").string(), kMap);
  ASSERT_TRUE(ro.ok());
  auto missing = (*ro)->open_table(0, "absent", kSpecPlain);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, MDB_NOTFOUND);
  EXPECT_TRUE((*ro)->open_table(0, "m", kSpecPlain).ok());
  // Closes the read-only holder, for the same reason, before the path is opened for writing.
  ro->reset();
  // Still absent for a writable holder's reader, then created by a writable open.
  auto rw = Environments::open(dir.sub("main").string(), kMap);
  ASSERT_TRUE(rw.ok());
  EXPECT_TRUE((*rw)->open_table(0, "absent", kSpecPlain).ok());
}

TEST(Environments, FindsTheDataFileMapping) {
  struct Case {
    const char* name;
    std::string maps;
    // Empty where find_mapping must give no answer: no line, or more than one, agrees on inode,
    // zero offset and length. In the first case 0x7f0000002000 - 0x7f0000000000 = 0x2000, so it
    // matches; the "length" case spans 0x3000 and doesn't.
    std::optional<uintptr_t> start;
  };
  // inode 77, length 0x2000
  const Case cases[] = {
      {"one match", "7f0000000000-7f0000002000 r--s 00000000 fd:01 77 /d/data.mdb\n", 0x7f0000000000},
      {"two matches", "7f0000000000-7f0000002000 r--s 00000000 fd:01 77 /d/data.mdb\n"
                      "7f1000000000-7f1000002000 r--s 00000000 fd:01 77 /d/data.mdb\n",
       std::nullopt},
      {"other inode", "7f0000000000-7f0000002000 r--s 00000000 fd:01 78 /d/data.mdb\n", std::nullopt},
      {"offset", "7f0000000000-7f0000002000 r--s 00001000 fd:01 77 /d/data.mdb\n", std::nullopt},
      {"length", "7f0000000000-7f0000003000 r--s 00000000 fd:01 77 /d/data.mdb\n", std::nullopt},
      {"among others", "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/x\n"
                       "7f0000000000-7f0000002000 r--s 00000000 fd:01 77 /d/data.mdb\n"
                       "7ffd000-7ffe000 rw-p 00000000 00:00 0 [stack]",
       0x7f0000000000},
  };
  for (const auto& c : cases) {
    auto r = find_mapping(c.maps, 77, 0x2000);
    EXPECT_EQ(r.has_value(), c.start.has_value()) << c.name;
    if (r && c.start) {
      EXPECT_EQ(r->start, *c.start) << c.name;
      EXPECT_EQ(r->length, 0x2000u) << c.name;
    }
  }
  TempDir dir;
  Db db = open_db(dir);
  // The same search on a live environment: the range is as long as the whole map, not as the data
  // file, which is far smaller at this point.
  const auto& range = (*db.envs->load_list())[0]->mapping_range();
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->length, kMap);
}

// Crash recovery reads LMDB's meta pages directly: the magic at byte 16 and the
// transaction id at byte 144 of each of the first two pages.
TEST(Environments, MetaPageLayout) {
  TempDir dir;
  Db db = open_db(dir);
  // Several commits, so that both meta pages have been written by a transaction: LMDB uses the two
  // in turn.
  for (int i = 0; i < 3; ++i) {
    auto w = db.envs->begin_write();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->put(db.main_t, "k" + std::to_string(i), "v").ok());
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
  }
  MDB_env* env = (*db.envs->load_list())[0]->handle();
  MDB_envinfo info;
  ASSERT_EQ(mdb_env_info(env, &info), 0);
  long page = sysconf(_SC_PAGESIZE);
  std::ifstream f(dir.path() / "main" / "data.mdb", std::ios::binary);
  std::string pages(2 * page, '\0');
  ASSERT_TRUE(f.read(pages.data(), pages.size()));
  int matches = 0;
  for (int p = 0; p < 2; ++p) {
    uint32_t magic;
    uint64_t txnid;
    std::memcpy(&magic, pages.data() + p * page + 16, 4);
    // On a 64-bit build the offset adds up as 16 bytes of page header, 8 of magic and version, 8
    // of address, 8 of map size, two table records of 48 and 8 of last page number: 16 + 8 + 8 + 8
    // + 96 + 8 = 144.
    std::memcpy(&txnid, pages.data() + p * page + 144, 8);
    EXPECT_EQ(magic, 0xBEEFC0DEu) << "page " << p;
    if (txnid == info.me_last_txnid) ++matches;
  }
  // The page not written by the last commit still holds the id before it, so exactly one page may
  // match. Two matches would mean that the offset points at something other than the id.
  EXPECT_EQ(matches, 1);
  EXPECT_GE(info.me_last_txnid, 3u);
}

// ---- transactions ----

TEST(Txn, ReadsOwnWritesAndAbortedWritesVanish) {
  TempDir dir;
  Db db = open_db(dir);
  {
    auto w = db.envs->begin_write();
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(*w->put(db.main_t, "a", "1"));
    ASSERT_TRUE(*w->put(db.bodies_t, u64key(1), "body"));
    // The first star opens the result of the call, the second the optional value inside it. For
    // put and del one star is enough: it gives the bool that says whether anything was stored or
    // deleted.
    EXPECT_EQ(**w->get(db.main_t, "a"), "1");
    EXPECT_EQ(**w->get(db.bodies_t, u64key(1)), "body");
    // A reader doesn't see what isn't committed.
    EXPECT_FALSE(read(*db.envs, db.main_t, "a"));
  }  // dropped: aborted
  // Leaving the scope without a commit must undo the writes in both environments, not just in
  // "main".
  EXPECT_FALSE(read(*db.envs, db.main_t, "a"));
  EXPECT_FALSE(read(*db.envs, db.bodies_t, u64key(1)));

  auto w = db.envs->begin_write();
  ASSERT_TRUE(*w->put(db.main_t, "a", "1"));
  ASSERT_TRUE(*w->put(db.bodies_t, u64key(1), "body"));
  ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
  EXPECT_EQ(read(*db.envs, db.main_t, "a"), "1");
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(1)), "body");
}

TEST(Txn, NotFoundIsNoneOrFalse) {
  TempDir dir;
  Db db = open_db(dir);
  Table idx = *db.envs->open_table(0, "idx", kSpecIndex);
  auto w = db.envs->begin_write();
  ASSERT_TRUE(w.ok());
  auto g = w->get(db.main_t, "missing");
  ASSERT_TRUE(g.ok());
  // A missing key is a successful call with an empty value, so callers must test both levels: ok()
  // for the call and has_value() for the key.
  EXPECT_FALSE(g->has_value());
  auto d = w->del(db.main_t, "missing");
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(*d);

  // With MDB_NODUPDATA a pair that is already there comes back as false, not as an error; a new
  // value under the same key is still stored.
  EXPECT_TRUE(*w->put(idx, "k", "v1", MDB_NODUPDATA));
  EXPECT_FALSE(*w->put(idx, "k", "v1", MDB_NODUPDATA));
  EXPECT_TRUE(*w->put(idx, "k", "v2", MDB_NODUPDATA));
  // True although "v0" was never stored: the lookup accepts the first value at or after the one
  // given. With v1 and v2 stored, "v0" lands on v1 and "v2" on itself, while "v3" is past the end
  // and gives false.
  EXPECT_TRUE(*w->find_duplicate(idx, "k", "v0"));
  EXPECT_TRUE(*w->find_duplicate(idx, "k", "v2"));
  EXPECT_FALSE(*w->find_duplicate(idx, "k", "v3"));
  // One duplicate by key and value; the other stays.
  EXPECT_TRUE(*w->del(idx, "k", "v1"s));
  EXPECT_FALSE(*w->del(idx, "k", "v1"s));
  EXPECT_EQ(**w->get(idx, "k"), "v2");

  EXPECT_TRUE(*w->put(db.bodies_t, u64key(5), "x", MDB_APPEND));
  // MDB_APPEND takes only keys above the last one. After 5, key 3 is refused with false and the
  // transaction stays usable, so the plain put below can store it.
  EXPECT_FALSE(*w->put(db.bodies_t, u64key(3), "x", MDB_APPEND));
  EXPECT_TRUE(*w->put(db.bodies_t, u64key(3), "x", 0));

  ASSERT_TRUE(w->clear_table(idx).ok());
  EXPECT_FALSE(w->get(idx, "k")->has_value());
  ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
}

TEST(Txn, CursorMoves) {
  TempDir dir;
  Db db = open_db(dir);
  auto w = db.envs->begin_write();
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(*w->put(db.main_t, k, std::string(k) + "!"));
  auto c = w->open_cursor(db.main_t);
  ASSERT_TRUE(c.ok());
  auto last = c->last();
  ASSERT_TRUE(last.ok() && last->has_value());
  EXPECT_EQ((*last)->key, "c");
  auto prev = c->prev();
  EXPECT_EQ((*prev)->value, "b!");
  auto missing = c->set_key("bb");
  ASSERT_TRUE(missing.ok());
  // set_key wants the exact key: "bb" sorts between "b" and "c", yet the cursor doesn't settle for
  // "c".
  EXPECT_FALSE(missing->has_value());
  auto found = c->set_key("a");
  EXPECT_EQ((*found)->value, "a!");
}

TEST(Txn, TableOfAnEnvironmentNotBegunIsABrokenInvariant) {
  TempDir dir;
  Db db = open_db(dir);
  // The second argument limits the transaction to environment 0, so a table of "bodies" has no
  // transaction to be read in.
  auto r = db.envs->begin(MDB_RDONLY, 0);
  ASSERT_TRUE(r.ok());
  EXPECT_DEATH((void)r->get(db.bodies_t, u64key(1)), "a table of an environment the transaction isn't in");
}

// A map a few pages big fills up for real.
LmdbError fill_until_full(Txn& w, Table t) {
  std::string big(3000, 'x');
  // The loop ends only when a put fails, so the table must be in an environment with a small map.
  // Keys start at 1000, clear of the small keys the tests store themselves, and 1000 is the one to
  // look for afterwards.
  for (uint64_t i = 0;; ++i) {
    auto r = w.put(t, u64key(i + 1000), big);
    if (!r) return r.error();
  }
}

TEST(Txn, FailedBodiesCommitLeavesMainUntouched) {
  TempDir dir;
  long page = sysconf(_SC_PAGESIZE);
  // With pages of 4096 bytes the map holds 32,768 bytes, so the 11th value of 3000 bytes (33,000
  // in all) can't fit, and LMDB's own pages make it fail sooner.
  Db db = open_db(dir, kMap, 8 * page);
  auto w = db.envs->begin_write();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(*w->put(db.main_t, "index", "entry"));
  EXPECT_EQ(fill_until_full(*w, db.bodies_t).code, MDB_MAP_FULL);
  // The histogram is shared by the whole process and other tests commit too, so only the
  // difference is checked.
  uint64_t before = commit_seconds().count.load();
  auto st = Txn::commit(std::move(*w));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(commit_seconds().count.load(), before + 1);  // a failed commit is timed too
  // The put into "main" succeeded, but "bodies" commits first and its failure must keep "main"
  // from committing.
  EXPECT_FALSE(read(*db.envs, db.main_t, "index"));
  EXPECT_FALSE(read(*db.envs, db.bodies_t, u64key(1000)));
}

TEST(Txn, FailedMainCommitKeepsBodiesCommittedFirst) {
  TempDir dir;
  long page = sysconf(_SC_PAGESIZE);
  // The sizes are the other way round from the test above: now "main" fills up, after "bodies" has
  // had its turn to commit.
  Db db = open_db(dir, 8 * page, kMap);
  auto w = db.envs->begin_write();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(*w->put(db.bodies_t, u64key(1), "record"));
  EXPECT_EQ(fill_until_full(*w, db.main_t).code, MDB_MAP_FULL);
  ASSERT_FALSE(Txn::commit(std::move(*w)).ok());
  // Records no index refers to: opening the store removes them.
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(1)), "record");
  EXPECT_FALSE(read(*db.envs, db.main_t, u64key(1000)));
}

TEST(Txn, SwappedEnvironmentLivesOnInOlderTransactions) {
  TempDir dir;
  Db db = open_db(dir);
  {
    auto w = db.envs->begin_write();
    ASSERT_TRUE(*w->put(db.main_t, "k", "old"));
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
  }
  // A copy of "main", as a repack would make it.
  auto copy = Environments::open(dir.sub("copy").string(), kMap);
  ASSERT_TRUE(copy.ok());
  Table copy_t = *(*copy)->open_table(0, "m", kSpecPlain);
  // After the swap, db.main_t is used on the copy. That works only if the table has the same
  // handle number in both environments.
  ASSERT_EQ(copy_t.dbi, db.main_t.dbi);
  {
    auto w = (*copy)->begin_write();
    ASSERT_TRUE(*w->put(copy_t, "k", "new"));
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
  }
  // Begun before the swap, so it must keep the old environment alive and go on reading "old" from
  // it.
  auto old_reader = db.envs->begin(MDB_RDONLY);
  ASSERT_TRUE(old_reader.ok());
  std::weak_ptr<Env> old_env = (*db.envs->load_list())[0];
  // The swap changes a copy of the list and publishes that. Changing the published list in place
  // would pull the environment from under transactions that hold it.
  auto list = std::make_shared<EnvList>(*db.envs->load_list());
  (*list)[0] = (*(*copy)->load_list())[0];
  db.envs->publish_list(list);
  copy->reset();

  EXPECT_EQ(**old_reader->get(db.main_t, "k"), "old");
  EXPECT_EQ(read(*db.envs, db.main_t, "k"), "new");
  auto w = db.envs->begin_write();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->envs(), db.envs->load_list());
  // Assigning an error result destroys the Txn held before, which aborts it. After this the old
  // reader is the old environment's last owner, as the two checks on old_env show.
  w = LmdbResult<Txn>(LmdbError{0});  // drop the writer
  EXPECT_FALSE(old_env.expired());
  old_reader = LmdbResult<Txn>(LmdbError{0});
  EXPECT_TRUE(old_env.expired());
}

TEST(Txn, SlowCommitLinesAreOneAMinute) {
  using namespace std::chrono_literals;
  // Far from any real commit's clock reading.
  auto t0 = std::chrono::steady_clock::now() + 1000h;
  EXPECT_FALSE(note_slow_commit(999ms, t0));
  EXPECT_TRUE(note_slow_commit(1s, t0));
  EXPECT_FALSE(note_slow_commit(5s, t0 + 30s));
  EXPECT_FALSE(note_slow_commit(5s, t0 + 59s));
  // The minute runs from the last accepted line, not from the last slow commit: accepted at 0 s,
  // refused at 30 s and 59 s, accepted again at 60 s. The 999 ms call is below the 1 s threshold
  // and doesn't start a minute.
  EXPECT_TRUE(note_slow_commit(2s, t0 + 60s));
}

TEST(Txn, CommitHistogramBuckets) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::nanoseconds d;
    size_t bucket;
  };
  // Upper bounds are inclusive: 1 ms falls in bucket 0 and 1001 us in bucket 1; 60 s is still in
  // bucket 11 and 61 s goes to 12, the last. An observation counts in one bucket only, so the
  // buckets are not cumulative.
  const Case cases[] = {{0ns, 0}, {1ms, 0}, {1001us, 1}, {2500us, 1}, {250ms, 7},
                        {999ms, 8}, {60s, 11}, {61s, 12}};
  for (const auto& c : cases) {
    CommitHistogram h;
    h.observe(c.d);
    for (size_t i = 0; i < 13; ++i) EXPECT_EQ(h.buckets[i].load(), i == c.bucket ? 1u : 0u) << c.d.count();
    EXPECT_EQ(h.count.load(), 1u);
    EXPECT_EQ(h.sum_micros.load(), static_cast<uint64_t>(c.d.count() / 1000));
  }
}

// ---- change log ----

TEST(ChangeLog, ByteFormat) {
  ChangeLog log;
  log.push_put(7, "ab", "xyz");
  log.push_delete(7, "ab", std::nullopt);
  log.push_delete(0x01020304, "k", "v"s);
  log.push_clear(9);
  // An op byte (1 put, 2 delete, 3 clear), then the table as 4 bytes, low byte first: 0x01020304
  // becomes 04 03 02 01. Keys and values follow a 4-byte length. A delete has one more byte after
  // the key, 1 if a value follows and 0 if not. The final s applies to the whole joined literal
  // and keeps its zero bytes.
  const std::string want =
      "\x01" "\x07\0\0\0" "\x02\0\0\0" "ab" "\x03\0\0\0" "xyz"
      "\x02" "\x07\0\0\0" "\x02\0\0\0" "ab" "\x00"
      "\x02" "\x04\x03\x02\x01" "\x01\0\0\0" "k" "\x01" "\x01\0\0\0" "v"
      "\x03" "\x09\0\0\0"s;
  EXPECT_EQ(log.bytes(), want);
}

struct JournalFile {
  std::string path;
  std::shared_ptr<RepackJournal> journal;
  std::string contents() const { return test::read_bytes(path); }
};

// env is the number of the environment whose changes are journalled. The file is opened twice, so
// the writing and the reading descriptor have separate file positions.
JournalFile make_journal(const TempDir& dir, uint64_t env) {
  JournalFile j;
  j.path = (dir.path() / "journal").string();
  int w = ::open(j.path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
  int r = ::open(j.path.c_str(), O_RDONLY);
  j.journal = std::make_shared<RepackJournal>(env, w, r);
  return j;
}

// The length that precedes a transaction's ops in the journal, low byte first: 300 is 0x12C and
// gives 2C 01 and six zero bytes.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

TEST(ChangeLog, CommitJournalsEveryChangeOfTheJournalledEnvironment) {
  TempDir dir;
  Db db = open_db(dir);
  Table idx = *db.envs->open_table(0, "idx", kSpecIndex);
  {
    auto w = db.envs->begin_write();
    ASSERT_TRUE(*w->put(idx, "k", "v1"));
    ASSERT_TRUE(*w->put(db.main_t, "gone", "x"));
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
  }
  // No journal: no change log.
  EXPECT_FALSE(db.envs->begin_write()->journal().log.has_value());

  JournalFile jf = make_journal(dir, 0);
  // Set before the transaction begins, since begin_write decides whether there is a change log.
  // The two puts committed above are therefore not in the journal.
  db.envs->set_journal(jf.journal);
  auto w = db.envs->begin_write();
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(*w->put(db.main_t, "a", "1"));
  EXPECT_FALSE(*w->put(idx, "k", "v1", MDB_NODUPDATA));  // not inserted: nothing recorded
  EXPECT_FALSE(*w->del(db.main_t, "absent"));            // nothing deleted: nothing recorded
  ASSERT_TRUE(*w->put(db.bodies_t, u64key(1), "other env"));
  ASSERT_TRUE(*w->del(idx, "k", "v1"s));
  ASSERT_TRUE(*w->del(db.main_t, "gone"));
  ASSERT_TRUE(w->clear_table(idx).ok());
  ASSERT_TRUE(Txn::commit(std::move(*w)).ok());

  auto d = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const std::string ops = "\x01"s + d(db.main_t.dbi) + d(1) + "a" + d(1) + "1" +
                          "\x02"s + d(idx.dbi) + d(1) + "k" + "\x01"s + d(2) + "v1" +
                          "\x02"s + d(db.main_t.dbi) + d(4) + "gone" + "\x00"s +
                          "\x03"s + d(idx.dbi);
  // One commit is one block. The ops take 15 + 17 + 14 + 5 = 51 bytes, in the order they were
  // made, so the file holds 8 + 51 = 59. The put into "bodies" is absent because the journal is
  // for environment 0.
  EXPECT_EQ(jf.contents(), le64(ops.size()) + ops);

  // A transaction that writes only the other environment appends nothing.
  auto o = db.envs->begin_write();
  ASSERT_TRUE(*o->put(db.bodies_t, u64key(2), "b"));
  ASSERT_TRUE(Txn::commit(std::move(*o)).ok());
  // The methods ending in _locked expect the caller to hold this lock.
  std::lock_guard lock(jf.journal->lock());
  EXPECT_EQ(jf.journal->write_pos_locked(), 8 + ops.size());
  EXPECT_EQ(jf.contents().size(), 8 + ops.size());
}

TEST(ChangeLog, CursorDeletionsAreJournalledWithTheirKeyAndValue) {
  TempDir dir;
  Db db = open_db(dir);
  Table idx = *db.envs->open_table(0, "idx", kSpecIndex);
  {
    auto w = db.envs->begin_write();
    for (const char* v : {"v1", "v2", "v3"}) ASSERT_TRUE(*w->put(idx, "k", v));
    ASSERT_TRUE(*w->put(db.main_t, "plain", "p"));
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
  }
  JournalFile jf = make_journal(dir, 0);
  db.envs->set_journal(jf.journal);
  auto w = db.envs->begin_write();
  ASSERT_TRUE(w.ok());
  {
    // The cursors live in an inner scope so that they close before the commit: LMDB frees the open
    // cursors of a write transaction when it ends.
    auto c = w->open_cursor(idx);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c->get(MDB_GET_BOTH, "k", "v2")->has_value());
    // The deletion goes through the transaction, not the cursor alone, so that it reaches the
    // change log.
    ASSERT_TRUE(w->delete_current(idx, *c).ok());
    auto p = w->open_cursor(db.main_t);
    ASSERT_TRUE(p->first()->has_value());
    ASSERT_TRUE(w->delete_current(db.main_t, *p).ok());
  }
  ASSERT_TRUE(Txn::commit(std::move(*w)).ok());

  auto d = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  // Both deletions carry their value, even the one from the plain table. A del by key, as in the
  // test before, writes 0 there and no value.
  const std::string ops = "\x02"s + d(idx.dbi) + d(1) + "k" + "\x01"s + d(2) + "v2" +
                          "\x02"s + d(db.main_t.dbi) + d(5) + "plain" + "\x01"s + d(1) + "p";
  EXPECT_EQ(jf.contents(), le64(ops.size()) + ops);
  auto r = db.envs->begin(MDB_RDONLY);
  auto c = r->open_cursor(idx);
  EXPECT_FALSE(c->get(MDB_GET_BOTH, "k", "v2")->has_value());
  EXPECT_TRUE(c->get(MDB_GET_BOTH, "k", "v1")->has_value());
  EXPECT_TRUE(c->get(MDB_GET_BOTH, "k", "v3")->has_value());
  EXPECT_FALSE(r->get(db.main_t, "plain")->has_value());
}

TEST(ChangeLog, FailedJournalWriteEndsJournallingButNotCommits) {
  TempDir dir;
  Db db = open_db(dir);
  std::string path = (dir.path() / "journal").string();
  ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
  // A descriptor that can't be written: every append fails for real.
  auto journal = std::make_shared<RepackJournal>(0, ::open(path.c_str(), O_RDONLY), -1);
  db.envs->set_journal(journal);
  // Two rounds: the first commit meets the write error, the second runs with a journal that has
  // already failed. Both must still store their data.
  for (int i = 0; i < 2; ++i) {
    auto w = db.envs->begin_write();
    ASSERT_TRUE(*w->put(db.main_t, "k" + std::to_string(i), "v"));
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
    EXPECT_EQ(read(*db.envs, db.main_t, "k" + std::to_string(i)), "v");
  }
  std::lock_guard lock(journal->lock());
  EXPECT_TRUE(journal->failed_locked());
  EXPECT_EQ(journal->write_pos_locked(), 0u);
}

TEST(ChangeLog, WriteOneKeepsOnlyItsOwnEnvironmentsJournal) {
  TempDir dir;
  Db db = open_db(dir);
  JournalFile jf = make_journal(dir, 0);
  db.envs->set_journal(jf.journal);
  EXPECT_FALSE(db.envs->begin_write_one(1)->journal().log.has_value());
  EXPECT_TRUE(db.envs->begin_write_one(0)->journal().log.has_value());
}

// ---- deferred records and the records writer ----

struct Batch {
  std::shared_ptr<RecordsWriter> writer;
  // Writes to "bodies" made through this transaction go to the records writer, those to "main"
  // stay in the transaction. Deferral is set before the caller sees the transaction, so no write
  // can come ahead of it. A failed begin is passed on as it is.
  LmdbResult<Txn> begin(Db& db) {
    auto t = db.envs->begin(0, std::nullopt, 1);
    if (t) t->defer_writes(writer, 1);
    return t;
  }
};

Batch start_writer(Db& db) {
  auto w = RecordsWriter::start(db.envs, 1);
  EXPECT_TRUE(w.ok());
  return Batch{*w};
}

TEST(RecordsWriter, BatchReadsItsOwnRecordsAndCommitsThemBeforeMain) {
  TempDir dir;
  Db db = open_db(dir);
  {
    auto w = db.envs->begin_write();
    ASSERT_TRUE(*w->put(db.bodies_t, u64key(1), "earlier"));
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
  }
  Batch b = start_writer(db);
  auto t = b.begin(db);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(2), "two", MDB_APPEND));
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(3), "three", MDB_APPEND));
  EXPECT_TRUE(*t->put(db.main_t, "seq", "3"));
  // The record isn't committed yet, so the transaction answers from its own deferred writes. A
  // deferred delete hides a record in the same way, whether this batch put it or the snapshot
  // holds it.
  EXPECT_EQ(**t->get(db.bodies_t, u64key(2)), "two");
  EXPECT_EQ(**t->get(db.bodies_t, u64key(1)), "earlier");  // from the snapshot
  EXPECT_TRUE(*t->del(db.bodies_t, u64key(3)));
  EXPECT_FALSE(t->get(db.bodies_t, u64key(3))->has_value());
  EXPECT_TRUE(*t->del(db.bodies_t, u64key(1)));
  EXPECT_FALSE(*t->del(db.bodies_t, u64key(9)));
  ASSERT_TRUE(Txn::commit(std::move(*t)).ok());

  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(2)), "two");
  EXPECT_FALSE(read(*db.envs, db.bodies_t, u64key(3)));
  EXPECT_FALSE(read(*db.envs, db.bodies_t, u64key(1)));
  EXPECT_EQ(read(*db.envs, db.main_t, "seq"), "3");

  // Nothing sent since: answered at once.
  auto empty = b.begin(db);
  ASSERT_TRUE(Txn::commit(std::move(*empty)).ok());
}

TEST(RecordsWriter, DroppedBatchWritesNothing) {
  TempDir dir;
  Db db = open_db(dir);
  Batch b = start_writer(db);
  {
    auto t = b.begin(db);
    EXPECT_TRUE(*t->put(db.bodies_t, u64key(1), "lost"));
    EXPECT_TRUE(*t->put(db.main_t, "seq", "1"));
  }
  // The next batch is not disturbed by what the dropped one sent.
  auto t = b.begin(db);
  // The dropped batch had already deferred record 1; committing this batch must store record 2
  // alone.
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(2), "kept"));
  ASSERT_TRUE(Txn::commit(std::move(*t)).ok());
  EXPECT_FALSE(read(*db.envs, db.bodies_t, u64key(1)));
  EXPECT_FALSE(read(*db.envs, db.main_t, "seq"));
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(2)), "kept");
}

TEST(RecordsWriter, AppendOutOfOrderOverwrites) {
  TempDir dir;
  Db db = open_db(dir);
  {
    auto w = db.envs->begin_write();
    ASSERT_TRUE(*w->put(db.bodies_t, u64key(5), "stale"));
    ASSERT_TRUE(Txn::commit(std::move(*w)).ok());
  }
  Batch b = start_writer(db);
  auto t = b.begin(db);
  // In a direct transaction MDB_APPEND of 3 after 5 returns false. A deferred put returns true,
  // and the writer must store the record whatever the key order, replacing "stale" under 5.
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(3), "three", MDB_APPEND));
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(5), "fresh", MDB_APPEND));
  ASSERT_TRUE(Txn::commit(std::move(*t)).ok());
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(3)), "three");
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(5)), "fresh");
}

// 20 records travel with the commit op; 64 in runs sent before it.
TEST(RecordsWriter, FailureInBodiesFailsTheBatchAndLeavesMainUntouched) {
  for (uint64_t records : {20, 64}) {
    SCOPED_TRACE(std::to_string(records) + " records");
    TempDir dir;
    long page = sysconf(_SC_PAGESIZE);
    Db db = open_db(dir, kMap, 8 * page);
    Batch b = start_writer(db);
    auto t = b.begin(db);
    std::string big(3000, 'x');
    // Each put succeeds although the map can't hold them: with 4096-byte pages, 20 records need
    // 60,000 bytes and there are 32,768. The error appears only at commit, with the code LMDB
    // gave.
    for (uint64_t i = 1; i <= records; ++i) EXPECT_TRUE(*t->put(db.bodies_t, u64key(i), big));
    EXPECT_TRUE(*t->put(db.main_t, "seq", "64"));
    auto st = Txn::commit(std::move(*t));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().code, MDB_MAP_FULL);
    EXPECT_FALSE(read(*db.envs, db.main_t, "seq"));
    // The failure is the batch's only: the next one starts clean.
    auto next = b.begin(db);
    EXPECT_TRUE(*next->put(db.bodies_t, u64key(100), "small"));
    ASSERT_TRUE(Txn::commit(std::move(*next)).ok());
    EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(100)), "small");
  }
}

// Whether another transaction sees the key within 10 s.
bool becomes_visible(Db& db, std::string_view key) {
  // The early commit happens on the writer's thread, so the test has to poll. Each try begins a
  // new transaction, since one kept open would go on seeing its first snapshot.
  for (int i = 0; i < 2000; ++i) {
    if (read(*db.envs, db.bodies_t, key)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A record just past the size after which the records writer commits on its own.
const std::string& early_commit_record() {
  // Built once and returned by reference, so the comparisons of size further down don't build it
  // again.
  static const std::string rec(RecordsWriter::kEarlyCommitBytes + 4464, 'r');
  return rec;
}

// Small records add up: once kEarlyCommitBytes of them have been put and
// nothing else waits, they are committed early; what follows waits for the
// batch.
TEST(RecordsWriter, SmallRecordsAddingUpToTheEarlyCommitSizeAreCommittedEarly) {
  TempDir dir;
  Db db = open_db(dir);
  Batch b = start_writer(db);
  // The division rounds down, so n records of 4096 bytes add up to kEarlyCommitBytes exactly only
  // while that is a multiple of 4096.
  const uint64_t n = RecordsWriter::kEarlyCommitBytes / 4096;
  {
    auto t = b.begin(db);
    const std::string rec(4096, 'r');
    for (uint64_t i = 1; i <= n; ++i) EXPECT_TRUE(*t->put(db.bodies_t, u64key(i), rec, MDB_APPEND));
    // Ops are applied in order, so once the last record is visible the earlier ones are too;
    // record 1 is checked straight after.
    EXPECT_TRUE(becomes_visible(db, u64key(n)));
    EXPECT_TRUE(read(*db.envs, db.bodies_t, u64key(1)));
    // Put after the early commit was seen, so it can't have been part of it and must vanish with
    // the batch.
    EXPECT_TRUE(*t->put(db.bodies_t, u64key(n + 1), "small", MDB_APPEND));
  }
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(n))->size(), 4096u);
  EXPECT_FALSE(read(*db.envs, db.bodies_t, u64key(n + 1)));
}

// The ops keep their order across runs: a record put and committed early,
// then deleted in a later run of the same batch, is gone once it commits.
TEST(RecordsWriter, DeleteInALaterRunRemovesARecordCommittedEarly) {
  TempDir dir;
  Db db = open_db(dir);
  Batch b = start_writer(db);
  auto t = b.begin(db);
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(1), early_commit_record(), MDB_APPEND));
  // Waiting here makes sure record 1 is really committed before its delete is deferred; otherwise
  // both could land in one run and the test would prove less.
  EXPECT_TRUE(becomes_visible(db, u64key(1)));
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(2), "two", MDB_APPEND));
  EXPECT_TRUE(*t->del(db.bodies_t, u64key(1)));
  EXPECT_FALSE(t->get(db.bodies_t, u64key(1))->has_value());
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(3), early_commit_record(), MDB_APPEND));
  ASSERT_TRUE(Txn::commit(std::move(*t)).ok());
  EXPECT_FALSE(read(*db.envs, db.bodies_t, u64key(1)));
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(2)), "two");
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(3))->size(), early_commit_record().size());
}

TEST(RecordsWriter, SharedRecordIsDeferredWithoutACopy) {
  TempDir dir;
  Db db = open_db(dir);
  Batch b = start_writer(db);
  auto t = b.begin(db);
  const SharedBytes rec = std::make_shared<const std::string>(500, 'q');
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(1), rec, MDB_APPEND));
  // The same address means that the transaction hands back the caller's own buffer. The bytes are
  // shared until the writer has stored them, which is why the string is const.
  EXPECT_EQ((*t->get(db.bodies_t, u64key(1)))->data(), rec->data());
  ASSERT_TRUE(Txn::commit(std::move(*t)).ok());
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(1)), *rec);
}

// Past kEarlyCommitBytes of records with nothing waiting, the records writer commits on
// its own: those records are in "bodies" before the batch commits, and stay
// when the batch is dropped.
TEST(RecordsWriter, EarlyCommitOutlivesADroppedBatch) {
  TempDir dir;
  Db db = open_db(dir);
  Batch b = start_writer(db);
  {
    auto t = b.begin(db);
    EXPECT_TRUE(*t->put(db.bodies_t, u64key(1), early_commit_record(), MDB_APPEND));
    bool seen = false;
    for (int i = 0; i < 2000 && !seen; ++i) {
      seen = read(*db.envs, db.bodies_t, u64key(1)).has_value();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(*t->put(db.bodies_t, u64key(2), "small", MDB_APPEND));
  }
  auto t = b.begin(db);
  // An empty commit must not bring in record 2, which the dropped batch left behind.
  ASSERT_TRUE(Txn::commit(std::move(*t)).ok());
  EXPECT_EQ(read(*db.envs, db.bodies_t, u64key(1))->size(), early_commit_record().size());
  EXPECT_FALSE(read(*db.envs, db.bodies_t, u64key(2)));
}

TEST(RecordsWriter, DeferredTableIsReadOnlyByKey) {
  // In this style the child process runs the test again from its start, whereas a plain fork would
  // copy only the calling thread and leave the writer's thread out.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the records writer runs a thread
  TempDir dir;
  Db db = open_db(dir);
  Batch b = start_writer(db);
  auto t = b.begin(db);
  ASSERT_TRUE(t.ok());
  // Deferred records aren't in the table yet, so a cursor would miss them. Only get and del by key
  // take them into account.
  EXPECT_DEATH((void)t->open_cursor(db.bodies_t), "a table whose writes are deferred, read but by key");
  EXPECT_DEATH((void)t->clear_table(db.bodies_t), "a table whose writes are deferred, read but by key");
  EXPECT_DEATH((void)t->del(db.bodies_t, u64key(1), "v"s), "a value deleted from a table whose writes are deferred");
}

TEST(RecordsWriter, JournalsTheDeferredEnvironmentItself) {
  TempDir dir;
  Db db = open_db(dir);
  JournalFile jf = make_journal(dir, 1);
  db.envs->set_journal(jf.journal);
  Batch b = start_writer(db);
  auto t = b.begin(db);
  // A log here as well would journal the same changes twice.
  EXPECT_FALSE(t->journal().log.has_value());  // the records writer keeps it
  EXPECT_TRUE(*t->put(db.bodies_t, u64key(1), "r"));
  ASSERT_TRUE(Txn::commit(std::move(*t)).ok());
  auto d = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const std::string ops = "\x01"s + d(db.bodies_t.dbi) + d(8) + u64key(1) + d(1) + "r";
  // The block has the same form as one from a direct transaction: 1 + 4 + 4 + 8 + 4 + 1 = 22 bytes
  // of ops after the 8-byte length.
  EXPECT_EQ(jf.contents(), le64(ops.size()) + ops);
}

TEST(Channel, KeepsOrderAcrossProducers) {
  Channel<std::pair<int, int>> ch;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p)
    producers.emplace_back([&ch, p] {
      for (int i = 0; i < 1000; ++i) ch.send({p, i});
    });
  // All 4000 values are sent before the first recv, so a channel that blocked when full would hang
  // here.
  for (auto& t : producers) t.join();
  // Closing doesn't discard what is queued: recv hands out the rest and then returns empty, which
  // ends the loop below.
  ch.close();
  // The next number expected from each producer. Only the order within a producer is fixed; the
  // four may be interleaved in any way.
  int next[4] = {};
  while (auto v = ch.recv()) {
    EXPECT_EQ(v->second, next[v->first]);
    next[v->first] = v->second + 1;
  }
  for (int n : next) EXPECT_EQ(n, 1000);
  EXPECT_FALSE(ch.send({0, 0}));
}

}  // namespace
}  // namespace kavro
