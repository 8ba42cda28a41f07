/*
 * Checks that an LMDB database of two environments is put back to its last checkpoint when the
 * boot id has changed, and is left alone when it hasn't or when the checkpoint doesn't fit the
 * files. The restore tests write rounds of known records, take a checkpoint, write on or do
 * damage, and compare data files and dumped tables with what they were or with references. Where
 * another process must die or hold the database, the test binary starts itself as a child, told
 * what to do by environment variables. A FakeHost supplies the boot id and the mount table, so a
 * reboot is just another string. The remaining tests cover the checkpoint file's bytes, snapshots,
 * the checkpoint thread's timing and the ZFS warnings.
 */
#include "checkpoint/checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/host.h"
#include "checkpoint/zfs.h"
#include "support/crash_child.h"
#include "support/fake_host.h"
#include "support/file_bytes.h"
#include "support/process.h"
#include "support/reader_slots.h"
#include "support/scratch_dir.h"
#include "tables/tables.h"

using namespace std::chrono_literals;
using namespace std::string_literals;
using namespace std::string_view_literals;

namespace kavro {
namespace {

namespace fs = std::filesystem;

// 64 MiB for either environment. The longest round here, ten commits of 150 records of 300 bytes,
// puts in 450,000 bytes of record values, far below it.
constexpr uint64_t kMap = uint64_t{64} << 20;

// Rewrites the file in place, so an existing file keeps its inode, and the stream is closed on
// return, so the bytes can be read back at once.
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Least significant byte first: 0x1122 is stored as 22 11 and six zero bytes. The string must
// already reach at + 8, as nothing is appended.
void put_u64le_at(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The reverse of put_u64le_at: it starts at the highest byte and shifts it up as the lower ones
// are added.
uint64_t u64le_at(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// The 32 raw bytes of the SHA-256, not hex, as they stand at the end of a checkpoint file.
std::string digest(std::string_view bytes) {
  std::string out(32, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// A page of `size` bytes that LMDB would take for a meta page of `txn`.
std::string meta_page(uint64_t size, uint64_t txn, bool magic = true) {
  std::string p(size, '\0');
  if (magic) {
    // LMDB's magic number 0xBEEFC0DE in little-endian order, right after the 16 bytes of the page
    // header.
    p[16] = '\xDE';
    p[17] = '\xC0';
    p[18] = '\xEF';
    p[19] = '\xBE';
  }
  // The commit number takes bytes 144 to 151 of a meta page, so a page needs at least 152 bytes to
  // hold one; a shorter page is left without it.
  if (size >= 152) put_u64le_at(p, 144, txn);
  return p;
}

// ---------------------------------------------------------------------------
// A database laid out as the store lays it out: "main" in the directory,
// "bodies" below it, every table.

struct Db {
  std::shared_ptr<Environments> envs;
  Tables tables;
};

// The directory for bodies is made first, as LMDB doesn't create directories. main is environment
// 0 and bodies, added after it, environment 1, the order in which checkpoint entries and data file
// paths are indexed below. A failure is reported and then aborts, since a function that returns a
// value can't use ASSERT.
Db open_db(const std::string& dir, bool read_only = false) {
  fs::create_directories(fs::path(dir) / "bodies");
  auto envs = read_only ? Environments::open_read_only(dir, kMap) : Environments::open(dir, kMap);
  if (!envs) {
    ADD_FAILURE() << "open " << dir << ": " << envs.error().message();
    std::abort();
  }
  auto bodies = (*envs)->add_bodies((fs::path(dir) / "bodies").string(), kMap);
  // If bodies didn't open, its error is carried over into tables, so the one check below reports
  // either failure.
  auto tables = bodies ? open_tables(**envs, 1) : LmdbResult<Tables>(bodies.error());
  if (!tables) {
    ADD_FAILURE() << "open " << dir << ": " << tables.error().message();
    std::abort();
  }
  return Db{*envs, *tables};
}

// The number goes in with its highest byte first, so ids sort in the order of their sequence
// numbers.
std::string id32(uint64_t seq) {
  std::string k(32, '\0');
  for (int i = 0; i < 8; ++i) k[i] = static_cast<char>(seq >> (56 - 8 * i));
  k[31] = 'x';
  return k;
}

// seq_of(1, 2, 3) is 102004. Numbers stay distinct as long as i is below 1000 and a round has
// fewer than 100 commits; the + 1 keeps 0 from being used.
uint64_t seq_of(int round, int commit, int i) { return static_cast<uint64_t>(round) * 100000 + commit * 1000 + i + 1; }

void check(LmdbStatus st) {
  if (!st) {
    ADD_FAILURE() << st.error().message();
    std::abort();
  }
}

// `commits` commits of round `round`: records in "bodies", index entries in
// "main"; later rounds also overwrite and delete what round 0 wrote.
void write_round(Db& db, int round, int commits) {
  for (int c = 0; c < commits; ++c) {
    // One transaction writes tables of both environments, so a pass of this loop adds one commit
    // to each. The restore test relies on that when it expects ten dropped commits for main and
    // ten for bodies.
    auto txn = db.envs->begin_write();
    if (!txn) std::abort();
    for (int i = 0; i < 150; ++i) {
      uint64_t seq = seq_of(round, c, i);
      auto key = native_key(seq);
      if (!txn->put(db.tables.events, key_view(key), std::string(300, static_cast<char>('a' + (seq % 26)))))
        std::abort();
      if (!txn->put(db.tables.ids, id32(seq), u64be(seq))) std::abort();
      // The entries are spread over just seven kinds, so a key holds many duplicate values. That
      // is why the del further down names the value as well as the key.
      if (!txn->put(db.tables.kinds, kind_key(static_cast<uint16_t>(seq % 7)), IndexValue{1000, seq}.encode()))
        std::abort();
      if (round > 0) {
        // Picks a record of round 0, which has three commits in the tests that write later rounds.
        // From the fourth commit on the same records come up again, so del is also called for
        // entries that are already gone.
        uint64_t old = seq_of(0, c % 3, i);
        // Of the old records, a third loses its entries in main while the event stays, a third has
        // its event overwritten, and the last third is left alone. A restore thus has to bring
        // back deleted, changed and untouched data.
        if (i % 3 == 0) {
          if (!txn->del(db.tables.ids, id32(old))) std::abort();
          if (!txn->del(db.tables.kinds, kind_key(static_cast<uint16_t>(old % 7)), IndexValue{1000, old}.encode()))
            std::abort();
        } else if (i % 3 == 1) {
          auto ok = native_key(old);
          if (!txn->put(db.tables.events, key_view(ok), "rewritten in round " + std::to_string(round))) std::abort();
        }
      }
    }
    // Stores the number after the last one used: i ends at 149, and seq_of with 150 is one more.
    if (!txn->put(db.tables.meta, meta_key::next_seq, u64be(seq_of(round, c, 150)))) std::abort();
    check(Txn::commit(std::move(*txn)));
  }
}

using Dump = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

// Every table's entries, duplicates included, read in a read-only opening.
Dump dump(const std::string& dir) {
  // Opened read-only, so that looking at the tables doesn't change the data files that tests
  // compare byte by byte.
  Db db = open_db(dir, true);
  Dump out;
  auto txn = db.envs->begin(MDB_RDONLY);
  if (!txn) {
    ADD_FAILURE() << "read " << dir << ": " << txn.error().message();
    return out;
  }
  for (const auto& spec : table_specs()) {
    // These two tables may be absent from a database, and then there is no handle to open a cursor
    // on.
    if (spec.id == TableId::filed && !db.tables.has_filed) continue;
    if (spec.id == TableId::zap_requests && !db.tables.has_zap_requests) continue;
    auto cur = txn->open_cursor(db.tables.get(spec.id));
    if (!cur) {
      ADD_FAILURE() << "table " << spec.name << ": " << cur.error().message();
      continue;
    }
    auto& rows = out[std::string(spec.name)];
    auto kv = cur->first();
    // The loop stops at the end of the table, where the result holds an empty optional, and on an
    // error, where there is no result; the check after it tells the two apart. Rows are copied
    // because LMDB's memory is valid only while the transaction lasts.
    for (; kv && *kv; kv = cur->next()) rows.emplace_back(std::string((*kv)->key), std::string((*kv)->value));
    if (!kv) ADD_FAILURE() << "table " << spec.name << ": " << kv.error().message();
  }
  return out;
}

// The rows are compared inside EXPECT_TRUE so that a mismatch names the table and doesn't print
// thousands of binary rows. An ASSERT here ends this helper, not the test that called it.
void expect_same_tables(const Dump& got, const Dump& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, rows] : want) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second.size(), rows.size()) << "table " << name;
    EXPECT_TRUE(it->second == rows) << "table " << name << " differs";
  }
}

// A file that doesn't exist is left out of the map, so a deleted data file can be compared before
// and after as well, and one that a restore brought back would show.
std::map<std::string, std::string> data_files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& p : data_file_paths(dir))
    if (fs::exists(p)) out[p] = test::read_bytes(p);
  return out;
}

