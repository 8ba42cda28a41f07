// The prepare queue and its threads with real signatures: events made by
// nostr-tools (e2e/gen_events.mjs) and by our own keys, the BIP-340 vectors
// through the batch seam, the wake and take rules of both shapes (gathering
// for a batch verifier, spreading for a serial one) seen through the batch
// counters and a seam that holds each batch, refusals, panics, and the drain
// after close.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "json/json.h"
#include "relay/counters.h"
#include "relay/intake/preparers.h"
#include "relay/intake/preparers_async.h"
#include "runtime/runtime.h"
#include "support/events.h"
#include "support/node_script.h"
#include "support/paths.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// ---- inputs ----

// The events gen_events.mjs marks `want` ("ok", "bad-sig", ...).
std::vector<Event> reference_events(int count, int seed, const std::string& want, std::string& unavailable) {
  const test::ScriptRun run = test::run_e2e_script("gen_events.mjs " + std::to_string(count) + " " +
                                                   std::to_string(seed));
  unavailable = run.unavailable;
  std::vector<Event> out;
  if (!run.unavailable.empty() || run.status != 0) {
    if (unavailable.empty()) unavailable = "node gen_events.mjs failed";
    return out;
  }
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line)) {
    json::Reader reader(line);
    std::string scratch;
    std::string_view key;
    if (!reader.begin_object() || !*reader.next_key(key, scratch) || key != "expect") continue;
    const std::string expect(*reader.read_string(scratch));
    if (expect != want || !*reader.next_key(key, scratch) || key != "event") continue;
    auto e = Event::deserialize(reader);
    if (e) out.push_back(std::move(e).value());
  }
  return out;
}

#define REFERENCE_EVENTS(var, count, seed, want)          \
  std::string var##_why;                                  \
  std::vector<Event> var = reference_events(count, seed, want, var##_why); \
  do {                                                    \
    test::ScriptRun r_;                                   \
    r_.unavailable = var##_why;                           \
    KAVRO_REQUIRE_SCRIPT_RAN(r_);                         \
  } while (0)

// ---- replies ----

// Every answer, by request number, with the thread that gave it.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<Prepared>> got;
  std::map<int, std::thread::id> by;
  std::vector<int> order;  // request numbers as they were answered
  int released = 0;        // replies released uncalled

  // Waits up to 60 s for `n` answers in all.
  bool wait_for(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return total() >= n; });
  }
  size_t total() const {
    size_t n = 0;
    for (const auto& [i, v] : got) n += v.size();
    return n;
  }
  const Prepared& one(int i) {
    std::lock_guard l(mu);
    EXPECT_EQ(got[i].size(), 1u) << "request " << i;
    return got[i].front();
  }
};

class Recorder final : public PrepareCallback {
 public:
  Recorder(Answers& a, int i) : a_(a), i_(i) {}
  ~Recorder() override {
    if (called_) return;
    std::lock_guard l(a_.mu);
    ++a_.released;
    a_.cv.notify_all();
  }
  void on_prepared(Prepared p) override {
    called_ = true;
    std::lock_guard l(a_.mu);
    a_.got[i_].push_back(std::move(p));
    a_.by[i_] = std::this_thread::get_id();
    a_.order.push_back(i_);
    a_.cv.notify_all();
  }

 private:
  Answers& a_;
  int i_;
  bool called_ = false;
};

// A reply that holds its thread until released.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  std::thread::id by;  // the thread held
  void wait_entered() {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return entered; }));
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

class Holder final : public PrepareCallback {
 public:
  Holder(Latch& l, Answers& a, int i) : latch_(l), rec_(a, i) {}
  void on_prepared(Prepared p) override {
    std::unique_lock l(latch_.mu);
    latch_.entered = true;
    latch_.by = std::this_thread::get_id();
    latch_.cv.notify_all();
    latch_.cv.wait(l, [&] { return latch_.open; });
    l.unlock();
    rec_.on_prepared(std::move(p));
  }

