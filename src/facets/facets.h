// Proof of work, media and the facets of a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record.h"

namespace kavro {

enum class FacetType : uint8_t { Pow = 0, Media = 1, Video = 2, Protocol = 3, Client = 4, Tag = 5, Language = 6, Sentiment = 7 };

// The longest payload a facet key can hold (its length is one byte).
inline constexpr size_t kMaxFacetPayload = 255;
// The media scan of a note looks at no more of its content than this.
inline constexpr size_t kMediaScanLimit = 32768;

// "image", "video", "audio" by the URL's file extension, or none.
std::optional<std::string_view> media_kind_of_url(std::string_view word);

// type, payload length, payload, kind big-endian. A payload over kMaxFacetPayload
// gives the empty text, which equals no facet key.
std::string facet_key(FacetType type, std::string_view payload, uint16_t kind);

struct MediaFlags {
  bool media = false;
  bool video = false;  // all of the media is video
};

namespace Record {
// NIP-13 difficulty, 0 to 256; 0 without a nonce tag.
uint16_t proof_of_work(const RecordView& view);
MediaFlags media(const RecordView& view);
// Sorted facet keys without duplicates; `indexed` is the sorted multi-letter tag names.
std::vector<std::string> facet_values(const RecordView& view, const std::vector<std::string>& indexed);
}  // namespace Record

// The entries of an `imeta` tag: its Text strings after the name that hold a space,
// split at the first space. Other forms are passed over; a malformed string ends the walk.
class ImetaEntries {
 public:
  explicit ImetaEntries(const TagRef& tag);
  bool next(std::string_view& key, std::string_view& value);

 private:
  TagValues values_;
};

// Whether a tag's name is the Text `name`; on success `values` stands after the name.
bool tag_named(TagValues& values, std::string_view name);

// Calls f(entries) with the ImetaEntries of each `imeta` tag of the record, in order.
template <typename F>
void for_each_imeta(const RecordView& view, F&& f) {
  RecordTags tags(view.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    {
      TagValues values(tag);
      if (!tag_named(values, "imeta")) continue;
    }
    ImetaEntries entries(tag);
    f(entries);
  }
}

// Calls f(word) for every non-empty word of the text, split at tab, line feed, form
// feed, carriage return and space.
template <typename F>
void for_each_word(std::string_view text, F&& f) {
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\r' ||
        text[i] == '\f') {
      if (i > start) f(text.substr(start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace kavro
