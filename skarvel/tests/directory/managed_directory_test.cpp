/*
 * Exercises a directory wrapper that records the files made through it, so that garbage collection
 * can delete those no longer in use. The tests wrap an MmapDirectory over a scratch folder, make
 * files with write_managed, and compare the set in memory with .managed.json and the files on
 * disk. Collection asks a callback for the living names, deletes the other managed files, then
 * saves the shortened list. Fail points break single steps, threads test the meta lock and
 * concurrent registration, and a strace log shows the order of syncs, renames and unlinks.
 */
#include "skarvel/src/directory/managed_directory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "skarvel/src/directory/footer.h"
#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/tests/directory/fail_at.h"
#include "skarvel/tests/directory/memory_sink.h"
#include "skarvel/tests/directory/syscall_trace.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using kavro::test::read_bytes;
using kavro::test::write_bytes;
using test::as_bytes;
using test::as_string;

std::unique_ptr<Directory> mmap_at(const fs::path& root) {
  return std::make_unique<MmapDirectory>(*MmapDirectory::open(root.string()));
}

Result<ManagedDirectory> managed_at(const fs::path& root) { return ManagedDirectory::wrap(mmap_at(root)); }

// A managed file made through the directory, with its footer.
void write_managed(const ManagedDirectory& dir, std::string_view path, std::string_view body) {
  // A failed ASSERT returns from this helper only, and the calling test carries on. terminate()
  // completes the file by adding the footer, without which open_read refuses it.
  auto w = dir.open_write(path);
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  ASSERT_TRUE(w->write_all(body).ok());
  ASSERT_TRUE(w->terminate().ok());
}

// The callback owns the set and returns a copy at each call, so it outlives keep() and can be
// called more than once.
FilesToKeep keep(std::unordered_set<std::string> living) {
  return [living = std::move(living)] { return living; };
}

class ManagedDirectoryTest : public ::testing::Test {
 protected:
  kavro::ScratchDir scratch_;
  fs::path root_ = fs::canonical(scratch_.path());
};

TEST_F(ManagedDirectoryTest, ANewIndexStartsEmptyAndItsFirstFileIsListedBeforeItExists) {
  auto dir = managed_at(root_);
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->managed_paths().empty());
  EXPECT_FALSE(fs::exists(root_ / ".managed.json")) << "nothing is written yet";
  {
    // The open first saves the list, and that save ends in the rename made to fail here. Listing
    // before creating means a crash in between leaves a listed name without a file, which
    // collection tolerates; the other order could leave a file that no collection would find.
    test::FailAt fail("atomic_write.rename");
    const auto w = dir->open_write("seg.idx");
    ASSERT_FALSE(w.ok()) << "a registration that cannot be saved fails the open";
    EXPECT_EQ(w.error().open_write_error()->kind, OpenWriteError::Kind::IoError);
    EXPECT_FALSE(fs::exists(root_ / "seg.idx"));
    EXPECT_TRUE(dir->managed_paths().empty()) << "a path whose list was not saved leaves the set again";
  }
  write_managed(*dir, "seg.term", "terms");
  EXPECT_EQ(read_bytes(root_ / ".managed.json"), R"(["seg.term"])"
                                                "\n");
  // A managed file carries a footer, which reading cuts off.
  EXPECT_GT(fs::file_size(root_ / "seg.term"), 5u + 8u);
  const auto body = dir->open_read("seg.term");
  ASSERT_TRUE(body.ok()) << body.error().to_string();
  EXPECT_EQ(as_string(body->read_bytes()->as_slice()), "terms");
  const auto handle = dir->get_file_handle("seg.term");
  EXPECT_EQ((*handle)->len(), 5u);
}