 private:
  Latch& latch_;
  Recorder rec_;
};

struct Counts {
  uint64_t batches, batched, panics;
  static Counts now() {
    return {signature_counters().batches.load(), signature_counters().batched.load(),
            relay_counters().error(ErrorSource::panic).load()};
  }
};

class PreparersTest : public ::testing::Test {
 protected:
  void start(size_t threads, PrepareSeams seams = {}, PrepareRules rules = kDefaultPrepareRules) {
    preparers = std::make_shared<Preparers>(seams, rules);
    auto started = start_preparers(preparers, threads);
    ASSERT_TRUE(started.ok());
    this->threads = std::move(started).value();
  }
  void TearDown() override { stop(); }
  void stop() {
    if (!preparers) return;
    preparers->close();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  std::optional<PrepareRequest> submit(Event e, int i, bool verify = true, bool encode = true) {
    return preparers->submit(PrepareRequest{std::move(e), std::make_unique<Recorder>(answers, i), verify, encode});
  }
  void submit_held(Event e, Latch& latch, int i) {
    ASSERT_FALSE(preparers->submit(PrepareRequest{std::move(e), std::make_unique<Holder>(latch, answers, i)}));
  }
  // Keeps one thread busy with request `i` until `latch` is released.
  void hold_a_thread(Latch& latch, int i) {
    submit_held(make_event(alice, 1, 1'700'000'000), latch, i);
    latch.wait_entered();
  }

  std::shared_ptr<Preparers> preparers;
  std::vector<std::thread> threads;
  Answers answers;
  Author alice;
};

// ---- the batch seam on the BIP-340 vectors ----

std::vector<uint8_t> unhex(std::string_view t) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < t.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(t.substr(i, 2)), nullptr, 16)));
  return out;
}

