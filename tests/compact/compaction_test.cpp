// Offline compaction: copies of whole environments that mdb_dump can't tell
// from their sources, the checks before anything is touched, compacting in
// place and writing a data file anew with the old file kept as data.mdb.old,
// the store refusing to make a missing data file anew when one is there to
// put back, and kill -9 at every step of putting a copy in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fail_point.h"
#include "compact/compaction.h"
#include "control/maintenance.h"
#include "store/store.h"
#include "support/crash_child.h"
#include "support/events.h"
#include "support/fake_host.h"
#include "support/fail_at.h"
#include "support/mdb_dump.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// 256 MiB, 268,435,456 bytes. The stores, environments and compactions in these tests are all
// opened with this one size.
constexpr uint64_t kMap = uint64_t{256} << 20;
// Environment variable that carries the work to the child process: crash() hands it to spawn_self
// and the child reads it back with getenv.
constexpr const char* kChildEnv = "KAVRO_COMPACTION_CRASH_CHILD";

// Built on first use and kept for the life of the process, so a store opened again within one test
// meets the same host. The crash child is another process and builds its own from the same string.
FakeHost& host() {
  static FakeHost h{std::string("compaction-boot")};
  return h;
}

// Hands back the Result unopened, so a test can look at a refusal; callers that need the store
// wrap the call in must().
Result<std::shared_ptr<Store>> open_store(const std::string& dir) {
  return Store::open(dir, kMap, StoreSettings{}, Store::OpenMode::writable, host());
}

