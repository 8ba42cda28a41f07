// A process that commits through an index writer, killed with SIGKILL at
// random moments and at the steps of a commit that matter most: right after
// a delete file is written but before meta.json names it, between meta.json's
// temporary file being synced and its rename, and among the collection's
// unlinks. And a process that merges as it commits, killed at random, in
// the middle of writing a merged segment and at the end of a merge of
// committed segments: before and after its meta.json rename and among the
// collection that follows. What it leaves must open at the last
// acknowledged commit or the next, whole and collectable, with the writer
// lock free, and a new writer goes on committing and merging.
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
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
#include "skarvel/tests/indexer/merging_writer.h"
#include "skarvel/tests/support/writer_model.h"
#include "support/crash_child.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using kavro::test::child_fail;
using kavro::test::child_write_all;
using test::AliveModel;
using test::seq_doc;
using test::seq_term;

constexpr const char* kChildEnv = "SKARVEL_WRITER_KILL_CHILD";
constexpr size_t kBudget = 2 * (32 << 20);  // two workers
constexpr Opstamp kNoCommit = ~Opstamp{0};

// The fail points a child stops at, as the engine names them.
constexpr const char* kDirSync = "mmap_directory.sync_directory";  // with this commit's .del written
constexpr const char* kBeforeRename = "atomic_write.rename";         // of meta.json's temporary file
constexpr const char* kUnlink = "mmap_directory.delete";
constexpr const char* kFileSync = "syncing_writer.fdatasync";       // of a file written through open_write

// The writer of the loop: two workers, merging with `policy`.
Result<IndexWriter> loop_writer(const Index& index, std::shared_ptr<SegmentMerger> merger,
                                std::shared_ptr<const MergePolicy> policy) {
  return IndexWriter::State::open(index, 2, kBudget / 2, {std::move(merger), std::move(policy)});
}

// Commit `i` of the loop: two documents of sequence number i, the deletion
// of those of commit i - 2 (a delete file for their segment), the payload i.
// `stamped` learns the commit's opstamp before it is made.
Result<Opstamp> commit_round(IndexWriter& writer, uint64_t i, std::atomic<Opstamp>* stamped = nullptr) {
  for (int copy = 0; copy < 2; ++copy) SKARVEL_TRY(writer.add_document(seq_doc(i)));
  if (i >= 3) SKARVEL_TRY(writer.delete_term(seq_term(i - 2)));
  SKARVEL_ASSIGN_OR_RETURN(PreparedCommit prepared, writer.prepare_commit());
  prepared.set_payload(std::to_string(i));
  if (stamped) stamped->store(prepared.opstamp());
  return std::move(prepared).commit();
}

// What the loop's commit `p` holds alive.
AliveModel model_at(uint64_t p) {
  AliveModel m;
  for (uint64_t s = p > 1 ? p - 1 : 1; s <= p && s >= 1; ++s) m[s] = 2;
  return m;
}

// ---------------------------------------------------------------- the child

struct KillPoint {
  std::string dir;
  std::string point;  // empty: no fail point, the parent kills at random
  uint64_t nth = 1;
  bool merging = false;  // the points stand for steps of merges, not of commits
  std::atomic<bool> end_renamed{false};  // an end of merge is about to rename meta.json
  std::atomic<uint64_t> hits{0};
  std::atomic<Opstamp> committing{kNoCommit};  // the opstamp of the commit under way
  std::atomic<Opstamp> counted{kNoCommit};     // the last commit whose .del point was counted
};
KillPoint& kill_point() {
  static KillPoint k;
  return k;
}

bool any_file(const std::string& dir, const std::function<bool(const fs::path&)>& pred) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec))
    if (pred(e.path())) return true;
  return false;
}

bool on_thread(std::string_view prefix) {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::string_view(name).starts_with(prefix);
}

bool meta_json_about_to_be_renamed(const std::string& dir) {
  // meta.json's temporary file is an object; .managed.json's an array.
  return any_file(dir, [](const fs::path& p) {
    if (!p.filename().string().starts_with(".tmp")) return false;
    std::ifstream f(p);
    return f.get() == '{';
  });
}

