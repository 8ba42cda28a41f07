// The wait a request makes before it reads the store, against a real
// store, the real writer thread and a run time of one worker: commits held
// open and failed at the fail point before "main" commits, the one-at-a-time
// retry, and seqs after a failed commit.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/fail_point.h"
#include "runtime/asio.h"
#include "store/store.h"
#include "store/write_marks.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/store_invariants.h"
#include "support/test_store.h"
#include "writer/wait_for_writes.h"
#include "writer/writer.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

SharedRecord note(const Author& a, uint64_t created_at) {
  return std::make_shared<const std::string>(make_record(a, 1, created_at, {}, "note"));
}

bool id_visible(const Store& store, const std::string& record) {
  auto txn = must(store.begin_read());
  RecordView v = view_of(record);
  auto got = must(get_with_memtable(txn, store.tables.ids,
                                    std::string_view(reinterpret_cast<const char*>(v.id()), 32)));
  return got.has_value();
}

// Holds or fails the batch commits at the fail point before "main" commits.
// A batch commit is one made while the in-flight mark is ahead of the
// published one, which leaves out every other commit of the writer (its
// background turns, dropping a failed batch's records).
class CommitHold {
 public:
  struct Step {
    bool hold = false;  // wait for release() first
    int code = 0;       // then fail with this (0: go on)
  };
  // Steps by batch commit, counted from 1; the others go through.
  CommitHold(const Store& store, std::map<int, Step> plan) {
    std::lock_guard l(mu_);
    store_ = &store;
    plan_ = std::move(plan);
    batch_commits_ = 0;
    held_ = false;
    released_ = false;
    fail_point_hook().store(&hook);
  }
  ~CommitHold() {
    release();
    fail_point_hook().store(nullptr);
  }
  // Whether a commit was held within 30 s.
  bool wait_held() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 30s, [] { return held_; });
  }
  bool held() {
    std::lock_guard l(mu_);
    return held_;
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  static int batch_commits() {
    std::lock_guard l(mu_);
    return batch_commits_;
  }

 private:
  static int hook(const char* where) {
    if (std::strcmp(where, "txn.before_main_commit") != 0) return 0;
    std::unique_lock l(mu_);
    const WriteMarks& m = store_->write_marks();
    if (m.in_flight() <= m.published()) return 0;
    auto it = plan_.find(++batch_commits_);
    if (it == plan_.end()) return 0;
    if (it->second.hold) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [] { return released_; });
      held_ = false;
      released_ = false;
    }
    return it->second.code;
  }
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline const Store* store_ = nullptr;
  static inline std::map<int, Step> plan_;
  static inline int batch_commits_ = 0;
  static inline bool held_ = false;
  static inline bool released_ = false;
};

// Records the seqs handed to the live threads.
struct SeqLog : LiveShards {
  std::mutex mu;
  std::vector<uint64_t> seqs;
  void broadcast(std::vector<LiveEntry> entries) override {
    std::lock_guard l(mu);
    for (const LiveEntry& e : entries) seqs.push_back(e.seq);
  }
  std::vector<uint64_t> taken() {
    std::lock_guard l(mu);
    return seqs;
  }
};

// What a waiter found once its wait returned.
struct Seen {
  uint64_t target = 0;
  uint64_t published = 0;
  bool commit_held = false;
  bool visible = false;
};

class WaitForWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    // One worker: a wait that held it would keep every other task out.
    ::setenv("KAVRO_WORKER_THREADS", "1", 1);
    rt_ = must(Runtime::build());
    store_ = open_test_store(dir_.path());
    shards_ = std::make_shared<SeqLog>();
    auto [writer, rx] = Writer::channel(store_);
    writer_.emplace(std::move(writer));
    rx_ = std::move(rx);
  }
  void TearDown() override {
    if (started_) Writer::stop(*writer_, join_);
    rt_->shutdown();
    EXPECT_STORE_OK(store_);
  }

  void start_writer() {
    WriterContext ctx;
    ctx.store = store_;
    ctx.requests = rx_;
    ctx.shards = shards_;
    ASSERT_TRUE(Writer::start(std::move(ctx), join_).ok());
    started_ = true;
  }

  // The one answer of a write, as a future.
  std::future<WriteResult> write(SharedRecord record) {
    auto p = std::make_shared<std::promise<WriteResult>>();
    auto f = p->get_future();
    writer_->send_write(std::move(record), WriteReply([p](WriteResult r) { p->set_value(std::move(r)); }));
    return f;
  }

  static Awaitable<Seen> wait_and_look(const Store* store, CommitHold* hold, SharedRecord record) {
    Seen s;
    s.target = store->write_marks().in_flight();
    co_await wait_for_writes(*store);
    s.published = store->write_marks().published();
    s.commit_held = hold && hold->held();
    s.visible = record && id_visible(*store, *record);
    co_return s;
  }

  std::future<Seen> start_wait(CommitHold* hold, SharedRecord record) {
    return asio::co_spawn(make_strand(*rt_), wait_and_look(store_.get(), hold, std::move(record)),
                          asio::use_future);
  }

  // Whether a wait registered with the writer's marks within 30 s.
  bool waiting_for_the_writer() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (store_->write_marks().waiting() == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Once `seen`'s wait is registered and still waiting on the held commit:
  // releases the commit and returns what the wait saw, which must be the
  // commit's end (published at or past the wait's target), not the deadline.
  std::optional<Seen> seen_after_release(CommitHold& hold, std::future<Seen>& seen) {
    if (!waiting_for_the_writer()) {
      ADD_FAILURE() << "the wait never registered";
      return std::nullopt;
    }
    EXPECT_EQ(seen.wait_for(0s), std::future_status::timeout) << "returned while the commit was held";
    hold.release();
    if (seen.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the wait never returned";
      return std::nullopt;
    }
    const Seen s = seen.get();
    EXPECT_FALSE(s.commit_held);
    EXPECT_GE(s.published, s.target);
    return s;
  }

  // Whether another task gets the one worker while `busy` is not ready.
  bool worker_free_beside(std::future<Seen>& busy) {
    std::promise<bool> p;
    auto ran = p.get_future();
    asio::post(io_context(*rt_), [&] { p.set_value(busy.wait_for(0s) != std::future_status::ready); });
    return ran.wait_for(30s) == std::future_status::ready && ran.get();
  }

  ScratchDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<SeqLog> shards_;
  std::optional<Writer> writer_;
  std::shared_ptr<WriterChannel> rx_;
  WriterJoin join_;
  bool started_ = false;
};

template <typename T>
bool ready_within(std::future<T>& f, std::chrono::seconds limit = 30s) {
  return f.wait_for(limit) == std::future_status::ready;
}

TEST_F(WaitForWrites, NothingInFlightReturnsAtOnceWithoutTheWriter) {
  auto seen = start_wait(nullptr, nullptr);
  ASSERT_TRUE(ready_within(seen));
  EXPECT_EQ(seen.get().published, 0u);
  EXPECT_EQ(store_->write_marks().waiting(), 0u);
}

TEST_F(WaitForWrites, AWaitStartedWhileACommitIsHeldReturnsOnceItEndsAndSeesTheBatch) {
  start_writer();
  Author a;
  auto r = note(a, 1'700'000'000);
  CommitHold hold(*store_, {{1, {true, 0}}});
  auto answer = write(r);
  ASSERT_TRUE(hold.wait_held());
  const WriteMarks& m = store_->write_marks();
  EXPECT_GT(m.in_flight(), m.published()) << "set before the hand-off and the commit";
  EXPECT_EQ(shards_->taken().size(), 1u) << "handed to the live threads before the commit";

  auto seen = start_wait(&hold, r);
  ASSERT_TRUE(waiting_for_the_writer());
  EXPECT_TRUE(worker_free_beside(seen)) << "the wait holds the only worker";
  const std::optional<Seen> s = seen_after_release(hold, seen);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->visible) << "a snapshot taken after the wait sees the batch";
  ASSERT_TRUE(ready_within(answer));
  const WriteResult w = answer.get();
  ASSERT_TRUE(w.ok()) << w.error().message();
  EXPECT_EQ(s->target, w->seq + 1) << "the in-flight mark is the seq after the batch";
  EXPECT_EQ(store_->write_marks().waiting(), 0u);
}

