// The ranking data after random inserts, replacements and removals, with the
// web of trust on and off, against a recomputation from the stored events:
// engagement counts, weighted sums, ranked entries, the rebuild at open byte
// for byte once the walks drain, and nothing left once everything is gone.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "rank/engagement.h"
#include "rank/weight_walk.h"
#include "record/record.h"
#include "store/rank_rebuild.h"
#include "store/record_reads.h"
#include "store/wot_rebuild.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fake_host.h"
#include "support/ranking_store.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "wot/wot.h"

namespace kavro {
namespace {

using Entries = std::set<std::pair<std::string, std::string>>;

// A set of whole rows, since one key can hold several values in the ranked table: kProfileRankKey
// has one for each ranked profile, and a map would keep just one of them.
Entries as_set(const TableRows& rows) { return {rows.begin(), rows.end()}; }

// A record that may not be stored yet. The address is the text that a newer version shares with an
// older one, such as "30023:" + author hex + ":x", and insert() uses it to find the event being
// replaced.
struct Made {
  Bytes record;
  std::optional<std::string> address;  // for replaceable and addressable kinds
};

// Runs random operations on a real store and notes beside it, in plain maps, which events are live
// and which zap receipts count. check() recomputes the tables from those maps alone, so insert()
// and remove_seq() must update them in step with the store.
class RankingModel {
 public:
  // `twin_dir`: where a second store takes the same events and removals,
  // many to a write transaction (none: no twin).
  RankingModel(const std::filesystem::path& dir, bool wot_on, uint64_t walk_budget, uint64_t seed,
               std::optional<std::filesystem::path> twin_dir = std::nullopt)
      : dir_(dir), wot_on_(wot_on), rng_(seed) {
    std::vector<Pubkey> seeds;
    if (wot_on) seeds.push_back(authors_[0].pk());
    settings_.wot = WotParams::from_settings(seeds, 0.85, 1, 0.001, 3);
    // Every weight change is re-applied, so that drained walks match a rebuild.
    settings_.rank_step_thousandths = 1;
    // 2: walks are under way as events come; 1000: a step re-applies every
    // target of an author at once.
    settings_.walk_budget = walk_budget;
    // Set before any store is opened, because open_model_store() copies settings_ as it stands at
    // that moment.
    settings_.derived = std::make_shared<RankingData>();
    // Opened without a checkpointer, whose held snapshot would keep every
    // page the many small commits free.
    store_ = open_model_store(dir_);
    if (twin_dir) twin_ = open_model_store(*twin_dir);
  }

  // The twin's ranking tables byte for byte as the one-at-a-time store's,
  // once it has written what it holds.
  void check_twin() {
    ASSERT_TRUE(twin_);
    // Without this the twin would lack the operations still waiting in twin_batch_, and the read
    // transactions below would not see them.
    flush_twin();
    Txn a = must(store_->begin_read());
    Txn b = must(twin_->begin_read());
    // The first store's table handles read both databases, so both stores must give each table the
    // same handle.
    const Tables& t = store_->tables;
    const std::pair<Table, const char*> tables[] = {
        {t.scores, "scores"}, {t.engagement, "engagement"}, {t.zaps, "zaps"}, {t.zap_requests, "zap_requests"},
        {t.ranked, "ranked"}, {t.applied, "applied"}};
    for (const auto& [table, name] : tables) EXPECT_EQ(dump(a, table), dump(b, table)) << name;
  }

  // Opens the database again the way the relay does.
  void reopen() {
    // The old store is let go before the same directory is opened again, so callers must hold no
    // transaction on it. Changes made through settings() take effect here. The twin is left as it
    // is.
    store_.reset();
    store_ = must(Store::open(dir_.string(), kTestMapSize, settings_, Store::OpenMode::writable, host_));
  }
  Store& store() { return *store_; }
  StoreSettings& settings() { return settings_; }

