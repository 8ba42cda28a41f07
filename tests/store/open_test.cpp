// Opening the store: a fresh directory, reopening, refusing a damaged
// "next_seq" or a lost "bodies" file, dropping records that were never
// committed, putting the checkpoint back after a reboot, repack leftovers
// (set aside and freed), the history limit and the read-only opening.
#include <algorithm>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/host.h"
#include "deletion/filter/filter.h"
#include "headers/headers.h"
#include "log/log.h"
#include "store/deletion_catch_up.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fake_host.h"
#include "support/file_bytes.h"
#include "support/process.h"
#include "support/slowness_lines.h"
#include "support/store_access.h"
#include "support/store_invariants.h"

namespace kavro {
namespace {

namespace fs = std::filesystem;

// Leaves a chosen state on disk and checks what the next Store::open makes of it. Most tests work
// in blocks: one store is opened, filled or damaged and let go at the block's end, because the
// opening that follows needs the directory to itself. Calling close() plays an orderly stop,
// letting the handle go without it a sudden one, and changing the fake host's boot name plays a
// reboot. Outcomes are read from the tables, the meta values, the files and the captured log. Each
// map is 64 MiB, that is 64 shifted left by 20 bits.
constexpr uint64_t kMap = uint64_t{64} << 20;

// The static local runs its initializer once per process, so the logger is set up a single time
// although SetUp calls this for each test. The info level for the store is needed: several tests
// look for info lines as well as warnings.
void install_logger() {
  static bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::store=info", false));
    return true;
  }();
  (void)done;
}

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override { install_logger(); }

  // Must stay above dir, whose initializer reads its path.
  test::TempDir tmp;
  // Not made yet: opening makes it.
  std::string dir = tmp.path() + "/data/db";
  // Passed by the fixture to each Store::open. Its boot name stands for one run of the machine, so
  // assigning another before an opening makes that opening see a reboot.
  FakeHost host{"boot-A"};
  uint32_t now = unix_now();

  // Hands back the Result unopened, so that the same call serves tests that expect success and
  // tests that expect a refusal.
  Result<std::shared_ptr<Store>> open(StoreSettings settings = {},
                                      Store::OpenMode mode = Store::OpenMode::writable) {
    return Store::open(dir, kMap, std::move(settings), mode, host);
  }
  // Opens, with the log lines the opening wrote (but those reporting a slow
  // commit or checkpoint, which a loaded machine adds).
  std::shared_ptr<Store> open_ok(std::string* log = nullptr, StoreSettings settings = {}) {
    // The log goes to stdout. The capture is ended before must looks at the result, so a failed
    // opening doesn't leave it running, and GoogleTest allows only one stdout capture at a time.
    testing::internal::CaptureStdout();
    auto s = open(std::move(settings));
    std::string out = testing::internal::GetCapturedStdout();
    if (log) *log = test::without_slowness_reports(out);
    return must(std::move(s));
  }
  // Returns the whole chain of messages, one per line, each ending in a newline. If the store
  // opens after all, the empty text returned makes the caller's own checks fail too.
  std::string open_error(StoreSettings settings = {}, Store::OpenMode mode = Store::OpenMode::writable) {
    auto s = open(std::move(settings), mode);
    if (s) {
      ADD_FAILURE() << "opened";
      return "";
    }
    std::string text;
    for (const std::string& m : s.error().chain()) text += m + "\n";
    return text;
  }

