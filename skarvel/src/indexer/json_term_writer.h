// Indexing the values of a JSON object field: every leaf becomes a term
// under the path of object keys that leads to it. The key of such a term is
// the field's 4-byte prefix, the path's id in the segment (4 bytes
// big-endian, given in first-seen order), one type code and the value
// bytes:
//   's' text       each token's text, positions per path
//   'i' i64, u64 below 2^63, integral f64 within [-2^63, 2^63] (saturated)
//   'u' u64 from 2^63, integral f64 in (2^63, 2^64] (saturated)
//   'f' any other finite f64, in its order-preserving image
//   'd' date, cut to whole seconds; 'o' bool as 0 or 1
// all numbers 8 bytes big-endian. Null, NaN and infinities give no term.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "skarvel-common/json_path_writer.h"
#include "skarvel/src/document/default_document.h"
#include "skarvel/src/postings/indexing_context.h"
#include "skarvel/src/postings/postings_writer.h"
#include "skarvel/src/tokenizer/text_analyzer.h"

namespace skarvel {

// Where the next text token of each path goes, within one JSON field of
// one document.
using JsonPositions = absl::flat_hash_map<uint32_t, IndexingPosition>;

// The value bytes of a JSON number or date leaf: its type code, then 8
// bytes. None for NaN and the infinities, which are not indexed.
// REQUIRES: `value` is a U64, I64, F64, Date or Bool leaf.
std::optional<std::array<uint8_t, 9>> json_leaf_term_bytes(const ValueView& value);

// Records the terms of one value of a JSON field for `doc`. `term` holds
// the field's prefix and is given back holding it; `path` starts empty.
// Object entries whose key holds a NUL byte are skipped with their whole
// subtree. Facets, bytes, IP addresses and pre-tokenized texts have no JSON
// term and are left out (the writer refuses documents holding them). The
// tree is walked with a heap stack, so no depth is too deep.
void index_json_value(DocId doc, const ValueView& value, TextAnalyzer& analyzer, IndexingTerm& term,
                      JsonPathWriter& path, PostingsWriter& writer, IndexingContext& ctx, JsonPositions& positions);

}  // namespace skarvel