  void run(size_t steps) {
    for (size_t i = 0; i < steps; ++i) {
      // Of 100 draws, 55 insert a new event, 10 deal with events engaged with early, 15 remove one
      // and 20 walk. Inserts outweigh removals, so the store grows over a run.
      const int op = pick(100);
      if (op < 55) insert_new();
      else if (op < 65) insert_unborn();
      else if (op < 80) remove_one();
      else walk_some();
    }
  }

  void remove_all() {
    while (!stored_.empty()) remove_seq(stored_.begin()->first);
  }

  // Steps until a step reports no work, and returns the first store's count of steps. The twin
  // writes its batch first, since pending operations can create more work, and its steps are not
  // counted.
  size_t drain() {
    size_t n = 0;
    while (must(ranking_walk_step(*store_))) {
      ++n;
    }
    if (twin_) {
      flush_twin();
      while (must(ranking_walk_step(*twin_))) {
      }
    }
    return n;
  }

  // The checks; `drained`: the walks have nothing left to do.
  void check(bool drained) {
    Txn txn = must(store_->begin_read());
    const Tables& t = store_->tables;
    if (wot_on_) {
      // Checked in the middle of walks too: the total has to hold at every commit, not just once
      // they drain.
      Status total = Wot::check_total(txn, t);
      EXPECT_TRUE(total) << total.error().message();
    }

    // The engagement counts the stored events give.
    std::map<std::string, EngagementRecord> counts;
    for (const auto& [seq, rec] : stored_) {
      const RecordView v = view_of(rec);
      std::optional<Zap> zap = Zap::from_record(v);
      // Several receipts can name one zap request, but just one counts. The others add nothing, so
      // they are passed over whole.
      if (zap && zap->request && !counts_zap(*zap->request, seq)) continue;
      for (const EngagementItem& i : engagement_items(v, zap)) {
        // A profile is named by its pubkey and an event by its id. The profile's key is derived,
        // so that both kinds of target can share one table.
        const Key32 key = i.target_kind == TargetKind::profile ? profile_score_key(i.target.data()) : i.target;
        EngagementRecord& e = counts[engagement_key(i.engager.data(), key.data())];
        e.engaged += i.engaged;
        e.replied += i.replied;
        e.reacted += i.reacted;
        e.zapped += i.amount;
      }
    }
    // Compared as encoded bytes over the whole table, so a record left behind after its last
    // engagement went also fails.
    std::map<std::string, std::string> want_engagement;
    for (const auto& [k, e] : counts) want_engagement[k] = e.encode();
    const TableRows got_engagement = dump(txn, t.engagement);
    const std::map<std::string, std::string> got_map(got_engagement.begin(), got_engagement.end());
    EXPECT_EQ(got_map, want_engagement);

    // The weighted sums, from the counts and the weights the walks applied.
    std::map<std::string, ScoreRecord> want_sums;
    for (const auto& [k, e] : counts) {
      // The engagement key is the engager's 32 bytes and then the target's, so what follows byte
      // 32 is the key in the scores table.
      const std::string target = k.substr(32);
      auto stored = must(txn.get(t.scores, target));
      ASSERT_TRUE(stored) << "no score record for an engaged target";
      std::optional<ScoreRecord> rec = ScoreRecord::decode(*stored);
      ASSERT_TRUE(rec);
      ScoreRecord& w = want_sums.try_emplace(target).first->second;
      // Engagement with one's own event stays in the engagement table but adds nothing to the
      // sums.
      if (rec->authored_by(reinterpret_cast<const uint8_t*>(k.data()))) continue;
      // Sums are kept in thousandths. With the web of trust off each engager weighs 1000, so three
      // engagers give 3000.
      int64_t weight = 1000;
      if (wot_on_) {
        // The weight the walks have applied so far, which can lag behind the one the web of trust
        // now gives. The two must meet once the walks drain.
        weight = must(applied_weight(*store_, txn, reinterpret_cast<const uint8_t*>(k.data())));
        if (drained) {
          EXPECT_EQ(weight, must(target_weight(txn, t, settings_.wot, reinterpret_cast<const uint8_t*>(k.data()))));
        }
      }
      // The weight goes in once per engager, however many times they engaged: two replies from an
      // author of weight 400 add 400 to replied, not 800. Zaps differ, as their amount is
      // multiplied by the weight.
      if (e.engaged) w.engaged += weight;
      if (e.replied) w.replied += weight;
      if (e.reacted) w.reacted += weight;
      // Multiplied as unsigned 128-bit, where an overflow wraps instead of being undefined as it
      // is for signed numbers. A weight of 1000 and an amount of 5000 add 5000000.
      w.zapped += static_cast<i128>(static_cast<u128>(static_cast<i128>(weight)) * e.zapped);
    }
    Entries want_ranked;
    for (const auto& [key, value] : dump(txn, t.scores)) {
      std::optional<ScoreRecord> rec = ScoreRecord::decode(value);
      ASSERT_TRUE(rec);
      const ScoreRecord w = want_sums.count(key) ? want_sums[key] : ScoreRecord{};
      // While a walk is under way some targets of an author can hold the old weight and others the
      // new, so the sums are compared just when drained.
      if (drained) {
        EXPECT_EQ(rec->engaged, w.engaged);
        EXPECT_EQ(rec->replied, w.replied);
        EXPECT_EQ(rec->reacted, w.reacted);
        EXPECT_TRUE(rec->zapped == w.zapped);
      }
      // Derived from the stored record, not from the recomputed sums, so the ranked entries must
      // follow their score records even halfway through a walk.
      for (const auto& [rank, score] : rec->ranks(store_->settings().hot_half_life))
        want_ranked.emplace(rank_entry_key(rank, rec->kind), rank_entry_value(score, rec->seq));
    }
    if (wot_on_) {
      for (const auto& [pk, node] : dump(txn, t.wot)) {
        std::optional<WotNode> n = WotNode::decode(node);
        // A profile gets an entry when its estimate is above zero and its profile event is stored.
        // Either one alone gives none.
        if (!n || n->estimate <= 0) continue;
        auto seq = must(profile_seq(txn, t.replaceable, reinterpret_cast<const uint8_t*>(pk.data())));
        if (seq) want_ranked.emplace(kProfileRankKey, ProfileRankValue{static_cast<uint64_t>(n->estimate), *seq}.encode());
      }
    }
    EXPECT_EQ(as_set(dump(txn, t.ranked)), want_ranked);
  }

