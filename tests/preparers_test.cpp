// The prepare queue and its threads with real signatures: events made by
// nostr-tools (e2e/gen_events.mjs) and by our own keys, the BIP-340 vectors
// through the batch seam, the wake and take rules seen through the batch
// counters, refusals, panics, and the drain after close.
#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "json/json.h"
#include "relay/counters.h"
#include "relay/preparers.h"
#include "relay/preparers_async.h"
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
  // A script that could not run and one that exited non-zero both end as a reason in `unavailable`
  // and an empty list, so the caller has one thing to look at.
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
    // The order of the keys matters: "expect" must come first and "event" second. A line shaped
    // otherwise is skipped without a word, which is why the tests assert how many events they got
    // before using them.
    if (!reader.begin_object() || !*reader.next_key(key, scratch) || key != "expect") continue;
    const std::string expect(*reader.read_string(scratch));
    if (expect != want || !*reader.next_key(key, scratch) || key != "event") continue;
    auto e = Event::deserialize(reader);
    // An event that does not deserialize is dropped here too, so the list may be shorter than the
    // number of matching lines.
    if (e) out.push_back(std::move(e).value());
  }
  return out;
}

// The two declarations stand outside the do/while so that `var` stays in scope for the rest of the
// test. The ScriptRun inside is a carrier: it takes only the reason to the macro that judges
// whether the script ran.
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
  // Guards the three fields below, which the preparer threads write while the test waits. An
  // answer and its thread id go in under one hold of the lock, so a test that has waited for the
  // answers finds the ids there as well.
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, std::vector<Prepared>> got;
  std::map<int, std::thread::id> by;
  int released = 0;  // replies released uncalled

  // Waits up to 60 s for `n` answers in all.
  bool wait_for(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] { return total() >= n; });
  }
  // Takes no lock, because wait_for calls it with `mu` already held and a second lock on the same
  // thread would hang. Elsewhere it may be called only once no thread can answer any more.
  size_t total() const {
    size_t n = 0;
    for (const auto& [i, v] : got) n += v.size();
    return n;
  }
  // The reference outlives the lock. Later answers to other requests do not move it, since a map
  // leaves its entries in place; a second answer to the same number could.
  const Prepared& one(int i) {
    std::lock_guard l(mu);
    EXPECT_EQ(got[i].size(), 1u) << "request " << i;
    return got[i].front();
  }
};

// Turns what happens to one reply into an entry in Answers: a call is stored under the request's
// number, and destruction without a call counts as released. Answers must therefore outlive every
// request that holds one of these.
class Recorder final : public PrepareCallback {
 public:
  Recorder(Answers& a, int i) : a_(a), i_(i) {}
  ~Recorder() override {
    if (called_) return;
    // The destructor locks too, so a request must not be destroyed by a thread that already holds
    // the Answers mutex.
    std::lock_guard l(a_.mu);
    ++a_.released;
    a_.cv.notify_all();
  }
  void on_prepared(Prepared p) override {
    called_ = true;
    std::lock_guard l(a_.mu);
    a_.got[i_].push_back(std::move(p));
    a_.by[i_] = std::this_thread::get_id();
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
  void wait_entered() {
    // Waiting on the flag and not on the notification alone makes the order harmless: a thread
    // that entered before this call is seen at once.
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return entered; }));
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// Keeps a preparer thread busy from inside its own reply, so that a test can fill the queue
// meanwhile and know what the next take will find. By the time `entered` is set the request has
// been taken and prepared, so the batch counters already include it.
class Holder final : public PrepareCallback {
 public:
  Holder(Latch& l, Answers& a, int i) : latch_(l), rec_(a, i) {}
  void on_prepared(Prepared p) override {
    std::unique_lock l(latch_.mu);
    latch_.entered = true;
    latch_.cv.notify_all();
    latch_.cv.wait(l, [&] { return latch_.open; });
    // The latch is let go before the answer is recorded, so the two mutexes are never held
    // together. Once a test has seen this answer the thread is done with the latch, which lives in
    // the test's own body.
    l.unlock();
    rec_.on_prepared(std::move(p));
  }

 private:
  Latch& latch_;
  // A member and not a base: a Holder destroyed uncalled still counts as released, through the
  // Recorder's destructor.
  Recorder rec_;
};

// The counters are running totals shared by the tests in this process, so a test takes one reading
// before it acts and compares differences, never absolute values.
struct Counts {
  uint64_t batches, batched, panics;
  static Counts now() {
    return {signature_counters().batches.load(), signature_counters().batched.load(),
            relay_counters().error(ErrorSource::panic).load()};
  }
};

