/*
 * Does the background re-weighting in bounded steps, each in one write transaction. Trust steps
 * come first: they push queued nodes, move profile entries in `ranked`, and queue an author whose
 * target weight has drifted far enough. A walk step takes one author, goes through the author's
 * engagement rows and shifts the scores and `ranked` by the weight difference. The state under
 * meta's rank_walk key carries the author, both weights and the last position from step to step;
 * applied gets the new weight only when the last row is done.
 */
#include "rank/weight_walk.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/endian.h"
#include "rank/engagement.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "tables/score_record.h"
#include "tables/tables.h"
#include "wot/wot.h"

namespace kavro {

namespace {

enum class Work : uint8_t { none, trust, walk };

// The first key of a table when it is 32 bytes long.
LmdbResult<std::optional<std::string>> first_key(Txn& txn, Table table) {
  auto c = txn.open_cursor(table);
  if (!c) return c.error();
  auto first = c->first();
  if (!first) return first.error();
  if (!*first) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*first)->key));
}

// A read snapshot decides, so an idle turn opens no write transaction. Queued trust goes before a
// walk, even one half done, whose saved state lets it resume later.
LmdbResult<Work> find_work(Store& store) {
  auto snapshot = store.begin_read();
  if (!snapshot) return snapshot.error();
  const Tables& tables = store.tables;
  if (store.settings().wot) {
    auto q = Wot::next_queued(*snapshot, tables);
    if (!q) return q.error();
    if (*q) return Work::trust;
  }
  auto walk = snapshot->get(tables.meta, meta_key::rank_walk);
  if (!walk) return walk.error();
  if (*walk && (*walk)->size() == RankWalkState::kSize) return Work::walk;
  auto queued = first_key(*snapshot, tables.rank_queue);
  if (!queued) return queued.error();
  return *queued ? Work::walk : Work::none;
}

LmdbResult<int64_t> applied_in(const Tables& tables, Txn& txn, const uint8_t* pubkey32) {
  auto got = txn.get(tables.applied, bytes_of(pubkey32));
  if (!got) return got.error();
  // Absence means weight 0, which is how walk_step stores a zero; a value that isn't 8 bytes long
  // reads the same.
  if (!*got || (*got)->size() != 8) return int64_t{0};
  return static_cast<int64_t>(load_u64le((*got)->data()));
}

// What the pubkey's contributions will carry once any walk under way is
// done: a walk of it ends at its new weight, not at what applied holds now,
// or a change back to the old weight while it walks would be missed.
LmdbResult<int64_t> weight_after_walk(const Tables& tables, Txn& txn, const uint8_t* pubkey32) {
  auto walk = txn.get(tables.meta, meta_key::rank_walk);
  if (!walk) return walk.error();
  if (*walk) {
    const std::optional<RankWalkState> s = RankWalkState::decode(**walk);
    if (s && std::memcmp(s->author.data(), pubkey32, 32) == 0) return s->new_weight;
  }
  return applied_in(tables, txn, pubkey32);
}

// The profile's trust entry follows the author's estimate.
LmdbStatus move_trust_entry(Store& store, Txn& txn, const uint8_t* pubkey32, int64_t from, int64_t to) {
  auto seq = profile_seq(txn, store.tables.replaceable, pubkey32);
  if (!seq) return seq.error();
  if (!*seq || **seq >= kSeqLimit) return {};
  // The entry's bytes hold the estimate, so a change is a delete and a put, not an update in
  // place. Estimates below 1 have no entry: 0 to 5 is a put alone, 5 to 0 a delete alone.
  if (from >= 1) {
    auto d = txn.del(store.tables.ranked, kProfileRankKey,
                     ProfileRankValue{static_cast<uint64_t>(from), **seq}.encode());
    if (!d) return d.error();
  }
  if (to >= 1) {
    auto p = txn.put(store.tables.ranked, kProfileRankKey, ProfileRankValue{static_cast<uint64_t>(to), **seq}.encode(),
                     MDB_NODUPDATA);
    if (!p) return p.error();
  }
  return {};
}