  // The rebuild at open over the same engagement gives the same bytes.
  void check_rebuild_agrees() {
    // Call it with the walks drained. Before that, the applied weights lag and a rebuild would
    // rightly give other bytes.
    const Tables& t = store_->tables;
    const std::vector<TableRows> before = derived_tables();
    {
      WriteTxn w = must(store_->begin_write());
      // With the stored parameters gone, the rebuild can't take the tables as up to date and has
      // to compute them again. The block ends the write transaction before the rebuild starts.
      must(w.txn().del(t.meta, meta_key::rank_params));
      must(w.commit());
    }
    must(rebuild_rank_scores(*store_));
    const std::vector<TableRows> after = derived_tables();
    EXPECT_EQ(before[0], after[0]) << "scores";
    EXPECT_EQ(before[1], after[1]) << "applied";
    EXPECT_EQ(before[2], after[2]) << "ranked";
  }

  // The order matters to callers, which index the result: scores, applied, ranked.
  std::vector<TableRows> derived_tables() {
    Txn txn = must(store_->begin_read());
    const Tables& t = store_->tables;
    return {dump(txn, t.scores), dump(txn, t.applied), dump(txn, t.ranked)};
  }

  // Rows come in cursor order, and a key with several values gives one row for each.
  TableRows dump(Txn& txn, Table table) {
    Cursor c = must(txn.open_cursor(table));
    TableRows out;
    for (auto at = must(c.first()); at; at = must(c.next())) out.emplace_back(at->key, at->value);
    return out;
  }

