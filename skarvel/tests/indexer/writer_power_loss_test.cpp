// A power loss at every step of a commit that writes a segment, a delete
// file for a committed segment, drops a segment all of whose documents went
// and collects its files, and at every step of a merge of committed
// segments and its end (the merged segment written, meta.json rewritten,
// the inputs collected): each state the disk may be left in, written out
// to a real folder and opened with the memory-mapped directory, is the old
// state or the new one, with every file it names. And the check itself
// catches a commit that makes its files durable in one sync rather than in
// order.
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel/src/directory/faulty_directory.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/tests/indexer/merging_writer.h"
#include "skarvel/tests/support/writer_model.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;
using test::AliveModel;
using test::seq_doc;
using test::seq_term;

struct Commit {
  std::string payload;
  AliveModel alive;
  std::optional<size_t> segments;  // how many meta.json names, where that tells two states apart
};

Result<void> commit_with(IndexWriter& writer, const std::vector<uint64_t>& adds, const std::vector<uint64_t>& deletes,
                         const std::string& payload) {
  for (const uint64_t s : adds) SKARVEL_TRY(writer.add_document(seq_doc(s)));
  for (const uint64_t s : deletes) SKARVEL_TRY(writer.delete_term(seq_term(s)));
  SKARVEL_ASSIGN_OR_RETURN(PreparedCommit prepared, writer.prepare_commit());
  prepared.set_payload(payload);
  SKARVEL_TRY(std::move(prepared).commit());
  return {};
}

AliveModel one_each(uint64_t from, uint64_t to) {
  AliveModel m;
  for (uint64_t s = from; s <= to; ++s) m[s] = 1;
  return m;
}

// Before the power loss: commit "a" holds 1 and 2 in one segment, commit
// "b" adds 3 to 10 and deletes 1 (a delete file for the first segment).
// The commit under test, "c", adds 11 to 15, deletes 2 (the first segment
// goes, its files to be collected) and 3 (a delete file for the second).
const Commit kOld{"b", one_each(2, 10)};
const Commit kNew{"c", one_each(4, 15)};

Result<void> commit_the_old_ones(IndexWriter& writer) {
  SKARVEL_TRY(commit_with(writer, {1, 2}, {}, "a"));
  return commit_with(writer, {3, 4, 5, 6, 7, 8, 9, 10}, {1}, "b");
}

Result<void> commit_the_new_one(IndexWriter& writer) { return commit_with(writer, {11, 12, 13, 14, 15}, {2, 3}, "c"); }