// A file that can't be opened reads as an empty string, since the stream isn't checked. Compare
// with bytes known not to be empty, or check that the file exists as well.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Cuts an existing file to nothing first, and keeps its inode and mode. The parent directory has
// to exist, as ofstream makes none. The stream closes on return, so the bytes can be read back at
// once.
void spit(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

using test::dump_environment;
#define REQUIRE_MDB_DUMP() KAVRO_REQUIRE_MDB_DUMP()

std::string dump(const fs::path& dir) { return dump_environment(dir); }

// Most significant byte first, so that comparing bytes gives the order of the numbers: 258 becomes
// 00 00 01 02. Each cast keeps the low eight bits of the shifted value.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Copies the number in the machine's own byte order, which is what LMDB's integer keys need; be32
// would sort wrongly there on a little-endian machine.
std::string u64(uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

// An environment with tables of the relay's names and every layout: integer
// keys, plain pairs, an empty index, and index keys with 1, 255, 256 and more
// than 8192 duplicates.
void make_environment(const fs::path& dir) {
  // Closed again when the function returns. That matters to the callers: copy_environment refuses
  // an environment this process still has open.
  auto envs = must(Environments::open(dir.string(), kMap));
  const Table events = must(envs->open_table(0, "events", kSpecIntegerKey));
  const Table meta = must(envs->open_table(0, "meta", kSpecPlain));
  (void)must(envs->open_table(0, "zaps", kSpecIndex));
  const Table tags = must(envs->open_table(0, "tags", kSpecIndex));
  const Table created = must(envs->open_table(0, "created", kSpecIndex));
  Txn txn = must(envs->begin(0));
  // Keys are 977 apart, so they run from 977 to 1,954,000 with gaps. Values are 1 to 1499 bytes
  // long, and s = 1500 gives an empty one, which has to survive the copy too.
  for (uint64_t s = 1; s <= 2000; ++s) (void)must(txn.put(events, u64(s * 977), std::string(s % 1500, 'r')));
  for (int i = 0; i < 100; ++i) (void)must(txn.put(meta, "key " + std::to_string(i), "value " + std::to_string(i)));
  // The small last count makes the copy go on to another key after the long run of 8193. Values
  // are multiples of 3, so they're distinct and each put adds a duplicate: 8708 entries under five
  // keys.
  const uint32_t counts[] = {1, 255, 256, 8193, 3};
  for (size_t k = 0; k < std::size(counts); ++k)
    for (uint32_t v = 0; v < counts[k]; ++v) (void)must(txn.put(tags, "tag " + std::to_string(k), be32(v * 3)));
  // The whole table hangs on one key, so it can be divided among threads only inside its
  // duplicates. The s suffix keeps the zero byte as a key of length 1; a plain literal would give
  // an empty key, which LMDB refuses. Each value is 8 bytes, with v = 1 giving 00 00 00 01 ff ff
  // ff fe.
  for (uint32_t v = 0; v < 20000; ++v) (void)must(txn.put(created, "\0"s, be32(v) + be32(~v)));
  // A failed assertion leaves this function only; the calling test runs on.
  ASSERT_TRUE(Txn::commit(std::move(txn)).ok());
}

// A stopped store holding `n` events; their seqs.
std::vector<uint64_t> make_store(const std::string& dir, int n) {
  auto store = must(open_store(dir));
  const Author a, b;
  std::vector<Bytes> records;
  // The records vary in author, number, topic and text at different periods. For i = 6 that is
  // author b, 7, "topic6" and "note 6"; for i = 7 it is author a, 1, "topic7" and "note 7".
  for (int i = 0; i < n; ++i)
    records.push_back(quick_record(i % 3 ? a.hex() : b.hex(), static_cast<uint16_t>(i % 2 ? 1 : 7), 1'700'000'000 + i,
                                   {{"t", "topic" + std::to_string(i % 17)}}, "note " + std::to_string(i)));
  auto seqs = store_records(*store, records, 1'700'100'000);
  // Closed before returning, because the callers go on to compact, move or delete the files, or
  // have a child process do so.
  must(store->close());
  return seqs;
}

// Every one of `seqs` is stored and the store's invariants hold.
void expect_every_event(const std::shared_ptr<Store>& store, const std::vector<uint64_t>& seqs) {
  // One read transaction serves all the lookups, so they see a single state of the store. must()
  // stops on a failed read, while the assertion catches a record that simply isn't there.
  auto txn = must(store->begin_read());
  for (uint64_t s : seqs) ASSERT_TRUE(must(store->live_record(txn, s))) << "lost: " << s;
  EXPECT_STORE_OK(store);
}

// Compares the device as well as the inode, since inode numbers are unique only within one
// filesystem. False when either file is missing, so a false result alone doesn't prove that both
// exist.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat x, y;
  return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_ino == y.st_ino && x.st_dev == y.st_dev;
}

// ---- copy_environment ----

TEST(CopyEnvironment, AnyThreadCountMakesACopyMdbDumpCantTellFromItsSource) {
  REQUIRE_MDB_DUMP();
  ScratchDir dir;
  const fs::path source = dir.sub("source");
  make_environment(source);
  const std::string want = dump(source);
  // Zero is a count callers may pass and has to work like the others, and 16 is more threads than
  // there are tables.
  for (unsigned threads : {0u, 1u, 16u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    // Neither of the two last directories exists yet, so the copy has to make the parent as well.
    const fs::path target = dir.path() / ("copy" + std::to_string(threads)) / "deeper";
    auto report = copy_environment(source.string(), target.string(), kMap, threads);
    ASSERT_TRUE(report.ok()) << report.error().one_line();
    EXPECT_EQ(dump(target), want);
    // The numbers count entries, not keys: tags has five keys but 8708 entries. A table with
    // nothing in it is still listed, with 0.
    const std::vector<std::pair<std::string, uint64_t>> tables = {
        {"created", 20000}, {"events", 2000}, {"meta", 100}, {"tags", 1 + 255 + 256 + 8193 + 3}, {"zaps", 0}};
    EXPECT_EQ(report->tables, tables) << "in the order of their names";
    EXPECT_FALSE(report->writer_waited);
    EXPECT_GT(report->before, 0u);
    EXPECT_GT(report->after, 0u);
    // Equal sizes are allowed, as a source written in one go may have little or nothing to give
    // back.
    EXPECT_LE(report->after, report->before);
  }
}

TEST(CopyEnvironment, AnEnvironmentWithoutTablesCopiesToOneWithout) {
  ScratchDir dir;
  { auto envs = must(Environments::open(dir.sub("source").string(), kMap)); }
  // The source was opened just to make its files, and the block above closed it again before the
  // copy.
  auto report = copy_environment(dir.sub("source").string(), (dir.path() / "copy").string(), kMap, 2);
  ASSERT_TRUE(report.ok()) << report.error().one_line();
  EXPECT_TRUE(report->tables.empty());
  EXPECT_TRUE(fs::exists(dir.path() / "copy" / "data.mdb"));
}

TEST(CopyEnvironment, NothingIsMadeOrOpenedWhenTheSourceIsMissingOrTheTargetHoldsADatabase) {
  ScratchDir dir;
  // The source directory is there but empty, so it's the missing data.mdb that is refused. The
  // target is a bare path that nothing has made yet.
  const std::string nothing = dir.sub("nothing").string(), target = (dir.path() / "target").string();
  auto r = copy_environment(nothing, target, kMap, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "there's no database at " + nothing);
  // No causes means the refusal is a check of its own, not a failed system call wrapped in a
  // message.
  EXPECT_TRUE(r.error().causes().empty());
  EXPECT_FALSE(fs::exists(target));

  const fs::path source = dir.sub("source");
  make_environment(source);
  const fs::path taken = dir.sub("taken");
  // Garbage is enough: a file of that name counts as a database whatever it holds, and must come
  // through unchanged.
  spit(taken / "data.mdb", "not a database");
  r = copy_environment(source.string(), taken.string(), kMap, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), taken.string() + " holds a database already");
  EXPECT_EQ(slurp(taken / "data.mdb"), "not a database");
}

TEST(CopyEnvironment, ForeignFlagsAndTablesAreRefused) {
  struct Case {
    const char* what;
    const char* name;
    unsigned flags;
  };
  // The first three have names the relay uses but the wrong flags; the last two have plain flags
  // and names it doesn't use. Either is enough for a refusal.
  const Case cases[] = {
      {"reversed keys", "meta", MDB_REVERSEKEY},
      {"integer duplicates", "tags", MDB_DUPSORT | MDB_DUPFIXED | MDB_INTEGERDUP},
      {"duplicates of any size", "tags", MDB_DUPSORT},
      {"a table the relay doesn't keep", "notes", 0},
      {"a name that isn't UTF-8", "\xff\xfe", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path source = dir.sub("source");
    {
      auto envs = must(Environments::open(source.string(), kMap));
      Txn txn = must(envs->begin(0));
      MDB_dbi dbi;
      // Made with LMDB directly, so that any name and flags can be given instead of one of the
      // kSpec layouts.
      ASSERT_EQ(mdb_dbi_open(txn.raw(0), c.name, c.flags | MDB_CREATE, &dbi), 0);
      // The value is four bytes because MDB_INTEGERDUP takes only values the size of an integer;
      // the same pair then suits all the cases.
      MDB_val k{1, const_cast<char*>("k")}, v{4, const_cast<char*>("vvvv")};
      ASSERT_EQ(mdb_put(txn.raw(0), dbi, &k, &v, 0), 0);
      ASSERT_TRUE(Txn::commit(std::move(txn)).ok());
    }
    auto r = copy_environment(source.string(), (dir.path() / "copy").string(), kMap, 1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), LmdbError{MDB_INCOMPATIBLE}.message());
    EXPECT_FALSE(fs::exists(dir.path() / "copy")) << "refused before the copy is made";
  }
}

TEST(CopyEnvironment, AnEnvironmentThisProcessHasOpenIsRefused) {
  ScratchDir dir;
  const fs::path source = dir.sub("source");
  make_environment(source);
  auto held = must(Environments::open(source.string(), kMap));
  // A second opening in one process would be harmful even if it only read: closing any descriptor
  // of the lock file drops the POSIX locks the process holds on it.
  auto r = copy_environment(source.string(), (dir.path() / "copy").string(), kMap, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("is open in this process"), std::string::npos) << r.error().one_line();
  // The holder still works: its locks weren't disturbed by a second opening.
  Txn w = must(held->begin(0));
  EXPECT_TRUE(Txn::commit(std::move(w)).ok());
}

// ---- compact_database ----

TEST(CompactDatabase, BothEnvironmentsArePackedInPlaceWithTheOldFilesKept) {
  REQUIRE_MDB_DUMP();
  ScratchDir dir;
  const std::string db = dir.path().string(), bodies = (dir.path() / "bodies").string();
  const auto seqs = make_store(db, 400);
  // Left by an interrupted run; a missing checkpoint is no error.
  spit(dir.sub("compact") / "stray", "x");
  fs::remove(dir.path() / "checkpoint");
  // Main goes first, and each environment is compacted on its own. The report, the old file and
  // the leftovers are therefore checked separately for both.
  for (const std::string& env : {db, bodies}) {
    SCOPED_TRACE(env);
    // Both the dump and the raw bytes are taken beforehand: the dump must match the new file, the
    // bytes the kept one.
    const std::string want = dump(env);
    const std::string old_bytes = slurp(fs::path(env) / "data.mdb");
    // Whoever could open the old file can open the new one.
    ASSERT_EQ(::chmod((fs::path(env) / "data.mdb").c_str(), 0640), 0);
    auto report = compact_database(env, kMap, 4);
    ASSERT_TRUE(report.ok()) << report.error().one_line();
    struct stat st;
    ASSERT_EQ(::stat((fs::path(env) / "data.mdb").c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits, including setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_FALSE(fs::exists(fs::path(env) / "compact"));
    EXPECT_FALSE(fs::exists(fs::path(env) / "checkpoint"));
    // Looked at before the dump below, as opening an environment with LMDB can make lock.mdb anew.
    EXPECT_FALSE(fs::exists(fs::path(env) / "lock.mdb"));
    EXPECT_EQ(dump(env), want);
    // Byte for byte, which a rewritten copy wouldn't be: the old file itself has to be kept.
    EXPECT_EQ(slurp(fs::path(env) / "data.mdb.old"), old_bytes);
    EXPECT_FALSE(report->tables.empty());
  }
  auto store = must(open_store(db));
  expect_every_event(store, seqs);
}

TEST(CompactDatabase, ASecondNameOfTheLiveFileIsDroppedAndARealOldFileStopsIt) {
  ScratchDir dir;
  const std::string db = dir.path().string();
  const fs::path live = dir.path() / "data.mdb", old = dir.path() / "data.mdb.old";
  const auto seqs = make_store(db, 50);
  // A crash between the link and the rename: data.mdb.old is data.mdb.
  fs::create_hard_link(live, old);
  auto report = compact_database(db, kMap, 1);
  ASSERT_TRUE(report.ok()) << report.error().one_line();
  EXPECT_FALSE(same_file(live, old));
  // The inode starts with two names. Dropping the second leaves one, keeping the old file links it
  // again, and renaming the copy over data.mdb takes the first name away, so data.mdb.old is the
  // one left.
  EXPECT_EQ(fs::hard_link_count(old), 1u);

  // Now a real old file is there: the copy isn't put in place over it.
  const std::string live_bytes = slurp(live), old_bytes = slurp(old);
  report = compact_database(db, kMap, 1);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), "Could not put the copy in place in " + db);
  // Comes from a step that won't replace an existing name, so the kept file can't be overwritten
  // by a later compaction.
  EXPECT_EQ(report.error().causes().at(0), Error::from_errno(EEXIST).message());
  EXPECT_EQ(slurp(live), live_bytes);
  EXPECT_EQ(slurp(old), old_bytes);
  auto store = must(open_store(db));
  expect_every_event(store, seqs);
}

TEST(CompactDatabase, AFailedStepIsReportedAsTheCopyNotPutInPlace) {
  ScratchDir dir;
  const std::string db = dir.path().string();
  make_store(db, 20);
  // Arms the fail point that kill_hook also watches, after the store is made, so a step of putting
  // the copy in place returns an error instead of killing the process.
  test::FailAt fail("compaction.step", {3});
  auto report = compact_database(db, kMap, 1);
  ASSERT_FALSE(report.ok());
  EXPECT_EQ(report.error().message(), "Could not put the copy in place in " + db);
}

// ---- writing a file anew ----

TEST(CopyFileWithProgress, WritesTheLengthAskedWithTheSourcesModeAndRefusesAnExistingFile) {
  ScratchDir dir;
  const fs::path src = dir.path() / "data.mdb", made = dir.path() / "data.mdb.compact";
  std::string bytes(20 << 20, '\0');
  // Marks fall every 4093 bytes, just short of 4096, so they drift against page and block
  // boundaries. A block written at the wrong offset then shows: offset 4093 holds fd, offset 8186
  // holds fa.
  for (size_t i = 0; i < bytes.size(); i += 4093) bytes[i] = static_cast<char>(i);
  spit(src, bytes);
  ASSERT_EQ(::chmod(src.c_str(), 0640), 0);

  // Five bytes past 17 MiB, so the last piece is an odd one, and less than the 20 MiB source, so
  // the length asked for decides where to stop.
  ASSERT_TRUE(copy_file_with_progress(src, made, (17 << 20) + 5).ok());
  EXPECT_EQ(slurp(made), bytes.substr(0, (17 << 20) + 5));
  struct stat st;
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // An existing file: nothing read, nothing changed.
  spit(made, "keep");
  auto again = copy_file_with_progress(src, made, 10);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), Error::from_errno(EEXIST).message());
  EXPECT_EQ(slurp(made), "keep");

  const fs::path empty = dir.path() / "empty";
  ASSERT_TRUE(copy_file_with_progress(src, empty, 0).ok());
  EXPECT_EQ(fs::file_size(empty), 0u);

  // A source shorter than the length: the read fails and the new file stays.
  const fs::path shorter = dir.path() / "shorter";
  // One byte more than the source has, the smallest length that can't be met.
  auto cut = copy_file_with_progress(src, shorter, bytes.size() + 1);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(fs::exists(shorter));
  const auto wrapped = could_not_write_anew(std::move(cut), src);
  EXPECT_EQ(wrapped.error().message(), "Could not write " + src.string() + " anew");
  // A good status passes through unchanged, so the wrapper can go round any result without a check
  // first.
  EXPECT_TRUE(could_not_write_anew(Status(), src).ok());
}