std::filesystem::path vectors_file() {
  for (const char* rel : {"../shared/testdata", "../../shared/testdata"}) {
    const auto p = std::filesystem::path(test::source_dir()) / rel / "bip340-test-vectors.csv";
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

TEST(SchnorrBatch, AnswersOneOnlyWhenEveryVectorInItPasses) {
  const auto path = vectors_file();
  if (path.empty()) {
    if (test::on_ci()) FAIL() << "bip340-test-vectors.csv not found beside the tree";
    GTEST_SKIP() << "bip340-test-vectors.csv not found beside the tree";
  }
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);  // the header
  std::vector<CheckedEvent> good, bad;
  while (std::getline(f, line)) {
    std::vector<std::string> cols;
    std::stringstream ss(line);
    for (std::string c; std::getline(ss, c, ',');) cols.push_back(c);
    ASSERT_GE(cols.size(), 7u) << line;
    const auto pk = unhex(cols[2]), msg = unhex(cols[4]), sig = unhex(cols[5]);
    if (msg.size() != 32) continue;  // events sign their 32-byte id only
    CheckedEvent item;
    std::copy(pk.begin(), pk.end(), item.pubkey.begin());
    std::copy(msg.begin(), msg.end(), item.id.begin());
    std::copy(sig.begin(), sig.end(), item.sig.begin());
    auto parsed = parse_xonly_pubkey(item.pubkey.data());
    if (!parsed) {
      EXPECT_EQ(cols[6], "FALSE") << "only failing rows have keys off the curve: " << line;
      continue;
    }
    item.parsed_pubkey = *parsed;
    EXPECT_EQ(verify_alone(item), cols[6] == "TRUE") << line;
    (cols[6] == "TRUE" ? good : bad).push_back(item);
  }
  ASSERT_GE(good.size(), 4u);
  ASSERT_GE(bad.size(), 5u);
  EXPECT_EQ(schnorr_verify_batch({}), 1) << "nothing to check passes";
  EXPECT_EQ(schnorr_verify_batch(good), 1);
  for (const CheckedEvent& b : bad) {
    std::vector<CheckedEvent> mixed = good;
    mixed.insert(mixed.begin() + 2, b);
    EXPECT_NE(schnorr_verify_batch(mixed), 1);
  }
}

// ---- wake and take ----

// Gathering (a batch verifier): a lone event on an idle queue, then 128
// pending wake the other thread.
TEST_F(PreparersTest, ThreeHundredSubmittedWhileIdleGatherAsTheRulesSay) {
  REFERENCE_EVENTS(events, 320, 11, "ok");
  ASSERT_GE(events.size(), 300u);
  start(2, {}, PrepareRules::gather());
  const Counts before = Counts::now();
  Latch first, second;

  // The first wakes a thread, which takes it alone (and verifies it alone).
  submit_held(events[0], first, 0);
  first.wait_entered();
  EXPECT_EQ(Counts::now().batches, before.batches + 1);
  EXPECT_EQ(Counts::now().batched, before.batched + 1);

  // With one thread busy the rest gather; at 128 pending the other is woken
  // and takes exactly those.
  submit_held(events[1], second, 1);
  for (int i = 2; i <= 127; ++i) ASSERT_FALSE(submit(events[i], i));
  EXPECT_EQ(preparers->pending(), 127u) << "127 pending wait for the busy thread";
  ASSERT_FALSE(submit(events[128], 128));
  second.wait_entered();
  EXPECT_EQ(Counts::now().batches, before.batches + 2);
  EXPECT_EQ(Counts::now().batched, before.batched + 129);
  EXPECT_EQ(preparers->pending(), 0u);

  // Both busy: the next 171 wait, a wake at 128 finding nobody idle.
  for (int i = 129; i < 300; ++i) ASSERT_FALSE(submit(events[i], i));
  EXPECT_EQ(preparers->pending(), 171u);
  first.release();
  second.release();
  ASSERT_TRUE(answers.wait_for(300));
  EXPECT_EQ(Counts::now().batches, before.batches + 3) << "the first thread back takes all 171 at once";
  EXPECT_EQ(Counts::now().batched, before.batched + 300);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(answers.one(i).kind, Prepared::Kind::encoded) << i;
  // A batch is answered by the thread that took it.
  for (int i = 2; i <= 128; ++i) EXPECT_EQ(answers.by[i], answers.by[1]) << i;
  for (int i = 130; i < 300; ++i) EXPECT_EQ(answers.by[i], answers.by[129]) << i;
}

// Holds each batch of two or more in the verify seam until the test opens it,
// noting its size and thread, so the takes are seen one at a time.
struct Gate {
  struct Entry {
    size_t size;
    std::thread::id by;
    std::array<uint8_t, 32> first;  // the id of the batch's oldest event
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Entry> entered;
  size_t opened = 0;

  void reset() {
    std::lock_guard l(mu);
    entered.clear();
    opened = 0;
  }
  bool wait(const std::function<bool()>& ready) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, ready);
  }
  void open(size_t n) {
    std::lock_guard l(mu);
    opened = std::max(opened, n);
    cv.notify_all();
  }
  size_t entered_items() const {
    size_t n = 0;
    for (const Entry& e : entered) n += e.size;
    return n;
  }
};
Gate gate;

int gated_batch(std::span<const CheckedEvent> items) {
  {
    std::unique_lock l(gate.mu);
    const size_t at = gate.entered.size();
    gate.entered.push_back({items.size(), std::this_thread::get_id(), items.front().id});
    gate.cv.notify_all();
    gate.cv.wait(l, [&] { return gate.opened > at; });
  }
  return schnorr_verify_batch(items);
}

// Opens the gate for good when a test leaves, so that no thread stays held.
struct GateOpener {
  GateOpener() { gate.reset(); }
  ~GateOpener() { gate.open(SIZE_MAX); }
};

// Preparers and their threads, closed and joined however the test leaves
// (the gate opened first): declared after the replies' Answers, they end
// before it.
struct Running {
  GateOpener opener;
  std::shared_ptr<Preparers> preparers;
  std::vector<std::thread> threads;
  Running(PrepareSeams seams, PrepareRules rules) : preparers(std::make_shared<Preparers>(seams, rules)) {}
  void start(size_t n) { threads = must(start_preparers(preparers, n)); }
  void stop() {
    gate.open(SIZE_MAX);
    preparers->close();
    for (std::thread& t : threads) t.join();
    threads.clear();
  }
  ~Running() { stop(); }
};

