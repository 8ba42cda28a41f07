// The index writer over real index folders: creation and its refusals, the
// opstamp sequence, the writer lock across threads and processes, documents
// and deletes through commits, the caller-thread document check, a worker
// that fails, the thread names, flushing within a small budget, and what a
// drop or a commit that never landed leaves.
#include "skarvel/src/indexer/index_writer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "skarvel/src/directory/faulty_directory.h"
#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "skarvel/src/document/index_document.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/query/term_weight.h"
#include "skarvel/tests/executor/thread_names.h"
#include "skarvel/tests/index/shout_tokenizer.h"
#include "skarvel/tests/indexer/fakes.h"
#include "support/eventually.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

namespace fs = std::filesystem;

// 16 MiB, more than enough for the handful of small documents most tests add. Tests with several
// workers usually multiply it by the thread count, because the writer divides what it is given
// among them.
constexpr size_t kBudget = 16'777'216;
// Field ids follow the order of the add_field calls in writer_schema(), so a field added or moved
// there changes these numbers too.
constexpr Field kSeq = 0;
constexpr Field kText = 1;
constexpr Field kKey = 2;

// The text field names its tokenizer "default", the name under which a later test registers a
// tokenizer that throws. The key field takes part in one test, where a value too long for a fast
// field is refused.
Schema writer_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("seq", FieldType::u64({true, true, true, true, false})));
  b.add_field(FieldEntry("text", FieldType::str({TextFieldIndexing{RecordOption::WithFreqs, true, "default"}, true, {}, false})));
  b.add_field(FieldEntry("key", FieldType::bytes({false, false, true, false})));
  return std::move(b).build();
}

// ADD_FAILURE records the error without returning, so it also works in helpers that return a
// value, where the ASSERT macros would not compile. Control then goes on to value() even for an
// error, which is why the message is recorded first.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) ADD_FAILURE() << what << ": " << r.error().to_string();
  return std::move(r).value();
}

// An empty text adds no text value at all, so such a document holds its seq alone.
IndexDocument doc(uint64_t seq, std::string_view text = "") {
  IndexDocument d;
  EXPECT_TRUE(d.add_u64(kSeq, seq).ok());
  if (!text.empty()) EXPECT_TRUE(d.add_text(kText, text).ok());
  return d;
}

Term seq_term(uint64_t seq) { return Term::from_u64(kSeq, seq); }

// An index in a scratch folder, reopened for every look.
class Folder {
 public:
  Folder() : dir_(scratch_.sub("index")) {
    index_.emplace(must(IndexBuilder().schema(writer_schema()).create_at(dir_.string()), "create_at"));
  }
  const Index& index() const { return *index_; }
  const fs::path& path() const { return dir_; }
  // Opens the folder again instead of asking index_, so the answer comes from what a commit wrote
  // to disk and not from a handle the writer shares.
  IndexMeta meta() const { return must(load_metas(must(Index::open_at(dir_.string()), "open_at")), "load_metas"); }
  // The alive documents holding `term`, over the last commit's segments.
  uint32_t count(const Term& term) const {
    const Index index = must(Index::open_at(dir_.string()), "open_at");
    // Only the number of matches is wanted, so the weight is built with scores off and doc ids
    // only, as the term deletes in fakes.h are.
    const TermWeight weight(term, Bm25Weight::for_one_term(0, 1, 1.0f), false, RecordOption::Basic);
    uint32_t n = 0;
    for (const SegmentMeta& m : must(load_metas(index), "load_metas").segments) {
      const SegmentReader reader = must(SegmentReader::open(index_segment(index, m)), "open segment");
      n += must(weight.count(reader), "count");
    }
    return n;
  }
  // The raw bytes let a test show that meta.json was left untouched, which comparing parsed fields
  // would not prove.
  std::string meta_bytes() const { return kavro::test::read_bytes(dir_ / "meta.json"); }

 private:
  // Members are initialised in the order they are declared: dir_ is made from scratch_, and index_
  // is created in dir_. They are destroyed in reverse, so the index handle goes before the scratch
  // folder. Keep this order.
  kavro::ScratchDir scratch_;
  fs::path dir_;
  std::optional<Index> index_;
};

// Runs both phases and returns the commit's opstamp. A payload has to be set between them, since
// commit() consumes the prepared commit.
Opstamp commit(IndexWriter& w, std::optional<std::string> payload = std::nullopt) {
  PreparedCommit prepared = must(w.prepare_commit(), "prepare_commit");
  if (payload) prepared.set_payload(*payload);
  return must(std::move(prepared).commit(), "commit");
}

