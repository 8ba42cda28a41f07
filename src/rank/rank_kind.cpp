/*
 * Maps a sort and filter to the rank kind that scores them, and turns float scores into integer
 * keys and back.
 */
#include "rank/rank_kind.h"

#include <bit>
#include <cmath>

namespace kavro {

namespace {
constexpr uint64_t kSignBit = uint64_t{1} << 63;
}  // namespace

bool is_profile_search(const Filter& filter) {
  // The list is not deduplicated here: [0, 0] has two elements and does not count.
  return filter.kinds && filter.kinds->size() == 1 && filter.kinds->front() == 0;
}

RankKind rank_kind_of(Sort sort, const Filter& filter, bool wot_on) {
  const bool profiles = is_profile_search(filter);
  switch (sort) {
    case Sort::Top:
      return profiles && wot_on ? RankKind::trust : RankKind::top;
    case Sort::Hot:
      return profiles && wot_on ? RankKind::trust : RankKind::hot;
    case Sort::Controversial:
      return RankKind::controversial;
    case Sort::Rising:
      return RankKind::rising;
    case Sort::Zaps:
      return profiles ? RankKind::profile_zaps : RankKind::zaps;
    case Sort::Relevance:
    case Sort::New:
      break;
  }
  return RankKind::top;
}

bool ranks_profiles_by_authors(const Filter& filter, RankKind kind) {
  return is_profile_search(filter) && (kind == RankKind::controversial || kind == RankKind::rising);
}

uint64_t score_key(double score) { return f64_sort_key(score); }

// A set top bit marks a score whose sign bit was clear: 1.0 has the key 0xBFF0000000000000, and
// clearing that bit gives back 0x3FF0000000000000.
double score_of_key(uint64_t key) { return std::bit_cast<double>((key & kSignBit) ? key & ~kSignBit : ~key); }

double hot_score(uint32_t created_at, uint32_t half_life, double count) {
  // Doubling the count adds 1, as much as being half_life seconds newer. A count of 1000 adds 0,
  // and a count of 0 gives minus infinity.
  return static_cast<double>(created_at) / static_cast<double>(half_life) + std::log2(count / 1000.0);
}

}  // namespace kavro
