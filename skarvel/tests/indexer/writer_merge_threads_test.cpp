// The writer's four merge threads at work beside its other threads, for
// ThreadSanitizer: three threads adding, one deleting what was committed,
// a commit every 50 ms (holding the writer alone meanwhile, as a commit
// must), a reader reloading all along, and merges planned after every
// commit and flush by a lowered log policy. No document may be seen
// twice (a merged segment beside its inputs), and once the writer has
// waited for its merges the index holds what was added less what was
// deleted.
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "skarvel-common/thread_annotations.h"

#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/tests/indexer/merging_writer.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/writer_model.h"

namespace skarvel {
namespace {

using test::AliveModel;
using test::must;
using test::seq_doc;
using test::seq_term;

TEST(WriterMergeThreads, FourMergeThreadsBesideAddsDeletesCommitsEvery50MsAndReloads) {
  RamDirectory ram;
  const Index index = must(EngineIndexBuilder().schema(test::seq_text_schema()).create(ram.clone_box()), "create");
  // Small budgets: the workers flush between commits, so merges have
  // uncommitted segments to merge too.
  IndexWriter writer = must(IndexWriter::State::open(index, 2, test::budget_per_worker(),
                                                     {nullptr, test::lowered_log_policy(2)}),
                            "writer");
  IndexReader reader = must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "reader");

  constexpr int kCommits = 40;
  constexpr uint64_t kAdders = 3;
  constexpr uint64_t kPerAdder = 1500;  // paced to last about as long as the commits
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<uint64_t> added[kAdders] = {};  // each adder's next sequence number, from kAdders-apart sequences
  // Operations share the writer; a commit holds it alone.
  SharedMutex writer_mu;
  Mutex committed_mu;
  std::vector<uint64_t> committed SKARVEL_GUARDED_BY(committed_mu);  // added before a commit that returned: the deleter's to take

  std::vector<std::thread> threads;
  for (uint64_t t = 0; t < kAdders; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < kPerAdder && !stop.load(); ++i) {
        {
          ReaderMutexLock hold(writer_mu);
          if (!writer.add_document(seq_doc(i * kAdders + t)).ok()) ++failures;
          added[t].store(i + 1);
        }
        if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  std::vector<uint64_t> deleted;  // the deleter's, read once it is joined
  threads.emplace_back([&] {
    std::mt19937_64 rng(60);
    while (!stop.load()) {
      uint64_t seq = 0;
      {
        MutexLock lock(committed_mu);
        if (committed.empty()) continue;
        const size_t at = rng() % committed.size();
        seq = committed[at];
        committed[at] = committed.back();
        committed.pop_back();
      }
      ReaderMutexLock hold(writer_mu);
      if (!writer.delete_term(seq_term(seq)).ok()) ++failures;
      deleted.push_back(seq);
    }
  });
  std::atomic<uint64_t> reloads{0};
  threads.emplace_back([&] {
    std::mt19937_64 rng(61);
    while (!stop.load()) {
      if (!reader.reload().ok()) {
        ++failures;
        continue;
      }
      ++reloads;
      const std::shared_ptr<const Searcher> searcher = reader.searcher();
      const uint64_t seq = rng() % (kAdders * kPerAdder);
      const Result<uint64_t> n = TermQuery(seq_term(seq), RecordOption::Basic).count(*searcher);
      if (!n.ok() || *n > 1) ++failures;
    }
  });

  uint64_t handed[kAdders] = {};  // of each adder, what the deleter was given
  for (int c = 0; c < kCommits && failures.load() == 0; ++c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WriterMutexLock alone(writer_mu);
    // What the adders had added before the commit is stamped.
    std::vector<uint64_t> before;
    uint64_t upto[kAdders];
    for (uint64_t t = 0; t < kAdders; ++t) {
      upto[t] = added[t].load();
      for (uint64_t i = handed[t]; i < upto[t]; ++i) before.push_back(i * kAdders + t);
    }
    Result<PreparedCommit> prepared = writer.prepare_commit();
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    ASSERT_TRUE(std::move(*prepared).commit().ok());
    std::copy(upto, upto + kAdders, handed);
    // A third of them: most of what is added stays.
    MutexLock lock(committed_mu);
    for (size_t i = 0; i < before.size(); i += 3) committed.push_back(before[i]);
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures.load(), 0) << "an add, a delete or a reload failed, or a document was seen twice";

  AliveModel model;
  for (uint64_t t = 0; t < kAdders; ++t)
    for (uint64_t i = 0; i < added[t].load(); ++i) model[i * kAdders + t] = 1;
  for (const uint64_t seq : deleted) model.erase(seq);
  Result<PreparedCommit> prepared = writer.prepare_commit();
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  ASSERT_TRUE(std::move(*prepared).commit().ok());
  ASSERT_TRUE(std::move(writer).wait_merging_threads().ok());
  const std::vector<std::string> diff = test::differences_from(index, model, test::seqs_of(model));
  EXPECT_TRUE(diff.empty()) << fmt::format("{}", fmt::join(diff, "\n"));
  EXPECT_GT(reloads.load(), 0u);
  EXPECT_LT(must(searchable_segment_metas(index), "segments").size(), 8u) << "the merges did not keep up";
}

}  // namespace
}  // namespace skarvel