// A database whose checkpoint (under "boot-A") is followed by more commits,
// closed since.
void make_checkpointed(const std::string& dir, int later_commits = 6) {
  // close writes the checkpoint but leaves the environments open, so round 1 can follow it. The
  // database itself closes when db goes out of scope, which leaves files that are later_commits
  // commits ahead of their checkpoint.
  Db db = open_db(dir);
  write_round(db, 0, 3);
  Checkpointer cp;
  auto st = cp.close(*db.envs, dir, "boot-A"s, nullptr);
  ASSERT_TRUE(st) << st.error().report();
  write_round(db, 1, later_commits);
}

// ---------------------------------------------------------------------------
// The child process: the test binary run again with its mode in the environment.

constexpr const char* kChildMode = "KAVRO_CHECKPOINT_CHILD";
constexpr const char* kChildDir = "KAVRO_CHECKPOINT_DIR";

// Writes straight to the descriptor, so the line reaches the parent without a flush. It never
// returns, so the caller's database and transactions are still open when the kill comes; the loop
// is there because pause returns after a handled signal.
[[noreturn]] void wait_to_be_killed() {
  (void)!write(1, "CHILD-READY\n", 12);
  for (;;) pause();
}

// The body of the child process. Its exits go through _exit, with 3 for a checkpoint that failed
// and 2 for an unknown mode; in the normal case it waits until the parent kills it.
KAVRO_CHILD_TEST(CheckpointChild, Run, kChildMode) {
  const char* mode = std::getenv(kChildMode);
  std::string dir = std::getenv(kChildDir);
  if (mode == "crash"s) {
    // Checkpointed, then written to, then killed: the later commits are in
    // the page cache only.
    Db db = open_db(dir);
    write_round(db, 0, 3);
    Checkpointer cp;
    if (!cp.close(*db.envs, dir, "boot-A"s, nullptr)) _exit(3);
    write_round(db, 1, 10);
    wait_to_be_killed();
  }
  if (mode == "hold"s || mode == "hold-read-only"s) {
    // A read-only command opens the database without the database lock.
    Db db = open_db(dir, mode == "hold-read-only"s);
    // Nothing is read through txn; it just has to stay open while the parent tries to restore.
    auto txn = db.envs->begin(MDB_RDONLY);
    wait_to_be_killed();
  }
  _exit(2);
}

// readlink doesn't end the name with a zero byte, so the string is built from the length it
// returns.
std::string self_exe() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) std::abort();
  return std::string(buf, static_cast<size_t>(n));
}

