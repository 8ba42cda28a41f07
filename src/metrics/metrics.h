// The metrics registry: every family the metrics endpoint renders, in the
// order it renders them, with its name, HELP text, type and label values,
// and where each stored value lives. The values themselves stay with the
// modules that update them (a lower module can't include this one): the
// registry takes them in by reference, so an update is still one atomic on
// a static. This is the one header the renderer reads.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/count_seconds.h"
#include "query/counters.h"
#include "reads/reads.h"
#include "relay/counters.h"
#include "relay/intake/preparers.h"
#include "writer/phases.h"

namespace kavro {

// Every family is exposed under this prefix.
inline constexpr std::string_view kMetricsPrefix = "kavro_relay_";

enum class FamilyType : uint8_t {
  counter,
  gauge,
  count_and_seconds,  // two counter families: "{}s_total" and "{}_seconds_total"
  histogram,
};

// The families, in render order.
enum class Family : uint8_t {
  connections,
  events,
  signature_batches,
  signatures_batched,
  plugin_call,
  write,
  write_latency,
  write_prefetch,
  write_queue_wait,
  write_batch,
  commit,
  writer_phases,
  writer_phase_seconds,
  writer_busy,
  writer_cpu,
  write_queue,
  checkpoint,
  req,
  count,
  sync,
  filters_cut_short,
  events_examined,
  counts_refused,
  counts_shared,
  errors,
  live_queue,
  clients_dropped,
  stored_events,
  backlog,
  deletion_filter_keys,
  deletion_filter_ready,
  lmdb_used_bytes,
  lmdb_pages_held_seconds,
  lmdb_open_reads,
  lmdb_dead_readers_freed,
  lmdb_map_bytes,
};
inline constexpr size_t kFamilyCount = 36;

struct FamilyInfo {
  constexpr FamilyInfo(Family f, std::string_view n, FamilyType t, std::string_view h, std::string_view l = {},
                       std::span<const std::string_view> v = {}, bool r = false)
      : family(f), name(n), type(t), help(h), label(l), values(v), rendered(r) {}

