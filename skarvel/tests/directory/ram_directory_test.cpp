// The directory in memory beyond the claims every directory makes
// (directory_contract_test.cpp): the bytes its readers share, its use from
// many threads at once, and an index made and opened over it.
#include "skarvel/src/directory/ram_directory.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "skarvel/src/index/index.h"
#include "skarvel/tests/directory/directory_files.h"
#include "skarvel/tests/directory/memory_sink.h"
#include "skarvel/tests/directory/small_index.h"

namespace skarvel {
namespace {

using test::as_bytes;
using test::as_string;
using test::read_file;
using test::read_handle;
using test::write_file;

// A handle on the old bytes is kept alive through each change, so that a directory handing out
// whatever live bytes it still holds for a name would be caught serving stale ones.
TEST(RamDirectory, AnOpenNeverServesBytesTheFileNoLongerHolds) {
  RamDirectory dir;
  write_file(dir, "f", "first");
  const auto first = *dir.get_file_handle("f");
  ASSERT_TRUE(dir.atomic_write("f", as_bytes("second!")).ok());
  EXPECT_EQ(read_handle(dir, "f"), "second!") << "a replaced file is read anew while a handle on the old one lives";
  // The first handle is a snapshot: replacing the name must neither change nor free the five bytes
  // it reads.
  EXPECT_EQ(as_string(first->read_bytes(0, 5)->as_slice()), "first");

  auto w = *dir.open_write("growing");
  ASSERT_TRUE(w.write_all(std::string_view("abc")).ok());
  ASSERT_TRUE(w.flush().ok());
  // Opened between the two flushes, so it stays at the 3 bytes of "abc" while an open after the
  // second flush sees all 6.
  const auto short_handle = *dir.get_file_handle("growing");
  ASSERT_TRUE(w.write_all(std::string_view("def")).ok());
  ASSERT_TRUE(w.flush().ok());
  EXPECT_EQ(read_handle(dir, "growing"), "abcdef") << "so is a file grown since";
  EXPECT_EQ(short_handle->len(), 3u);

  // delete_file returns an error if there is one, so an empty result is success. The short handle
  // is still held here, and the file made next under this name must not pick up its bytes.
  ASSERT_FALSE(dir.delete_file("growing").has_value());
  write_file(dir, "growing", "new");
  EXPECT_EQ(read_handle(dir, "growing"), "new") << "and one made anew under the same name";
}

TEST(RamDirectory, PathsListsEveryFileLockFilesIncluded) {
  RamDirectory dir;
  EXPECT_TRUE(dir.paths().empty());
  write_file(dir, "b", "");
  ASSERT_TRUE(dir.atomic_write("a", as_bytes("x")).ok());
  // The lock is a temporary and is gone once this statement ends, yet its file is expected in the
  // listing below.
  ASSERT_TRUE(dir.acquire_lock(writer_lock()).ok());
  // Sorted by name rather than by creation: "b" was written before "a", and "." sorts ahead of
  // letters.
  EXPECT_EQ(dir.paths(), (std::vector<std::string>{".skarvel-writer.lock", "a", "b"}));
  EXPECT_EQ(dir.debug(), "RamDirectory");
}

TEST(RamDirectory, ClonesOnManyThreadsWriteReadReplaceAndDeleteAtOnce) {
  RamDirectory dir;
  constexpr int kThreads = 4;
  constexpr int kFiles = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its clone, but all clones stand for the same files, which is why the
    // original can count them at the end.
    threads.emplace_back([clone = dir.clone_box(), t] {
      for (int i = 0; i < kFiles; ++i) {
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        write_file(*clone, name, name);
        EXPECT_EQ(read_handle(*clone, name), name);
        // All threads replace this one name, so the read that follows can only ask that some
        // content is there; whose name it holds depends on the schedule.
        ASSERT_TRUE(clone->atomic_write("shared", as_bytes(name)).ok());
        EXPECT_TRUE(read_file(*clone, "shared").has_value());
        if (i % 2 == 0) {
          EXPECT_FALSE(clone->delete_file(name).has_value());
        }
        // The four threads compete for one lock, held to the end of the iteration, and each must
        // get it in the end.
        auto lock = clone->acquire_lock(meta_lock());
        EXPECT_TRUE(lock.ok());
      }
    });
  }
  // Joining first makes the count final: each thread deletes its 25 even-numbered files and leaves
  // 25, so 4 * 50 / 2 + 2 = 102.
  for (std::thread& t : threads) t.join();
  // Half of each thread's files, "shared" and the meta lock's file.
  EXPECT_EQ(dir.paths().size(), size_t{kThreads * kFiles / 2 + 2});
}

TEST(RamDirectory, AnIndexIsCreatedAndOpenedOverIt) {
  RamDirectory dir;
  IndexSettings settings;
  settings.docstore_blocksize = 4096;
  Result<Index> created = EngineIndexBuilder().schema(test::kind_schema()).settings(settings).create(dir.clone_box());
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  Result<SegmentMeta> segment = test::write_segment(*created, "body");
  ASSERT_TRUE(segment.ok()) << segment.error().to_string();
  // The commit is put together by hand from the schema, settings, segment and opstamp. It is saved
  // after the segment's files are written, so the metas never name files that are not there yet.
  IndexMeta commit = IndexMeta::for_schema(created->schema());
  commit.index_settings = settings;
  commit.segments.push_back(*segment);
  commit.opstamp = 3;
  ASSERT_TRUE(save_metas(commit, index_directory(*created)).ok());

  Result<Index> opened = open_index(dir.clone_box());
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  EXPECT_EQ(index_settings(*opened), settings);
  EXPECT_TRUE(opened->schema() == test::kind_schema());
  Result<IndexMeta> meta = load_metas(*opened);
  ASSERT_TRUE(meta.ok()) << meta.error().to_string();
  EXPECT_EQ(meta->opstamp, 3u);
  ASSERT_EQ(meta->segments.size(), 1u);
  const Segment reopened = index_segment(*opened, meta->segments[0]);
  const Result<FileSlice> terms = reopened.open_read(SegmentComponent::Terms);
  ASSERT_TRUE(terms.ok()) << terms.error().to_string();
  EXPECT_EQ(as_string(terms->read_bytes()->as_slice()), "body") << "the footer is cut off";
  EXPECT_EQ(index_directory(*opened).managed_paths().size(), 7u) << "six component files and meta.json";

  Result<Index> again = EngineIndexBuilder().schema(test::kind_schema()).open_or_create(dir.clone_box());
  ASSERT_TRUE(again.ok()) << again.error().to_string();
  EXPECT_EQ(load_metas(*again)->opstamp, 3u) << "an index there is opened, not made anew";
}

}  // namespace
}  // namespace skarvel