// Returns only after the child has said it is ready, so its commits are made, or its database is
// open, before the test goes on. If it never does, the failure is recorded with the child's error
// output and the child is still returned.
test::Child start_child(const std::string& mode, const std::string& dir) {
  test::Command c;
  c.argv = {self_exe(), "--gtest_filter=CheckpointChild.Run"};
  c.env = {{kChildMode, mode}, {kChildDir, dir}};
  auto child = test::Child::start(c);
  if (!child.wait_for_out("CHILD-READY")) {
    ADD_FAILURE() << "child " << mode << " never got ready: " << child.err_so_far();
  }
  return child;
}

// ---------------------------------------------------------------------------
// Restoring after a crash

TEST(Restore, KillNineThenReopenWithTheSameAndAnotherBootId) {
  // The child's database goes through two restores in turn: first under the boot id of its
  // checkpoint, which must change nothing, then under another, which must drop the commits made
  // since.
  ScratchDir s;
  std::string dir = (s.path() / "db").string();
  {
    auto child = start_child("crash", dir);
    child.kill(SIGKILL);
    // Death by a signal is reported as 128 plus its number, 137 for SIGKILL.
    EXPECT_EQ(child.wait().status, 128 + SIGKILL);
  }
  // References written the same way: up to the checkpoint, and everything.
  std::string ref_a = (s.path() / "a").string(), ref_ab = (s.path() / "ab").string();
  {
    // The references are compared by their tables, not by their bytes.
    Db a = open_db(ref_a);
    write_round(a, 0, 3);
    Db ab = open_db(ref_ab);
    write_round(ab, 0, 3);
    write_round(ab, 1, 10);
  }
  Dump want_a = dump(ref_a), want_ab = dump(ref_ab);
  // If the two references were alike, the comparisons below couldn't tell a restored database from
  // an untouched one.
  ASSERT_FALSE(want_a == want_ab);

  // Only the process went down: nothing is put back, the later writes stay.
  auto before = data_files(dir);
  FakeHost same("boot-A");
  auto r = restore_checkpoint(dir, same, data_file_paths(dir));
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->kind, RestoreOutcome::Kind::same_boot);
  EXPECT_EQ(r->line, "");
  EXPECT_TRUE(data_files(dir) == before);
  {
    SCOPED_TRACE("same boot id");
    expect_same_tables(dump(dir), want_ab);
  }

  // The machine went down: back to the checkpoint, table by table.
  FakeHost rebooted("boot-B");
  r = restore_checkpoint(dir, rebooted, data_file_paths(dir));
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->kind, RestoreOutcome::Kind::restored);
  // rfind with position 0 looks for the text at the very start only, so this checks the beginning
  // of the line, whose commit numbers aren't fixed.
  EXPECT_EQ(r->line.rfind("the machine went down since the database was last open: put it back as it was at its "
                          "last checkpoint (commit ",
                          0),
            0u)
      << r->line;
  // Ten commits of each environment came after the checkpoint.
  EXPECT_NE(r->line.find(", dropping 10; bodies commit "), std::string::npos) << r->line;
  EXPECT_NE(r->line.find(", dropping 10), losing what was written after"), std::string::npos) << r->line;
  {
    SCOPED_TRACE("another boot id");
    expect_same_tables(dump(dir), want_a);
  }
  // The database works on from there.
  {
    // New commits must go through on top of the restored state, including deletes and rewrites of
    // the round 0 records it brought back.
    Db db = open_db(dir);
    write_round(db, 2, 2);
  }
}

