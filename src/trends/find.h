// One round of trends: the hashtags the most trusted authors used in the
// text notes of the last 24 hours and the notes ranking highest by the hot
// sort, as the two label events (kind 1985, namespace "pub.kavro.trends")
// the relay signs with its own key.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "event/event.h"
#include "filter/filter.h"
#include "lmdb/lmdb.h"
#include "record/record.h"

namespace kavro {

class Keypair;
class Store;
struct StoredMatch;

inline constexpr const char* kTrendsLog = "kavro_relay::trends";
inline constexpr std::string_view kTrendsNamespace = "pub.kavro.trends";
inline constexpr uint16_t kLabelKind = 1985;
// How many hashtags and notes a round puts into its labels at most.
inline constexpr size_t kTrendingHashtags = 20;
inline constexpr uint64_t kTrendingNotes = 40;
// The kinds values read between two looks at the token.
inline constexpr uint64_t kValuesPerTokenCheck = 256;

using PubkeyBytes = std::array<uint8_t, 32>;

// One hashtag during one round.
struct HashtagTally {
  absl::flat_hash_set<PubkeyBytes> author_keys;
  // The weights of those authors, each counted once.
  double total = 0;
  // The notes that carried it.
  uint64_t note_count = 0;
};
// By the lower-cased hashtag.
using HashtagTallies = absl::flat_hash_map<std::string, HashtagTally>;
// Each author's weight, looked up once a round.
using AuthorWeights = absl::flat_hash_map<PubkeyBytes, double>;

// One line of a label.
struct TrendItem {
  std::string item_text;  // the hashtag, or the note's id in hex
  double score = 0;       // for the order only
  uint64_t first = 0;
  uint64_t second = 0;
};

struct TrendLabel {
  std::string label;  // "#t" or "#e"
  std::string tag;    // "t" or "e"
  std::string hint;   // "" or the relay's URL
  std::vector<TrendItem> items;
};

// The ranked search the trending notes come from (run_ranked_filter): at
// most `limit` hits, best first, its window taken at the round's `now`.
using RankedRun = std::function<Result<std::vector<StoredMatch>>(const Store& store, Txn& txn, const Filter& filter,
                                                                 uint64_t limit, uint32_t now,
                                                                 const CancelToken& token)>;

// The next hashtag of the walk: a "t" tag's value as text, lower-cased with
// full Unicode lower-casing, of 1 to 255 bytes; none at the end.
std::optional<std::string> next_hashtag(RecordTags& tags);

// Counts the hashtags of the live note one `kinds` value names into
// `tallies`, its author weighed once a round into `weights` (1 without a web
// of trust); true to go on, or the store's error.
LmdbResult<bool> tally_event_hashtags(const Store& store, Txn& txn, AuthorWeights& weights, HashtagTallies& tallies,
                                      std::string_view kinds_value);

// The hashtag items, best first: total, then note count, both descending,
// then the text ascending; at most kTrendingHashtags.
std::vector<TrendItem> hashtag_items(const HashtagTallies& tallies);

// The signed label event of a label; none when it has no items. With
// `expiration` 0 no expiration tag, else now + expiration saturated to 32 bits.
std::optional<Event> label_event(const TrendLabel& label, uint32_t now, uint32_t expiration, const Keypair& key);

// One round's computation at `now` on one snapshot: 0, 1 or 2 events, the
// "#t" label first. Cancelled when `stop` fired at one of its looks; the
// store's, the filter's and the ranked search's errors as they are.
Result<std::vector<Event>> find_trends(const Store& store, const std::string& url, const Keypair& key,
                                       uint32_t expiration, uint32_t now, const RankedRun& ranked,
                                       const CancelToken& stop);

}  // namespace kavro
