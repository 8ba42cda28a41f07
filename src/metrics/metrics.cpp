/*
 * Binds counters owned by other modules into one registry object and answers lookups by family. A
 * caller chooses sample, pair or histogram from the family's type in kFamilies; asking through one
 * that doesn't fit gives 0, zeros or null instead of an error. So a new stored family needs both a
 * row in kFamilies and a case in the matching lookup: without the case, a counter quietly reads as
 * 0. The values can move while they are read, and no lock is taken here to hold them together.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "checkpoint/checkpoint.h"
#include "rank/counters.h"
#include "relay/live/monitors.h"
#include "writer/handoff.h"
#include "writer/batch.h"

namespace kavro {

namespace {

// The index of `value` in `storage`, where the family's values are kept in
// an order of their own; none when it isn't there.
template <size_t N>
std::optional<size_t> stored_index(const std::array<std::string_view, N>& storage, std::string_view value) {
  auto it = std::find(storage.begin(), storage.end(), value);
  if (it == storage.end()) return std::nullopt;
  return static_cast<size_t>(it - storage.begin());
}

// `label` counts in render order and the values may be stored in another, so the label's text
// links the two. With render {"a", "b"} and storage {"b", "a"}, label 0 is "a", found at slot 1. A
// label missing from `storage` reads as 0, so the texts must match exactly.
template <typename T, size_t N>
double at(const std::array<std::atomic<T>, N>& values, const std::array<std::string_view, N>& storage,
          std::span<const std::string_view> render, size_t label) {
  if (label >= render.size()) return 0;
  auto i = stored_index(storage, render[label]);
  return i ? static_cast<double>(values[*i].load(std::memory_order_relaxed)) : 0;
}

double load(const std::atomic<uint64_t>& v) { return static_cast<double>(v.load(std::memory_order_relaxed)); }
// Signed gauges keep their sign: -1 is shown as -1, not as a huge unsigned number.
double load(const std::atomic<int64_t>& v) { return static_cast<double>(v.load(std::memory_order_relaxed)); }

PairSample load(const CountAndSeconds& p) {
  // Two separate loads: an update between them can show in the time and not in the count.
  return {p.count.load(std::memory_order_relaxed), p.micros.load(std::memory_order_relaxed)};
}

std::string_view type_text(FamilyType t) {
  switch (t) {
    case FamilyType::gauge:
      return "gauge";
    case FamilyType::histogram:
      return "histogram";
    case FamilyType::counter:
    case FamilyType::count_and_seconds:
      break;
  }
  return "counter";
}

}  // namespace

std::string pair_count_name(std::string_view base) { return fmt::format("{}s_total", base); }
// Adds the full stop, so a pair's help in kFamilies must come without one.
std::string pair_count_help(std::string_view help) { return fmt::format("{}.", help); }
std::string pair_seconds_name(std::string_view base) { return fmt::format("{}_seconds_total", base); }
std::string pair_seconds_help(std::string_view help) { return fmt::format("Time spent on {}, in total.", help); }

// Lists families a scrape may leave out too, such as the writer's CPU time.
std::vector<ExposedFamily> exposed_families() {
  std::vector<ExposedFamily> out;
  for (const FamilyInfo& f : kFamilies) {
    if (f.type == FamilyType::count_and_seconds) {
      out.push_back({pair_count_name(f.name), pair_count_help(f.help), "counter"});
      out.push_back({pair_seconds_name(f.name), pair_seconds_help(f.help), "counter"});
    } else {
      out.push_back({std::string(f.name), std::string(f.help), type_text(f.type)});
    }
  }
  return out;
}

// Members hide the functions of the same name inside the class, so those calls need `kavro::`. The
// members are references and pointers, so what they're bound to must outlive the registry.
Metrics::Metrics()
    : relay(relay_counters()),
      queries(query_counters()),
      writer(writer_phases()),
      write_queue(kavro::write_queue()),
      live_queue(live_queue_gauge()),
      write_prefetch_seconds(kavro::write_prefetch_seconds()),
      write_queue_wait_seconds(kavro::write_queue_wait_seconds()),
      write_batch_seconds(kavro::write_batch_seconds()),
      commit_seconds(kavro::commit_seconds()),
      writes(write_pair()),
      write_latency_seconds(kavro::write_latency_seconds()),
      signatures(signature_counters()),
      readers{&reader_stats(0), &reader_stats(1)} {}

double Metrics::sample(Family f, size_t label, MonoClock::time_point now) const {
  const FamilyInfo& info = family_info(f);
  const auto env = [&](size_t i) -> const ReaderStats* { return i < readers.size() ? readers[i] : nullptr; };
  switch (f) {
    case Family::connections:
      return load(relay.connections);
    case Family::signature_batches:
      return load(signatures.batches);
    case Family::signatures_batched:
      return load(signatures.batched);
    case Family::events:
      return at(relay.events, RelayCounters::kEventResults, info.values, label);
    case Family::writer_phases:
      // Phase values start one above the label index, so label 0 is phase 1 and kPhaseLabels must
      // follow the enum from there.
      return label < kWriterPhaseCount ? static_cast<double>(writer.count(static_cast<WriterPhase>(label + 1))) : 0;
    case Family::writer_phase_seconds:
      return label < kWriterPhaseCount
                 ? static_cast<double>(writer.time_micros(static_cast<WriterPhase>(label + 1))) / 1e6
                 : 0;
    case Family::writer_busy:
      return writer.busy_seconds(now);
    case Family::write_queue:
      return load(write_queue);
    case Family::filters_cut_short:
      // Two counters kept apart feed this one family, which shows their sum.
      return load(queries.filters_cut_short) + load(ranked_walks_cut_short());
    case Family::events_examined:
      return load(queries.events_examined);
    case Family::counts_refused:
      return load(relay.counts_refused);
    case Family::counts_shared:
      return load(relay.counts_shared);
    case Family::errors:
      return at(relay.errors, RelayCounters::kErrorSources, info.values, label);
    case Family::live_queue:
      return load(live_queue);
    case Family::clients_dropped:
      return at(relay.clients_dropped, RelayCounters::kDropReasons, info.values, label);
    case Family::lmdb_pages_held_seconds:
      return env(label) ? env(label)->pages_held_seconds.load(std::memory_order_relaxed) : 0;
    case Family::lmdb_open_reads:
      return env(label) ? load(env(label)->open_reads) : 0;
    case Family::lmdb_dead_readers_freed:
      return env(label) ? load(env(label)->dead_readers_freed) : 0;
    default:
      return 0;
  }
}

PairSample Metrics::pair(Family f) const {
  switch (f) {
    case Family::plugin_call:
      return load(relay.plugin_calls);
    case Family::write:
      return load(writes);
    case Family::checkpoint:
      return {checkpoints_total(), checkpoint_micros_total()};
    case Family::req:
      return load(relay.reqs);
    case Family::count:
      return load(relay.counts);
    case Family::sync:
      return load(relay.syncs);
    default:
      return {};
  }
}

// The pointer leads to the live histogram, which can keep changing while the caller reads its
// buckets.
const Histogram* Metrics::histogram(Family f) const {
  switch (f) {
    case Family::write_latency:
      return &write_latency_seconds;
    case Family::write_prefetch:
      return &write_prefetch_seconds;
    case Family::write_queue_wait:
      return &write_queue_wait_seconds;
    case Family::write_batch:
      return &write_batch_seconds;
    case Family::commit:
      return &commit_seconds;
    default:
      return nullptr;
  }
}

Metrics& metrics() {
  // Built on the first call; the language makes concurrent first calls wait for it.
  static Metrics m;
  return m;
}

void init_metrics() {
  static std::once_flag once;
  // Concurrent callers wait here until the first finishes. If it throws, the flag stays unset and
  // the next call tries again.
  std::call_once(once, [] {
    (void)metrics();
    // The registry is built first, so it exists before the watchdog starts.
    start_writer_watchdog();
  });
}

}  // namespace kavro