// A case damages a checkpointed database and expects an outcome and a line, not an error. The data
// files must come through untouched, whether the checkpoint was refused, absent or couldn't be
// judged.
TEST(Restore, RefusalsLeaveTheDataFilesAsTheyAre) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    std::optional<std::string> boot;
    RestoreOutcome::Kind kind;
    std::string line;  // {dir} stands for the database directory
  };
  // Changes the decoded checkpoint and encodes it again, which gives it a fitting digest. The
  // refusal then comes from the changed content and not from the digest check.
  auto rewrite = [](const std::string& dir, const std::function<void(DecodedCheckpoint&)>& change) {
    std::string path = dir + "/checkpoint";
    auto cp = decode_checkpoint(test::read_bytes(path));
    ASSERT_TRUE(cp);
    change(*cp);
    spit(path, encode_checkpoint(cp->boot_id, cp->entries));
  };
  const std::string refused = "not restoring the database's checkpoint, as ";
  std::vector<Case> cases = {
      {"last byte changed",
       [](const std::string& dir) {
         std::string b = test::read_bytes(dir + "/checkpoint");
         // The last byte belongs to the digest at the end of the file, so the content is intact
         // and no longer matches it.
         b.back() ^= 1;
         spit(dir + "/checkpoint", b);
       },
       "boot-B", RestoreOutcome::Kind::refused, refused + "it can't be read"},
      {"truncated",
       [](const std::string& dir) {
         std::string b = test::read_bytes(dir + "/checkpoint");
         spit(dir + "/checkpoint", b.substr(0, b.size() / 2));
       },
       "boot-B", RestoreOutcome::Kind::refused, refused + "it can't be read"},
      {"one environment",
       [&](const std::string& dir) { rewrite(dir, [](DecodedCheckpoint& c) { c.entries.pop_back(); }); }, "boot-B",
       RestoreOutcome::Kind::refused, refused + "it has another number of environments"},
      {"reserved word set",
       [&](const std::string& dir) { rewrite(dir, [](DecodedCheckpoint& c) { c.entries[1].reserved = 1; }); },
       "boot-B", RestoreOutcome::Kind::refused, refused + "{dir}/bodies/data.mdb has been replaced"},
      {"data file replaced",
       [](const std::string& dir) {
         std::string p = dir + "/bodies/data.mdb";
         // The copy is made while the original still exists, so it gets another inode; the rename
         // then puts the same bytes under the old name. The inode alone must give the replacement
         // away.
         fs::copy_file(p, p + ".copy");
         fs::rename(p + ".copy", p);
       },
       "boot-B", RestoreOutcome::Kind::refused, refused + "{dir}/bodies/data.mdb has been replaced"},
      {"data file gone", [](const std::string& dir) { fs::remove(dir + "/bodies/data.mdb"); }, "boot-B",
       RestoreOutcome::Kind::refused, refused + "{dir}/bodies/data.mdb is gone"},
      {"data file older than the checkpoint",
       [](const std::string& dir) {
         // Both meta pages of main a few commits before the checkpoint's.
         auto cp = decode_checkpoint(test::read_bytes(dir + "/checkpoint"));
         ASSERT_TRUE(cp);
         const auto& e = cp->entries[0];
         std::string pages = e.pages;
         // The checkpoint's pages are main's two meta pages, one after the other, so the commit
         // numbers stand at 144 and page_size + 144. The newer becomes txn_id - 2, which is the
         // {old} of the expected line.
         put_u64le_at(pages, 144, e.txn_id - 2);
         put_u64le_at(pages, e.page_size + 144, e.txn_id - 3);
         // Writes over the start of the existing file without truncating or replacing it, so the
         // inode still matches and the age is what gets noticed.
         int fd = open((dir + "/data.mdb").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, pages.data(), pages.size(), 0), static_cast<ssize_t>(pages.size()));
         close(fd);
       },
       "boot-B", RestoreOutcome::Kind::refused, refused + "{dir}/data.mdb is at commit {old}, before the checkpoint's {t}"},
      {"boot id unknown", [](const std::string&) {}, std::nullopt, RestoreOutcome::Kind::unknown_boot,
       refused + "the machine's boot id can't be read, so it can't be told whether the machine went down"},
      {"no checkpoint file", [](const std::string& dir) { fs::remove(dir + "/checkpoint"); }, "boot-B",
       RestoreOutcome::Kind::no_checkpoint, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir s;
    std::string dir = (s.path() / "db").string();
    make_checkpointed(dir);
    // Read before the damage, which may remove or spoil the checkpoint; the expected line needs
    // its commit numbers.
    auto cp = decode_checkpoint(test::read_bytes(dir + "/checkpoint"));
    ASSERT_TRUE(cp);
    c.damage(dir);
    // Taken after the damage, so that the comparison shows what the restore did and not what the
    // case did.
    auto before = data_files(dir);
    FakeHost host(c.boot);
    auto r = restore_checkpoint(dir, host, data_file_paths(dir));
    ASSERT_TRUE(r) << r.error().report();
    EXPECT_EQ(r->kind, c.kind);
    std::string want = c.line;
    // Replaces the first place a mark stands at and leaves the line as it is when the mark isn't
    // in it, so it can be run for every case.
    auto sub = [&](const std::string& from, const std::string& to) {
      if (auto at = want.find(from); at != std::string::npos) want.replace(at, from.size(), to);
    };
    sub("{dir}", dir);
    sub("{old}", std::to_string(cp->entries[0].txn_id - 2));
    sub("{t}", std::to_string(cp->entries[0].txn_id));
    EXPECT_EQ(r->line, want);
    EXPECT_TRUE(data_files(dir) == before) << "a data file was written";
  }
}

// A directory in the checkpoint's place exists but can't be read as a file. Unlike a missing or
// damaged checkpoint, which let the open go on with a line or without one, this is an error.
TEST(Restore, AnUnreadableCheckpointFailsTheOpen) {
  ScratchDir s;
  std::string dir = (s.path() / "db").string();
  { Db db = open_db(dir); }
  fs::create_directory(dir + "/checkpoint");
  FakeHost host("boot-B");
  auto r = restore_checkpoint(dir, host, data_file_paths(dir));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Could not restore the database at " + dir);
}

// Without a boot id in the file the restore goes ahead even after a clean close. It has to be
// harmless: the meta pages it puts back are those already there, so the bytes stay the same.
TEST(Restore, AfterACleanCloseNothingIsWrittenAndNothingDropped) {
  ScratchDir s;
  std::string dir = (s.path() / "db").string();
  {
    Db db = open_db(dir);
    write_round(db, 0, 4);
    Checkpointer cp;
    ASSERT_TRUE(cp.close(*db.envs, dir, std::nullopt, nullptr));
  }
  // Written without a boot id: any known one counts as another boot.
  auto cp = decode_checkpoint(test::read_bytes(dir + "/checkpoint"));
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->boot_id, "");
  auto before = data_files(dir);
  FakeHost host("boot-B");
  auto r = restore_checkpoint(dir, host, data_file_paths(dir));
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->kind, RestoreOutcome::Kind::restored);
  // The number dropped is how far the files are ahead of the checkpoint. No commit followed close,
  // so it is 0 for both environments.
  EXPECT_EQ(r->line, fmt::format("the machine went down since the database was last open: put it back as it was at "
                                 "its last checkpoint (commit {}, dropping 0; bodies commit {}, dropping 0), losing "
                                 "what was written after, which may or may not have been intact",
                                 cp->entries[0].txn_id, cp->entries[1].txn_id));
  EXPECT_TRUE(data_files(dir) == before);
}

// Meta pages put back under a process that has the database mapped would change it beneath its
// reads, so the restore must notice writers and read-only openings alike.
TEST(Restore, RefusesWhileAnotherProcessHasTheDatabaseOpen) {
  ScratchDir s;
  std::string dir = (s.path() / "db").string();
  make_checkpointed(dir);
  auto before = data_files(dir);
  FakeHost host("boot-B");
  for (const char* mode : {"hold", "hold-read-only"}) {
    SCOPED_TRACE(mode);
    auto child = start_child(mode, dir);
    auto r = restore_checkpoint(dir, host, data_file_paths(dir));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Could not restore the database at " + dir);
    ASSERT_EQ(r.error().causes().size(), 1u);
    EXPECT_EQ(r.error().causes()[0], "another process has the database at " + dir + " open; stop it and start again");
    EXPECT_TRUE(data_files(dir) == before);
    // The wait matters: the kernel drops the child's locks when the process ends, and the next
    // restore would otherwise race with that.
    child.kill(SIGKILL);
    child.wait();
  }
  // Once it is gone the restore goes ahead.
  auto r = restore_checkpoint(dir, host, data_file_paths(dir));
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->kind, RestoreOutcome::Kind::restored);
  // The files were six commits ahead of the checkpoint, so a restore that really took place must
  // have changed their bytes.
  EXPECT_FALSE(data_files(dir) == before);
}