TEST(IndexWriterOpstamps, CountFromTheLastCommitAcrossAddsDeletesCommitsAndReopening) {
  Folder f;
  {
    IndexWriter w = must(f.index().writer_with_num_threads(1, kBudget), "writer");
    // Stamps start at 0 on a new index. The two adds take 0 and 1, prepare_commit takes 2, and
    // commit returns that same 2 without using another.
    EXPECT_EQ(must(w.add_document(doc(1)), "add"), 0u);
    EXPECT_EQ(must(w.add_document(doc(2)), "add"), 1u);
    PreparedCommit p = must(w.prepare_commit(), "prepare");
    EXPECT_EQ(p.opstamp(), 2u);
    EXPECT_EQ(must(std::move(p).commit(), "commit"), 2u);
  }
  EXPECT_EQ(f.meta().opstamp, 2u);
  // The first writer had to leave its scope before this line, because it holds the folder's writer
  // lock for as long as it lives.
  IndexWriter w = must(f.index().writer_with_num_threads(2, kBudget), "writer again");
  // The sequence resumes at the committed opstamp itself, not one past it: this add takes 2 again,
  // the delete 3, the next add 4 and the commit 5.
  EXPECT_EQ(must(w.add_document(doc(3)), "add"), 2u);
  EXPECT_EQ(must(w.delete_term(seq_term(1)), "delete"), 3u);
  EXPECT_EQ(must(w.add_document(doc(4)), "add"), 4u);
  EXPECT_EQ(commit(w), 5u);
  EXPECT_EQ(f.count(seq_term(1)), 0u);
  EXPECT_EQ(f.count(seq_term(2)), 1u);
  EXPECT_EQ(f.count(seq_term(3)), 1u);
  EXPECT_EQ(f.count(seq_term(4)), 1u);
}

// Compared whole, both in this process and in the forked child, so a change of wording in the
// writer has to be made here as well.
constexpr std::string_view kLockText =
    "Failed to acquire index lock. If you are using a regular directory, this means there is already an "
    "`IndexWriter` working on this `Directory`, in this process or in a different process.";
constexpr std::string_view kKilledText =
    "An index writer was killed.. A worker thread encountered an error (io::Error most likely) or panicked.";

// The segment files the folder holds (every name that does not start with ".").
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // meta.json is left out as well, because it belongs to no segment. What remains can be
    // compared between commits or held against a segment's own file list.
    if (!name.starts_with(".") && name != "meta.json") out.insert(name);
  }
  return out;
}

// In a forked child: whether a writer can be made on the folder's index;
// 0 made, 1 LockFailure with the lock text, 2 anything else.
int writer_in_child(const fs::path& dir) {
  // The child has its own copy of the test's state, so a failure recorded there would be lost. It
  // opens the index afresh and reports through its exit code alone.
  const pid_t pid = fork();
  if (pid == 0) {
    Result<Index> index = Index::open_at(dir.string());
    if (!index.ok()) _exit(2);
    Result<IndexWriter> w = index->writer_with_num_threads(1, kBudget);
    // _exit ends the child at once, without running destructors or the exit handlers inherited
    // from the test program. The writer made here is therefore never dropped, and its lock has to
    // go with the process. Returning instead would let the child run the remaining tests.
    if (w.ok()) _exit(0);
    const bool lock = w.error().kind() == SkarvelError::Kind::LockFailure && w.error().lock_message() != nullptr &&
                      *w.error().lock_message() == kLockText;
    _exit(lock ? 1 : 2);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  // 3 stands for a child that did not exit by itself, for instance one ended by a signal, so a
  // crash is not mistaken for one of the three answers.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST(IndexWriterLock, ASecondWriterFailsInThisProcessAndAnotherUntilTheFirstIsDropped) {
  Folder f;
  {
    IndexWriter first = must(f.index().writer_with_num_threads(1, kBudget), "first");
    const Result<IndexWriter> second = f.index().writer_with_num_threads(1, kBudget);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().kind(), SkarvelError::Kind::LockFailure);
    ASSERT_NE(second.error().lock_message(), nullptr);
    EXPECT_EQ(*second.error().lock_message(), kLockText);
    // The first writer is still alive here, so the child has to be refused by a lock that holds
    // between processes, not merely by state kept in this one.
    EXPECT_EQ(writer_in_child(f.path()), 1);
  }
  EXPECT_EQ(writer_in_child(f.path()), 0);
  EXPECT_TRUE(f.index().writer_with_num_threads(1, kBudget).ok());
}