TEST(SwapInCopy, TheNewFileTakesThePlaceOfTheOldWhichIsKept) {
  ScratchDir dir;
  const fs::path d = dir.path(), f = d / "data.mdb", n = d / "data.mdb.compact", old = d / "data.mdb.old";
  spit(f, "old");
  spit(n, "new");
  spit(d / "lock.mdb", "lock");
  ASSERT_TRUE(swap_in_copy(f, d, n).ok());
  EXPECT_EQ(slurp(f), "new");
  EXPECT_EQ(slurp(old), "old");
  EXPECT_FALSE(fs::exists(n));
  EXPECT_FALSE(fs::exists(d / "lock.mdb"));

  // Without a lock file it works too; over a kept old file it doesn't.
  spit(n, "newer");
  auto st = swap_in_copy(f, d, n);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(slurp(f), "new");
  EXPECT_EQ(slurp(n), "newer");
  const auto wrapped = could_not_put_in_place(std::move(st), d);
  EXPECT_EQ(wrapped.error().message(), "Could not put the copy in place in " + d.string());
  fs::remove(old);
  // The refused swap left both files as they were, so the same copy goes in once the old file is
  // out of the way.
  ASSERT_TRUE(swap_in_copy(f, d, n).ok());
  EXPECT_EQ(slurp(f), "newer");
}