// Where the disk `ram` holds, opened from a real folder, is neither `old`
// nor `next` whole (`next` for sure once acknowledged); empty when it is
// one of them. `new_seen` learns which.
std::vector<std::string> problems_after_power_loss(const RamDirectory& ram, const Commit& old, const Commit& next,
                                                   bool acknowledged, bool& new_seen) {
  kavro::ScratchDir scratch;
  const fs::path folder = scratch.path();
  for (const std::string& p : ram.paths()) {
    const std::vector<uint8_t> bytes = ram.atomic_read(p).value();
    std::ofstream(folder / p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  Result<Index> index = Index::open_at(folder.string());
  if (!index.ok()) return {"the index does not open: " + index.error().to_string()};
  Result<std::optional<std::string>> payload = index->load_payload();
  if (!payload.ok()) return {"payload: " + payload.error().to_string()};
  Result<std::vector<SegmentMeta>> metas = searchable_segment_metas(*index);
  if (!metas.ok()) return {"segments: " + metas.error().to_string()};
  auto is = [&](const Commit& c) { return *payload == c.payload && c.segments.value_or(metas->size()) == metas->size(); };
  const Commit* commit = is(next) ? &next : is(old) ? &old : nullptr;
  if (commit == nullptr)
    return {fmt::format("opened at payload {} with {} segments", payload->value_or("(none)"), metas->size())};
  new_seen = commit == &next;
  std::vector<std::string> out;
  if (acknowledged && commit == &old) out.push_back("the acknowledged change was lost");
  for (const SegmentMeta& m : *metas) {
    for (SegmentComponent c : kSegmentComponents) {
      if (c == SegmentComponent::Delete && !m.delete_opstamp()) continue;
      if (!fs::exists(folder / m.relative_path(c))) out.push_back("meta.json names the missing " + m.relative_path(c));
    }
  }
  for (std::string& d : test::differences_from(*index, commit->alive, test::seqs_of(one_each(1, 15))))
    out.push_back("commit " + commit->payload + ": " + d);
  return out;
}

// Makes its directory's syncs as a careless commit would: the files, the
// new meta.json and the collection's deletions all made durable by the one
// directory sync after meta.json's rename, the syncs before it dropped.
class OneSyncAfterTheRename final : public Directory {
 public:
  explicit OneSyncAfterTheRename(std::unique_ptr<Directory> inner)
      : inner_(std::move(inner)), renamed_(std::make_shared<std::atomic<bool>>(false)) {}

  std::unique_ptr<Directory> clone_box() const override {
    return std::unique_ptr<Directory>(new OneSyncAfterTheRename(inner_->clone_box(), renamed_));
  }
  std::string debug() const override { return "OneSyncAfterTheRename(" + inner_->debug() + ")"; }
  Result<std::shared_ptr<const FileHandle>> get_file_handle(std::string_view path) const override {
    return inner_->get_file_handle(path);
  }
  Result<FileSlice> open_read(std::string_view path) const override { return inner_->open_read(path); }
  std::optional<DeleteError> delete_file(std::string_view path) const override { return inner_->delete_file(path); }
  Result<bool> exists(std::string_view path) const override { return inner_->exists(path); }
  Result<BufferedFileWriter> open_write(std::string_view path) const override { return inner_->open_write(path); }
  Result<std::vector<uint8_t>> atomic_read(std::string_view path) const override { return inner_->atomic_read(path); }
  Result<void> atomic_write(std::string_view path, std::span<const uint8_t> bytes) const override {
    SKARVEL_TRY(inner_->atomic_write(path, bytes));
    if (path == "meta.json") renamed_->store(true);
    return {};
  }
  Result<void> sync_directory() const override {
    if (!renamed_->exchange(false)) return {};
    return inner_->sync_directory();
  }
  Result<std::unique_ptr<LockGuard>> acquire_lock(const LockSpec& spec) const override {
    return inner_->acquire_lock(spec);
  }
  WatchRegistration watch(MetaChangeCallback callback) const override { return inner_->watch(std::move(callback)); }

 private:
  OneSyncAfterTheRename(std::unique_ptr<Directory> inner, std::shared_ptr<std::atomic<bool>> renamed)
      : inner_(std::move(inner)), renamed_(std::move(renamed)) {}
  std::unique_ptr<Directory> inner_;
  std::shared_ptr<std::atomic<bool>> renamed_;  // shared by the copies
};

// What a power loss interrupts: `before` runs on a fresh index, then the
// faults are armed (by `under_test`, or by the writer's merger when a merge
// begins) and `under_test` runs, taking the state from `old` to `next`.
struct Scenario {
  Commit old;
  Commit next;
  // The writer over `index`; `arm` arms the fault of the round.
  std::function<Result<IndexWriter>(const Index& index, std::function<void()> arm)> open_writer;
  std::function<Result<void>(IndexWriter&)> before;
  std::function<Result<void>(std::optional<IndexWriter>& writer, const std::function<void()>& arm)> under_test;
  // Whether a success of `under_test` says that `next` is durable even
  // though a fault fired: a commit's does, a wait for merges does not.
  bool success_despite_faults_acknowledges = true;
};

// A commit of a segment, deletes, a dropped segment and its collection.
Scenario commit_scenario() {
  return {
      .old = kOld,
      .next = kNew,
      .open_writer = [](const Index& index, std::function<void()>) { return index.writer_with_num_threads(1, 32 << 20); },
      .before = commit_the_old_ones,
      .under_test =
          [](std::optional<IndexWriter>& writer, const std::function<void()>& arm) {
            arm();
            return commit_the_new_one(*writer);
          },
  };
}

// The merge the old commit "b" plans (its two segments make a level) and
// its end: the merged segment of 2 to 10 written, meta.json rewritten with
// "b" naming it alone, the two inputs collected. The faults are armed as
// the merge begins; waiting for the merges ends the writer.
Scenario merge_scenario() {
  return {
      .old = {"b", one_each(2, 10), 2},
      .next = {"b", one_each(2, 10), 1},
      .open_writer =
          [](const Index& index, std::function<void()> arm) {
            return IndexWriter::State::open(index, 1, 32 << 20,
                                            {std::make_shared<test::WatchedMerger>(index, std::move(arm)),
                                             test::lowered_log_policy(2)});
          },
      .before = commit_the_old_ones,
      .under_test = [](std::optional<IndexWriter>& writer,
                       const std::function<void()>&) { return std::move(*writer).wait_merging_threads(); },
      .success_despite_faults_acknowledges = false,
  };
}

struct PowerLossTally {
  uint64_t states = 0;
  uint64_t old_states = 0;
  uint64_t new_states = 0;
  uint64_t unsound = 0;
  uint64_t failed_runs = 0;  // that answered the injected failure
  std::string first_problem;
  uint64_t steps[3] = {0, 0, 0};  // the failed steps of each kind
};

// Every step of the scenario under test in turn, of each kind, fails and
// the power goes, with a few subsets of the unsynced entry changes
// surviving each; then the whole scenario and the power loss after it.
// With `until_unsound` it stops at the first state that is neither whole.
template <typename Wrap>
PowerLossTally lose_power_at_every_step(const Scenario& scenario, Wrap wrap, bool until_unsound = false) {
  PowerLossTally tally;
  for (FaultKind kind : {FaultKind::Sync, FaultKind::Write, FaultKind::Rename}) {
    for (uint64_t k = 1;; ++k) {
      bool fired = false;
      for (uint64_t seed = 0; seed < 4; ++seed) {
        const std::string where = fmt::format("kind {}, step {}, seed {}", static_cast<int>(kind), k, seed);
        RamDirectory ram;
        FaultyDirectory disk(ram.clone_box());
        bool acknowledged = false;
        {
          const std::unique_ptr<Directory> dir = wrap(disk.clone_box());
          Result<Index> index = EngineIndexBuilder().schema(test::seq_text_schema()).create(dir->clone_box());
          EXPECT_TRUE(index.ok()) << where;
          if (!index.ok()) return tally;
          std::atomic<bool> armed{false};
          Result<IndexWriter> opened = scenario.open_writer(*index, [&] {
            // Once: a merge that a merge plans must not arm again.
            if (!armed.exchange(true)) disk.fail_nth(kind, k);
          });
          EXPECT_TRUE(opened.ok()) << where;
          if (!opened.ok()) return tally;
          std::optional<IndexWriter> writer(std::move(*opened));
          const Result<void> old = scenario.before(*writer);
          EXPECT_TRUE(old.ok()) << where << ": " << old.error().to_string();
          if (!old.ok()) return tally;
          const Result<void> run = scenario.under_test(writer, [&] { disk.fail_nth(kind, k); });
          fired = disk.fired(kind) > 0;
          // A failure answered success over may only come once the new
          // state is durable: it must then survive every power loss.
          acknowledged = run.ok() && (scenario.success_despite_faults_acknowledges || !fired);
          if (fired && !run.ok()) ++tally.failed_runs;
          // The power goes with the writer still running, if it is; it dies with it.
          EXPECT_TRUE(disk.crash(seed).ok());
        }
        bool new_seen = false;
        const std::vector<std::string> problems =
            problems_after_power_loss(ram, scenario.old, scenario.next, acknowledged, new_seen);
        ++tally.states;
        ++(new_seen ? tally.new_states : tally.old_states);
        if (!problems.empty()) {
          if (tally.unsound++ == 0)
            tally.first_problem = where + ": " + fmt::format("{}", fmt::join(problems, "; "));
          if (until_unsound) return tally;
        }
      }
      if (!fired) break;
      ++tally.steps[static_cast<int>(kind)];
    }
  }
  return tally;
}

std::unique_ptr<Directory> as_it_is(std::unique_ptr<Directory> d) { return d; }

TEST(WriterPowerLossKill, EveryStateAPowerLossLeavesDuringACommitIsTheOldCommitOrTheNewOneWhole) {
  const PowerLossTally tally = lose_power_at_every_step(commit_scenario(), as_it_is);
  EXPECT_EQ(tally.unsound, 0u) << tally.first_problem << " (and " << tally.unsound - 1 << " more)";
  EXPECT_GT(tally.failed_runs, 0u);
  EXPECT_GT(tally.old_states, 0u);
  EXPECT_GT(tally.new_states, 0u);
  // A segment of six files and a delete file written and synced, the
  // directory synced around meta.json's rename and after the collection.
  EXPECT_GE(tally.steps[static_cast<int>(FaultKind::Write)], 7u);
  EXPECT_GE(tally.steps[static_cast<int>(FaultKind::Sync)], 10u);
  EXPECT_GE(tally.steps[static_cast<int>(FaultKind::Rename)], 3u);
}

// The merge shows no failure (nobody waits on a planned merge): the merged
// state must be there for sure only when no fault fired.
TEST(WriterPowerLossKill, EveryStateAPowerLossLeavesDuringAnEndOfMergeIsTheCommitWithItsSegmentsOrMerged) {
  const PowerLossTally tally = lose_power_at_every_step(merge_scenario(), as_it_is);
  EXPECT_EQ(tally.unsound, 0u) << tally.first_problem << " (and " << tally.unsound - 1 << " more)";
  EXPECT_GT(tally.old_states, 0u);
  EXPECT_GT(tally.new_states, 0u);
  // The merged segment's six files written and synced, the directory
  // synced around meta.json's rename, .managed.json and meta.json replaced.
  EXPECT_GE(tally.steps[static_cast<int>(FaultKind::Write)], 6u);
  EXPECT_GE(tally.steps[static_cast<int>(FaultKind::Sync)], 8u);
  EXPECT_GE(tally.steps[static_cast<int>(FaultKind::Rename)], 2u);
}

TEST(WriterPowerLossKill, TheCheckCatchesACommitWhoseFilesAreMadeDurableInOneSync) {
  const PowerLossTally tally = lose_power_at_every_step(
      commit_scenario(),
      [](std::unique_ptr<Directory> d) -> std::unique_ptr<Directory> {
        return std::make_unique<OneSyncAfterTheRename>(std::move(d));
      },
      true);
  EXPECT_GT(tally.unsound, 0u) << "with the syncs before meta.json's rename gone, some power loss must leave a "
                                  "meta.json naming a file that did not survive";
}

}  // namespace
}  // namespace skarvel
