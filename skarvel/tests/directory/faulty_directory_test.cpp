// The fault-injecting directory: each kind of step failing on request, what
// a crash leaves of synced and unsynced files and entries, the death of the
// process that crashed, and the crash-test loop over an index's commits.
#include "skarvel/src/directory/faulty_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/tests/directory/directory_files.h"
#include "skarvel/tests/directory/memory_sink.h"
#include "skarvel/tests/directory/small_index.h"

namespace skarvel {
namespace {

using test::as_bytes;
using test::read_file;
using test::write_file;

// Gives 0 for an error that carries no I/O error, so a comparison with EIO or ENOSPC also fails
// when the error is of another kind.
int errno_of(const SkarvelError& e) { return e.io_error() != nullptr ? e.io_error()->raw_os_error() : 0; }

// disk_ injects the faults over a clone of ram_, and clones share their files, so ram_ shows what
// is really stored beneath the faults. ram_ has to be declared first because the initializer of
// disk_ uses it.
class FaultyDirectoryTest : public ::testing::Test {
 protected:
  RamDirectory ram_;
  FaultyDirectory disk_{ram_.clone_box()};
};

TEST_F(FaultyDirectoryTest, TheNthWriteFailsOnceWithTheErrnoAskedAndWritesNothing) {
  auto w = *disk_.open_write("f");
  // Steps are counted from this call on. The writer is already open, so the flushes of "a", "b"
  // and "c" are writes 1, 2 and 3, and "b" meets the fault.
  disk_.fail_nth(FaultKind::Write, 2, ENOSPC);
  std::vector<int> errnos;
  for (std::string_view part : {"a", "b", "c"}) {
    ASSERT_TRUE(w.write_all(part).ok());
    const Result<void> r = w.flush();  // one write of the sink a flush
    errnos.push_back(r.ok() ? 0 : errno_of(r.error()));
  }
  // The third flush succeeds and writes "c" alone: the bytes of the failed flush are not kept in
  // the buffer for another try.
  EXPECT_EQ(errnos, (std::vector<int>{0, ENOSPC, 0}));
  ASSERT_TRUE(w.terminate().ok());
  EXPECT_EQ(read_file(disk_, "f"), "ac") << "the failed write wrote none of its bytes";
  // Failed steps count as well. The terminate adds no write, since the last flush left its buffer
  // empty.
  EXPECT_EQ(disk_.count(FaultKind::Write), 3u);
  EXPECT_EQ(disk_.fired(FaultKind::Write), 1u);
  EXPECT_EQ(disk_.count(FaultKind::Rename), 0u);
}

TEST_F(FaultyDirectoryTest, TheNthSyncCountsTerminatesAndDirectorySyncsAlike) {
  ASSERT_TRUE(disk_.sync_directory().ok());
  disk_.fail_nth(FaultKind::Sync, 2);  // the third sync in all
  auto w = *disk_.open_write("f");
  ASSERT_TRUE(disk_.sync_directory().ok());
  ASSERT_TRUE(w.write_all(std::string_view("data")).ok());
  const Result<void> t = w.terminate();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), SkarvelError::Kind::IoError);
  EXPECT_EQ(errno_of(t.error()), EIO);
  EXPECT_TRUE(disk_.sync_directory().ok()) << "a fault fires once";
  // One sync before the fault was set, the directory sync after it, the failed terminate and the
  // last directory sync make 4.
  EXPECT_EQ(disk_.count(FaultKind::Sync), 4u);
  EXPECT_EQ(disk_.fired(FaultKind::Sync), 1u);
}

TEST_F(FaultyDirectoryTest, TheNthRenameFailsAtomicWriteAndLeavesTheTargetAsItWas) {
  disk_.fail_nth(FaultKind::Rename, 2);
  std::vector<std::optional<std::string>> seen;
  for (std::string_view v : {"v1", "v2", "v3"}) {
    const Result<void> r = disk_.atomic_write("meta.json", as_bytes(v));
    EXPECT_EQ(r.ok(), v != "v2") << v;
    if (!r.ok()) {
      EXPECT_EQ(errno_of(r.error()), EIO);
    }
    seen.push_back(read_file(disk_, "meta.json"));
  }
  // The failed replacement leaves "v1" whole, and the third call goes through with no repair in
  // between.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"v1", "v1", "v3"}));
  EXPECT_EQ(disk_.count(FaultKind::Rename), 3u);
  EXPECT_EQ(disk_.count(FaultKind::Sync), 0u) << "atomic_write's own sync is part of the step";
}

