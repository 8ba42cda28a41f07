// The claims every Directory of the engine makes, checked against the
// memory-mapped directory and the one in memory alike.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/tests/directory/directory_files.h"
#include "skarvel/tests/directory/memory_sink.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

using test::as_bytes;
using test::read_file;
using test::read_handle;
using test::write_file;

enum class Impl { Mmap, Ram };

// Each test runs once per Impl on a directory of its own. scratch_ must stay declared before dir_:
// the initializer of dir_ calls make(), which reads the scratch path, and destruction in reverse
// order drops the directory before the folder under it.
class DirectoryContract : public ::testing::TestWithParam<Impl> {
 protected:
  kavro::ScratchDir scratch_;
  std::unique_ptr<Directory> dir_ = make();

  std::unique_ptr<Directory> make() const {
    if (GetParam() == Impl::Ram) return std::make_unique<RamDirectory>();
    return std::make_unique<MmapDirectory>(*MmapDirectory::open(std::filesystem::canonical(scratch_.path()).string()));
  }
};

TEST_P(DirectoryContract, OpensShareOneCopyOfTheBytesAndAtomicReadSeesAReplacement) {
  write_file(*dir_, "f", "first");
  auto a = *dir_->get_file_handle("f");
  auto b = *dir_->get_file_handle("f");
  EXPECT_EQ(a->read_bytes(0, 5)->data(), b->read_bytes(0, 5)->data()) << "the second open shares the first's bytes";
  ASSERT_TRUE(dir_->atomic_write("f", as_bytes("second!")).ok());
  EXPECT_EQ(read_file(*dir_, "f"), "second!");
  EXPECT_EQ(test::as_string(a->read_bytes(0, 5)->as_slice()), "first") << "a handle keeps the bytes it was made on";
  // While a and b are held, the new contents are checked through atomic_read alone. A fresh handle
  // is required to show them once both old ones are gone.
  a.reset();
  b.reset();
  EXPECT_EQ(read_handle(*dir_, "f"), "second!");
}

TEST_P(DirectoryContract, AnEmptyFileReadsAsEmptyAndAMissingOneDoesNotExist) {
  write_file(*dir_, "empty", "");
  write_file(*dir_, "one", "1");
  // POSIX mmap refuses a length of zero, which makes the empty file a boundary case for a mapped
  // directory.
  const auto e = dir_->open_read("empty");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->len(), 0u);
  EXPECT_EQ(read_handle(*dir_, "one"), "1");
  EXPECT_EQ(dir_->open_read("one")->len(), 1u);
  const auto missing = dir_->get_file_handle("missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);
  const auto read = dir_->atomic_read("missing");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);
  EXPECT_EQ(read.error().open_read_error()->path, "missing");
}

TEST_P(DirectoryContract, OpenWriteCreatesExclusively) {
  write_file(*dir_, "seg", "hello");
  // The second open must fail before it truncates anything, which the unchanged "hello" below
  // shows.
  const auto again = dir_->open_write("seg");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().open_write_error()->kind, OpenWriteError::Kind::FileAlreadyExists);
  EXPECT_EQ(again.error().open_write_error()->path, "seg");
  EXPECT_EQ(read_file(*dir_, "seg"), "hello") << "the file is left as it was";
}

TEST_P(DirectoryContract, AFileBeingWrittenShowsWhatItsWriterHandedOn) {
  auto w = *dir_->open_write("growing");
  EXPECT_TRUE(*dir_->exists("growing")) << "the file exists from its creation";
  ASSERT_TRUE(w.write_all(std::string_view("abc")).ok());
  EXPECT_EQ(read_file(*dir_, "growing"), "") << "still in the writer's buffer";
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(read_handle(*dir_, "growing"), "abc");
  // The flush above left the buffer empty, so exactly kBufferSize bytes fill it and must reach the
  // file without another flush.
  const std::string big(BufferedFileWriter::kBufferSize, 'x');
  ASSERT_TRUE(w.write_all(big).ok());
  EXPECT_EQ(read_file(*dir_, "growing"), "abc" + big) << "a full buffer goes on unasked";
  ASSERT_TRUE(w.write_all(std::string_view("!")).ok());
  ASSERT_TRUE(w.terminate().ok());
  EXPECT_EQ(read_handle(*dir_, "growing"), "abc" + big + "!");
}

TEST_P(DirectoryContract, ADroppedWriterWritesItsBufferButDoesNotTerminate) {
  {
    // The inner block ends the writer's life with neither flush nor terminate, so its destruction
    // is the one way left for the bytes to reach the file.
    auto w = *dir_->open_write("partial");
    ASSERT_TRUE(w.write_all(std::string_view("buffered")).ok());
  }
  EXPECT_EQ(read_file(*dir_, "partial"), "buffered");
}