std::vector<Event> signed_notes(const Author& author, int n) {
  std::vector<Event> out;
  for (int i = 0; i < n; ++i) out.push_back(make_event(author, 1, 1'700'000'000 + i, {}, "n" + std::to_string(i)));
  return out;
}

struct RulesCase {
  const char* name;
  PrepareRules rules;
};

class PreparersRulesTest : public PreparersTest, public ::testing::WithParamInterface<RulesCase> {};

INSTANTIATE_TEST_SUITE_P(Shapes, PreparersRulesTest,
                         ::testing::Values(RulesCase{"gather", PrepareRules::gather()},
                                           RulesCase{"spread", PrepareRules::spreading()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(PreparersRulesTest, ALoneEventOnAnIdleQueueIsTakenAtOnceAndTheNextWaitsForTheBusyThread) {
  start(4, {}, GetParam().rules);
  const Counts before = Counts::now();
  Latch hold;
  hold_a_thread(hold, 0);
  EXPECT_EQ(Counts::now().batches, before.batches + 1);
  EXPECT_EQ(Counts::now().batched, before.batched + 1);
  // One busy, one pending: below both shapes' batch, so no thread takes it.
  ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'001), 1));
  EXPECT_EQ(preparers->pending(), 1u);
  hold.release();
  ASSERT_TRUE(answers.wait_for(2));
  EXPECT_EQ(answers.by[1], answers.by[0]) << "the busy thread came back for it";
}

TEST_P(PreparersRulesTest, AThreadTakesAtMost256AtOnce) {
  start(1, {}, GetParam().rules);
  const Counts before = Counts::now();
  Latch hold;
  hold_a_thread(hold, 0);
  for (int i = 1; i <= 300; ++i)
    ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'000 + i), i, /*verify=*/true, /*encode=*/false));
  hold.release();
  ASSERT_TRUE(answers.wait_for(301));
  EXPECT_EQ(Counts::now().batches, before.batches + 3) << "1, then 256, then 44";
  EXPECT_EQ(Counts::now().batched, before.batched + 301);
}

// 300 queued before any thread looks (a burst faster than a wake-up), every
// batch held in the gate until the test opens it, in the order they entered. The sizes
// follow from the queue alone: spreading, each take is the queue over the
// threads within [16, 256] until a tail smaller than 16 goes to the last
// thread back; gathering, one thread takes 256 and then the rest.
TEST(PreparersBurst, BatchSizesAndThreadsFollowTheRules) {
  struct Case {
    const char* name;
    PrepareRules rules;
    size_t threads;
    size_t held_at_once;  // batches held before the first is let go
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"gather", PrepareRules::gather(), 4, 1, {256, 44}},
      {"spread over 2", PrepareRules::spreading(), 2, 2, {150, 75, 37, 19, 16, 3}},
      {"spread over 4", PrepareRules::spreading(), 4, 4, {75, 56, 42, 31, 24, 18, 16, 16, 16, 6}},
  };
  const Author author;
  const std::vector<Event> events = signed_notes(author, 300);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answers answers;
    PrepareSeams seams;
    seams.verify_batch = gated_batch;
    Running run(seams, c.rules);
    for (int i = 0; i < 300; ++i)
      ASSERT_FALSE(run.preparers->submit(PrepareRequest{events[i], std::make_unique<Recorder>(answers, i)}));
    run.start(c.threads);

    ASSERT_TRUE(gate.wait([&] { return gate.entered.size() >= c.held_at_once; }));
    {
      std::lock_guard l(gate.mu);
      std::set<std::thread::id> held;
      for (const Gate::Entry& e : gate.entered) held.insert(e.by);
      EXPECT_EQ(held.size(), c.held_at_once) << "each held batch is on a thread of its own";
    }
    // Let the held batches go one at a time, the first in first, until all 300
    // went through.
    for (size_t next = 0;; ++next) {
      ASSERT_TRUE(gate.wait([&] { return gate.entered.size() > next || gate.entered_items() >= 300; }));
      {
        std::lock_guard l(gate.mu);
        if (gate.entered.size() <= next) break;
      }
      gate.open(next + 1);
    }
    ASSERT_TRUE(answers.wait_for(300));
    run.stop();

    // Batches enter the gate in any order; their oldest events give the order
    // they were taken in.
    std::map<size_t, Gate::Entry> taken;  // by the number of the oldest event
    for (const Gate::Entry& e : gate.entered) {
      const auto at =
          std::find_if(events.begin(), events.end(), [&](const Event& ev) { return ev.check()->id == e.first; });
      ASSERT_NE(at, events.end());
      taken.emplace(static_cast<size_t>(at - events.begin()), e);
    }
    std::vector<size_t> sizes;
    size_t next_first = 0;
    for (const auto& [first, e] : taken) {
      EXPECT_EQ(first, next_first) << "batches take the oldest first, none skipped";
      sizes.push_back(e.size);
      next_first = first + e.size;
    }
    EXPECT_EQ(sizes, c.sizes);
    // Each batch answered whole, once, by the thread that took it, in its own
    // order.
    std::lock_guard l(answers.mu);
    EXPECT_EQ(answers.total(), 300u);
    EXPECT_EQ(answers.released, 0);
    for (const auto& [first, e] : taken)
      for (size_t i = first; i < first + e.size; ++i) {
        EXPECT_EQ(answers.by[static_cast<int>(i)], e.by) << "request " << i;
        EXPECT_EQ(answers.got[static_cast<int>(i)].size(), 1u) << "request " << i;
      }
    std::map<std::thread::id, std::vector<int>> by_thread;
    for (int i : answers.order) by_thread[answers.by[i]].push_back(i);
    for (const auto& [thread, got] : by_thread)
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "a thread answers its batches in queue order";
  }
}

// Spreading: with one thread busy, more than a small batch pending wakes a
// sleeping one, which takes at least that batch.
TEST_F(PreparersTest, SpreadingWakesAnotherThreadForMoreThanASmallBatch) {
  GateOpener opener;
  PrepareSeams seams;
  seams.verify_batch = gated_batch;
  start(2, seams, PrepareRules::spreading());
  Latch hold;
  hold_a_thread(hold, 100);
  const std::vector<Event> events = signed_notes(alice, 17);
  for (int i = 0; i < 17; ++i) ASSERT_FALSE(submit(events[i], i));
  ASSERT_TRUE(gate.wait([&] { return !gate.entered.empty(); }));
  {
    std::lock_guard l(gate.mu);
    EXPECT_GE(gate.entered[0].size, 16u);
    EXPECT_NE(gate.entered[0].by, hold.by) << "not the busy thread";
  }
  gate.open(SIZE_MAX);
  hold.release();
  ASSERT_TRUE(answers.wait_for(18));
}

Bytes plain_encode(const Event& e) { return Record::encode(e, kNoAnalysis); }

// Many submitters, several threads: every request answered exactly once, by
// either shape; and a close in the middle of it answers every request it
// queued and hands back every later one.
TEST_P(PreparersRulesTest, EveryRequestOfManySubmittersIsAnsweredOnceAndACloseLosesNone) {
  const std::vector<Event> few = signed_notes(alice, 8);
  for (const bool close_early : {false, true}) {
    SCOPED_TRACE(close_early ? "closed while submitting" : "all submitted");
    Answers answers;
    PrepareSeams seams;
    seams.encode = plain_encode;
    Running run(seams, GetParam().rules);
    run.start(4);
    constexpr int kSubmitters = 4, kEach = 1500;
    std::atomic<int> handed_back{0}, queued{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < kSubmitters; ++t)
      submitters.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          const int i = t * kEach + k;
          const Event& e = few[static_cast<size_t>(i) % few.size()];
          auto back = run.preparers->submit(PrepareRequest{e, std::make_unique<Recorder>(answers, i), false, true});
          (back ? handed_back : queued).fetch_add(1);
          if (close_early && t == 0 && k == kEach / 2) run.preparers->close();
        }
      });
    for (std::thread& s : submitters) s.join();
    ASSERT_TRUE(answers.wait_for(static_cast<size_t>(queued.load())));
    run.stop();
    std::lock_guard l(answers.mu);
    EXPECT_EQ(answers.total(), static_cast<size_t>(queued.load()));
    for (const auto& [i, got] : answers.got) EXPECT_EQ(got.size(), 1u) << "request " << i;
    EXPECT_EQ(answers.released, handed_back.load()) << "only the handed-back replies went unanswered";
    EXPECT_EQ(queued.load() + handed_back.load(), kSubmitters * kEach);
    if (!close_early) EXPECT_EQ(handed_back.load(), 0);
    else EXPECT_GT(handed_back.load(), 0);
  }
}