TEST_F(WaitForWrites, ACommitHeldPastTheDeadlineLetsTheWaitEndWhileItIsStillHeld) {
  start_writer();
  Author a;
  auto r = note(a, 1'700'000'000);
  CommitHold hold(*store_, {{1, {true, 0}}});
  auto answer = write(r);
  ASSERT_TRUE(hold.wait_held());

  auto seen = start_wait(&hold, r);
  ASSERT_TRUE(ready_within(seen));
  const Seen s = seen.get();
  EXPECT_TRUE(s.commit_held);
  EXPECT_LT(s.published, s.target);
  EXPECT_FALSE(s.visible);
  EXPECT_EQ(store_->write_marks().waiting(), 0u) << "the deadline takes the callback back";

  hold.release();
  ASSERT_TRUE(ready_within(answer));
  EXPECT_TRUE(answer.get().ok());
  EXPECT_EQ(store_->write_marks().published(), store_->write_marks().in_flight());
}

TEST_F(WaitForWrites, AFailedCommitStillPublishes) {
  start_writer();
  Author a;
  auto r = note(a, 1'700'000'000);
  CommitHold hold(*store_, {{1, {true, EIO}}});
  auto answer = write(r);
  ASSERT_TRUE(hold.wait_held());
  auto seen = start_wait(&hold, r);
  const std::optional<Seen> s = seen_after_release(hold, seen);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->visible);
  ASSERT_TRUE(ready_within(answer));
  EXPECT_FALSE(answer.get().ok()) << "a batch of one isn't retried";
  EXPECT_EQ(store_->write_marks().published(), store_->write_marks().in_flight());

  // Nothing is in flight any more: the next wait doesn't wait.
  auto next = start_wait(nullptr, nullptr);
  ASSERT_TRUE(ready_within(next));
  EXPECT_EQ(store_->write_marks().waiting(), 0u);
}

TEST_F(WaitForWrites, EachCommitOfTheOneAtATimeRetryPublishes) {
  Author a;
  std::vector<SharedRecord> records;
  std::vector<std::future<WriteResult>> answers;
  // Queued before the writer starts: one batch of three.
  for (int i = 0; i < 3; ++i) {
    records.push_back(note(a, 1'700'000'000 + i));
    answers.push_back(write(records.back()));
  }
  // The batch's commit fails; the first retry's commit is held.
  CommitHold hold(*store_, {{1, {false, EIO}}, {2, {true, 0}}});
  start_writer();
  ASSERT_TRUE(hold.wait_held());
  const WriteMarks& m = store_->write_marks();
  const uint64_t failed_batch_end = shards_->taken().back() + 1;
  EXPECT_GE(m.published(), failed_batch_end) << "the failed batch published";
  EXPECT_GT(m.in_flight(), m.published()) << "the retry set a mark of its own";

  auto seen = start_wait(&hold, records[0]);
  const std::optional<Seen> s = seen_after_release(hold, seen);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->visible);

  std::set<uint64_t> seqs;
  for (auto& f : answers) {
    ASSERT_TRUE(ready_within(f));
    const WriteResult w = f.get();
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_GE(w->seq, failed_batch_end) << "a seq the failed batch handed out came back";
    seqs.insert(w->seq);
  }
  EXPECT_EQ(seqs.size(), 3u);
  EXPECT_EQ(m.in_flight(), *seqs.rbegin() + 1);
  EXPECT_EQ(m.published(), m.in_flight());
  EXPECT_EQ(CommitHold::batch_commits(), 4) << "the failed batch, then one commit for each retry";
}

// The live threads saw the seqs of a commit that then failed; meta
// "next_seq" went back with it, but those seqs are never handed out again,
// so a later event can't be taken for one a REQ's boundary covered.
TEST_F(WaitForWrites, SeqsStayUniqueAfterAFailedCommit) {
  start_writer();
  Author a;
  std::vector<SharedRecord> first = {note(a, 1'700'000'000)};
  uint64_t failed_seq = 0;
  {
    CommitHold hold(*store_, {{1, {false, EIO}}});
    auto answer = write(first[0]);
    ASSERT_TRUE(ready_within(answer));
    EXPECT_FALSE(answer.get().ok());
    ASSERT_EQ(shards_->taken().size(), 1u);
    failed_seq = shards_->taken()[0];
  }
  EXPECT_EQ(must(current_next_seq(*store_)), failed_seq) << "the failed commit took next_seq back";
  EXPECT_EQ(store_->write_marks().published(), failed_seq + 1);

  std::set<uint64_t> stored;
  for (int i = 1; i <= 3; ++i) {
    auto answer = write(note(a, 1'700'000'000 + i));
    ASSERT_TRUE(ready_within(answer));
    const WriteResult w = answer.get();
    ASSERT_TRUE(w.ok()) << w.error().message();
    EXPECT_GT(w->seq, failed_seq);
    stored.insert(w->seq);
  }
  EXPECT_EQ(stored.size(), 3u);
  const std::vector<uint64_t> handed = shards_->taken();
  EXPECT_EQ(std::set<uint64_t>(handed.begin(), handed.end()).size(), handed.size())
      << "a seq went to the live threads twice";
  EXPECT_EQ(store_->write_marks().published(), *stored.rbegin() + 1);
}

}  // namespace
}  // namespace kavro