 private:
  std::shared_ptr<Store> open_model_store(const std::filesystem::path& dir) {
    // Opened without a checkpointer, whose held snapshot would keep every
    // page the many small commits free.
    std::shared_ptr<Store> store = open_test_store(dir);
    // The settings are swapped in after the open, so both rebuilds are run by hand to match them.
    // The web of trust goes first, because the rank scores take their weights from it.
    StoreTestAccess::settings(*store) = settings_;
    must(rebuild_wot(*store, settings_.wot));
    must(rebuild_rank_scores(*store));
    return store;
  }

  // What the twin has yet to write: an insert, or the removal of a seq.
  struct TwinOp {
    Bytes record;
    // Zero means an insert, so this works as long as no event has the seq 0.
    uint64_t removed = 0;
  };

  // The twin takes the op into its batch, and writes the batch at random.
  void to_twin(TwinOp op) {
    // Leaves before drawing a random number, so with the same seed a model with a twin and one
    // without go through different operations.
    if (!twin_) return;
    twin_batch_.push_back(std::move(op));
    if (pick(12) == 0) flush_twin();
  }

  void flush_twin() {
    if (!twin_ || twin_batch_.empty()) return;
    // One transaction for the whole batch, in the order the operations came, as a removal can
    // follow the insert of the same event within a batch.
    WriteTxn w = must(twin_->begin_write());
    std::vector<uint64_t> removed;
    for (const TwinOp& op : twin_batch_) {
      if (op.removed) {
        // The seq was given out by the first store. It names the same event here because both
        // stores take the same inserts in the same order.
        EXPECT_TRUE(must(twin_->remove_event(w, op.removed, false)));
        continue;
      }
      EXPECT_EQ(twin_->insert(w, op.record, nullptr, 1800000000, removed).code, InsertOutcome::stored);
    }
    must(w.commit());
    twin_batch_.clear();
  }

  bool counts_zap(const Key32& request, uint64_t seq) const {
    auto it = counting_.find(request);
    return it != counting_.end() && it->second == seq;
  }
  // Needs n of at least 1: n - 1 would wrap at 0 and the range would be that of size_t. Callers
  // check for empty containers first.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  const Author& any_author() { return authors_[pick(authors_.size())]; }

  std::string any_target_hex() {
    // One time in ten, and while there are no targets, the id is random and belongs to no event.
    // The others come from targets_, which also keeps the ids of removed and not yet stored
    // events.
    if (targets_.empty() || pick(10) == 0) {
      std::string h(64, '0');
      for (char& c : h) c = "0123456789abcdef"[pick(16)];
      return h;
    }
    return targets_[pick(targets_.size())];
  }

  Made make() {
    const Author& a = any_author();
    // The clock moves on with each record, so a later profile, follow list or addressable event is
    // newer than the one it replaces and is accepted.
    const uint32_t at = ++clock_;
    switch (pick(10)) {
      case 0: {
        TagList tags{{"e", any_target_hex(), "", pick(2) ? "reply" : "root"}};
        if (pick(3) == 0) tags.push_back({"q", any_target_hex()});
        return {make_record(a, 1, at, tags)};
      }
      case 1: return {make_record(a, 7, at, {{"e", any_target_hex()}}, "+")};
      case 2: return {make_record(a, 6, at, {{"e", any_target_hex()}})};
      case 3: return {make_record(a, 1111, at, {{"e", any_target_hex()}})};
      case 4: return {make_record(a, 1, at, {{"q", any_target_hex()}})};
      case 5: {
        // Up to four requests are made first. After that two in three receipts draw on the
        // existing ones, which gives several receipts for one request.
        if (requests_.size() < 4 || pick(3) == 0) {
          const Author& to = any_author();
          if (&to == &a) return {make_record(a, 1, at)};
          // The request is not stored as an event. It travels as JSON in the description of its
          // receipts.
          requests_.push_back(make_event(a, 9734, at, {{"p", to.hex()}, {"e", any_target_hex()}}).to_json());
        }
        // By the multipliers of lightning invoices these are 1, 2500 and 300000 sats.
        const char* invoices[] = {"lnbc10n1x", "lnbc25u1x", "lnbc3m1x"};
        return {make_record(any_author(), 9735, at,
                            {{"description", requests_[pick(requests_.size())]}, {"bolt11", invoices[pick(3)]}})};
      }
      case 6: return {make_record(a, 0, at), "0:" + a.hex()};
      case 7: {
        // Each author, the follower too, is in the list with even odds. With the web of trust on,
        // this is what moves the weights and gives the walks work.
        TagList follows;
        for (const Author& f : authors_)
          if (pick(2)) follows.push_back({"p", f.hex()});
        return {make_record(a, 3, at, follows), "3:" + a.hex()};
      }
      case 8: return {make_record(a, 30023, at, {{"d", "x"}}), "30023:" + a.hex() + ":x"};
      default: return {make_record(a, 1, at)};
    }
  }

