// The deletion worker against a model: random inserts, deletions of every
// target kind (filter, picked events, NIP-09, request to vanish), cancels,
// chunks whose commit fails, and reopenings. After every turn the store's
// invariants hold, nothing a queued or finished deletion covers is visible,
// and everything else is; at the end every covered event is gone and
// `pending` holds nothing but its counter.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "deletion/purge/purge.h"
#include "log/log.h"
#include "store/expiry.h"
#include "store/pending_records.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_access.h"
#include "support/store_invariants.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

constexpr int kAuthors = 3;

struct Stored {
  uint64_t seq = 0;
  int author = 0;
  uint16_t kind = 1;
  uint32_t created_at = 0;
  std::string tag;            // "t" value of a note
  int wrapped_for = -1;       // a gift wrap's "p" recipient
  Bytes32 id{};
};

struct Queued {
  uint64_t id = 0;
  std::set<uint64_t> covered;
  bool cancelled = false;
};

class Model {
 public:
  explicit Model(uint64_t seed) : rng_(seed) {
    for (int i = 0; i < kAuthors; ++i) hexes_.push_back(to_hex(authors_[i].pk()));
  }

  void reopen() {
    const std::weak_ptr<Environments> old = store_ ? store_->envs : nullptr;
    purge_.reset();
    store_.reset();
    // The worker's detached threads (planning, reading ahead for a sweep) let
    // go of the old environment as they end. Opened again before that, LMDB
    // would have its lock file open twice in one process, which breaks its
    // locks: a reader then waits forever.
    for (int i = 0; i < 30000 && !old.expired(); ++i) std::this_thread::sleep_for(1ms);
    if (!old.expired()) FAIL() << "the closed store's environment is still held after 30 s";
    store_ = open_test_store(dir_.path());
    // Opening restores what `pending` holds; a reopened worker adopts it.
    must(restore_pending_deletions(*store_));
    if (!store_->deletions().queue())
      StoreTestAccess::set_deletion_queue(*store_, std::make_shared<Pending::StoredDeletionQueue>());
    purge_ = must(Purge::create(*store_, store_, true));
    purge_->set_clock_for_test([this] { return clock_; });
    purge_->set_sweep_threshold_for_test(12);
  }

  void insert_some() {
    std::vector<Bytes> records;
    std::vector<Stored> made;
    const int n = 1 + static_cast<int>(rng_() % 6);
    for (int i = 0; i < n; ++i) {
      Stored s;
      s.author = static_cast<int>(rng_() % kAuthors);
      s.created_at = 1000 + static_cast<uint32_t>(rng_() % 1000);
      TagList tags;
      if (rng_() % 5 == 0) {
        s.kind = 1059;
        s.wrapped_for = static_cast<int>(rng_() % kAuthors);
        tags.push_back({"p", hexes_[s.wrapped_for]});
      } else {
        s.tag = rng_() % 2 ? "x" : "y";
        tags.push_back({"t", s.tag});
      }
      records.push_back(quick_record(hexes_[s.author], s.kind, s.created_at, tags, std::to_string(next_content_++)));
      std::memcpy(s.id.data(), view_of(records.back()).id(), 32);
      made.push_back(s);
    }
    const std::vector<uint64_t> seqs = store_records(*store_, records, 5000);
    for (size_t i = 0; i < made.size(); ++i) {
      made[i].seq = seqs[i];
      events_.push_back(made[i]);
    }
  }