TEST_F(ManagedDirectoryTest, DotNamesAreNotManaged) {
  auto dir = *managed_at(root_);
  write_managed(dir, "a", "x");
  const std::string before = read_bytes(root_ / ".managed.json");
  write_managed(dir, ".hidden", "x");
  ASSERT_TRUE(dir.atomic_write(".other", as_bytes("y")).ok());
  EXPECT_EQ(read_bytes(root_ / ".managed.json"), before);
  EXPECT_TRUE(is_managed_path("meta.json"));
  EXPECT_FALSE(is_managed_path(".skarvel-meta.lock"));
  EXPECT_TRUE(is_managed_path("\xff.bad")) << "a path that is not UTF-8 is managed";
  // The leading dot does not exempt this path. Registering it reports an error instead of passing
  // over it as it does the other dot names.
  const auto bad = dir.register_managed_file(".\xff");
  ASSERT_FALSE(bad.ok()) << "and cannot be listed";
  EXPECT_TRUE(bad.error().is_io(IoErrorKind::InvalidData));
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(dir.managed_paths(), (std::vector<std::string>{"a"})) << "a refused path never enters the set";
  write_managed(dir, "b", "x");
  EXPECT_EQ(read_bytes(root_ / ".managed.json"), "[\"a\",\"b\"]\n") << "later saves still work";
}

TEST_F(ManagedDirectoryTest, TheListLoadsInAnyOrderAndRefusesWhatIsNotAnArrayOfStrings) {
  struct Case {
    std::string text;
    bool loads;
    std::vector<std::string> paths;
    std::string error;  // the refusal's line, where it is checked
  };
  const Case cases[] = {
      {"[]\n", true, {}, ""},
      {"[\"b\",\"a\"]\n", true, {"a", "b"}, ""},
      {" [ \"a\" , \"b\", \"a\" ] ", true, {"a", "b"}, ""},
      {"[\"\\u00e9\\n\"]", true, {"\xC3\xA9\n"}, ""},
      {"{}", false, {},
       R"(Data corrupted: 'Data corruption (in file `".managed.json"`): Managed file cannot be deserialized: Error("invalid type: map, expected a sequence", line: 1, column: 2). .')"},
      {"[1]", false, {},
       R"(Data corrupted: 'Data corruption (in file `".managed.json"`): Managed file cannot be deserialized: Error("invalid type: integer `1`, expected a string", line: 1, column: 2). .')"},
      {"[\"a\"", false, {}, ""},
      {"", false, {}, ""},
      {"[\"a\"] x", false, {}, ""},
  };
  for (const Case& c : cases) {
    write_bytes(root_ / ".managed.json", c.text);
    const auto dir = managed_at(root_);
    if (!c.loads) {
      ASSERT_FALSE(dir.ok()) << c.text;
      ASSERT_EQ(dir.error().kind(), SkarvelError::Kind::DataCorruption) << c.text;
      EXPECT_EQ(dir.error().data_corruption()->filepath, ".managed.json");
      if (!c.error.empty()) {
        EXPECT_EQ(dir.error().to_string(), c.error);
      }
      continue;
    }
    ASSERT_TRUE(dir.ok()) << c.text << ": " << dir.error().to_string();
    EXPECT_EQ(dir->managed_paths(), c.paths) << c.text;
  }
}

TEST_F(ManagedDirectoryTest, ReadingAFileWithoutAFooterOrOfAnotherFormatFails) {
  auto dir = *managed_at(root_);
  write_bytes(root_ / "raw", "no footer here");
  // The last four bytes, "here", are not the magic, so the footer is refused as invalid data
  // before its length matters.
  const auto raw = dir.open_read("raw");
  ASSERT_FALSE(raw.ok());
  ASSERT_EQ(raw.error().kind(), SkarvelError::Kind::OpenReadError);
  EXPECT_EQ(raw.error().open_read_error()->kind, OpenReadError::Kind::IoError);
  EXPECT_EQ(raw.error().open_read_error()->path, "raw");
  EXPECT_EQ(raw.error().open_read_error()->io->kind(), IoErrorKind::InvalidData);

  // This footer is well formed, with the right length and magic; only its format version 8 is
  // outside the accepted 4 to 7. That makes the error IncompatibleIndex and not IoError.
  const std::string json = Footer{Version{0, 30, 0, 8}, 0}.to_json();
  std::string file = "body" + json;
  for (uint32_t v : {static_cast<uint32_t>(json.size()), kFooterMagic})
    for (int i = 0; i < 4; ++i) file += static_cast<char>((v >> (8 * i)) & 0xFF);
  write_bytes(root_ / "future", file);
  const auto future = dir.open_read("future");
  ASSERT_FALSE(future.ok());
  EXPECT_EQ(future.error().open_read_error()->kind, OpenReadError::Kind::IncompatibleIndex);
  EXPECT_EQ(future.error().open_read_error()->incompatibility->index_version.index_format_version, 8u);
}

