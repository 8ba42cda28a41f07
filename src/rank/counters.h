// The ranked walks' process-wide counter. The metrics registry adds it into
// filters_cut_short_total, beside the query code's own count.
#pragma once

#include <atomic>
#include <cstdint>

namespace kavro {

// Walks of top_ranked_entries that a budget cut short.
std::atomic<uint64_t>& ranked_walks_cut_short();

}  // namespace kavro
