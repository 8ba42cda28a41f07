// The searcher over committed segments written by the real segment writer:
// its statistics count deleted documents, its readers keep the commit's
// order and its segments' metas alive; and the index reader, which reloads
// a new commit under the meta lock and keeps its searcher when a reload
// fails.
#include "skarvel/src/reader/searcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/tests/reader/last_commit.h"
#include "skarvel/tests/reader/written_index.h"
#include "skarvel/tests/support/log_capture.h"
#include "support/eventually.h"

namespace skarvel {
namespace {

using test::kBodyField;
using test::kKindField;
using test::kTagField;
using test::kTitleField;
using test::WrittenIndex;
using test::WrittenModel;

// For cases where opening has to succeed. The tests of opening itself call last_commit_searcher
// directly, so that they can look at the error in its Result.
std::shared_ptr<const Searcher> open_searcher(const WrittenIndex& w) {
  Result<std::shared_ptr<const Searcher>> searcher = test::last_commit_searcher(w.index());
  SKARVEL_CHECK(searcher.ok(), "open_searcher: the segments open");
  return *searcher;
}

// The ids stand in the searcher's segment order, so comparing two of these vectors checks the
// order as well as the set.
std::vector<SegmentId> ids_of(const Searcher& searcher) {
  std::vector<SegmentId> ids;
  for (const SegmentReader& r : segment_readers(searcher)) ids.push_back(r.segment_id());
  return ids;
}

// The same view of a commit's metas, so that a searcher and the list that was committed compare
// with a plain ==.
std::vector<SegmentId> ids_of(const std::vector<SegmentMeta>& metas) {
  std::vector<SegmentId> ids;
  for (const SegmentMeta& m : metas) ids.push_back(m.id());
  return ids;
}

TEST(SearcherStatistics, SumOverTheSegmentsAndCountDeletedDocuments) {
  struct Case {
    const char* name;
    // The outer size is the number of segments: {} is an empty commit, {{}} one segment without
    // deletes, and {{}, {0, 2}} two segments, the second without its documents 0 and 2.
    std::vector<std::vector<DocId>> deleted;  // one entry per segment
  };
  const Case cases[] = {
      {"no segment", {}},
      {"one segment", {{}}},
      {"two segments, two of the second's documents deleted", {{}, {0, 2}}},
      {"three segments, each with deletes", {{4}, {0, 1, 2, 3}, {1, 3}}},
  };
  // Terms the segments hold, and some none has.
  const std::vector<Term> terms = {
      Term::from_text(kBodyField, "the"), Term::from_text(kBodyField, "quick"), Term::from_text(kTagField, "a"),
      Term::from_text(kTagField, "b"),    Term::from_u64(kKindField, 1),         Term::from_u64(kKindField, 7),
      Term::from_u64(kKindField, 3),      Term::from_text(kBodyField, "absent"), Term::from_text(kTitleField, "anything")};
  // Each case gets an index and a model of its own, so no segment or delete of one case counts in
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenIndex w;
    WrittenModel model;
    std::vector<SegmentMeta> metas;
    for (const auto& deleted : c.deleted) {
      // The same delete list goes to the written segment and to the model, in the same order, so
      // the two describe one index.
      metas.push_back(w.add_segment(deleted));
      model.deleted.emplace_back(deleted.begin(), deleted.end());
    }
    w.commit(metas);
    const std::shared_ptr<const Searcher> searcher = open_searcher(w);

    // The model answers with max_docs: the total still includes the deleted documents, so case
    // three expects the same number as two segments without deletes.
    EXPECT_EQ(*searcher->total_num_docs(), model.max_docs());
    for (Field field : {kBodyField, kTagField, kKindField, kTitleField}) {
      // Asserted before it is dereferenced, since the sum is a Result and holds no number when
      // reading a segment failed.
      Result<uint64_t> tokens = searcher->total_num_tokens(field);
      ASSERT_TRUE(tokens.ok()) << tokens.error().to_string();
      EXPECT_EQ(*tokens, model.tokens(field)) << "field " << field;
    }
    for (const Term& term : terms) {
      // A term that no segment holds has to give a successful count like the others, not an error;
      // the model supplies the expected number for both sorts.
      Result<uint64_t> df = searcher->doc_freq(term);
      ASSERT_TRUE(df.ok()) << df.error().to_string();
      EXPECT_EQ(*df, model.doc_freq(term.field(), std::string(term.value_bytes()))) << term.debug();
    }
  }
}

TEST(SearcherOpen, OpensEverySegmentInTheCommitsOrderAndHoldsTheirMetas) {
  WrittenIndex w;
  // The middle segment alone has a delete, which lets the check on segment(1) below tell it from
  // its neighbours.
  std::vector<SegmentMeta> metas = {w.add_segment(), w.add_segment({1}), w.add_segment()};
  w.commit(metas);
  // Plain ids are copied out here because the metas are let go below, and the ids are still needed
  // to look the segments up afterwards.
  const std::vector<SegmentId> committed = ids_of(metas);
  Result<std::shared_ptr<const Searcher>> searcher = test::last_commit_searcher(w.index());
  ASSERT_TRUE(searcher.ok()) << searcher.error().to_string();
  EXPECT_EQ(ids_of(**searcher), committed);
  EXPECT_EQ((*searcher)->num_segments(), 3u);
  // Unlike the searcher's total, a segment reader's num_docs leaves out deleted documents: one was
  // deleted, so one less than kWrittenMaxDoc.
  EXPECT_EQ((*searcher)->segment(1).num_docs(), test::kWrittenMaxDoc - 1);

  // With every other holder gone, the searcher's own metas keep the
  // segments in the inventory, which garbage collection spares.
  metas.clear();
  // How often the inventory lists the id: 1 while some holder keeps the segment's meta, 0 once the
  // last one is gone.
  const auto alive = [&](const SegmentId& id) {
    const std::vector<SegmentId> ids = ids_of(index_inventory(w.index()).all());
    return std::count(ids.begin(), ids.end(), id);
  };
  for (const SegmentId& id : committed) EXPECT_EQ(alive(id), 1);
  // Assigning an error replaces the value in the Result and so releases the last shared_ptr to the
  // searcher. The reader that opened it was local to last_commit_searcher and is already gone, so
  // the metas go with the searcher.
  searcher = SkarvelError::internal_error("dropped");
  for (const SegmentId& id : committed) EXPECT_EQ(alive(id), 0);
}

TEST(SearcherOpen, TheFirstSegmentThatFailsToOpenFailsItWithItsError) {
  WrittenIndex w;
  const std::vector<SegmentMeta> metas = {w.add_segment(), w.add_segment(), w.add_segment()};
  // The second and third lose a component; the second's error is the one.
  for (size_t i : {1u, 2u}) {
    // The deletion comes before the commit, so the one attempt to open the searcher already finds
    // the files missing. The commit itself still lists three segments.
    const std::string path = metas[i].relative_path(SegmentComponent::Postings);
    // delete_file returns an error when it fails and an empty optional when it succeeds.
    ASSERT_FALSE(index_directory(w.index()).delete_file(path).has_value());
  }
  w.commit(metas);
  Result<std::shared_ptr<const Searcher>> searcher = test::last_commit_searcher(w.index());
  ASSERT_FALSE(searcher.ok());
  const OpenReadError* e = searcher.error().open_read_error();
  ASSERT_NE(e, nullptr) << searcher.error().to_string();
  EXPECT_EQ(e->kind, OpenReadError::Kind::FileDoesNotExist);
  // Both damaged segments would give the same kind of error, so it is the path that tells which
  // one was reported: index 1, not index 2.
  EXPECT_EQ(e->path, metas[1].relative_path(SegmentComponent::Postings));
}

// A directory that, while `probing`, notes for each file read whether the
// meta lock was held at that moment, and each lock asked for; it can fail
// the lock.
class ProbeDirectory final : public Directory {
 public:
  // One noted file access, with the state of the meta lock at the time of the call.
  struct Read {
    std::string path;
    bool meta_lock_held;
  };
  // Shared by the test and every clone of the directory, so a flag set by the test reaches the
  // copy the index works with. The flags are atomic because other threads read them while the test
  // changes them; the two lists need the mutex.
  struct State {
    std::atomic<bool> probing{false};
    std::atomic<bool> fail_locks{false};
    Mutex mu;
    std::vector<Read> reads SKARVEL_GUARDED_BY(mu);
    std::vector<LockSpec> locks SKARVEL_GUARDED_BY(mu);
  };