TEST(IndexWriterCreation, RefusesNoThreadAndBudgetsPerThreadAtOrBelowTheFlushMargin) {
  Folder f;
  struct Case {
    size_t threads;
    size_t budget;
  };
  // The share per thread is what counts, and it is rounded down: 4,000,003 over four threads gives
  // 1,000,000 each, refused just like one thread with 1,000,000. With zero threads there is no
  // share to compute, so that case is refused whatever the budget.
  for (const Case& c : {Case{0, kBudget}, Case{1, 1'000'000}, Case{4, 4'000'003}, Case{1, 0}}) {
    const Result<IndexWriter> w = f.index().writer_with_num_threads(c.threads, c.budget);
    ASSERT_FALSE(w.ok()) << c.threads << " " << c.budget;
    EXPECT_EQ(w.error().kind(), SkarvelError::Kind::InvalidArgument) << c.threads << " " << c.budget;
  }
  // Nothing was left held: a writer can be made.
  IndexWriter w = must(f.index().writer_with_num_threads(4, 4 * kBudget + 3), "writer");
  EXPECT_EQ(w.num_workers(), 4u);
  // The 3 bytes left over by the division are given to no worker.
  EXPECT_EQ(w.memory_budget_per_worker(), kBudget);
}

TEST(IndexWriterCreation, IndexWriterTakesOneToFourThreadsSharingTheBudget) {
  Folder f;
  const size_t cpus = must(available_parallelism(), "available_parallelism");
  EXPECT_GE(cpus, 1u);
  EXPECT_LE(cpus, static_cast<size_t>(std::thread::hardware_concurrency()));
  IndexWriter w = must(f.index().writer(64 << 20), "writer");
  // With two CPUs there are two workers of 32 MiB each; with eight there are still four, of 16 MiB
  // each.
  EXPECT_EQ(w.num_workers(), std::min<size_t>(cpus, 4));
  EXPECT_EQ(w.memory_budget_per_worker(), (size_t{64} << 20) / w.num_workers());
}

TEST(IndexWriterCommits, OneAddMakesOneSegmentOfOneDocAndNoAddMakesNone) {
  Folder f;
  IndexWriter w = must(f.index().writer_with_num_threads(2, 2 * kBudget), "writer");
  // Only one of the two workers receives this document. The other ends the commit with nothing to
  // write and must not leave an empty segment.
  must(w.add_document(doc(7, "hello")), "add");
  commit(w, "first");
  IndexMeta meta = f.meta();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].max_doc(), 1u);
  EXPECT_EQ(meta.payload, "first");
  const std::set<std::string> files = files_in(f.path());

  commit(w, "second");
  meta = f.meta();
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.payload, "second");
  // A commit without new documents replaces the payload but writes no segment file and removes
  // none.
  EXPECT_EQ(files_in(f.path()), files);
  EXPECT_EQ(f.count(Term::from_text(kText, "hello")), 1u);
}

TEST(IndexWriterDeletes, ADeleteRemovesTheDocumentsAddedBeforeItOnly) {
  Folder f;
  IndexWriter w = must(f.index().writer_with_num_threads(1, kBudget), "writer");
  // The four calls take opstamps 0 to 3. The delete stamped 1 reaches document 1, stamped 0, while
  // the delete stamped 2 must pass over document 2, stamped 3, even though both documents go
  // through the same worker.
  must(w.add_document(doc(1)), "add 1");
  must(w.delete_term(seq_term(1)), "delete 1");  // added before: removed
  must(w.delete_term(seq_term(2)), "delete 2");  // added after: stays
  must(w.add_document(doc(2)), "add 2");
  commit(w);
  EXPECT_EQ(f.count(seq_term(1)), 0u);
  EXPECT_EQ(f.count(seq_term(2)), 1u);

  // A delete of a committed document, committed alone.
  must(w.delete_term(seq_term(2)), "delete 2 again");
  commit(w);
  EXPECT_EQ(f.count(seq_term(2)), 0u);
}

