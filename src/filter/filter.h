// The NIP-01 filter with the NIP-50 search text and the relay's extensions: parsed
// once into sorted, compact forms, then matched against records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"
#include "record/record.h"

namespace kavro {

enum class Sort : uint8_t { Relevance = 0, New = 1, Top = 2, Hot = 3, Controversial = 4, Rising = 5, Zaps = 6 };

struct SearchCondition {
  enum class Variant : uint8_t { Pow = 0, Media, Video, Nsfw, Protocol, Client, Tag, Language, Sentiment };
  Variant variant = Variant::Pow;
  uint16_t min = 0;          // Pow
  bool value = false;        // Media, Video, Nsfw: the wanted value (already inverted when negated)
  std::string text;          // Protocol's protocol, Client's address, Tag's name, Language's code
  SentimentClass sentiment = SentimentClass::Positive;
  bool negated = false;      // Pow, Protocol, Client, Tag, Language, Sentiment

  // A condition from an extension word's key and value, or none.
  static std::optional<SearchCondition> parse(std::string_view key, std::string_view value);

  std::strong_ordering operator<=>(const SearchCondition& o) const;
  bool operator==(const SearchCondition& o) const;
};

struct Search {
  std::vector<std::string> terms = {};
  std::vector<std::vector<std::string>> excluded = {};
  Sort sort = Sort::Relevance;
  bool autocomplete = false;
  std::vector<SearchCondition> conditions = {};
  bool distinct_author = false;

  Search clone() const { return *this; }
  std::string debug() const;

  // Both take terms and groups as the parser leaves them: sorted, without duplicates.
  static bool matches_text(const std::vector<std::string>& terms,
                           const std::vector<std::vector<std::string>>& excluded, const RecordView& view);
  static bool matches_names(const std::vector<std::string>& terms,
                            const std::vector<std::vector<std::string>>& excluded, const RecordView& view);
};

struct TagCondition {
  std::string name;
  std::vector<std::string> values;  // key forms, sorted, no duplicates
};

struct Filter {
  std::optional<std::vector<std::array<uint8_t, 32>>> ids;
  std::optional<std::vector<std::array<uint8_t, 32>>> authors;
  std::optional<std::vector<uint16_t>> kinds;
  std::vector<TagCondition> tags;  // sorted by name
  std::optional<std::string> first_tag;
  uint32_t since = 0;
  uint32_t until = 0xFFFFFFFFu;
  std::optional<uint64_t> limit;
  std::optional<Search> search;
  std::vector<uint16_t> hidden_kinds;
  bool never = false;

  // The error's message is the client-facing reason ("invalid: ..." or "unsupported: ...").
  // A key given twice is taken at its first position with the value of its last occurrence.
  static Result<Filter> parse(const json::Value& value, const std::vector<std::string>& indexed_tag_names,
                              uint64_t max_values);

  Filter clone() const { return *this; }
  std::string debug() const;

  // Everything but the search words.
  bool matches_record(const RecordView& view) const;
  // The search words alone (the names under autocomplete); true without a search.
  bool matches_words(const RecordView& view) const;
  // The full test: matches_record, and the search words when there is a search.
  bool matches(const RecordView& view) const;
};

// Whether a deletion by `pubkey` may cover the record.
namespace Record {
bool vanish_covers(const uint8_t* pubkey32, const RecordView& view);
}  // namespace Record

}  // namespace kavro
