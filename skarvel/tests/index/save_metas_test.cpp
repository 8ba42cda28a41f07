// meta.json through a directory: what a commit writes, in what order it
// makes it durable, and what loading returns when the file is missing,
// damaged or replaced.
#include "skarvel/src/index/index_meta.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel-common/log.h"
#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/tests/directory/fail_at.h"
#include "skarvel/tests/directory/syscall_trace.h"
#include "skarvel/tests/index/segment_ids.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using kavro::test::read_bytes;

using test::id_of;

// One field is enough: these tests are about the file around the schema.
Schema small_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("kind", FieldType::u64({true, true, true, false, false})));
  return std::move(b).build();
}


// The members depend on one another in declaration order: the scratch directory gives the root,
// and the root gives the directory. They are destroyed in reverse, so the directory object goes
// before the scratch path does.
class SaveMetasTest : public ::testing::Test {
 protected:
  kavro::ScratchDir scratch_;
  fs::path root_ = fs::canonical(scratch_.path());
  MmapDirectory dir_ = *MmapDirectory::open(root_.string());
  SegmentMetaInventory inventory_;
};

TEST_F(SaveMetasTest, WritesTheSerializedMetaAndLoadsItBackTracked) {
  IndexMeta meta = IndexMeta::for_schema(small_schema());
  // One segment with deletes and one without, so that both forms go through the file.
  meta.segments.push_back(inventory_.track({id_of(1), 10, DeleteMeta{2, 7}}));
  meta.segments.push_back(inventory_.new_segment_meta(id_of(2), 4));
  meta.opstamp = 9;
  // The quotes and the newline must be escaped in JSON and come back unchanged.
  meta.payload = "a \"quoted\"\nline";
  ASSERT_TRUE(save_metas(meta, dir_).ok());
  EXPECT_EQ(read_bytes(root_ / "meta.json"), serialize_index_meta(meta));

  // A fresh inventory, because inventory_ already tracks the two segments made above; here the
  // count of two can come only from loading.
  SegmentMetaInventory other;
  const Result<IndexMeta> loaded = load_metas(dir_, other);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(serialize_index_meta(*loaded), serialize_index_meta(meta));
  EXPECT_EQ(other.all().size(), 2u) << "the loaded segments are tracked in the inventory given";
}

// Only a schema and settings are given; the remaining parts must load as empty or zero.
TEST_F(SaveMetasTest, ANewIndexsFileHasTheSettingsNoSegmentsAndOpstampZero) {
  IndexSettings settings;
  settings.docstore_compression = Compressor::None;
  settings.docstore_blocksize = 4096;
  ASSERT_TRUE(save_new_metas(small_schema(), settings, dir_).ok());
  const Result<IndexMeta> loaded = load_metas(dir_, inventory_);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  EXPECT_EQ(loaded->index_settings, settings);
  EXPECT_TRUE(loaded->segments.empty());
  EXPECT_EQ(loaded->opstamp, 0u);
  EXPECT_FALSE(loaded->payload.has_value());
}

// The two failures stay distinguishable: a missing file gives an open-read error, unreadable JSON
// a corruption that names the file relative to the directory.
TEST_F(SaveMetasTest, LoadingReturnsTheDirectorysErrorOrTheCorruption) {
  const Result<IndexMeta> missing = load_metas(dir_, inventory_);
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(missing.error().open_read_error(), nullptr) << missing.error().debug();
  EXPECT_EQ(missing.error().open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);

  // The temporary stream is closed at the end of this statement, so the truncated text is in the
  // file before it is loaded.
  std::ofstream(root_ / "meta.json", std::ios::binary) << "{\"segments\": [";
  const Result<IndexMeta> damaged = load_metas(dir_, inventory_);
  ASSERT_FALSE(damaged.ok());
  ASSERT_NE(damaged.error().data_corruption(), nullptr) << damaged.error().debug();
  EXPECT_EQ(damaged.error().data_corruption()->filepath, "meta.json");
  // Neither failed load may leave a segment tracked.
  EXPECT_TRUE(inventory_.all().empty());
}