TEST(IndexWriterDeletes, ADeleteOnAFieldThatIsNotIndexedFailsAndUsesUpItsOpstamp) {
  SchemaBuilder b;
  // seq stays the first field so that doc(), which writes to field 0, fits this schema too. Field
  // 1 is the one that is not indexed.
  b.add_field(FieldEntry("seq", FieldType::u64({true, true, true, true, false})));
  b.add_field(FieldEntry("stored", FieldType::u64({false, false, false, true, false})));
  kavro::ScratchDir scratch;
  Index index = must(IndexBuilder().schema(std::move(b).build()).create_at(scratch.sub("i").string()), "create");
  IndexWriter w = must(index.writer_with_num_threads(1, kBudget), "writer");
  const Result<Opstamp> r = w.delete_term(Term::from_u64(1, 5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::SchemaError);
  // The refused delete took opstamp 0, so this add gets 1.
  EXPECT_EQ(must(w.add_document(doc(1)), "add"), 1u);
}

TEST(IndexWriterDocuments, AWrongDocumentIsRefusedInTheCallersThreadAndLosesNothing) {
  Folder f;
  IndexWriter w = must(f.index().writer_with_num_threads(1, kBudget), "writer");
  must(w.add_document(doc(1)), "add 1");

  // Building these documents succeeds because an IndexDocument is not given the schema. The
  // mismatch shows when the writer receives them.
  IndexDocument wrong_kind;
  ASSERT_TRUE(wrong_kind.add_text(kSeq, "not a number").ok());
  IndexDocument unknown_field;
  ASSERT_TRUE(unknown_field.add_u64(9, 1).ok());
  IndexDocument too_large = doc(3);
  // 64 MiB of text, four times the writer's whole budget.
  ASSERT_TRUE(too_large.add_text(kText, std::string(64 << 20, 'a')).ok());
  // Its column's dictionary keeps a fast value whole, in one 1 MiB page.
  IndexDocument long_fast_value = doc(4);
  // 2 << 20 is 2,097,152 bytes, the figure the expected message quotes and twice the size of a
  // page.
  ASSERT_TRUE(long_fast_value.add_bytes(kKey, std::vector<uint8_t>(2 << 20, 7)).ok());
  struct Case {
    const char* what;
    IndexDocument document;
    SkarvelError::Kind kind;
    std::string message_start;
  };
  std::vector<Case> cases;
  cases.push_back({"wrong kind", std::move(wrong_kind), SkarvelError::Kind::SchemaError, "Expected a U64 for field \"seq\""});
  cases.push_back({"unknown field", std::move(unknown_field), SkarvelError::Kind::SchemaError, "the document names field 9"});
  cases.push_back({"too large", std::move(too_large), SkarvelError::Kind::InvalidArgument, "a document of "});
  cases.push_back({"long fast value", std::move(long_fast_value), SkarvelError::Kind::InvalidArgument,
                   "a value of 2097152 bytes is too long for the fast field \"key\""});
  // Document 1 took opstamp 0. The four refusals use 1 to 4, so the add after the loop must return
  // 5.
  Opstamp expected = 1;
  for (Case& c : cases) {
    const Result<Opstamp> r = w.add_document(std::move(c.document));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.message_start)) << c.what << ": " << r.error().message();
    ++expected;
  }
  // Each refusal used up its opstamp; the writer goes on.
  EXPECT_EQ(must(w.add_document(doc(2)), "add 2"), expected);
  commit(w);
  EXPECT_EQ(f.count(seq_term(1)), 1u);
  EXPECT_EQ(f.count(seq_term(2)), 1u);
  // Documents 3 and 4 carried a valid seq next to the value that was refused. Finding neither
  // shows that a refused document is not indexed in part.
  EXPECT_EQ(f.count(seq_term(3)), 0u);
  EXPECT_EQ(f.count(seq_term(4)), 0u);
}

TEST(IndexWriterWorkers, ThreadNamesCountUpAcrossCommits) {
  Folder f;
  IndexWriter w = must(f.index().writer_with_num_threads(2, 2 * kBudget), "writer");
  const auto named = [] {
    std::set<std::string> out;
    for (const std::string& n : test::thread_names())
      if (n.starts_with("skarvel-index")) out.insert(n);
    return out;
  };
  EXPECT_EQ(named(), (std::set<std::string>{"skarvel-index0", "skarvel-index1"}));
  commit(w);
  // The commit ended both workers and started two new ones, and their numbers go on from the last
  // instead of starting again at 0.
  EXPECT_EQ(named(), (std::set<std::string>{"skarvel-index2", "skarvel-index3"}));
  // Linux keeps at most 15 characters of a thread name. The prefix has 13, so two digits fit
  // whole; with three digits it gives up its last letter and the number stays complete.
  EXPECT_EQ(indexing_worker_name(123), "skarvel-inde123");
}