// The points of a merging child: a merged segment's file synced on a merge
// thread; and on the updater thread with no commit under way, where only
// an end of merge writes, meta.json about to be renamed, the directory
// sync right after that rename, and the collection's unlinks.
bool qualifies_in_merge(const char* where) {
  KillPoint& k = kill_point();
  if (std::string_view(where) == kFileSync) return k.point == where && on_thread("merge_thread_");
  const bool end_of_merge = on_thread("segment_updater") && k.committing.load() == kNoCommit;
  if (!end_of_merge) return false;
  if (std::string_view(where) == kBeforeRename) {
    if (!meta_json_about_to_be_renamed(k.dir)) return false;
    k.end_renamed.store(true);
    return k.point == where;
  }
  if (std::string_view(where) == kDirSync) return k.end_renamed.exchange(false) && k.point == where;
  return k.point == where;
}

// Whether the step now reached is the one the parent asked the child to
// stop at: the point, and only where it stands for what the test means.
bool qualifies(const char* where) {
  KillPoint& k = kill_point();
  if (k.merging) return qualifies_in_merge(where);
  if (k.point != where) return false;
  if (k.point == kDirSync) {
    // The first directory sync of a commit that has written its delete
    // file: save_metas's, before meta.json.
    const Opstamp op = k.committing.load();
    if (op == kNoCommit) return false;
    const std::string suffix = fmt::format(".{}.del", op);
    if (!any_file(k.dir, [&](const fs::path& p) { return p.filename().string().ends_with(suffix); })) return false;
    return k.counted.exchange(op) != op;
  }
  if (k.point == kBeforeRename) return meta_json_about_to_be_renamed(k.dir);
  return true;
}

int stop_for_the_kill(const char* where) {
  if (!qualifies(where)) return 0;
  KillPoint& k = kill_point();
  if (k.hits.fetch_add(1) + 1 != k.nth) return 0;
  child_write_all(3, fmt::format("at {} {}\n", where, k.committing.load()));
  for (;;) ::pause();  // until the parent's SIGKILL
}

