// The search index's entry for one stored event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "record/record.h"
#include <skarvel/document.h>
#include <skarvel/tokenizer.h>

namespace kavro {

class SearchIndex;

namespace SearchDocument {
// The longest prefix of a name word the names field holds, in characters.
inline constexpr size_t kMaxNamePrefixChars = 20;
// The document of the event `seq` holds: seq, kind, pubkey, created_at, its
// searchable text (empty for an excluded kind), the prefixes of its name
// words and its facets. None when neither text holds a letter or digit.
// Reads only constant parts of `index`: any thread.
std::optional<skarvel::IndexDocument> from_record(const SearchIndex& index, uint64_t seq, const RecordView& record);
// The names value's tokens: each word's prefixes of 1 to 20 characters,
// shortest first, at the word's index. (The index keeps no positions, so
// they are seen only here.)
std::vector<skarvel::Token> name_tokens(std::string_view names);
// A facet key of the store is the facet's value (type, payload length,
// payload) and then the kind, which the index keeps in a field of its own:
// the facets field holds the value alone. The whole value `key` begins
// with; none when it begins with none.
std::optional<std::string_view> facet_value(std::string_view key);
}  // namespace SearchDocument

}  // namespace kavro