class PreparersTest : public ::testing::Test {
 protected:
  // Called by each test and not by SetUp, since the number of threads and the seams differ from
  // test to test.
  void start(size_t threads, PrepareSeams seams = {}) {
    preparers = std::make_shared<Preparers>(seams);
    auto started = start_preparers(preparers, threads);
    ASSERT_TRUE(started.ok());
    this->threads = std::move(started).value();
  }
  void TearDown() override { stop(); }
  void stop() {
    // Null when a test ended before start(), for instance because its reference events could not
    // be made.
    if (!preparers) return;
    // Closing comes before joining: the threads end only once the queue is closed and drained, so
    // a join without it would wait forever. A test may have closed the queue already, and then
    // this is a second call.
    preparers->close();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Gives back nothing when the request was queued and the request itself when it was refused, so
  // ASSERT_FALSE around a call means "accepted".
  std::optional<PrepareRequest> submit(Event e, int i, bool verify = true, bool encode = true) {
    return preparers->submit(PrepareRequest{std::move(e), std::make_unique<Recorder>(answers, i), verify, encode});
  }
  // Leaves the two flags at their defaults, which ask for both verification and encoding: a held
  // event adds one to the `batched` count and is answered as encoded.
  void submit_held(Event e, Latch& latch, int i) {
    ASSERT_FALSE(preparers->submit(PrepareRequest{std::move(e), std::make_unique<Holder>(latch, answers, i)}));
  }

  std::shared_ptr<Preparers> preparers;
  std::vector<std::thread> threads;
  // Declared after `preparers`, so destroyed before it. The replies refer to this object, which is
  // why stop() has to drain the queue before the fixture goes.
  Answers answers;
  Author alice;
};

// ---- the batch seam on the BIP-340 vectors ----

std::vector<uint8_t> unhex(std::string_view t) {
  std::vector<uint8_t> out;
  // Two digits make a byte, so "0aff" gives 10 and 255. An odd last digit is left out, and an
  // empty text gives no bytes.
  for (size_t i = 0; i + 1 < t.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(t.substr(i, 2)), nullptr, 16)));
  return out;
}

std::filesystem::path vectors_file() {
  // Tried in order, the first that exists wins; an empty path tells the caller that neither does.
  for (const char* rel : {"../shared/testdata", "../../shared/testdata"}) {
    const auto p = std::filesystem::path(test::source_dir()) / rel / "bip340-test-vectors.csv";
    if (std::filesystem::exists(p)) return p;
  }
  return {};
}

TEST(SchnorrBatch, AnswersOneOnlyWhenEveryVectorInItPasses) {
  const auto path = vectors_file();
  if (path.empty()) {
    // On CI a missing file must not pass unnoticed as a skip. FAIL() returns from the test, so the
    // skip below is reached only elsewhere.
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
    // A plain split at commas. An empty last field yields no column ("a,b," gives two), so a row
    // without a comment may have just seven; those used are 2 for the key, 4 the message, 5 the
    // signature and 6 the expected result.
    for (std::string c; std::getline(ss, c, ',');) cols.push_back(c);
    ASSERT_GE(cols.size(), 7u) << line;
    const auto pk = unhex(cols[2]), msg = unhex(cols[4]), sig = unhex(cols[5]);
    if (msg.size() != 32) continue;  // events sign their 32-byte id only
    CheckedEvent item;
    std::copy(pk.begin(), pk.end(), item.pubkey.begin());
    std::copy(msg.begin(), msg.end(), item.id.begin());
    std::copy(sig.begin(), sig.end(), item.sig.begin());
    // A row whose key does not parse leaves the loop here, having no parsed key to put in the
    // item. `good` and `bad` thus hold only events that can be given to the batch check.
    auto parsed = parse_xonly_pubkey(item.pubkey.data());
    if (!parsed) {
      EXPECT_EQ(cols[6], "FALSE") << "only failing rows have keys off the curve: " << line;
      continue;
    }
    item.parsed_pubkey = *parsed;
    // Each vector is first checked alone against its row, so the batch results below are compared
    // with answers already confirmed one by one.
    EXPECT_EQ(verify_alone(item), cols[6] == "TRUE") << line;
    (cols[6] == "TRUE" ? good : bad).push_back(item);
  }
  // Without these floors a file that gave no usable rows would let the loop below pass with
  // nothing tested. The insertion at position 2 also needs at least two good items.
  ASSERT_GE(good.size(), 4u);
  ASSERT_GE(bad.size(), 5u);
  EXPECT_EQ(schnorr_verify_batch({}), 1) << "nothing to check passes";
  EXPECT_EQ(schnorr_verify_batch(good), 1);
  for (const CheckedEvent& b : bad) {
    std::vector<CheckedEvent> mixed = good;
    // The failing item goes between passing ones, not at either end.
    mixed.insert(mixed.begin() + 2, b);
    EXPECT_NE(schnorr_verify_batch(mixed), 1);
  }
}