TEST_F(FaultyDirectoryTest, ClearedFaultsDoNotFire) {
  disk_.fail_nth(FaultKind::Rename, 1);
  disk_.fail_nth(FaultKind::Sync, 1);
  disk_.clear_faults();
  EXPECT_TRUE(disk_.atomic_write("a", as_bytes("x")).ok());
  EXPECT_TRUE(disk_.sync_directory().ok());
  EXPECT_EQ(disk_.fired(FaultKind::Rename) + disk_.fired(FaultKind::Sync), 0u);
}

using CrashSetup = std::function<void(const RamDirectory& ram, FaultyDirectory& disk)>;

// What `path` holds after a crash (none: no file), over seeds 0 to 31, each
// crashing a directory set up anew.
std::set<std::optional<std::string>> after_crash(const CrashSetup& setup, std::string_view path) {
  // Gathers the distinct results over the seeds. Callers compare the whole set, so an outcome that
  // no seed reaches fails a test just as an unexpected one does.
  std::set<std::optional<std::string>> seen;
  for (uint64_t seed = 0; seed < 32; ++seed) {
    // Made anew for each seed, because a crash changes the stored files and the next seed must
    // start from the same state.
    RamDirectory ram;
    FaultyDirectory disk(ram.clone_box());
    setup(ram, disk);
    EXPECT_TRUE(disk.crash(seed).ok());
    seen.insert(read_file(disk, path));
  }
  return seen;
}

using Outcomes = std::set<std::optional<std::string>>;

// Data and directory entry become durable separately: terminate syncs a file's data,
// sync_directory its entry. In the outcomes an empty string means that the entry survived without
// its data, and nullopt that the file is gone.
TEST(FaultyDirectoryCrash, KeepsSyncedDataAndEntriesAndAnySubsetOfTheUnsyncedEntries) {
  struct Case {
    const char* name;
    CrashSetup setup;
    Outcomes outcomes;  // every one reached over the seeds, and no other
  };
  auto sync = [](FaultyDirectory& disk) { ASSERT_TRUE(disk.sync_directory().ok()); };
  // The writer goes out of scope without terminate. Its bytes were flushed to the wrapped
  // directory but not synced, so a crash drops them whether or not the entry was synced.
  auto unterminated = [](FaultyDirectory& disk, bool sync_entry) {
    auto w = *disk.open_write("f");
    if (sync_entry) {
      ASSERT_TRUE(disk.sync_directory().ok());
    }
    ASSERT_TRUE(w.write_all(std::string_view("data")).ok());
    ASSERT_TRUE(w.flush().ok());
  };
  const Case cases[] = {
      {"a terminated file whose entry was synced is kept whole",
       [&](const RamDirectory&, FaultyDirectory& d) {
         write_file(d, "f", "data");
         sync(d);
       },
       {"data"}},
      {"a file written but not terminated loses its data, not its synced entry",
       [&](const RamDirectory&, FaultyDirectory& d) { unterminated(d, true); }, {""}},
      {"a terminated file whose entry was never synced may vanish",
       [&](const RamDirectory&, FaultyDirectory& d) { write_file(d, "f", "data"); }, {std::nullopt, "data"}},
      {"an unsynced creation that may survive holds only synced data",
       [&](const RamDirectory&, FaultyDirectory& d) { unterminated(d, false); }, {std::nullopt, ""}},
      {"atomic_write leaves the old or the new version",
       [&](const RamDirectory&, FaultyDirectory& d) {
         ASSERT_TRUE(d.atomic_write("f", as_bytes("old")).ok());
         // Makes "old" durable, so that a missing file is not among the outcomes. The next case
         // has no such sync and therefore allows one.
         sync(d);
         ASSERT_TRUE(d.atomic_write("f", as_bytes("new, and longer")).ok());
       },
       {"old", "new, and longer"}},
      {"of several unsynced versions any one may be left",
       [&](const RamDirectory&, FaultyDirectory& d) {
         for (std::string_view v : {"v1", "v2", "v3"}) ASSERT_TRUE(d.atomic_write("f", as_bytes(v)).ok());
       },
       {std::nullopt, "v1", "v2", "v3"}},
      {"an unsynced deletion may be undone",
       [&](const RamDirectory&, FaultyDirectory& d) {
         write_file(d, "f", "data");
         sync(d);
         EXPECT_FALSE(d.delete_file("f").has_value());
       },
       {std::nullopt, "data"}},
      {"a synced deletion is kept",
       [&](const RamDirectory&, FaultyDirectory& d) {
         write_file(d, "f", "data");
         sync(d);
         EXPECT_FALSE(d.delete_file("f").has_value());
         sync(d);
       },
       {std::nullopt}},
      {"a file the wrapped directory held before counts as durable",
       [&](const RamDirectory& ram, FaultyDirectory& d) {
         // Written straight to ram, past the fault layer, so it needs no sync to survive. What the
         // crash decides is whether the deletion through d holds.
         write_file(ram, "f", "before");
         EXPECT_FALSE(d.delete_file("f").has_value());
       },
       {std::nullopt, "before"}},
      {"a failed terminate leaves the data unsynced",
       [&](const RamDirectory&, FaultyDirectory& d) {
         auto w = *d.open_write("f");
         ASSERT_TRUE(w.write_all(std::string_view("data")).ok());
         // Set after the write and right before terminate, so the sync that fails is the file's
         // own. The directory sync afterwards succeeds, which is why the file is there but empty.
         d.fail_nth(FaultKind::Sync, 1);
         ASSERT_FALSE(w.terminate().ok());
         sync(d);
       },
       {""}},
      {"a failed directory sync makes no entry durable",
       [&](const RamDirectory&, FaultyDirectory& d) {
         write_file(d, "f", "data");
         // write_file has already used its own sync in terminate, so the first one counted from
         // here is the directory's. The outcomes match those of the case that never syncs the
         // entry.
         d.fail_nth(FaultKind::Sync, 1);
         ASSERT_FALSE(d.sync_directory().ok());
       },
       {std::nullopt, "data"}},
  };
  for (const Case& c : cases) EXPECT_EQ(after_crash(c.setup, "f"), c.outcomes) << c.name;
}

