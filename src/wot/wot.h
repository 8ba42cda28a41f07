// The web of trust: a personalised PageRank over the follow graph, kept
// incrementally by pushing residual trust from node to node. Amounts are
// signed 64-bit fixed-point integers; the seeds share kWotTotal between them,
// and "wot_leaked" plus every node's estimate and residual always adds up to it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lmdb/lmdb.h"
#include "record/record.h"
#include "tables/tables.h"

namespace kavro {

using Pubkey = std::array<uint8_t, 32>;
// Sorted by bytes, without duplicates.
using PubkeyList = std::vector<Pubkey>;

// The trust injected at the seeds, 2^52.
inline constexpr int64_t kWotTotal = int64_t{1} << 52;
// A node's follows count while its follow list was never seen.
inline constexpr uint32_t kFollowsUnseen = 4294967295u;

// The web-of-trust settings as the store uses them.
struct WotParams {
  PubkeyList seeds;
  uint64_t damping_ppm = 850000;
  // The estimate that counts as full trust.
  uint64_t full_units = 1;
  double min_weight = 0.01;
  // The residual per followed pubkey below which a node isn't pushed.
  uint64_t threshold = 1;
  // The work one background walk step may spend (a node costs 1 + its follows).
  uint64_t budget = 10000;

  // None when `seeds` is empty (the web of trust is off). The ranges were
  // checked when the configuration was read; this only derives and clamps.
  static std::optional<WotParams> from_settings(const std::vector<Pubkey>& seeds, double wot_damping,
                                                uint64_t wot_full_trust, double wot_min_weight,
                                                uint64_t wot_budget);
  // What "wot_params" records of them.
  WotParamsValue stored() const { return WotParamsValue{damping_ppm, threshold}; }
  bool is_seed(const uint8_t* pubkey32) const;
};

// The value of the wot table, 20 bytes little-endian.
struct WotNode {
  static constexpr size_t kSize = 20;
  int64_t estimate = 0;
  int64_t residual = 0;
  uint32_t follows = kFollowsUnseen;

  std::string encode() const;
  // None for any length but 20.
  static std::optional<WotNode> decode(std::string_view bytes);
  bool operator==(const WotNode&) const = default;
};

// A pubkey's weight for the rankings, 0.0 to 1.0: 1 for a seed, else its
// estimate against full trust, 0 below min_weight (and without a node).
double wot_weight(const WotParams& params, const uint8_t* pubkey32, const std::optional<WotNode>& node);
LmdbResult<double> wot_weight(Txn& txn, const Tables& tables, const WotParams& params, const uint8_t* pubkey32);

// A weight in thousandths, the one rounding every ranking applies: the
// double itself times 1000, halves away from zero, not-a-number 0, held
// within the i64 range.
int64_t weight_thousandths(double weight);
// What the pubkey should weigh in the rankings, in thousandths: 1000 with
// the web of trust off (no params), else its wot_weight in thousandths.
LmdbResult<int64_t> target_weight(Txn& txn, const Tables& tables, const std::optional<WotParams>& params,
                                  const uint8_t* pubkey32);

namespace Record {
// The follow list of a kind-3 record: the first values of its "p" tags given
// as 64 lowercase hex digits, without the author, sorted, without duplicates.
PubkeyList p_tag_pubkeys(const RecordView& view);
}  // namespace Record

namespace Wot {

// What one push did, for the walk's budget and its ranking upkeep.
struct PushOutcome {
  // 1 plus the length of the follow list read (1 for a missing node).
  uint64_t cost = 1;
  int64_t old_estimate = 0;
  int64_t new_estimate = 0;
  bool estimate_changed() const { return old_estimate != new_estimate; }
};

// The node of a pubkey; none when absent or malformed.
LmdbResult<std::optional<WotNode>> read_node(Txn& txn, const Tables& tables, const uint8_t* pubkey32);

// Adds `amount` to the node's residual, queueing it when that makes it due.
LmdbStatus add_residual(Txn& txn, const Tables& tables, uint64_t threshold, const uint8_t* pubkey32,
                        int64_t amount);

// Shares `amount` among the pubkeys (to "wot_leaked" when there are none);
// the remainder of the division, which the caller keeps.
LmdbResult<int64_t> pass_trust(Txn& txn, const Tables& tables, uint64_t threshold, const PubkeyList& to,
                               int64_t amount);

// A follow list changed from `old_list` to `new_list`: takes back what the
// author passed along the old list and passes it along the new one.
LmdbStatus update_follows(Txn& txn, const Tables& tables, uint64_t damping_ppm, uint64_t threshold,
                          const uint8_t* author32, const PubkeyList& old_list, const PubkeyList& new_list);

// The follow list of the pubkey's current kind-3 event; none when it has none.
LmdbResult<std::optional<PubkeyList>> current_follows(Txn& txn, const Tables& tables, const uint8_t* pubkey32);

// The first queued pubkey, if any.
LmdbResult<std::optional<Pubkey>> next_queued(Txn& txn, const Tables& tables);

// Takes the pubkey off the queue and pushes its node along its current follow
// list when its residual is due. The caller moves the ranking entries when the
// estimate changed.
LmdbResult<PushOutcome> push_node(Txn& txn, const Tables& tables, const WotParams& params, const uint8_t* pubkey32);

// Empties wot and wot_queue and deletes "wot_params", "wot_seeds" and "wot_leaked".
LmdbStatus clear(Txn& txn, const Tables& tables);

// Whether "wot_leaked" and the nodes add up to kWotTotal, in the given snapshot.
Status check_total(Txn& snapshot, const Tables& tables);

}  // namespace Wot

}  // namespace kavro