TEST_F(ManagedDirectoryTest, GarbageCollectionCases) {
  struct Case {
    const char* name;
    std::vector<std::string> files;           // managed files made first
    std::vector<std::string> removed_by_hand;  // deleted behind the directory's back
    std::unordered_set<std::string> living;
    const char* failing_delete;  // fail point on deletes, or null
    std::vector<std::string> deleted;
    std::vector<std::string> not_deleted;
    std::vector<std::string> left_managed;
  };
  // A name leaves the list only when its file is known to be gone. A file already missing meets
  // that, so it counts as deleted; a failed delete does not, so the name stays and a later
  // collection can try again. The expected lists are in sorted order.
  const Case cases[] = {
      {"only meta.json lives", {"meta.json", "a.idx", "b.idx"}, {}, {"meta.json"}, nullptr, {"a.idx", "b.idx"}, {},
       {"meta.json"}},
      {"a living segment stays", {"meta.json", "a.idx", "b.idx"}, {}, {"meta.json", "a.idx"}, nullptr, {"b.idx"}, {},
       {"a.idx", "meta.json"}},
      {"a file deleted by hand counts as deleted", {"meta.json", "a.idx"}, {"a.idx"}, {"meta.json"}, nullptr,
       {"a.idx"}, {}, {"meta.json"}},
      {"a failed delete stays managed", {"meta.json", "a.idx"}, {}, {"meta.json"}, "mmap_directory.delete", {},
       {"a.idx"}, {"a.idx", "meta.json"}},
      {"nothing to delete", {"meta.json"}, {}, {"meta.json"}, nullptr, {}, {}, {"meta.json"}},
  };
  for (const Case& c : cases) {
    kavro::ScratchDir scratch;
    const fs::path root = fs::canonical(scratch.path());
    auto dir = *managed_at(root);
    for (const std::string& f : c.files) write_managed(dir, f, "x");
    for (const std::string& f : c.removed_by_hand) fs::remove(root / f);
    // The lambda ends the fail point when the collection returns, so the checks after it run
    // without one.
    Result<CollectionReport> report = [&] {
      if (c.failing_delete == nullptr) return dir.collect_garbage(keep(c.living));
      test::FailAt fail(c.failing_delete);
      return dir.collect_garbage(keep(c.living));
    }();
    ASSERT_TRUE(report.ok()) << c.name;
    EXPECT_EQ(report->deleted, c.deleted) << c.name;
    EXPECT_EQ(report->not_deleted, c.not_deleted) << c.name;
    EXPECT_EQ(dir.managed_paths(), c.left_managed) << c.name;
    // The file on disk says the same, and so does a directory opened anew.
    EXPECT_EQ(managed_at(root)->managed_paths(), c.left_managed) << c.name;
    for (const std::string& f : c.deleted) EXPECT_FALSE(fs::exists(root / f)) << c.name << " " << f;
  }
}

TEST_F(ManagedDirectoryTest, AMappedFileIsDeletedAllTheSameAndItsMapStaysValid) {
  auto dir = *managed_at(root_);
  write_managed(dir, "a.idx", "mapped");
  // The slice keeps the map alive after the name is unlinked; the kernel keeps the file's contents
  // until the last map of it is gone.
  const auto body = *dir.open_read("a.idx");
  ASSERT_TRUE(dir.collect_garbage(keep({})).ok());
  EXPECT_FALSE(fs::exists(root_ / "a.idx"));
  EXPECT_EQ(as_string(body.read_bytes()->as_slice()), "mapped");
}