TEST(FaultyDirectoryCrash, TheSameSeedLeavesTheSameDirectory) {
  auto run = [](uint64_t seed) {
    RamDirectory ram;
    FaultyDirectory disk(ram.clone_box());
    // Each file is terminated but no entry is synced, so the survival of all 16 is left to the
    // seed.
    for (int i = 0; i < 16; ++i) write_file(disk, "f" + std::to_string(i), "x");
    EXPECT_TRUE(disk.crash(seed).ok());
    return ram.paths();
  };
  EXPECT_EQ(run(7), run(7));
  EXPECT_NE(run(7), run(8)) << "16 unsynced creations: two seeds keeping the same subset is a 1 in 65536 chance";
}

TEST_F(FaultyDirectoryTest, TheOldProcessDiesWithTheCrashAndTheCrashingHandleLivesOn) {
  // Plays the process that dies: the crash goes through disk_, and each handle, writer and lock
  // obtained from this clone must stop working.
  const std::unique_ptr<Directory> old = disk_.clone_box();
  write_file(*old, "kept", "k");
  ASSERT_TRUE(old->sync_directory().ok());
  auto writer = *old->open_write("open");
  auto lock = *old->acquire_lock(writer_lock());
  disk_.fail_nth(FaultKind::Write, 1);

  ASSERT_TRUE(disk_.crash(1).ok());
  // Taken after the crash, which may itself remove files, so that the later comparison sees just
  // what the dead handles do.
  const std::vector<std::string> files = ram_.paths();

  EXPECT_FALSE(old->exists("kept").ok());
  EXPECT_FALSE(old->atomic_read("kept").ok());
  EXPECT_FALSE(old->get_file_handle("kept").ok());
  EXPECT_FALSE(old->atomic_write("kept", as_bytes("late")).ok());
  EXPECT_FALSE(old->open_write("late").ok());
  const std::optional<DeleteError> del = old->delete_file("kept");
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(del->kind, DeleteError::Kind::IoError);
  EXPECT_FALSE(old->sync_directory().ok());
  EXPECT_FALSE(old->clone_box()->exists("kept").ok()) << "a clone of a dead handle is dead too";
  // This still succeeds because the few bytes stay in the writer's buffer. The dead directory is
  // reached in terminate, which reports EIO.
  ASSERT_TRUE(writer.write_all(std::string_view("late bytes")).ok());
  const Result<void> late = writer.terminate();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(errno_of(late.error()), EIO);
  EXPECT_EQ(ram_.paths(), files) << "the dead process changed nothing";

  // A clone of the handle that crashed is alive, whereas a clone of the old one is dead: life or
  // death is passed on from the handle that is cloned.
  const std::unique_ptr<Directory> rebooted = disk_.clone_box();
  EXPECT_EQ(read_file(*rebooted, "kept"), "k");
  auto relock = rebooted->acquire_lock(writer_lock());
  ASSERT_TRUE(relock.ok()) << "the crash released the dead process's lock";
  // The dead guard has been held until now, so the new lock was granted in spite of it. Releasing
  // it here must not free the lock that the new process holds.
  lock.reset();
  EXPECT_FALSE(rebooted->acquire_lock(writer_lock()).ok()) << "dropping the dead guard releases nothing of the new one";
  write_file(*rebooted, "after", "a");
  EXPECT_EQ(disk_.fired(FaultKind::Write), 0u) << "the crash cleared the fault not fired yet";
}