TEST(IndexWriterDrop, DroppingWithUncommittedDocumentsLeavesMetaJsonAsItWas) {
  Folder f;
  {
    IndexWriter w = must(f.index().writer_with_num_threads(1, kBudget), "writer");
    must(w.add_document(doc(1)), "add");
    commit(w, "kept");
  }
  const std::string before = f.meta_bytes();
  {
    IndexWriter w = must(f.index().writer_with_num_threads(2, 2 * kBudget), "writer");
    // Forty documents, 10 to 49, are added but never committed; the writer is dropped at the end
    // of this scope.
    for (uint64_t i = 10; i < 50; ++i) must(w.add_document(doc(i)), "add");
    must(w.delete_term(seq_term(1)), "delete");
  }
  EXPECT_EQ(f.meta_bytes(), before);
  // The uncommitted delete must be lost along with the uncommitted documents, so document 1 is
  // still found.
  EXPECT_EQ(f.count(seq_term(1)), 1u);
  EXPECT_EQ(f.count(seq_term(10)), 0u);
}

TEST(IndexWriterDrop, WaitMergingThreadsEndsTheWorkersAndReleasesTheLock) {
  Folder f;
  IndexWriter w = must(f.index().writer_with_num_threads(2, 2 * kBudget), "writer");
  must(w.add_document(doc(1)), "add");
  ASSERT_TRUE(std::move(w).wait_merging_threads().ok());
  EXPECT_EQ(test::threads_named("skarvel-index"), 0u);
  // w is still in scope here, so it is the wait that released the lock and not the destructor.
  EXPECT_TRUE(f.index().writer_with_num_threads(1, kBudget).ok());
}

// A merge held at a gate that then looks at the kill and the writer lock,
// and merges nothing: the registers stay as they were.
class HeldMerger final : public SegmentMerger {
 public:
  explicit HeldMerger(Index index) : index_(std::move(index)) {}
  test::Gate gate;
  std::atomic<bool> saw_kill{false};
  std::atomic<bool> lock_was_free{false};
  std::atomic<int> ended{0};
  // Lets the test thread see that the kill was sent while the merge thread is still held at the
  // gate.
  bool killed() const { return cancel().cancelled(); }
  Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>&, Opstamp) override {
    // The gate comes first, so the kill flag and the lock are looked at only once the test has set
    // up the moment it wants to observe.
    gate.pass();
    saw_kill = cancel().cancelled();
    // Tries to take the writer lock as a second writer would. Success would mean that the lock was
    // given up while a merge was still running.
    lock_was_free = index_directory(index_).acquire_lock(writer_lock()).ok();
    ++ended;
    // Both ways out return an error and never a merged entry, so the two source segments stay
    // registered.
    SKARVEL_TRY(cancel().check());
    return SkarvelError::invalid_argument("held merges merge nothing");
  }

 private:
  const Index index_;
};

// A writer whose two commits of one document each start a merge of their
// segments, held at the merger's gate.
IndexWriter writer_merging_held(const Index& index, const std::shared_ptr<HeldMerger>& merger) {
  auto policy = std::make_shared<LogMergePolicy>();
  // The first commit leaves one segment, too few to merge; the second makes two and starts the
  // merge.
  policy->min_num_segments = 2;
  // A gate starts open, so it has to be shut before any commit can start a merge, or the merge
  // would run straight through.
  merger->gate.close();
  // State::open is used because it accepts a merger and a merge policy, which the tests here need
  // to supply themselves.
  IndexWriter w = must(IndexWriter::State::open(index, 1, kBudget, {merger, policy}), "writer");
  must(w.add_document(doc(1)), "add");
  commit(w, "first");
  must(w.add_document(doc(2)), "add");
  commit(w, "second");
  // Returning only once the merge waits at the gate lets callers rely on a merge being in
  // progress.
  merger->gate.await_waiting(1);
  return w;
}

