// Planning deletions: the plan of each target below its watermark, on stores
// with their changes in the memtable and merged; then the planning threads,
// one per class, whose outcomes are collected without waiting, a panic and a
// failed start among them.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/fail_point.h"
#include "base/text.h"
#include "deletion/purge/planning.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "support/events.h"
#include "support/file_bytes.h"
#include "support/query_oracle.h"
#include "support/seq_members.h"
#include "support/store_fixture.h"

namespace kavro {
namespace {

// Checks which stored events plan_deletion picks for a filter, a vanish request, a NIP-09 deletion
// and a ready-made set, and how Planners runs that planning on background threads. The Planning
// tests store events through the fixture, keep their sequence numbers and compare the plan with a
// hand-written list; two of them merge the memtable and ask again. The PlannersTest cases start
// threads with a store and a Spec, steer them through the process-wide fail point hook that
// PlanPoints installs, and poll collect() for outcomes keyed by the Spec's id. Only one PlanPoints
// may exist at a time, because its state is static.
Bytes32 key_of(const std::string& hex) { return *parse_hex32(hex); }

FilterTarget filter_target(const std::string& json) {
  FilterTarget t;
  t.filter = filter_from_json(json);
  return t;
}

std::shared_ptr<const Spec> spec_of(uint64_t id, uint64_t watermark, SpecTarget target) {
  return std::make_shared<const Spec>(Spec{id, watermark, std::move(target)});
}

class Planning : public StoreTest {
 protected:
  // Stores a batch of one and returns its sequence number. The tests count on a later call getting
  // a higher number, since they use these numbers as watermarks and as ascending expectations.
  uint64_t put_one(const Bytes& record, uint32_t at = unix_now()) { return put({record}, at)[0]; }
  // Moves the memtable's changes into the tables, so the same plan has to come out of the other
  // storage path. It can't be undone within a test, so the unmerged pass must run first.
  void merge() { must(store->memtable().merge_all(*store->envs, store->tables)); }
  std::vector<uint64_t> plan(const Spec& spec) { return members(*must(plan_deletion(*store, spec))); }
  std::vector<uint64_t> plan_filter(const std::string& json, uint64_t watermark) {
    return plan(Spec{1, watermark, filter_target(json)});
  }
};

TEST_F(Planning, AFilterTakesItsMatchesBelowTheWatermarkAndTheVersionsOfACurrentMatch) {
  const uint64_t n1 = put_one(quick_record(alice, 1, 100, {{"t", "keep"}}, "one"));
  const uint64_t v1 = put_one(quick_record(alice, 30023, 100, {{"d", "x"}, {"t", "keep"}}, "v1"));
  const uint64_t v2 = put_one(quick_record(alice, 30023, 200, {{"d", "x"}}, "v2"));
  const uint64_t v3 = put_one(quick_record(alice, 30023, 300, {{"d", "x"}, {"t", "keep"}}, "v3"));
  const uint64_t p1 = put_one(quick_record(bob, 0, 100, {}, "{}"));
  const uint64_t p2 = put_one(quick_record(bob, 0, 200, {{"t", "keep"}}, "{}"));
  const uint64_t n2 = put_one(quick_record(alice, 1, 400, {{"t", "keep"}}, "two"));
  // The watermark is exclusive: one past the newest event puts the whole store below it, while a
  // watermark of n2 leaves n2 itself out.
  const uint64_t end = n2 + 1;
  struct Case {
    const char* name;
    std::string json;
    uint64_t watermark;
    std::vector<uint64_t> want;
  };
  // Each case gives the full plan in ascending order. In the case with watermark p2, bob's current
  // version is p2 and lies outside the plan, yet its address still brings in the older p1.
  const Case cases[] = {
      {"matching nothing", R"({"kinds":[9999]})", end, {}},
      {"a kind without address", R"({"kinds":[1]})", end, {n1, n2}},
      {"below the watermark only", R"({"kinds":[1]})", n2, {n1}},
      // The index names only v3; its address brings v1 (v2 doesn't match).
      {"the current version's matching versions", R"({"#t":["keep"]})", end, {n1, v1, v3, p2, n2}},
      {"a replaceable's versions", fmt::format(R"({{"authors":["{}"],"kinds":[0]}})", bob), end, {p1, p2}},
      {"versions below the watermark", fmt::format(R"({{"authors":["{}"],"kinds":[0]}})", bob), p2, {p1}},
      {"every version of an address", fmt::format(R"({{"authors":["{}"],"kinds":[30023]}})", alice), end,
       {v1, v2, v3}},
      {"a filter matching nothing at all", R"({"kinds":[1],"since":500,"until":400})", end, {}},
  };
  for (bool merged : {false, true}) {
    if (merged) merge();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (merged ? ", merged" : ", in the memtable"));
      EXPECT_EQ(plan_filter(c.json, c.watermark), c.want);
      // A dry run counts what the plan of a deletion queued now would take.
      if (c.watermark == end) {
        // count_filter_plan takes no watermark, so its count is comparable only where the case's
        // watermark covers the whole store.
        EXPECT_EQ(must(count_filter_plan(*store, filter_from_json(c.json))), c.want.size());
      }
    }
  }
}

TEST_F(Planning, AVanishTakesTheAuthorsEventsGiftWrapsAndHistoryUpToUntilBelowTheWatermark) {
  // The limit is inclusive and applies to created_at: the event at 1000 is taken, the one at 1001
  // stays.
  const uint32_t until = 1000;
  // Filled as the events are stored. Numbers kept in named variables instead belong to events that
  // must stay out of the plan.
  std::vector<uint64_t> want;
  want.push_back(put_one(quick_record(alice, 1, until - 1, {}, "note")));
  want.push_back(put_one(quick_record(alice, 1, until, {}, "at until")));
  const uint64_t late = put_one(quick_record(alice, 1, until + 1, {}, "after until"));
  // Alice's own deletion event goes too when she vanishes, whereas a NIP-09 deletion leaves such
  // an event alone.
  want.push_back(put_one(quick_record(alice, 5, 900, {{"e", std::string(64, 'e')}}, "")));
  // Older versions are in history alone; the current one is past until.
  want.push_back(put_one(quick_record(alice, 30023, 800, {{"d", "x"}}, "v1")));
  want.push_back(put_one(quick_record(alice, 30023, 900, {{"d", "x"}}, "v2")));
  // Becomes the address's current version with created_at 1005, so it is kept, while v1 and v2 at
  // 800 and 900 must still be found behind it.
  const uint64_t v3 = put_one(quick_record(alice, 30023, until + 5, {{"d", "x"}}, "v3"));
  // Bob signed this one; it is taken because it is kind 1059 and its p tag names alice. The later
  // events vary one condition each: the date, the kind, the tag or the recipient.
  want.push_back(put_one(quick_record(bob, 1059, 950, {{"p", alice}}, "wrap for alice")));
  const uint64_t late_wrap = put_one(quick_record(bob, 1059, until + 1, {{"p", alice}}, "late wrap"));
  const uint64_t mention = put_one(quick_record(bob, 1, 950, {{"p", alice}}, "a mention is no wrap"));
  const uint64_t others = put_one(quick_record(bob, 1, 950, {}, "bob's own"));
  const uint64_t wrap_for_carol = put_one(quick_record(bob, 1059, 950, {{"p", carol}}, "wrap for carol"));
  // Stored after the request was queued: at or above its watermark.
  const uint64_t watermark = put_one(quick_record(alice, 1, 10, {}, "at the watermark"));
  // With created_at 10 this is well within until, so nothing but the watermark keeps it out.
  const uint64_t after = put_one(quick_record(alice, 1, 10, {}, "stored later"));
  const uint64_t wrap_after = put_one(quick_record(carol, 1059, 10, {{"p", alice}}, "wrap stored later"));
  std::sort(want.begin(), want.end());
  const Spec vanish{1, watermark, VanishTarget{key_of(alice), until}};
  for (bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged" : "in the memtable");
    if (merged) merge();
    // The streamed numbers are those that must be absent, so a failure shows which excluded event
    // slipped into the plan.
    EXPECT_EQ(plan(vanish), want) << late << " " << v3 << " " << late_wrap << " " << mention << " " << others << " "
                                  << wrap_for_carol << " " << after << " " << wrap_after;
  }
  // Nobody's: nothing.
  EXPECT_TRUE(plan(Spec{2, watermark, VanishTarget{key_of(std::string(64, 'f')), until}}).empty());
}

TEST_F(Planning, ANip09DeletionTakesWhatItsAuthorMayDeleteBelowTheWatermark) {
  // Four kinds of claim by id: alice's own note, bob's note, alice's own deletion event, and a
  // wrap by bob addressed to her. Only the first and the last end up in the plan.
  const Bytes mine = quick_record(alice, 1, 100, {}, "mine"), theirs = quick_record(bob, 1, 100, {}, "theirs"),
              own_deletion = quick_record(alice, 5, 100, {{"e", std::string(64, 'e')}}, ""),
              wrap = quick_record(bob, 1059, 100, {{"p", alice}}, "wrap for alice");
  const std::vector<uint64_t> s = put({mine, theirs, own_deletion, wrap});
  const uint64_t v1 = put_one(quick_record(alice, 30023, 100, {{"d", "x"}}, "v1"));
  const uint64_t v2 = put_one(quick_record(alice, 30023, 200, {{"d", "x"}}, "v2"));
  const uint64_t v3 = put_one(quick_record(alice, 30023, 300, {{"d", "x"}}, "v3"));
  const uint64_t later = put_one(quick_record(alice, 1, 100, {}, "stored after the deletion"));
  auto id_of = [](const Bytes& r) {
    Bytes32 id;
    std::copy_n(view_of(r).id(), 32, id.begin());
    return id;
  };
  DeletionTarget t;
  t.author = key_of(alice);
  // Falls between v2 at 200 and v3 at 300, so the address below yields v1 and v2 but not the
  // current version.
  t.until = 250;
  // The last id is rebuilt from the same arguments as the record stored as later. The arguments
  // must stay identical, or the id would match nothing and the watermark would no longer be what
  // excludes that event.
  t.ids = {id_of(mine), id_of(theirs), id_of(own_deletion), id_of(wrap),
           id_of(quick_record(alice, 1, 100, {}, "stored after the deletion"))};
  std::sort(t.ids.begin(), t.ids.end());
  t.addresses = {address_key(key_of(alice).data(), 30023, TagValue::key_from_text("x"))};
  EXPECT_EQ(plan(Spec{1, later, t}), (std::vector<uint64_t>{s[0], s[3], v1, v2})) << v3;
}

TEST_F(Planning, APickedSetIsItsOwnPlan) {
  put({quick_record(alice, 1, 100, {}, "a")});
  // Only one event is stored and the watermark is 2, so 7 and 2^40 would both disappear if the
  // plan were narrowed by either.
  auto picked = std::make_shared<const SeqSet>(SeqSet{1, 7, uint64_t{1} << 40});
  // Taken as it stands: the watermark and the store don't narrow it.
  SharedSeqSet got = must(plan_deletion(*store, Spec{1, 2, SeqsTarget{picked}}));
  EXPECT_EQ(*got, *picked);
  // A null set and a default target both have to give an empty plan, not an error.
  SeqsTarget none;
  none.seqs = nullptr;
  EXPECT_TRUE(must(plan_deletion(*store, Spec{2, 2, none}))->empty());
  EXPECT_TRUE(must(plan_deletion(*store, Spec{3, 2, SeqsTarget{}}))->empty());
}

// ---- planning threads ----

// While installed, the planning threads' points do what the test says: hold
// until released, throw (a panic), or refuse the start.
class PlanPoints {
 public:
  enum class Run { go, hold, panic };
  // Resets the shared state before installing the hook, so threads started afterwards don't see a
  // release or a count left by an earlier instance.
  explicit PlanPoints(Run run, int spawn_error = 0) {
    run_ = run;
    spawn_error_ = spawn_error;
    released_ = false;
    held_ = 0;
    fail_point_hook().store(&hook);
  }
  ~PlanPoints() {
    // Released before the hook is removed: a test that stops early at a failed assertion would
    // otherwise leave its threads waiting forever.
    release();
    fail_point_hook().store(nullptr);
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits up to 10 s for n threads to be held.
  bool wait_held(int n) {
    std::unique_lock lock(mu_);
    // held_ only grows, so this counts threads that have reached the hold since construction,
    // including ones already released.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_ >= n; });
  }

 private:
  // At the spawn point a nonzero return makes the start fail with that errno value; zero lets it
  // proceed. At the run point the hook executes on the planning thread itself, so it can block or
  // throw there.
  static int hook(const char* where) {
    if (std::strcmp(where, "deletion_plan.spawn") == 0) return spawn_error_;
    if (std::strcmp(where, "deletion_plan.run") != 0) return 0;
    if (run_ == Run::panic) throw std::runtime_error("a planning thread panics");
    if (run_ == Run::hold) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      // The predicate also lets through a thread that arrives after release(), which would have
      // missed the notification.
      cv_.wait(lock, [] { return released_; });
    }
    return 0;
  }
  // Static because the hook is a plain function pointer that carries no object. The first two are
  // atomic since the hook reads them without the lock; released_ and held_ are shared between
  // threads under mu_.
  static inline std::atomic<Run> run_{Run::go};
  static inline std::atomic<int> spawn_error_{0};
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline bool released_ = false;
  static inline int held_ = 0;
};

using Outcomes = std::vector<std::pair<uint64_t, Result<SharedSeqSet>>>;

// Collects until n outcomes came, for up to 10 s.
Outcomes collect_n(Planners& p, size_t n) {
  Outcomes all;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (all.size() < n && std::chrono::steady_clock::now() < deadline) {
    // One call may bring several outcomes, and on timeout fewer than n are returned, so callers
    // check the size before indexing.
    for (auto& o : p.collect()) all.push_back(std::move(o));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return all;
}

// Waits up to 10 s for the threads to let go of the deletion they planned.
bool released_by_threads(const std::shared_ptr<const Spec>& spec) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The reference parameter adds no count, so a count of 1 means that only the fixture's own
  // pointer is left.
  while (spec.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return spec.use_count() == 1;
}

using test::thread_names;

class PlannersTest : public Planning {
 protected:
  void SetUp() override {
    notes = put({quick_record(alice, 1, 100, {}, "a"), quick_record(bob, 1, 100, {}, "b")});
    // Distinct ids tell the outcomes apart. The filter's plan is both notes, the vanish's plan is
    // bob's note alone.
    filter = spec_of(7, notes[1] + 1, filter_target(R"({"kinds":[1]})"));
    vanish = spec_of(8, notes[1] + 1, VanishTarget{key_of(bob), 1000});
  }
  // Both classes' threads started and held at their start.
  void start_both(Planners& p, PlanPoints& points) {
    // A failed ASSERT returns only from this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. The points must be in hold mode, or wait_held times out.
    ASSERT_TRUE(p.start(store, filter, kPlanFilters));
    ASSERT_TRUE(p.start(store, vanish, kPlanVanish));
    ASSERT_TRUE(points.wait_held(2));
  }
  std::vector<uint64_t> notes;
  std::shared_ptr<const Spec> filter, vanish;
};

TEST_F(PlannersTest, EachClassRunsOneNamedThreadWhoseOutcomeIsCollectedWithoutWaiting) {
  PlanPoints points(PlanPoints::Run::hold);
  Planners p;
  ASSERT_NO_FATAL_FAILURE(start_both(p, points));
  // Both threads are held here, so neither can exit before it is counted.
  std::vector<std::string> names = thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "deletion-plan"), 2);
  EXPECT_TRUE(p.busy(kPlanFilters));
  EXPECT_TRUE(p.busy(kPlanVanish));
  // A busy class takes no second thread.
  auto again = p.start(store, spec_of(9, 1, FilterTarget{}), kPlanFilters);
  EXPECT_FALSE(again);
  const auto before = std::chrono::steady_clock::now();
  // Nothing can be ready while both threads are held; an empty answer within a second shows that
  // collect() doesn't wait for them.
  EXPECT_TRUE(p.collect().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));

  points.release();
  Outcomes got = collect_n(p, 2);
  ASSERT_EQ(got.size(), 2u);
  // The threads finish in either order, so the outcomes are sorted by id before they are checked.
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(got[0].first, 7u);
  ASSERT_TRUE(got[0].second) << got[0].second.error().message();
  EXPECT_EQ(members(**got[0].second), notes);
  EXPECT_EQ(got[1].first, 8u);
  ASSERT_TRUE(got[1].second) << got[1].second.error().message();
  EXPECT_EQ(members(**got[1].second), std::vector<uint64_t>{notes[1]});
  EXPECT_FALSE(p.busy(kPlanFilters));
  EXPECT_FALSE(p.busy(kPlanVanish));
  EXPECT_TRUE(p.collect().empty());
  EXPECT_TRUE(released_by_threads(filter));
  EXPECT_TRUE(released_by_threads(vanish));
}

