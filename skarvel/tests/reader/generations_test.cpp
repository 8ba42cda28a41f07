// The reader's generations: what a searcher holds beside its segment
// readers, how generations are numbered across failed and concurrent
// reloads, and searches that run while commits and reloads go on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/src/reader/searcher.h"
#include "skarvel/src/reader/warming.h"
#include "skarvel/tests/reader/written_index.h"

namespace skarvel {
namespace {

using test::kTagField;
using test::WrittenIndex;

// Manual mode leaves reloading to the tests, so a new generation appears only where one calls
// reload() and its id can be predicted. Warmers are passed as weak pointers: the caller has to
// keep its own shared_ptr for as long as the warmer should run.
IndexReader manual_reader(const WrittenIndex& w, std::vector<std::weak_ptr<Warmer>> warmers = {}) {
  Result<IndexReader> reader = w.index().reader_builder().reload_mode(ReloadMode::Manual).warmers(warmers).try_into();
  SKARVEL_CHECK(reader.ok(), "manual_reader: the reader opens");
  return std::move(reader).value();
}

// The map a generation should report for these metas: segment id to delete opstamp, with the
// opstamp left empty for a segment that has no deletes.
SearcherGeneration::Segments segments_of(const std::vector<SegmentMeta>& metas) {
  SearcherGeneration::Segments out;
  for (const SegmentMeta& m : metas) out[m.id()] = m.delete_opstamp();
  return out;
}

// A segment that opens, but whose doc store does not: its body is cut short.
SegmentMeta segment_with_broken_store(WrittenIndex& w) {
  const SegmentMeta meta = w.add_segment();
  const Segment segment = index_segment(w.index(), meta);
  // delete_file hands back a value when it fails, the reverse of Result's ok(), hence the
  // negation.
  SKARVEL_CHECK(!index_directory(w.index()).delete_file(meta.relative_path(SegmentComponent::Store)).has_value(),
                "segment_with_broken_store: delete");
  const std::vector<uint8_t> junk = {1, 2, 3};
  SKARVEL_CHECK(test::write_component(segment, SegmentComponent::Store, junk).ok(), "segment_with_broken_store: write");
  return meta;
}

TEST(SearcherGenerations, AnEmptyIndexGivesGenerationZeroWithNothingInIt) {
  WrittenIndex w;
  const IndexReader reader = manual_reader(w);
  const std::shared_ptr<const Searcher> s = reader.searcher();
  EXPECT_EQ(s->generation().id(), 0u);
  EXPECT_TRUE(s->generation().segments().empty());
  EXPECT_TRUE(segment_readers(*s).empty());
  EXPECT_TRUE(store_readers(*s).empty());
  // With no segments the count has nothing to add up, yet it must still succeed with 0 and not
  // return an error.
  EXPECT_EQ(*TermQuery(Term::from_text(kTagField, "a"), RecordOption::Basic).count(*s), 0u);
}

TEST(SearcherGenerations, AGenerationListsItsSegmentsWithTheirDeleteOpstampsAndEachHasAStoreReader) {
  WrittenIndex w;
  IndexReader reader = manual_reader(w);
  // One segment without deletes and two with, so that both an empty and a set delete opstamp are
  // compared.
  const std::vector<SegmentMeta> metas = {w.add_segment(), w.add_segment({1, 3}), w.add_segment({0})};
  w.commit(metas);
  ASSERT_TRUE(reader.reload().ok());
  const std::shared_ptr<const Searcher> s = reader.searcher();
  // Opening the reader took id 0 on the empty index, so the first reload takes 1.
  EXPECT_EQ(s->generation().id(), 1u);
  EXPECT_EQ(s->generation().segments(), segments_of(metas));
  EXPECT_FALSE(s->generation().segments().at(metas[0].id()).has_value());
  EXPECT_TRUE(s->generation().segments().at(metas[1].id()).has_value());
  ASSERT_EQ(store_readers(*s).size(), 3u);
  for (const StoreReader& store : store_readers(*s)) {
    Result<std::optional<Checkpoint>> first = store.block_checkpoints().next();
    ASSERT_TRUE(first.ok()) << first.error().to_string();
    EXPECT_TRUE(first->has_value()) << "the store reader reads its segment's blocks";
  }
}

TEST(SearcherGenerations, IdsSkipOnlyAfterAFailureOnceTheSegmentsAreOpen) {
  WrittenIndex w;
  IndexReader reader = manual_reader(w);
  const SegmentMeta good = w.add_segment();
  struct Step {
    const char* name;
    // The whole segment list of the commit, not an addition to the last one: committing {good}
    // alone is what gets rid of a broken segment.
    std::vector<SegmentMeta> commit;
    bool reloads;
    uint64_t current_id;  // after the step
  };
  // All the segments are written, and the broken ones damaged, while this array is initialized,
  // before the first commit. The ids run 0 at opening, 1, still 1, 2, still 2 with 3 spent, then
  // 4.
  const Step steps[] = {
      {"a good commit", {good}, true, 1},
      // Fails opening its segment: no id taken.
      {"a segment file is gone", {good, [&] {
                                    const SegmentMeta m = w.add_segment();
                                    SKARVEL_CHECK(!index_directory(w.index())
                                                       .delete_file(m.relative_path(SegmentComponent::Postings))
                                                       .has_value(),
                                                  "delete");
                                    return m;
                                  }()},
       false, 1},
      {"the next good commit takes the next id", {good}, true, 2},
      // Fails opening its store reader: id 3 is used up.
      {"a doc store does not open", {good, segment_with_broken_store(w)}, false, 2},
      {"the next good commit is two higher", {good}, true, 4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Holding the old searcher keeps its address from being reused, so the pointer comparison
    // below can't match a new object by chance.
    const std::shared_ptr<const Searcher> before = reader.searcher();
    w.commit(step.commit);
    const Result<void> r = reader.reload();
    EXPECT_EQ(r.ok(), step.reloads) << (r.ok() ? "" : r.error().to_string());
    if (!step.reloads) EXPECT_EQ(reader.searcher(), before) << "a failed reload keeps the current searcher";
    EXPECT_EQ(reader.searcher()->generation().id(), step.current_id);
  }
}

// Holds the warm step of one generation until released.
class GateWarmer final : public Warmer {
 public:
  explicit GateWarmer(uint64_t gated) : gated_(gated) {}
  Result<void> warm(const Searcher& searcher) override {
    // Other generations pass straight through, so only the reload that builds the gated one
    // blocks.
    if (searcher.generation().id() != gated_) return {};
    MutexLock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    // The wait gives up mu_ while it blocks, which lets wait_entered() and open() take it. The
    // predicate covers a gate opened beforehand: open_ is never reset, so the warm step then
    // doesn't block.
    cv_.wait(mu_, [&]() SKARVEL_REQUIRES(mu_) { return open_; });
    return {};
  }
  void collect_garbage(const std::vector<TrackedGeneration>&) override {}
  // Returns at once if the warm step has already been entered, since entered_ stays true.
  void wait_entered() {
    MutexLock lock(mu_);
    cv_.wait(mu_, [&]() SKARVEL_REQUIRES(mu_) { return entered_; });
  }
  void open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  const uint64_t gated_;
  Mutex mu_;
  CondVar cv_;
  bool entered_ SKARVEL_GUARDED_BY(mu_) = false;
  bool open_ SKARVEL_GUARDED_BY(mu_) = false;
};

TEST(SearcherGenerations, AReloadThatStartsDuringAnotherNeverLeavesTheOlderSearcherCurrent) {
  WrittenIndex w;
  auto gate = std::make_shared<GateWarmer>(1);
  IndexReader reader = manual_reader(w, {gate});
  // Committed after the reader opened, so the first reload builds generation 1, the one the gate
  // holds.
  w.commit({w.add_segment()});
  std::thread first([&] { EXPECT_TRUE(reader.reload().ok()); });
  gate->wait_entered();  // generation 1 is built and held in its warm step
  std::atomic<bool> second_started{false};
  std::thread second([&] {
    second_started = true;
    EXPECT_TRUE(reader.reload().ok());
  });
  while (!second_started) std::this_thread::yield();
  // Room for the second reload to run ahead if nothing held it back.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Must come before the joins: the first reload can't finish while its warm step is held.
  gate->open();
  first.join();
  second.join();
  // Had the second reload overtaken the first, the first would finish last and leave 1 current.
  EXPECT_EQ(reader.searcher()->generation().id(), 2u);
}

TEST(ReaderConcurrency, SearchesRunWhileCommitsAndTwoReloadersGoOnAndGenerationsOnlyMoveForward) {
  WrittenIndex w;
  // Written ahead: segment files are written by one thread only.
  std::vector<std::vector<SegmentMeta>> commits;
  for (size_t i = 0; i < 6; ++i) {
    std::vector<SegmentMeta> c;
    // The commits hold 1, 2, 3, 1, 2 and 3 segments, all built alike, so a count tells how many
    // segments were searched.
    for (size_t k = 0; k <= i % 3; ++k) c.push_back(w.add_segment());
    commits.push_back(std::move(c));
  }
  w.commit(commits[0]);
  IndexReader reader = manual_reader(w);
  const std::shared_ptr<const Searcher> oldest = reader.searcher();
  const SearcherGeneration::Segments oldest_segments = segments_of(commits[0]);
  const Term tag = Term::from_text(kTagField, "a");
  // commits[0] has a single segment, so this frequency is that of one segment.
  const uint64_t per_segment = *oldest->doc_freq(tag);
  ASSERT_GT(per_segment, 0u);

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Kept per thread: ids may repeat between two looks, but must not go down.
      uint64_t last_id = 0;
      while (!done) {
        const std::shared_ptr<const Searcher> s = reader.searcher();
        if (s->generation().id() < last_id) ++bad;
        last_id = s->generation().id();
        const Result<uint64_t> n = TermQuery(tag, RecordOption::Basic).count(*s);
        // Checked against the searcher's own segment count, so it holds whichever commit is
        // current: three segments must give 3 * per_segment, and a searcher mixing two commits
        // would miss it.
        if (!n.ok() || *n != per_segment * s->num_segments()) ++bad;
      }
    });
  }
  // Two reloaders, so that reloads also compete with each other and not only with the commits.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!done)
        if (!reader.reload().ok()) ++bad;
    });
  }
  for (int round = 0; round < 40; ++round) w.commit(commits[round % commits.size()]);
  // The threads loop until this is set, so it has to precede the joins.
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(oldest->generation().segments(), oldest_segments);
  EXPECT_EQ(*oldest->doc_freq(tag), per_segment * commits[0].size()) << "the oldest searcher still reads its segments";
}

}  // namespace
}  // namespace skarvel