TEST_F(FaultyDirectoryTest, AManagedDirectoryWhoseListCannotBeSavedReportsItAndLosesNothingListedBefore) {
  auto managed = *ManagedDirectory::wrap(disk_.clone_box());
  write_file(managed, "a", "x");
  // A managed directory saves its list through atomic_write before it makes the file. The first
  // rename after this call is therefore the saving of the list that names "b".
  disk_.fail_nth(FaultKind::Rename, 1);
  const auto b = managed.open_write("b");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().open_write_error()->kind, OpenWriteError::Kind::IoError);
  EXPECT_EQ(b.error().open_write_error()->io->raw_os_error(), EIO);
  EXPECT_FALSE(*disk_.exists("b")) << "the file is not made when its listing failed";
  EXPECT_EQ(read_file(disk_, ".managed.json"), "[\"a\"]\n");

  // The list naming "a" was durable before the faults, so it is the oldest that can be left. The
  // list for "c" was renamed into place but not synced, so the crash keeps either one. "b" must be
  // in neither.
  const Outcomes lists = after_crash(
      [](const RamDirectory&, FaultyDirectory& d) {
        auto m = *ManagedDirectory::wrap(d.clone_box());
        write_file(m, "a", "x");
        d.fail_nth(FaultKind::Rename, 1);
        ASSERT_FALSE(m.open_write("b").ok());
        d.fail_nth(FaultKind::Sync, 1);  // the list naming c is saved, but its sync fails
        ASSERT_FALSE(m.open_write("c").ok());
      },
      ".managed.json");
  EXPECT_EQ(lists, (Outcomes{"[\"a\"]\n", "[\"a\",\"c\"]\n"}))
      << "neither failed path stays listed: b's list was never written, and c's not made durable";
}

// After a failed rename the stored list lacks "b"; after a failed sync it names "b" but may be
// lost. In both cases the retry has to make the list durable before it succeeds, so one outcome
// remains over all the seeds.
TEST(FaultyDirectoryCrash, AFileRetriedAfterItsListingFailedIsListedAfterACrash) {
  for (const FaultKind failed_step : {FaultKind::Rename, FaultKind::Sync}) {
    const Outcomes lists = after_crash(
        [&](const RamDirectory&, FaultyDirectory& d) {
          auto m = *ManagedDirectory::wrap(d.clone_box());
          write_file(m, "a", "x");
          d.fail_nth(failed_step, 1);
          // The failed call must not leave the file behind either: open_write creates exclusively,
          // so the retry would be refused.
          ASSERT_FALSE(m.open_write("b").ok());
          write_file(m, "b", "y");  // the retry
        },
        ".managed.json");
    EXPECT_EQ(lists, (Outcomes{"[\"a\",\"b\"]\n"})) << "failed step " << static_cast<int>(failed_step);
  }
}

