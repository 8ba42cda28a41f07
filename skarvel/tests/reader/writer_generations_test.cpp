// The reader beside the real index writer, for ThreadSanitizer: the writer
// adds, deletes and commits while merges run, two threads reload the reader
// at once and eight search it (boolean queries through the top-documents
// collector and their counts). Every searcher shows one whole commit: its
// alive documents name the commit, and each answer is that commit's
// model. Generations only move forward, and a searcher held from the start
// keeps its answers and its files while merges replace its segments.
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/collector/top_docs.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/executor/executor.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/query/boolean_query.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/src/reader/searcher.h"
#include "skarvel/tests/indexer/merging_writer.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/support/writer_model.h"

namespace skarvel {
namespace {

using test::must;
using test::seq_doc;
using test::seq_term;

// The words of document seq, as seq_doc_text writes them.
std::set<std::string> words_of(uint64_t seq) {
  return {fmt::format("w{}", seq % 7), fmt::format("w{}", seq % 13), "common"};
}

struct QuerySpec {
  std::vector<std::string> must, should, must_not;

  std::unique_ptr<Query> build() const {
    std::vector<QueryClause> clauses;
    const auto add = [&](Occur occur, const std::vector<std::string>& words) {
      for (const std::string& w : words)
        clauses.emplace_back(occur, std::make_unique<TermQuery>(Term::from_text(test::kTextField, w),
                                                                RecordOption::WithFreqs));
    };
    add(Occur::Must, must);
    add(Occur::Should, should);
    add(Occur::MustNot, must_not);
    return std::make_unique<BooleanQuery>(std::move(clauses));
  }
  // As the boolean query matches: every Must word, no MustNot word, and a
  // Should word when there is no Must clause.
  bool matches(const std::set<std::string>& words) const {
    const auto has = [&](const std::string& w) { return words.count(w) > 0; };
    if (!std::all_of(must.begin(), must.end(), has)) return false;
    if (std::any_of(must_not.begin(), must_not.end(), has)) return false;
    return !must.empty() || std::any_of(should.begin(), should.end(), has);
  }
};

const std::vector<QuerySpec>& query_table() {
  static const std::vector<QuerySpec> table = {
      {{"w3", "common"}, {}, {}},
      {{}, {"w2", "w5"}, {}},
      {{"common"}, {}, {"w1"}},
      {{}, {"w4", "w11"}, {"w0"}},
      {{"w6"}, {"w12"}, {}},
      {{}, {"w1", "w8", "w10"}, {}},
  };
  return table;
}

// One commit of the history: what it adds and deletes, and what is alive after it.
struct CommitPlan {
  std::vector<uint64_t> added, deleted;
  std::set<uint64_t> alive;
  std::vector<uint64_t> counts;  // per query of the table
};

// A first commit of kFirst documents, then commits that each add kAdded and
// delete kDeleted of those alive: the number alive grows by every commit,
// so it names the commit.
std::vector<CommitPlan> plan_history(size_t commits) {
  constexpr uint64_t kFirst = 60, kAdded = 30, kDeleted = 10;
  std::mt19937_64 rng(6015);
  std::vector<CommitPlan> history;
  uint64_t next = 0;
  std::set<uint64_t> alive;
  for (size_t c = 0; c < commits; ++c) {
    CommitPlan plan;
    for (uint64_t i = 0; i < (c == 0 ? kFirst : kAdded); ++i) plan.added.push_back(next++);
    for (uint64_t i = 0; c > 0 && i < kDeleted; ++i) {
      auto it = alive.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % alive.size()));
      plan.deleted.push_back(*it);
      alive.erase(it);
    }
    alive.insert(plan.added.begin(), plan.added.end());
    plan.alive = alive;
    for (const QuerySpec& q : query_table()) {
      uint64_t n = 0;
      for (uint64_t seq : alive) n += q.matches(words_of(seq)) ? 1 : 0;
      plan.counts.push_back(n);
    }
    history.push_back(std::move(plan));
  }
  return history;
}

