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
  const uint32_t until = created_at > UINT32_MAX - kWeek ? UINT32_MAX : created_at + kWeek;
  if (now > until) return std::nullopt;
  const uint32_t age = now > created_at ? now - created_at : 0;
  return static_cast<double>(count) / static_cast<double>(std::max(age, kMinAge));
}

LmdbResult<uint64_t> candidate_score(const Store& store, Txn& txn, RankKind kind, const uint8_t* id32,
                                     const uint8_t* pubkey32, uint32_t created_at, uint32_t now) {
  const Tables& t = store.tables;
  if (kind == RankKind::trust) {
    auto node = txn.get(t.wot, std::string_view(reinterpret_cast<const char*>(pubkey32), 32));
    if (!node) return node.error();
    const auto decoded = *node ? WotNode::decode(**node) : std::nullopt;
    if (!decoded || decoded->estimate <= 0) return uint64_t{0};
    return static_cast<uint64_t>(decoded->estimate);
  }
  std::array<uint8_t, 32> profile_key;
  const uint8_t* target = id32;
  if (kind == RankKind::profile_zaps) {
    profile_key = profile_score_key(pubkey32);
    target = profile_key.data();
  }
  auto got = txn.get(t.scores, std::string_view(reinterpret_cast<const char*>(target), 32));
  if (!got) return got.error();
  const auto rec = *got ? ScoreRecord::decode(**got) : std::nullopt;
  if (!rec) return uint64_t{0};
  const int64_t engaged = rec->engaged;
  switch (kind) {
    case RankKind::top:
      return engaged > 0 ? static_cast<uint64_t>(engaged) : 0;
    case RankKind::hot:
      if (engaged <= 0) return uint64_t{0};
      return score_key(hot_score(created_at, store.settings().hot_half_life, static_cast<double>(engaged)));
    case RankKind::controversial: {
      const int64_t a = rec->replied, b = rec->reacted;
      if (a <= 0 || b <= 0) return uint64_t{0};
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
    case RankKind::trust:
      break;
  }
  return uint64_t{0};
}

}  // namespace kavro