TEST(IndexWriterDrop, ADropDuringAMergeStopsItWaitsForItAndOnlyThenFreesTheLock) {
  Folder f;
  auto merger = std::make_shared<HeldMerger>(f.index());
  // Held in an optional so that reset() can destroy the writer on another thread. The drop blocks
  // until the merge ends, and this thread has to stay free to open the gate.
  std::optional<IndexWriter> w(writer_merging_held(f.index(), merger));
  const std::string meta_before = f.meta_bytes();
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    w.reset();
    dropped = true;
  });
  // The gate opens only after the kill is seen. Opened sooner, the merge could finish before the
  // drop reached it, and saw_kill would depend on timing.
  ASSERT_TRUE(kavro::test::eventually([&] { return merger->killed(); }));
  merger->gate.open();
  dropper.join();
  EXPECT_TRUE(dropped.load());
  EXPECT_EQ(merger->ended.load(), 1);
  EXPECT_TRUE(merger->saw_kill.load());
  EXPECT_FALSE(merger->lock_was_free.load());
  EXPECT_TRUE(f.index().writer_with_num_threads(1, kBudget).ok());
  EXPECT_EQ(f.meta_bytes(), meta_before);
  EXPECT_EQ(f.count(seq_term(1)) + f.count(seq_term(2)), 2u);
}

TEST(IndexWriterDrop, WaitMergingThreadsLetsARunningMergeEndUnkilledBeforeFreeingTheLock) {
  Folder f;
  auto merger = std::make_shared<HeldMerger>(f.index());
  IndexWriter w = writer_merging_held(f.index(), merger);
  std::thread waiter([&] { EXPECT_TRUE(std::move(w).wait_merging_threads().ok()); });
  // The gate may open before or after the waiter begins to wait. Either order is fine, because
  // wait_merging_threads must not kill the merge in any case.
  merger->gate.open();
  waiter.join();
  EXPECT_EQ(merger->ended.load(), 1);
  EXPECT_FALSE(merger->saw_kill.load());
  EXPECT_FALSE(merger->lock_was_free.load());
  EXPECT_TRUE(f.index().writer_with_num_threads(1, kBudget).ok());
}

// The budget at which a fresh segment writer sits just under the flush
// threshold: a few documents push it over.
size_t small_budget(const Index& index) {
  size_t budget = kBudget;
  // A fresh writer's memory use can itself depend on the budget it is given, so the estimate is
  // fed back a few times to settle. Each round leaves 64 KiB of room above the fresh use once the
  // flush margin is taken off.
  for (int i = 0; i < 4; ++i) {
    const SegmentWriter fresh = must(SegmentWriter::for_segment(budget, new_segment(index)), "for_segment");
    budget = fresh.mem_usage() + kFlushMarginBytes + 64 * 1024;
  }
  return budget;
}

// `n` words no other document holds.
std::string distinct_words(uint64_t doc, size_t n) {
  std::string out;
  // For doc 3 and n = 2 this gives "w3x0 w3x1 ". The x keeps the two numbers apart: without it,
  // document 1 with word 23 and document 12 with word 3 would both give "w123".
  for (size_t k = 0; k < n; ++k) out += "w" + std::to_string(doc) + "x" + std::to_string(k) + " ";
  return out;
}

TEST(IndexWriterWorkers, ASmallBudgetMakesAWorkerFlushSeveralSegments) {
  Folder f;
  const size_t budget = small_budget(f.index());
  IndexWriter w = must(f.index().writer_with_num_threads(1, budget), "writer");
  // Distinct words fill the term table's arenas, which grow by whole pages.
  constexpr uint64_t kDocs = 400;
  for (uint64_t i = 0; i < kDocs; ++i) must(w.add_document(doc(i, distinct_words(i, 300))), "add");
  commit(w);
  const IndexMeta meta = f.meta();
  EXPECT_GE(meta.segments.size(), 3u);
  uint64_t total = 0;
  for (const SegmentMeta& m : meta.segments) total += m.max_doc();
  // The sum over the segments shows that no document was lost or written twice where one segment
  // ended and the next began.
  EXPECT_EQ(total, kDocs);
  // Each count reopens the index and its segments, so only every 37th document is looked up: 0, 37
  // and so on up to 370.
  for (uint64_t i = 0; i < kDocs; i += 37) EXPECT_EQ(f.count(seq_term(i)), 1u) << i;
}

