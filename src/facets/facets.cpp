/*
 * Turns a record into a sorted set of short byte-string keys for its proof of work, media, proxy,
 * client, tag names, language and sentiment. Record::facet_values drives this: it asks
 * proof_of_work and media for their results, reads the tags block for the rest, and passes each
 * payload through push_facet to facet_key. The media result comes from imeta tags first, and from
 * URLs in the content only when no such tag gives one. Tag readers hold a position, so a tag's
 * name has to be consumed before its values are read.
 */
#include "facets/facets.h"

#include <algorithm>
#include <array>
#include <bit>

#include "base/text.h"

namespace kavro {

namespace {

struct MediaExtension {
  std::string_view extension;
  std::string_view kind;
};

// Rows must be lower case and at most kMaxExtension long, because media_kind_of_url folds the
// extension before comparing and rejects longer ones.
constexpr MediaExtension kMediaExtensions[] = {
    {"jpg", "image"}, {"jpeg", "image"}, {"png", "image"}, {"gif", "image"},  {"webp", "image"},
    {"svg", "image"}, {"avif", "image"}, {"bmp", "image"}, {"ico", "image"},  {"tiff", "image"},
    {"mp4", "video"}, {"webm", "video"}, {"mov", "video"}, {"avi", "video"},  {"mkv", "video"},
    {"ogv", "video"}, {"m4v", "video"},  {"mp3", "audio"}, {"ogg", "audio"},  {"wav", "audio"},
    {"flac", "audio"}, {"aac", "audio"}, {"m4a", "audio"}, {"opus", "audio"},
};

constexpr size_t kMaxExtension = 15;

bool is_extension_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_decimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The committed target of a nonce tag, when it is a decimal number up to 65535.
std::optional<uint32_t> pow_target(std::string_view s) {
  if (!is_decimal(s)) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Testing after each digit keeps v below 655360, so a long run of digits cannot wrap: "70000"
    // passes at 7000 and gives none at 70000.
    if (v > 65535) return std::nullopt;
  }
  return v;
}

// Reads exactly 32 bytes, most significant first. Bytes 00 00 1f give 8 + 8 + 3 = 19; 32 zero
// bytes give 256.
uint32_t leading_zero_bits(const uint8_t* id) {
  uint32_t bits = 0;
  for (size_t i = 0; i < 32; ++i) {
    if (id[i] != 0) return bits + static_cast<uint32_t>(std::countl_zero(id[i]));
    bits += 8;
  }
  return bits;
}

// Drops an oversized payload here, since facet_key would return the empty text and that would end
// up in the list as if it were a key.
void push_facet(std::vector<std::string>& out, FacetType type, std::string_view payload, uint16_t kind) {
  if (payload.size() <= kMaxFacetPayload) out.push_back(facet_key(type, payload, kind));
}

}  // namespace

std::optional<std::string_view> media_kind_of_url(std::string_view word) {
  std::string_view rest;
  if (word.starts_with("https://")) {
    rest = word.substr(8);
  } else if (word.starts_with("http://")) {
    rest = word.substr(7);
  } else {
    return std::nullopt;
  }
  // With neither mark present the search gives npos and the whole text is kept. A path ending in
  // pic.PNG?w=10 is cut to pic.PNG, folded to png, and found as "image".
  rest = rest.substr(0, rest.find_first_of("#?"));
  const size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = rest.substr(dot + 1);
  // Besides bounding the copy into lower, this refuses a dot that sits before the last path
  // segment: in a.b/c the candidate is "b/c", and the slash fails.
  if (ext.empty() || ext.size() > kMaxExtension || !std::all_of(ext.begin(), ext.end(), is_extension_char))
    return std::nullopt;
  std::array<char, kMaxExtension> lower{};
  for (size_t i = 0; i < ext.size(); ++i)
    lower[i] = static_cast<char>(ext[i] >= 'A' && ext[i] <= 'Z' ? ext[i] + 32 : ext[i]);
  const std::string_view folded(lower.data(), ext.size());
  for (const auto& row : kMediaExtensions)
    if (row.extension == folded) return row.kind;
  return std::nullopt;
}

std::string facet_key(FacetType type, std::string_view payload, uint16_t kind) {
  if (payload.size() > kMaxFacetPayload) return {};
  std::string key;
  // The four extra bytes are the type, the length and the two kind bytes. A Tag facet "t" of kind
  // 1 becomes 05 01 74 00 01.
  key.reserve(payload.size() + 4);
  key.push_back(static_cast<char>(type));
  key.push_back(static_cast<char>(payload.size()));
  key.append(payload);
  key.push_back(static_cast<char>(kind >> 8));
  key.push_back(static_cast<char>(kind & 0xff));
  return key;
}

// Consumes the first value even when the name differs, so the reader cannot be reused to test
// another name.
bool tag_named(TagValues& values, std::string_view name) {
  auto first = values.next();
  return first && first->is_text() && first->text() == name;
}