TEST_F(PlannersTest, APanickingThreadGivesPlanningPanickedAndFreesItsClass) {
  PlanPoints points(PlanPoints::Run::panic);
  Planners p;
  ASSERT_TRUE(p.start(store, filter, kPlanFilters));
  Outcomes got = collect_n(p, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, 7u);
  ASSERT_FALSE(got[0].second);
  // The exception's own text doesn't become the message; the outcome still carries the id of the
  // deletion that failed.
  EXPECT_EQ(got[0].second.error().message(), "planning panicked");
  EXPECT_FALSE(p.busy(kPlanFilters));
  EXPECT_TRUE(released_by_threads(filter));
}

TEST_F(PlannersTest, AThreadThatCantStartIsAnErrorAndLeavesTheClassFree) {
  Planners p;
  {
    // The points live only in this block while the Planners outlives it, so the retry below uses
    // the same object with the hook removed.
    PlanPoints points(PlanPoints::Run::go, EAGAIN);
    auto st = p.start(store, filter, kPlanFilters);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "couldn't start a deletion-plan thread");
    EXPECT_EQ(st.error().causes().size(), 1u);
    EXPECT_FALSE(p.busy(kPlanFilters));
    EXPECT_TRUE(p.collect().empty());
    // A failed start must not keep a reference to the deletion.
    EXPECT_TRUE(released_by_threads(filter));
  }
  // The next try starts.
  ASSERT_TRUE(p.start(store, filter, kPlanFilters));
  Outcomes got = collect_n(p, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].second);
}