// Orders: "<mode> <point or -> <nth> <dir>". Mode "loop" commits round
// after round from the payload's counter, reporting "ack <i>" for each;
// "merge" does the same merging all the time, reporting "merge+" and
// "merge-" as each merge body starts and ends and pausing after each ack
// so that merges of committed segments end between commits; "orphan"
// deletes sequence number 1 and commits once.
KAVRO_CHILD_TEST(WriterKillChild, Run, kChildEnv) {
  std::istringstream orders(std::getenv(kChildEnv));
  std::string mode, point;
  KillPoint& k = kill_point();
  orders >> mode >> point >> k.nth >> k.dir;
  k.merging = mode == "merge";
  if (point != "-") {
    k.point = point;
    fail_point_hook().store(&stop_for_the_kill);
  }
  Result<Index> index = Index::open_at(k.dir);
  if (!index.ok()) child_fail("open", index.error().to_string());
  Result<IndexWriter> writer =
      k.merging ? loop_writer(*index,
                              std::make_shared<test::WatchedMerger>(
                                  *index, [] { child_write_all(3, "merge+\n"); },
                                  [] { child_write_all(3, "merge-\n"); }),
                              test::lowered_log_policy(2))
                : loop_writer(*index, nullptr, std::make_shared<NoMergePolicy>());
  if (!writer.ok()) child_fail("writer", writer.error().to_string());
  if (mode == "orphan") {
    if (!writer->delete_term(seq_term(1)).ok()) child_fail("delete", "");
    Result<PreparedCommit> prepared = writer->prepare_commit();
    if (!prepared.ok()) child_fail("prepare", prepared.error().to_string());
    prepared->set_payload("2");
    k.committing.store(prepared->opstamp());
    const Result<Opstamp> done = std::move(*prepared).commit();
    child_fail("orphan", done.ok() ? "the commit went through its kill point" : done.error().to_string());
  }
  Result<std::optional<std::string>> payload = index->load_payload();
  if (!payload.ok()) child_fail("payload", payload.error().to_string());
  const uint64_t from = payload->has_value() ? std::stoull(**payload) : 0;
  child_write_all(3, fmt::format("start {}\n", from));
  for (uint64_t i = from + 1;; ++i) {
    const Result<Opstamp> done = commit_round(*writer, i, &k.committing);
    if (!done.ok()) child_fail("commit", done.error().to_string());
    k.committing.store(kNoCommit);
    child_write_all(3, fmt::format("ack {}\n", i));
    if (k.merging) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// --------------------------------------------------------------- the parent

// The child's report lines, with a deadline for each.
class ChildLines {
 public:
  explicit ChildLines(int fd) : fd_(fd) {}
  ~ChildLines() { ::close(fd_); }
  // The next line, or none at the deadline or at the end of the pipe.
  std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        eof_ = n == 0 || errno != EINTR;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  bool at_end() const { return eof_ && buf_.find('\n') == std::string::npos; }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

struct Round {
  std::string point;   // "-" for a kill at random
  uint64_t nth = 1;
  int delay_ms = 0;    // for a kill at random: after the start
};

struct Killed {
  std::vector<uint64_t> acked;  // the commits the child acknowledged, in order
  std::string stopped_at;       // the "at" line of a fail point
  uint64_t merges_started = 0;
  uint64_t merges_ended = 0;
  // Whether a merge body was running when the child died.
  bool in_merge() const { return merges_started > merges_ended; }
};

// Runs a child for `round`, SIGKILLs it and reaps it.
Killed kill_a_child(const fs::path& dir, const std::string& mode, const Round& round) {
  Killed out;
  const std::string orders = fmt::format("{} {} {} {}", mode, round.point, round.nth, dir.string());
  const kavro::test::Spawned child = kavro::test::spawn_self("WriterKillChild.Run", kChildEnv, orders);
  EXPECT_GT(child.pid, 0) << child.error;
  if (child.pid <= 0) return out;
  ChildLines lines(child.read_fd);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = round.point == "-" ? start + std::chrono::milliseconds(round.delay_ms)
                                           : start + std::chrono::seconds(60);
  auto take = [&](const std::string& line) {
    if (line.starts_with("ack ")) out.acked.push_back(std::stoull(line.substr(4)));
    if (line.starts_with("at ")) out.stopped_at = line;
    out.merges_started += line == "merge+";
    out.merges_ended += line == "merge-";
  };
  while (out.stopped_at.empty()) {
    const std::optional<std::string> line = lines.next(deadline);
    if (!line) break;
    take(*line);
  }
  EXPECT_FALSE(lines.at_end()) << "the child ended before it was killed (its reason is on standard error)";
  if (round.point != "-") {
    EXPECT_FALSE(out.stopped_at.empty()) << "the child never reached " << round.point;
  }
  ::kill(child.pid, SIGKILL);
  // What it acknowledged before it died.
  while (const std::optional<std::string> line = lines.next(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
    take(*line);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  return out;
}

// The paths .managed.json lists (none of them holds a quote).
std::set<std::string> managed_list(const fs::path& dir) {
  const std::string text = kavro::test::read_bytes(dir / ".managed.json");
  std::set<std::string> out;
  const std::regex quoted("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return out;
}

// The index a kill left: it opens at `acked` or the commit after, holds
// that commit's documents, every file its meta names is there and every
// file that is not a dot file is listed for collection. Returns the commit
// it holds.
uint64_t expect_sound_after_kill(const fs::path& dir, uint64_t acked) {
  Result<Index> index = Index::open_at(dir.string());
  EXPECT_TRUE(index.ok()) << index.error().to_string();
  if (!index.ok()) return acked;
  const std::optional<std::string> payload = index->load_payload().value();
  const uint64_t p = payload ? std::stoull(*payload) : 0;
  EXPECT_TRUE(p == acked || p == acked + 1) << "opened at commit " << p << ", the last acknowledged is " << acked;
  const std::vector<std::string> diff = test::differences_from(*index, model_at(p), {p - 2, p - 1, p, p + 1});
  EXPECT_TRUE(diff.empty()) << "commit " << p << ":\n" << fmt::format("{}", fmt::join(diff, "\n"));
  const std::vector<SegmentMeta> metas = searchable_segment_metas(*index).value();
  for (const SegmentMeta& m : metas) {
    for (SegmentComponent c : kSegmentComponents) {
      if (c == SegmentComponent::Delete && !m.delete_opstamp()) continue;
      EXPECT_TRUE(fs::exists(dir / m.relative_path(c))) << "meta.json names the missing " << m.relative_path(c);
    }
  }
  const std::set<std::string> listed = managed_list(dir);
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(".")) {
      EXPECT_TRUE(listed.count(name)) << name << " is not listed in .managed.json";
    }
  }
  return p;
}

// After the checks, the lock is free and a commit goes through.
uint64_t commit_next(const fs::path& dir, uint64_t p) {
  Result<Index> index = Index::open_at(dir.string());
  EXPECT_TRUE(index.ok());
  if (!index.ok()) return p;
  Result<IndexWriter> writer = loop_writer(*index, nullptr, std::make_shared<NoMergePolicy>());
  EXPECT_TRUE(writer.ok()) << "the killed writer's lock is still held: " << writer.error().to_string();
  if (!writer.ok()) return p;
  const Result<Opstamp> done = commit_round(*writer, p + 1);
  EXPECT_TRUE(done.ok()) << done.error().to_string();
  return done.ok() ? p + 1 : p;
}

TEST(WriterKill, KillsAtRandomAndAtTheCommitsFailPointsLeaveTheLastAcknowledgedCommitOrTheNext) {
  kavro::ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path());
  ASSERT_TRUE(IndexBuilder().schema(test::seq_text_schema()).create_at(dir.string()).ok());

  std::vector<Round> rounds;
  for (const char* point : {kDirSync, kBeforeRename, kUnlink})
    for (const uint64_t nth : {1, 3}) rounds.push_back({point, nth, 0});
  std::mt19937_64 rng(58);
  while (rounds.size() < 30) rounds.push_back({"-", 1, static_cast<int>(rng() % 300)});

  const auto started = std::chrono::steady_clock::now();
  uint64_t acked = 0;
  std::set<std::string> points_reached;
  size_t done = 0;
  for (const Round& round : rounds) {
    // Bounded in time as in rounds, once every fail point has had its turn.
    if (round.point == "-" && std::chrono::steady_clock::now() - started > std::chrono::seconds(40)) break;
    SCOPED_TRACE(fmt::format("round {}: {} {} {}ms", done, round.point, round.nth, round.delay_ms));
    const Killed killed = kill_a_child(dir, "loop", round);
    for (const uint64_t i : killed.acked) {
      EXPECT_EQ(i, acked + 1) << "acknowledged out of order";
      acked = i;
    }
    if (!killed.stopped_at.empty()) points_reached.insert(round.point);
    const uint64_t p = expect_sound_after_kill(dir, acked);
    acked = commit_next(dir, p);
    ++done;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(points_reached.size(), 3u);
  EXPECT_GT(acked, done) << "the children committed nothing of their own";
}

// Each kill of the merging child lands somewhere the parent can name: in a
// merge body (a merged segment's file synced, or at random with a merge
// started and not ended), at an end of merge (before, or right after, its
// meta.json rename, or among its collection's unlinks), or elsewhere.
TEST(WriterMergeKill, KillsInMergesAndAtTheirEndsLeaveTheLastAcknowledgedCommitOrTheNextAndANewWriterMerges) {
  kavro::ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path());
  ASSERT_TRUE(IndexBuilder().schema(test::seq_text_schema()).create_at(dir.string()).ok());

  std::vector<Round> rounds;
  for (const char* point : {kFileSync, kBeforeRename, kDirSync, kUnlink})
    for (const uint64_t nth : {1, 3}) rounds.push_back({point, nth, 0});
  std::mt19937_64 rng(59);
  while (rounds.size() < 40) rounds.push_back({"-", 1, 50 + static_cast<int>(rng() % 400)});

  const auto started = std::chrono::steady_clock::now();
  uint64_t acked = 0;
  size_t in_merge = 0, in_merge_at_random = 0, at_end_of_merge = 0, after_end_of_merge = 0, done = 0;
  for (const Round& round : rounds) {
    if (round.point == "-" && std::chrono::steady_clock::now() - started > std::chrono::seconds(60)) break;
    SCOPED_TRACE(fmt::format("round {}: {} {} {}ms", done, round.point, round.nth, round.delay_ms));
    const Killed killed = kill_a_child(dir, "merge", round);
    for (const uint64_t i : killed.acked) {
      EXPECT_EQ(i, acked + 1) << "acknowledged out of order";
      acked = i;
    }
    if (!killed.stopped_at.empty()) {
      in_merge += round.point == kFileSync;
      at_end_of_merge += round.point == kBeforeRename;
      after_end_of_merge += round.point == kDirSync || round.point == kUnlink;
    } else if (killed.in_merge()) {
      ++in_merge;
      ++in_merge_at_random;
    }
    const uint64_t p = expect_sound_after_kill(dir, acked);
    acked = commit_next(dir, p);
    ++done;
    if (::testing::Test::HasFailure()) return;
  }
  std::cout << fmt::format("{} kills: {} in a merge body ({} of them at random), {} before an end of merge's "
                           "rename, {} right after it\n",
                           done, in_merge, in_merge_at_random, at_end_of_merge, after_end_of_merge);
  EXPECT_GE(in_merge, 2u);
  EXPECT_GE(at_end_of_merge, 2u);
  EXPECT_GE(after_end_of_merge, 4u);
  EXPECT_GT(acked, done) << "the children committed nothing of their own";

  // A new writer goes on over what the kills left: it commits, merges, and
  // the merges change no document.
  std::atomic<uint64_t> merges{0};
  {
    const Index index = Index::open_at(dir.string()).value();
    IndexWriter writer =
        loop_writer(index, std::make_shared<test::WatchedMerger>(index, [&] { ++merges; }), test::lowered_log_policy(2))
            .value();
    for (int i = 0; i < 4; ++i) {
      const Result<Opstamp> committed = commit_round(writer, ++acked);
      ASSERT_TRUE(committed.ok()) << committed.error().to_string();
    }
    ASSERT_TRUE(std::move(writer).wait_merging_threads().ok());
  }
  EXPECT_GT(merges.load(), 0u);
  const uint64_t p = expect_sound_after_kill(dir, acked);
  EXPECT_EQ(p, acked);
}

// A commit killed after writing `<id>.<opstamp>.del` and before meta.json
// leaves that file behind, and the stamper of the writer opened next starts
// at the same old opstamp: the same operations replayed land on the same
// file name. The new writer collects the orphan first, so the commit writes
// its own file and succeeds, rather than failing on the old one, or
// answering success with a file it did not write.
TEST(WriterKill, ACommitKilledAfterItsDeleteFileRunsAgainAtTheSameOpstamp) {
  kavro::ScratchDir scratch;
  const fs::path dir = fs::canonical(scratch.path());
  {
    const Index index = IndexBuilder().schema(test::seq_text_schema()).create_at(dir.string()).value();
    IndexWriter writer = index.writer_with_num_threads(1, kBudget).value();
    ASSERT_TRUE(writer.add_document(seq_doc(1)).ok());
    ASSERT_TRUE(writer.add_document(seq_doc(2)).ok());
    PreparedCommit prepared = writer.prepare_commit().value();
    prepared.set_payload("1");
    ASSERT_TRUE(std::move(prepared).commit().ok());
  }
  const Killed killed = kill_a_child(dir, "orphan", {kDirSync, 1, 0});
  ASSERT_FALSE(killed.stopped_at.empty());
  const Opstamp orphan_opstamp = std::stoull(killed.stopped_at.substr(killed.stopped_at.rfind(' ') + 1));
  auto orphans = [&] {
    std::vector<std::string> out;
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
      if (e.path().filename().string().ends_with(fmt::format(".{}.del", orphan_opstamp)))
        out.push_back(e.path().filename().string());
    return out;
  };
  const std::vector<std::string> orphaned = orphans();
  ASSERT_EQ(orphaned.size(), 1u) << "the kill came after the delete file was written";

  const Index index = Index::open_at(dir.string()).value();
  EXPECT_EQ(index.load_payload().value(), "1");
  std::vector<std::string> diff = test::differences_from(index, {{1, 1}, {2, 1}}, {1, 2});
  EXPECT_TRUE(diff.empty()) << fmt::format("{}", fmt::join(diff, "\n"));

  IndexWriter writer = index.writer_with_num_threads(1, kBudget).value();
  EXPECT_TRUE(orphans().empty()) << "a new writer collects what no commit names before it starts";
  ASSERT_TRUE(writer.delete_term(seq_term(1)).ok());
  PreparedCommit prepared = writer.prepare_commit().value();
  EXPECT_EQ(prepared.opstamp(), orphan_opstamp) << "the replay lands on the killed commit's opstamp";
  prepared.set_payload("2");
  const Result<Opstamp> done = std::move(prepared).commit();
  ASSERT_TRUE(done.ok()) << done.error().to_string();

  EXPECT_EQ(index.load_payload().value(), "2");
  diff = test::differences_from(index, {{2, 1}}, {1, 2});
  EXPECT_TRUE(diff.empty()) << fmt::format("{}", fmt::join(diff, "\n"));
  const std::vector<SegmentMeta> metas = searchable_segment_metas(index).value();
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0].delete_opstamp(), orphan_opstamp);
  EXPECT_EQ(metas[0].relative_path(SegmentComponent::Delete), orphaned[0]);
}

}  // namespace
}  // namespace skarvel
