// The order in which a commit makes its work durable, as strace sees the
// system calls: every new segment file and delete file synced, the
// directory synced, meta.json's temporary file synced and renamed, the
// directory synced again, and only then the collection's unlinks. And a
// writer dropped with merges running: once its drop returns, none of its
// threads touches the index folder, and a second writer takes the lock.
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "skarvel-common/fail_point.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/tests/directory/syscall_trace.h"
#include "skarvel/tests/indexer/merging_writer.h"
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
  IndexWriter writer =
      IndexWriter::State::open(index, 1, kTraceBudget, {nullptr, std::make_shared<NoMergePolicy>()}).value();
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
  IndexWriter writer =
      IndexWriter::State::open(index, 1, kTraceBudget, {nullptr, std::make_shared<NoMergePolicy>()}).value();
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
  const std::vector<SegmentMeta> metas = searchable_segment_metas(index).value();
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

// The merge threads of the traced drop: each holds at its first file
// sync, in the middle of writing a merged segment, until the drop has
// begun and had the time to kill the updater.
std::atomic<int> merges_held{0};
std::atomic<bool> drop_begun{false};

int hold_merges_until_the_drop(const char* where) {
  char name[16] = {};
  if (std::string_view(where) != "syncing_writer.fdatasync" ||
      pthread_getname_np(pthread_self(), name, sizeof name) != 0 || !std::string_view(name).starts_with("merge_thread_"))
    return 0;
  thread_local bool held = false;
  if (std::exchange(held, true)) return 0;
  ++merges_held;
  while (!drop_begun.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The kill is the drop's first step; whether it came in time or not,
  // nothing may be written once the drop has returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return 0;
}

// A marker in the trace: the unlink of a file that does not exist.
void mark_the_trace(const char* dir, const char* name) { (void)::unlink((std::string(dir) + "/" + name).c_str()); }

constexpr const char* kDropReturned = ".drop-returned";
constexpr const char* kSecondWriter = ".second-writer";

// Run only by the trace test below, under strace, in the directory it
// prepared: a commit of documents 5 and 6 whose end plans a merge of the
// three committed segments; the drop comes with that merge held running.
TEST(WriterDropTrace, DISABLED_DropWithAMergeRunning) {
  const char* at = std::getenv("SKARVEL_TRACE_DIR");
  ASSERT_NE(at, nullptr);
  fail_point_hook().store(&hold_merges_until_the_drop);
  const Index index = Index::open_at(at).value();
  std::optional<IndexWriter> writer =
      IndexWriter::State::open(index, 1, kTraceBudget, {nullptr, test::lowered_log_policy(2)}).value();
  for (const uint64_t s : {5, 6}) ASSERT_TRUE(writer->add_document(seq_doc(s)).ok());
  PreparedCommit prepared = writer->prepare_commit().value();
  prepared.set_payload("before the drop");
  ASSERT_TRUE(std::move(prepared).commit().ok());
  for (int i = 0; i < 30000 && merges_held.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(merges_held.load(), 0) << "no merge was running at the drop";
  drop_begun.store(true);
  writer.reset();
  mark_the_trace(at, kDropReturned);
  // Time for anything the drop left running to show in the trace.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  mark_the_trace(at, kSecondWriter);
  const Result<IndexWriter> second = index.writer_with_num_threads(1, kTraceBudget);
  ASSERT_TRUE(second.ok()) << "the lock is still held: " << second.error().to_string();
}

// strace's lines between the two markers' that name `root`, and those of a
// call on `root` begun before the first and ended after it.
std::vector<std::string> calls_between_the_markers(const std::string& log, const std::string& root) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  std::string line;
  std::map<std::string, bool> unfinished_on_root;  // by thread id
  const std::regex pid_re(R"(^(\d+) )");
  bool after = false;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (line.find(kSecondWriter) != std::string::npos) break;
    if (line.find(kDropReturned) != std::string::npos) {
      after = true;
      continue;
    }
    const std::string pid = std::regex_search(line, m, pid_re) ? m[1].str() : "";
    const bool on_root = line.find(root) != std::string::npos;
    if (line.find("<unfinished ...>") != std::string::npos) {
      unfinished_on_root[pid] = on_root;
      if (after && on_root) out.push_back(line);
      continue;
    }
    if (line.find(" resumed>") != std::string::npos) {
      if (after && (on_root || unfinished_on_root[pid])) out.push_back(line);
      unfinished_on_root.erase(pid);
      continue;
    }
    if (after && on_root) out.push_back(line);
  }
  return out;
}

TEST(WriterDropTrace, OnceTheDropOfAWriterWithAMergeRunningReturnsNothingTouchesTheFolderAndTheLockIsFree) {
  if (!test::strace_available()) GTEST_SKIP() << "strace is missing";
  kavro::ScratchDir scratch;
  const fs::path root = fs::canonical(scratch.path());
  commit_two_segments(root);
  if (::testing::Test::HasFatalFailure()) return;

  const test::Trace trace = test::trace_disabled_test(
      root, "WriterDropTrace.DISABLED_DropWithAMergeRunning",
      "openat,creat,write,pwrite64,writev,ftruncate,fallocate,fdatasync,fsync,rename,renameat,renameat2,link,linkat,"
      "unlink,unlinkat");
  ASSERT_NE(trace.log.find(kDropReturned), std::string::npos) << "the drop never returned\n" << trace.log;
  ASSERT_NE(trace.log.find(kSecondWriter), std::string::npos) << trace.log;
  // The merge was writing before the drop: merged files were synced.
  EXPECT_NE(trace.log.find("fdatasync("), std::string::npos) << trace.log;
  const std::vector<std::string> late = calls_between_the_markers(trace.log, root.string());
  EXPECT_TRUE(late.empty()) << "after the drop returned:\n" << fmt::format("{}", fmt::join(late, "\n"));

  // The commit before the drop stands, whole, and the merge is not in it.
  const Index index = Index::open_at(root.string()).value();
  EXPECT_EQ(index.load_payload().value(), "before the drop");
  std::vector<std::string> diff = test::differences_from(index, {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}},
                                                         {1, 2, 3, 4, 5, 6});
  EXPECT_TRUE(diff.empty()) << fmt::format("{}", fmt::join(diff, "\n"));
  const std::vector<SegmentMeta> metas = searchable_segment_metas(index).value();
  EXPECT_EQ(metas.size(), 3u) << "the merge held at the drop was published";
  for (const SegmentMeta& m : metas) {
    for (const std::string& f : m.list_files()) {
      if (!f.ends_with(".del")) {
        EXPECT_TRUE(fs::exists(root / f)) << f;
      }
    }
  }
}

}  // namespace
}  // namespace skarvel
