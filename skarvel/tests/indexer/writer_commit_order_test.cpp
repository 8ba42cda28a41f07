// The order in which a commit makes its work durable, as strace sees the
// system calls: every new segment file and delete file synced, the
// directory synced, meta.json's temporary file synced and renamed, the
// directory synced again, and only then the collection's unlinks.
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel/src/index/index.h"
#include "skarvel/tests/directory/syscall_trace.h"
#include "skarvel/tests/support/writer_model.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::seq_doc;
using test::seq_term;

constexpr size_t kTraceBudget = 32 << 20;

// Before the traced commit: two committed segments, one of documents 1 and
// 2, the other of 3 and 4.
void commit_two_segments(const fs::path& dir) {
  const Index index = IndexBuilder().schema(test::seq_text_schema()).create_at(dir.string()).value();
  IndexWriter writer = index.writer_with_num_threads(1, kTraceBudget).value();
  for (const std::vector<uint64_t>& seqs : {std::vector<uint64_t>{1, 2}, std::vector<uint64_t>{3, 4}}) {
    for (const uint64_t s : seqs) ASSERT_TRUE(writer.add_document(seq_doc(s)).ok());
    PreparedCommit prepared = writer.prepare_commit().value();
    ASSERT_TRUE(std::move(prepared).commit().ok());
  }
}

// Run only by the trace test below, under strace, in the directory it
// prepared: a commit of a new segment that deletes 1 and 2 (their segment
// goes, its files collected) and 3 (a delete file for the other).
TEST(WriterCommitTrace, DISABLED_CommitOfASegmentDeletesAndACollection) {
  const char* at = std::getenv("SKARVEL_TRACE_DIR");
  ASSERT_NE(at, nullptr);
  const Index index = Index::open_at(at).value();
  IndexWriter writer = index.writer_with_num_threads(1, kTraceBudget).value();
  for (const uint64_t s : {5, 6}) ASSERT_TRUE(writer.add_document(seq_doc(s)).ok());
  for (const uint64_t s : {1, 2, 3}) ASSERT_TRUE(writer.delete_term(seq_term(s)).ok());
  PreparedCommit prepared = writer.prepare_commit().value();
  prepared.set_payload("traced");
  ASSERT_TRUE(std::move(prepared).commit().ok());
}

std::string base_name(const std::string& path) { return fs::path(path).filename().string(); }

TEST(WriterCommitTrace, SyncsTheNewFilesThenTheDirectoryThenRenamesMetaThenSyncsAgainThenCollects) {
  if (!test::strace_available()) GTEST_SKIP() << "strace is missing";
  kavro::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  commit_two_segments(root);
  if (::testing::Test::HasFatalFailure()) return;
  std::set<std::string> before;
  for (const fs::directory_entry& e : fs::directory_iterator(root)) before.insert(e.path().filename().string());

  const test::Trace trace = test::trace_disabled_test(root, "WriterCommitTrace.DISABLED_CommitOfASegmentDeletesAndACollection");
  const std::vector<std::string>& calls = trace.calls;

  // What the commit named anew: the new segment's files and the delete file.
  const Index index = Index::open_at(root.string()).value();
  EXPECT_EQ(index.load_payload().value(), "traced");
  std::set<std::string> named, named_anew;
  const std::vector<SegmentMeta> metas = index.searchable_segment_metas().value();
  for (const SegmentMeta& m : metas)
    for (const std::string& f : m.list_files())
      if (fs::exists(root / f)) named.insert(f);
  for (const std::string& f : named)
    if (!before.count(f)) named_anew.insert(f);
  EXPECT_EQ(named_anew.size(), 7u) << "six files of the new segment and one delete file: "
                                   << fmt::format("{}", fmt::join(named_anew, " "));

  const auto meta_rename = std::find(calls.begin(), calls.end(), "rename meta.json");
  ASSERT_NE(meta_rename, calls.end()) << trace.log;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "rename meta.json"), 1) << trace.log;
  const size_t r = static_cast<size_t>(meta_rename - calls.begin());
  ASSERT_GE(r, 2u) << trace.log;
  EXPECT_EQ(calls[r - 1], "tmpsync") << "meta.json's temporary file is synced right before its rename\n" << trace.log;
  EXPECT_EQ(calls[r - 2], "dirsync") << "the directory is synced before meta.json is renamed\n" << trace.log;
  ASSERT_GT(calls.size(), r + 1) << trace.log;
  EXPECT_EQ(calls[r + 1], "dirsync") << "the directory is synced right after meta.json's rename\n" << trace.log;

  // Every file the new meta names anew was synced before the directory
  // sync that precedes the rename.
  std::set<std::string> synced_before;
  for (size_t i = 0; i + 2 < r; ++i)
    if (calls[i].starts_with("sync ")) synced_before.insert(base_name(calls[i].substr(5)));
  for (const std::string& f : named_anew)
    EXPECT_TRUE(synced_before.count(f)) << f << " is not synced before meta.json names it\n" << trace.log;

  // The unlinks come after the sync that follows the rename, and only
  // then; they take the gone segment's files (and the delete file written
  // for it in this commit) and no file the meta names.
  size_t unlinks = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].starts_with("unlink ")) continue;
    const std::string name = calls[i].substr(7);
    if (name.starts_with(".tmp")) continue;
    ++unlinks;
    EXPECT_GT(i, r + 1) << name << " is unlinked before the new meta.json is durable\n" << trace.log;
    EXPECT_FALSE(named.count(name)) << name << " is named by the new meta.json";
    EXPECT_FALSE(fs::exists(root / name)) << name;
  }
  EXPECT_GE(unlinks, 6u) << "the first segment's six files\n" << trace.log;
}

}  // namespace
}  // namespace skarvel