LmdbStatus trust_step(Store& store, Txn& txn) {
  const Tables& tables = store.tables;
  // The setting must be present here: find_work picks a trust step only when it is.
  const WotParams& wot = *store.settings().wot;
  const auto step_units = static_cast<int64_t>(std::max<uint64_t>(1, store.settings().rank_step_thousandths));
  uint64_t touched = 0;
  // The budget is tested between pushes, so the last one may overshoot: with a budget of 100 and
  // 99 touched, a node that costs 50 is still pushed whole.
  while (touched < wot.budget) {
    auto next = Wot::next_queued(txn, tables);
    if (!next) return next.error();
    if (!*next) break;
    const Pubkey x = **next;
    auto pushed = Wot::push_node(txn, tables, wot, x.data());
    if (!pushed) return pushed.error();
    touched += pushed->cost;
    if (!pushed->estimate_changed()) continue;
    if (auto st = move_trust_entry(store, txn, x.data(), pushed->old_estimate, pushed->new_estimate); !st) return st;
    auto q = target_weight(txn, tables, store.settings().wot, x.data());
    if (!q) return q.error();
    auto s = weight_after_walk(tables, txn, x.data());
    if (!s) return s.error();
    const int64_t gap = *q > *s ? *q - *s : *s - *q;
    // A drift below the step isn't worth a walk: with a step of 50, going from 1000 to 1040 queues
    // nothing, 1000 to 1050 does. Reaching or leaving 0 queues whatever the gap, or an author who
    // fell from 3 to 0 would go on counting with 3.
    if (gap >= step_units || ((*q == 0) != (*s == 0))) {
      auto p = txn.put(tables.rank_queue, bytes_of(x.data()), std::string_view());
      if (!p) return p.error();
    }
  }
  return {};
}

struct Collected {
  Key32 target{};
  EngagementRecord engagement;
};

// The order of the entries' bytes (rank kind, event kind, score, the seq's
// low 48 bits), deletes first. The targets come in key order, which scatters
// their entries all over `ranked`; in this order each of its pages is
// visited once, its deletes and puts together.
bool in_entry_order(const RankedChange& a, const RankedChange& b) {
  const auto key_order = [](const RankedChange& c) { return (uint32_t{static_cast<uint8_t>(c.rank)} << 16) | c.kind; };
  // The put flag is the lowest bit: for seq 5 a delete sorts as 10 and a put as 11. With the put
  // first, a delete of the same entry would take it out again.
  const auto tail_order = [](const RankedChange& c) { return ((c.seq & (kSeqLimit - 1)) << 1) | uint64_t{c.put}; };
  if (key_order(a) != key_order(b)) return key_order(a) < key_order(b);
  if (a.score != b.score) return a.score < b.score;
  return tail_order(a) < tail_order(b);
}