// The file on disk has opstamp 1 and each failing save tries to write 2. Whether the write or the
// rename fails, the old bytes must remain and still load.
TEST_F(SaveMetasTest, AFailedWriteKeepsThePreviousFile) {
  IndexMeta meta = IndexMeta::for_schema(small_schema());
  meta.opstamp = 1;
  ASSERT_TRUE(save_metas(meta, dir_).ok());
  const std::string before = read_bytes(root_ / "meta.json");
  meta.opstamp = 2;
  for (const char* point : {"atomic_write.write", "atomic_write.rename"}) {
    // Made anew in each pass, so each failure point is tried on its own.
    test::FailAt fail(point);
    const Result<void> r = save_metas(meta, dir_);
    ASSERT_FALSE(r.ok()) << point;
    EXPECT_NE(r.error().io_error(), nullptr) << point << ": " << r.error().debug();
    EXPECT_EQ(read_bytes(root_ / "meta.json"), before) << point;
  }
  const Result<IndexMeta> loaded = load_metas(dir_, inventory_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->opstamp, 1u);
}

TEST_F(SaveMetasTest, LogsTheSaveAndWithDebugOnTheTextSaved) {
  // Static, so the lambdas below reach it without a capture. It outlives the test body, hence the
  // clear for a repeated run.
  static std::vector<std::string> lines;
  lines.clear();
  log::set_sink(LogSink{[](LogLevel, std::string_view target) { return target == "skarvel::indexer::segment_updater"; },
                        [](LogLevel level, std::string_view target, std::string_view message) {
                          lines.push_back(fmt::format("{} {} {}", static_cast<int>(level), target, message));
                        }});
  const IndexMeta meta = IndexMeta::for_schema(small_schema());
  // The result is kept and checked only after the sink is reset: an ASSERT returning here would
  // leave the sink in place for later tests.
  const bool saved = save_metas(meta, dir_).ok();
  log::set_sink(LogSink{});
  ASSERT_TRUE(saved);
  const std::vector<std::string> expected = {
      fmt::format("{} skarvel::indexer::segment_updater save metas", static_cast<int>(LogLevel::Info)),
      fmt::format("{} skarvel::indexer::segment_updater Saved metas Ok({})", static_cast<int>(LogLevel::Debug),
                  debug_quote(serialize_index_meta(meta))),
  };
  EXPECT_EQ(lines, expected);
}

// Run only by the trace test below, under strace, in a directory it
// prepared: a commit's save of meta.json followed by its collection.
TEST(SaveMetasTrace, DISABLED_CommitThenCollect) {
  const char* at = std::getenv("SKARVEL_TRACE_DIR");
  ASSERT_NE(at, nullptr);
  auto dir = *ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(at)));
  ASSERT_TRUE(save_metas(IndexMeta::for_schema(small_schema()), dir).ok());
  // The set names the files still in use. It lacks old.idx, which the trace test left behind, so
  // the collection deletes that file.
  ASSERT_TRUE(dir.collect_garbage([] { return std::unordered_set<std::string>{"meta.json"}; }).ok());
}

// Prepares a directory with a saved meta.json and a finished file that no index refers to, then
// has the disabled test run there under strace. The block closes the directory before that run
// opens it.
TEST(SaveMetasTrace, SyncsTheDirectoryBeforeAndAfterTheRenameThenCollects) {
  if (!test::strace_available()) GTEST_SKIP() << "strace is missing";
  kavro::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  {
    auto dir = *ManagedDirectory::wrap(std::make_unique<MmapDirectory>(*MmapDirectory::open(root.string())));
    ASSERT_TRUE(save_new_metas(small_schema(), IndexSettings{}, dir).ok());
    // Written through the managed directory, which records the file; that is how the later
    // collection knows of it.
    auto w = dir.open_write("old.idx");
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->terminate().ok());
  }
  const test::Trace trace = test::trace_disabled_test(root, "SaveMetasTrace.DISABLED_CommitThenCollect");
  // The first four calls are the save. The directory is synced before the rename, so files the new
  // meta.json may name are durable first, and again after it, so the rename itself is. The other
  // four are the collection: the file list is replaced only after the unlink is synced, so a crash
  // in between leaves old.idx listed rather than forgotten.
  const std::vector<std::string> expected = {
      "dirsync", "tmpsync", "rename meta.json", "dirsync", "unlink old.idx", "dirsync", "tmpsync",
      "rename .managed.json",
  };
  EXPECT_EQ(trace.calls, expected) << trace.log;
}

}  // namespace
}  // namespace skarvel
