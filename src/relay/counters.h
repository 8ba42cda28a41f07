// The client protocol's process-wide counters; the metrics registry renders
// them under these names, help texts and label values.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/count_seconds.h"

namespace kavro {

// Why a connection was dropped: label `reason` of clients_dropped_total.
enum class DropReason : uint8_t { stalled, silent, behind };
// What became of an EVENT: label `result` of events_total.
enum class EventResult : uint8_t { accepted, duplicate, rejected, failed, shadow_rejected };
// Where a failure on the relay's side happened: label `source` of errors_total.
enum class ErrorSource : uint8_t { write, query, panic, plugin };

struct RelayCounters {
  static constexpr std::string_view kConnectionsName = "connections";
  static constexpr std::string_view kConnectionsHelp = "Open WebSocket connections.";

  static constexpr std::string_view kClientsDroppedName = "clients_dropped_total";
  static constexpr std::string_view kClientsDroppedHelp = "Connections the relay dropped, by why.";
  static constexpr std::string_view kClientsDroppedLabel = "reason";
  static constexpr std::array<std::string_view, 3> kDropReasons = {"stalled", "silent", "behind"};

  static constexpr std::string_view kEventsName = "events_total";
  static constexpr std::string_view kEventsHelp = "Events received, by what became of them.";
  static constexpr std::string_view kEventsLabel = "result";
  static constexpr std::array<std::string_view, 5> kEventResults = {"accepted", "duplicate", "rejected", "failed",
                                                                    "shadow_rejected"};

  static constexpr std::string_view kErrorsName = "errors_total";
  static constexpr std::string_view kErrorsHelp = "Failures on the relay's side, by where.";
  static constexpr std::string_view kErrorsLabel = "source";
  static constexpr std::array<std::string_view, 4> kErrorSources = {"write", "query", "panic", "plugin"};

  static constexpr std::string_view kCountsRefusedName = "counts_refused_total";
  static constexpr std::string_view kCountsRefusedHelp = "COUNTs refused as too expensive.";

  // Query pairs: base names "req", "count", "sync" (reqs_total and
  // req_seconds_total, and so on).
  static constexpr std::string_view kReqBase = "req";
  static constexpr std::string_view kReqHelp = "REQ queries";
  static constexpr std::string_view kCountBase = "count";
  static constexpr std::string_view kCountHelp = "COUNT queries";
  static constexpr std::string_view kSyncBase = "sync";
  static constexpr std::string_view kSyncHelp = "NIP-77 sync messages answered";

  static constexpr std::string_view kCountsSharedName = "counts_shared_total";
  static constexpr std::string_view kCountsSharedHelp = "COUNTs answered with a count made or kept for another.";

  // A gauge: raised when a connection's loop starts, lowered when it ends.
  // Signed, so an unbalanced lowering shows as a negative value.
  // The ones every event, query or connection touches sit on cache lines of
  // their own.
  alignas(64) std::atomic<int64_t> connections{0};
  alignas(64) std::array<std::atomic<uint64_t>, kDropReasons.size()> clients_dropped{};
  alignas(64) std::array<std::atomic<uint64_t>, kEventResults.size()> events{};
  alignas(64) std::array<std::atomic<uint64_t>, kErrorSources.size()> errors{};
  std::atomic<uint64_t> counts_refused{0};
  std::atomic<uint64_t> counts_shared{0};
  alignas(64) CountAndSeconds reqs;
  alignas(64) CountAndSeconds counts;
  alignas(64) CountAndSeconds syncs;
  // One per event put to the write-policy plugin, timed until its answer.
  alignas(64) CountAndSeconds plugin_calls;

  std::atomic<uint64_t>& dropped(DropReason r) { return clients_dropped[static_cast<size_t>(r)]; }
  std::atomic<uint64_t>& event(EventResult r) { return events[static_cast<size_t>(r)]; }
  std::atomic<uint64_t>& error(ErrorSource s) { return errors[static_cast<size_t>(s)]; }
};

constexpr std::string_view label_of(DropReason r) { return RelayCounters::kDropReasons[static_cast<size_t>(r)]; }
constexpr std::string_view label_of(EventResult r) { return RelayCounters::kEventResults[static_cast<size_t>(r)]; }
constexpr std::string_view label_of(ErrorSource s) { return RelayCounters::kErrorSources[static_cast<size_t>(s)]; }

RelayCounters& relay_counters();

}  // namespace kavro