  ProbeDirectory(std::shared_ptr<Directory> inner, std::shared_ptr<State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  // The clone gets the same inner directory and the same state, so calls through it land in the
  // same lists as calls through the original.
  std::unique_ptr<Directory> clone_box() const override { return std::make_unique<ProbeDirectory>(inner_, state_); }
  std::string debug() const override { return "ProbeDirectory"; }
  // Noted before it is passed on, so an access that then fails is listed too. The same holds for
  // open_read and atomic_read; exists and the writing calls are passed on without a note.
  Result<std::shared_ptr<const FileHandle>> get_file_handle(std::string_view path) const override {
    note_read(path);
    return inner_->get_file_handle(path);
  }
  Result<FileSlice> open_read(std::string_view path) const override {
    note_read(path);
    return inner_->open_read(path);
  }
  std::optional<DeleteError> delete_file(std::string_view path) const override { return inner_->delete_file(path); }
  Result<bool> exists(std::string_view path) const override { return inner_->exists(path); }
  Result<BufferedFileWriter> open_write(std::string_view path) const override { return inner_->open_write(path); }
  Result<std::vector<uint8_t>> atomic_read(std::string_view path) const override {
    note_read(path);
    return inner_->atomic_read(path);
  }
  Result<void> atomic_write(std::string_view path, std::span<const uint8_t> bytes) const override {
    return inner_->atomic_write(path, bytes);
  }
  Result<void> sync_directory() const override { return inner_->sync_directory(); }
  // The request is noted before the lock is taken, so a caller that has to wait is already visible
  // in the list. The mutex is released before the inner call; otherwise a blocked request would
  // keep the test from reading the list.
  Result<std::unique_ptr<LockGuard>> acquire_lock(const LockSpec& spec) const override {
    if (state_->probing) {
      MutexLock lock(state_->mu);
      state_->locks.push_back(spec);
    }
    // Returned before the inner directory is asked, so a simulated failure leaves no lock behind.
    // This works with probing on or off.
    if (state_->fail_locks) return SkarvelError(LockError::io_error(IoError(IoErrorKind::Other, "no locks today")));
    return inner_->acquire_lock(spec);
  }
  WatchRegistration watch(MetaChangeCallback callback) const override { return inner_->watch(std::move(callback)); }

 private:
  // Asks the inner directory for the lock, not this one, so that the probe's own requests neither
  // appear in `locks` nor run into fail_locks.
  void note_read(std::string_view path) const {
    if (!state_->probing) return;
    // Taken at once when nobody holds it, and released again.
    const bool held = !inner_->acquire_lock(LockSpec{meta_lock().path, false}).ok();
    MutexLock lock(state_->mu);
    state_->reads.push_back({std::string(path), held});
  }

  std::shared_ptr<Directory> inner_;
  std::shared_ptr<State> state_;
};

// An index over a probing RAM directory. The flags start off, so the directory just passes calls
// on until a test sets one.
class IndexReaderTest : public ::testing::Test {
 protected:
  // Declared before w_, whose initializer uses it: members are initialized in the order of their
  // declaration.
  std::shared_ptr<ProbeDirectory::State> probe_ = std::make_shared<ProbeDirectory::State>();
  WrittenIndex w_{std::make_unique<ProbeDirectory>(std::make_shared<RamDirectory>(), probe_)};

