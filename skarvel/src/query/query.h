// Queries are part of the engine's public API; engine code keeps including
// them from here, with the statistics sums searcher views share.
#pragma once

#include <skarvel/query.h>

#include <cstdint>

#include <skarvel/schema.h>
#include <skarvel/term.h>

#include "skarvel-common/error.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/docset/explanation.h"
#include "skarvel/src/query/segment_view.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {

// The three statistics over a searcher's segments, for SearcherView
// implementations: the first segment whose field cannot be opened fails
// the sum.
Result<uint64_t> sum_total_num_tokens(const SearcherView& searcher, Field field);
uint64_t sum_total_num_docs(const SearcherView& searcher);
Result<uint64_t> sum_doc_freq(const SearcherView& searcher, const Term& term);

}  // namespace skarvel