  // Stores a record with `at` as the insert's clock and returns its seq. An older version arriving
  // after a newer one counts as success here.
  static uint64_t put(Store& store, const Bytes& rec, uint32_t at) {
    WriteTxn w = must(store.begin_write());
    std::vector<uint64_t> removed;
    InsertOutcome o = store.insert(w, rec, nullptr, at, removed);
    EXPECT_TRUE(o.code == InsertOutcome::stored || o.code == InsertOutcome::stored_older) << o.code;
    must(w.commit());
    return o.seq;
  }
  // No value deletes the key, while an empty string is stored as an empty value. The tests of
  // next_seq use both, and they mean different things to the opening.
  static void set_meta(Store& store, std::string_view key, std::optional<std::string> value) {
    WriteTxn w = must(store.begin_write());
    if (value)
      must(w.txn().put(store.tables.meta, key, *value));
    else
      must(w.txn().del(store.tables.meta, key));
    must(w.commit());
  }
  static std::optional<std::string> meta(Store& store, std::string_view key) {
    Txn t = must(store.begin_read());
    auto v = must(t.get(store.tables.meta, key));
    if (!v) return std::nullopt;
    // Copied because the bytes belong to the read transaction, which ends when this function
    // returns.
    return std::string(*v);
  }
  // Walks events in key order, which is ascending by seq, so callers can compare the result with a
  // sorted list.
  static std::vector<uint64_t> event_seqs(Store& store) {
    Txn t = must(store.begin_read());
    Cursor c = must(t.open_cursor(store.tables.events));
    std::vector<uint64_t> out;
    for (auto r = c.first();; r = c.next()) {
      auto kv = must(std::move(r));
      if (!kv) break;
      out.push_back(*read_native_key(kv->key));
    }
    return out;
  }
  // Writes a record straight into events, as the records writer does ahead of
  // a commit of "main" that never comes.
  static void put_raw_record(Store& store, uint64_t seq, const Bytes& rec) {
    // Begun on the environments and not through the store, and next_seq isn't touched. The record
    // therefore sits at or past next_seq, which is how the next opening recognizes a record whose
    // commit never came.
    auto t = must(store.envs->begin_write());
    must(t.put(store.tables.events, key_view(native_key(seq)), rec));
    must(Txn::commit(std::move(t)));
    // The header is written as well, so that a test can check it is cleared together with its
    // record.
    if (store.side_files().headers()) must(store.side_files().headers()->write(seq, *Header::of_record(rec)));
  }

  // False whenever stat fails, whatever the reason, and not only when the path is missing.
  static bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
};

size_t count_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(OpenTest, AFreshDirectoryOpensAsAnEmptyDatabase) {
  std::string log;
  auto store = open_ok(&log);
  for (const char* p : {"", "/bodies", "/bodies/data.mdb", "/data.mdb", "/checkpoint", "/headers"})
    EXPECT_TRUE(exists(dir + p)) << p;
  // Nothing to restore, drop or prune; the ranked sorts are built for the
  // first time.
  EXPECT_EQ(count_lines(log), 1u) << log;
  EXPECT_TRUE(log.ends_with(" INFO kavro_relay::store: rebuilding scores for ranked sorts\n")) << log;
  auto id = meta(*store, meta_key::store_id);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 16u);
  // The settings were left at their defaults, so 20 is the default number of versions kept per
  // address, recorded on the first opening.
  EXPECT_EQ(meta(*store, meta_key::history_max_versions), u64be(20));
  EXPECT_TRUE(store->side_files().headers_filed());
  EXPECT_TRUE(store->deletions().filter()->ready());
  EXPECT_EQ(store->side_files().boot_id(), "boot-A");
  EXPECT_TRUE(StoreTestAccess::takes_checkpoints(*store));
  EXPECT_FALSE(store->writer_state().unlinked_pending()) << "the open emptied unlinked";
  EXPECT_STORE_OK(store);

  // The id stays the database's.
  store.reset();
  // The reset comes first because the right side of this assignment runs before the old store
  // would be released, and the directory would then be open twice in one process.
  store = open_ok();
  EXPECT_EQ(meta(*store, meta_key::store_id), id);
}

TEST_F(OpenTest, ReopeningKeepsWhatWasStored) {
  Author a;
  // Two notes and one profile: none replaces another, so three records and three consecutive seqs
  // are expected after reopening.
  std::vector<Bytes> recs = {make_record(a, 1, now - 30, {}, "one"), make_record(a, 1, now - 20, {}, "two"),
                             make_record(a, 0, now - 10, {}, "{}")};
  {
    auto store = open_ok();
    for (const Bytes& r : recs) put(*store, r, now);
    must(store->close());
  }
  std::string log;
  auto store = open_ok(&log);
  EXPECT_EQ(log.find(" WARN "), std::string::npos) << "nothing restored or dropped: " << log;
  EXPECT_EQ(event_seqs(*store), (std::vector<uint64_t>{1, 2, 3}));
  Txn t = must(store->begin_read());
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    EXPECT_EQ(must(record_by_seq(store->tables, t, seq)), recs[seq - 1]);
    auto h = store->side_files().headers()->read(seq);
    ASSERT_TRUE(h) << seq;
    EXPECT_EQ(*h, *Header::of_record(recs[seq - 1]));
  }
  // next_seq is one past the last seq handed out: three records, so 4.
  EXPECT_EQ(meta(*store, meta_key::next_seq), u64be(4));
  EXPECT_STORE_OK(store);
}

