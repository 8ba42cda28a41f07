/*
 * Runs the cheapest tests first: unprotected kinds pass before any pubkey is compared, and the p
 * tags are searched only when the author's key didn't match.
 */
#include "record/visibility.h"

#include <algorithm>
#include <cstring>

namespace kavro {

namespace {

bool contains(std::span<const std::array<uint8_t, 32>> set, const uint8_t* key32) {
  // A connection proves one or two pubkeys: a scan beats anything cleverer.
  return std::any_of(set.begin(), set.end(),
                     [key32](const auto& k) { return std::memcmp(k.data(), key32, 32) == 0; });
}

}  // namespace

bool may_see_record(std::span<const uint16_t> protected_kinds, const RecordView& record,
                    std::span<const std::array<uint8_t, 32>> authenticated) {
  if (protected_kinds.empty()) return true;
  // Needs the kinds in ascending order; otherwise a protected kind could be missed and its record
  // shown to anyone.
  if (!std::binary_search(protected_kinds.begin(), protected_kinds.end(), record.kind())) return true;
  if (authenticated.empty()) return false;
  if (contains(authenticated, record.pubkey())) return true;
  return any_p_tag_key(record, [&](const uint8_t* key) { return contains(authenticated, key); });
}

}  // namespace kavro
