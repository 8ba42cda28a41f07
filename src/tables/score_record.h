// The ranking tables' records that more than the ranking side reads: the
// 87-byte score record of `scores` with the ranked entries it gives, and the
// keys and values of `ranked`. Pure: no storage access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro {

using i128 = __int128;
using u128 = unsigned __int128;

// The rank kinds of `ranked`; rising has no entries, it is computed when a query runs.
enum class RankKind : uint8_t {
  top = 0,
  hot = 1,
  trust = 2,
  controversial = 3,
  zaps = 4,
  profile_zaps = 5,
  rising = 6,
};

// The value of `scores`, 87 bytes little-endian:
//   0 engaged i64, 8 replied i64, 16 reacted i64 (weight sums in thousandths),
//   24 zapped i128 (weight x millisatoshi, wrapping), 40 seq u64 (0: none),
//   48 created_at u32, 52 kind u16, 54 flags, 55 author (32 bytes).
struct ScoreRecord {
  static constexpr size_t kSize = 87;
  static constexpr size_t kEngagedAt = 0;
  static constexpr size_t kRepliedAt = 8;
  static constexpr size_t kReactedAt = 16;
  static constexpr size_t kZappedAt = 24;
  // The weighted part: the three sums and zapped.
  static constexpr size_t kWeightedSize = 40;
  static constexpr size_t kSeqAt = 40;
  static constexpr size_t kCreatedAtAt = 48;
  static constexpr size_t kKindAt = 52;
  static constexpr size_t kFlagsAt = 54;
  static constexpr size_t kAuthorAt = 55;
  static constexpr uint8_t kAuthorPresent = 0x01;
  static constexpr uint8_t kProfileFlag = 0x02;

  int64_t engaged = 0;
  int64_t replied = 0;
  int64_t reacted = 0;
  i128 zapped = 0;
  uint64_t seq = 0;
  uint32_t created_at = 0;
  uint16_t kind = 0;
  uint8_t flags = 0;
  std::array<uint8_t, 32> author{};

  bool has_author() const { return (flags & kAuthorPresent) != 0; }
  bool is_profile() const { return (flags & kProfileFlag) != 0; }
  // Whether the record has this author (a record without one has none).
  bool authored_by(const uint8_t* pubkey32) const;

  std::string encode() const;
  // None for any length but 87.
  static std::optional<ScoreRecord> decode(std::string_view bytes);

  // The (rank kind, score) pairs the record has ranked entries for; none
  // while seq is 0. A profile record: (profile_zaps, zaps key) when zapped
  // is at least 1. Any other: (top, engaged) and (hot, hot key) when engaged
  // > 0, (controversial, key) when replied and reacted are > 0, (zaps, key)
  // when zapped is at least 1, in that order.
  std::vector<std::pair<RankKind, uint64_t>> ranks(uint32_t hot_half_life) const;

  bool operator==(const ScoreRecord&) const = default;
};

// The order-preserving key of an f64: unsigned keys sort as the values do.
uint64_t f64_sort_key(double x);

// A key of `ranked`: the rank kind, then the event kind u16 big-endian.
std::string rank_entry_key(RankKind rank, uint16_t kind);
// A value of `ranked`: the score u64 big-endian, then the seq's low 48 bits.
std::string rank_entry_value(uint64_t score, uint64_t seq);
inline constexpr size_t kRankEntryValueSize = 14;

}  // namespace kavro
