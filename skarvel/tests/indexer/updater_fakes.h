// Stand-ins for what the segment updater drives but does not own: the
// delete pass, the merge body and the index writer that owns the threads.
// Each can be made to fail, wait and count.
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
#include "skarvel/src/indexer/segment_updater.h"
#include "skarvel/tests/indexer/fakes.h"
#include "support/scratch_dir.h"

namespace skarvel::test {

// Applies the queued ops up to the target: each op for the entry's segment
// adds its count to the deleted documents (capped at max_doc).
class FakeDeletes final : public DeletesAdvancer {
 public:
  std::atomic<int> calls{0};
  // Every advance fails while set.
  std::atomic<bool> fail_all{false};

  Result<void> advance_deletes(SegmentEntry& entry, Opstamp target) override {
    ++calls;
    if (fail_all.load()) return SkarvelError::io(IoErrorKind::Other, "delete file write failed");
    auto* cursor = static_cast<FakeCursor*>(entry.delete_cursor());
    if (cursor == nullptr) return {};
    uint32_t deleted = entry.meta().num_deleted_docs();
    const uint32_t before = deleted;
    while (auto op = cursor->current()) {
      if (op->opstamp > target) break;
      if (op->segment == entry.segment_id()) deleted = std::min(entry.meta().max_doc(), deleted + op->docs);
      cursor->advance();
    }
    if (deleted > before) entry.set_meta(entry.meta().with_delete_meta(deleted, target));
    return {};
  }
};

inline std::string this_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Where the merger was destroyed: the thread that dropped the updater last.
struct DropProbe {
  Mutex mu;
  std::string thread SKARVEL_GUARDED_BY(mu);
};

// A merged segment of the inputs' live documents, with the first input's
// cursor; no file is written.
class FakeMerger final : public SegmentMerger {
 public:
  explicit FakeMerger(SegmentMetaInventory inventory) : inventory_(std::move(inventory)) {}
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
    uint32_t live = 0;
    for (const SegmentEntry& e : inputs) {
      ids.push_back(e.segment_id());
      live += e.meta().num_docs();
    }
    {
      MutexLock lock(mu_);
      calls_.push_back({ids, target});
    }
    gate.pass();
    if (throw_text.load()) throw std::runtime_error("boom");
    if (throw_other.load()) throw 42;
    if (fail.load()) return SkarvelError::io(IoErrorKind::StorageFull, "no space for the merged segment");
    std::unique_ptr<DeleteCursor> cursor = inputs.front().delete_cursor() ? inputs.front().delete_cursor()->clone()
                                                                          : nullptr;
    return std::optional<SegmentEntry>(
        SegmentEntry(inventory_.new_segment_meta(SegmentId::generate_random(), live), std::nullopt, std::move(cursor)));
  }

 private:
  SegmentMetaInventory inventory_;
  Mutex mu_;
  std::vector<Call> calls_ SKARVEL_GUARDED_BY(mu_);
};

// The index writer's part: the index in a scratch folder, the stamper, the
// threads; on destruction it kills the updater, lets go of its handle and
// then stops and joins the threads, as the real writer does.
class FakeWriter {
 public:
  FakeWriter() : index_(*IndexBuilder().schema(Schema()).create_at(scratch_.path().string())) {}
  ~FakeWriter() { stop(); }

  // The updater over the index's meta.json as it stands, with `deletes`
  // or, by default, the writer's FakeDeletes.
  void start(std::shared_ptr<DeletesAdvancer> other_deletes = nullptr) {
    auto threads = UpdaterThreads::start();
    SKARVEL_CHECK(threads.ok(), "updater threads");
    threads_ = *threads;
    auto meta = index_.load_metas();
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

  SegmentEntry entry(uint32_t max_doc, uint32_t deleted = 0) {
    SegmentMeta meta = index_.inventory().new_segment_meta(SegmentId::generate_random(), max_doc);
    if (deleted > 0) meta = meta.with_delete_meta(deleted, 0);
    return SegmentEntry(meta, std::nullopt, std::make_unique<FakeCursor>(queue, 0));
  }
  // meta.json as a reader of the index sees it now.
  IndexMeta saved_meta() {
    SegmentMetaInventory other;
    auto m = load_metas(index_.directory(), other);
    SKARVEL_CHECK(m.ok(), "meta.json reads back");
    return std::move(*m);
  }
  const std::filesystem::path& root() const { return scratch_.path(); }
  const ManagedDirectory& directory() const { return index_.directory(); }

 private:
  kavro::ScratchDir scratch_;
  Index index_;

 public:
  Stamper stamper = std::make_shared<std::atomic<Opstamp>>(1);
  std::shared_ptr<FakeDeleteQueue> queue = std::make_shared<FakeDeleteQueue>();
  std::shared_ptr<FakeDeletes> deletes = std::make_shared<FakeDeletes>();
  std::shared_ptr<FakeMerger> merger = std::make_shared<FakeMerger>(index_.inventory());

 private:
  std::shared_ptr<UpdaterThreads> threads_;
  std::optional<SegmentUpdater> updater_;
};

}  // namespace skarvel::test
