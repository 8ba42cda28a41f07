// The writer thread and its batches against a real store: one answer per
// request on every path, FIFO order across producers, one transaction per
// batch, the one-at-a-time retry on a full map, the live hand-off before the
// commit, the stop sequence, and the after-batch merge.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "base/fail_point.h"
#include "base/text.h"
#include "deletion/filter/filter.h"
#include "store/hooks.h"
#include "support/events.h"
#include "support/eventually.h"
#include "support/file_bytes.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/store_invariants.h"
#include "support/test_store.h"
#include "writer/batch.h"
#include "writer/writer.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

SharedRecord rec(const Author& a, uint64_t created_at, std::string content = "") {
  return std::make_shared<const std::string>(make_record(a, 1, created_at, {}, std::move(content)));
}

bool id_visible(Store& store, const std::string& record) {
  auto txn = must(store.begin_read());
  RecordView v = view_of(record);
  auto got = must(get_with_memtable(txn, store.tables.ids,
                                    std::string_view(reinterpret_cast<const char*>(v.id()), 32)));
  return got.has_value();
}

using test::eventually;

// Whether the thread sleeps (state S): blocked in a wait, since nothing else
// the tests' threads do sleeps.
bool asleep(pid_t tid) {
  const std::string stat = test::read_bytes("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The state follows the name, which is in parentheses and may hold any byte.
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Every answer each write got, by the write's number.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<WriteResult>> got;

  WriteReply reply(int i) {
    return WriteReply([this, i](WriteResult r) {
      std::lock_guard g(mu);
      got[i].push_back(std::move(r));
      cv.notify_all();
    });
  }
  void wait_for(size_t n) {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return got.size() >= n; })) << got.size() << " of " << n;
  }
  // The one answer of write i.
  const WriteResult& one(int i) {
    std::lock_guard g(mu);
    EXPECT_EQ(got[i].size(), 1u) << "write " << i;
    return got[i].front();
  }
};

// A batch of `n` notes, the content of note i `content` and i, answering into
// `answers` under i.
std::pair<std::vector<SharedRecord>, std::vector<WriteJob>> note_batch(const Author& a, int n, Answers& answers,
                                                                       const std::string& content = "note ") {
  std::pair<std::vector<SharedRecord>, std::vector<WriteJob>> out;
  for (int i = 0; i < n; ++i) {
    out.first.push_back(rec(a, 1'700'000'000 + i, content + std::to_string(i)));
    out.second.push_back(WriteJob{std::nullopt, out.first.back(), answers.reply(i)});
  }
  return out;
}

std::string error_text(const WriteResult& r) { return r.ok() ? std::string("ok") : r.error().message(); }
// The writer's own failures carry their kind beside the text.
std::optional<ErrorKind> error_kind(const WriteResult& r) {
  if (r.ok()) return std::nullopt;
  return r.error().kind();
}

// A store for the batch tests, its records written through the records writer
// or in the batch's own transaction.
std::shared_ptr<Store> batch_store(const ScratchDir& dir, bool records_writer) {
  auto store = open_test_store(dir.path());
  if (!records_writer) StoreTestAccess::without_records_writer(*store);
  return store;
}

// Runs body(case, dir, store) for each case, with records written through the
// records writer and without, each in a store of its own; a case's failed
// assertion ends that case.
template <typename Case, typename F>
void for_each_store_case(const std::vector<Case>& cases, F body) {
  for (bool records_writer : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (records_writer ? ", with the records writer" : ""));
      ScratchDir dir;
      auto store = batch_store(dir, records_writer);
      body(c, dir, store);
    }
  }
}

// The records in "bodies", as a reader sees them.
size_t records_in_bodies(Store& store) {
  Txn r = must(store.begin_read());
  auto cursor = must(r.open_cursor(store.tables.events));
  size_t n = 0;
  for (auto e = must(cursor.first()); e; e = must(cursor.next())) ++n;
  return n;
}

// Records every hand-off in order, with whether the batch's first event was
// already visible to a reader at that moment.
struct FakeShards : LiveShards {
  Store* store = nullptr;
  std::vector<std::string>* log = nullptr;
  bool fail = false;
  std::mutex mu;
  std::vector<std::vector<LiveEntry>> calls;
  std::vector<bool> visible_at_handoff;

  void broadcast(std::vector<LiveEntry> entries) override {
    if (fail) throw std::runtime_error("a shard failed");
    std::lock_guard g(mu);
    if (store) visible_at_handoff.push_back(id_visible(*store, *entries.front().record));
    if (log) log->push_back("handoff");
    calls.push_back(std::move(entries));
  }
};

struct FakePending : DeletionQueue {
  std::vector<std::string>* log = nullptr;
  std::vector<uint64_t> watermarks;
  int cleared = 0, withdrawn = 0;
  uint64_t next_id = 7;

  LmdbResult<bool> covers_any(Store&, Txn&, const SpecTarget&, uint64_t) override { return false; }
  LmdbResult<std::shared_ptr<const Spec>> queue(Store&, WriteTxn&, uint64_t watermark, SpecTarget target) override {
    watermarks.push_back(watermark);
    auto spec = std::make_shared<Spec>(Spec{next_id++, watermark, std::move(target)});
    const SeqSet& marker = *std::get<SeqsTarget>(spec->target).seqs;
    if (log) log->push_back("queue " + std::to_string(marker.empty() ? 0 : *marker.max()));
    return std::shared_ptr<const Spec>(spec);
  }
  void clear_uncommitted(Store&) override { ++cleared; }
  void withdraw_uncommitted(Store&) override { ++withdrawn; }
  std::string describe(const Spec& s) const override { return "deletion " + std::to_string(s.id); }
};

