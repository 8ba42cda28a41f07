// A stored record as the event JSON clients receive: the one place that
// decides those bytes for live delivery, REQ answers, the JSON cache and export.
#pragma once

#include <string>

#include "record/record.h"

namespace kavro {

// The seven members id, pubkey, created_at, kind, tags, content, sig in that
// order, without whitespace. Always well formed: a tag string that can't be
// rendered (not UTF-8, a hex form of another length) is left out with the rest
// of its tag, a tags block that ends early ends the tags there, and text
// content that is not UTF-8 becomes "". `complete`, when given, says whether
// nothing was left out; the relay's own encoder never writes such records, so
// callers that send events treat an incomplete rendering as a damaged record.
std::string record_to_event_json(const RecordView& record, bool* complete = nullptr);

}  // namespace kavro