  void queue_one() {
    if (events_.empty()) return;
    const uint64_t watermark = must(current_next_seq(*store_));
    std::set<uint64_t> covered;
    SpecTarget target;
    const int a = static_cast<int>(rng_() % kAuthors);
    switch (rng_() % 4) {
      case 0: {  // a filter: an author's events, or the notes tagged x
        const bool by_author = rng_() % 2;
        const std::string text = by_author ? R"({"authors":[")" + hexes_[a] + R"("]})" : R"({"#t":["x"]})";
        target = must(FilterTarget::parse(text, std::nullopt, store_->settings().indexed_tags));
        for (const Stored& e : events_) {
          if (by_author ? e.author == a : e.tag == "x") covered.insert(e.seq);
        }
        break;
      }
      case 1: {  // picked events
        SeqSet picked;
        for (const Stored& e : events_) {
          if (rng_() % 3 == 0) {
            picked.insert(e.seq);
            covered.insert(e.seq);
          }
        }
        target = SeqsTarget(std::move(picked));
        break;
      }
      case 2: {  // NIP-09: a few ids of anyone's events
        DeletionTarget d;
        d.author = authors_[a].pk();
        d.until = 5000;
        for (int i = 0; i < 4; ++i) {
          const Stored& e = events_[rng_() % events_.size()];
          d.ids.push_back(e.id);
          if (e.author == a || e.wrapped_for == a) covered.insert(e.seq);
        }
        std::sort(d.ids.begin(), d.ids.end());
        d.ids.erase(std::unique(d.ids.begin(), d.ids.end()), d.ids.end());
        target = std::move(d);
        break;
      }
      default: {  // a request to vanish up to some time
        const uint32_t until = 1000 + static_cast<uint32_t>(rng_() % 1000);
        target = VanishTarget{authors_[a].pk(), until};
        for (const Stored& e : events_) {
          if (e.created_at <= until && (e.author == a || e.wrapped_for == a)) covered.insert(e.seq);
        }
      }
    }
    auto w = must(store_->begin_write());
    auto spec = must(Pending::queue(*store_, w, std::move(target), watermark));
    must(w.commit());
    Pending::clear_uncommitted(*store_);
    queued_.push_back(Queued{spec->id, std::move(covered), false});
  }

  void cancel_one() {
    std::vector<Queued*> open;
    for (Queued& q : queued_) {
      if (!q.cancelled) open.push_back(&q);
    }
    if (open.empty()) return;
    Queued& q = *open[rng_() % open.size()];
    if (purge_->cancel(*store_, q.id)) q.cancelled = true;
  }

  void turn(bool failing) {
    clock_ += failing ? 1s : 11s;
    if (rng_() % 8 == 0) clock_ += 61s;  // finished deletions leave the matcher
    if (failing) {
      test::FailAt fail("txn.before_main_commit", {1});
      purge_->turn(*store_, nullptr);
    } else {
      purge_->turn(*store_, nullptr);
    }
    for (const DeletionJob& j : purge_->jobs()) {
      if (std::holds_alternative<std::unique_ptr<SweepState>>(j.state)) swept_.insert(j.spec->id);
    }
    // The writer's forget phase, which follows its turns.
    must(remove_records_turn(*store_));
  }

  // What readers see agrees with the model.
  void check(const char* when) {
    SCOPED_TRACE(when);
    // The sweep under way, if any: the first job past its sweep's start.
    const SeqSet* sweeping = nullptr;
    for (const DeletionJob& j : purge_->jobs()) {
      const auto* s = std::get_if<std::unique_ptr<SweepState>>(&j.state);
      if (s && !(*s)->stage.not_begun()) sweeping = (*s)->seqs.get();
    }
    const auto problems = check_store_invariants_mid_sweep(*store_, sweeping);
    ASSERT_TRUE(problems.empty()) << describe_store_problems(problems);
    std::set<uint64_t> gone, maybe;
    for (const Queued& q : queued_) (q.cancelled ? maybe : gone).insert(q.covered.begin(), q.covered.end());
    auto txn = must(store_->begin_read());
    for (const Stored& e : events_) {
      const bool visible = must(store_->live_record(txn, e.seq)).has_value();
      if (gone.count(e.seq)) {
        ASSERT_FALSE(visible) << "covered: " << e.seq;
      } else if (!maybe.count(e.seq)) {
        ASSERT_TRUE(visible) << "covered by nothing: " << e.seq;
      }
    }
  }

  // Whether a queued deletion is left to carry out. The worker takes queued
  // deletions in at its next turn, so its jobs alone miss one queued since;
  // the matcher holds them all, the finished ones until they are withdrawn.
  bool work_left() const { return store_->deletions().matcher()->size() > purge_->schedule().timed; }

