// The background steps of the rankings: trust spreading with its ranking
// upkeep, and rank walks that re-apply an author's contributions, over
// tables set up by hand.
#include "rank/weight_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "deletion/pending/seq_set.h"
#include "rank/engagement.h"
#include "store/wot_rebuild.h"
#include "support/events.h"
#include "support/ranking_store.h"
#include "support/scratch_dir.h"
#include "wot/wot.h"

namespace kavro {
namespace {

// Every byte gets the same value, so keys sort by their fill: k(0xA1) comes before k(0xA2). The
// walk tests rely on this when they compare a saved position with a target.
Key32 k(uint8_t fill) {
  Key32 out;
  out.fill(fill);
  return out;
}

// Fixture over a hand-filled store. The directory is declared before the store because members are
// built in that order and destroyed in reverse, so the store goes before its directory does.
class RankWalkTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  RankingStore rs{dir.path()};
  const Key32 author = k(0x50);
  const Key32 other = k(0x60);

  // Commits its own transaction before returning, so a step or read started afterwards finds the
  // row. Don't call it while the test holds another write open.
  void put(Table t, std::string_view key, std::string_view value) {
    WriteTxn w = must(rs.store->begin_write());
    must(w.txn().put(t, key, value));
    must(w.commit());
  }
  // A scored note by `by` at seq, with nothing summed yet.
  void scored(const Key32& target, const Key32& by, uint64_t seq) {
    ScoreRecord r;
    r.seq = seq;
    r.kind = 1;
    r.created_at = 1000;
    r.flags = ScoreRecord::kAuthorPresent;
    r.author = by;
    put(rs.store->tables.scores, bytes_of(target), r.encode());
  }
  // The weight goes into a target once however many replies there are, while the last field scales
  // it: at weight 500, two replies still give replied 500 and the 5 gives zapped 2500.
  void engaged(const Key32& engager, const Key32& target, uint32_t replies = 1) {
    put(rs.store->tables.engagement, engagement_key(engager.data(), target.data()),
        EngagementRecord{1, replies, 0, 5}.encode());
  }
  void queue(const Key32& pubkey) { put(rs.store->tables.rank_queue, bytes_of(pubkey), ""); }
  // Half trust for `author` (full trust at 1024 units).
  void web_of_trust_on(int64_t estimate) {
    // An estimate of 512 out of 1024 units on a scale of 1000 gives weight 500. The node's
    // residual is zero and nothing is put in the trust queue, so the estimate stays put while the
    // walk runs.
    StoreTestAccess::settings(*rs.store).wot = WotParams::from_settings({k(0x01)}, 0.85, uint64_t{1} << 42, 0.01, 10);
    put(rs.store->tables.wot, bytes_of(author), WotNode{estimate, 0, 0}.encode());
  }
  std::optional<std::string> meta_walk() {
    Txn txn = must(rs.store->begin_read());
    auto v = must(txn.get(rs.store->tables.meta, meta_key::rank_walk));
    if (!v) return std::nullopt;
    // Copied into a string because the value read is tied to the transaction, which ends when this
    // function returns.
    return std::string(*v);
  }
};

// The first step returns true because it took the pubkey off the queue, the second false because
// nothing is left to do. The scores must stay byte for byte the same, and no applied weight may be
// recorded.
TEST_F(RankWalkTest, WithoutTheWebOfTrustAQueuedPubkeyOnlyLeavesTheQueue) {
  scored(k(0xA1), other, 7);
  engaged(author, k(0xA1));
  queue(author);
  const auto before = rs.dump(rs.store->tables.scores);
  EXPECT_TRUE(must(ranking_walk_step(*rs.store)));
  EXPECT_FALSE(must(ranking_walk_step(*rs.store)));
  EXPECT_TRUE(rs.dump(rs.store->tables.rank_queue).empty());
  EXPECT_EQ(rs.dump(rs.store->tables.scores), before);
  EXPECT_TRUE(rs.dump(rs.store->tables.applied).empty());
}

// Five entries at a budget of one take five steps, a sixth that ends the walk and a seventh that
// finds no work. Own and unscored targets use up a step like the others, though they receive
// nothing.
TEST_F(RankWalkTest, ABudgetOfOneWalksEveryTargetOnceSkippingOwnAndUnscored) {
  web_of_trust_on(512);  // weight 500
  StoreTestAccess::settings(*rs.store).walk_budget = 1;
  const Key32 targets[] = {k(0xA1), k(0xA2), k(0xA3), k(0xA4), k(0xA5)};
  scored(targets[0], other, 7);
  scored(targets[1], author, 8);  // the author's own: weighs nothing
  // targets[2] has no score record
  scored(targets[3], other, 9);
  scored(targets[4], other, 10);
  for (const Key32& t : targets) engaged(author, t, 2);
  queue(author);

  // One entry a step, each step saving the position, and one more step to finish.
  for (int step = 0; step < 5; ++step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(must(ranking_walk_step(*rs.store)));
    std::optional<std::string> state = meta_walk();
    ASSERT_TRUE(state);
    // Both weights are kept in the saved state, so a step can continue with the same change, here
    // from 0 to 500. The position is the target just handled, not the next one.
    std::optional<RankWalkState> s = RankWalkState::decode(*state);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->old_weight, 0);
    EXPECT_EQ(s->new_weight, 500);
    EXPECT_EQ(s->position, targets[step]);
  }
  EXPECT_TRUE(must(ranking_walk_step(*rs.store)));
  // Finishing removes the saved walk. A state left behind would make later contributions still be
  // split by its position.
  EXPECT_FALSE(meta_walk());
  EXPECT_FALSE(must(ranking_walk_step(*rs.store)));

