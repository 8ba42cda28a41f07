// The index writer merging as it goes, against the model of the documents
// it holds: seeded runs of adds, deletes by sequence number, re-adds,
// commits and reopenings, on one worker and on four, with budgets so small
// that segments flush between commits and a log policy lowered so that
// merges run all the time. Merges must change no answer: after each commit
// and once the writer has waited for its merges, a reloaded reader and a
// fresh searcher count each sequence number as the model does.
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/apply_deletes.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/src/indexer/merger.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/tests/indexer/merging_writer.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/writer_model.h"

namespace skarvel {
namespace {

using test::AliveModel;
using test::must;
using test::budget_per_worker;
using test::seq_doc;
using test::seq_term;

// The merges of every writer of one run: which segments went into which.
class MergeLog {
 public:
  struct Merged {
    std::vector<SegmentId> inputs;
    uint32_t largest_input = 0;  // the most documents an input held
    uint32_t max_doc = 0;
  };

  void record(const std::vector<SegmentEntry>& inputs, const SegmentMeta& out) {
    Merged m{.max_doc = out.max_doc()};
    for (const SegmentEntry& e : inputs) {
      m.inputs.push_back(e.segment_id());
      m.largest_input = std::max(m.largest_input, e.meta().max_doc());
    }
    MutexLock lock(mu_);
    merged_[out.id()] = std::move(m);
  }
  // Whether `id` is a merge's output holding documents of several inputs:
  // more than any one of them held.
  bool of_several(const SegmentId& id) const {
    MutexLock lock(mu_);
    const auto it = merged_.find(id);
    return it != merged_.end() && it->second.max_doc > it->second.largest_input;
  }
  bool merged(const SegmentId& id) const {
    MutexLock lock(mu_);
    return merged_.count(id) > 0;
  }
  // The segments that went into some merge.
  std::set<SegmentId> inputs() const {
    MutexLock lock(mu_);
    std::set<SegmentId> out;
    for (const auto& [id, m] : merged_) out.insert(m.inputs.begin(), m.inputs.end());
    return out;
  }
  size_t merges() const {
    MutexLock lock(mu_);
    return merged_.size();
  }

 private:
  mutable Mutex mu_;
  std::map<SegmentId, Merged> merged_ SKARVEL_GUARDED_BY(mu_);
};

// The writer's own merger, watched. The inner merger never sees the kill
// (only the updater sets a merger's flag), so this one looks before it
// starts; a drop then waits for a merge already running to end, which the
// small segments here make short.
class LoggingMerger final : public SegmentMerger {
 public:
  LoggingMerger(const Index& index, std::shared_ptr<MergeLog> log)
      : inner_(index, std::make_shared<SegmentDeletesAdvancer>(index)), log_(std::move(log)) {}
  Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>& inputs, Opstamp target) override {
    SKARVEL_TRY(cancel().check());
    SKARVEL_ASSIGN_OR_RETURN(std::optional<SegmentEntry> out, inner_.merge(inputs, target));
    if (out) log_->record(inputs, out->meta());
    return out;
  }