// ---- opening with a data file missing ----

TEST(OpenWithADataFileMissing, TheStoreRefusesToStartEmptyAndNamesTheFileToPutBack) {
  struct Case {
    const char* what;
    const char* from;  // moved away from here...
    const char* to;    // ...to here, or removed when null
    const char* said;  // what the refusal says
  };
  const Case cases[] = {
      {"main kept as data.mdb.old", "data.mdb", "data.mdb.old", "but {}/data.mdb.old is there"},
      {"main's copy still in compact", "data.mdb", "compact/data.mdb", "but {}/compact/data.mdb is there"},
      {"bodies kept as data.mdb.old", "bodies/data.mdb", "bodies/data.mdb.old", "but {}/bodies/data.mdb.old is there"},
      {"main gone, bodies holding records", "data.mdb", nullptr, "{}/bodies/data.mdb holds 30 event records"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    const fs::path db = dir.path();
    make_store(db.string(), 30);
    if (c.to) {
      fs::create_directories((db / c.to).parent_path());
      fs::rename(db / c.from, db / c.to);
    } else {
      // Nothing is left to put back here. The records still in bodies are what shows that this
      // isn't a new database.
      fs::remove(db / c.from);
    }
    auto r = open_store(db.string());
    ASSERT_FALSE(r.ok());
    std::string said = c.said;
    // Puts the scratch path in for the two characters "{}". Each text in the table needs them, as
    // replace throws when find comes back with npos.
    said.replace(said.find("{}"), 2, db.string());
    EXPECT_NE(r.error().message().find(said), std::string::npos) << r.error().message();
    // An empty file left here would let the next start pass as if the database were there.
    EXPECT_FALSE(fs::exists(db / c.from)) << "no empty file is made in its place";
  }
}

TEST(OpenWithADataFileMissing, ANewDatabaseAndAnEmptyOneStillOpen) {
  ScratchDir dir;
  must(must(open_store(dir.path().string()))->close());
  // Nothing stored: a lost index loses nothing.
  fs::remove(dir.path() / "data.mdb");
  // Main is gone, as in the last case above, but bodies holds no records this time, so the store
  // may start anew.
  auto again = open_store(dir.path().string());
  ASSERT_TRUE(again.ok()) << again.error().one_line();
}

// ---- kill -9 while a copy is put in place ----

enum class Work : int { compact_main = 0, compact_bodies = 1, rewrite_bodies = 2 };

// k > 0: the k-th step of putting the copy in place; k < 0: the -k-th key
// the copy's splitting looks for, in the middle of the copy.
int g_kill_at = 0, g_hits = 0;

// Only hits of the chosen point are counted, since && skips the increment for other names. With
// g_kill_at = 3 the first two hits return 0 and the work goes on; the third ends the process with
// no cleanup at all.
int kill_hook(const char* where) {
  const char* point = g_kill_at > 0 ? "compaction.step" : "compact.split_task";
  if (std::strcmp(where, point) == 0 && ++g_hits == std::abs(g_kill_at)) raise(SIGKILL);
  return 0;
}

// "<work> <k> <dir>": the work, killed at the k-th step.
KAVRO_CHILD_TEST(CompactionCrashChild, Run, kChildEnv) {
  const char* spec = std::getenv(kChildEnv);
  int work = 0, k = 0;
  char dir[4096] = {};
  // 4095 leaves room for the closing zero in dir. %s stops at white space, so the scratch path
  // can't contain any.
  if (std::sscanf(spec, "%d %d %4095s", &work, &k, dir) != 3) test::child_fail("compaction child", spec);
  g_kill_at = k;
  // Set after g_kill_at, which the hook reads to choose its point.
  fail_point_hook().store(&kill_hook);
  const std::string db = dir, bodies = db + "/bodies";
  Status st;
  switch (static_cast<Work>(work)) {
    case Work::compact_main:
    case Work::compact_bodies: {
      auto r = compact_database(static_cast<Work>(work) == Work::compact_main ? db : bodies, kMap, 2);
      if (!r) st = std::move(r).error();
      break;
    }
    case Work::rewrite_bodies: {
      const std::string f = bodies + "/data.mdb", n = bodies + "/data.mdb.compact";
      // Copies the file's full length, so the result is the same database and not a packed one.
      // The swap below runs only if this went well; otherwise the first error is the one reported.
      st = could_not_write_anew(copy_file_with_progress(f, n, fs::file_size(f)), f);
      if (st) st = could_not_put_in_place(swap_in_copy(f, bodies, n), bodies);
      break;
    }
  }
  if (!st) test::child_fail("compaction child", st.error().one_line());
  // Leaves at once, without static destructors or the test runner's own report. Status 0 tells the
  // parent that the work ended without being killed.
  std::_Exit(0);
}

// One place to kill the child. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores; k has the same meaning as g_kill_at.
struct CrashCase {
  std::string name;
  Work work;
  int k;
};

class CompactionCrash : public ::testing::TestWithParam<CrashCase> {
 protected:
  // A stopped store of 300 events, then the work killed at the case's step;
  // what mdb_dump showed of the environment before. data.mdb names a whole
  // database at every step: the old one or the copy.
  void crash() {
    const CrashCase& c = GetParam();
    db = dir.path().string();
    env = c.work == Work::compact_main ? db : db + "/bodies";
    // The whole store is made even when one environment is worked on, because the restart opens
    // both.
    seqs = make_store(db, 300);
    want = dump(env);

    // Has to match the child's sscanf: rewriting bodies and dying at step 4 is "2 4 " and the
    // directory.
    const std::string spec = std::to_string(static_cast<int>(c.work)) + " " + std::to_string(c.k) + " " + db;
    test::Spawned child = test::spawn_self("CompactionCrashChild.Run", kChildEnv, spec);
    ASSERT_GT(child.pid, 0) << child.error;
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    ::close(child.read_fd);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const bool finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // Any other end, such as child_fail, stops the test here. A child that merely finished fails
    // the next check but still has its result compared.
    ASSERT_TRUE(killed || finished) << status;
    // The last step point comes after the work: up to it, the kill must land.
    EXPECT_TRUE(killed) << "the kill point was never reached";
    // Taken before anything else opens the environment, so it shows just what the kill left
    // behind.
    EXPECT_EQ(dump(env), want);
  }

  // Closes the store again, as compacting and free-old come after it. Callers wrap it in
  // ASSERT_NO_FATAL_FAILURE because an assertion in here wouldn't end the test itself.
  void restart_finds_every_event() {
    auto store = open_store(db);
    ASSERT_TRUE(store.ok()) << store.error().one_line();
    expect_every_event(*store, seqs);
    must((*store)->close());
  }

  ScratchDir dir;
  std::string db, env, want;
  std::vector<uint64_t> seqs;
};

TEST_P(CompactionCrash, TheRestartOpensEveryCommittedEventAndNeverAnEmptyDatabase) {
  REQUIRE_MDB_DUMP();
  ASSERT_NO_FATAL_FAILURE(crash());
  // The leftover check before the next compaction.
  auto dropped = drop_second_name_of_data_file(env);
  ASSERT_TRUE(dropped.ok()) << dropped.error().one_line();
  const fs::path old = fs::path(env) / "data.mdb.old";
  // Absent when the kill came during the copy or before the link, and also when it came between
  // link and rename, since the second name has just been dropped. From the rename on it's the real
  // old file, with one name.
  if (fs::exists(old)) {
    EXPECT_FALSE(same_file(old, fs::path(env) / "data.mdb"));
    EXPECT_EQ(fs::hard_link_count(old), 1u);
  }

  ASSERT_NO_FATAL_FAILURE(restart_finds_every_event());

  // And a compaction after it finds nothing in its way.
  if (fs::exists(old)) fs::remove(old);
  // Works over whatever the killed run left, such as a half-made copy. The kept old file had to be
  // removed first, as a compaction refuses to replace one.
  auto again = compact_database(env, kMap, 1);
  ASSERT_TRUE(again.ok()) << again.error().one_line();
  EXPECT_EQ(dump(env), want);
}

// free-old after the restart frees what the interrupted run kept and never
// the live file, even where data.mdb.old is only its second name.
TEST_P(CompactionCrash, FreeOldAfterTheRestartFreesTheOldFileAndKeepsTheLiveOne) {
  REQUIRE_MDB_DUMP();
  ASSERT_NO_FATAL_FAILURE(crash());
  ASSERT_NO_FATAL_FAILURE(restart_finds_every_event());

  std::string out;
  // The first callback collects what is printed, to be shown when a check fails; the second throws
  // its text away.
  CommandPrinter print{[&](std::string_view t) { out += t; }, [](std::string_view) {}};
  // Given the main directory alone, yet it has to clear bodies too, which the loop below checks.
  Status freed = run_free_old(db, print);
  ASSERT_TRUE(freed) << freed.error().one_line();
  for (const std::string& d : {db, db + "/bodies"}) EXPECT_FALSE(fs::exists(d + "/data.mdb.old")) << d << "\n" << out;
  EXPECT_EQ(dump(env), want) << out;
  ASSERT_NO_FATAL_FAILURE(restart_finds_every_event());

  // Nothing was removed by hand this time: free-old alone has to have cleared the way.
  auto again = compact_database(env, kMap, 1);
  ASSERT_TRUE(again.ok()) << again.error().one_line();
  EXPECT_EQ(dump(env), want);
}

// Called once for each test of the suite.
std::vector<CrashCase> crash_cases() {
  std::vector<CrashCase> out;
  static const char* compact_names[] = {"before_link", "before_rename", "before_removals", "before_copy_dir_goes",
                                        "before_last_sync", "after_all"};
  static const char* swap_names[] = {"before_link", "before_rename", "before_lock_goes", "before_last_sync",
                                     "after_all"};
  // k counts from 1 as the hook does, hence k - 1 for the name. The loop bounds must match the
  // number of step points: a k past the last one fails in crash() because the kill is never
  // reached.
  for (int k = 1; k <= 6; ++k) {
    out.push_back({"main_"s + compact_names[k - 1], Work::compact_main, k});
    out.push_back({"bodies_"s + compact_names[k - 1], Work::compact_bodies, k});
  }
  // Negative, so the hook watches the splitting instead and kills at its first key, before any
  // step of putting the copy in place.
  out.push_back({"main_during_copy", Work::compact_main, -1});
  out.push_back({"bodies_during_copy", Work::compact_bodies, -1});
  for (int k = 1; k <= 5; ++k) out.push_back({"rewrite_"s + swap_names[k - 1], Work::rewrite_bodies, k});
  return out;
}

// Both tests run for each of the 19 cases: 12 steps of compacting, 2 kills during the copy and 5
// steps of rewriting.
INSTANTIATE_TEST_SUITE_P(Steps, CompactionCrash, ::testing::ValuesIn(crash_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kavro