// Whether some process holds a record lock on byte 0 of the file, as seen
// from another process.
bool locked_from_outside(const std::string& path) {
  // F_GETLK doesn't report locks of the asking process, so a forked child has to ask. This process
  // couldn't open the file itself either: closing any descriptor of a file drops the process's
  // record locks on it, LMDB's among them. The child has its own set and leaves them alone.
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path.c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) _exit(2);
    // F_GETLK sets l_type to F_UNLCK when nothing stands in the way. The exit code is 0 for
    // locked, 1 for free and 2 when it couldn't ask, and the caller counts only 0 as locked.
    _exit(fl.l_type == F_UNLCK ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A restore that opened and closed lock.mdb to look for users would silently drop this process's
// own locks. The lock is therefore checked from outside both before the refusal and after it.
TEST(Restore, RefusesWhileThisProcessHasItOpenAndKeepsLmdbsLocks) {
  ScratchDir s;
  std::string dir = (s.path() / "db").string();
  make_checkpointed(dir);
  Db db = open_db(dir);
  ASSERT_TRUE(locked_from_outside(dir + "/lock.mdb"));
  FakeHost host("boot-B");
  auto before = data_files(dir);
  auto r = restore_checkpoint(dir, host, data_file_paths(dir));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().causes().size(), 1u);
  EXPECT_EQ(r.error().causes()[0], "the database at " + dir + " is already open in this process");
  EXPECT_TRUE(data_files(dir) == before);
  // LMDB's own lock survived the probe.
  EXPECT_TRUE(locked_from_outside(dir + "/lock.mdb"));
}

// ---------------------------------------------------------------------------
// The file

TEST(CheckpointFile, Layout) {
  CheckpointEntry e{0x1122, 0, 77, 152, meta_page(152, 77) + meta_page(152, 76)};
  std::string b = encode_checkpoint("ab"sv, {e});
  // The magic, the boot id's length, the boot id, the count of entries, five 8-byte words for the
  // entry, its pages and the digest: 402 bytes. What follows the boot id moves with its length;
  // with "ab" the count is at 18, the entry's words start at 26 and its pages at 66.
  ASSERT_EQ(b.size(), 8 + 8 + 2 + 8 + 40 + 304 + 32u);
  EXPECT_EQ(b.substr(0, 8), "KRCKPT02");
  EXPECT_EQ(u64le_at(b, 8), 2u);
  EXPECT_EQ(b.substr(16, 2), "ab");
  EXPECT_EQ(u64le_at(b, 18), 1u);
  EXPECT_EQ(u64le_at(b, 26), 0x1122u);
  EXPECT_EQ(u64le_at(b, 34), 0u);
  EXPECT_EQ(u64le_at(b, 42), 77u);
  EXPECT_EQ(u64le_at(b, 50), 152u);
  EXPECT_EQ(u64le_at(b, 58), 304u);
  EXPECT_EQ(b.substr(66, 304), e.pages);
  // The digest covers everything before it, the magic and the lengths included.
  EXPECT_EQ(b.substr(b.size() - 32), digest(b.substr(0, b.size() - 32)));

  auto back = decode_checkpoint(b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->boot_id, "ab");
  ASSERT_EQ(back->entries.size(), 1u);
  EXPECT_EQ(back->entries[0], e);

  // Without a boot id the length is 0.
  std::string none = encode_checkpoint(std::nullopt, {});
  // A missing boot id is written like an empty one, so after decoding the two are the same, and no
  // machine's id equals it.
  EXPECT_EQ(u64le_at(none, 8), 0u);
  EXPECT_EQ(none.size(), 8 + 8 + 8 + 32u);
  ASSERT_TRUE(decode_checkpoint(none));
}

// First the digest has to catch cuts and flipped bits; then damage with a recomputed digest has to
// be caught by the checks of the structure itself.
TEST(CheckpointFile, DecodeRefusesDamage) {
  CheckpointEntry e{5, 0, 9, 200, std::string(400, 'p')};
  const std::string good = encode_checkpoint("boot"sv, {e, e});
  ASSERT_TRUE(decode_checkpoint(good));
  // Tries each shorter length, from the empty file up to one byte short.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(decode_checkpoint(good.substr(0, n))) << "cut at " << n;
  for (size_t i = 0; i < good.size(); i += 7) {
    std::string b = good;
    b[i] ^= 0x40;
    EXPECT_FALSE(decode_checkpoint(b)) << "byte " << i;
  }

  // Damage under a correct digest: each structural check on its own.
  auto body = good.substr(0, good.size() - 32);
  // Puts a fitting digest after the changed body, so decoding gets past the digest and reaches the
  // check the case is for.
  auto signed_ = [](std::string b) { return b + digest(b); };
  auto with_u64 = [&](size_t at, uint64_t v) {
    std::string b = body;
    put_u64le_at(b, at, v);
    return signed_(b);
  };
  // The magic and the length take 16 bytes, "boot" 4 and the count 8, so the first entry starts at
  // 28, its page size is at 52 and the length of its pages at 60.
  const size_t entry0 = 16 + 4 + 8;
  // The pages must be exactly two page sizes long, so 199 fails against 400 bytes. The largest
  // 64-bit length is there because adding it to an offset would wrap round and seem to fit. Bytes
  // between the last entry and the digest are let through.
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"magic", signed_("KRCKPT01" + body.substr(8)), false},
      {"boot id longer than the file", with_u64(8, good.size()), false},
      {"boot id not UTF-8", signed_(body.substr(0, 16) + "\xff\xfe\xfd\xfc" + body.substr(20)), false},
      {"no room for the count", signed_(body.substr(0, 20)), false},
      {"more entries than bytes", with_u64(20, 3), false},
      {"fewer entries: the rest is ignored", with_u64(20, 1), true},
      {"page size below 152", with_u64(entry0 + 24, 151), false},
      {"length not twice the page size", with_u64(entry0 + 24, 199), false},
      {"length past the end", with_u64(entry0 + 32, 100000), false},
      {"huge length", with_u64(entry0 + 32, ~uint64_t{0}), false},
      {"trailing bytes before the digest", signed_(body + "extra"), true},
      {"digest only", std::string(32, '\0'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_checkpoint(c.bytes).has_value(), c.ok) << c.name;
}