// Two commits, the second naming a new segment in place of the first, and
// the collection of the first one's files, as after a merge.
Result<void> commit_twice_and_collect(const Index& index, Opstamp& acknowledged) {
  // The loop saves opstamp 1 with the segment "first" and then opstamp 2 with "second" in its
  // place. The first error returns at once, leaving the later steps undone.
  IndexMeta meta = IndexMeta::for_schema(index.schema());
  for (const std::string_view body : {"first", "second"}) {
    SKARVEL_ASSIGN_OR_RETURN(SegmentMeta segment, test::write_segment(index, body));
    meta.segments = {segment};
    ++meta.opstamp;
    SKARVEL_TRY(save_metas(meta, index_directory(index)));
    // Set after save_metas has succeeded, so on an early return it still holds the last commit
    // that was reported as done, or the caller's starting value.
    acknowledged = meta.opstamp;
  }
  // The files to keep are the meta file and those of the last segment. The first segment's files
  // are not named, which gives the collection something to delete.
  std::unordered_set<std::string> living{std::string(kMetaFileName)};
  for (const std::string& f : meta.segments[0].list_files()) living.insert(f);
  SKARVEL_TRY(index_directory(index).collect_garbage([&] { return living; }));
  return {};
}

// An index reopened after a crash: it opens, keeps every commit that was
// acknowledged, every file its meta names opens whole, and every other
// file of the index is listed for collection.
void expect_sound_after_crash(const RamDirectory& ram, const FaultyDirectory& disk, Opstamp acknowledged,
                              const std::string& where) {
  Result<Index> index = open_index(disk.clone_box());
  ASSERT_TRUE(index.ok()) << where << ": " << index.error().to_string();
  Result<IndexMeta> meta = load_metas(*index);
  ASSERT_TRUE(meta.ok()) << where;
  // Not an equality: a save can put the new meta in place and then fail in its sync, so a commit
  // reported as failed may survive the crash.
  EXPECT_GE(meta->opstamp, acknowledged) << where;
  // Opstamp 0 is the index as created, with no segment. Each commit replaces the segment list, so
  // later metas name exactly one.
  EXPECT_EQ(meta->segments.size(), meta->opstamp == 0 ? 0u : 1u) << where;
  for (const SegmentMeta& s : meta->segments) {
    for (SegmentComponent c : kSegmentComponents) {
      if (c == SegmentComponent::Delete) continue;
      const Result<FileSlice> body = index_segment(*index, s).open_read(c);
      ASSERT_TRUE(body.ok()) << where << ": " << body.error().to_string();
      EXPECT_EQ(test::as_string(body->read_bytes()->as_slice()), meta->opstamp == 1 ? "first" : "second") << where;
    }
  }
  const std::vector<std::string> listed = index_directory(*index).managed_paths();
  // Walks the raw store and not the index's own view, so that a file the list has lost track of is
  // found. The binary search relies on managed_paths being sorted.
  for (const std::string& p : ram.paths()) {
    if (is_managed_path(p)) {
      EXPECT_TRUE(std::binary_search(listed.begin(), listed.end(), p))
          << where << ": " << p << " is left uncollectable";
    }
  }
}

TEST(FaultyDirectoryCrashLoop, EveryFailedStepOfCommitsAndACollectionLeavesASoundIndex) {
  for (FaultKind kind : {FaultKind::Write, FaultKind::Sync, FaultKind::Rename}) {
    uint64_t k = 1;
    // Fails step 1, then step 2 and so on, until a round ends in which the fault did not fire
    // because the scenario has fewer steps of that kind.
    for (bool fired = true; fired; ++k) {
      // A few crashes after each failed step: each keeps another subset of
      // the entry changes not yet synced.
      for (uint64_t seed = 0; seed < 8; ++seed) {
        RamDirectory ram;
        FaultyDirectory disk(ram.clone_box());
        Result<Index> index = EngineIndexBuilder().schema(test::kind_schema()).create(disk.clone_box());
        ASSERT_TRUE(index.ok()) << index.error().to_string();
        // Set after the index is created, so the steps counted are those of the two commits and
        // the collection.
        disk.fail_nth(kind, k);
        Opstamp acknowledged = 0;
        const Result<void> run = commit_twice_and_collect(*index, acknowledged);
        fired = disk.fired(kind) > 0;
        const std::string where = "kind " + std::to_string(static_cast<int>(kind)) + ", step " + std::to_string(k) +
                                  ", seed " + std::to_string(seed);
        EXPECT_EQ(run.ok(), !fired) << where << ": an injected failure is reported, never swallowed";
        ASSERT_TRUE(disk.crash(seed).ok());
        expect_sound_after_crash(ram, disk, acknowledged, where);
      }
    }
    // The round that does not fire also raises k. With two steps, k = 1 and 2 fire, 3 does not,
    // and k ends at 4, so this asks for at least two steps.
    EXPECT_GT(k, 3u) << "the scenario takes several steps of kind " << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace skarvel