// ---- verification ----

// Records what the batch seam was given and answered.
std::atomic<int> seam_calls{0};
std::atomic<size_t> seam_items{0};
std::atomic<int> seam_answer{-1};
int recording_batch(std::span<const CheckedEvent> items) {
  ++seam_calls;
  seam_items = items.size();
  seam_answer = schnorr_verify_batch(items);
  return seam_answer;
}

TEST_F(PreparersTest, OneBadSignatureAmongFiftyRefusesExactlyThatOne) {
  REFERENCE_EVENTS(good, 80, 12, "ok");
  REFERENCE_EVENTS(bad, 300, 13, "bad-sig");
  ASSERT_GE(good.size(), 50u);
  ASSERT_FALSE(bad.empty());
  PrepareSeams seams;
  seams.verify_batch = recording_batch;
  start(1, seams);
  seam_calls = 0;
  Latch hold;
  submit_held(make_event(alice, 1, 1'700'000'000), hold, 100);
  hold.wait_entered();
  const int bad_at = 23;
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(submit(i == bad_at ? bad[0] : good[i], i));
  hold.release();
  ASSERT_TRUE(answers.wait_for(51));
  EXPECT_EQ(seam_calls.load(), 1) << "one batch of 50 through the seam";
  EXPECT_EQ(seam_items.load(), 50u);
  EXPECT_NE(seam_answer.load(), 1);
  for (int i = 0; i < 50; ++i) {
    const Prepared& p = answers.one(i);
    if (i == bad_at) {
      ASSERT_EQ(p.kind, Prepared::Kind::refused);
      EXPECT_EQ(p.refusal, kBadSignature.text);
    } else {
      ASSERT_EQ(p.kind, Prepared::Kind::encoded) << i << ": " << p.refusal;
      const RecordView v = view_of(*p.record);
      EXPECT_EQ(v.kind(), good[i].kind);
    }
  }
}

TEST_F(PreparersTest, TenEventsOfOneAuthorPassAsOneBatch) {
  PrepareSeams seams;
  seams.verify_batch = recording_batch;
  start(1, seams);
  seam_calls = 0;
  Latch hold;
  submit_held(make_event(alice, 1, 1'700'000'000), hold, 100);
  hold.wait_entered();
  for (int i = 0; i < 10; ++i)
    ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'001 + i, {{"t", "x"}}, "note " + std::to_string(i)), i));
  hold.release();
  ASSERT_TRUE(answers.wait_for(11));
  EXPECT_EQ(seam_calls.load(), 1);
  EXPECT_EQ(seam_items.load(), 10u);
  EXPECT_EQ(seam_answer.load(), 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(answers.one(i).kind, Prepared::Kind::encoded);
}

TEST_F(PreparersTest, ChecksRefuseBeforeVerificationAndTheFlagsChooseTheAnswer) {
  start(1);
  Event good = make_event(alice, 1, 1'700'000'000, {}, "hello");
  Event bad_id = good;
  bad_id.content = "changed after signing";
  Event bad_sig = good;
  bad_sig.sig[10] = bad_sig.sig[10] == '0' ? '1' : '0';
  Event short_id = good;
  short_id.id.pop_back();

  const Counts before = Counts::now();
  ASSERT_FALSE(submit(bad_id, 0));
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_EQ(answers.one(0).refusal, "invalid: event id does not match");
  EXPECT_EQ(Counts::now().batched, before.batched) << "a refused check never enters verification";

  struct Case {
    const Event* event;
    bool verify, encode;
    Prepared::Kind kind;
    const char* refusal;
  };
  const Case cases[] = {
      {&good, true, true, Prepared::Kind::encoded, ""},
      {&good, true, false, Prepared::Kind::verified, ""},
      {&bad_sig, true, true, Prepared::Kind::refused, kBadSignature.text},
      {&short_id, true, true, Prepared::Kind::refused, "invalid: id must be 64 lowercase hex chars"},
      // Verify off: no check at all, whatever the event holds.
      {&bad_sig, false, true, Prepared::Kind::encoded, ""},
      {&bad_id, false, true, Prepared::Kind::encoded, ""},
      {&bad_id, false, false, Prepared::Kind::verified, ""},
  };
  int i = 1;
  for (const Case& c : cases) {
    const Counts at = Counts::now();
    ASSERT_FALSE(submit(*c.event, i, c.verify, c.encode));
    ASSERT_TRUE(answers.wait_for(static_cast<size_t>(i + 1)));
    const Prepared& p = answers.one(i);
    EXPECT_EQ(p.kind, c.kind) << "case " << i;
    EXPECT_EQ(p.refusal, c.refusal) << "case " << i;
    if (p.kind == Prepared::Kind::verified) {
      EXPECT_EQ(p.event, *c.event);
    }
    if (p.kind == Prepared::Kind::encoded) {
      EXPECT_EQ(*p.record, analyze_record(*c.event)) << "case " << i;
    }
    if (!c.verify) {
      EXPECT_EQ(Counts::now().batched, at.batched) << "case " << i;
    }
    ++i;
  }
}

// ---- panics ----

Bytes throwing_encode(const Event& e) {
  if (e.content == "boom") throw std::runtime_error("encoder broke");
  return Record::encode(e, kNoAnalysis);
}
int throwing_batch(std::span<const CheckedEvent>) { throw std::runtime_error("verifier broke"); }

TEST_F(PreparersTest, AnEncodingPanicRefusesOnlyItsEventAndTheThreadGoesOn) {
  PrepareSeams seams;
  seams.encode = throwing_encode;
  start(1, seams);
  const Counts before = Counts::now();
  Latch hold;
  submit_held(make_event(alice, 1, 1'700'000'000), hold, 100);
  hold.wait_entered();
  ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'001, {}, "fine"), 0));
  ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'002, {}, "boom"), 1));
  ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'003, {}, "fine too"), 2));
  hold.release();
  ASSERT_TRUE(answers.wait_for(4));
  EXPECT_EQ(answers.one(0).kind, Prepared::Kind::encoded);
  EXPECT_EQ(answers.one(1).refusal, kStoreFailed);
  EXPECT_EQ(answers.one(2).kind, Prepared::Kind::encoded);
  EXPECT_EQ(Counts::now().panics, before.panics + 1);
  ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'004), 3));
  ASSERT_TRUE(answers.wait_for(5));
  EXPECT_EQ(answers.one(3).kind, Prepared::Kind::encoded) << "the thread carries on";
}

TEST_F(PreparersTest, ACheckingPanicRefusesTheBatchesCheckedRequestsOnly) {
  PrepareSeams seams;
  seams.verify_batch = throwing_batch;
  start(1, seams);
  const Counts before = Counts::now();
  Latch hold;
  submit_held(make_event(alice, 1, 1'700'000'000), hold, 100);
  hold.wait_entered();
  Event bad_id = make_event(alice, 1, 1'700'000'001);
  bad_id.content = "tampered";
  ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'002), 0));
  ASSERT_FALSE(submit(bad_id, 1));
  ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'003), 2, /*verify=*/false));
  ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'004), 3));
  hold.release();
  ASSERT_TRUE(answers.wait_for(5));
  EXPECT_EQ(answers.one(0).refusal, kCheckFailed.text);
  EXPECT_EQ(answers.one(1).refusal, "invalid: event id does not match") << "its own refusal stands";
  EXPECT_EQ(answers.one(2).kind, Prepared::Kind::encoded) << "verify off: not part of the check";
  EXPECT_EQ(answers.one(3).refusal, kCheckFailed.text);
  EXPECT_EQ(Counts::now().panics, before.panics + 1);
}

// ---- closing ----

TEST_F(PreparersTest, AfterCloseSubmitHandsTheRequestBackAndTheQueuedOnesAreAnswered) {
  start(2);
  Latch hold;
  submit_held(make_event(alice, 1, 1'700'000'000), hold, 100);
  hold.wait_entered();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'001 + i), i));
  preparers->close();
  std::optional<PrepareRequest> back = submit(make_event(alice, 1, 1'700'000'100), 50);
  ASSERT_TRUE(back.has_value()) << "refused once closed";
  EXPECT_TRUE(back->reply) << "handed back with its reply, for the caller to answer";
  back.reset();
  hold.release();
  ASSERT_TRUE(answers.wait_for(21));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answers.one(i).kind, Prepared::Kind::encoded);
  for (auto& t : threads) t.join();  // the threads end once drained
  threads.clear();
  EXPECT_EQ(preparers->pending(), 0u);
  std::lock_guard l(answers.mu);
  EXPECT_EQ(answers.released, 1) << "only the refused request's reply went unanswered";
}

TEST(PreparersRelease, RequestsLeftQueuedAreReleasedWithTheirReplies) {
  Answers answers;
  Author a;
  {
    Preparers p;  // no thread ever takes them
    for (int i = 0; i < 5; ++i)
      ASSERT_FALSE(p.submit(PrepareRequest{make_event(a, 1, 1'700'000'000 + i), std::make_unique<Recorder>(answers, i)}));
  }
  EXPECT_EQ(answers.released, 5);
  EXPECT_EQ(answers.total(), 0u);
}

// ---- awaited from a task ----

TEST_F(PreparersTest, TasksAwaitTheirAnswerAndAClosedQueueIsShuttingDown) {
  start(2);
  auto rt = must(Runtime::build());
  auto run = [&](Awaitable<Prepared> a) {
    auto wrap = [](Awaitable<Prepared> a) -> Awaitable<std::optional<Prepared>> { co_return co_await std::move(a); };
    return *asio::co_spawn(make_strand(*rt), wrap(std::move(a)), asio::use_future).get();
  };
  Event good = make_event(alice, 1, 1'700'000'000, {}, "awaited");
  Event bad_sig = good;
  bad_sig.sig[3] = bad_sig.sig[3] == 'f' ? 'e' : 'f';

  Prepared checked = run(check_event(preparers, good));
  ASSERT_EQ(checked.kind, Prepared::Kind::verified);
  EXPECT_EQ(checked.event, good);
  EXPECT_EQ(run(check_event(preparers, bad_sig)).refusal, kBadSignature.text);
  Prepared encoded = run(encode_event(preparers, bad_sig, /*verify=*/false));
  ASSERT_EQ(encoded.kind, Prepared::Kind::encoded) << "encoded unchecked, as the plugin road asks after its check";
  EXPECT_EQ(view_of(*encoded.record).kind(), 1);

  preparers->close();
  Prepared refused = run(encode_event(preparers, good, true));
  EXPECT_EQ(refused.kind, Prepared::Kind::refused);
  EXPECT_EQ(refused.refusal, kShuttingDown);
  rt->shutdown();
}

}  // namespace
}  // namespace kavro