  void insert(const Made& m) {
    const RecordView v = view_of(m.record);
    WriteTxn w = must(store_->begin_write());
    std::vector<uint64_t> removed;
    const InsertOutcome out = store_->insert(w, m.record, nullptr, 1800000000, removed);
    ASSERT_EQ(out.code, InsertOutcome::stored);
    must(w.commit());
    to_twin({m.record});
    if (m.address) {
      // The store drops the older version during the insert, so the model forgets it too. This
      // must come before current_ is pointed at the new seq.
      if (auto it = current_.find(*m.address); it != current_.end()) stored_.erase(it->second);
      current_[*m.address] = out.seq;
    }
    stored_[out.seq] = m.record;
    address_of_[out.seq] = m.address;
    std::optional<Zap> zap = Zap::from_record(v);
    // The first receipt stored for a request is the one that counts. A later one doesn't take its
    // place while it is there.
    if (zap && zap->request && !counting_.count(*zap->request)) counting_[*zap->request] = out.seq;
  }

  void insert_new() {
    Made m = make();
    targets_.push_back(to_hex(view_of(m.record).id(), 32));
    insert(m);
  }

  // An event engaged with before it is stored.
  void insert_unborn() {
    // Half of the calls, and any made while none wait, just publish the id as a target. By the
    // time the event is stored it may have engagement, which its score must then include.
    if (unborn_.empty() || pick(2)) {
      Made m{make_record(any_author(), 1, ++clock_)};
      targets_.push_back(to_hex(view_of(m.record).id(), 32));
      unborn_.push_back(m);
      return;
    }
    const size_t i = pick(unborn_.size());
    insert(unborn_[i]);
    unborn_.erase(unborn_.begin() + static_cast<ptrdiff_t>(i));
  }

  void remove_seq(uint64_t seq) {
    unlink_event(*store_, seq);
    to_twin({{}, seq});
    // A copy, because the view taken below points into these bytes and the map entry is erased
    // first.
    const Bytes rec = stored_.at(seq);
    stored_.erase(seq);
    if (const auto& a = address_of_[seq]; a && current_[*a] == seq) current_.erase(*a);
    std::optional<Zap> zap = Zap::from_record(view_of(rec));
    // No remaining receipt takes over. If A counted and B came second, removing A leaves the
    // request uncounted until a further receipt C is stored.
    if (zap && zap->request && counts_zap(*zap->request, seq)) counting_.erase(*zap->request);
  }

  void remove_one() {
    if (stored_.empty()) return;
    auto it = stored_.begin();
    std::advance(it, static_cast<ptrdiff_t>(pick(stored_.size())));
    remove_seq(it->first);
  }

  void walk_some() {
    const size_t steps = pick(4);
    size_t done = 0;
    while (done < steps && must(ranking_walk_step(*store_))) ++done;
    // The twin writes its batch and then takes exactly as many steps, each of which must find
    // work, so that both stores stand at the same point of their walks.
    if (!twin_ || done == 0) return;
    flush_twin();
    for (size_t i = 0; i < done; ++i) EXPECT_TRUE(must(ranking_walk_step(*twin_)));
  }

