// The encoded record: the compact binary form in which every event is stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <absl/functional/function_ref.h>

#include "event/event.h"
#include "record/tag_value.h"

namespace kavro {

// Record bytes are kept in std::string buffers; views borrow them.
using Bytes = std::string;

enum class ContentForm : uint8_t { Text, Binary, Nip04 };

// The analysis input of the encoder: bit 0 a language is known; bits 8-15 and 16-23 its
// two letters; bits 24-31 the sentiment class (0 positive, 1 negative, 2 neutral, 255 none).
using AnalysisWord = uint32_t;
inline constexpr AnalysisWord kNoAnalysis = 0xff000000u;
// A sentiment class as the analysis word's top byte carries it; search
// conditions name the first three.
enum class SentimentClass : uint8_t { Positive = 0, Negative = 1, Neutral = 2, None = 255 };

inline constexpr size_t kRecordIdOffset = 1;
inline constexpr size_t kRecordPubkeyOffset = 33;
inline constexpr size_t kRecordSigOffset = 65;
inline constexpr size_t kRecordCreatedAtOffset = 129;
inline constexpr size_t kRecordKindOffset = 133;
// The fixed part ends here; an expiration (u32 little-endian) follows it when
// the flags byte, the record's first, has kRecordFlagExpiration.
inline constexpr size_t kRecordFixedSize = 135;
inline constexpr uint8_t kRecordFlagExpiration = 0x01;

// The decoded fixed part of a record, borrowing its bytes.
struct RecordView {
  std::string_view bytes;  // the whole record
  uint8_t flags = 0;
  ContentForm content_form = ContentForm::Text;
  std::string_view content;  // as stored, without the IV
  std::string_view iv;       // NIP-04 only: the 16 bytes after the ciphertext
  bool has_expiration = false;
  uint32_t expiration = 0;
  std::string_view tags_block;
  bool has_language = false;
  std::array<char, 2> language{};
  std::optional<uint8_t> sentiment;  // class 0 positive, 1 negative, 2 neutral

  const uint8_t* id() const { return reinterpret_cast<const uint8_t*>(bytes.data()) + kRecordIdOffset; }
  const uint8_t* pubkey() const { return reinterpret_cast<const uint8_t*>(bytes.data()) + kRecordPubkeyOffset; }
  const uint8_t* sig() const { return reinterpret_cast<const uint8_t*>(bytes.data()) + kRecordSigOffset; }
  uint32_t created_at() const;
  uint16_t kind() const;
};

// One tag of a tags block: its bytes (the strings' headers and bytes) and string count.
struct TagRef {
  std::string_view bytes;
  uint64_t count = 0;
};

// The tags of a tags block, in order.
class RecordTags {
 public:
  explicit RecordTags(std::string_view tags_block);
  // False at the end, or when a tag's string count is malformed.
  bool next(TagRef& tag);
  // Whether the block ended before its tags did (a count or a length running
  // past its end); the last tag returned then holds only what was readable.
  bool ended_early() const { return ended_early_; }

 private:
  std::string_view rest_;
  uint64_t remaining_ = 0;
  bool ended_early_ = false;
};

// The strings of one tag, in order.
class TagValues {
 public:
  explicit TagValues(const TagRef& tag) : rest_(tag.bytes), remaining_(tag.count) {}
  // None at the end or for a malformed string (which ends the walk).
  std::optional<TagValue> next();

 private:
  std::string_view rest_;
  uint64_t remaining_;
};

// Record's services are declared beside what they need: here those of the
// record alone; search_text and names_text in search/text.h, proof_of_work,
// media and facet_values in facets/facets.h, vanish_covers in
// filter/filter.h, p_tag_pubkeys in wot/wot.h.
namespace Record {
// Cannot fail on an event that passed Event::check.
Bytes encode(const Event& event, AnalysisWord analysis);
// None when the record is damaged. Allocates nothing, validates no text.
std::optional<RecordView> decode_header(std::string_view bytes);
// The event back from its record; none when a tag string is malformed.
std::optional<Event> to_event(const RecordView& view);
// The content as text: text-form content that is valid UTF-8, else the empty text.
std::string_view content_text(const RecordView& view);
}  // namespace Record

// The record's kind in decimal, "?" when its header doesn't decode: for log
// lines about records that may be damaged.
std::string kind_text_of_record(std::string_view record);

namespace Tags {
// The second string of the first tag named `name` whose second string decodes.
std::optional<TagValue> first_value(std::string_view tags_block, std::string_view name);
// The third string of the first tag with that Text name that has one.
std::optional<TagValue> second_value_of(std::string_view tags_block, std::string_view name);
}  // namespace Tags

namespace Content {
// Appends the content as the client sent it.
void write_text(const RecordView& view, std::string& out);
}  // namespace Content

// ---- index keys of a record ----

// A tag that takes part in indexing and matching: its name is Text and it has a
// second string that decodes.
struct IndexedTag {
  std::string_view name;
  TagValue value;
};

// Walks the tags that take part; for a reaction (kind 7) with a last `p` tag, every
// other `p` tag is passed over. Indexing and filter matching both walk tags this way.
class TagWalk {
 public:
  explicit TagWalk(const RecordView& view);
  bool next(IndexedTag& out);

 private:
  RecordTags tags_;
  std::optional<uint64_t> last_p_;
  uint64_t position_ = 0;
};

// Whether f holds for one of the pubkeys the record's "p" tags give in the
// 32-byte form, asked in tag order until it does.
bool any_p_tag_key(const RecordView& view, absl::FunctionRef<bool(const uint8_t*)> f);

// Kinds of which only the newest version per author is current (replaceable) or per
// author and d (addressable).
inline bool is_replaceable_kind(uint16_t kind) { return kind == 0 || kind == 3 || (kind >= 10000 && kind <= 19999); }
inline bool is_addressable_kind(uint16_t kind) { return kind >= 30000 && kind <= 39999; }

namespace Record {
TagWalk reaction_target(const RecordView& view);
// Every tags-index key, sorted, without duplicates. `indexed` is sorted.
std::vector<std::string> tag_keys(const std::vector<std::string>& indexed, const RecordView& view);
std::optional<std::string> replaceable_address(const RecordView& view);

// A deletion by address is decided in two places that must agree: the insert looks
// up the tags index under the key form of the new event's address, and the queued
// deletion removes what the deletion's "a" values name. Both follow one rule: an
// "a" value names an address only when it was compacted as an address (the
// canonical "kind:pubkey:d" of parse_address) and was indexed, of a replaceable
// kind with an empty d or of an addressable kind.

// The key form under which a deletion's "a" value naming this event's address is
// indexed ("kind:pubkey:" and the first d for addressable kinds, empty for
// replaceable ones); none for other kinds and for a d too long to be indexed.
std::optional<std::string> address_value_key(const RecordView& view);
// The address key (replaceable_address's layout) that an "a" value of a deletion
// by `author32` names; none when it names none that author may delete.
std::optional<std::string> deletion_address(const TagValue& value, const uint8_t* author32);
}  // namespace Record

// Whether a one-byte name is an ASCII letter or a longer one is in the sorted list.
bool is_indexed_tag_name(const std::vector<std::string>& indexed, std::string_view name);

}  // namespace kavro