  // Turns until no queued deletion is left; planning threads run meanwhile.
  void drain() {
    for (int i = 0; i < 2000 && work_left(); ++i) {
      turn(false);
      if (i % 20 == 19) std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(work_left());
    ASSERT_TRUE(purge_->jobs().empty());
    check("drained");
    std::set<uint64_t> gone;
    for (const Queued& q : queued_) {
      if (!q.cancelled) gone.insert(q.covered.begin(), q.covered.end());
    }
    auto txn = must(store_->begin_read());
    for (uint64_t seq : gone) {
      ASSERT_FALSE(must(record_by_seq(store_->tables, txn, seq)).has_value()) << "still stored: " << seq;
    }
    auto cursor = must(txn.open_cursor(store_->tables.pending));
    for (auto r = cursor.first(); r && *r; r = cursor.next()) {
      EXPECT_EQ((*r)->key, "next_pending") << "a key left in pending";
    }
  }

  std::mt19937_64& rng() { return rng_; }
  // The deletions that went by sweeping the indexes.
  size_t sweeps() const { return swept_.size(); }

 private:
  ScratchDir dir_;
  std::mt19937_64 rng_;
  Author authors_[kAuthors];
  std::vector<std::string> hexes_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Purge> purge_;
  MonoClock::time_point clock_ = MonoClock::now();
  std::vector<Stored> events_;
  std::vector<Queued> queued_;
  uint64_t next_content_ = 0;
  std::set<uint64_t> swept_;
};

TEST(PurgeModel, RandomDeletionsCancelsFailuresAndReopensLeaveWhatTheModelSays) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Model m(seed);
  m.reopen();
  for (int step = 0; step < 300; ++step) {
    switch (m.rng()() % 10) {
      case 0:
      case 1:
        m.insert_some();
        break;
      case 2:
        m.queue_one();
        break;
      case 3:
        m.cancel_one();
        break;
      case 4:
        m.turn(true);
        break;
      case 5:
        if (m.rng()() % 4 == 0) m.reopen();
        if (testing::Test::HasFatalFailure()) return;
        break;
      default:
        m.turn(false);
    }
    m.check(("step " + std::to_string(step)).c_str());
    if (testing::Test::HasFatalFailure()) return;
  }
  m.drain();
  testing::Test::RecordProperty("sweeps", static_cast<int>(m.sweeps()));
}

// The sweep at its real threshold: 200000 planned events of 210000 stored.
TEST(PurgeSweep, TwoHundredThousandEventsAreSweptAndEverythingElseStays) {
  ScratchDir dir;
  auto store = open_test_store(dir.path(), uint64_t{2} << 30);
  const Author alice, bob;
  SeqSet planned;
  std::vector<uint64_t> others;
  for (int batch = 0; batch < 21; ++batch) {
    std::vector<Bytes> records;
    for (int i = 0; i < 10000; ++i) {
      const Author& who = batch < 20 ? alice : bob;
      records.push_back(quick_record(who.hex(), 1, 1000 + i, {{"t", i % 2 ? "x" : "y"}}, std::to_string(batch * 10000 + i)));
    }
    for (uint64_t s : store_records(*store, records, 50000)) {
      if (batch < 20) {
        planned.insert(s);
      } else {
        others.push_back(s);
      }
    }
  }
  const uint64_t watermark = must(current_next_seq(*store));
  {
    auto w = must(store->begin_write());
    must(Pending::queue(*store, w, SeqsTarget(planned), watermark));
    must(w.commit());
    Pending::clear_uncommitted(*store);
  }
  MonoClock::time_point clock = MonoClock::now();
  auto purge = must(Purge::create(*store, store, true));
  purge->set_clock_for_test([&clock] { return clock; });
  bool swept = false;
  for (int i = 0; i < 100000 && !purge->jobs().empty(); ++i) {
    clock += 1s;
    purge->turn(*store, nullptr);
    if (!purge->jobs().empty() &&
        std::holds_alternative<std::unique_ptr<SweepState>>(purge->jobs().front().state))
      swept = true;
  }
  ASSERT_TRUE(purge->jobs().empty());
  EXPECT_TRUE(swept);
  EXPECT_EQ(purge->removed_total(), 200000u);
  auto txn = must(store->begin_read());
  for (uint64_t s : {planned.max().value(), *planned.take_after(std::nullopt, 1).begin()})
    EXPECT_FALSE(must(record_by_seq(store->tables, txn, s)));
  for (uint64_t s : others) ASSERT_TRUE(must(store->live_record(txn, s))) << s;
  EXPECT_STORE_OK(store);
}

}  // namespace
}  // namespace kavro