struct FakeWorker : DeletionWorker {
  std::vector<std::string>* log = nullptr;
  std::atomic<int> turns{0};
  PurgePacing pace;
  void turn(Store&, const SearchFeed*) override { ++turns; }
  Status cancel(Store&, uint64_t id) override {
    if (log) log->push_back("cancel " + std::to_string(id));
    return {};
  }
  PurgeSchedule schedule() const override { return {}; }
  PurgePacing& pacing() override { return pace; }
};

// While alive, fails the listed passes (counted from 1) of one fail point
// with EIO.
class FailPasses {
 public:
  FailPasses(const char* where, std::set<uint64_t> passes) {
    where_ = where;
    passes_ = std::move(passes);
    hits_ = 0;
    fail_point_hook().store(&hook);
  }
  ~FailPasses() { fail_point_hook().store(nullptr); }
  static uint64_t hits() { return hits_.load(); }

 private:
  static int hook(const char* w) {
    if (std::strcmp(w, where_) != 0) return 0;
    return passes_.count(++hits_) ? EIO : 0;
  }
  static inline const char* where_ = nullptr;
  static inline std::set<uint64_t> passes_;
  static inline std::atomic<uint64_t> hits_{0};
};

WriterContext context_for(std::shared_ptr<Store> store, std::shared_ptr<WriterChannel> rx) {
  WriterContext ctx;
  ctx.store = std::move(store);
  ctx.requests = std::move(rx);
  return ctx;
}

WriterRequest queue_request(uint64_t marker, OneShotReceiver<QueuedSpec>& rx) {
  auto [tx, r] = one_shot<QueuedSpec>();
  rx = std::move(r);
  Spec spec;
  spec.target = SeqsTarget{SeqSet{marker}};
  return WriterRequest{WriterRequest::QueueDeletion{
      std::make_unique<WriterRequest::DeletionBox>(WriterRequest::DeletionBox{std::move(spec), std::move(tx)})}};
}

WriterRequest cancel_request(uint64_t id, OneShotReceiver<Status>& rx) {
  auto [tx, r] = one_shot<Status>();
  rx = std::move(r);
  return WriterRequest{WriterRequest::CancelDeletion{id, std::move(tx)}};
}

// ---- the channel ----

TEST(Channel, ReceivesWithADeadline) {
  auto ch = std::make_shared<Channel<int>>();
  {
    ChannelSender<int> tx(ch);
    auto t0 = std::chrono::steady_clock::now();
    auto r = ch->recv_until(t0 + 20ms);
    EXPECT_EQ(r.status, Channel<int>::RecvStatus::timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
    EXPECT_FALSE(tx.send(1).has_value());
    EXPECT_FALSE(tx.send(2).has_value());
    r = ch->recv_until(std::chrono::steady_clock::now() + 1s);
    ASSERT_EQ(r.status, Channel<int>::RecvStatus::value);
    EXPECT_EQ(*r.value, 1);
  }
  // The last sender went: what was queued still comes first.
  auto r = ch->recv_until(std::chrono::steady_clock::now() + 1s);
  ASSERT_EQ(r.status, Channel<int>::RecvStatus::value);
  EXPECT_EQ(*r.value, 2);
  EXPECT_EQ(ch->poll().status, Channel<int>::RecvStatus::disconnected);
  // A waiting receiver wakes when the channel closes: closed only once the
  // receiver sleeps in its wait, not before it began.
  auto ch2 = std::make_shared<Channel<int>>();
  std::atomic<pid_t> receiver{0};
  std::optional<Channel<int>::RecvStatus> woke;
  std::thread waiting([&] {
    receiver = gettid();
    woke = ch2->recv_until(std::chrono::steady_clock::now() + 30s).status;
  });
  const bool slept = eventually([&] { return receiver != 0 && asleep(receiver); });
  ch2->close();
  waiting.join();
  ASSERT_TRUE(slept) << "the receiver never waited";
  EXPECT_EQ(woke, Channel<int>::RecvStatus::disconnected);
}

TEST(Channel, ClosingHandsBackLaterSendsAndDrainsTheRest) {
  auto ch = std::make_shared<Channel<int>>();
  ChannelSender<int> tx(ch);
  (void)tx.send(1);
  (void)tx.send(2);
  auto left = ch->close_and_drain();
  EXPECT_EQ(std::vector<int>(left.begin(), left.end()), (std::vector<int>{1, 2}));
  auto back = tx.send(3);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, 3);
}

TEST(OneShot, ASenderDroppedUnsentClosesTheReceiver) {
  auto [tx, rx] = one_shot<int>();
  std::thread t([s = std::move(tx)]() mutable { std::this_thread::sleep_for(10ms); });
  t.join();
  EXPECT_FALSE(rx.wait().has_value());
  auto [tx2, rx2] = one_shot<int>();
  EXPECT_TRUE(tx2.send(5));
  EXPECT_EQ(rx2.wait(), 5);
}

// ---- write_batch ----

