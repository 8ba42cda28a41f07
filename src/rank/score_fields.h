// The fields of the 87-byte score record (`scores`) that ranking reads, all
// little-endian: weighted counters i64 at 0 (engaged), 8 (replied) and 16
// (reacted), the weighted zap amount i128 at 24. Private to the ranked sorts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/endian.h"

namespace kavro::score_fields {

inline constexpr size_t kSize = 87;

// The record when it has its one length; another length counts as absent.
inline std::optional<std::string_view> checked(std::optional<std::string_view> value) {
  if (!value || value->size() != kSize) return std::nullopt;
  return value;
}

inline int64_t i64_at(std::string_view rec, size_t at) { return static_cast<int64_t>(load_le(rec.data() + at, 8)); }
inline int64_t engaged(std::string_view rec) { return i64_at(rec, 0); }
inline int64_t replied(std::string_view rec) { return i64_at(rec, 8); }
inline int64_t reacted(std::string_view rec) { return i64_at(rec, 16); }
inline __int128 zapped(std::string_view rec) {
  const auto lo = static_cast<unsigned __int128>(load_le(rec.data() + 24, 8));
  const auto hi = static_cast<unsigned __int128>(load_le(rec.data() + 32, 8));
  return static_cast<__int128>((hi << 64) | lo);
}

}  // namespace kavro::score_fields