// ---- wake and take ----

TEST_F(PreparersTest, ThreeHundredSubmittedWhileIdleGatherAsTheRulesSay) {
  REFERENCE_EVENTS(events, 320, 11, "ok");
  ASSERT_GE(events.size(), 300u);
  start(2);
  const Counts before = Counts::now();
  Latch first, second;

  // The first wakes a thread, which takes it alone (and verifies it alone).
  submit_held(events[0], first, 0);
  // The thread must be inside its reply before more is submitted; otherwise it could take some of
  // the following events along with the first, and the counts would vary from run to run.
  first.wait_entered();
  EXPECT_EQ(Counts::now().batches, before.batches + 1);
  EXPECT_EQ(Counts::now().batched, before.batched + 1);

  // With one thread busy the rest gather; at 128 pending the other is woken
  // and takes exactly those.
  submit_held(events[1], second, 1);
  // Requests 1 to 127 make 127 pending, one short of the wake; request 128 below is the 128th. The
  // total after that take is 1 + 128 = 129.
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
  // Only the members of a batch are compared with each other. Which of the two threads took the
  // third batch depends on which came back first, so that is left open.
  for (int i = 130; i < 300; ++i) EXPECT_EQ(answers.by[i], answers.by[129]) << i;
}

TEST_F(PreparersTest, AThreadTakesAtMost256AtOnce) {
  start(1);
  const Counts before = Counts::now();
  Latch hold;
  submit_held(make_event(alice, 1, 1'700'000'000), hold, 0);
  hold.wait_entered();
  // All 300 are queued while the only thread is held. With the held event that makes 301 verified,
  // in takes of 1, 256 and 44.
  for (int i = 1; i <= 300; ++i)
    ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'000 + i), i, /*verify=*/true, /*encode=*/false));
  hold.release();
  ASSERT_TRUE(answers.wait_for(301));
  EXPECT_EQ(Counts::now().batches, before.batches + 3) << "1, then 256, then 44";
  EXPECT_EQ(Counts::now().batched, before.batched + 301);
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
  // Reset before the first submit, since an earlier test may have left a count.
  seam_calls = 0;
  Latch hold;
  submit_held(make_event(alice, 1, 1'700'000'000), hold, 100);
  hold.wait_entered();
  const int bad_at = 23;
  // Request 23 carries the bad signature and good[23] goes unused. The held request is numbered
  // 100 to stay clear of 0 to 49.
  for (int i = 0; i < 50; ++i) ASSERT_FALSE(submit(i == bad_at ? bad[0] : good[i], i));
  hold.release();
  ASSERT_TRUE(answers.wait_for(51));
  // The held event does not count here: an event taken by itself is verified alone and bypasses
  // the seam. The seam gives one answer for all 50, so finding which one is bad must happen
  // outside it, without a second batch call.
  EXPECT_EQ(seam_calls.load(), 1) << "one batch of 50 through the seam";
  EXPECT_EQ(seam_items.load(), 50u);
  EXPECT_NE(seam_answer.load(), 1);
  for (int i = 0; i < 50; ++i) {
    const Prepared& p = answers.one(i);
    if (i == bad_at) {
      ASSERT_EQ(p.kind, Prepared::Kind::refused);
      EXPECT_EQ(p.refusal, kBadSignature);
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
  // Ten different events under one key: a key repeated within a batch must not make it fail.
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
  // The id and signature stay those of the old content, so it is the id check that fails.
  bad_id.content = "changed after signing";
  Event bad_sig = good;
  // One hex digit is swapped for another, so the signature keeps its length and alphabet and gets
  // past the checks of form; only the verification itself can refuse it.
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
      {&bad_sig, true, true, Prepared::Kind::refused, kBadSignature},
      {&short_id, true, true, Prepared::Kind::refused, "invalid: id must be 64 lowercase hex chars"},
      // Verify off: no check at all, whatever the event holds.
      {&bad_sig, false, true, Prepared::Kind::encoded, ""},
      {&bad_id, false, true, Prepared::Kind::encoded, ""},
      {&bad_id, false, false, Prepared::Kind::verified, ""},
  };
  // Request 0 was answered above, so the cases start at 1, and case i is complete when i + 1
  // answers are in. Submitting one at a time lets the counter be compared case by case.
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
      // With no seam set, the record must be byte for byte what analyze_record makes, even for an
      // event whose id or signature is wrong when verification is off.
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
  // Only this content throws, so a test can put one failing event among others in the same batch.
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
  // There is one thread, so an answer to a request submitted after the panic can come only from
  // the thread that met it.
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
  // A second event that needs verification: with request 0 as the only one, it would be verified
  // alone and the throwing seam never reached.
  ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'004), 3));
  hold.release();
  ASSERT_TRUE(answers.wait_for(5));
  EXPECT_EQ(answers.one(0).refusal, kCheckFailed);
  EXPECT_EQ(answers.one(1).refusal, "invalid: event id does not match") << "its own refusal stands";
  EXPECT_EQ(answers.one(2).kind, Prepared::Kind::encoded) << "verify off: not part of the check";
  EXPECT_EQ(answers.one(3).refusal, kCheckFailed);
  // One throw counts as one panic, although it refused two requests.
  EXPECT_EQ(Counts::now().panics, before.panics + 1);
}

// ---- closing ----

TEST_F(PreparersTest, AfterCloseSubmitHandsTheRequestBackAndTheQueuedOnesAreAnswered) {
  start(2);
  Latch hold;
  submit_held(make_event(alice, 1, 1'700'000'000), hold, 100);
  hold.wait_entered();
  // Twenty are fewer than the 128 that wake the idle thread while the other is busy, so they can
  // still be queued when close() comes.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(submit(make_event(alice, 1, 1'700'000'001 + i), i));
  preparers->close();
  std::optional<PrepareRequest> back = submit(make_event(alice, 1, 1'700'000'100), 50);
  ASSERT_TRUE(back.has_value()) << "refused once closed";
  EXPECT_TRUE(back->reply) << "handed back with its reply, for the caller to answer";
  // Destroys the refused request and its Recorder, which counts itself as released. This has to
  // come before `answers.mu` is locked below, as that destructor takes the same mutex.
  back.reset();
  hold.release();
  ASSERT_TRUE(answers.wait_for(21));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answers.one(i).kind, Prepared::Kind::encoded);
  for (auto& t : threads) t.join();  // the threads end once drained
  // Leaves TearDown nothing to join; joining a thread twice would throw.
  threads.clear();
  EXPECT_EQ(preparers->pending(), 0u);
  std::lock_guard l(answers.mu);
  EXPECT_EQ(answers.released, 1) << "only the refused request's reply went unanswered";
}

TEST(PreparersRelease, RequestsLeftQueuedAreReleasedWithTheirReplies) {
  // Declared outside the block so that it outlives the queue: the Recorders write to it while `p`
  // is being destroyed.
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
    // When a coroutine throws, co_spawn still needs a default value of the result type to pass
    // along, and the optional supplies one whatever Prepared allows. The lambda captures nothing,
    // so the coroutine depends only on its own parameter.
    auto wrap = [](Awaitable<Prepared> a) -> Awaitable<std::optional<Prepared>> { co_return co_await std::move(a); };
    // Blocks the test thread until the task has ended on the runtime's threads; get() would
    // rethrow what the task threw.
    return *asio::co_spawn(make_strand(*rt), wrap(std::move(a)), asio::use_future).get();
  };
  Event good = make_event(alice, 1, 1'700'000'000, {}, "awaited");
  Event bad_sig = good;
  bad_sig.sig[3] = bad_sig.sig[3] == 'f' ? 'e' : 'f';

  Prepared checked = run(check_event(preparers, good));
  ASSERT_EQ(checked.kind, Prepared::Kind::verified);
  EXPECT_EQ(checked.event, good);
  EXPECT_EQ(run(check_event(preparers, bad_sig)).refusal, kBadSignature);
  Prepared encoded = run(encode_event(preparers, bad_sig, /*verify=*/false));
  ASSERT_EQ(encoded.kind, Prepared::Kind::encoded) << "encoded unchecked, as the plugin road asks after its check";
  EXPECT_EQ(view_of(*encoded.record).kind(), 1);

  preparers->close();
  // The closed queue hands the request back instead of answering it, so the awaiting side has to
  // turn that into a refusal; if it did not, this call would never return.
  Prepared refused = run(encode_event(preparers, good, true));
  EXPECT_EQ(refused.kind, Prepared::Kind::refused);
  EXPECT_EQ(refused.refusal, kShuttingDown);
  rt->shutdown();
}

}  // namespace
}  // namespace kavro
