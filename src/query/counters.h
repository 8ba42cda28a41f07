// The query code's process-wide counters; the metrics registry renders them
// under these names and help texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kavro {

struct QueryCounters {
  static constexpr std::string_view kEventsExaminedName = "events_examined_total";
  static constexpr std::string_view kEventsExaminedHelp =
      "Stored events loaded to answer REQs and COUNTs, matching or not. Far more than are sent means the indexes "
      "aren't narrowing filters down.";
  static constexpr std::string_view kFiltersCutShortName = "filters_cut_short_total";
  static constexpr std::string_view kFiltersCutShortHelp =
      "REQ filters that gave up examining events before reaching their limit, so may have missed some.";

  // Every query adds to them: each on a cache line of its own.
  alignas(64) std::atomic<uint64_t> events_examined{0};
  alignas(64) std::atomic<uint64_t> filters_cut_short{0};
};

QueryCounters& query_counters();

}  // namespace kavro