// The shouting analyzer, but a text "boom" throws: a fault inside a worker.
class ThrowingTokenizer final : public Tokenizer {
 public:
  // Throws when a stream is requested, which for an indexed text happens in a worker. The caller's
  // add_document has already returned by then or does not notice.
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override {
    if (text == "boom") throw std::runtime_error("boom");
    return inner_.token_stream(text);
  }
  // A clone has to throw as well, so it is another ThrowingTokenizer and not a clone of the inner
  // one.
  std::unique_ptr<Tokenizer> clone_boxed() const override { return std::make_unique<ThrowingTokenizer>(); }

 private:
  test::ShoutTokenizer inner_;
};

TEST(IndexWriterWorkers, AnExceptionInAWorkerIsCaughtAndKillsTheWriterAsAPanic) {
  Folder f;
  // Registered before the writer is made, under the name that the schema's text field refers to.
  f.index().register_tokenizer("default", std::make_unique<ThrowingTokenizer>());
  IndexWriter w = must(f.index().writer_with_num_threads(2, 2 * kBudget), "writer");
  must(w.add_document(doc(1, "fine")), "add");
  // The add itself succeeds; the fault comes to light at prepare_commit, which joins the workers.
  must(w.add_document(doc(2, "boom")), "add");
  const Result<PreparedCommit> p = w.prepare_commit();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().kind(), SkarvelError::Kind::ErrorInThread);
  // The message is a fixed text for any exception caught in a worker; the exception's own "boom"
  // is not passed on.
  EXPECT_EQ(p.error().message(), "Any { .. }");
  // Both workers were joined; none was started again.
  EXPECT_EQ(test::threads_named("skarvel-index"), 0u);
  EXPECT_FALSE(w.add_document(doc(3)).ok());
}

// An index over a directory in memory whose writes can be made to fail.
struct FaultyIndex {
  FaultyIndex() : disk(std::make_unique<RamDirectory>()) {
    // The index gets a clone of the directory that shares its fault settings, so a failure armed
    // on disk hits the index's own writes, and disk can report whether it fired.
    index.emplace(must(EngineIndexBuilder().schema(writer_schema()).create(disk.clone_box()), "create"));
  }
  FaultyDirectory disk;
  std::optional<Index> index;
};

TEST(IndexWriterWorkers, AWorkerThatFailsKillsTheWriterAndItsCommitReturnsTheError) {
  FaultyIndex fi;
  IndexWriter w = must(fi.index->writer_with_num_threads(1, kBudget), "writer");
  must(w.add_document(doc(1)), "add");
  // The flush's first write fails: the worker stops at prepare_commit.
  fi.disk.fail_nth(FaultKind::Write, 1);
  const Result<PreparedCommit> p = w.prepare_commit();
  ASSERT_FALSE(p.ok());
  // prepare_commit returns the worker's own error. Calls made after it get the general
  // ErrorInThread instead.
  EXPECT_EQ(p.error().kind(), SkarvelError::Kind::IoError) << p.error().to_string();
  EXPECT_EQ(fi.disk.fired(FaultKind::Write), 1u);

  for (const Result<Opstamp>& r : {w.add_document(doc(2)), w.delete_term(seq_term(1))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkarvelError::Kind::ErrorInThread) << r.error().to_string();
  }
  EXPECT_FALSE(w.prepare_commit().ok());
  EXPECT_EQ(must(load_metas(*fi.index), "load_metas").segments.size(), 0u);
}

TEST(IndexWriterWorkers, AfterAWorkerFailsAddsAreRefusedWithTheKilledText) {
  FaultyIndex fi;
  IndexWriter w = must(fi.index->writer_with_num_threads(1, small_budget(*fi.index)), "writer");
  // The first flush, started by the budget, fails its first write.
  fi.disk.fail_nth(FaultKind::Write, 1);
  std::optional<SkarvelError> refused;
  // The worker fails while adds go on, so which add is the first to be refused depends on timing.
  // The upper limit keeps the loop from running forever if no refusal comes.
  for (uint64_t i = 0; i < 100'000 && !refused; ++i) {
    Result<Opstamp> r = w.add_document(doc(i, distinct_words(i, 300)));
    if (!r.ok()) refused = std::move(r).error();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind(), SkarvelError::Kind::ErrorInThread);
  EXPECT_EQ(refused->message(), kKilledText);
  const Result<PreparedCommit> p = w.prepare_commit();
  ASSERT_FALSE(p.ok());
  // The refused adds did not use up the worker's error: prepare_commit still reports the failed
  // write itself.
  EXPECT_EQ(p.error().kind(), SkarvelError::Kind::IoError) << p.error().to_string();
}