ImetaEntries::ImetaEntries(const TagRef& tag) : values_(tag) {
  values_.next();  // the name
}

// Only the first space splits, so "alt a red car" gives key "alt" and value "a red car". Either
// part may be empty.
bool ImetaEntries::next(std::string_view& key, std::string_view& value) {
  while (auto v = values_.next()) {
    if (!v->is_text()) continue;
    const std::string_view text = v->text();
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) continue;
    key = text.substr(0, space);
    value = text.substr(space + 1);
    return true;
  }
  return false;
}

namespace Record {

// The first nonce tag decides; later ones are not looked at.
uint16_t proof_of_work(const RecordView& view) {
  RecordTags tags(view.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    if (!tag_named(values, "nonce")) continue;
    const uint32_t count = leading_zero_bits(view.id());
    if (!values.next()) return static_cast<uint16_t>(count);  // no counter
    auto target_value = values.next();
    if (target_value && target_value->is_text()) {
      // The committed target caps the result: 20 zero bits with a target of 16 count as 16. A
      // target that is absent, not text or not accepted by pow_target leaves the full count.
      if (auto target = pow_target(target_value->text())) return static_cast<uint16_t>(std::min(count, *target));
    }
    return static_cast<uint16_t>(count);
  }
  return 0;
}

MediaFlags media(const RecordView& view) {
  bool any = false;
  bool all_video = true;
  for_each_imeta(view, [&](ImetaEntries& entries) {
    std::string_view key, value;
    bool has_url = false;
    std::optional<std::string_view> mime;
    while (entries.next(key, value)) {
      if (key == "url" && !value.empty()) has_url = true;
      if (key == "m") mime = value;
    }
    // An imeta tag without a non-empty url counts neither as media nor against the all-video
    // result.
    if (!has_url) return;
    any = true;
    // One tag with a missing or non-video type clears the flag for the whole record.
    all_video = all_video && mime && mime->starts_with("video/");
  });
  if (!any && view.kind() == 1 && view.content_form == ContentForm::Text) {
    const std::string_view scanned = view.content.substr(0, kMediaScanLimit);
    // The cut may fall inside a character; validity is judged on whole characters.
    size_t whole = scanned.size();
    // When the first byte past the cut is a continuation byte, steps back to the character's lead
    // byte. A three-byte character starting at 32767 moves whole from 32768 to 32767.
    if (whole < view.content.size())
      while (whole > 0 && (static_cast<uint8_t>(view.content[whole]) & 0xC0) == 0x80) --whole;
    if (is_valid_utf8(scanned.substr(0, whole))) {
      for_each_word(scanned, [&](std::string_view word) {
        if (auto kind = media_kind_of_url(word)) {
          any = true;
          all_video = all_video && *kind == "video";
        }
      });
    }
  }
  // Without media all_video still has its initial true, so it must be combined with any.
  return {any, any && all_video};
}

std::vector<std::string> facet_values(const RecordView& view, const std::vector<std::string>& indexed) {
  const uint16_t kind = view.kind();
  std::vector<std::string> out;

  if (const uint16_t pow = proof_of_work(view); pow != 0) {
    // High byte first, so that byte order of the keys follows difficulty: 20 is 00 14 and 256 is
    // 01 00.
    const char payload[2] = {static_cast<char>(pow >> 8), static_cast<char>(pow & 0xff)};
    push_facet(out, FacetType::Pow, std::string_view(payload, 2), kind);
  }

  const MediaFlags flags = media(view);
  if (flags.media) push_facet(out, FacetType::Media, {}, kind);
  if (flags.video) push_facet(out, FacetType::Video, {}, kind);

  if (auto proxy = Tags::second_value_of(view.tags_block, "proxy"); proxy && proxy->is_text())
    push_facet(out, FacetType::Protocol, proxy->text(), kind);

  if (auto client = Tags::second_value_of(view.tags_block, "client")) {
    if (client->form() == TagValue::Form::Text) {
      push_facet(out, FacetType::Client, client->text(), kind);
    } else if (client->form() == TagValue::Form::Address) {
      // The text made here needs to live only until the call ends, as facet_key copies the
      // payload.
      push_facet(out, FacetType::Client, client->to_text(), kind);
    }
  }

  RecordTags tags(view.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues values(tag);
    auto name = values.next();
    if (name && name->is_text() && is_indexed_tag_name(indexed, name->text()))
      push_facet(out, FacetType::Tag, name->text(), kind);
  }

  if (view.has_language) push_facet(out, FacetType::Language, std::string_view(view.language.data(), 2), kind);

  if (view.sentiment) {
    // Indexed by the stored sentiment number; a number past the end yields no facet.
    static constexpr std::string_view kSentiments[] = {"positive", "negative", "neutral"};
    if (*view.sentiment < std::size(kSentiments)) push_facet(out, FacetType::Sentiment, kSentiments[*view.sentiment], kind);
  }

  // Sorting must come first, because unique removes only neighbouring duplicates, such as those
  // from two tags of one name.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace Record

}  // namespace kavro