// The higher commit number wins whichever page holds it, and a page without the magic doesn't
// count even when its number is higher: 50 loses to 7.
TEST(CheckpointFile, NewestMetaPage) {
  struct Case {
    const char* name;
    std::string pages;
    uint64_t page_size;
    std::optional<uint64_t> want;
  } cases[] = {
      {"two meta pages", meta_page(4096, 41) + meta_page(4096, 42), 4096, 42},
      {"older second", meta_page(4096, 9) + meta_page(4096, 8), 4096, 9},
      {"one without the magic", meta_page(4096, 50, false) + meta_page(4096, 7), 4096, 7},
      {"no magic", meta_page(4096, 1, false) + meta_page(4096, 2, false), 4096, std::nullopt},
      {"pages too short to hold one", std::string(meta_page(151, 0)) + meta_page(151, 0), 151, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(newest_meta_txn(c.pages, c.page_size), c.want) << c.name;
}

// ---------------------------------------------------------------------------
// Snapshots and the checkpoint thread

int readers(Environments& envs, uint64_t env) { return reader_slots(envs, env); }

// Follows a snapshot through its two places: pinned from the moment it is taken, held once its
// checkpoint is written. An open LMDB read keeps later commits from reusing the pages it sees, so
// the held one preserves what the checkpoint points to. The reader counts show that replaced ones
// are ended.
TEST(Snapshot, SlotsKeepAtMostTheUnfinishedAndTheLastCheckpoint) {
  ScratchDir s;
  std::string dir = (s.path() / "db").string();
  Db db = open_db(dir);
  write_round(db, 0, 1);
  Environments& envs = *db.envs;
  // The two places are guarded by the snapshot mutex, so both are looked at under one lock.
  auto slots = [&] {
    std::lock_guard lock(envs.snapshot_mutex());
    return std::pair<bool, bool>(envs.pinned().has_value(), envs.held().has_value());
  };

  auto a = envs.snapshot();
  ASSERT_TRUE(a) << a.error().report();
  ASSERT_EQ(a->entries.size(), 2u);
  EXPECT_EQ(slots(), std::make_pair(true, false));
  EXPECT_EQ(readers(envs, 0), 1);
  EXPECT_EQ(readers(envs, 1), 1);
  // One that never reached the disk is replaced, its reads ended.
  write_round(db, 0, 1);
  auto b = envs.snapshot();
  ASSERT_TRUE(b);
  EXPECT_GT(b->entries[0].txn_id, a->entries[0].txn_id);
  EXPECT_EQ(readers(envs, 0), 1);
  EXPECT_EQ(readers(envs, 1), 1);

  auto paths = data_file_paths(dir);
  ASSERT_TRUE(checkpoint_environments(envs, dir, paths, "x"sv, *b));
  EXPECT_EQ(slots(), std::make_pair(false, true));
  auto c = envs.snapshot();
  ASSERT_TRUE(c);
  // Two readers for now: the last checkpoint's, still needed while the file names it, and the new
  // snapshot's. Once the new one is written, the old one ends and the count is back at 1.
  EXPECT_EQ(readers(envs, 0), 2);
  ASSERT_TRUE(checkpoint_environments(envs, dir, paths, "x"sv, *c));
  EXPECT_EQ(slots(), std::make_pair(false, true));
  EXPECT_EQ(readers(envs, 0), 1);
  EXPECT_EQ(readers(envs, 1), 1);

  // The file names the data files and the snapshot's commits.
  auto file = decode_checkpoint(test::read_bytes(dir + "/checkpoint"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->boot_id, "x");
  ASSERT_EQ(file->entries.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    struct stat st;
    ASSERT_EQ(stat(paths[i].c_str(), &st), 0);
    // The inode recorded here is what lets a restore tell that a data file has been replaced.
    EXPECT_EQ(file->entries[i].inode, static_cast<uint64_t>(st.st_ino));
    EXPECT_EQ(file->entries[i].txn_id, c->entries[i].txn_id);
    EXPECT_EQ(file->entries[i].pages, c->entries[i].meta_pages);
  }

  // Environment 1 is bodies, which holds the records. Its use must exceed the values of one
  // commit, 45,000 bytes, and is counted in whole pages.
  auto u = envs.usage(1);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->map_size, kMap);
  EXPECT_GT(u->in_use, 150u * 300u);
  EXPECT_EQ(u->in_use % c->entries[1].page_size, 0u);
}

// Waits until the last checkpoint thread has ended.
void wait_finished(Checkpointer& cp) {
  // 6000 rounds of 5 ms give it about 30 seconds. The mutex is released before the sleep, so that
  // waiting here doesn't hold up the checkpoint thread.
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard lock(cp.state().mu);
      if (cp.state().finished && cp.state().finished->load()) return;
    }
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "the checkpoint thread never ended";
}

// Times are handed in as t0 plus an offset, so the one-second rule is tested without waiting. The
// headers flush blocks on a gate, which keeps the first checkpoint running for as long as the test
// wants.
TEST(Checkpointer, AtMostOneASecondAndOneAtATime) {
  ScratchDir s;
  std::string dir = (s.path() / "db").string();
  Db db = open_db(dir);
  write_round(db, 0, 1);
  auto t0 = Checkpointer::Clock::now();
  Checkpointer cp(t0);
  std::promise<void> gate;
  std::shared_future<void> open_gate = gate.get_future().share();
  HeadersFlush slow = [open_gate] {
    open_gate.wait();
    return Status{};
  };
  // The counter isn't tied to this Checkpointer, so the test looks at how far it moves and not at
  // its value.
  uint64_t count0 = checkpoints_total();

  // The second counts from the time given to the constructor, and a full second is enough: 999 ms
  // is refused, 1000 ms accepted.
  EXPECT_FALSE(cp.maybe_begin(db.envs, dir, "b"s, slow, 1, t0 + 999ms));
  EXPECT_TRUE(cp.maybe_begin(db.envs, dir, "b"s, slow, 1, t0 + 1s));
  // Still running a second and a half later: none begins.
  EXPECT_FALSE(cp.maybe_begin(db.envs, dir, "b"s, slow, 1, t0 + 2500ms));
  // Opened only after the refusal above, so the first checkpoint was certainly still running when
  // it was refused.
  gate.set_value();
  wait_finished(cp);
  EXPECT_EQ(checkpoints_total(), count0 + 1);
  ASSERT_TRUE(decode_checkpoint(test::read_bytes(dir + "/checkpoint")));
  write_round(db, 0, 1);
  // The same moment that was refused before is now accepted: 1.5 seconds have passed since the
  // last begin, and the refused try didn't start the second anew.
  EXPECT_TRUE(cp.maybe_begin(db.envs, dir, "b"s, nullptr, 1, t0 + 2500ms));
  wait_finished(cp);
  EXPECT_EQ(checkpoints_total(), count0 + 2);
  ASSERT_TRUE(cp.close(*db.envs, dir, "b"s, nullptr));
}

// The flush comes before the checkpoint file: when it fails, no file is written, as a checkpoint
// must not stand for headers that never reached the disk.
TEST(Checkpointer, AFailingHeadersFlushSkipsTheCheckpointButCountsIt) {
  ScratchDir s;
  std::string dir = (s.path() / "db").string();
  Db db = open_db(dir);
  write_round(db, 0, 1);
  auto t0 = Checkpointer::Clock::now();
  Checkpointer cp(t0);
  HeadersFlush failing = [] { return Status(Error("disk full")); };
  uint64_t count0 = checkpoints_total();
  ASSERT_TRUE(cp.maybe_begin(db.envs, dir, "b"s, failing, 1, t0 + 1s));
  wait_finished(cp);
  EXPECT_EQ(checkpoints_total(), count0 + 1);
  EXPECT_FALSE(fs::exists(dir + "/checkpoint"));
  // The failed try began at one second, so 1.5 seconds is too early and two is right; a failure
  // doesn't allow a quicker retry.
  EXPECT_FALSE(cp.maybe_begin(db.envs, dir, "b"s, nullptr, 1, t0 + 1500ms));
  ASSERT_TRUE(cp.maybe_begin(db.envs, dir, "b"s, nullptr, 1, t0 + 2s));
  wait_finished(cp);
  EXPECT_TRUE(decode_checkpoint(test::read_bytes(dir + "/checkpoint")));

  // close gives the flush's error with its cause.
  auto st = cp.close(*db.envs, dir, "b"s, failing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Could not sync the events' headers");
  EXPECT_EQ(st.error().causes(), std::vector<std::string>{"disk full"});
}

// The kernel ends the file with a newline, which would make the id differ from one stored without
// it.
TEST(Host, SystemBootIdIsTrimmed) {
  if (!fs::exists("/proc/sys/kernel/random/boot_id")) GTEST_SKIP() << "no boot id on this machine";
  auto id = system_host().boot_id();
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->empty());
  EXPECT_EQ(id->find_first_of(" \n\t"), std::string::npos);
}

// ---------------------------------------------------------------------------
// ZFS record sizes

TEST(Zfs, MountinfoLines) {
  const std::string zfs_line = "36 35 0:32 / /tank/relay rw,relatime shared:2 - zfs tank/relay rw,xattr";
  // The three optional fields are set together or not at all; none means that the line is
  // malformed or that its mount doesn't hold the path.
  struct Case {
    const char* name;
    std::string line;
    std::string path;
    // The mount point is expected unescaped, as it is compared with a real path, while the source
    // keeps its \040; the warnings below show it with a plain space.
    std::optional<std::string> mount_point, type, source;
  } cases[] = {
      {"under the mount point", zfs_line, "/tank/relay/db/data.mdb", "/tank/relay", "zfs", "tank/relay"},
      {"the mount point itself", zfs_line, "/tank/relay", "/tank/relay", "zfs", "tank/relay"},
      {"a longer sibling name", zfs_line, "/tank/relayed/data.mdb", {}, {}, {}},
      {"/data does not hold /database",
       "40 1 8:1 / /data rw - ext4 /dev/sda1 rw", "/database/data.mdb", {}, {}, {}},
      {"root holds everything", "1 0 8:1 / / rw - ext4 /dev/root rw", "/x/y", "/", "ext4", "/dev/root"},
      {"no optional fields", "22 1 0:5 / /dev rw - devtmpfs udev rw", "/dev/null", "/dev", "devtmpfs", "udev"},
      {"escaped space", "50 1 0:40 / /srv/my\\040data rw - zfs pool/my\\040set rw", "/srv/my data/data.mdb",
       "/srv/my data", "zfs", "pool/my\\040set"},
      {"separator missing", "36 35 0:32 / /tank/relay rw,relatime shared:2 zfs tank/relay rw", "/tank/relay/x", {},
       {}, {}},
      {"too few fields before it", "36 35 0:32 /tank - zfs tank rw", "/tank/x", {}, {}, {}},
  };
  // A mount point matches the path itself or a parent of it at a slash, so /tank/relay doesn't
  // hold /tank/relayed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parse_mountinfo_line(c.line, c.path);
    ASSERT_EQ(m.has_value(), c.mount_point.has_value());
    if (!m) continue;
    EXPECT_EQ(m->mount_point, *c.mount_point);
    EXPECT_EQ(m->fs_type, *c.type);
    EXPECT_EQ(m->source, *c.source);
  }
}