  for (const Key32& t : {targets[0], targets[3], targets[4]}) {
    std::optional<ScoreRecord> s = rs.score(t);
    EXPECT_EQ(s->engaged, 500);
    EXPECT_EQ(s->replied, 500);
    EXPECT_EQ(s->reacted, 0);
    EXPECT_TRUE(s->zapped == 2500);
  }
  EXPECT_EQ(rs.score(targets[1])->engaged, 0);
  EXPECT_FALSE(rs.score(targets[2]));
  // The new weight is on record as the applied one once the walk has ended, as the starting point
  // for the next change.
  EXPECT_EQ(rs.dump(rs.store->tables.applied),
            (TableRows{{std::string(bytes_of(author)), u64le(500)}}));
}

// The walk adds the difference between new and old weight: 300 + (0 - 300) = 0. A weight of zero
// is kept as no row at all, so the applied table ends up empty.
TEST_F(RankWalkTest, AWalkToWeightZeroDeletesTheAppliedWeight) {
  web_of_trust_on(0);
  // This has to match the 300 already summed in the target below, because the walk takes off
  // exactly what is recorded here.
  put(rs.store->tables.applied, bytes_of(author), u64le(300));
  ScoreRecord r;
  r.seq = 7;
  r.engaged = 300;
  put(rs.store->tables.scores, bytes_of(k(0xA1)), r.encode());
  engaged(author, k(0xA1));
  queue(author);
  rs.drain_walks();
  EXPECT_EQ(rs.score(k(0xA1))->engaged, 0);
  EXPECT_TRUE(rs.dump(rs.store->tables.applied).empty());
}

// Targets up to and including the position already carry the new weight, so they take 500. A
// target beyond it takes the old 100, and the walk adds the other 400 when it gets there; using
// 500 at once would end at 900. A pubkey that is not being walked and has no applied weight gives
// 0.
TEST_F(RankWalkTest, ContributionsDuringAWalkTakeTheWeightOfTheirSideOfThePosition) {
  web_of_trust_on(512);
  put(rs.store->tables.applied, bytes_of(author), u64le(100));
  const RankWalkState s{author, 100, 500, k(0xA5)};
  put(rs.store->tables.meta, meta_key::rank_walk, s.encode());
  Txn txn = must(rs.store->begin_read());
  EXPECT_EQ(must(engager_weight(*rs.store, txn, author, k(0xA5))), 500);
  EXPECT_EQ(must(engager_weight(*rs.store, txn, author, k(0xA1))), 500);
  EXPECT_EQ(must(engager_weight(*rs.store, txn, author, k(0xA6))), 100);
  EXPECT_EQ(must(engager_weight(*rs.store, txn, other, k(0xA6))), 0);
}

// Runs the whole path from inserted events: the seed's follow list gives the friend trust, the
// trust moves the friend's profile entry, and the changed weights are queued and walked.
TEST(RankWalkTrust, TrustStepsMoveProfileEntriesAndQueueChangedWeights) {
  ScratchDir dir;
  Author seed, friend_, stranger;
  const auto wot = WotParams::from_settings({seed.pk()}, 0.85, 1, 0.001, 10000);
  RankingStore rs(dir.path(), wot);
  must(rebuild_wot(*rs.store, wot));
  const uint64_t profile = rs.insert(make_record(friend_, 0, 100));
  rs.insert(make_record(stranger, 0, 100));
  rs.insert(make_record(seed, 3, 100, {{"p", friend_.hex()}}));
  rs.drain_walks();

  Txn txn = must(rs.store->begin_read());
  const std::optional<WotNode> node = must(Wot::read_node(txn, rs.store->tables, friend_.pk().data()));
  ASSERT_TRUE(node);
  // Must hold before the estimate is cast to unsigned for the expected row below.
  ASSERT_GT(node->estimate, 0);
  // One row is expected: the seed has trust but no profile, and the stranger has a profile but no
  // trust.
  EXPECT_EQ(rs.dump(rs.store->tables.ranked),
            (TableRows{{std::string(kProfileRankKey),
                        ProfileRankValue{static_cast<uint64_t>(node->estimate), profile}.encode()}}));
  // Everyone with a weight has it applied, and nobody waits.
  for (const Author* a : {&seed, &friend_}) {
    const int64_t want = must(target_weight(txn, rs.store->tables, wot, a->pk().data()));
    EXPECT_GT(want, 0);
    EXPECT_EQ(must(applied_weight(*rs.store, txn, a->pk().data())), want);
  }
  EXPECT_EQ(must(applied_weight(*rs.store, txn, stranger.pk().data())), 0);
  EXPECT_TRUE(rs.dump(rs.store->tables.rank_queue).empty());
  EXPECT_TRUE(Wot::check_total(txn, rs.store->tables));
}