TEST(IndexWriterCommits, AFailedCommitMakesTheWriterRefuseEverythingButTheDrop) {
  FaultyIndex fi;
  {
    IndexWriter w = must(fi.index->writer_with_num_threads(1, kBudget), "writer");
    must(w.add_document(doc(1)), "add");
    PreparedCommit p = must(w.prepare_commit(), "prepare");
    fi.disk.fail_nth(FaultKind::Rename, 1);  // meta.json
    ASSERT_FALSE(std::move(p).commit().ok());
    for (const Result<Opstamp>& r : {w.add_document(doc(2)), w.delete_term(seq_term(1))}) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), SkarvelError::Kind::ErrorInThread);
    }
    EXPECT_FALSE(w.prepare_commit().ok());
  }
  // Dropping the failed writer released the lock. The new one starts from the last commit that
  // landed, so the segment of the failed attempt is not counted below.
  IndexWriter again = must(fi.index->writer_with_num_threads(1, kBudget), "a new writer");
  must(again.add_document(doc(1)), "add");
  commit(again);
  EXPECT_EQ(must(load_metas(*fi.index), "load_metas").segments.size(), 1u);
}

// A commit that died after writing a segment's delete file and before
// meta.json: the stamper restarts at the old opstamp, so the same commit
// made again writes the same delete file name.
TEST(IndexWriterCommits, ACommitReplayedAfterOneThatNeverLandedSucceeds) {
  FaultyIndex fi;
  {
    IndexWriter w = must(fi.index->writer_with_num_threads(1, kBudget), "writer");
    must(w.add_document(doc(1)), "add");
    must(w.add_document(doc(2)), "add");
    commit(w);
  }
  // Each call makes a new writer, so the stamps restart at the last landed commit, 2. The delete
  // takes 2 and the commit 3 in both runs, which is what makes the delete file names equal.
  const auto replay = [&](bool fail_meta) -> Result<Opstamp> {
    IndexWriter w = must(fi.index->writer_with_num_threads(1, kBudget), "writer");
    must(w.delete_term(seq_term(1)), "delete");
    PreparedCommit p = must(w.prepare_commit(), "prepare");
    // The first rename records the delete file in .managed.json, the
    // second is meta.json's.
    if (fail_meta) fi.disk.fail_nth(FaultKind::Rename, 2);
    return std::move(p).commit();
  };
  ASSERT_FALSE(replay(true).ok());
  ASSERT_EQ(fi.disk.fired(FaultKind::Rename), 1u);
  // Confirms that the failed run really left a delete file behind; without one, the second run
  // would meet no existing file and prove nothing.
  bool orphan = false;
  for (const std::string& path : index_directory(*fi.index).managed_paths()) orphan |= path.ends_with(".del");
  ASSERT_TRUE(orphan) << "the failed commit left no delete file";
  const Result<Opstamp> second = replay(false);
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  const IndexMeta meta = must(load_metas(*fi.index), "load_metas");
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].num_deleted_docs(), 1u);
  EXPECT_EQ(meta.opstamp, *second);
}

TEST(IndexWriterMerges, AnEndOfMergeRemovesTheFilesOfTheSegmentsItMergedAway) {
  Folder f;
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 2;
  policy->min_layer_size = 1;
  {
    // No merger of the test's own is passed, so the segments are really merged: two of one
    // document each become one of two.
    IndexWriter w = must(IndexWriter::State::open(f.index(), 1, kBudget, {nullptr, policy}), "writer");
    for (uint64_t seq = 1; seq <= 2; ++seq) {
      must(w.add_document(doc(seq)), "add");
      commit(w);
    }
    // The folder can be examined only after this, since until then a merge may still be writing or
    // removing files.
    const Result<void> waited = std::move(w).wait_merging_threads();
    ASSERT_TRUE(waited.ok()) << waited.error().to_string();
  }
  const IndexMeta meta = f.meta();
  ASSERT_EQ(meta.segments.size(), 1u);
  ASSERT_EQ(meta.segments[0].num_docs(), 2u);
  const std::vector<std::string> kept = meta.segments[0].list_files();
  // Checked in one direction: every segment file in the folder must belong to the merged segment.
  // A listed file that does not exist is not reported here.
  for (const std::string& file : files_in(f.path()))
    EXPECT_NE(std::find(kept.begin(), kept.end(), file), kept.end()) << file << " outlived the merge";
}

}  // namespace
}  // namespace skarvel