  std::filesystem::path dir_;
  bool wot_on_;
  std::mt19937_64 rng_;
  FakeHost host_;
  StoreSettings settings_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Store> twin_;
  std::vector<TwinOp> twin_batch_;
  // So few that they keep engaging with, following and replacing one another.
  std::array<Author, 6> authors_;
  uint32_t clock_ = 1700000000;
  std::vector<std::string> targets_;
  std::vector<std::string> requests_;
  std::vector<Made> unborn_;
  std::map<uint64_t, Bytes> stored_;  // the live current events
  // Entries stay after an event is replaced or removed, so it says nothing about whether a seq is
  // live.
  std::map<uint64_t, std::optional<std::string>> address_of_;
  std::map<std::string, uint64_t> current_;
  std::map<Key32, uint64_t> counting_;  // a zap request's counting receipt
};

// Web of trust on or off, and the walk budget.
class RankingModelTest : public ::testing::TestWithParam<std::tuple<bool, uint64_t>> {};

TEST_P(RankingModelTest, IncrementalDataMatchesARecomputationAndTheRebuild) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  ScratchDir dir;
  RankingModel m(dir.path(), std::get<0>(GetParam()), std::get<1>(GetParam()), seed);
  for (int round = 0; round < 4; ++round) {
    m.run(test::model_steps(60));
    // Checked once with walks possibly under way and once drained, as the two hold the store to
    // different rules.
    m.check(false);
    m.drain();
    m.check(true);
  }
  m.check_rebuild_agrees();
  // The rebuild was compared with the incremental tables. This compares its result with the model
  // as well.
  m.check(true);

  m.remove_all();
  m.drain();
  m.check(true);
  Txn txn = must(m.store().begin_read());
  // Score records may outlive their events, but they must be empty: zero sums, and a seq of 0 for
  // no event.
  for (const auto& [key, value] : m.dump(txn, m.store().tables.scores)) {
    std::optional<ScoreRecord> r = ScoreRecord::decode(value);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->engaged, 0);
    EXPECT_EQ(r->replied, 0);
    EXPECT_EQ(r->reacted, 0);
    EXPECT_TRUE(r->zapped == 0);
    EXPECT_EQ(r->seq, 0u);
  }
  for (Table t : {m.store().tables.engagement, m.store().tables.zaps, m.store().tables.zap_requests,
                  m.store().tables.ranked})
    EXPECT_TRUE(m.dump(txn, t).empty());
}

TEST_P(RankingModelTest, ReopeningWithAnotherHalfLifeRanksAsTheIncrementalSideWould) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  ScratchDir dir;
  RankingModel m(dir.path(), std::get<0>(GetParam()), std::get<1>(GetParam()), seed);
  m.run(test::model_steps(120));
  m.drain();
  const TableRows scores = m.derived_tables()[0];
  // Changes just the model's copy. The store sees it through reopen(), and check() then ranks by
  // the half-life the store reports.
  m.settings().hot_half_life = 3600;
  m.reopen();
  EXPECT_EQ(m.store().settings().hot_half_life, 3600u);
  // The weighted sums stay; the ranked entries follow the new half-life.
  EXPECT_EQ(m.derived_tables()[0], scores);
  m.check(true);
}

// Many events to a write transaction, as the writer batches them, with
// replacements and removals among them, leave the ranking tables as one
// event a transaction does.
TEST_P(RankingModelTest, BatchesLeaveTheRankingTablesAsOneEventATransactionDoes) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  ScratchDir dir, twin;
  RankingModel m(dir.path(), std::get<0>(GetParam()), std::get<1>(GetParam()), seed, twin.path());
  for (int round = 0; round < 4; ++round) {
    m.run(test::model_steps(60));
    // Compared before the drain too: walk_some() kept both stores at the same step, so even
    // half-done walks must leave equal bytes.
    m.check_twin();
    m.drain();
    m.check_twin();
  }
  m.remove_all();
  m.drain();
  m.check_twin();
}

INSTANTIATE_TEST_SUITE_P(WebOfTrust, RankingModelTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(uint64_t{2}, uint64_t{1000})),
                         [](const auto& info) {
                           // Gives names such as OnBudget2 and OffBudget1000, four instances in
                           // all.
                           return std::string(std::get<0>(info.param) ? "On" : "Off") + "Budget" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace kavro