LmdbStatus walk_step(Store& store, Txn& txn) {
  const Tables& tables = store.tables;
  const uint64_t budget = std::max<uint64_t>(1, store.settings().walk_budget);
  std::optional<RankWalkState> state;
  {
    auto got = txn.get(tables.meta, meta_key::rank_walk);
    if (!got) return got.error();
    if (*got) state = RankWalkState::decode(**got);
  }
  if (!state) {
    auto first = first_key(txn, tables.rank_queue);
    if (!first) return first.error();
    if (!*first) return {};
    // The author leaves the queue in the transaction that does the first batch, so a step that
    // fails leaves the entry queued. A change that comes during the walk can queue the author
    // anew.
    auto d = txn.del(tables.rank_queue, **first);
    if (!d) return d.error();
    // A key that names no pubkey only leaves the queue.
    if ((*first)->size() != 32) return {};
    RankWalkState s;
    std::memcpy(s.author.data(), (*first)->data(), 32);
    auto old_w = applied_weight(store, txn, s.author.data());
    if (!old_w) return old_w.error();
    auto new_w = target_weight(txn, tables, store.settings().wot, s.author.data());
    if (!new_w) return new_w.error();
    // The weight came back to what is applied, so no row needs a change. The queue entry is gone
    // and the step still counts as work done.
    if (*old_w == *new_w) return {};
    // Both weights stay fixed for the whole walk. Were the target read again at each step, some
    // rows would be shifted by one difference and some by another.
    s.old_weight = *old_w;
    s.new_weight = *new_w;
    state = s;
  }

  const std::string_view author(reinterpret_cast<const char*>(state->author.data()), 32);
  std::vector<Collected> batch;
  {
    auto c = txn.open_cursor(tables.engagement);
    if (!c) return c.error();
    // A row's key is the author's 32 bytes and then the target's 32, so the seek lands on the
    // saved target or, with zeros, at the start of the author's rows.
    std::string from(author);
    if (state->position) from.append(reinterpret_cast<const char*>(state->position->data()), 32);
    else from.append(32, '\0');
    for (auto at = c->get(MDB_SET_RANGE, from);; at = c->next()) {
      if (!at) return at.error();
      if (!*at) break;
      const std::string_view key = (*at)->key;
      if (key.size() < 32 || key.substr(0, 32) != author) break;
      Collected e;
      if (key.size() == 64) std::memcpy(e.target.data(), key.data() + 32, 32);
      // The saved position was done by the step before: skipped, and not
      // counted, or a budget of 1 would never get past it.
      if (state->position && e.target == *state->position) continue;
      e.engagement = EngagementRecord::decode((*at)->value).value_or(EngagementRecord{});
      batch.push_back(e);
      if (batch.size() == budget) break;
    }
  }

  // Subtracted as unsigned, where an overflow wraps instead of being undefined. From 1000 to 400,
  // d is -600.
  const int64_t d = static_cast<int64_t>(static_cast<uint64_t>(state->new_weight) -
                                         static_cast<uint64_t>(state->old_weight));
  const uint32_t half_life = store.settings().hot_half_life;
  std::vector<RankedChange> changes;
  changes.reserve(4 * batch.size());
  {
    // The targets come in key order: a cursor finds the next one without a
    // descent from the root when it is on the page the cursor stands on.
    auto scores = txn.open_cursor(tables.scores);
    if (!scores) return scores.error();
    for (const Collected& e : batch) {
      // Set before the skips below, so that a target without a score record still moves the walk
      // forward.
      state->position = e.target;
      auto got = scores->get(MDB_SET_KEY, bytes_of(e.target.data()));
      if (!got) return got.error();
      if (!*got) continue;
      const std::optional<ScoreRecord> old_s = ScoreRecord::decode((*got)->value);
      if (!old_s || old_s->authored_by(state->author.data())) continue;
      ScoreRecord new_s = *old_s;
      // Each of these sums carries the author's weight once, however often the author engaged:
      // with d = -600, a count of 1 or of 7 takes 2500 to 1900. A count of 0 never put the weight
      // in, so nothing is taken out.
      auto add = [d](int64_t& sum, uint32_t count) {
        if (count > 0) sum = static_cast<int64_t>(static_cast<uint64_t>(sum) + static_cast<uint64_t>(d));
      };
      add(new_s.engaged, e.engagement.engaged);
      add(new_s.replied, e.engagement.replied);
      add(new_s.reacted, e.engagement.reacted);
      // Zaps scale with the amount instead: 5000 zapped at d = -600 shifts the sum by -3000000. d
      // is widened as signed first, so a negative one keeps its sign through the unsigned product.
      new_s.zapped = static_cast<i128>(static_cast<u128>(new_s.zapped) +
                                       static_cast<u128>(static_cast<i128>(d)) * e.engagement.zapped);
      // An entry that counts nothing changes nothing: its page stays clean.
      if (new_s == *old_s) continue;
      ranked_changes(*old_s, new_s, half_life, changes);
      auto p = txn.put(tables.scores, bytes_of(e.target.data()), new_s.encode());
      if (!p) return p.error();
    }
  }
  std::sort(changes.begin(), changes.end(), in_entry_order);
  for (const RankedChange& c : changes) {
    if (auto st = apply_ranked_change(tables, txn, c); !st) return st;
  }

  // A full batch may have more rows after it, so the position is saved for the next step. If it
  // ended exactly on the author's last row, that step collects nothing and finishes the walk.
  if (batch.size() == budget) {
    auto p = txn.put(tables.meta, meta_key::rank_walk, state->encode());
    if (!p) return p.error();
    return {};
  }
  // A short batch proves that no rows are left. Only now does applied change; until here it holds
  // the old weight, which the rows not yet reached still carry. Dropping the state in the same
  // transaction ends the walk.
  if (state->new_weight == 0) {
    auto del = txn.del(tables.applied, author);
    if (!del) return del.error();
  } else {
    auto p = txn.put(tables.applied, author, u64le(static_cast<uint64_t>(state->new_weight)));
    if (!p) return p.error();
  }
  auto del = txn.del(tables.meta, meta_key::rank_walk);
  if (!del) return del.error();
  return {};
}

}  // namespace

LmdbResult<int64_t> applied_weight(const Store& store, Txn& txn, const uint8_t* pubkey32) {
  if (!store.settings().wot) return int64_t{1000};
  return applied_in(store.tables, txn, pubkey32);
}

LmdbResult<bool> ranking_walk_step(Store& store) {
  auto work = find_work(store);
  if (!work) return work.error();
  if (*work == Work::none) return false;
  auto begun = store.begin_write();
  if (!begun) return begun.error();
  WriteTxn wtxn = std::move(begun).value();
  LmdbStatus st = *work == Work::trust ? trust_step(store, wtxn.txn()) : walk_step(store, wtxn.txn());
  // An error returns before the commit, so a step's writes are kept together or not at all.
  if (!st) return st.error();
  if (auto c = wtxn.commit(); !c) return c.error();
  return true;
}

}  // namespace kavro