TEST_F(PlannersTest, ADroppedOrAbandonedThreadsPlanIsLost) {
  {
    PlanPoints points(PlanPoints::Run::hold);
    Planners p;
    ASSERT_NO_FATAL_FAILURE(start_both(p, points));
    // Dropping goes by the Spec's id and frees the class at once, although its thread is still
    // held.
    p.drop(filter->id);
    EXPECT_FALSE(p.busy(kPlanFilters));
    EXPECT_TRUE(p.busy(kPlanVanish));
    points.release();
    Outcomes got = collect_n(p, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].first, vanish->id);
    // The dropped thread finished too; its plan went nowhere.
    EXPECT_TRUE(released_by_threads(filter));
    EXPECT_TRUE(p.collect().empty());
  }
  // The list goes while a thread still plans: the thread ends on its own.
  PlanPoints points(PlanPoints::Run::hold);
  auto p = std::make_unique<Planners>();
  ASSERT_TRUE(p->start(store, filter, kPlanFilters));
  ASSERT_TRUE(points.wait_held(1));
  // The thread is still held and is released only on the next line, so a destructor that waited
  // for its threads would hang here.
  p.reset();
  points.release();
  EXPECT_TRUE(released_by_threads(filter));
}

}  // namespace
}  // namespace kavro
