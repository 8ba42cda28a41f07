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
  if (!std::binary_search(protected_kinds.begin(), protected_kinds.end(), record.kind())) return true;
  if (authenticated.empty()) return false;
  if (contains(authenticated, record.pubkey())) return true;
  RecordTags tags(record.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    auto name = values.next();
    if (!name || !name->is_text() || name->text() != "p") continue;
    auto value = values.next();
    if (value && value->form() == TagValue::Form::Hex32 && contains(authenticated, value->bytes())) return true;
  }
  return false;
}

}  // namespace kavro