  // With a manual reader the test decides when the searcher changes, so no watcher reloads between
  // two checks.
  IndexReader manual_reader() const {
    Result<IndexReader> reader = w_.index().reader_builder().reload_mode(ReloadMode::Manual).try_into();
    SKARVEL_CHECK(reader.ok(), "manual_reader: the reader opens");
    return std::move(reader).value();
  }
  // Tries the lock without waiting and releases it at the end of the expression. The request goes
  // through the probe directory, so it also gives false while fail_locks is set.
  bool meta_lock_free() const {
    return index_directory(w_.index()).acquire_lock(LockSpec{meta_lock().path, false}).ok();
  }
};

TEST_F(IndexReaderTest, AReaderThatReloadsOnCommitSeesEachCommitByItselfAndLogsAFailedReload) {
  test::LogCapture logs;
  // The builder's default policy.
  Result<IndexReader> opened = w_.index().reader_builder().try_into();
  ASSERT_TRUE(opened.ok()) << opened.error().to_string();
  const IndexReader reader = std::move(opened).value();
  EXPECT_EQ(reader.searcher()->num_segments(), 0u);

  const std::vector<SegmentMeta> first = {w_.add_segment()};
  // No reload is called in this test: what the reader shows after a commit has to come from its
  // own watcher.
  w_.commit(first);
  // The watcher polls twice a second: a few of its intervals at most.
  EXPECT_TRUE(kavro::test::eventually([&] { return ids_of(*reader.searcher()) == ids_of(first); },
                                      std::chrono::seconds(10)));

  // A commit whose segment cannot be opened: the reload fails on the
  // watcher's thread, says so, and the searcher stays.
  const std::shared_ptr<const Searcher> current = reader.searcher();
  // The store file is deleted before the commit that names the segment, so the watcher has no
  // moment in which it could open this commit whole.
  const SegmentMeta broken = w_.add_segment();
  ASSERT_FALSE(index_directory(w_.index()).delete_file(broken.relative_path(SegmentComponent::Store)).has_value());
  w_.commit({first[0], broken});
  EXPECT_TRUE(kavro::test::eventually(
      [&] {
        return logs.has(LogLevel::Error, "skarvel::reader", "Error while loading searcher after commit was detected.");
      },
      std::chrono::seconds(10)));
  // Compares pointers: the same searcher object is still current, not merely one with equal
  // segments.
  EXPECT_EQ(reader.searcher(), current);
  EXPECT_TRUE(meta_lock_free());
}

TEST_F(IndexReaderTest, ACommitIsSeenOnlyAfterAReloadAndEarlierSearchersKeepTheirSegments) {
  IndexReader reader = manual_reader();
  // Copied before the first commit, so what it shows later cannot come from the moment of copying.
  const IndexReader copy = reader;
  const std::shared_ptr<const Searcher> empty = reader.searcher();
  EXPECT_EQ(empty->num_segments(), 0u);
  EXPECT_EQ(*empty->total_num_docs(), 0u);

  // The second segment has deletes and is carried over into the next commit; the first one is left
  // out of it.
  const std::vector<SegmentMeta> first = {w_.add_segment(), w_.add_segment({0, 4})};
  w_.commit(first);
  EXPECT_EQ(reader.searcher(), empty) << "a manual reader waits for its reload";
  ASSERT_TRUE(reader.reload().ok());
  const std::shared_ptr<const Searcher> one = reader.searcher();
  EXPECT_EQ(ids_of(*one), ids_of(first));
  EXPECT_EQ(copy.searcher(), one) << "copies share the current searcher";

  // One segment kept, one dropped, one new: the reloaded searcher has to follow the new list,
  // while `one` still shows both segments of the old one.
  const std::vector<SegmentMeta> second = {first[1], w_.add_segment({2})};
  w_.commit(second);
  ASSERT_TRUE(reader.reload().ok());
  EXPECT_EQ(ids_of(*reader.searcher()), ids_of(second));
  EXPECT_EQ(ids_of(*one), ids_of(first));
  EXPECT_EQ(empty->num_segments(), 0u);
  EXPECT_EQ(*one->doc_freq(Term::from_text(kTagField, "a")), 6u) << "the old searcher still reads its segments";
}

// Three ways for a reload to fail, run one after another on the same reader and index.
TEST_F(IndexReaderTest, AFailedReloadKeepsTheCurrentSearcherAndFreesTheLock) {
  IndexReader reader = manual_reader();
  // A good commit comes first, so that the searcher to be kept is one with a segment and not the
  // empty one from opening.
  const std::vector<SegmentMeta> good = {w_.add_segment()};
  w_.commit(good);
  ASSERT_TRUE(reader.reload().ok());
  const std::shared_ptr<const Searcher> current = reader.searcher();

  struct Case {
    const char* name;
    // Run inside the loop, just before the reload. An ASSERT in these lambdas returns from the
    // lambda and not from the test.
    std::function<void()> damage;
    std::function<void(const SkarvelError&)> check;
  };
  // The order matters, as damage stays in the index. The last case still has the broken meta.json
  // of the second, and yet expects a lock failure: the lock has to be asked for before meta.json
  // is read.
  const Case cases[] = {
      {"a segment file of the new commit is gone",
       [&] {
         const SegmentMeta broken = w_.add_segment();
         ASSERT_FALSE(
             index_directory(w_.index()).delete_file(broken.relative_path(SegmentComponent::Store)).has_value());
         // The good segment stays in the commit, so the missing file of the new one is the sole
         // reason to fail.
         w_.commit({good[0], broken});
       },
       [](const SkarvelError& e) {
         ASSERT_NE(e.open_read_error(), nullptr) << e.to_string();
         EXPECT_EQ(e.open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);
       }},
      {"meta.json is damaged",
       [&] {
         // JSON cut off inside an array, written straight to the directory in place of a commit.
         const std::string junk = "{\"segments\": [";
         ASSERT_TRUE(index_directory(w_.index())
                         .atomic_write(std::string(kMetaFileName),
                                       std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size()))
                         .ok());
       },
       [](const SkarvelError& e) { EXPECT_EQ(e.kind(), SkarvelError::Kind::DataCorruption) << e.to_string(); }},
      {"the meta lock cannot be taken", [&] { probe_->fail_locks = true; },
       [](const SkarvelError& e) {
         // The kind is asserted first, because lock_error() is dereferenced on the next line.
         ASSERT_EQ(e.kind(), SkarvelError::Kind::LockFailure) << e.to_string();
         EXPECT_EQ(e.lock_error()->kind, LockError::Kind::IoError);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    Result<void> reloaded = reader.reload();
    ASSERT_FALSE(reloaded.ok());
    c.check(reloaded.error());
    EXPECT_EQ(reader.searcher(), current);
    // Cleared before the check below, which asks for the lock through the same directory and would
    // otherwise fail on the simulated error.
    probe_->fail_locks = false;
    EXPECT_TRUE(meta_lock_free());
  }
}

TEST_F(IndexReaderTest, TheMetaLockIsHeldFromReadingMetaJsonUntilEverySegmentIsOpen) {
  IndexReader reader = manual_reader();
  // The first segment has a delete, so it has a delete file, whose reading is checked at the end.
  const std::vector<SegmentMeta> metas = {w_.add_segment({3}), w_.add_segment()};
  w_.commit(metas);
  // On just for the reload, so the reads and locks of opening the reader and of committing stay
  // out of the lists.
  probe_->probing = true;
  ASSERT_TRUE(reader.reload().ok());
  probe_->probing = false;

  MutexLock lock(probe_->mu);
  // Exactly one request for the whole reload: the lock is not given up and taken again between
  // meta.json and the segments.
  ASSERT_EQ(probe_->locks.size(), 1u);
  EXPECT_EQ(probe_->locks[0].path, meta_lock().path);
  EXPECT_TRUE(probe_->locks[0].blocking) << "a reader waits for garbage collection";
  // A set, since a file may be opened more than once and the checks below ask only whether it was
  // read.
  std::set<std::string> read;
  for (const ProbeDirectory::Read& r : probe_->reads) {
    EXPECT_TRUE(r.meta_lock_held) << r.path;
    read.insert(r.path);
  }
  // These checks keep the loop above from passing on an empty or partial list: meta.json and the
  // named components of both segments must be among the reads made under the lock.
  EXPECT_TRUE(read.count(std::string(kMetaFileName)));
  for (const SegmentMeta& m : metas)
    for (SegmentComponent c : {SegmentComponent::Terms, SegmentComponent::Postings, SegmentComponent::Store})
      EXPECT_TRUE(read.count(m.relative_path(c))) << m.relative_path(c);
  EXPECT_TRUE(read.count(metas[0].relative_path(SegmentComponent::Delete)));
  // This thread still holds the probe's mutex. The call works because probing is off again, so
  // acquire_lock does not take that mutex.
  EXPECT_TRUE(meta_lock_free());
}

TEST_F(IndexReaderTest, AReloadWaitsWhileGarbageCollectionHoldsTheMetaLockAndEndsOnceItIsReleased) {
  IndexReader reader = manual_reader();
  const std::vector<SegmentMeta> metas = {w_.add_segment()};
  w_.commit(metas);
  const uint64_t before = reader.searcher()->generation().id();

  // Garbage collection holds the meta lock while it asks which files live:
  // this one asks until it is released, then keeps what the writer would.
  struct Gate {
    Mutex mu;
    CondVar cv;
    bool collecting SKARVEL_GUARDED_BY(mu) = false;
    bool released SKARVEL_GUARDED_BY(mu) = false;
  } gate;
  const auto release = [&] {
    MutexLock lock(gate.mu);
    gate.released = true;
    gate.cv.notify_all();
  };
  std::thread gc([&] {
    const Result<CollectionReport> report = index_directory(w_.index()).collect_garbage([&] {
      {
        MutexLock lock(gate.mu);
        gate.collecting = true;
        gate.cv.notify_all();
        // Waiting gives up the gate's mutex, so the test can get it to see `collecting` and to set
        // `released`. The predicate covers a wakeup without a release.
        gate.cv.wait(gate.mu, [&]() SKARVEL_REQUIRES(gate.mu) { return gate.released; });
      }
      // Files outside this set may be collected. The test's metas keep the segment in the
      // inventory, so the files the waiting reload will open are in the set.
      std::unordered_set<std::string> keep = {std::string(kMetaFileName)};
      for (const SegmentMeta& m : index_inventory(w_.index()).all())
        for (std::string& f : m.list_files()) keep.insert(std::move(f));
      return keep;
    });
    EXPECT_TRUE(report.ok()) << report.error().to_string();
  });
  {
    MutexLock lock(gate.mu);
    // The reload must not start before the collection has the lock; otherwise it could finish
    // first and nothing would be tested.
    gate.cv.wait(gate.mu, [&]() SKARVEL_REQUIRES(gate.mu) { return gate.collecting; });
  }

  probe_->probing = true;  // from here the only lock asked for is the reload's
  std::atomic<bool> reloaded{false};
  std::thread reloading([&] {
    const Result<void> r = reader.reload();
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    // Set after reload() has returned, so false means that the reload is still under way or has
    // not started.
    reloaded = true;
  });
  // The probe notes a request before waiting for the lock, so the list fills while the reload is
  // still blocked. Without this step, `reloaded` could be false simply because the thread had not
  // got that far.
  const bool asked = kavro::test::eventually(
      [&] {
        MutexLock lock(probe_->mu);
        return !probe_->locks.empty();
      },
      std::chrono::seconds(10));
  // An EXPECT and not an ASSERT: returning here would destroy two joinable threads, which ends the
  // process, and leave the callback waiting for its release.
  EXPECT_TRUE(asked) << "the reload never asked for the meta lock";
  // It cannot get past the lock while garbage collection holds it.
  EXPECT_FALSE(reloaded.load());
  EXPECT_EQ(reader.searcher()->generation().id(), before);
  // Has to come before the joins, since both threads are waiting on it: the collection directly,
  // the reload through the lock.
  release();
  EXPECT_TRUE(kavro::test::eventually([&] { return reloaded.load(); }, std::chrono::seconds(10)))
      << "the reload did not end once the lock was released";
  gc.join();
  reloading.join();
  probe_->probing = false;

  // Exactly one more: the time spent waiting used up no further generation.
  EXPECT_EQ(reader.searcher()->generation().id(), before + 1);
  EXPECT_EQ(ids_of(*reader.searcher()), ids_of(metas));
  EXPECT_TRUE(meta_lock_free());
}

TEST_F(IndexReaderTest, SearchersTakenDuringReloadsAreAlwaysAWholeCommit) {
  IndexReader reader = manual_reader();
  // The two commits differ in their number of segments and have no deletes, so the document count
  // follows from the segment count. Both lists are held throughout because the rounds commit them
  // in turn.
  const std::vector<SegmentMeta> one = {w_.add_segment()};
  const std::vector<SegmentMeta> two = {w_.add_segment(), w_.add_segment()};
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!done) {
        const std::shared_ptr<const Searcher> s = reader.searcher();
        const size_t n = s->num_segments();
        // Both numbers come from one searcher, so a mix of two commits would show as a mismatch.
        // Zero segments is allowed: that is the searcher from before the first reload, with 0
        // documents.
        if (n > 2 || *s->total_num_docs() != n * test::kWrittenMaxDoc) ++bad;
      }
    });
  }
  // Rounds run from 0 to 49. The last one is odd and commits `two`, which the final check relies
  // on.
  for (int round = 0; round < 50; ++round) {
    w_.commit(round % 2 == 0 ? one : two);
    ASSERT_TRUE(reader.reload().ok());
  }
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ids_of(*reader.searcher()), ids_of(two));
}

}  // namespace
}  // namespace skarvel
