// What the segment updater's own tests drive it with: real segments written
// by the segment writer, the real delete queue and delete pass, the real
// merger behind switches that make a merge fail, throw or wait and count
// the merges, and a fixture that starts the updater and its threads over an
// index as the index writer does, for the tests that steer merges or hold
// the updater's steps.
#pragma once

#include <pthread.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/apply_deletes.h"
#include "skarvel/src/indexer/delete_queue.h"
#include "skarvel/src/indexer/merger.h"
#include "skarvel/src/indexer/segment_updater.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "skarvel/tests/indexer/fakes.h"
#include "support/scratch_dir.h"

namespace skarvel::test {

inline std::string this_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Each document's terms.
using DocTerms = std::vector<std::vector<std::string>>;

// Writes a segment of term_schema() documents through a segment writer;
// its meta carries the document count.
inline Result<SegmentMeta> write_term_segment(const Index& index, const DocTerms& docs) {
  const Segment segment = new_segment(index);
  SKARVEL_ASSIGN_OR_RETURN(SegmentWriter writer, SegmentWriter::for_segment(2'000'000, segment));
  Opstamp stamp = 0;
  for (const std::vector<std::string>& terms : docs)
    SKARVEL_TRY(writer.add_document(AddOperation{stamp++, doc_with_terms(terms)}));
  const uint32_t max_doc = writer.max_doc();
  SKARVEL_TRY(std::move(writer).finalize());
  return segment.meta().with_max_doc(max_doc);
}

// Where the merger was destroyed: the thread that dropped the updater last.
struct DropProbe {
  Mutex mu;
  std::string thread SKARVEL_GUARDED_BY(mu);
};

// The real merge body behind switches: it can be held at a gate, made to
// throw or fail, and counts its calls.
class FakeMerger final : public SegmentMerger {
 public:
  FakeMerger(Index index, std::shared_ptr<DeletesAdvancer> deletes) : merger_(std::move(index), std::move(deletes)) {}
  ~FakeMerger() override {
    if (probe) {
      MutexLock lock(probe->mu);
      probe->thread = this_thread_name();
    }
  }

  Gate gate;
  std::atomic<int> calls{0};
  std::atomic<bool> throw_text{false};
  std::atomic<bool> throw_other{false};
  std::atomic<bool> fail{false};
  std::shared_ptr<DropProbe> probe;

  struct Call {
    std::vector<SegmentId> ids;
    Opstamp target;
  };
  std::vector<Call> recorded() {
    MutexLock lock(mu_);
    return calls_;
  }

  Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>& inputs, Opstamp target) override {
    ++calls;
    std::vector<SegmentId> ids;
    for (const SegmentEntry& e : inputs) ids.push_back(e.segment_id());
    {
      MutexLock lock(mu_);
      calls_.push_back({ids, target});
    }
    gate.pass();
    if (throw_text.load()) throw std::runtime_error("boom");
    if (throw_other.load()) throw 42;
    if (fail.load()) return SkarvelError::io(IoErrorKind::StorageFull, "no space for the merged segment");
    return merger_.merge(inputs, target);
  }

 private:
  IndexSegmentMerger merger_;

  Mutex mu_;
  std::vector<Call> calls_ SKARVEL_GUARDED_BY(mu_);
};

// A segment updater with its threads over an index of term_schema() in a
// scratch folder, started and stopped as the index writer does it: on
// destruction it kills the updater, lets go of its handle and then stops
// and joins the threads. The test plays the writer's part: it writes the
// segments, queues the deletes and asks for commits and merges.
class StandaloneUpdater {
 public:
  StandaloneUpdater() : index_(*IndexBuilder().schema(term_schema()).create_at(scratch_.path().string())) {}
  ~StandaloneUpdater() { stop(); }

  // The updater over the index's meta.json as it stands, with `deletes` or,
  // by default, the real delete pass.
  void start(std::shared_ptr<DeletesAdvancer> other_deletes = nullptr) {
    auto threads = UpdaterThreads::start();
    SKARVEL_CHECK(threads.ok(), "updater threads");
    threads_ = *threads;
    auto meta = load_metas(index_);
    SKARVEL_CHECK(meta.ok(), "loaded meta.json");
    updater_.emplace(SegmentUpdater::create(SegmentUpdater::Parts{
        index_, std::move(*meta), {}, stamper, other_deletes ? other_deletes : deletes, merger, threads_}));
  }
  void stop() {
    if (!updater_) return;
    updater_->kill();
    updater_.reset();
    threads_->shutdown();
  }

  SegmentUpdater& updater() { return *updater_; }
  std::shared_ptr<UpdaterThreads>& threads() { return threads_; }
  void drop_handle() { updater_.reset(); }

  // A segment of `max_doc` documents written to the index, its first
  // `deleted` ones deleted in a delete file of opstamp 0; its cursor is
  // the queue's end. Document d of the n-th segment written holds "s<n>"
  // and "s<n>d<d>".
  SegmentEntry entry(uint32_t max_doc, uint32_t deleted = 0) {
    const int n = written_.fetch_add(1);
    DocTerms docs;
    for (uint32_t d = 0; d < max_doc; ++d)
      docs.push_back({"s" + std::to_string(n), "s" + std::to_string(n) + "d" + std::to_string(d)});
    Result<SegmentMeta> meta = write_term_segment(index_, docs);
    SKARVEL_CHECK(meta.ok(), "a segment written");
    if (deleted > 0) {
      BitSet alive = BitSet::with_max_value_and_full(max_doc);
      for (DocId d = 0; d < deleted; ++d) alive.remove(d);
      std::vector<uint8_t> body;
      alive.serialize(body);
      meta = meta->with_delete_meta(deleted, 0);
      Result<BufferedFileWriter> file = index_segment(index_, *meta).open_write(SegmentComponent::Delete);
      SKARVEL_CHECK(file.ok() && file->write_all(body).ok() && file->terminate().ok(), "a delete file written");
    }
    return SegmentEntry(*meta, std::nullopt, queue.cursor());
  }
  // An entry of a segment too large to write, with no file: only for what
  // never opens it.
  SegmentEntry unwritten_entry(uint32_t max_doc) {
    return SegmentEntry(index_inventory(index_).new_segment_meta(SegmentId::generate_random(), max_doc), std::nullopt,
                        queue.cursor());
  }
  // Queues a delete, stamped now, of the documents holding `term`.
  Opstamp delete_term(const std::string& term) {
    const Opstamp opstamp = stamper->fetch_add(1);
    queue.push({opstamp, term_delete(term)});
    return opstamp;
  }

  // meta.json as a reader of the index sees it now.
  IndexMeta saved_meta() {
    SegmentMetaInventory other;
    auto m = load_metas(index_directory(index_), other);
    SKARVEL_CHECK(m.ok(), "meta.json reads back");
    return std::move(*m);
  }
  const std::filesystem::path& root() const { return scratch_.path(); }
  const Index& index() const { return index_; }
  const ManagedDirectory& directory() const { return index_directory(index_); }

 private:
  kavro::ScratchDir scratch_;
  Index index_;
  std::atomic<int> written_{0};

 public:
  Stamper stamper = std::make_shared<std::atomic<Opstamp>>(1);
  DeleteQueue queue;
  std::shared_ptr<DeletesAdvancer> deletes = std::make_shared<SegmentDeletesAdvancer>(index_);
  std::shared_ptr<FakeMerger> merger = std::make_shared<FakeMerger>(index_, deletes);

 private:
  std::shared_ptr<UpdaterThreads> threads_;
  std::optional<SegmentUpdater> updater_;
};

}  // namespace skarvel::test
