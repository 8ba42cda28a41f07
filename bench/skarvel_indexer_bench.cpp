// Round trips through the segment updater's thread beside their floor, a
// bare std::promise answered by a waiting thread: an added segment (queue,
// register, merge planning, answer) and a commit (the same plus meta.json
// written and synced, and a collection).
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_util.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/segment_updater.h"

namespace skarvel_indexer_bench {

using namespace skarvel;

struct NoDeletes final : DeletesAdvancer {
  Result<void> advance_deletes(SegmentEntry&, Opstamp) override { return {}; }
};
struct NoMerges final : SegmentMerger {
  Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>&, Opstamp) override {
    return std::optional<SegmentEntry>();
  }
};

// An updater over an empty index in a scratch folder, its threads joined
// when it goes.
class Updater {
 public:
  Updater() : index_(*IndexBuilder().schema(Schema()).create_at(kavro::bench::scratch_dir_removed_at_exit())) {
    threads_ = *UpdaterThreads::start();
    updater_.emplace(SegmentUpdater::create(SegmentUpdater::Parts{
        index_, *load_metas(index_), {}, std::make_shared<std::atomic<Opstamp>>(1), std::make_shared<NoDeletes>(),
        std::make_shared<NoMerges>(), threads_}));
  }
  ~Updater() {
    updater_->kill();
    updater_.reset();
    threads_->shutdown();
  }
  SegmentUpdater& get() { return *updater_; }
  SegmentEntry entry(uint32_t max_doc) {
    return SegmentEntry(index_inventory(index_).new_segment_meta(SegmentId::generate_random(), max_doc), std::nullopt,
                        nullptr);
  }

 private:
  Index index_;
  std::shared_ptr<UpdaterThreads> threads_;
  std::optional<SegmentUpdater> updater_;
};

// The same segment each time: the register keeps one entry, so every
// iteration costs the same.
void BM_UpdaterAddSegmentRoundTrip(benchmark::State& state) {
  Updater u;
  const SegmentEntry e = u.entry(100);
  for (auto _ : state) {
    Result<void> r = u.get().schedule_add_segment(e).wait();
    if (!r.ok()) state.SkipWithError("add failed");
  }
}
BENCHMARK(BM_UpdaterAddSegmentRoundTrip)->UseRealTime();

void BM_UpdaterCommitRoundTrip(benchmark::State& state) {
  Updater u;
  Opstamp stamp = 1;
  for (auto _ : state) {
    Result<Opstamp> r = u.get().schedule_commit(++stamp, std::string("{\"last_seq\":1}")).wait();
    if (!r.ok()) state.SkipWithError("commit failed");
  }
}
BENCHMARK(BM_UpdaterCommitRoundTrip)->UseRealTime();

// The floor: a std::promise handed to a thread that waits for work and
// answers it at once.
void BM_BarePromiseRoundTrip(benchmark::State& state) {
  Mutex mu;
  CondVar cv;
  std::promise<int>* mailbox = nullptr;
  bool stop = false;
  std::thread worker([&] {
    for (;;) {
      std::promise<int>* p;
      {
        MutexLock lock(mu);
        cv.wait(mu, [&]() SKARVEL_NO_THREAD_SAFETY_ANALYSIS { return stop || mailbox != nullptr; });
        if (mailbox == nullptr) return;
        p = mailbox;
        mailbox = nullptr;
      }
      p->set_value(1);
    }
  });
  for (auto _ : state) {
    std::promise<int> p;
    std::future<int> f = p.get_future();
    {
      MutexLock lock(mu);
      mailbox = &p;
    }
    cv.notify_one();
    benchmark::DoNotOptimize(f.get());
  }
  {
    MutexLock lock(mu);
    stop = true;
  }
  cv.notify_one();
  worker.join();
}
BENCHMARK(BM_BarePromiseRoundTrip)->UseRealTime();

}  // namespace skarvel_indexer_bench