// A backslash counts as an escape only when three octal digits follow it: \08x and a short \04
// stay as they are. In the last case the first backslash is followed by another, so it stays, and
// \040 after it becomes the space.
TEST(Zfs, Unescape) {
  EXPECT_EQ(unescape_mountinfo("a\\040b"), "a b");
  EXPECT_EQ(unescape_mountinfo("tab\\011nl\\012"), "tab\tnl\n");
  EXPECT_EQ(unescape_mountinfo("back\\134slash"), "back\\slash");
  EXPECT_EQ(unescape_mountinfo("not\\08x"), "not\\08x");
  EXPECT_EQ(unescape_mountinfo("short\\04"), "short\\04");
  EXPECT_EQ(unescape_mountinfo("trailing\\"), "trailing\\");
  EXPECT_EQ(unescape_mountinfo("\\\\040"), "\\ ");
}

TEST(Zfs, Warnings) {
  ScratchDir s;
  // The machine's own page size, which the warning's text gives in K as the size LMDB writes in;
  // 4096 gives 4K.
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Resolved first, so that the mount points built from it match paths that have had their links
  // resolved.
  const std::string root = fs::canonical(s.path()).string();
  std::string tank = root + "/tank", relay = root + "/tank/relay", spaced = root + "/my data", over = root + "/ovl";
  for (const auto& d : {relay, spaced, over}) fs::create_directories(d);
  // One byte is enough on disk, since the sizes that count come from the FakeHost's blocks.
  auto file = [&](const std::string& dir) {
    std::string p = dir + "/data.mdb";
    spit(p, "x");
    return p;
  };
  std::string in_relay = file(relay), in_tank = file(tank), in_spaced = file(spaced), in_overlay = file(over),
              on_ext4 = file(root), small = root + "/tank/relay/small.mdb", page_sized = root + "/tank/page.mdb";
  spit(small, "x");
  spit(page_sized, "x");

  FakeHost host;
  // The data file in tank/relay lies under both tank and tank/relay, and the longer mount point
  // must win. For tank itself two mounts have the same point, and the later one hides the earlier.
  host.mounts = "1 0 8:1 / / rw - ext4 /dev/root rw\n"
                "30 1 0:30 / " + tank + " rw - zfs tank rw\n"
                "31 30 0:31 / " + relay + " rw - zfs tank/relay rw\n"
                "32 1 0:32 / " + root + "/my\\040data rw - zfs pool/my\\040set rw\n"
                "33 1 0:33 / " + over + " rw - overlay overlay rw\n"
                "34 1 0:34 / " + tank + " rw - zfs tank/again rw";  // mounted over the first, no final newline
  constexpr uint64_t kZfs = 0x2FC12FC1;
  // The type given for the file decides whether it is on ZFS, not the mount table. The file under
  // the overlay is therefore warned about, though its mount names no dataset.
  for (const auto& p : {in_relay, in_tank, in_spaced, in_overlay, small, page_sized}) host.types[p] = kZfs;
  host.types[on_ext4] = 0xEF53;
  // The pair is the block size and the file's size, here 128K records and 10 MiB.
  for (const auto& p : {in_relay, in_tank, in_spaced, in_overlay, on_ext4}) host.blocks[p] = {128 * 1024, 10 << 20};
  // At 64K this file is shorter than one 128K record, and no warning is expected for it; nor for
  // the next one, whose records are as small as LMDB's pages.
  host.blocks[small] = {128 * 1024, 64 * 1024};
  host.blocks[page_sized] = {page, 10 << 20};

  auto w = zfs_record_size_warnings({on_ext4, in_relay, small, page_sized, in_tank, in_spaced, in_overlay,
                                     root + "/missing"},
                                    host);
  // Four of the eight paths are warned about, in the order given. The ext4 file, the small one,
  // the one with page-sized records and the missing one are passed over without an error.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].path, in_relay);
  EXPECT_EQ(w[0].record_size, 128u * 1024);
  EXPECT_EQ(w[0].dataset, "tank/relay");
  EXPECT_EQ(w[1].path, in_tank);
  EXPECT_EQ(w[1].dataset, "tank/again");
  EXPECT_EQ(w[2].dataset, "pool/my set");
  EXPECT_EQ(w[3].path, in_overlay);
  EXPECT_EQ(w[3].dataset, std::nullopt);

  std::string k = std::to_string(page / 1024);
  EXPECT_EQ(w[0].text(), in_relay + " is kept in 128K records on ZFS, and LMDB writes " + k +
                             "K pages, so ZFS reads a record from disk before writing each page, which makes writing "
                             "many times slower. To fix it, run `zfs set recordsize=" +
                             k +
                             "K tank/relay` where ZFS is managed (on the host, for a container), then, with the "
                             "relay stopped, `kavro-relay compact`, which writes the database's files anew");
  // With no dataset known, the command carries a placeholder for the reader to fill in.
  EXPECT_NE(w[3].text().find("`zfs set recordsize=" + k + "K <the dataset>`"), std::string::npos);

  // Without a mount table the warning stands, the dataset unknown.
  host.mounts.reset();
  auto again = zfs_record_size_warnings({in_relay}, host);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].dataset, std::nullopt);
}

}  // namespace
}  // namespace kavro