TEST_F(OpenTest, ADamagedNextSeqIsRefusedAndNoRecordIsDropped) {
  Author a;
  const Bytes rec = make_record(a, 1, now, {}, "kept");
  struct Case {
    std::string stored;
    std::string shown;  // what the error says of it
  };
  // The lengths are given explicitly because the values contain zero bytes, at which a plain C
  // string would end. Between them the cases cover too short, too long, empty, and the right
  // length with a number that can't be a seq.
  const Case cases[] = {
      {std::string("\x00\x00\x02", 3), "holds 3 bytes (0x000002), not 8"},
      {std::string("\x00\x00\x00\x00\x00\x00\x00\x02\x00", 9), "holds 9 bytes (0x000000000000000200), not 8"},
      {std::string(), "holds 0 bytes (nothing), not 8"},
      {std::string(8, '\0'), "holds 0, which no sequence number is"},
  };
  {
    auto store = open_ok();
    put(*store, rec, now);
  }
  for (const Case& c : cases) {
    {
      // Damaging the value takes a store that opens, so each round depends on the repair made at
      // the end of the one before.
      auto store = open_ok();
      set_meta(*store, meta_key::next_seq, c.stored);
    }
    const std::string err = open_error();
    EXPECT_NE(err.find("meta \"next_seq\" in " + dir + "/data.mdb " + c.shown), std::string::npos) << err;
    // Put right again, the record is still there.
    {
      // Repaired below the Store, on the bare environments, since Store::open refuses this
      // directory until the value is right.
      auto env = must(Environments::open(dir, kMap));
      uint64_t bodies = must(env->add_bodies(dir + "/bodies", kMap));
      Tables tables = must(open_tables(*env, bodies));
      auto t = must(env->begin_write());
      // The one record has seq 1, so 2 is the right value. Writing 1 here would put that record at
      // next_seq, and the next opening would drop it as never committed.
      must(t.put(tables.meta, meta_key::next_seq, u64be(2)));
      must(Txn::commit(std::move(t)));
    }
    auto store = open_ok();
    // Shows that the refused opening turned back before dropping anything: a next_seq read as 0
    // would have put this record past it.
    EXPECT_EQ(event_seqs(*store), std::vector<uint64_t>{1}) << c.shown;
  }
}

TEST_F(OpenTest, AMissingBodiesFileIsRefusedOnceEventsWereStored) {
  const std::string bodies_file = dir + "/bodies/data.mdb";
  {
    auto store = open_ok();
    put(*store, make_record(Author{}, 1, now), now);
  }
  // The lock file goes too, so the bodies directory is left without any trace of the environment.
  fs::remove(bodies_file);
  fs::remove(dir + "/bodies/lock.mdb");
  const std::string err = open_error();
  // One event was stored, so next_seq is 2 and the highest seq handed out is 2 - 1 = 1. The
  // message gives both numbers.
  EXPECT_NE(err.find(bodies_file + " is missing, but " + dir +
                     "/data.mdb has handed out sequence numbers up to 1 (meta \"next_seq\" is 2)"),
            std::string::npos)
      << err;
  EXPECT_FALSE(exists(bodies_file)) << "no empty file took its place";
  // Still refused the next time.
  EXPECT_NE(open_error().find(" is missing"), std::string::npos);
}

TEST_F(OpenTest, AMissingBodiesFileIsMadeWhileNoEventWasStored) {
  const std::string bodies_file = dir + "/bodies/data.mdb";
  // Two ways to say that no seq was handed out: next_seq missing, and next_seq at 1, the first seq
  // there is.
  for (std::optional<std::string> next : {std::optional<std::string>(), std::optional<std::string>(u64be(1))}) {
    {
      auto store = open_ok();
      set_meta(*store, meta_key::next_seq, next);
    }
    fs::remove(bodies_file);
    auto store = open_ok();
    EXPECT_TRUE(exists(bodies_file));
    EXPECT_EQ(put(*store, make_record(Author{}, 1, now), now), 1u);
    // Released before its directory is removed, so that no environment is open on files being
    // deleted.
    store.reset();
    // That event is stored now: start over for the next case.
    fs::remove_all(dir);
  }
}

