/*
 * Keeps the tallies and rankings that events give to other events and to profiles.
 * engagement_items turns an event into amounts per engager and target; apply_engagement adds them
 * to or takes them from the engagement table, moves the target's weighted sums in scores, and has
 * store_score_record swap the matching entries in ranked. Zap receipts also claim their request,
 * so that one request counts once, and feed the zap totals. record_engagement and
 * forget_derived_data mirror each other and depend on deriving the same items from the same
 * record. The prefetch functions make the reads of that work ahead of time and write nothing.
 */
#include "rank/engagement.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include "base/digest.h"
#include "base/endian.h"
#include "rank/tag_reads.h"
#include "record/record.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "tables/tables.h"

namespace kavro {

namespace {


// Wrapping sums: the weighted sums may pass through any value on the way.
int64_t wrap_add(int64_t a, int64_t b) {
  // Added as unsigned because signed overflow is undefined. Modulo 2^64, a weight added and later
  // taken out leaves the sum as it was.
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
// Signed weight times unsigned amount, wrapping in 128 bits.
i128 weighted(int64_t w, u128 amount) {
  // The weight is widened while still signed, which keeps its sign: -2 becomes 2^128 - 2, times 3
  // is 2^128 - 6 after wrapping, and that reads back as -6.
  return static_cast<i128>(static_cast<u128>(static_cast<i128>(w)) * amount);
}
i128 wrap_add128(i128 a, i128 b) { return static_cast<i128>(static_cast<u128>(a) + static_cast<u128>(b)); }
i128 wrap_sub128(i128 a, i128 b) { return static_cast<i128>(static_cast<u128>(a) - static_cast<u128>(b)); }

LmdbResult<std::optional<ScoreRecord>> read_score(Txn& txn, const Tables& tables, const Key32& key) {
  auto got = txn.get(tables.scores, bytes_of(key));
  if (!got) return got.error();
  if (!*got) return std::optional<ScoreRecord>();
  return ScoreRecord::decode(**got);
}

// An absent or undecodable tally reads as zeros, so a first contribution takes the same path as
// later ones.
LmdbResult<EngagementRecord> read_engagement(Txn& txn, const Tables& tables, const Key32& engager,
                                             const Key32& target_key) {
  auto got = txn.get(tables.engagement, engagement_key(engager.data(), target_key.data()));
  if (!got) return got.error();
  if (!*got) return EngagementRecord{};
  return EngagementRecord::decode(**got).value_or(EngagementRecord{});
}

// An event counts under its bare id and a profile under a hash of its pubkey, so both kinds of
// target can share the scores and engagement tables.
Key32 target_key_of(const EngagementItem& item) {
  return item.target_kind == TargetKind::profile ? profile_score_key(item.target.data()) : item.target;
}

// What a target's score record starts from: its event's (or profile's)
// seq, time, kind and author when it is stored and live.
LmdbResult<ScoreRecord> fresh_score_record(const Store& store, Txn& txn, const EngagementItem& item) {
  ScoreRecord r;
  const Tables& tables = store.tables;
  if (item.target_kind == TargetKind::profile) {
    // A profile's author is known before its kind 0 event is stored, so zaps from the profile's
    // owner weigh nothing from the start.
    r.flags = ScoreRecord::kAuthorPresent | ScoreRecord::kProfileFlag;
    r.author = item.target;
    auto seq = profile_seq(txn, tables.replaceable, item.target.data());
    if (!seq) return seq.error();
    if (!*seq) return r;
    auto live = store.live_record(txn, **seq);
    if (!live) return live.error();
    if (!*live) return r;
    r.seq = **seq;
    r.created_at = (*live)->created_at();
    return r;
  }
  auto seq = store.seq_of_id(txn, item.target.data());
  if (!seq) return seq.error();
  // An event not stored yet starts without an author and with seq 0; record_engagement fills these
  // in when it arrives.
  if (!*seq) return r;
  auto live = store.live_record(txn, **seq);
  if (!live) return live.error();
  if (!*live) return r;
  r.created_at = (*live)->created_at();
  r.kind = (*live)->kind();
  r.flags = ScoreRecord::kAuthorPresent;
  r.author = key_of((*live)->pubkey());
  auto current = is_current_version(tables, txn, **seq, **live);
  if (!current) return current.error();
  // An older version keeps its time, kind and author, but seq 0 marks it as having no entries in
  // ranked.
  r.seq = *current ? **seq : 0;
  return r;
}

// A record without an author yet weighted the author's own contributions
// like anyone's; once it has one they weigh nothing, so out they go.
LmdbStatus take_out_own(Store& store, Txn& txn, const Key32& author, const Key32& key, ScoreRecord& r) {
  auto own = read_engagement(txn, store.tables, author, key);
  if (!own) return own.error();
  auto w = engager_weight(store, txn, author, key);
  if (!w) return w.error();
  // A count weighs once however high it is, while zaps weigh by amount. With a weight of 1000,
  // engaged 3 and zapped 5, engaged drops by 1000 and zapped by 5000, which mirrors how
  // apply_engagement put them in.
  if (own->engaged > 0) r.engaged = wrap_add(r.engaged, -*w);
  if (own->replied > 0) r.replied = wrap_add(r.replied, -*w);
  if (own->reacted > 0) r.reacted = wrap_add(r.reacted, -*w);
  r.zapped = wrap_sub128(r.zapped, weighted(*w, own->zapped));
  return {};
}

// Positions a cursor on each ranked entry of the record, for the pages only.
LmdbStatus touch_rank_entries(const Store& store, Txn& txn, const ScoreRecord& r) {
  for (const auto& [rank, score] : r.ranks(store.settings().hot_half_life)) {
    // Looks up the same key and value that apply_ranked_change would delete, so the pages it will
    // need are the ones read.
    auto found = txn.find_duplicate(store.tables.ranked, rank_entry_key(rank, r.kind), rank_entry_value(score, r.seq));
    if (!found) return found.error();
  }
  return {};
}

// A receipt whose zap request another stored receipt counts adds nothing:
// anyone can wrap a published request in receipts of any amount.
enum class ZapCounts : uint8_t { counts, counted_elsewhere };

// Inserting: claims the request for this receipt unless one holds it.
LmdbResult<ZapCounts> claim_zap_request(Store& store, Txn& txn, const Zap& zap, uint64_t seq) {
  if (!zap.request || !store.tables.has_zap_requests) return ZapCounts::counts;
  const Table t = store.tables.zap_requests;
  auto got = txn.get(t, bytes_of(*zap.request));
  if (!got) return got.error();
  // The first receipt holds the request: after seq 5 claims it, seq 9 is turned away, while
  // claiming again as seq 5 succeeds and rewrites the same value.
  if (*got && read_u64be(**got).value_or(0) != seq) return ZapCounts::counted_elsewhere;
  auto put = txn.put(t, bytes_of(*zap.request), u64be(seq));
  if (!put) return put.error();
  return ZapCounts::counts;
}

// Removing: whether this receipt was the counting one; releases the request.
LmdbResult<ZapCounts> release_zap_request(Store& store, Txn& txn, const Zap& zap, uint64_t seq) {
  if (!zap.request || !store.tables.has_zap_requests) return ZapCounts::counts;
  const Table t = store.tables.zap_requests;
  auto got = txn.get(t, bytes_of(*zap.request));
  if (!got) return got.error();
  // A receipt that does not hold the request added nothing, so it must neither release the claim
  // nor have amounts taken out.
  if (!*got || read_u64be(**got).value_or(0) != seq) return ZapCounts::counted_elsewhere;
  auto del = txn.del(t, bytes_of(*zap.request));
  if (!del) return del.error();
  return ZapCounts::counts;
}

// A receipt's zap as the sending thread parsed it.
struct ParsedZap final : DerivedParse {
  explicit ParsedZap(Zap z) : zap(std::move(z)) {}
  Zap zap;
};

// The record's zap and what it contributes, for the receipt that counts.
struct Contribution {
  std::optional<Zap> zap;
  std::vector<EngagementItem> items;
};

Contribution contribution_of(const RecordView& record, std::optional<Zap> zap) {
  Contribution c;
  // The items must be built before the zap is moved from.
  c.items = engagement_items(record, zap);
  c.zap = std::move(zap);
  return c;
}

// The NIP-10 reply target of a kind-1 note over its "e" tags.
std::optional<Key32> reply_target(std::string_view tags_block) {
  std::optional<Key32> positional, root, reply;
  bool marked = false;
  RecordTags tags(tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    const std::optional<TagValue> name = values.next();
    if (!name || !name->is_text() || name->text() != "e") continue;
    const std::optional<TagValue> id = values.next();
    // A tag without a 32-byte id is passed over whole, so its marker does not count either.
    if (!id || id->form() != TagValue::Form::Hex32) continue;
    const Key32 k = key_of(id->bytes());
    // The marker is the fourth value, after the name, the id and the relay; a tag with no relay
    // value therefore has no marker.
    const std::optional<TagValue> relay = values.next();
    const std::optional<TagValue> marker = relay ? values.next() : std::nullopt;
    if (!marker || !marker->is_text()) {
      // Later tags overwrite earlier ones, so the last unmarked id wins.
      positional = k;
      continue;
    }
    const std::string_view m = marker->text();
    if (m == "root") {
      root = k;
      marked = true;
    } else if (m == "reply") {
      reply = k;
      marked = true;
    } else if (m == "mention") {
      // A mention names no target but still switches the note to marked tags: an unmarked A beside
      // a mention of B makes a reply to nothing, not to A.
      marked = true;
    } else {
      positional = k;
    }
  }
  // A note that answers the thread's root directly may carry only a root marker, so root stands in
  // when there is no reply.
  if (marked) return reply ? reply : root;
  return positional;
}

}  // namespace

// ---- records ----

std::string EngagementRecord::encode() const {
  // The layout is little-endian: three 4-byte counts at 0, 4 and 8, then the 16-byte amount at 12,
  // 28 bytes in all. decode reads the same offsets, so the two must change together.
  std::string out;
  out.reserve(kSize);
  append_le(out, engaged, 4);
  append_le(out, replied, 4);
  append_le(out, reacted, 4);
  append_u128le(out, zapped);
  return out;
}

std::optional<EngagementRecord> EngagementRecord::decode(std::string_view b) {
  if (b.size() != kSize) return std::nullopt;
  return EngagementRecord{load_u32le(b.data()), load_u32le(b.data() + 4), load_u32le(b.data() + 8),
                          load_u128le(b.data() + 12)};
}

std::string ZapTotals::encode() const {
  std::string out;
  append_le(out, count, 8);
  append_u128le(out, amount);
  return out;
}

std::optional<ZapTotals> ZapTotals::decode(std::string_view b) {
  if (b.size() != kSize) return std::nullopt;
  return ZapTotals{load_u64le(b.data()), load_u128le(b.data() + 8)};
}

// Writes the author at 0, the two weights at 32 and 40, a flag at 48 and the position at 49.
// Without a position its 32 bytes are zeros, which keeps the size fixed; the flag tells this from
// a real position.
std::string RankWalkState::encode() const {
  std::string out(bytes_of(author));
  append_le(out, static_cast<uint64_t>(old_weight), 8);
  append_le(out, static_cast<uint64_t>(new_weight), 8);
  out.push_back(position ? 1 : 0);
  if (position) out.append(bytes_of(*position));
  else out.append(32, '\0');
  return out;
}

std::optional<RankWalkState> RankWalkState::decode(std::string_view b) {
  if (b.size() != kSize) return std::nullopt;
  RankWalkState s;
  std::memcpy(s.author.data(), b.data(), 32);
  // The weights travel as two's complement bits, so negative ones survive the round trip.
  s.old_weight = static_cast<int64_t>(load_u64le(b.data() + 32));
  s.new_weight = static_cast<int64_t>(load_u64le(b.data() + 40));
  if (b[48] == 1) s.position = key_of(reinterpret_cast<const uint8_t*>(b.data() + 49));
  return s;
}

// The text before the pubkey keeps these keys apart from those zap_target_key makes out of
// addresses. Changing either text would cut stored records off from their targets.
Key32 profile_score_key(const uint8_t* pubkey32) {
  std::string data = "zaps received by ";
  data.append(bytes_of(pubkey32));
  Key32 out;
  sha256(data, out.data());
  return out;
}

Key32 zap_target_key(std::string_view address) {
  std::string data = "zaps of address ";
  data.append(address);
  Key32 out;
  sha256(data, out.data());
  return out;
}

// ---- items ----

std::vector<EngagementItem> engagement_items(const RecordView& record, const std::optional<Zap>& zap) {
  // Works in two steps: the kind and the zap yield raw items, then items of one engager that fall
  // under one key are merged. The result must depend on the record and its zap alone, because
  // removal derives the items again instead of looking them up.
  std::vector<EngagementItem> items;
  const uint16_t kind = record.kind();
  // Replaceable, ephemeral and addressable kinds contribute nothing, not even by their "q" tags:
  // 9999 goes on, 10000 and 39999 stop here, 40000 goes on.
  if (kind == 0 || kind == 3 || (kind >= 10000 && kind <= 39999)) return items;
  const Key32 author = key_of(record.pubkey());
  auto add = [&](const Key32& engager, TargetKind tk, const Key32& target, uint32_t engaged, uint32_t replied,
                 uint32_t reacted, u128 amount) {
    items.push_back(EngagementItem{engager, amount, engaged, replied, reacted, tk, target});
  };
  std::optional<Key32> target;
  switch (kind) {
    case 1:
      if ((target = reply_target(record.tags_block))) add(author, TargetKind::event, *target, 1, 1, 0, 0);
      break;
    case 6:
    case 16:
      if ((target = e_target(record.tags_block, TagEnd::first))) add(author, TargetKind::event, *target, 1, 0, 0, 0);
      break;
    case 7: {
      // A negative reaction still counts as reacted but not as engaged. A record without a
      // sentiment is taken as not negative.
      const bool negative = record.sentiment && *record.sentiment == static_cast<uint8_t>(SentimentClass::Negative);
      if ((target = e_target(record.tags_block, TagEnd::last)))
        add(author, TargetKind::event, *target, negative ? 0 : 1, 0, 1, 0);
      break;
    }
    case 1111:
      if ((target = e_target(record.tags_block, TagEnd::first))) add(author, TargetKind::event, *target, 1, 1, 0, 0);
      break;
    default: break;
  }
  if (zap) {
    if (zap->event) add(zap->sender, TargetKind::event, *zap->event, 0, 0, 0, zap->amount);
    // The event gets the full amount and each recipient an even share rounded down: 100 over three
    // recipients gives 33 each and drops 1, while 2 over three gives the profiles nothing.
    const u128 n = zap->recipients.size();
    if (n > 0 && zap->amount >= n)
      for (const Key32& r : zap->recipients) add(zap->sender, TargetKind::profile, r, 0, 0, 0, zap->amount / n);
  }
  // A receipt is left out, so its items come from its zap alone; record_engagement counts on this
  // when it returns early for a request claimed elsewhere.
  if (kind != 9735)
    for_each_hex32(record.tags_block, "q",
                   [&](const uint8_t* id) { add(author, TargetKind::event, key_of(id), 1, 0, 0, 0); });

  // Merged by the key each item counts under: an "e" value may name a
  // profile's public score key, and one event counts once under a key.
  struct Keyed {
    Key32 key;
    EngagementItem item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (const EngagementItem& i : items) keyed.push_back(Keyed{target_key_of(i), i});
  // Engager and key lead the order, which puts items to be merged next to each other; the target
  // kind then decides which of them comes last and names the merged item.
  auto order = [](const Keyed& k) { return std::tie(k.item.engager, k.key, k.item.target_kind, k.item.target); };
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) { return order(a) < order(b); });
  std::vector<EngagementItem> merged;
  // Points into keyed, which must not grow during the loop.
  const Key32* last_key = nullptr;
  for (const Keyed& k : keyed) {
    const EngagementItem& i = k.item;
    if (!merged.empty() && merged.back().engager == i.engager && *last_key == k.key) {
      EngagementItem& m = merged.back();
      // Takes the larger value, not the sum: a note that replies to an event and also quotes it
      // gives engaged 1, replied 1 and engaged 1, replied 0, which merge to engaged 1, replied 1.
      m.amount = std::max(m.amount, i.amount);
      m.engaged = std::max(m.engaged, i.engaged);
      m.replied = std::max(m.replied, i.replied);
      m.reacted = std::max(m.reacted, i.reacted);
      // The profile's, when one of them names it.
      m.target_kind = i.target_kind;
      m.target = i.target;
    } else {
      merged.push_back(i);
    }
    last_key = &k.key;
  }
  auto listed = [](const EngagementItem& i) { return std::tie(i.engager, i.target_kind, i.target); };
  std::sort(merged.begin(), merged.end(), [&](const auto& a, const auto& b) { return listed(a) < listed(b); });
  return merged;
}

// ---- writes ----

LmdbResult<int64_t> engager_weight(Store& store, Txn& txn, const Key32& engager, const Key32& target_key) {
  // Returns the weight that the target's stored sums already hold for this engager, which during a
  // rank walk may be the old or the new one. Using the other would leave a remainder in the sums
  // once the contribution is taken out.
  const Tables& tables = store.tables;
  auto walk = txn.get(tables.meta, meta_key::rank_walk);
  if (!walk) return walk.error();
  if (*walk) {
    // Targets up to and including the walk's position have the new weight. With the position at
    // 0x40.., a target 0x30.. gets the new weight and 0x50.. the old one; before the first
    // position is set, the old one holds throughout.
    if (const std::optional<RankWalkState> s = RankWalkState::decode(**walk); s && s->author == engager)
      return (s->position && target_key <= *s->position) ? s->new_weight : s->old_weight;
  }
  // Without the wot setting engagers weigh the same, 1000.
  if (!store.settings().wot) return int64_t{1000};
  auto applied = txn.get(tables.applied, bytes_of(engager));
  if (!applied) return applied.error();
  // With it, an engager with no applied weight, or one that is not 8 bytes long, weighs 0: the
  // tally is kept but moves no sum.
  if (!*applied || (*applied)->size() != 8) return int64_t{0};
  return static_cast<int64_t>(load_u64le((*applied)->data()));
}

void ranked_changes(const ScoreRecord& old_record, const ScoreRecord& new_record, uint32_t half_life,
                    std::vector<RankedChange>& out) {
  using Ranks = std::vector<std::pair<RankKind, uint64_t>>;
  // An old record with seq 0 has no entries in ranked, so there is nothing to delete for it.
  const Ranks old_ranks = old_record.seq != 0 ? old_record.ranks(half_life) : Ranks{};
  const Ranks new_ranks = new_record.ranks(half_life);
  // Most engagement moves one or two scores of a record, and deleting and
  // putting back the others would dirty their pages for nothing.
  const bool same_place = old_record.seq == new_record.seq && old_record.kind == new_record.kind;
  const auto add = [&](const ScoreRecord& record, const Ranks& from, const Ranks& other, bool put) {
    for (const auto& r : from) {
      if (same_place && std::find(other.begin(), other.end(), r) != other.end()) continue;
      out.push_back(RankedChange{r.first, record.kind, r.second, record.seq, put});
    }
  };
  add(old_record, old_ranks, new_ranks, false);
  add(new_record, new_ranks, old_ranks, true);
}

LmdbStatus apply_ranked_change(const Tables& tables, Txn& txn, const RankedChange& change) {
  const std::string key = rank_entry_key(change.rank, change.kind);
  const std::string value = rank_entry_value(change.score, change.seq);
  // One key holds many entries as duplicates, so a delete names the exact value. MDB_NODUPDATA
  // keeps LMDB from storing a pair that is already there.
  auto r = change.put ? txn.put(tables.ranked, key, value, MDB_NODUPDATA) : txn.del(tables.ranked, key, value);
  if (!r) return r.error();
  return {};
}

// The entries to delete are computed from old_record, not read from ranked. It must therefore be
// the record those entries were made from, under the same half-life, or stale entries stay behind.
LmdbStatus store_score_record(Store& store, Txn& txn, const Key32& key, const ScoreRecord& old_record,
                              const ScoreRecord& new_record) {
  std::vector<RankedChange> changes;
  ranked_changes(old_record, new_record, store.settings().hot_half_life, changes);
  for (const RankedChange& c : changes) {
    if (auto st = apply_ranked_change(store.tables, txn, c); !st) return st;
  }
  auto p = txn.put(store.tables.scores, bytes_of(key), new_record.encode());
  if (!p) return p.error();
  return {};
}

// Reads the engager's tally and the target's score record, works out both anew, then writes the
// score with its ranked entries and last the tally. The old tally is needed to know which weights
// the sums already contain.
LmdbStatus apply_engagement(Store& store, WriteTxn& wtxn, const EngagementItem& item, Apply how) {
  Txn& txn = wtxn.txn();
  const Tables& tables = store.tables;
  const Key32 key = target_key_of(item);
  auto read = read_engagement(txn, tables, item.engager, key);
  if (!read) return read.error();
  const EngagementRecord old_e = *read;
  EngagementRecord new_e;
  if (how == Apply::add) {
    auto add32 = [](uint32_t a, uint32_t b, uint32_t& out) { return !__builtin_add_overflow(a, b, &out); };
    // An addition that would overflow a count or the amount drops the whole item and reports
    // success; nothing has been written at this point.
    if (!add32(old_e.engaged, item.engaged, new_e.engaged) || !add32(old_e.replied, item.replied, new_e.replied) ||
        !add32(old_e.reacted, item.reacted, new_e.reacted) || item.amount > kU128Max - old_e.zapped)
      return {};
    new_e.zapped = old_e.zapped + item.amount;
  } else {
    // Taking out more than the tally holds would wrap below zero, so such an item is left alone as
    // a whole.
    if (old_e.engaged < item.engaged || old_e.replied < item.replied || old_e.reacted < item.reacted ||
        old_e.zapped < item.amount)
      return {};
    new_e = EngagementRecord{old_e.engaged - item.engaged, old_e.replied - item.replied, old_e.reacted - item.reacted,
                             old_e.zapped - item.amount};
  }

  auto stored = read_score(txn, tables, key);
  if (!stored) return stored.error();
  ScoreRecord old_s;
  // What `ranked` holds entries for: the record as read, or the fresh one.
  ScoreRecord ranked_as;
  // A record not stored yet must be written even when a weight of 0 leaves it equal to the fresh
  // one.
  bool rewrite = !*stored;
  // A stored record serves as it is unless a profile's item meets one that is not marked as a
  // profile's.
  if (*stored && (item.target_kind == TargetKind::event || (*stored)->is_profile())) {
    old_s = **stored;
    ranked_as = old_s;
  } else {
    auto fresh = fresh_score_record(store, txn, item);
    if (!fresh) return fresh.error();
    old_s = *fresh;
    ranked_as = *stored ? **stored : *fresh;
    if (*stored) {
      // A profile's key is public, and "e" tags may have named it as an
      // event's before its first zap: it is the profile's record all the same.
      const ScoreRecord& as_event = **stored;
      // The sums carry over, while seq, time, author and flags come from the profile. ranked_as
      // stays the record as stored, so entries made for it are the ones deleted.
      old_s.engaged = as_event.engaged;
      old_s.replied = as_event.replied;
      old_s.reacted = as_event.reacted;
      old_s.zapped = as_event.zapped;
      if (!as_event.has_author()) {
        if (auto st = take_out_own(store, txn, item.target, key, old_s); !st) return st;
      }
      rewrite = true;
    }
  }
  int64_t w = 0;
  // The author's own engagement keeps weight 0, so it changes the tally and not the sums.
  if (!old_s.authored_by(item.engager.data())) {
    auto got = engager_weight(store, txn, item.engager, key);
    if (!got) return got.error();
    w = *got;
  }
  ScoreRecord new_s = old_s;
  // Counts weigh by being above zero: 0 to 1 adds the weight, 1 to 2 adds and takes it out again
  // for no change, and 1 to 0 removes it.
  auto move = [w](int64_t& sum, uint32_t before, uint32_t after) {
    if (after > 0) sum = wrap_add(sum, w);
    if (before > 0) sum = wrap_add(sum, -w);
  };
  move(new_s.engaged, old_e.engaged, new_e.engaged);
  move(new_s.replied, old_e.replied, new_e.replied);
  move(new_s.reacted, old_e.reacted, new_e.reacted);
  // Zaps weigh by amount: a tally going from 100 to 150 at weight 1000 raises the sum by 50000.
  new_s.zapped = wrap_sub128(wrap_add128(new_s.zapped, weighted(w, new_e.zapped)), weighted(w, old_e.zapped));
  if (rewrite || new_s != old_s) {
    if (auto st = store_score_record(store, txn, key, ranked_as, new_s); !st) return st;
  }

  const std::string ekey = engagement_key(item.engager.data(), key.data());
  // A tally back at zeros is deleted, since read_engagement reads an absent one as zeros anyway.
  if (new_e.empty()) {
    auto d = txn.del(tables.engagement, ekey);
    if (!d) return d.error();
  } else {
    auto p = txn.put(tables.engagement, ekey, new_e.encode());
    if (!p) return p.error();
  }
  return {};
}

LmdbStatus apply_zap_totals(Store& store, WriteTxn& wtxn, const Zap& zap, Apply how) {
  Txn& txn = wtxn.txn();
  std::vector<Key32> keys;
  if (zap.event) keys.push_back(*zap.event);
  // An address's key is public: the zap's event may name it.
  if (zap.address) {
    const Key32 k = zap_target_key(*zap.address);
    // When the event named is the address's own key, adding it twice would count one zap double.
    if (!zap.event || *zap.event != k) keys.push_back(k);
  }
  for (const Key32& k : keys) {
    auto got = txn.get(store.tables.zaps, bytes_of(k));
    if (!got) return got.error();
    ZapTotals t = *got ? ZapTotals::decode(**got).value_or(ZapTotals{}) : ZapTotals{};
    if (how == Apply::add) {
      t.count += 1;
      t.amount += zap.amount;
    } else {
      // The count stops at 0, and the row is then deleted whatever amount is left. Removing 100
      // from a count of 2 and an amount of 300 leaves 1 and 200.
      t.count = t.count > 0 ? t.count - 1 : 0;
      t.amount -= zap.amount;
    }
    if (t.count == 0) {
      auto d = txn.del(store.tables.zaps, bytes_of(k));
      if (!d) return d.error();
    } else {
      auto p = txn.put(store.tables.zaps, bytes_of(k), t.encode());
      if (!p) return p.error();
    }
  }
  return {};
}

// Works in three steps: a score record that already waits under the event's id gets its seq, time,
// kind and author; the event's own contributions are counted for their targets; and a kind 0 event
// takes over its profile's score record.
LmdbStatus record_engagement(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record,
                             const DerivedPrep* prepared) {
  Txn& txn = wtxn.txn();
  const Tables& tables = store.tables;
  const Key32 id = key_of(record.id());
  const Key32 author = key_of(record.pubkey());

  // Engagement that came before its event.
  auto early = read_score(txn, tables, id);
  if (!early) return early.error();
  if (*early) {
    const ScoreRecord old_s = **early;
    ScoreRecord new_s = old_s;
    // forget_derived_data leaves the author in place, so an event that comes back does not have
    // its own contributions taken out a second time.
    if (!old_s.has_author()) {
      if (auto st = take_out_own(store, txn, author, id, new_s); !st) return st;
    }
    new_s.seq = seq;
    new_s.created_at = record.created_at();
    new_s.kind = record.kind();
    new_s.author = author;
    new_s.flags |= ScoreRecord::kAuthorPresent;
    if (auto st = store_score_record(store, txn, id, old_s, new_s); !st) return st;
  }

  std::optional<Zap> zap;
  // Three cases: unset means nobody checked the request, so it is verified here; false means the
  // receipt has no valid zap and none is parsed; true means the parsed zap is used, or the record
  // is parsed again without another check.
  const std::optional<bool> checked = prepared ? prepared->zap_request_valid : std::nullopt;
  const auto* parsed = prepared ? dynamic_cast<const ParsedZap*>(prepared->parsed.get()) : nullptr;
  // The receipt's description was parsed once already, on the sending thread.
  if (checked && *checked && parsed) zap = parsed->zap;
  else if (!checked || *checked) zap = Zap::from_record(record, checked.has_value());
  if (zap) {
    // The claim comes before anything is counted, so a second receipt for one request leaves the
    // tallies and totals untouched.
    auto claimed = claim_zap_request(store, txn, *zap, seq);
    if (!claimed) return claimed.error();
    // A receipt gives zap items only: one whose request counts elsewhere gives nothing.
    if (*claimed == ZapCounts::counted_elsewhere) return {};
  }
  const Contribution c = contribution_of(record, std::move(zap));
  for (const EngagementItem& item : c.items)
    if (auto st = apply_engagement(store, wtxn, item, Apply::add); !st) return st;
  if (c.zap) {
    if (auto st = apply_zap_totals(store, wtxn, *c.zap, Apply::add); !st) return st;
  }

  if (record.kind() == 0) {
    const Key32 pkey = profile_score_key(record.pubkey());
    auto profile = read_score(txn, tables, pkey);
    if (!profile) return profile.error();
    // Only a profile's record: one that only "e" tags named ranks nothing.
    if (*profile && (*profile)->is_profile()) {
      // The sums belong to the profile and stay. Only seq and time move to the new version, and
      // the comparison with the old record replaces the entries ranked under the previous seq.
      ScoreRecord new_s = **profile;
      new_s.seq = seq;
      new_s.created_at = record.created_at();
      if (auto st = store_score_record(store, txn, pkey, **profile, new_s); !st) return st;
    }
  }
  return {};
}

LmdbStatus forget_derived_data(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record) {
  Txn& txn = wtxn.txn();
  const Tables& tables = store.tables;
  std::vector<Key32> own_keys{key_of(record.id())};
  if (record.kind() == 0) own_keys.push_back(profile_score_key(record.pubkey()));
  for (const Key32& k : own_keys) {
    auto got = read_score(txn, tables, k);
    if (!got) return got.error();
    // A record that ranks under another seq is not this event's to unrank: removing an old profile
    // version must leave the newer version's entries alone.
    if (!*got || (*got)->seq != seq) continue;
    ScoreRecord unranked = **got;
    // Seq 0 takes the record out of ranked but keeps its sums, because the engagers' tallies still
    // stand and must match them if the event returns.
    unranked.seq = 0;
    if (auto st = store_score_record(store, txn, k, **got, unranked); !st) return st;
  }

  // A receipt counted only once its request verified, and then holds the
  // request in zap_requests: with that table the signature is not checked
  // again, since a receipt that never counted releases nothing.
  std::optional<Zap> zap = Zap::from_record(record, tables.has_zap_requests);
  if (zap) {
    auto released = release_zap_request(store, txn, *zap, seq);
    if (!released) return released.error();
    if (*released == ZapCounts::counted_elsewhere) return {};
  }
  // The items are derived afresh from the record. If engagement_items gave other items than at
  // insertion, tallies and sums would be left over or taken from the wrong target.
  const Contribution c = contribution_of(record, std::move(zap));
  for (const EngagementItem& item : c.items)
    if (auto st = apply_engagement(store, wtxn, item, Apply::remove); !st) return st;
  if (c.zap) {
    if (auto st = apply_zap_totals(store, wtxn, *c.zap, Apply::remove); !st) return st;
  }
  return {};
}

// ---- read-ahead ----

LmdbStatus prefetch_ranking_data(const Store& store, Txn& txn, const RecordView& record) {
  // Follows the lookups of both inserting and removing a record, to bring their pages into memory.
  // Values read matter only where they lead to further keys.
  const Tables& tables = store.tables;
  auto own = read_score(txn, tables, key_of(record.id()));
  if (!own) return own.error();
  if (*own) {
    if (auto st = touch_rank_entries(store, txn, **own); !st) return st;
  }
  // Reads only: whether the request verifies decides nothing read here.
  const std::optional<Zap> zap = Zap::from_record(record, true);
  if (zap && zap->request && tables.has_zap_requests) {
    auto got = txn.get(tables.zap_requests, bytes_of(*zap->request));
    if (!got) return got.error();
  }
  for (const EngagementItem& item : engagement_items(record, zap)) {
    const Key32 key = target_key_of(item);
    auto e = read_engagement(txn, tables, item.engager, key);
    if (!e) return e.error();
    auto s = read_score(txn, tables, key);
    if (!s) return s.error();
    if (*s) {
      if (auto st = touch_rank_entries(store, txn, **s); !st) return st;
    } else {
      // With no score record yet, apply_engagement would build a fresh one; it is built here just
      // for the reads and then dropped.
      auto fresh = fresh_score_record(store, txn, item);
      if (!fresh) return fresh.error();
    }
  }
  if (zap) {
    for (const std::optional<Key32>& k :
         {zap->event, zap->address ? std::optional<Key32>(zap_target_key(*zap->address)) : std::nullopt}) {
      if (!k) continue;
      auto got = txn.get(tables.zaps, bytes_of(*k));
      if (!got) return got.error();
    }
  }
  return {};
}

// Opens a snapshot of its own and reports no failure: an unreadable or undecodable record is
// skipped, and the later removal makes its own reads regardless.
void prefetch_ranking_chunk(const Store& store, const std::vector<uint64_t>& seqs) {
  auto snapshot = store.begin_read();
  if (!snapshot) return;
  for (uint64_t seq : seqs) {
    auto bytes = linked_record(store.tables, *snapshot, seq);
    if (!bytes || !*bytes) continue;
    const std::optional<RecordView> view = Record::decode_header(**bytes);
    if (!view) continue;
    (void)prefetch_ranking_data(store, *snapshot, *view);
  }
}

// ---- the store's ranking side ----

DerivedPrep RankingData::prepare(const RecordView& record) const {
  DerivedPrep p;
  // Other kinds leave zap_request_valid unset, which record_engagement takes as not checked.
  if (record.kind() != 9735) return p;
  std::optional<Zap> zap = Zap::from_record(record);
  // A receipt that yields no zap is recorded as false, so the writer does not parse it again.
  p.zap_request_valid = zap.has_value();
  if (zap) p.parsed = std::make_shared<const ParsedZap>(std::move(*zap));
  return p;
}

LmdbStatus RankingData::at_insert(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record,
                                  const DerivedPrep* prepared) {
  return record_engagement(store, wtxn, seq, record, prepared);
}

LmdbStatus RankingData::forget(Store& store, WriteTxn& wtxn, uint64_t seq, const RecordView& record) {
  return forget_derived_data(store, wtxn, seq, record);
}

// Reads through the caller's snapshot and passes errors back, unlike prefetch_removals.
LmdbStatus RankingData::prefetch(const Store& store, Txn& snapshot, const RecordView& record) {
  return prefetch_ranking_data(store, snapshot, record);
}

void RankingData::prefetch_removals(const Store& store, const std::vector<uint64_t>& seqs) {
  prefetch_ranking_chunk(store, seqs);
}

}  // namespace kavro