TEST(WriteBatch, StoresManyEventsInOneTransactionAndAnswersEach) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  Author a;
  FakeShards shards;
  shards.store = store.get();
  auto feed_ch = std::make_shared<SearchChannel>();
  SearchFeed feed(feed_ch);
  Answers answers;
  auto [records, batch] = note_batch(a, 200, answers);
  write_batch(*store, batch, &feed, &shards, false);

  ASSERT_EQ(shards.calls.size(), 1u);
  ASSERT_EQ(shards.calls[0].size(), 200u);
  EXPECT_EQ(shards.visible_at_handoff, std::vector<bool>{false}) << "handed over after the commit";
  for (int i = 0; i < 200; ++i) {
    const WriteResult& r = answers.one(i);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->code, InsertOutcome::stored);
    EXPECT_EQ(r->seq, shards.calls[0][i].seq);
    if (i) {
      EXPECT_EQ(r->seq, shards.calls[0][i - 1].seq + 1);
    }
    EXPECT_EQ(shards.calls[0][i].record, records[i]);
    EXPECT_TRUE(id_visible(*store, *records[i]));
  }
  auto work = feed_ch->try_recv();
  ASSERT_TRUE(work.has_value());
  EXPECT_EQ(work->stored.size(), 200u);
  EXPECT_FALSE(feed_ch->try_recv().has_value());

  // The same events again: duplicates, nothing handed over or fed to search.
  Answers again;
  std::vector<WriteJob> dup;
  for (int i = 0; i < 200; ++i) dup.push_back(WriteJob{std::nullopt, records[i], again.reply(i)});
  write_batch(*store, dup, &feed, &shards, false);
  EXPECT_EQ(shards.calls.size(), 1u);
  EXPECT_FALSE(feed_ch->try_recv().has_value());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(again.one(i)->code, InsertOutcome::duplicate);
}

TEST(WriteBatch, AFullMapRetriesOneEventAtATimeWithAnAnswerEach) {
  for (bool records_writer : {false, true}) {
    SCOPED_TRACE(records_writer ? "with the records writer" : "records in the batch's own transaction");
    ScratchDir dir;
    auto store = open_test_store(dir.path(), uint64_t{1} << 20);
    // With a records writer, records it may have committed early in "bodies"
    // go as the batch fails, making room for the retries.
    if (!records_writer) StoreTestAccess::without_records_writer(*store);
    Author a;
    FakeShards shards;
    Answers answers;
    auto [records, batch] = note_batch(a, 120, answers, std::string(16 * 1024, 'x'));
    write_batch(*store, batch, nullptr, &shards, false);

    int stored = 0, failed = 0;
    for (int i = 0; i < 120; ++i) {
      const WriteResult& r = answers.one(i);
      if (r.ok()) {
        EXPECT_EQ(r->code, InsertOutcome::stored);
        EXPECT_TRUE(id_visible(*store, *records[i])) << i;
        ++stored;
      } else {
        EXPECT_NE(r.error().message().find("MDB_MAP_FULL"), std::string::npos) << r.error().message();
        EXPECT_FALSE(id_visible(*store, *records[i])) << i;
        ++failed;
      }
    }
    EXPECT_GT(stored, 0);
    EXPECT_GT(failed, 0);
    // No event is handed to the live subscriptions twice.
    std::map<const std::string*, int> handed;
    for (const auto& call : shards.calls)
      for (const auto& e : call) ++handed[e.record.get()];
    for (const auto& [r, n] : handed) EXPECT_EQ(n, 1);
    for (int i = 0; i < 120; ++i) {
      if (answers.one(i).ok()) {
        EXPECT_EQ(handed.count(records[i].get()), 1u) << "stored but never live: " << i;
      }
    }
    EXPECT_STORE_OK(store);
  }
}

// "bodies" commits before "main": a failed commit of "main" leaves the
// batch's records behind, which must go before the retries store anything.
TEST(WriteBatch, AFailedCommitIsRetriedOneEventAtATimeAndLeavesNoRecordBehind) {
  struct Case {
    const char* name;
    int events;
    std::set<uint64_t> failing;  // passes of "txn.before_main_commit" that fail
    std::vector<bool> stored;    // what each write is answered
  };
  // The batch's commit is the first pass; the commit that drops the records
  // a failed commit left is the next, and the one that makes their space
  // reusable the third; then one a retry.
  const std::vector<Case> cases = {
      {"a batch of one fails", 1, {1}, {false}},
      {"the batch's commit fails", 5, {1}, {true, true, true, true, true}},
      {"the batch's and the first retry's commits fail", 3, {1, 4}, {false, true, true}},
      {"a retry in the middle fails", 4, {1, 5}, {true, false, true, true}},
      {"dropping the records fails in \"main\" too", 3, {1, 2}, {true, true, true}},
  };
  for_each_store_case(cases, [&](const Case& c, const ScratchDir&, std::shared_ptr<Store>& store) {
    Author a;
    FakeShards shards;
    Answers answers;
    auto [records, batch] = note_batch(a, c.events, answers);
    {
      FailPasses fail("txn.before_main_commit", c.failing);
      write_batch(*store, batch, nullptr, &shards, false);
    }
    uint64_t last_seq = 0;
    for (int i = 0; i < c.events; ++i) {
      const WriteResult& r = answers.one(i);
      if (c.stored[i]) {
        ASSERT_TRUE(r.ok()) << i << ": " << error_text(r);
        EXPECT_EQ(r->code, InsertOutcome::stored);
        EXPECT_GT(r->seq, last_seq);
        last_seq = r->seq;
      } else {
        ASSERT_FALSE(r.ok()) << i;
        EXPECT_NE(r.error().message().find("Input/output error"), std::string::npos) << r.error().message();
      }
      EXPECT_EQ(id_visible(*store, *records[i]), c.stored[i]) << i;
    }
    // Handed to the live subscriptions once, before the first commit.
    ASSERT_EQ(shards.calls.size(), 1u);
    EXPECT_EQ(shards.calls[0].size(), static_cast<size_t>(c.events));
    // Even with no event stored after the failure, nothing is left of it.
    EXPECT_STORE_OK(store);
    EXPECT_EQ(records_in_bodies(*store), static_cast<size_t>(std::count(c.stored.begin(), c.stored.end(), true)));
  });
}

