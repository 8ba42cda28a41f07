// A queued deletion's Spec as the `pending` table stores it: compact JSON,
// "watermark" first, then one member named after the target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "deletion/pending/pending_deletion.h"

namespace kavro {

// The id is the key, not part of the JSON.
std::string spec_to_json(const Spec& spec);

struct StoredSpec {
  uint64_t watermark = 0;
  // A SeqsTarget comes back empty: its set is stored under the picked key.
  SpecTarget target;
};
// Members in any order, unknown ones passed over; refused: a member given
// twice, bytes after the object, numbers out of range, ids and authors not in
// 64 lowercase hex digits, a filter the tag-index settings refuse.
Result<StoredSpec> spec_from_json(std::string_view text, const std::vector<std::string>& indexed_tags);

}  // namespace kavro