  Family family;
  // Without the prefix; a pair's base name.
  std::string_view name;
  FamilyType type;
  // A pair's base text.
  std::string_view help;
  // The label's key, empty for none, and its values in render order.
  std::string_view label;
  std::span<const std::string_view> values;
  // Computed by the renderer (from the kernel, LMDB or the store) rather
  // than stored here.
  bool rendered;
};

inline constexpr std::array<std::string_view, 8> kPhaseLabels = {"forget", "expiry",  "batch",  "turn",
                                                                 "purge",  "queue",   "headers", "merge"};
inline constexpr std::array<std::string_view, 2> kCpuModeLabels = {"user", "system"};
inline constexpr std::array<std::string_view, 3> kDropReasonLabels = {"behind", "stalled", "silent"};
// "search" is rendered only while the search index is open.
inline constexpr std::array<std::string_view, 3> kBacklogLabels = {"wot", "rank", "search"};
inline constexpr std::array<std::string_view, 2> kEnvLabels = {"main", "bodies"};

inline constexpr std::array<FamilyInfo, kFamilyCount> kFamilies = {{
    {Family::connections, "connections", FamilyType::gauge, "Open WebSocket connections."},
    {Family::events, "events_total", FamilyType::counter, "Events received, by what became of them.", "result",
     RelayCounters::kEventResults},
    {Family::signature_batches, "signature_batches_total", FamilyType::counter,
     "Batches of new events' signatures checked together."},
    {Family::signatures_batched, "signatures_batched_total", FamilyType::counter,
     "New events' signatures checked in those batches."},
    {Family::plugin_call, "plugin_call", FamilyType::count_and_seconds, "Write policy plugin calls"},
    {Family::write, "write", FamilyType::count_and_seconds, "Events handed to the writer"},
    {Family::write_latency, "write_latency_seconds", FamilyType::histogram,
     "Time from handing an event to the writer to hearing back."},
    {Family::write_prefetch, "write_prefetch_seconds", FamilyType::histogram,
     "Of a write, the time reading ahead what storing it reads, before it's queued."},
    {Family::write_queue_wait, "write_queue_wait_seconds", FamilyType::histogram,
     "Of a write, the time queued, until the writer took it into a batch."},
    {Family::write_batch, "write_batch_seconds", FamilyType::histogram,
     "Of a write, the time its batch took, from when the writer took it to when it was answered."},
    {Family::commit, "commit_seconds", FamilyType::histogram,
     "Time committing each write transaction took, every writer's work among them."},
    {Family::writer_phases, "writer_phases_total", FamilyType::counter,
     "Times the writer's thread did each kind of work.", "phase", kPhaseLabels},
    {Family::writer_phase_seconds, "writer_phase_seconds_total", FamilyType::counter,
     "Time the writer's thread spent on each kind of work, in total. Writes wait on all of it.", "phase",
     kPhaseLabels},
    {Family::writer_busy, "writer_busy_seconds", FamilyType::gauge,
     "How long the writer's thread has been on what it's doing now, 0 if it's waiting for work. Seconds or more "
     "means every write is waiting."},
    // Left out whole while the writer's thread is unknown or its statistics can't be read.
    {Family::writer_cpu, "writer_cpu_seconds_total", FamilyType::counter,
     "CPU time of the writer's thread, in user space and in the kernel.", "mode", kCpuModeLabels, true},
    {Family::write_queue, "write_queue", FamilyType::gauge, "Events waiting for the writer."},
    {Family::checkpoint, "checkpoint", FamilyType::count_and_seconds, "Checkpoints made durable"},
    {Family::req, "req", FamilyType::count_and_seconds, "REQ queries"},
    {Family::count, "count", FamilyType::count_and_seconds, "COUNT queries"},
    {Family::sync, "sync", FamilyType::count_and_seconds, "NIP-77 sync messages answered"},
    {Family::filters_cut_short, "filters_cut_short_total", FamilyType::counter,
     "REQ filters that gave up examining events before reaching their limit, so may have missed some."},
    {Family::events_examined, "events_examined_total", FamilyType::counter,
     "Stored events loaded to answer REQs and COUNTs, matching or not. Far more than are sent means the indexes "
     "aren't narrowing filters down."},
    {Family::counts_refused, "counts_refused_total", FamilyType::counter, "COUNTs refused as too expensive."},
    {Family::counts_shared, "counts_shared_total", FamilyType::counter,
     "COUNTs answered with a count made or kept for another."},
    {Family::errors, "errors_total", FamilyType::counter, "Failures on the relay's side, by where.", "source",
     RelayCounters::kErrorSources},
    {Family::live_queue, "live_queue", FamilyType::gauge,
     "Batches of new events waiting to be matched against live subscriptions."},
    {Family::clients_dropped, "clients_dropped_total", FamilyType::counter, "Connections the relay dropped, by why.",
     "reason", kDropReasonLabels},
    {Family::stored_events, "stored_events", FamilyType::gauge, "Events stored, old versions included.", "", {},
     true},
    {Family::backlog, "backlog", FamilyType::gauge,
     "Work waiting in the background: authors to push trust from, engagers to rescore what they engaged with, and "
     "events to make searchable.",
     "work", kBacklogLabels, true},
    {Family::deletion_filter_keys, "deletion_filter_keys", FamilyType::gauge,
     "Keys added to the filter that spares deletion checks from LMDB. Past about 200 million, it spares fewer.", "",
     {}, true},
    {Family::deletion_filter_ready, "deletion_filter_ready", FamilyType::gauge,
     "Whether the deletion filter has caught up since startup; until then every deletion check searches LMDB.", "",
     {}, true},
    {Family::lmdb_used_bytes, "lmdb_used_bytes", FamilyType::gauge,
     "How much of each LMDB environment's map is used: the indexes', and the event records'. Writes fail once one "
     "is full.",
     "env", kEnvLabels, true},
    {Family::lmdb_pages_held_seconds, "lmdb_pages_held_seconds", FamilyType::gauge,
     "How long each LMDB environment's oldest open read transaction has kept it from reusing pages: since the "
     "commit after the one it reads, 0 if it reads the latest. Meanwhile every page written goes on the end of the "
     "file.",
     "env", kEnvLabels},
    {Family::lmdb_open_reads, "lmdb_open_reads", FamilyType::gauge,
     "Read transactions open in each LMDB environment, every process's.", "env", kEnvLabels},
    {Family::lmdb_dead_readers_freed, "lmdb_dead_readers_freed_total", FamilyType::counter,
     "Reader table slots freed of processes that died mid-read, which kept LMDB from reusing pages.", "env",
     kEnvLabels},
    {Family::lmdb_map_bytes, "lmdb_map_bytes", FamilyType::gauge,
     "How big each LMDB environment's map is (map_size).", "env", kEnvLabels, true},
}};

constexpr const FamilyInfo& family_info(Family f) { return kFamilies[static_cast<size_t>(f)]; }

// A pair's two families: the count, then the seconds.
std::string pair_count_name(std::string_view base);    // "{}s_total"
std::string pair_count_help(std::string_view help);    // "{}."
std::string pair_seconds_name(std::string_view base);  // "{}_seconds_total"
std::string pair_seconds_help(std::string_view help);  // "Time spent on {}, in total."

// One family as exposed (a pair gives two), without the prefix.
struct ExposedFamily {
  std::string name;
  std::string help;
  std::string_view type;  // "counter", "gauge" or "histogram"
};
// Every exposed family, in render order.
std::vector<ExposedFamily> exposed_families();

// What the writer's thread is doing: its phase, since when, its thread id,
// the per-phase counts and times, and the longest phase since the last batch.
using WriterActivity = WriterPhases;

// The writer's thread: busy in `phase` until the guard ends, which books it.
inline PhaseGuard begin_phase(WriterPhase phase) { return PhaseGuard(phase); }
// The longest phase booked since the previous call, and the record emptied.
inline std::optional<PhaseDuration> take_longest_phase() { return writer_phases().take_longest(); }

// A pair's two numbers, read one after the other.
struct PairSample {
  uint64_t count = 0;
  uint64_t micros = 0;
};

// Where every stored value lives; one per process.
class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  RelayCounters& relay;
  QueryCounters& queries;
  WriterActivity& writer;
  std::atomic<int64_t>& write_queue;
  std::atomic<int64_t>& live_queue;
  Histogram& write_prefetch_seconds;
  Histogram& write_queue_wait_seconds;
  Histogram& write_batch_seconds;
  Histogram& commit_seconds;
  // Handing events to the writer and hearing back.
  CountAndSeconds& writes;
  Histogram& write_latency_seconds;
  SignatureCounters& signatures;
  std::array<ReaderStats*, 2> readers;  // "main", "bodies"

  // A stored counter's or gauge's value under the label value at `label`
  // (its index in the family's values; 0 without a label), as the renderer
  // writes it; counters and unsigned values converted to floats, signed
  // gauges as signed. Families the renderer computes give 0, apart from
  // writer_busy_seconds, read from the writer's activity at `now`.
  double sample(Family f, size_t label = 0, MonoClock::time_point now = MonoClock::now()) const;
  // A pair's count and microseconds; zeros for a family that isn't a pair.
  PairSample pair(Family f) const;
  // A histogram family's histogram; null for any other family.
  const Histogram* histogram(Family f) const;
};

Metrics& metrics();

// Once per process, at the relay's start and before an import runs the
// writer: starts the "writer-watch" thread. Later and concurrent calls start
// nothing more.
void init_metrics();

}  // namespace kavro