TEST_P(DirectoryContract, DeleteAndExistsReportMissingFiles) {
  write_file(*dir_, "f", "x");
  EXPECT_TRUE(*dir_->exists("f"));
  // Taken before the deletion and held across it, so that the read further down goes through a
  // handle whose name is already gone.
  auto h = *dir_->get_file_handle("f");
  EXPECT_FALSE(dir_->delete_file("f").has_value());
  EXPECT_FALSE(*dir_->exists("f"));
  EXPECT_EQ(test::as_string(h->read_bytes(0, 1)->as_slice()), "x") << "a deleted file's bytes stay readable";
  const std::optional<DeleteError> again = dir_->delete_file("f");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, DeleteError::Kind::FileDoesNotExist);
  EXPECT_EQ(again->path, "f");

  // Here the deletion comes while the writer is open. Its later bytes must be accepted, yet must
  // not create the name again.
  auto w = *dir_->open_write("g");
  EXPECT_FALSE(dir_->delete_file("g").has_value());
  ASSERT_TRUE(w.write_all(std::string_view("on")).ok());
  ASSERT_TRUE(w.terminate().ok()) << "the writer of a deleted file writes on";
  EXPECT_FALSE(*dir_->exists("g")) << "without bringing it back";
}

TEST_P(DirectoryContract, AtomicWriteCreatesOrReplacesTheWholeFile) {
  ASSERT_TRUE(dir_->atomic_write("meta.json", as_bytes("a longer old text")).ok());
  EXPECT_EQ(read_file(*dir_, "meta.json"), "a longer old text");
  // The second text is shorter on purpose: written over the first in place, "new" would leave
  // "newonger old text".
  ASSERT_TRUE(dir_->atomic_write("meta.json", as_bytes("new")).ok());
  EXPECT_EQ(read_file(*dir_, "meta.json"), "new");
  EXPECT_EQ(read_handle(*dir_, "meta.json"), "new");
}

TEST_P(DirectoryContract, ClonesShareTheFiles) {
  // Creation goes through the clone and deletion through the original, so sharing is checked in
  // both directions.
  const std::unique_ptr<Directory> clone = dir_->clone_box();
  write_file(*clone, "made-by-clone", "c");
  EXPECT_EQ(read_file(*dir_, "made-by-clone"), "c");
  EXPECT_FALSE(dir_->delete_file("made-by-clone").has_value());
  EXPECT_FALSE(*clone->exists("made-by-clone"));
}

TEST_P(DirectoryContract, TwoWriterLockGuardsConflictWhicheverHandleTookThem) {
  auto first = dir_->acquire_lock(writer_lock());
  ASSERT_TRUE(first.ok());
  const std::unique_ptr<Directory> clone = dir_->clone_box();
  // The lock belongs to the files and not to the object that took it, so the holder itself is
  // refused just like its clone. The refusal comes at once, unlike the wait for the meta lock in
  // the next test.
  for (const Directory* d : {dir_.get(), clone.get()}) {
    const auto second = d->acquire_lock(writer_lock());
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), SkarvelError::Kind::LockFailure);
    EXPECT_EQ(second.error().lock_error()->kind, LockError::Kind::LockBusy);
    EXPECT_EQ(second.error().to_string(), "Failed to acquire Lockfile: LockBusy. None");
  }
  first->reset();
  // The guard taken here is a temporary and is released at the end of the statement, so the lock
  // file is looked for when nobody holds the lock.
  EXPECT_TRUE(clone->acquire_lock(writer_lock()).ok());
  EXPECT_TRUE(*dir_->exists(".skarvel-writer.lock")) << "the lock file stays";
}

TEST_P(DirectoryContract, TheMetaLockWaitsForItsHolder) {
  // Released by hand below, before the join: the waiter cannot finish while this guard is held, so
  // joining first would hang.
  auto held = *dir_->acquire_lock(meta_lock());
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto g = dir_->acquire_lock(meta_lock());
    EXPECT_TRUE(g.ok());
    got = true;
  });
  // Gives the waiter time to reach the lock. A thread that starts late cannot make the check below
  // fail, since got stays false until the lock is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load()) << "the second taker waits";
  held.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
}

INSTANTIATE_TEST_SUITE_P(Directories, DirectoryContract, ::testing::Values(Impl::Mmap, Impl::Ram),
                         [](const ::testing::TestParamInfo<Impl>& info) {
                           // Test name suffixes may hold only letters, digits and underscores.
                           // Without this function the two runs would be told apart by the numbers
                           // 0 and 1.
                           return std::string(info.param == Impl::Mmap ? "Mmap" : "Ram");
                         });

}  // namespace
}  // namespace skarvel
