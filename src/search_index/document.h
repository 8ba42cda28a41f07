// The search index's entry for one stored event.
#pragma once

#include <cstdint>
#include <optional>

#include "record/record.h"
#include <skarvel/document.h>

namespace kavro {

class SearchIndex;

namespace SearchDocument {
// The document of the event `seq` holds: seq, kind, pubkey, created_at, its
// searchable text (empty for an excluded kind), the prefixes of its name
// words and its facets. None when neither text holds a letter or digit.
// Reads only constant parts of `index`: any thread.
std::optional<skarvel::IndexDocument> from_record(const SearchIndex& index, uint64_t seq, const RecordView& record);
}  // namespace SearchDocument

}  // namespace kavro