// The batch's commit fails, then the commit that drops its records, then the
// first retry's: that event was never stored, so a later batch that names it
// (a deletion of it, the event itself sent again) and a reopening find it
// absent, never a duplicate, and nothing of it is left behind.
TEST(WriteBatch, AnEventWhoseRetryFailedAfterAFailedDropIsNeverTakenAsStored) {
  struct Send {
    bool deletion;  // else the failed event again
    InsertOutcome::Code code;
  };
  struct Case {
    const char* name;
    std::vector<Send> later;  // the batch after the failure
    bool stored_at_end;
  };
  const std::vector<Case> cases = {
      {"sent again twice", {{false, InsertOutcome::stored}, {false, InsertOutcome::duplicate}}, true},
      {"deleted, then sent again", {{true, InsertOutcome::stored}, {false, InsertOutcome::deleted}}, false},
      {"sent again, deleted, sent again",
       {{false, InsertOutcome::stored}, {true, InsertOutcome::stored}, {false, InsertOutcome::duplicate}},
       true},
  };
  for_each_store_case(cases, [&](const Case& c, const ScratchDir& dir, std::shared_ptr<Store>& store) {
    Author a;
    Answers first;
    auto [records, batch] = note_batch(a, 3, first);
    {
      // The batch, the drop of what it left, the first retry.
      FailPasses fail("txn.before_main_commit", {1, 2, 3});
      write_batch(*store, batch, nullptr, nullptr, false);
    }
    ASSERT_FALSE(first.one(0).ok());
    EXPECT_NE(first.one(0).error().message().find("Input/output error"), std::string::npos);
    for (int i = 1; i < 3; ++i) ASSERT_TRUE(first.one(i).ok()) << i << ": " << error_text(first.one(i));
    EXPECT_FALSE(id_visible(*store, *records[0]));

    const RecordView failed = view_of(*records[0]);
    auto deletion = std::make_shared<const std::string>(
        make_record(a, 5, 1'700'000'100, {{"e", to_hex(failed.id(), 32)}}, ""));
    Answers later;
    std::vector<WriteJob> next;
    for (size_t i = 0; i < c.later.size(); ++i)
      next.push_back(WriteJob{std::nullopt, c.later[i].deletion ? deletion : records[0],
                              later.reply(static_cast<int>(i))});
    write_batch(*store, next, nullptr, nullptr, false);
    for (size_t i = 0; i < c.later.size(); ++i) {
      const WriteResult& r = later.one(static_cast<int>(i));
      ASSERT_TRUE(r.ok()) << i << ": " << error_text(r);
      EXPECT_EQ(r->code, c.later[i].code) << i;
    }
    EXPECT_EQ(id_visible(*store, *records[0]), c.stored_at_end);
    EXPECT_STORE_OK(store);

    // The same once the memtable is merged into LMDB, and after reopening.
    must(store->memtable().merge_all(*store->envs, store->tables));
    EXPECT_EQ(id_visible(*store, *records[0]), c.stored_at_end);
    store.reset();
    store = open_test_store(dir.path());
    EXPECT_EQ(id_visible(*store, *records[0]), c.stored_at_end);
    EXPECT_STORE_OK(store);
    // "bodies" holds the records answered stored, no more.
    size_t stored = 2;
    for (const Send& s : c.later) stored += s.code == InsertOutcome::stored;
    EXPECT_EQ(records_in_bodies(*store), stored);
  });
}

TEST(QueueDeletion, QueuesBelowTheNextSeqThroughTheStoresDeletions) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  Spec spec;
  spec.target = SeqsTarget{};
  auto none = queue_deletion(*store, spec);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "deletions can't be queued in this build");

  auto pending = std::make_shared<FakePending>();
  StoreTestAccess::set_deletion_queue(*store, pending);
  auto q = queue_deletion(*store, spec);
  ASSERT_TRUE(q.ok()) << q.error().message();
  EXPECT_EQ((*q)->id, 7u);
  EXPECT_EQ(pending->watermarks, std::vector<uint64_t>{1}) << "nothing stored yet: below 1";
  EXPECT_EQ(pending->cleared, 1);

  Author a;
  Answers answers;
  std::vector<WriteJob> batch;
  for (int i = 0; i < 3; ++i) batch.push_back(WriteJob{std::nullopt, rec(a, 1'700'000'000 + i), answers.reply(i)});
  write_batch(*store, batch, nullptr, nullptr, false);
  EXPECT_EQ(pending->cleared, 2) << "the batch's commit clears what its inserts queued";
  ASSERT_TRUE(queue_deletion(*store, spec).ok());
  EXPECT_EQ(pending->watermarks.back(), 4u);
  EXPECT_EQ(pending->withdrawn, 0);
}

// ---- the writer thread ----

TEST(Writer, RequestsBehindStopAreAnsweredAndLaterSendsFindTheWriterGone) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  auto shards = std::make_shared<FakeShards>();
  auto [writer, rx] = Writer::channel(store);
  WriterContext ctx = context_for(store, rx);
  ctx.shards = shards;
  Author a;
  Answers answers;
  const int64_t gauge = write_queue().load();
  // Every request counts in the queue length a copy beside the relay watches.
  const uint64_t waiting = writer_phases().queued();
  for (int i = 0; i < 3; ++i) writer.send_write(rec(a, 1'700'000'000 + i), answers.reply(i));
  (void)writer.send(WriterRequest{WriterRequest::Stop{}});
  writer.send_write(rec(a, 1'700'000'100), answers.reply(3));
  OneShotReceiver<QueuedSpec> queued;
  OneShotReceiver<Status> cancelled;
  (void)writer.send(queue_request(1, queued));
  (void)writer.send(cancel_request(5, cancelled));
  EXPECT_EQ(write_queue().load(), gauge + 4);
  EXPECT_EQ(writer_phases().queued(), waiting + 7);

  WriterJoin join;
  ASSERT_TRUE(Writer::start(std::move(ctx), join).ok());
  Writer::stop(writer, join);

  answers.wait_for(4);
  for (int i = 0; i < 3; ++i) {
    const WriteResult& r = answers.one(i);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_EQ(r->code, InsertOutcome::stored);
  }
  ASSERT_EQ(shards->calls.size(), 1u) << "the three writes collected with the stop form one batch";
  EXPECT_EQ(shards->calls[0].size(), 3u);
  EXPECT_EQ(error_text(answers.one(3)), kWriterStopped);
  EXPECT_EQ(error_kind(answers.one(3)), ErrorKind::writer_stopped);
  auto q = queued.wait();
  ASSERT_TRUE(q.has_value());
  ASSERT_FALSE(q->ok());
  EXPECT_EQ(q->error().message(), kWriterStopped);
  EXPECT_EQ(q->error().kind(), ErrorKind::writer_stopped);
  auto c = cancelled.wait();
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->ok());
  EXPECT_EQ(c->error().message(), kWriterStopped);
  EXPECT_EQ(c->error().kind(), ErrorKind::writer_stopped);
  EXPECT_EQ(write_queue().load(), gauge);
  EXPECT_EQ(writer_phases().queued(), waiting) << "taken and refused requests both leave the queue";

  writer.send_write(rec(a, 1'700'000'200), answers.reply(4));
  EXPECT_EQ(error_text(answers.one(4)), kWriterGone);
  EXPECT_EQ(error_kind(answers.one(4)), ErrorKind::writer_gone);
  EXPECT_EQ(write_queue().load(), gauge) << "a failed send takes its count back";
  EXPECT_EQ(writer_phases().queued(), waiting);
  EXPECT_EQ(error_text(send_to_writer(writer, rec(a, 1'700'000'300))), kWriterGone);
}

TEST(Writer, WhatTheRankingSidePreparesTravelsWithTheWrite) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  // Each written only before the write is sent or by the writer before it
  // answers, and read after the answer.
  struct Preparing : DerivedData {
    mutable std::thread::id prepared_on;
    std::thread::id inserted_on;
    std::optional<bool> carried;
    bool carried_any = false;
    DerivedPrep prepare(const RecordView&) const override {
      prepared_on = std::this_thread::get_id();
      return DerivedPrep{true};
    }
    LmdbStatus at_insert(Store&, WriteTxn&, uint64_t, const RecordView&, const DerivedPrep* prepared) override {
      inserted_on = std::this_thread::get_id();
      carried_any = prepared != nullptr;
      if (prepared) carried = prepared->zap_request_valid;
      return {};
    }
    LmdbStatus forget(Store&, WriteTxn&, uint64_t, const RecordView&) override { return {}; }
    LmdbStatus prefetch(const Store&, Txn&, const RecordView&) override { return {}; }
    void prefetch_removals(const Store&, const std::vector<uint64_t>&) override {}
  };
  auto derived = std::make_shared<Preparing>();
  StoreTestAccess::set_derived(*store, derived);
  auto [writer, rx] = Writer::channel(store);
  WriterJoin join;
  ASSERT_TRUE(Writer::start(context_for(store, rx), join).ok());
  Author a;
  ASSERT_TRUE(send_to_writer(writer, rec(a, 1'700'000'000)));
  Writer::stop(writer, join);
  EXPECT_EQ(derived->prepared_on, std::this_thread::get_id()) << "prepared by the sending thread";
  EXPECT_NE(derived->inserted_on, std::this_thread::get_id());
  EXPECT_TRUE(derived->carried_any);
  EXPECT_EQ(derived->carried, true);
}

TEST(Writer, AWriterThatFailsAnswersWhatItHeldAndWhatWasQueued) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  struct ThrowingWalk : RankingTurn {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, go = false;
    LmdbResult<bool> step(Store&) override {
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [&] { return go; });
      throw std::runtime_error("the walk broke");
    }
  };
  auto walk = std::make_shared<ThrowingWalk>();
  auto [writer, rx] = Writer::channel(store);
  WriterContext ctx = context_for(store, rx);
  ctx.ranking = walk;
  WriterJoin join;
  ASSERT_TRUE(Writer::start(std::move(ctx), join).ok());
  {
    std::unique_lock l(walk->mu);
    walk->cv.wait(l, [&] { return walk->entered; });
  }
  Author a;
  Answers answers;
  writer.send_write(rec(a, 1'700'000'000), answers.reply(0));
  OneShotReceiver<Status> cancelled;
  (void)writer.send(cancel_request(3, cancelled));
  {
    std::lock_guard l(walk->mu);
    walk->go = true;
  }
  walk->cv.notify_all();
  Writer::stop(writer, join);
  EXPECT_EQ(error_text(answers.one(0)), kWriterStopped);
  auto c = cancelled.wait();
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->error().message(), kWriterStopped);
  writer.send_write(rec(a, 1'700'000'001), answers.reply(1));
  EXPECT_EQ(error_text(answers.one(1)), kWriterGone);

  // Failing in the middle of a batch: the writes it held answer for themselves.
  ScratchDir dir2;
  auto store2 = open_test_store(dir2.path());
  auto shards = std::make_shared<FakeShards>();
  shards->fail = true;
  auto [writer2, rx2] = Writer::channel(store2);
  WriterContext ctx2 = context_for(store2, rx2);
  ctx2.shards = shards;
  Answers held;
  for (int i = 0; i < 3; ++i) writer2.send_write(rec(a, 1'700'000'000 + i), held.reply(i));
  WriterJoin join2;
  ASSERT_TRUE(Writer::start(std::move(ctx2), join2).ok());
  Writer::stop(writer2, join2);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(error_text(held.one(i)), kWriterDropped);
    EXPECT_EQ(error_kind(held.one(i)), ErrorKind::writer_dropped);
  }
}

TEST(Writer, KeepsOrderAcrossProducers) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  auto [writer, rx] = Writer::channel(store);
  WriterJoin join;
  ASSERT_TRUE(Writer::start(context_for(store, rx), join).ok());
  Author a;
  Answers answers;
  std::mutex order_mu;
  std::vector<int> sent_order;
  std::vector<std::thread> producers;
  const Writer& w = writer;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 50; ++i) {
        const int n = p * 50 + i;
        auto r = rec(a, 1'700'000'000 + n);
        std::lock_guard g(order_mu);  // the order of sends is this lock's order
        sent_order.push_back(n);
        w.send_write(r, answers.reply(n));
      }
    });
  }
  for (auto& t : producers) t.join();
  answers.wait_for(200);
  uint64_t last = 0;
  for (int n : sent_order) {
    const WriteResult& r = answers.one(n);
    ASSERT_TRUE(r.ok()) << error_text(r);
    EXPECT_GT(r->seq, last) << "write " << n << " stored out of order";
    last = r->seq;
  }
  Writer::stop(writer, join);
}

TEST(Writer, SetAsideDeletionRequestsFollowTheBatchQueuesFirst) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  std::vector<std::string> log;
  auto pending = std::make_shared<FakePending>();
  pending->log = &log;
  StoreTestAccess::set_deletion_queue(*store, pending);
  auto shards = std::make_shared<FakeShards>();
  shards->log = &log;
  auto worker = std::make_unique<FakeWorker>();
  worker->log = &log;
  auto [writer, rx] = Writer::channel(store);
  WriterContext ctx = context_for(store, rx);
  ctx.shards = shards;
  ctx.purge = std::move(worker);
  Author a;
  Answers answers;
  OneShotReceiver<QueuedSpec> q1, q2;
  OneShotReceiver<Status> c1;
  writer.send_write(rec(a, 1'700'000'000), answers.reply(0));
  (void)writer.send(cancel_request(11, c1));
  (void)writer.send(queue_request(1, q1));
  writer.send_write(rec(a, 1'700'000'001), answers.reply(1));
  (void)writer.send(queue_request(2, q2));
  (void)writer.send(WriterRequest{WriterRequest::Stop{}});
  WriterJoin join;
  ASSERT_TRUE(Writer::start(std::move(ctx), join).ok());
  Writer::stop(writer, join);

  EXPECT_EQ(log, (std::vector<std::string>{"handoff", "queue 1", "queue 2", "cancel 11"}));
  EXPECT_EQ(pending->watermarks, (std::vector<uint64_t>{3, 3})) << "queued after the batch's two events";
  auto r1 = q1.wait();
  ASSERT_TRUE(r1 && r1->ok());
  EXPECT_EQ(r1->value()->id, 7u);
  auto r2 = q2.wait();
  ASSERT_TRUE(r2 && r2->ok());
  EXPECT_EQ(r2->value()->id, 8u);
  auto rc = c1.wait();
  ASSERT_TRUE(rc && rc->ok());
}

// A store whose writer saves a ready deletion filter in `dir`.
std::shared_ptr<Store> store_saving_filter(const ScratchDir& dir) {
  auto store = open_test_store(dir.path());
  StoreTestAccess::set_dir(*store, dir.path().string());
  StoreTestAccess::set_deletion_filter(*store, std::make_shared<DeletionFilter>());
  store->deletions().filter()->set_ready();
  return store;
}

TEST(Writer, EverySenderGoneStopsItWithEverythingMergedAndTheFilterSaved) {
  ScratchDir dir;
  auto store = store_saving_filter(dir);
  WriterJoin join;
  Answers answers;
  {
    auto [writer, rx] = Writer::channel(store);
    ASSERT_TRUE(Writer::start(context_for(store, rx), join).ok());
    Author a;
    for (int i = 0; i < 5; ++i) writer.send_write(rec(a, 1'700'000'000 + i), answers.reply(i));
    answers.wait_for(5);
    EXPECT_GT(store->memtable().newest_layer_keys(), 0u) << "the writes left index changes in memory";
  }  // the last sender goes
  std::thread t = std::move(*join.thread);
  t.join();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(answers.one(i).ok());
  EXPECT_EQ(store->memtable().newest_layer_keys(), 0u);
  EXPECT_FALSE(store->memtable().is_merging());
  DeletionFilter loaded;
  EXPECT_EQ(loaded.load((dir.path() / "deletions.bloom").string()), std::optional<uint64_t>(6))
      << "saved with the next seq as its bound";
}

TEST(Writer, AFilterSaveThreadThatCannotStartIsTriedAgainOnTheNextPass) {
  ScratchDir dir;
  auto store = store_saving_filter(dir);
  const auto file = dir.path() / "deletions.bloom";
  auto [writer, rx] = Writer::channel(store);
  WriterContext ctx = context_for(store, rx);
  ctx.limits.filter_save_every = 0s;  // due on the first pass
  WriterJoin join;
  {
    FailPasses fail("writer.filter_save_spawn", {1});
    ASSERT_TRUE(Writer::start(std::move(ctx), join).ok());
    ASSERT_TRUE(eventually([&] { return FailPasses::hits() >= 2; })) << "never tried again";
    // Writing the whole filter takes seconds under the sanitizers on a busy machine.
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(file); }, 180s)) << "the second try saved nothing";
    DeletionFilter loaded;
    EXPECT_EQ(loaded.load(file.string()), std::optional<uint64_t>(1)) << "saved by the writer's pass";
  }
  // The writer is still there for writes.
  Author a;
  const WriteResult r = send_to_writer(writer, rec(a, 1'700'000'000));
  ASSERT_TRUE(r.ok()) << error_text(r);
  EXPECT_EQ(r->code, InsertOutcome::stored);
  Writer::stop(writer, join);
  ASSERT_TRUE(join.panicked);
  EXPECT_FALSE(join.panicked->load());
}

TEST(Writer, MergesAfterABatchOnceTheNewestLayerReachesTheThreshold) {
  struct Case {
    bool large;
    uint64_t slots;       // threshold without large_merges
    uint64_t large_slots; // with
    bool merged;
  };
  const Case cases[] = {
      {false, 1, 1'000'000'000, true},
      {false, 1'000'000'000, 1, false},
      {true, 1, 1'000'000'000, false},
      {true, 1'000'000'000, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "large " << c.large << " slots " << c.slots);
    ScratchDir dir;
    auto store = open_test_store(dir.path());
    auto [writer, rx] = Writer::channel(store);
    WriterContext ctx = context_for(store, rx);
    StoreTestAccess::set_large_merges(*ctx.store, c.large);
    ctx.limits = WriterLimits{c.slots, c.large_slots};
    Author a;
    Answers answers;
    // All sent before the writer starts: one batch.
    for (int i = 0; i < 20; ++i) writer.send_write(rec(a, 1'700'000'000 + i), answers.reply(i));
    WriterJoin join;
    ASSERT_TRUE(Writer::start(std::move(ctx), join).ok());
    answers.wait_for(20);
    // A request handled on a later pass: the batch's pass has ended by its answer.
    OneShotReceiver<Status> barrier;
    (void)writer.send(cancel_request(1, barrier));
    auto b = barrier.wait();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->error().message(), "deletions can't be cancelled in this build");
    EXPECT_EQ(store->memtable().newest_layer_keys() == 0, c.merged) << store->memtable().newest_layer_keys();
    Writer::stop(writer, join);
  }
}

// Holds the writer in the ranking turn that ends each pass until the next
// batch is queued, so that each batch holds exactly the writes sent for it,
// and notes the open layer's size there, after the pass's merge turns.
class PassGate : public RankingTurn {
 public:
  LmdbResult<bool> step(Store& store) override {
    std::unique_lock l(mu_);
    open_slots_.push_back(store.memtable().newest_layer_keys());
    cv_.notify_all();
    cv_.wait(l, [&] { return go_ || open_; });
    go_ = false;
    return false;
  }
  // Waits for the pass after the one released last, then lets it go on.
  void next(size_t passes) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_slots_.size() >= passes; });
    go_ = true;
    cv_.notify_all();
  }
  void wait_passes(size_t passes) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return open_slots_.size() >= passes; });
  }
  void open() {
    std::lock_guard g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::vector<uint64_t> open_slots() {
    std::lock_guard g(mu_);
    return open_slots_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint64_t> open_slots_;
  bool go_ = false, open_ = false;
};

TEST(Writer, SustainedBatchesLargerThanAMergeTurnKeepTheOpenLayerBounded) {
  // Each batch adds more value slots (160 events of 150 tags) than one
  // after-batch merge turn examines (20,000); a merge follows every batch.
  constexpr int kBatches = 16, kEvents = 160, kTags = 150;
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  auto [writer, rx] = Writer::channel(store);
  WriterContext ctx = context_for(store, rx);
  ctx.limits = WriterLimits{1, 1'000'000'000};
  auto gate = std::make_shared<PassGate>();
  ctx.ranking = gate;
  WriterJoin join;
  ASSERT_TRUE(Writer::start(std::move(ctx), join).ok());
  gate->wait_passes(1);
  Author a;
  Answers answers;
  int sent = 0;
  for (int b = 0; b < kBatches; ++b) {
    for (int e = 0; e < kEvents; ++e, ++sent) {
      TagList tags;
      for (int t = 0; t < kTags; ++t) tags.push_back({"t", "w" + std::to_string(sent) + "-" + std::to_string(t)});
      writer.send_write(std::make_shared<const std::string>(make_record(a, 1, 1'700'000'000 + sent, std::move(tags))),
                        answers.reply(sent));
    }
    gate->next(static_cast<size_t>(b) + 1);
    gate->wait_passes(static_cast<size_t>(b) + 2);
  }
  answers.wait_for(static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) ASSERT_TRUE(answers.one(i).ok()) << i;
  // A batch's slots: its tags' and at most 10 more an event (ids, created,
  // authors, kinds and the like). Each batch's slots are merged by the
  // batches that follow it: the open layer never holds more than two batches'.
  static_assert(kEvents * kTags > 20'000, "the batches must outgrow one merge turn");
  const uint64_t per_batch = kEvents * (kTags + 10);
  const std::vector<uint64_t> slots = gate->open_slots();
  ASSERT_EQ(slots.size(), static_cast<size_t>(kBatches) + 1);
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_LE(slots[i], 2 * per_batch) << "after pass " << i;
  gate->open();
  Writer::stop(writer, join);
  EXPECT_EQ(store->memtable().newest_layer_keys(), 0u);
  EXPECT_STORE_OK(store);
}

// ---- the slow-batch report and the deletion worker's schedule ----

TEST(SlowBatch, WarnsAboutSlowWritesAtMostEvery10Seconds) {
  Author a;
  const auto start = MonoClock::now();
  std::vector<SharedRecord> records;
  for (int i = 0; i < 20; ++i)
    records.push_back(std::make_shared<const std::string>(make_record(a, static_cast<uint16_t>(i), 1'700'000'000)));
  // 12 of the 20 writes queued for 2 s before their batch began.
  auto queued_for = [](MonoClock::time_point batch_start) {
    std::vector<MonoClock::time_point> q;
    for (int i = 0; i < 20; ++i) q.push_back(i < 12 ? batch_start - 2s : batch_start);
    return q;
  };
  SlowWrites slow;
  auto line = report_slow_batch(records, queued_for(start), start, PhaseDuration{WriterPhase::merge, 1500ms}, slow,
                                start + 100ms);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            "12 of a batch of 20 writes took 1s or more: queued up to 2.0s, behind its longest phase since the "
            "last batch merge (1.5s), then the batch took 100.0ms; kinds 0, 1, 2, 3, 4, 5, 6, 7; 12 slow writes "
            "since last said");
  EXPECT_EQ(slow.count, 0u);
  // 5 s later: counted, not said.
  EXPECT_FALSE(report_slow_batch(records, queued_for(start + 5s), start + 5s, std::nullopt, slow, start + 5s + 1ms)
                   .has_value());
  EXPECT_EQ(slow.count, 12u);
  auto later = report_slow_batch(records, queued_for(start + 11s), start + 11s, std::nullopt, slow, start + 11s + 1ms);
  ASSERT_TRUE(later.has_value());
  EXPECT_NE(later->find("behind no phase since the last batch"), std::string::npos) << *later;
  EXPECT_NE(later->find("; 24 slow writes since last said"), std::string::npos) << *later;
  EXPECT_EQ(slow.count, 0u);
  // Nothing slow: nothing said, nothing counted.
  std::vector<MonoClock::time_point> fresh(20, start);
  EXPECT_FALSE(report_slow_batch(records, fresh, start, std::nullopt, slow, start + 1ms).has_value());
  EXPECT_EQ(slow.count, 0u);
}

TEST(PurgeSchedule, NextTurnFollowsTheWorkersState) {
  const auto now = MonoClock::now();
  const auto due = now + 5s, chunk = now + 1s;
  struct Case {
    std::optional<MonoClock::time_point> first_due;
    uint64_t timed, jobs, pending;
    bool waiting;
    std::optional<MonoClock::time_point> want;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0, 0, false, std::nullopt},  // nothing at all
      {due, 1, 0, 1, false, due},                    // only a timed item
      {due, 1, 0, 2, false, chunk},                  // a deletion not yet adopted
      {due, 0, 2, 2, true, now + 20ms},              // every job waits on a planning thread
      {due, 0, 2, 3, true, chunk},                   // more pending than known
      {due, 0, 2, 2, false, chunk},                  // a job has chunks to do
      {now + 1ms, 1, 2, 2, true, now + 1ms},         // an earlier timed item wins
  };
  for (const Case& c : cases) {
    PurgeSchedule s{c.first_due, c.timed, c.jobs, c.waiting, chunk};
    EXPECT_EQ(purge_next_turn_at(s, c.pending, now), c.want) << c.timed << " " << c.jobs << " " << c.pending;
  }
  PurgePacing p{now, now - 100ms, 300ms};
  pace_purge(p);
  EXPECT_EQ(p.next_chunk, now + 200ms);
  pace_purge(p);
  EXPECT_EQ(p.next_chunk, now + 200ms) << "never moved earlier";
}

}  // namespace
}  // namespace kavro
