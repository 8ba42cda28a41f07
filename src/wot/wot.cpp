/*
 * Keeps a web of trust current by passing trust from pubkeys to those they follow, and derives
 * author weights from it. A node has an estimate, the trust it kept, and a residual, the trust
 * still to be dealt with. add_residual queues a node once enough has gathered; next_queued names
 * one, and push_node moves its residual into the estimate and on to its follows, which may queue
 * those. update_follows shifts passed trust when a list changes. Remainders stay with the sender
 * and undeliverable trust is counted as leaked, which keeps the sum that check_total compares with
 * kWotTotal.
 */
#include "wot/wot.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/endian.h"
#include "record/tag_value.h"

namespace kavro {

namespace {

// Damping is held in parts per million, so this stands for a factor of 1.
constexpr uint64_t kMillion = 1000000;
// The largest follows count a node records; one more means "never seen".
constexpr uint32_t kMaxFollows = kFollowsUnseen - 1;

// A view onto the caller's 32 bytes, which must outlive it.
std::string_view key_of(const uint8_t* pubkey32) { return {reinterpret_cast<const char*>(pubkey32), 32}; }

// Amounts stay far below the 64-bit range in practice; saturating keeps an
// extreme damping from wrapping a node's trust around to the other sign.
int64_t sat_add(int64_t a, int64_t b) {
  // On overflow `out` holds the wrapped sum and is ignored. Only operands of the same sign can
  // overflow, so the sign of b tells which end was passed.
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// The lower end is -INT64_MAX rather than INT64_MIN, so that the result can be negated, as
// update_follows does.
int64_t clamp_i64(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < -static_cast<__int128>(INT64_MAX)) return -INT64_MAX;
  return static_cast<int64_t>(v);
}

// Negates in unsigned arithmetic, because -INT64_MIN doesn't fit a signed 64-bit number.
uint64_t magnitude(int64_t v) { return v < 0 ? uint64_t(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Whether a residual is big enough to push: at least threshold per followed
// pubkey (a node that follows nobody, or was never seen, counts as one).
bool is_due(int64_t residual, uint32_t follows, uint64_t threshold) {
  const uint64_t m = (follows >= 1 && follows <= kMaxFollows) ? follows : 1;
  uint64_t need;
  // A need beyond 64 bits is more than any residual can reach.
  if (__builtin_mul_overflow(m, threshold, &need)) return false;
  return magnitude(residual) >= need;
}

// The cap keeps a huge list from being stored as "never seen".
uint32_t follows_count(size_t n) { return n > kMaxFollows ? kMaxFollows : static_cast<uint32_t>(n); }

// A node with neither estimate nor residual is deleted instead of stored, and its follows count
// goes with it.
LmdbStatus write_node(Txn& txn, const Tables& tables, const uint8_t* pubkey32, const WotNode& node) {
  if (node.estimate == 0 && node.residual == 0) {
    auto d = txn.del(tables.wot, key_of(pubkey32));
    if (!d) return d.error();
    return {};
  }
  auto p = txn.put(tables.wot, key_of(pubkey32), node.encode());
  if (!p) return p.error();
  return {};
}

// The queue is keyed by pubkey with an empty value, so queueing a node again leaves a single
// entry.
LmdbStatus queue_if_due(Txn& txn, const Tables& tables, const uint8_t* pubkey32, const WotNode& node,
                        uint64_t threshold) {
  if (!is_due(node.residual, node.follows, threshold)) return {};
  auto p = txn.put(tables.wot_queue, key_of(pubkey32), std::string_view());
  if (!p) return p.error();
  return {};
}

std::string i128_text(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negated as unsigned, so that the smallest value works too. The digits come out lowest first,
  // and the sign is appended last, before the reversal.
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string digits;
  while (u > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) digits.push_back('-');
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

// ---- parameters ----

std::optional<WotParams> WotParams::from_settings(const std::vector<Pubkey>& seeds, double wot_damping,
                                                  uint64_t wot_full_trust, double wot_min_weight,
                                                  uint64_t wot_budget) {
  // Without seeds there is no web of trust, and target_weight then gives 1000 to any pubkey.
  if (seeds.empty()) return std::nullopt;
  WotParams p;
  p.seeds = seeds;
  // is_seed searches by halves and so relies on this order.
  std::sort(p.seeds.begin(), p.seeds.end());
  p.seeds.erase(std::unique(p.seeds.begin(), p.seeds.end()), p.seeds.end());

  const double ppm = std::round(wot_damping * 1e6);  // halves away from zero
  // A damping of 0.85 becomes 850000. The negated comparison also turns NaN into 1, and the cap of
  // 999999 keeps the divisor kMillion - damping_ppm in update_follows above zero.
  p.damping_ppm = !(ppm >= 1) ? 1 : ppm > 999999 ? 999999 : static_cast<uint64_t>(ppm);

  // The estimate at which a weight reaches 1. Both bounds of 1 prevent a division by zero, here
  // and in wot_weight.
  p.full_units = std::max<uint64_t>(1, static_cast<uint64_t>(kWotTotal) / std::max<uint64_t>(1, wot_full_trust));

  // The floor is above zero, so an estimate of 0 falls below the minimum; NaN also ends up at
  // DBL_MIN.
  p.min_weight = wot_min_weight >= DBL_MIN ? wot_min_weight : DBL_MIN;

  // The trust that equals the minimum weight: 1000000 units at a minimum of 0.01 give a threshold
  // of 10000. The branches keep NaN and values outside 64 bits away from the cast.
  const double t = static_cast<double>(p.full_units) * p.min_weight;
  uint64_t threshold;
  if (std::isnan(t)) threshold = 0;
  else if (t >= 18446744073709551616.0) threshold = UINT64_MAX;
  else if (t <= 0) threshold = 0;
  else threshold = static_cast<uint64_t>(t);
  // With a threshold of 0, is_due would hold for a residual of 0 and queue nodes with nothing to
  // pass on.
  p.threshold = std::max<uint64_t>(1, threshold);

  p.budget = std::max<uint64_t>(1, wot_budget);
  return p;
}

bool WotParams::is_seed(const uint8_t* pubkey32) const {
  Pubkey k;
  std::memcpy(k.data(), pubkey32, 32);
  return std::binary_search(seeds.begin(), seeds.end(), k);
}

// ---- nodes ----

std::string WotNode::encode() const {
  // Little-endian: the estimate at byte 0, the residual at 8 and the follows count at 16. The
  // signed amounts are stored as their unsigned bit patterns, which decode casts back.
  std::string out;
  out.reserve(kSize);
  append_le(out, static_cast<uint64_t>(estimate), 8);
  append_le(out, static_cast<uint64_t>(residual), 8);
  append_le(out, follows, 4);
  return out;
}

// Bytes of another size give nothing, which read_node passes on as an absent node and check_total
// reports as an error.
std::optional<WotNode> WotNode::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  WotNode n;
  n.estimate = static_cast<int64_t>(load_le(bytes.data(), 8));
  n.residual = static_cast<int64_t>(load_le(bytes.data() + 8, 8));
  n.follows = static_cast<uint32_t>(load_le(bytes.data() + 16, 4));
  return n;
}

// With full_units 1000 and min_weight 0.1, an estimate of 250 weighs 0.25, one of 50 weighs 0 and
// one of 3000 weighs 1. The residual has no part in it, and a seed weighs 1 whatever its node
// holds.
double wot_weight(const WotParams& params, const uint8_t* pubkey32, const std::optional<WotNode>& node) {
  if (params.is_seed(pubkey32)) return 1.0;
  if (!node) return 0.0;
  double w = static_cast<double>(node->estimate) / static_cast<double>(params.full_units);
  if (w > 1.0) w = 1.0;
  if (w < params.min_weight) return 0.0;
  return w;
}

LmdbResult<double> wot_weight(Txn& txn, const Tables& tables, const WotParams& params, const uint8_t* pubkey32) {
  // Seeds are answered without reading the store.
  if (params.is_seed(pubkey32)) return 1.0;
  auto node = Wot::read_node(txn, tables, pubkey32);
  if (!node) return node.error();
  return wot_weight(params, pubkey32, *node);
}

int64_t weight_thousandths(double weight) {
  // 0.8504 becomes 850. The bounds below are exactly 2^63 and -2^63 as doubles, so the final cast
  // stays in range.
  const double t = std::round(weight * 1000);
  if (std::isnan(t)) return 0;
  if (t >= 9223372036854775807.0) return INT64_MAX;
  if (t <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(t);
}

LmdbResult<int64_t> target_weight(Txn& txn, const Tables& tables, const std::optional<WotParams>& params,
                                  const uint8_t* pubkey32) {
  if (!params) return int64_t{1000};
  auto w = wot_weight(txn, tables, *params, pubkey32);
  if (!w) return w.error();
  return weight_thousandths(*w);
}

// ---- follow lists ----

namespace Record {

PubkeyList p_tag_pubkeys(const RecordView& view) {
  PubkeyList out;
  RecordTags tags(view.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues strings(tag);
    auto name = strings.next();
    if (!name || !name->is_text() || name->text() != "p") continue;
    auto value = strings.next();
    // Only a pubkey given as 64 lowercase hex digits is kept as 32 bytes.
    if (!value || value->form() != TagValue::Form::Hex32) continue;
    // An author who lists itself is left out. update_follows and push_node rely on this: they hold
    // the author's node in memory while pass_trust writes the others, and would overwrite a share
    // given to the author.
    if (std::memcmp(value->bytes(), view.pubkey(), 32) == 0) continue;
    Pubkey k;
    std::memcpy(k.data(), value->bytes(), 32);
    out.push_back(k);
  }
  // Sorted without duplicates, so a pubkey tagged twice gets one share, and update_follows can
  // compare lists regardless of tag order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace Record

namespace Wot {

LmdbResult<std::optional<WotNode>> read_node(Txn& txn, const Tables& tables, const uint8_t* pubkey32) {
  auto v = txn.get(tables.wot, key_of(pubkey32));
  if (!v) return v.error();
  if (!*v) return std::optional<WotNode>();
  return WotNode::decode(**v);
}

LmdbStatus add_residual(Txn& txn, const Tables& tables, uint64_t threshold, const uint8_t* pubkey32,
                        int64_t amount) {
  if (amount == 0) return {};
  auto got = read_node(txn, tables, pubkey32);
  if (!got) return got.error();
  // A pubkey without a node starts from a fresh one, so incoming trust is what creates it. Small
  // amounts gather in the residual until the node is due.
  WotNode node = got->value_or(WotNode{});
  node.residual = sat_add(node.residual, amount);
  if (auto st = write_node(txn, tables, pubkey32, node); !st) return st;
  return queue_if_due(txn, tables, pubkey32, node, threshold);
}

// Splits the amount evenly and returns the remainder, which the caller must put back into the
// sender's residual or the total would drift. 100 to three pubkeys gives 33 each and returns 1;
// -100 gives -33 each and returns -1. With nobody to pass to, the whole amount is added to the
// leaked trust and 0 is returned.
LmdbResult<int64_t> pass_trust(Txn& txn, const Tables& tables, uint64_t threshold, const PubkeyList& to,
                               int64_t amount) {
  if (to.empty()) {
    auto v = txn.get(tables.meta, meta_key::wot_leaked);
    if (!v) return v.error();
    const int64_t leaked = *v ? read_wot_leaked(**v).value_or(0) : 0;
    auto p = txn.put(tables.meta, meta_key::wot_leaked, wot_leaked_value(sat_add(leaked, amount)));
    if (!p) return p.error();
    return int64_t{0};
  }
  const auto n = static_cast<int64_t>(to.size());
  const int64_t share = amount / n;
  for (const Pubkey& k : to)
    if (auto st = add_residual(txn, tables, threshold, k.data(), share); !st) return st.error();
  return amount % n;
}

// Moves trust already passed from the old list to the new one, so old_list must be the list it was
// passed to. At a damping of 850000, an estimate of 150 means 850 was passed: 850 * 150 / 150. The
// product is taken in 128 bits because it can exceed 64.
LmdbStatus update_follows(Txn& txn, const Tables& tables, uint64_t damping_ppm, uint64_t threshold,
                          const uint8_t* author32, const PubkeyList& old_list, const PubkeyList& new_list) {
  auto got = read_node(txn, tables, author32);
  if (!got) return got.error();
  // An author that holds no trust has passed none.
  if (!*got) return {};
  WotNode node = **got;
  if (old_list != new_list && node.estimate != 0) {
    // What the author has passed on so far, in proportion to what it kept.
    const __int128 passed =
        static_cast<__int128>(damping_ppm) * node.estimate / static_cast<__int128>(kMillion - damping_ppm);
    const int64_t o = clamp_i64(passed);
    auto r1 = pass_trust(txn, tables, threshold, old_list, -o);
    if (!r1) return r1.error();
    auto r2 = pass_trust(txn, tables, threshold, new_list, o);
    if (!r2) return r2.error();
    node.residual = sat_add(sat_add(node.residual, *r1), *r2);
  }
  // Set even when no trust moves, because the count decides when the node is due: at a threshold
  // of 100, a residual of 300 isn't due with 5 follows but is with 3.
  node.follows = follows_count(new_list.size());
  if (auto st = write_node(txn, tables, author32, node); !st) return st;
  return queue_if_due(txn, tables, author32, node, threshold);
}

// Takes two lookups: the replaceable table gives the sequence number of the pubkey's kind 3 event,
// the events table its record. Nothing found at either step gives no list, which differs from an
// empty one.
LmdbResult<std::optional<PubkeyList>> current_follows(Txn& txn, const Tables& tables, const uint8_t* pubkey32) {
  const std::string address = address_key(pubkey32, 3, std::string_view("\0", 1));
  auto r = txn.get(tables.replaceable, address);
  if (!r) return r.error();
  if (!*r) return std::optional<PubkeyList>();
  std::optional<uint64_t> seq = read_u64be(**r);
  if (!seq) return std::optional<PubkeyList>();
  auto key = native_key(*seq);
  auto rec = txn.get(tables.events, key_view(key));
  if (!rec) return rec.error();
  if (!*rec) return std::optional<PubkeyList>();
  std::optional<RecordView> view = Record::decode_header(**rec);
  if (!view) invariant_failed("a stored record that does not decode");
  return std::optional<PubkeyList>(Record::p_tag_pubkeys(*view));
}

// Names the first pubkey in key order but leaves it queued; push_node takes it off.
LmdbResult<std::optional<Pubkey>> next_queued(Txn& txn, const Tables& tables) {
  for (;;) {
    // Holds a copy of the key, since the cursor's view may not outlast a write; the inner block
    // also ends the cursor before the delete.
    std::optional<std::string> odd;
    {
      auto c = txn.open_cursor(tables.wot_queue);
      if (!c) return c.error();
      auto first = c->first();
      if (!first) return first.error();
      if (!*first) return std::optional<Pubkey>();
      if ((*first)->key.size() == 32) {
        Pubkey k;
        std::memcpy(k.data(), (*first)->key.data(), 32);
        return std::optional<Pubkey>(k);
      }
      odd.emplace((*first)->key);
    }
    // A key that names no pubkey would stay first for ever.
    auto d = txn.del(tables.wot_queue, *odd);
    if (!d) return d.error();
  }
}

LmdbResult<PushOutcome> push_node(Txn& txn, const Tables& tables, const WotParams& params, const uint8_t* pubkey32) {
  // Taken off before anything can return early; otherwise a pubkey without a node would stay first
  // in the queue.
  auto taken = txn.del(tables.wot_queue, key_of(pubkey32));
  if (!taken) return taken.error();
  PushOutcome out;
  auto got = read_node(txn, tables, pubkey32);
  if (!got) return got.error();
  if (!*got) return out;
  WotNode node = **got;
  out.old_estimate = out.new_estimate = node.estimate;

  auto listed = current_follows(txn, tables, pubkey32);
  if (!listed) return listed.error();
  const PubkeyList list = listed->value_or(PubkeyList{});
  // One for the node itself and one for each pubkey it follows.
  out.cost = 1 + list.size();
  node.follows = follows_count(list.size());

  // Checked again, because the list just read may be longer than the count the node was queued
  // with. A node no longer due just gets its new count.
  if (is_due(node.residual, node.follows, params.threshold)) {
    // At a damping of 850000, a residual of 1000 passes on 850 and adds 150 to the estimate. Four
    // follows get 212 each, and the remainder of 2 becomes the new residual.
    const int64_t passed = static_cast<int64_t>(static_cast<__int128>(node.residual) *
                                                static_cast<__int128>(params.damping_ppm) / kMillion);
    auto q = pass_trust(txn, tables, params.threshold, list, passed);
    if (!q) return q.error();
    node.estimate = sat_add(node.estimate, node.residual - passed);
    node.residual = *q;
  }
  if (auto st = write_node(txn, tables, pubkey32, node); !st) return st.error();
  out.new_estimate = node.estimate;
  return out;
}

LmdbStatus clear(Txn& txn, const Tables& tables) {
  if (auto st = txn.clear_table(tables.wot); !st) return st;
  if (auto st = txn.clear_table(tables.wot_queue); !st) return st;
  // Without wot_params, check_total takes the web of trust as absent and has nothing to compare.
  for (std::string_view key : {meta_key::wot_params, meta_key::wot_seeds, meta_key::wot_leaked}) {
    auto d = txn.del(tables.meta, key);
    if (!d) return d.error();
  }
  return {};
}

Status check_total(Txn& snapshot, const Tables& tables) {
  auto params = snapshot.get(tables.meta, meta_key::wot_params);
  if (!params) return Error(params.error().message());
  if (!*params) return {};
  auto leaked = snapshot.get(tables.meta, meta_key::wot_leaked);
  if (!leaked) return Error(leaked.error().message());
  // Summed in 128 bits, so that adding up many nodes can't overflow and the comparison is exact.
  __int128 sum = *leaked ? read_wot_leaked(**leaked).value_or(0) : 0;
  auto c = snapshot.open_cursor(tables.wot);
  if (!c) return Error(c.error().message());
  for (auto r = c->first();; r = c->next()) {
    if (!r) return Error(r.error().message());
    if (!*r) break;
    std::optional<WotNode> node = WotNode::decode((*r)->value);
    if (!node) return Error("a malformed node");
    sum += static_cast<__int128>(node->estimate) + node->residual;
  }
  if (sum == kWotTotal) return {};
  return Error(fmt::format("{} rather than {}", i128_text(sum), kWotTotal));
}

}  // namespace Wot

}  // namespace kavro
