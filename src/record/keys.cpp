#include <algorithm>
#include <cstring>

#include "base/endian.h"
#include "record/record.h"

namespace kavro {

namespace {

constexpr size_t kMaxIndexedText = 254;    // 0x00 + text fits a one-byte length
constexpr size_t kMaxIndexedAddressD = 220;  // 0x02 + kind + pubkey + d likewise

// The first two strings of a tag when it takes part: a Text name and a value that decodes.
bool taking_part(const TagRef& tag, IndexedTag& out) {
  TagValues strings(tag);
  auto name = strings.next();
  if (!name || !name->is_text()) return false;
  auto value = strings.next();
  if (!value) return false;
  out.name = name->text();
  out.value = *value;
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

TagWalk::TagWalk(const RecordView& view) : tags_(view.tags_block) {
  if (view.kind() != 7) return;
  // A reaction counts toward its last `p` only, so find that one before walking.
  RecordTags pass(view.tags_block);
  TagRef tag;
  IndexedTag t{{}, TagValue::text({})};
  uint64_t position = 0;
  while (pass.next(tag)) {
    if (!taking_part(tag, t)) continue;
    if (t.name == "p") last_p_ = position;
    ++position;
  }
}

bool TagWalk::next(IndexedTag& out) {
  TagRef tag;
  while (tags_.next(tag)) {
    if (!taking_part(tag, out)) continue;
    const uint64_t position = position_++;
    if (last_p_ && position != *last_p_ && out.name == "p") continue;
    return true;
  }
  return false;
}

bool is_indexed_tag_name(const std::vector<std::string>& indexed, std::string_view name) {
  if (name.size() == 1) return is_ascii_letter(name[0]);
  auto it = std::lower_bound(indexed.begin(), indexed.end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  return it != indexed.end() && *it == name;
}

namespace Record {

TagWalk reaction_target(const RecordView& view) { return TagWalk(view); }

std::vector<std::string> tag_keys(const std::vector<std::string>& indexed, const RecordView& view) {
  std::vector<std::string> keys;
  const uint16_t kind = view.kind();
  TagWalk walk = reaction_target(view);
  IndexedTag tag{{}, TagValue::text({})};
  while (walk.next(tag)) {
    if (!is_indexed_tag_name(indexed, tag.name)) continue;
    const TagValue& v = tag.value;
    if (v.form() == TagValue::Form::Text && v.text().size() > kMaxIndexedText) continue;
    if (v.form() == TagValue::Form::Address && v.text().size() > kMaxIndexedAddressD) continue;
    // tags_key's layout, built in one buffer without the value's key form apart.
    std::string key;
    const size_t value_size = v.form() == TagValue::Form::Hex32 ? 33 : v.form() == TagValue::Form::Text
                                                                           ? 1 + v.text().size()
                                                                           : 35 + v.text().size();
    key.reserve(2 + tag.name.size() + value_size + 2);
    key.push_back(static_cast<char>(tag.name.size()));
    key.append(tag.name);
    key.push_back(static_cast<char>(value_size));
    v.append_key(key);
    append_u16be(key, kind);
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

std::optional<std::string> replaceable_address(const RecordView& view) {
  const uint16_t kind = view.kind();
  if (is_replaceable_kind(kind)) return address_key(view.pubkey(), kind, std::string_view("\0", 1));
  if (is_addressable_kind(kind)) {
    auto d = Tags::first_value(view.tags_block, "d");
    return address_key(view.pubkey(), kind, d ? d->key() : std::string(1, '\0'));
  }
  return std::nullopt;
}

std::optional<std::string> address_value_key(const RecordView& view) {
  const uint16_t kind = view.kind();
  std::string d;
  if (is_addressable_kind(kind)) {
    if (auto v = Tags::first_value(view.tags_block, "d")) d = v->to_text();
  } else if (!is_replaceable_kind(kind)) {
    return std::nullopt;
  }
  // No stored deletion can name a longer one: tag_keys leaves such values out.
  if (d.size() > kMaxIndexedAddressD) return std::nullopt;
  return TagValue::address(kind, view.pubkey(), d).key();
}

std::optional<std::string> deletion_address(const TagValue& value, const uint8_t* author32) {
  // A value in any other form failed parse_address, so no insert ever finds it.
  if (value.form() != TagValue::Form::Address) return std::nullopt;
  if (value.text().size() > kMaxIndexedAddressD) return std::nullopt;
  if (std::memcmp(value.bytes(), author32, 32) != 0) return std::nullopt;
  const uint16_t kind = value.kind();
  // A replaceable event's address has an empty d, whatever d tag it carries.
  if (is_replaceable_kind(kind) ? !value.text().empty() : !is_addressable_kind(kind)) return std::nullopt;
  return address_key_from_tag(author32, kind, value.text());
}

}  // namespace Record

}  // namespace kavro