TEST_F(OpenTest, RecordsAtOrPastNextSeqAreDroppedWithTheirHeaders) {
  Author a;
  std::vector<Bytes> recs;
  // Two of these go through a normal insert and three are written raw. Their texts differ, so the
  // ids do too, and recs[2] can be stored again at the end.
  for (int i = 0; i < 5; ++i) recs.push_back(make_record(a, 1, now - 10 + i, {}, std::to_string(i)));
  {
    auto store = open_ok();
    put(*store, recs[0], now);
    put(*store, recs[1], now);
    // Written ahead of commits that never happened.
    put_raw_record(*store, 3, recs[2]);
    put_raw_record(*store, 4, recs[3]);
    // Seq 9 leaves a gap after 4. With next_seq at 3 all three must go, so the opening can't stop
    // at the first seq that has no record.
    put_raw_record(*store, 9, recs[4]);
    // The header is there beforehand, so its absence after reopening means that it was cleared.
    ASSERT_TRUE(store->side_files().headers()->read(4));
  }
  std::string log;
  auto store = open_ok(&log);
  EXPECT_NE(log.find(" WARN kavro_relay::store: dropping 3 records never committed\n"), std::string::npos) << log;
  EXPECT_EQ(event_seqs(*store), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(store->side_files().headers()->read(2));
  for (uint64_t seq : {3, 4, 9}) EXPECT_FALSE(store->side_files().headers()->read(seq)) << seq;
  // The dropped records don't use up their seqs: next_seq is still 3, and the same event is taken
  // as new.
  EXPECT_EQ(put(*store, recs[2], now), 3u);
  EXPECT_STORE_OK(store);
}

TEST_F(OpenTest, TheCheckpointIsPutBackOnlyAfterAReboot) {
  Author a;
  const Bytes before = make_record(a, 1, now - 2, {}, "before the checkpoint");
  const Bytes after = make_record(a, 1, now - 1, {}, "after it");
  struct Case {
    std::string boot;
    bool restored;
  };
  // The same steps run twice and only the boot name at the last opening differs, so any difference
  // in the outcome comes from that.
  for (const Case& c : {Case{"boot-A", false}, Case{"boot-B", true}}) {
    fs::remove_all(dir);
    host.boot = "boot-A";
    {
      auto store = open_ok();
      put(*store, before, now);
      // The orderly close puts the first record on disk for good, so the checkpoint taken by the
      // next opening contains it.
      must(store->close());
    }
    {
      // Its checkpoint is taken as it opens, before `after` is stored; the
      // store goes without a last one, as when the machine goes down.
      auto store = open_ok();
      put(*store, after, now);
    }
    host.boot = c.boot;
    std::string log;
    auto store = open_ok(&log);
    EXPECT_EQ(log.find("the machine went down since the database was last open") != std::string::npos, c.restored)
        << log;
    // Within the same boot the database is kept as it was left, with both records. After a reboot
    // the checkpoint is put back and the record stored after it is lost.
    const std::vector<uint64_t> expected = c.restored ? std::vector<uint64_t>{1} : std::vector<uint64_t>{1, 2};
    EXPECT_EQ(event_seqs(*store), expected) << c.boot;
    // The store now carries the boot name of this opening, whether or not it was restored.
    EXPECT_EQ(store->side_files().boot_id(), c.boot);
    EXPECT_STORE_OK(store);
  }
}

TEST_F(OpenTest, RepackLeftoversAreSetAsideAndFreed) {
  {
    auto store = open_ok();
    // A second name of the live file, as a repack leaves one behind.
    fs::create_directories(dir + "/repack-old");
    // A hard link is only another name for the same file, so removing it frees nothing and leaves
    // the live database as it was. The opening is expected to remove this name at once.
    fs::create_hard_link(dir + "/data.mdb", dir + "/repack-old/data.mdb.1");
  }
  fs::create_directories(dir + "/repack");
  tmp.write("data/db/repack/data.mdb", "an unfinished copy");
  tmp.write("data/db/repack/lock.mdb", "its lock");
  // Another process holding the unfinished copy open keeps it from being
  // freed, so that it can be seen where it was put aside.
  test::Command hold;
  // The argument after the script becomes $0, so descriptor 3 is opened on the unfinished copy.
  // exec replaces the shell with sleep, which inherits the descriptor and keeps the file open
  // until it is killed.
  hold.argv = {"/bin/sh", "-c", "exec 3<\"$0\"; echo ready; exec sleep 60", dir + "/repack/data.mdb"};
  auto holder = test::Child::start(hold);
  // Waits until the descriptor is really open. Without this the store could free the copy before
  // anything held it.
  ASSERT_TRUE(holder.wait_for_out("ready")) << holder.err_so_far();
  auto store = open_ok();
  EXPECT_FALSE(exists(dir + "/repack"));
  auto listed = [&] {
    std::vector<std::string> old;
    for (const auto& e : fs::directory_iterator(dir + "/repack-old")) old.push_back(e.path().filename().string());
    return old;
  };
  std::vector<std::string> old = listed();
  // One name is left of three leftovers: the link to the live file and the repack's lock file are
  // gone, and the copy still held open remains.
  ASSERT_EQ(old.size(), 1u);
  EXPECT_TRUE(old[0].starts_with("data.mdb.")) << old[0];
  // The copy must get a name of its own. The contents compared below confirm that it is the
  // unfinished copy and not the old link.
  EXPECT_NE(old[0], "data.mdb.1");
  EXPECT_EQ(test::read_bytes(dir + "/repack-old/" + old[0]), "an unfinished copy");
  // Once nothing holds it, its "repack-free" thread removes it.
  holder.kill(SIGKILL);
  // Reaps the child, after which its descriptor is certainly closed.
  holder.wait();
  // The removal happens on another thread, so the test polls every 20 ms and gives up after 30
  // seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!listed().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(listed().empty());
  EXPECT_STORE_OK(store);
}

TEST_F(OpenTest, ALeftoverThatCannotBeSetAsideNamesItsOwnEnvironmentsDirectory) {
  // The main database and the bodies each have their own directory and can each hold leftovers.
  // The message must name the one that failed.
  for (const std::string sub : {"", "/bodies"}) {
    SCOPED_TRACE(sub);
    fs::remove_all(tmp.path() + "/data");
    fs::create_directories(dir + sub);
    // A file where the directory of set-aside files should be can't be listed.
    tmp.write("data/db" + sub + "/repack-old", "not a directory");
    const std::string error = open_error();
    // Only the start is compared, up to the newline that ends the first message, because the
    // system's own reason follows in the chain.
    EXPECT_TRUE(error.starts_with("Could not remove what a repack left in " + dir + sub + "\n")) << error;
  }
}

TEST_F(OpenTest, LoweringTheHistoryLimitPrunesAndRaisingItOnlyRecordsIt) {
  Author a;
  StoreSettings keep5;
  keep5.history_max_versions = 5;
  std::vector<Bytes> versions;
  // One address, kind 30000 with d "x", and a created_at that rises by a second each time, so each
  // version replaces the one before and the first four become history.
  for (int i = 0; i < 5; ++i)
    versions.push_back(make_record(a, 30000, now - 100 + i, {{"d", "x"}}, "v" + std::to_string(i)));
  {
    auto store = open_ok(nullptr, keep5);
    for (const Bytes& v : versions) put(*store, v, now);
    // The limit counts the current version too: five versions under a limit of 5 all stay.
    EXPECT_EQ(event_seqs(*store).size(), 5u);
  }
  struct Case {
    uint64_t limit;
    size_t versions_left;
    std::string pruned_line;  // empty: none
  };
  // These are successive openings of one database, so their order matters. Going from 5 to 2
  // prunes 5 - 2 = 3 versions. The later limit of 7 still finds 2, since pruned versions don't
  // come back, and the repeated 7 covers an unchanged limit.
  const Case cases[] = {
      {5, 5, ""},
      {2, 2, "pruned 3 old versions to keep 2 per address"},
      {7, 2, ""},  // raising prunes nothing
      {7, 2, ""},
  };
  for (const Case& c : cases) {
    StoreSettings s;
    s.history_max_versions = c.limit;
    std::string log;
    auto store = open_ok(&log, s);
    EXPECT_EQ(log.find("pruned") != std::string::npos, !c.pruned_line.empty()) << log;
    if (!c.pruned_line.empty()) {
      EXPECT_NE(log.find(c.pruned_line), std::string::npos) << log;
    }
    EXPECT_EQ(event_seqs(*store).size(), c.versions_left) << c.limit;
    // The limit is recorded even when nothing is pruned, so the next opening compares with the
    // latest setting and not with the lowest one.
    EXPECT_EQ(meta(*store, meta_key::history_max_versions), u64be(c.limit));
    EXPECT_STORE_OK(store);
  }
}

TEST_F(OpenTest, AnOldSearchQueueTableIsDropped) {
  // The table must go in both cases, but the log speaks of dropped events only if there were some,
  // so an empty table leaves without a line.
  for (int entries : {3, 0}) {
    fs::remove_all(dir);
    { auto store = open_ok(); }
    {
      // Recreates the table on the bare environment, since an opened store would already have
      // dropped it.
      auto env = must(Environments::open(dir, kMap));
      Table q = must(env->open_table(0, "search_queue", kSpecPlain));
      auto t = must(env->begin_write());
      for (int i = 0; i < entries; ++i) must(t.put(q, "k" + std::to_string(i), "v"));
      must(Txn::commit(std::move(t)));
    }
    std::string log;
    auto store = open_ok(&log);
    EXPECT_EQ(log.find("dropped 3 removed events queued for the search index") != std::string::npos, entries != 0)
        << log;
    Txn t = must(store->begin_read());
    MDB_dbi dbi;
    // Asks LMDB itself, with flags of 0. Without MDB_CREATE a missing table gives MDB_NOTFOUND and
    // isn't made by the question.
    EXPECT_EQ(mdb_dbi_open(t.raw(0), "search_queue", 0, &dbi), MDB_NOTFOUND);
  }
}

// With deletion_filter_words_later, opening reads only the deletion filter
// file's header and leaves the filter unready: the catch-up takes the file's
// words, then walks the stored deletions from the file's bound, or not at all
// when the bound covers every seq stored before the opening. A file a
// restored checkpoint outdates is removed at open, and its words are taken all
// the same, from the file kept open. Without it, the words are taken at open.
TEST_F(OpenTest, TheDeletionFilterFileIsTakenByTheCatchUpFromItsBound) {
  Author a;
  StoreSettings later;
  later.deletion_filter_words_later = true;
  const std::string path = dir + "/" + std::string(kDeletionFilterFileName);
  // Each deletion made here has a single "e" tag, so its first key is the one to look for.
  auto key_of = [](const Bytes& rec) { return deletion_filter_keys_of(view_of(rec)).at(0); };
  // The target is 63 zeros and the digit n, which makes a 64-digit id. This holds only for n from
  // 0 to 9.
  auto deletion = [&](uint64_t n) { return make_record(a, 5, now - 100 + n, {{"e", std::string(63, '0') + char('0' + n)}}); };
  // Drains, counting the kinds values the walk visits.
  auto drain = [](Store& store, uint64_t& visited) {
    visited = 0;
    return must(drain_deletion_kinds(store, [&](std::string_view) { ++visited; }));
  };
  uint64_t visited = 0;
  const Bytes d1 = deletion(1), d2 = deletion(2), d3 = deletion(3);
  {
    auto store = open_ok();
    put(*store, d1, now);
    ASSERT_TRUE(store->deletions().filter()->ready());
    // The bound is the first seq the file doesn't cover: d1 has seq 1, so 2. The bounds 3 and 4
    // further down follow the same rule.
    save_deletion_filter(*store->deletions().filter(), path, 2);
    must(store->close());
  }
  {
    auto store = open_ok();
    EXPECT_TRUE(store->deletions().filter()->ready());
    EXPECT_TRUE(store->deletions().filter()->loaded());
    EXPECT_EQ(store->deletions().filter()->keys(), 1u);
    must(store->close());
  }
  {
    // The file is known and its bound read, but no words are in the filter yet, hence has_file
    // with zero keys until the drain.
    auto store = open_ok(nullptr, later);
    DeletionFilter& filter = *store->deletions().filter();
    EXPECT_FALSE(filter.ready());
    EXPECT_TRUE(filter.has_file());
    EXPECT_EQ(filter.keys(), 0u);
    EXPECT_EQ(store->deletions().filter_from(), 2u);
    EXPECT_EQ(drain(*store, visited), 0u);
    EXPECT_EQ(visited, 0u) << "the file covers every seq stored before the opening";
    EXPECT_TRUE(filter.ready());
    EXPECT_EQ(filter.keys(), 1u);
    EXPECT_FALSE(filter.lacks(key_of(d1)));
    // d2 gets seq 2, which is exactly the saved bound. The file isn't saved again in this block,
    // so the next opening has something to catch up on.
    put(*store, d2, now);
    must(store->close());
  }
  {
    // Not saved since: the walk adds what came after the bound.
    auto store = open_ok(nullptr, later);
    DeletionFilter& filter = *store->deletions().filter();
    // The file's bound is still 2. The walk meets the kinds values of both deletions, but only d2,
    // at seq 2, isn't covered by the file, so one is taken out of two visited.
    EXPECT_EQ(drain(*store, visited), 1u);
    EXPECT_EQ(visited, 2u);
    EXPECT_EQ(filter.keys(), 2u);
    for (const Bytes& d : {d1, d2}) EXPECT_FALSE(filter.lacks(key_of(d)));
    save_deletion_filter(filter, path, 3);
    must(store->close());
  }
  {
    // Saved past the checkpoint this opening takes, which a reboot puts back.
    auto store = open_ok(nullptr, later);
    put(*store, d3, now);
    // The drain has to come before the save: until then the filter lacks the file's words for d1
    // and d2, and the saved file would lack them as well.
    ASSERT_EQ(must(drain_deletion_kinds(*store)), 0u);
    // Saved with a bound of 4, past d3's seq 3, while the checkpoint of this opening was taken
    // when next_seq was 3. The store then goes without a close.
    save_deletion_filter(*store->deletions().filter(), path, 4);
  }
  host.boot = "boot-B";
  std::string log;
  auto store = open_ok(&log, later);
  EXPECT_NE(log.find("removing the file"), std::string::npos) << log;
  EXPECT_FALSE(exists(path));
  DeletionFilter& filter = *store->deletions().filter();
  EXPECT_TRUE(filter.has_file());
  // The file said 4, but the restored database ends at seq 2, so seq 3 will be handed out again to
  // some other event. The bound comes down to 3 so that such an event isn't taken as covered.
  EXPECT_EQ(store->deletions().filter_from(), 3u);
  EXPECT_EQ(drain(*store, visited), 0u);
  EXPECT_EQ(visited, 0u);
  EXPECT_TRUE(filter.loaded());
  EXPECT_EQ(filter.keys(), 3u) << "the words of the removed file, d3's among them";
  for (const Bytes& d : {d1, d2}) EXPECT_FALSE(filter.lacks(key_of(d)));
  EXPECT_STORE_OK(store);
}

TEST_F(OpenTest, ReadOnlyOpening) {
  // Compares the whole text, so the refusal is this one message with nothing chained after it.
  EXPECT_EQ(open_error({}, Store::OpenMode::read_only),
            "there's no database in " + dir + " yet: the relay makes it when it first starts\n");
  EXPECT_FALSE(exists(dir)) << "a read-only opening makes nothing";

  const Bytes rec = make_record(Author{}, 1, now);
  {
    auto store = open_ok();
    put(*store, rec, now);
    must(store->close());
  }
  // Read after the orderly close and before the read-only opening, to be compared byte for byte at
  // the end.
  const std::string checkpoint = test::read_bytes(dir + "/checkpoint");
  auto store = must(open({}, Store::OpenMode::read_only));
  EXPECT_TRUE(store->envs->read_only());
  EXPECT_FALSE(StoreTestAccess::takes_checkpoints(*store));
  // A read-only opening leaves the deletion filter unready, although the same directory opened for
  // writing has it ready at once under these settings.
  EXPECT_FALSE(store->deletions().filter()->ready());
  Txn t = must(store->begin_read());
  EXPECT_EQ(must(record_by_seq(store->tables, t, 1)), rec);
  EXPECT_EQ(test::read_bytes(dir + "/checkpoint"), checkpoint) << "no checkpoint written";
}

}  // namespace
}  // namespace kavro
