/*
 * Turns a stored value into the u64 key that orders one event among others of the same rank kind.
 * A score is made in three steps that must all be given the same kind: build the read key, pick
 * the table, then decode and score what was found there. candidate_score runs them for a single
 * event, while score_range in sorts.cpp runs them around its own cursor so that many keys can be
 * read in order.
 */
#include "rank/score.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "rank/engagement.h"
#include "store/store.h"
#include "tables/score_record.h"
#include "wot/wot.h"

namespace kavro {

namespace {

constexpr uint32_t kWeek = 604800;
constexpr uint32_t kMinAge = 360;

}  // namespace

std::optional<double> rising_value(int64_t count, uint32_t created_at, uint32_t now) {
  if (count < 1) return std::nullopt;
  // Clamped because the u32 sum would wrap for a created_at in the last week of the range, giving
  // a tiny limit that drops the event at once.
  const uint32_t until = created_at > UINT32_MAX - kWeek ? UINT32_MAX : created_at + kWeek;
  if (now > until) return std::nullopt;
  const uint32_t age = now > created_at ? now - created_at : 0;
  // The floor keeps very new events from dividing by zero or a few seconds: 12 engagements at age
  // 60 give 12/360, at age 3600 they give 12/3600.
  return static_cast<double>(count) / static_cast<double>(std::max(age, kMinAge));
}

std::array<uint8_t, 32> score_read_key(RankKind kind, const uint8_t* id32, const uint8_t* pubkey32) {
  if (kind == RankKind::profile_zaps) return profile_score_key(pubkey32);
  std::array<uint8_t, 32> key;
  std::copy_n(kind == RankKind::trust ? pubkey32 : id32, 32, key.begin());
  return key;
}

Table score_table(const Store& store, RankKind kind) {
  return kind == RankKind::trust ? store.tables.wot : store.tables.scores;
}

// Top and trust return plain integers and the other kinds score_key of a double, so results
// compare only within one kind.
uint64_t score_from(const Store& store, RankKind kind, std::optional<std::string_view> found, uint32_t created_at,
                    uint32_t now) {
  if (kind == RankKind::trust) {
    const auto decoded = found ? WotNode::decode(*found) : std::nullopt;
    if (!decoded || decoded->estimate <= 0) return 0;
    return static_cast<uint64_t>(decoded->estimate);
  }
  const auto rec = found ? ScoreRecord::decode(*found) : std::nullopt;
  if (!rec) return 0;
  const int64_t engaged = rec->engaged;
  switch (kind) {
    case RankKind::top:
      return engaged > 0 ? static_cast<uint64_t>(engaged) : 0;
    case RankKind::hot:
      if (engaged <= 0) return 0;
      return score_key(hot_score(created_at, store.settings().hot_half_life, static_cast<double>(engaged)));
    case RankKind::controversial: {
      const int64_t a = rec->replied, b = rec->reacted;
      if (a <= 0 || b <= 0) return 0;
      // Added as doubles, since the i64 sum could overflow. With 4 replied and 12 reacted the
      // score is sqrt(16) x 4 = 16.
      const double sum = static_cast<double>(a) + static_cast<double>(b);
      return score_key(std::sqrt(sum) * static_cast<double>(std::min(a, b)));
    }
    case RankKind::rising: {
      const auto value = rising_value(engaged, created_at, now);
      return value ? score_key(*value) : 0;
    }
    case RankKind::zaps:
    case RankKind::profile_zaps: {
      const i128 zapped = rec->zapped;
      return zapped > 0 ? score_key(static_cast<double>(zapped)) : 0;
    }
    // Trust has returned above, before the value could be decoded as a score record.
    case RankKind::trust:
      break;
  }
  return 0;
}

LmdbResult<uint64_t> candidate_score(const Store& store, Txn& txn, RankKind kind, const uint8_t* id32,
                                     const uint8_t* pubkey32, uint32_t created_at, uint32_t now) {
  const std::array<uint8_t, 32> key = score_read_key(kind, id32, pubkey32);
  auto got = txn.get(score_table(store, kind), std::string_view(reinterpret_cast<const char*>(key.data()), 32));
  // Only a failed read is an error; a missing key goes on as an empty optional and scores 0.
  if (!got) return got.error();
  return score_from(store, kind, *got, created_at, now);
}

}  // namespace kavro