 private:
  IndexSegmentMerger inner_;
  const std::shared_ptr<MergeLog> log_;
};

struct MergeChurn {
  uint64_t seed;
  size_t workers;
  int steps;
  size_t min_num_segments;
};

// Runs `c` against the model, checking after each commit, after each
// reopening and after the last writer waited for its merges what the
// committed index holds, its payload and opstamp. A merge of uncommitted
// segments takes an opstamp of its own, at a time the test does not see:
// the opstamps operations get only rise, and a reopened writer's first one
// is the last commit's.
void run_merge_churn(const MergeChurn& c) {
  SCOPED_TRACE(fmt::format("seed {}, {} workers, merges of {}", c.seed, c.workers, c.min_num_segments));
  std::mt19937_64 rng(c.seed);
  RamDirectory ram;
  const auto log = std::make_shared<MergeLog>();
  std::optional<Index> index =
      must(EngineIndexBuilder().schema(test::seq_text_schema()).create(ram.clone_box()), "create");
  auto open_writer = [&] {
    return must(IndexWriter::State::open(*index, c.workers, c.workers * budget_per_worker(),
                                         {std::make_shared<LoggingMerger>(*index, log),
                                          test::lowered_log_policy(c.min_num_segments)}),
                "writer");
  };
  auto open_reader = [&] {
    return must(index->reader_builder().reload_mode(ReloadMode::Manual).try_into(), "reader");
  };
  std::optional<IndexWriter> writer = open_writer();
  std::optional<IndexReader> reader = open_reader();

  constexpr uint64_t kSeqs = 400;
  std::vector<uint64_t> all_seqs;
  for (uint64_t s = 0; s < kSeqs; ++s) all_seqs.push_back(s);
  AliveModel committed, pending;
  Opstamp next_opstamp = 0;  // the least the next operation may get
  bool exact = true;         // and exactly that: no merge could stamp meanwhile
  Opstamp committed_opstamp = 0;
  std::optional<std::string> committed_payload;  // none before the first commit
  int commits = 0, reopenings = 0;
  std::set<SegmentId> seen;  // every segment some commit listed
  bool saw_merged_of_several = false;

  // The committed index against the model, through a fresh searcher and
  // the reloaded reader; its payload and opstamp the last commit's.
  auto check = [&](const std::string& when) {
    EXPECT_EQ(must(index->load_payload(), "payload"), committed_payload) << when;
    EXPECT_EQ(must(load_metas(*index), "meta").opstamp, committed_opstamp) << when;
    for (const SegmentMeta& m : must(searchable_segment_metas(*index), "segments")) {
      seen.insert(m.id());
      saw_merged_of_several = saw_merged_of_several || log->of_several(m.id());
    }
    std::vector<std::string> diff = test::differences_from(*index, committed, all_seqs);
    EXPECT_TRUE(diff.empty()) << when << ", fresh searcher:\n" << fmt::format("{}", fmt::join(diff, "\n"));
    const Result<void> reloaded = reader->reload();
    ASSERT_TRUE(reloaded.ok()) << when << ": " << reloaded.error().to_string();
    diff = test::differences_in(*reader->searcher(), committed, all_seqs);
    EXPECT_TRUE(diff.empty()) << when << ", reloaded reader:\n" << fmt::format("{}", fmt::join(diff, "\n"));
  };

  auto stamped = [&](Opstamp op) {
    if (exact) {
      EXPECT_EQ(op, next_opstamp);
    } else {
      EXPECT_GE(op, next_opstamp);
    }
    next_opstamp = op + 1;
    exact = false;  // a flush may come next, and a merge with it
  };

  auto run_length = [&] { return 50 + static_cast<int>(rng() % (400 * c.workers)); };
  int until_event = run_length();
  for (int step = 0; step < c.steps && !::testing::Test::HasFailure(); ++step) {
    const int pick = --until_event > 0 ? static_cast<int>(rng() % 1000) : 1000 + static_cast<int>(rng() % 4);
    if (until_event <= 0) until_event = run_length();
    if (pick < 760) {
      const uint64_t seq = rng() % kSeqs;
      const Result<Opstamp> op = writer->add_document(seq_doc(seq));
      ASSERT_TRUE(op.ok()) << op.error().to_string();
      stamped(*op);
      ++pending[seq];
    } else if (pick < 1000) {
      const uint64_t seq = rng() % kSeqs;
      const Result<Opstamp> op = writer->delete_term(seq_term(seq));
      ASSERT_TRUE(op.ok()) << op.error().to_string();
      stamped(*op);
      pending.erase(seq);
    } else if (pick < 1003) {
      Result<PreparedCommit> prepared = writer->prepare_commit();
      ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
      const Opstamp opstamp = prepared->opstamp();
      stamped(opstamp);
      const std::string payload = fmt::format("{{\"commit\":{}}}", commits);
      prepared->set_payload(payload);
      const Result<Opstamp> done = std::move(*prepared).commit();
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      EXPECT_EQ(*done, opstamp);
      committed = pending;
      committed_opstamp = *done;
      // The last flushes of the commit may have planned a merge of
      // uncommitted segments, stamped after the commit's own opstamp.
      exact = false;
      committed_payload = payload;
      ++commits;
      check(fmt::format("after commit {}", commits));
    } else {
      // Dropped with merges running: they stop, and what is committed stays.
      writer.reset();
      reader.reset();
      index.reset();
      index = must(open_index(ram.clone_box()), "reopen");
      writer = open_writer();
      reader = open_reader();
      pending = committed;
      next_opstamp = committed_opstamp;
      exact = true;
      ++reopenings;
      check("after reopening");
    }
  }
  if (::testing::Test::HasFailure()) return;
  // The last commit's merges end and publish, their merges in turn too; the
  // meta.json they write keeps the commit's opstamp and payload.
  Result<PreparedCommit> prepared = writer->prepare_commit();
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  prepared->set_payload("last");
  const Result<Opstamp> done = std::move(*prepared).commit();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  committed = pending;
  committed_opstamp = *done;
  committed_payload = "last";
  ASSERT_TRUE(std::move(*writer).wait_merging_threads().ok());
  writer.reset();
  check("after waiting for the merges");

  const std::set<SegmentId> inputs = log->inputs();
  size_t flushed = 0;  // segments no merge made, seen committed or merged
  std::set<SegmentId> all = seen;
  all.insert(inputs.begin(), inputs.end());
  for (const SegmentId& id : all) flushed += !log->merged(id);
  const size_t segments = must(searchable_segment_metas(*index), "segments").size();
  EXPECT_GE(commits, 3);
  EXPECT_GT(log->merges(), 0u) << "no merge ran";
  EXPECT_LT(segments, flushed) << "merges left as many segments as were flushed";
  EXPECT_TRUE(saw_merged_of_several) << "no commit listed a segment merged from several";
  EXPECT_GT(reopenings, 0) << "the run is too short to reopen";
}

TEST(WriterMergeChurn, MergingAsItGoesChangesNoCountPayloadOrOpstamp) {
  for (const MergeChurn& c : {MergeChurn{21, 1, 3000, 2}, MergeChurn{22, 4, 10000, 3}, MergeChurn{23, 1, 3000, 3},
                              MergeChurn{24, 4, 10000, 2}}) {
    run_merge_churn(c);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(WriterMergeChurnVolume, LongRunsMergingAsTheyGoAgreeWithTheModel) {
  for (const MergeChurn& c : {MergeChurn{31, 1, 40000, 2}, MergeChurn{32, 4, 60000, 3}, MergeChurn{33, 4, 60000, 2}}) {
    run_merge_churn(c);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace
}  // namespace skarvel
