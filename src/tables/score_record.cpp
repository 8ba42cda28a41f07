/*
 * Turns a score record into its stored bytes and back, and derives its entries in the ranked
 * table. ranks picks a score for each rank kind that applies, passing the fractional ones through
 * f64_sort_key so that they compare as unsigned integers. rank_entry_key and rank_entry_value then
 * lay out kind, score and seq big-endian, which makes byte order the ranking order.
 */
#include "tables/score_record.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/endian.h"
#include "tables/tables.h"

namespace kavro {

bool ScoreRecord::authored_by(const uint8_t* pubkey32) const {
  return has_author() && std::memcmp(author.data(), pubkey32, 32) == 0;
}

std::string ScoreRecord::encode() const {
  std::string out;
  out.reserve(kSize);
  // The order of these appends must match the offsets decode reads from; moving or adding a field
  // means changing both, and kSize.
  append_le(out, static_cast<uint64_t>(engaged), 8);
  append_le(out, static_cast<uint64_t>(replied), 8);
  append_le(out, static_cast<uint64_t>(reacted), 8);
  append_u128le(out, static_cast<u128>(zapped));
  append_le(out, seq, 8);
  append_le(out, created_at, 4);
  append_le(out, kind, 2);
  out.push_back(static_cast<char>(flags));
  out.append(reinterpret_cast<const char*>(author.data()), author.size());
  return out;
}

std::optional<ScoreRecord> ScoreRecord::decode(std::string_view bytes) {
  if (bytes.size() != kSize) return std::nullopt;
  const char* p = bytes.data();
  ScoreRecord r;
  r.engaged = static_cast<int64_t>(load_u64le(p + kEngagedAt));
  r.replied = static_cast<int64_t>(load_u64le(p + kRepliedAt));
  r.reacted = static_cast<int64_t>(load_u64le(p + kReactedAt));
  r.zapped = static_cast<i128>(load_u128le(p + kZappedAt));
  r.seq = load_u64le(p + kSeqAt);
  r.created_at = load_u32le(p + kCreatedAtAt);
  r.kind = static_cast<uint16_t>(load_le(p + kKindAt, 2));
  r.flags = static_cast<uint8_t>(p[kFlagsAt]);
  std::memcpy(r.author.data(), p + kAuthorAt, 32);
  return r;
}

uint64_t f64_sort_key(double x) {
  const uint64_t b = std::bit_cast<uint64_t>(x);
  constexpr uint64_t kSign = uint64_t{1} << 63;
  // A negative value has all its bits flipped, so a larger magnitude gives a smaller key; any
  // other gains the top bit, which puts it above the negatives. 1.0 becomes 0xBFF0000000000000 and
  // -1.0 becomes 0x400FFFFFFFFFFFFF.
  return (b & kSign) ? ~b : (b | kSign);
}

std::vector<std::pair<RankKind, uint64_t>> ScoreRecord::ranks(uint32_t hot_half_life) const {
  std::vector<std::pair<RankKind, uint64_t>> out;
  // A seq at or above 2^48 has no ranked value; none is ever handed out.
  if (seq == 0 || seq >= kSeqLimit) return out;
  const uint64_t zaps_key = f64_sort_key(static_cast<double>(zapped));
  if (is_profile()) {
    if (zapped >= 1) out.emplace_back(RankKind::profile_zaps, zaps_key);
    return out;
  }
  if (engaged > 0) {
    out.emplace_back(RankKind::top, static_cast<uint64_t>(engaged));
    // A half-life of 0 counts as 1, which keeps the division below finite.
    const double half_life = std::max<uint32_t>(1, hot_half_life);
    // Being one half-life newer is worth a doubling of engagement: with 3600, engaged 2000 at
    // created_at 0 and engaged 1000 at 3600 both give 1.
    const double hot = std::log2(static_cast<double>(engaged) / 1000.0) + static_cast<double>(created_at) / half_life;
    out.emplace_back(RankKind::hot, f64_sort_key(hot));
  }
  if (replied > 0 && reacted > 0) {
    // Added as unsigned, where two positive int64 values can't overflow. The smaller side scales
    // the result: 100 and 300 give sqrt(400) * 100 = 2000.
    const auto sum = static_cast<double>(static_cast<uint64_t>(replied) + static_cast<uint64_t>(reacted));
    const auto least = static_cast<double>(std::min(replied, reacted));
    out.emplace_back(RankKind::controversial, f64_sort_key(std::sqrt(sum) * least));
  }
  if (zapped >= 1) out.emplace_back(RankKind::zaps, zaps_key);
  return out;
}

std::string rank_entry_key(RankKind rank, uint16_t kind) {
  std::string key(1, static_cast<char>(rank));
  append_u16be(key, kind);
  return key;
}

std::string rank_entry_value(uint64_t score, uint64_t seq) {
  std::string value;
  value.reserve(kRankEntryValueSize);
  append_u64be(value, score);
  append_seq48(value, seq);
  return value;
}

}  // namespace kavro