// A profile replaced while a sweep holds its old version (which the sweep
// removes later): only the current version's trust entry follows the trust,
// so the old one's must not outlive its replacement.
TEST(RankWalkTrust, AProfileReplacedWhileSweptLeavesNoTrustEntryBehind) {
  ScratchDir dir;
  Author seed, x;
  auto wot = WotParams::from_settings({seed.pk()}, 0.5, uint64_t{1} << 52 >> 10, 0.001, 10000);
  // With full trust at 1000 units the weight equals the estimate.
  wot->full_units = 1000;
  RankingStore rs(dir.path(), wot);
  StoreTestAccess::settings(*rs.store).history = false;
  const std::string_view xk = bytes_of(x.pk().data());
  {
    WriteTxn w = must(rs.store->begin_write());
    // Estimate 500; the residual's push (no follows) settles it at 550.
    must(w.txn().put(rs.store->tables.wot, xk, WotNode{500, 100, 0}.encode()));
    must(w.commit());
  }
  const uint64_t old_seq = rs.insert(make_record(x, 0, 100));
  // Set before the second insert, so that the replacement finds the old version held by the sweep
  // and leaves its removal to the unlink below.
  rs.store->guards().set_sweeping(std::make_shared<const SeqSet>(SeqSet{old_seq}));
  const uint64_t new_seq = rs.insert(make_record(x, 0, 200));
  {
    WriteTxn w = must(rs.store->begin_write());
    // Queued only now, so the move from 500 to 550 happens when the new version is already the
    // current one. Half of the residual of 100 settles: 500 + 50.
    must(w.txn().put(rs.store->tables.wot_queue, xk, ""));
    must(w.commit());
  }
  ASSERT_TRUE(must(ranking_walk_step(*rs.store)));
  // The sweep comes to the old version.
  unlink_event(*rs.store, old_seq);
  rs.store->guards().set_sweeping(nullptr);
  // An entry of the old version, at 500 or at 550, would show up here as a second row.
  EXPECT_EQ(rs.dump(rs.store->tables.ranked),
            (TableRows{{std::string(kProfileRankKey), ProfileRankValue{550, new_seq}.encode()}}));
}

// The threshold is 50 units, reached by a move of exactly 50. Moves from or to zero are queued
// even below it, as the 30s show.
TEST(RankWalkTrust, SmallWeightChangesWaitForTheStepUnitsUnlessOneSideIsZero) {
  struct Case {
    const char* name;
    int64_t applied;  // the author's applied weight before
    int64_t estimate_after;
    bool queued;
  };
  // Full trust at 1000 units: the estimate is the weight.
  const Case cases[] = {
      {"a move of 49 waits", 500, 549, false},
      {"a move of 50 is walked", 500, 550, true},
      {"from nothing", 0, 30, true},
      {"to nothing", 30, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Author seed, x;
    auto wot = WotParams::from_settings({seed.pk()}, 0.5, uint64_t{1} << 52 >> 10, 0.001, 10000);
    wot->full_units = 1000;
    RankingStore rs(dir.path(), wot);
    WriteTxn w = must(rs.store->begin_write());
    Txn& txn = w.txn();
    const std::string_view xk = bytes_of(x.pk().data());
    // x holds the applied weight as its estimate and a residual that its push settles into
    // estimate_after (no follows: the damped part leaks).
    const int64_t before = c.applied;
    // Doubled because a damping of 0.5 lets only half of the residual settle. For 500 to 549 it is
    // 98, of which 49 arrives; for 30 to 0 it is -60.
    const int64_t residual = (c.estimate_after - before) * 2;
    must(txn.put(rs.store->tables.wot, xk, WotNode{before, residual, 0}.encode()));
    must(txn.put(rs.store->tables.wot_queue, xk, ""));
    // Zero is written as no row, the same form a finished walk leaves.
    if (c.applied) must(txn.put(rs.store->tables.applied, xk, u64le(static_cast<uint64_t>(c.applied))));
    must(w.commit());
    ASSERT_TRUE(must(ranking_walk_step(*rs.store)));
    Txn r = must(rs.store->begin_read());
    const std::optional<WotNode> node = must(Wot::read_node(r, rs.store->tables, x.pk().data()));
    // A missing node counts as an estimate of 0, which the case that drops to nothing may end in.
    EXPECT_EQ(node ? node->estimate : 0, c.estimate_after);
    // The single step is spent on the trust push, so a pubkey it queues is still waiting here and
    // has not been walked yet.
    EXPECT_EQ(rs.dump(rs.store->tables.rank_queue).size(), c.queued ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kavro