uint64_t alive_in(const Searcher& s) {
  uint64_t n = 0;
  for (const SegmentReader& r : segment_readers(s)) n += r.num_docs();
  return n;
}

// The first few failures of any thread, and how many there were.
class Failures {
 public:
  void add(std::string what) {
    MutexLock lock(mu_);
    ++count_;
    if (first_.size() < 10) first_.push_back(std::move(what));
  }
  size_t count() const {
    MutexLock lock(mu_);
    return count_;
  }
  std::string text() const {
    MutexLock lock(mu_);
    return fmt::format("{}", fmt::join(first_, "\n"));
  }

 private:
  mutable Mutex mu_;
  size_t count_ SKARVEL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> first_ SKARVEL_GUARDED_BY(mu_);
};

// A query's answer on one searcher: the alive matches and the best ten.
struct Answer {
  uint64_t count = 0;
  std::vector<ScoredDoc> page;
  bool operator==(const Answer&) const = default;
};

// The answer through every path: the query's count, the collector's page
// with its exact count, and its pruned page, which must agree with each other.
Result<Answer> answer(const Query& query, const Searcher& s, const Executor& executor) {
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t count, query.count(s));
  SKARVEL_ASSIGN_OR_RETURN(const std::unique_ptr<Weight> weight, query.weight(ScoringMode::enabled(s)));
  const TopDocs top(10);
  SKARVEL_ASSIGN_OR_RETURN(CountedPage counted, top.search_with_count(*weight, s, executor));
  SKARVEL_ASSIGN_OR_RETURN(std::vector<ScoredDoc> pruned, top.search(*weight, s, executor));
  if (counted.count != count || pruned != counted.page || counted.page.size() != std::min<uint64_t>(count, 10)) {
    return SkarvelError::internal_error(fmt::format("{}: count {}, collected count {}, pages of {} and {} (pruned)",
                                                    query.debug(), count, counted.count, counted.page.size(),
                                                    pruned.size()));
  }
  return Answer{count, std::move(counted.page)};
}

