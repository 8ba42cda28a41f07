/*
 * Walks a record's compact tags and hands on the values held in 32-byte form; a value kept as text
 * is passed over, even under the right name. The search for one "e" id is built on that walk.
 */
#include "rank/tag_reads.h"

#include <cstring>

#include "record/record.h"

namespace kavro {

void for_each_hex32(std::string_view tags_block, std::string_view name, absl::FunctionRef<void(const uint8_t*)> f) {
  RecordTags tags(tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    const std::optional<TagValue> n = values.next();
    if (!n || !n->is_text() || n->text() != name) continue;
    const std::optional<TagValue> v = values.next();
    if (v && v->form() == TagValue::Form::Hex32) f(v->bytes());
  }
}

std::optional<std::array<uint8_t, 32>> e_target(std::string_view tags_block, TagEnd end) {
  std::optional<std::array<uint8_t, 32>> out;
  bool done = false;
  for_each_hex32(tags_block, "e", [&](const uint8_t* id) {
    if (done) return;
    out.emplace();
    std::memcpy(out->data(), id, 32);
    // With `last`, each later id overwrites the one before.
    if (end == TagEnd::first) done = true;
  });
  return out;
}

}  // namespace kavro