TEST_F(ManagedDirectoryTest, ACollectionThatCannotSaveAfterDeletingReportsIt) {
  auto dir = *managed_at(root_);
  write_managed(dir, "a.idx", "x");
  // Set after the file is made, so that it strikes the sync which collection does between the
  // unlinks and the save of the list, an order the trace test below shows. By then a.idx is
  // already deleted, which is why the set has dropped it.
  test::FailAt fail("mmap_directory.sync_directory");
  const auto r = dir.collect_garbage(keep({}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::IoError);
  EXPECT_TRUE(dir.managed_paths().empty()) << "the in-memory set already dropped the deleted file";
}

TEST(ManagedDirectoryConcurrency, AReaderHoldingTheMetaLockHoldsTheDeletesBack) {
  kavro::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  auto dir = *managed_at(root);
  write_managed(dir, "old.idx", "x");
  auto reader_lock = *dir.acquire_lock(meta_lock());
  std::atomic<bool> listed{false};
  std::thread gc([&] {
    const auto r = dir.collect_garbage([&] {
      listed = true;
      return std::unordered_set<std::string>{};
    });
    EXPECT_TRUE(r.ok());
  });
  // The wait gives a collection that ignored the lock time to show itself. A slow start of the
  // thread cannot fail the test, since listed is then still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(listed.load()) << "collection waits for the meta lock before it lists";
  EXPECT_TRUE(fs::exists(root / "old.idx"));
  reader_lock.reset();
  gc.join();
  EXPECT_TRUE(listed.load());
  EXPECT_FALSE(fs::exists(root / "old.idx"));
}

TEST(ManagedDirectoryConcurrency, RegistrationsFromManyThreadsAllReachTheList) {
  kavro::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  auto dir = *managed_at(root);
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread registers through its own clone, yet the totals are read from dir, so clones
    // must share one set. t is captured by value because the loop goes on changing it.
    threads.emplace_back([&dir, t] {
      auto copy = dir.clone_box();
      for (int i = 0; i < kEach; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        auto w = copy->open_write(name);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE(w->terminate().ok());
      }
    });
  }
  // A collection running meanwhile keeps everything that exists.
  std::thread gc([&dir] {
    for (int i = 0; i < 3; ++i) {
      const auto r = dir.collect_garbage([&] {
        std::unordered_set<std::string> all;
        // The callback reads the directory being collected, so whatever collection holds while it
        // calls must not block managed_paths(). A file registered after this snapshot is missing
        // from it and must still not be taken for garbage, or the total falls short of 4 * 8 = 32.
        for (const std::string& p : dir.managed_paths()) all.insert(p);
        return all;
      });
      EXPECT_TRUE(r.ok());
    }
  });
  for (auto& t : threads) t.join();
  gc.join();
  EXPECT_EQ(dir.managed_paths().size(), size_t{kThreads * kEach});
  EXPECT_EQ(managed_at(root)->managed_paths().size(), size_t{kThreads * kEach});
}

// Run only by the trace test below, under strace, in a directory it
// prepared: a commit's save of meta.json followed by a collection.
TEST(ManagedDirectoryTrace, DISABLED_SaveThenCollect) {
  const char* at = std::getenv("SKARVEL_TRACE_DIR");
  ASSERT_NE(at, nullptr);
  auto dir = *managed_at(at);
  ASSERT_TRUE(dir.sync_directory().ok());
  ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{}\n")).ok());
  ASSERT_TRUE(dir.sync_directory().ok());
  ASSERT_TRUE(dir.collect_garbage(keep({"meta.json"})).ok());
}

TEST(ManagedDirectoryTrace, SyncsRenamesAndUnlinksInOrder) {
  if (!test::strace_available()) GTEST_SKIP() << "strace is missing";
  kavro::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  {
    auto dir = *managed_at(root);
    // meta.json is registered here, before tracing starts, so the traced save finds it listed and
    // does not rewrite .managed.json first. a.idx and b.idx are left for the traced collection to
    // delete.
    ASSERT_TRUE(dir.atomic_write("meta.json", as_bytes("{}\n")).ok());
    write_managed(dir, "a.idx", "x");
    write_managed(dir, "b.idx", "x");
  }
  const test::Trace trace = test::trace_disabled_test(root, "ManagedDirectoryTrace.DISABLED_SaveThenCollect");
  // The first dirsync is the explicit call; saving meta.json then syncs a temporary file and
  // renames it. The next dirsync makes that rename durable before files the old meta.json might
  // name are unlinked. The unlinks are synced in turn before .managed.json is replaced: if the
  // shorter list reached the disk first, a crash could bring a.idx back with no list naming it,
  // and no collection would delete it.
  const std::vector<std::string> expected = {
      "dirsync",     "tmpsync", "rename meta.json", "dirsync", "unlink a.idx", "unlink b.idx", "dirsync",
      "tmpsync",     "rename .managed.json",
  };
  EXPECT_EQ(trace.calls, expected) << trace.log;
}

}  // namespace
}  // namespace skarvel