TEST(ReaderUnderWriter, EightSearchersTwoReloadersAndAMergingWriterSeeOnlyWholeCommitsMovingForward) {
  constexpr size_t kCommits = 10;  // each takes a few hundred ms under ThreadSanitizer
  const std::vector<CommitPlan> history = plan_history(kCommits);
  std::map<uint64_t, size_t> commit_of;  // by the number alive
  for (size_t c = 0; c < history.size(); ++c) commit_of[history[c].alive.size()] = c;
  ASSERT_EQ(commit_of.size(), history.size());
  std::vector<std::unique_ptr<Query>> queries;
  for (const QuerySpec& q : query_table()) queries.push_back(q.build());

  RamDirectory ram;
  const Index index = must(EngineIndexBuilder().schema(test::seq_text_schema()).create(ram.clone_box()), "create");
  IndexWriter writer = must(IndexWriter::State::open(index, 2, test::budget_per_worker(),
                                                     {nullptr, test::lowered_log_policy(2)}),
                            "writer");
  const auto commit = [&](const CommitPlan& plan) {
    for (uint64_t seq : plan.added) must(writer.add_document(seq_doc(seq)), "add");
    for (uint64_t seq : plan.deleted) must(writer.delete_term(seq_term(seq)), "delete");
    must(must(writer.prepare_commit(), "prepare").commit(), "commit");
  };
  commit(history[0]);
  IndexReader reader = must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "reader");
  const Executor pool = must(Executor::multi_thread(3, "reader-test-"), "executor");

  // Held through every reload: its answers, and the files of its segments.
  const std::shared_ptr<const Searcher> oldest = reader.searcher();
  ASSERT_EQ(alive_in(*oldest), history[0].alive.size());
  std::vector<Answer> oldest_answers;
  for (const auto& q : queries) oldest_answers.push_back(must(answer(*q, *oldest, pool), "the oldest's answer"));
  std::vector<std::string> oldest_files;
  for (const SegmentMeta& m : index_inventory(index).all())
    if (oldest->generation().segments().count(m.id()))
      for (std::string& f : m.list_files())  // every component's name, there or not
        if (must(index_directory(index).exists(f), "exists")) oldest_files.push_back(std::move(f));
  ASSERT_FALSE(oldest_files.empty());

  Failures failures;
  std::atomic<bool> done{false};
  std::atomic<size_t> highest_seen{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint64_t last_id = 0;
      size_t last_commit = 0;
      for (size_t round = t; !done.load(); ++round) {
        const std::shared_ptr<const Searcher> s = reader.searcher();
        const uint64_t id = s->generation().id();
        if (id < last_id) failures.add(fmt::format("generation {} after {}", id, last_id));
        last_id = id;
        const auto c = commit_of.find(alive_in(*s));
        if (c == commit_of.end()) {
          failures.add(fmt::format("generation {}: {} alive is no commit", id, alive_in(*s)));
          continue;
        }
        if (c->second < last_commit) failures.add(fmt::format("commit {} after {}", c->second, last_commit));
        last_commit = c->second;
        size_t seen = highest_seen.load();
        while (seen < c->second && !highest_seen.compare_exchange_weak(seen, c->second)) {
        }
        const size_t q = round % queries.size();
        const Executor executor = round % 2 == 0 ? pool : Executor::single_thread();
        const Result<Answer> got = answer(*queries[q], *s, executor);
        if (!got.ok()) {
          failures.add(got.error().to_string());
        } else if (got->count != history[c->second].counts[q]) {
          failures.add(fmt::format("commit {}, {}: {} matches, the model has {}", c->second, queries[q]->debug(),
                                   got->count, history[c->second].counts[q]));
        }
        if (round % 8 == 0) {
          const Result<Answer> old = answer(*queries[q], *oldest, executor);
          if (!old.ok() || *old != oldest_answers[q]) failures.add("the oldest searcher's answer changed");
        }
      }
    });
  }
  for (size_t t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const uint64_t before = reader.searcher()->generation().id();
        if (const Result<void> r = reader.reload(); !r.ok()) {
          failures.add("reload: " + r.error().to_string());
          continue;
        }
        // Whatever the other reloader did meanwhile, this reload's
        // generation came after `before`.
        const uint64_t after = reader.searcher()->generation().id();
        if (after <= before) failures.add(fmt::format("generation {} after a reload from {}", after, before));
      }
    });
  }

  for (size_t c = 1; c < history.size() && failures.count() == 0; ++c) commit(history[c]);
  done.store(true);
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(failures.count(), 0u) << failures.text();
  EXPECT_GT(highest_seen.load(), 0u) << "no search saw a commit after the first";

  // Once the merges are done too, the last commit is what a reload shows.
  must(std::move(writer).wait_merging_threads(), "merges");
  ASSERT_TRUE(reader.reload().ok());
  const std::shared_ptr<const Searcher> last = reader.searcher();
  ASSERT_EQ(alive_in(*last), history.back().alive.size());
  for (size_t q = 0; q < queries.size(); ++q) {
    EXPECT_EQ(must(answer(*queries[q], *last, pool), "the last answer").count, history.back().counts[q])
        << queries[q]->debug();
    EXPECT_EQ(must(answer(*queries[q], *oldest, pool), "the oldest's answer"), oldest_answers[q])
        << queries[q]->debug();
  }
  size_t replaced = 0;
  for (const auto& [id, opstamp] : oldest->generation().segments())
    replaced += last->generation().segments().count(id) == 0 ? 1 : 0;
  EXPECT_GT(replaced, 0u) << "the merges left every segment of the first commit in place";
  for (const std::string& f : oldest_files)
    EXPECT_TRUE(must(index_directory(index).exists(f), "exists")) << f << ": garbage collection took a held segment's file";
}

}  // namespace
}  // namespace skarvel
