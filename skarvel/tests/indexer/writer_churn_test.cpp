// The index writer against a model of the documents it holds: seeded runs
// of adds, deletes by sequence number, re-adds, commits, reopenings and
// writers dropped with uncommitted work, on one worker and on four, with a
// budget so small that segments flush between commits; and the same
// writer driven from several threads at once. The runs against the model
// merge nothing: a merge of uncommitted segments takes an opstamp the
// model cannot foresee, and merges hide the segments that show flushing
// (writer_merge_churn_test.cpp runs the model with merges).
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/writer_model.h"

namespace skarvel {
namespace {

using test::AliveModel;
using test::must;
using test::budget_per_worker;
using test::differences_from;
using test::kDocsPerSegment;
using test::seq_doc;
using test::seq_term;

// A writer as Index::writer_with_num_threads makes one, but planning no
// merge.
IndexWriter unmerging_writer(const Index& index, size_t workers) {
  return must(
      IndexWriter::State::open(index, workers, budget_per_worker(), {nullptr, std::make_shared<const NoMergePolicy>()}),
      "writer");
}

struct Churn {
  uint64_t seed;
  size_t workers;
  int steps;
};

// Runs `c` against the model, checking after each commit what the
// committed index holds, its payload and opstamp; every opstamp an
// operation returns is the one the model expects.
void run_churn(const Churn& c) {
  SCOPED_TRACE(fmt::format("seed {}, {} workers", c.seed, c.workers));
  std::mt19937_64 rng(c.seed);
  RamDirectory ram;
  std::optional<Index> index =
      must(EngineIndexBuilder().schema(test::seq_text_schema()).create(ram.clone_box()), "create");
  auto open_writer = [&] { return unmerging_writer(*index, c.workers); };
  std::optional<IndexWriter> writer = open_writer();

  constexpr uint64_t kSeqs = 400;  // sequence numbers drawn from [0, kSeqs)
  std::vector<uint64_t> all_seqs;
  for (uint64_t s = 0; s < kSeqs; ++s) all_seqs.push_back(s);
  AliveModel committed, pending;
  Opstamp next_opstamp = 0;  // a new index's first operation gets 0
  Opstamp committed_opstamp = 0;
  int commits = 0, refused = 0, reopenings = 0, dropped = 0;
  // Commits that brought more new segments than there are workers: some
  // worker flushed at its budget on the way.
  int flushing_commits = 0;
  std::set<SegmentId> seen_segments;

  // Commits and reopenings come after runs of operations long enough, at
  // times, for each worker to flush a segment of its own before the commit.
  auto run_length = [&] { return 50 + static_cast<int>(rng() % (400 * c.workers)); };
  int until_event = run_length();
  for (int step = 0; step < c.steps && !::testing::Test::HasFailure(); ++step) {
    const int pick = --until_event > 0 ? static_cast<int>(rng() % 1000) : 1000 + static_cast<int>(rng() % 4);
    if (until_event <= 0) until_event = run_length();
    if (pick < 760) {
      const uint64_t seq = rng() % kSeqs;  // often one already added: a re-add
      const Result<Opstamp> op = writer->add_document(seq_doc(seq));
      ASSERT_TRUE(op.ok()) << op.error().to_string();
      EXPECT_EQ(*op, next_opstamp++);
      ++pending[seq];
    } else if (pick < 990) {
      const uint64_t seq = rng() % kSeqs;
      const Result<Opstamp> op = writer->delete_term(seq_term(seq));
      ASSERT_TRUE(op.ok()) << op.error().to_string();
      EXPECT_EQ(*op, next_opstamp++);
      pending.erase(seq);
    } else if (pick < 1000) {
      // A value of another kind than its field's: refused at once, its
      // opstamp used up, and nothing else lost.
      IndexDocument bad;
      ASSERT_TRUE(bad.add_text(test::kSeqField, "not a number").ok());
      const Result<Opstamp> op = writer->add_document(std::move(bad));
      ASSERT_FALSE(op.ok());
      EXPECT_EQ(op.error().kind(), SkarvelError::Kind::SchemaError) << op.error().to_string();
      EXPECT_NE(op.error().to_string().find("Expected a"), std::string::npos) << op.error().to_string();
      ++next_opstamp;
      ++refused;
    } else if (pick < 1003) {
      Result<PreparedCommit> prepared = writer->prepare_commit();
      ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
      EXPECT_EQ(prepared->opstamp(), next_opstamp++);
      const std::string payload = fmt::format("{{\"commit\":{}}}", commits);
      prepared->set_payload(payload);
      const Result<Opstamp> done = std::move(*prepared).commit();
      ASSERT_TRUE(done.ok()) << done.error().to_string();
      EXPECT_EQ(*done, next_opstamp - 1);
      committed = pending;
      committed_opstamp = *done;
      ++commits;
      EXPECT_EQ(must(index->load_payload(), "payload"), payload);
      EXPECT_EQ(must(load_metas(*index), "meta").opstamp, committed_opstamp);
      size_t new_segments = 0;
      for (const SegmentMeta& m : must(searchable_segment_metas(*index), "segments"))
        new_segments += seen_segments.insert(m.id()).second;
      if (new_segments > c.workers) ++flushing_commits;
      const std::vector<std::string> diff = differences_from(*index, committed, all_seqs);
      EXPECT_TRUE(diff.empty()) << "after commit " << commits << ":\n" << fmt::format("{}", fmt::join(diff, "\n"));
    } else {
      // Reopen the index and a writer; what was not committed is gone and
      // the stamper starts again at the last commit's opstamp.
      if (pending != committed) ++dropped;
      writer.reset();
      index.reset();
      index = must(open_index(ram.clone_box()), "reopen");
      writer = open_writer();
      pending = committed;
      next_opstamp = committed_opstamp;
      ++reopenings;
      const std::vector<std::string> diff = differences_from(*index, committed, all_seqs);
      EXPECT_TRUE(diff.empty()) << "after reopening:\n" << fmt::format("{}", fmt::join(diff, "\n"));
    }
  }
  EXPECT_GE(commits, 3);
  // Which of several workers takes a document is the scheduler's choice, so
  // only a single worker is sure to reach its budget within a run.
  if (c.workers == 1) EXPECT_GT(flushing_commits, 0) << "no worker reached its budget";
  EXPECT_GT(reopenings + dropped + refused, 0) << "the run is too short to reopen or refuse anything";
}

TEST(WriterChurn, AddsDeletesReAddsCommitsAndReopeningsAgreeWithTheModel) {
  for (const Churn& c : {Churn{1, 1, 3000}, Churn{2, 4, 6000}, Churn{3, 1, 3000}}) {
    run_churn(c);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(WriterChurn, TheSmallBudgetFlushesSegmentsBetweenCommits) {
  for (const size_t workers : {size_t{1}, size_t{4}}) {
    RamDirectory ram;
    const Index index = must(EngineIndexBuilder().schema(test::seq_text_schema()).create(ram.clone_box()), "create");
    IndexWriter writer = unmerging_writer(index, workers);
    EXPECT_EQ(writer.memory_budget_per_worker(), budget_per_worker());
    const uint64_t n = 4 * kDocsPerSegment * workers;
    for (uint64_t seq = 0; seq < n; ++seq) ASSERT_TRUE(writer.add_document(seq_doc(seq)).ok());
    Result<PreparedCommit> prepared = writer.prepare_commit();
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    ASSERT_TRUE(std::move(*prepared).commit().ok());
    const std::vector<SegmentMeta> metas = must(searchable_segment_metas(index), "segments");
    // Each worker flushed at its budget before the commit flushed the rest.
    EXPECT_GT(metas.size(), workers) << workers << " workers";
    uint64_t docs = 0;
    for (const SegmentMeta& m : metas) docs += m.max_doc();
    EXPECT_EQ(docs, n);
  }
}

TEST(WriterChurn, ARefusedDocumentAmongOthersLosesNoneOfThem) {
  RamDirectory ram;
  const Index index = must(EngineIndexBuilder().schema(test::seq_text_schema()).create(ram.clone_box()), "create");
  IndexWriter writer = must(index.writer_with_num_threads(2, 2 * budget_per_worker()), "writer");
  AliveModel model;
  for (uint64_t seq = 0; seq < 50; ++seq) {
    ASSERT_TRUE(writer.add_document(seq_doc(seq)).ok());
    ++model[seq];
    if (seq % 10 == 5) {
      IndexDocument bad = seq_doc(1000 + seq);
      ASSERT_TRUE(bad.add_text(test::kSeqField, "7").ok());  // a text in the number field
      const Result<Opstamp> op = writer.add_document(std::move(bad));
      ASSERT_FALSE(op.ok());
      EXPECT_EQ(op.error().kind(), SkarvelError::Kind::SchemaError) << op.error().to_string();
    }
  }
  Result<PreparedCommit> prepared = writer.prepare_commit();
  ASSERT_TRUE(prepared.ok()) << "a refused document must not kill the writer: " << prepared.error().to_string();
  EXPECT_EQ(prepared->opstamp(), 55u) << "50 adds and 5 refusals";
  ASSERT_TRUE(std::move(*prepared).commit().ok());
  std::vector<uint64_t> seqs;
  for (uint64_t s = 0; s < 1050; ++s) seqs.push_back(s);
  const std::vector<std::string> diff = differences_from(index, model, seqs);
  EXPECT_TRUE(diff.empty()) << fmt::format("{}", fmt::join(diff, "\n"));
}

TEST(WriterChurnVolume, LongRunsAgreeWithTheModel) {
  for (const Churn& c : {Churn{11, 1, 40000}, Churn{12, 4, 60000}}) {
    run_churn(c);
    if (::testing::Test::HasFailure()) return;
  }
}

// Four workers; three threads add while a fourth deletes what the previous
// round committed and a reader reloads without pause; each round ends in a
// commit. What each round committed is exact, and every searcher the
// reader loaded shows one of the commits whole.
TEST(WriterThreads, AddsFromThreeThreadsDeletesFromOneCommitsAndReloads) {
  RamDirectory ram;
  const Index index = must(EngineIndexBuilder().schema(test::seq_text_schema()).create(ram.clone_box()), "create");
  IndexWriter writer = must(index.writer_with_num_threads(4, 4 * budget_per_worker()), "writer");
  IndexReader reader = must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "reader");

  constexpr int kRounds = 4;
  constexpr uint64_t kPerThread = 250;
  std::set<uint64_t> committed_totals{0};  // the main thread's
  std::vector<uint64_t> seen_totals;       // the reloader's, until it is joined
  std::atomic<bool> stop{false};
  std::thread reloader([&] {
    while (!stop.load()) {
      if (!reader.reload().ok()) continue;
      uint64_t alive = 0;
      for (const SegmentReader& r : segment_readers(*reader.searcher())) alive += r.num_docs();
      seen_totals.push_back(alive);
    }
  });

  AliveModel model;
  auto seq_of = [](int round, int thread, uint64_t i) { return (uint64_t(round) * 4 + thread) * 10000 + i; };
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (uint64_t i = 0; i < kPerThread; ++i)
          if (!writer.add_document(seq_doc(seq_of(round, t, i))).ok()) ++failures;
      });
    }
    // The documents of the previous round's first thread, committed before
    // any of these deletes is stamped.
    threads.emplace_back([&] {
      if (round == 0) return;
      for (uint64_t i = 0; i < kPerThread; ++i)
        if (!writer.delete_term(seq_term(seq_of(round - 1, 0, i))).ok()) ++failures;
    });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);
    for (int t = 0; t < 3; ++t)
      for (uint64_t i = 0; i < kPerThread; ++i) ++model[seq_of(round, t, i)];
    if (round > 0)
      for (uint64_t i = 0; i < kPerThread; ++i) model.erase(seq_of(round - 1, 0, i));
    committed_totals.insert(test::total_of(model));  // before the reader can see it
    Result<PreparedCommit> prepared = writer.prepare_commit();
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    prepared->set_payload(std::to_string(round));
    ASSERT_TRUE(std::move(*prepared).commit().ok());
    const std::vector<std::string> diff = differences_from(index, model, test::seqs_of(model));
    EXPECT_TRUE(diff.empty()) << "round " << round << ":\n" << fmt::format("{}", fmt::join(diff, "\n"));
  }
  stop.store(true);
  reloader.join();
  ASSERT_TRUE(reader.reload().ok());
  uint64_t alive = 0;
  for (const SegmentReader& r : segment_readers(*reader.searcher())) alive += r.num_docs();
  EXPECT_EQ(alive, test::total_of(model));
  for (const uint64_t t : seen_totals) EXPECT_TRUE(committed_totals.count(t)) << t << " alive is no commit's count";
}

}  // namespace
}  // namespace skarvel
