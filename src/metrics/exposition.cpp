/*
 * Builds the text a Prometheus scrape receives, appending everything to one string. render_metrics
 * writes two ranges of registry families, with the writer's CPU time between them, then the
 * families it computes from LMDB, the search port and the deletion filter. The ranges follow the
 * Family enum, so moving or adding an enumerator means checking the range ends here. Stored values
 * are read one by one without a common snapshot, while the LMDB entry counts share one read
 * transaction object.
 */
#include "metrics/exposition.h"

#include <lmdb.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "deletion/filter/filter.h"
#include "query/search_port.h"
#include "store/store.h"

namespace kavro {

namespace {

// Bucket counts stay integers: above 2^53 a double would lose digits, turning 9007199254740993
// into 9007199254740992.
void append_uint(std::string& out, uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// The HELP and TYPE lines every family starts with.
void write_head(std::string& out, std::string_view name, std::string_view help, std::string_view type) {
  fmt::format_to(std::back_inserter(out), "# HELP {}{} {}\n# TYPE {}{} {}\n", kMetricsPrefix, name, help,
                 kMetricsPrefix, name, type);
}

// Nothing is escaped, so a quote, backslash or line break in `value` would break the sample line.
std::string label_text(std::string_view key, std::string_view value) { return fmt::format("{}=\"{}\"", key, value); }

// A family whose samples are the stored values under each of its labels.
void write_stored(std::string& out, const Metrics& m, const FamilyInfo& f, MonoClock::time_point now) {
  std::vector<MetricSample> samples;
  if (f.label.empty()) {
    samples.push_back({"", m.sample(f.family, 0, now)});
  } else {
    // `i` is the place in `f.values`, which Metrics::sample takes as its label index, so label and
    // number stay matched.
    for (size_t i = 0; i < f.values.size(); ++i)
      samples.push_back({label_text(f.label, f.values[i]), m.sample(f.family, i, now)});
  }
  write_family(out, f.name, f.help, f.type == FamilyType::gauge ? "gauge" : "counter", samples);
}

void write_per_env(std::string& out, Family family, double main, double bodies) {
  const FamilyInfo& f = family_info(family);
  const MetricSample samples[] = {{label_text(f.label, kEnvLabels[0]), main},
                                  {label_text(f.label, kEnvLabels[1]), bodies}};
  write_family(out, f.name, f.help, f.type == FamilyType::gauge ? "gauge" : "counter", samples);
}

void write_one(std::string& out, Family family, double value) {
  const FamilyInfo& f = family_info(family);
  const MetricSample sample[] = {{"", value}};
  write_family(out, f.name, f.help, "gauge", sample);
}

// Rows up to `last` (inclusive) from `first`, from the registry; the families
// computed here are written by the caller.
void write_registry(std::string& out, const Metrics& m, Family first, Family last, MonoClock::time_point now) {
  // An enumerator's number is its row in kFamilies, so both must keep the same order.
  for (size_t i = static_cast<size_t>(first); i <= static_cast<size_t>(last); ++i) {
    const FamilyInfo& f = kFamilies[i];
    switch (f.type) {
      case FamilyType::count_and_seconds:
        write_count_and_seconds(out, f.name, f.help, m.pair(f.family));
        break;
      case FamilyType::histogram:
        // The dereference relies on Metrics::histogram having a case for each histogram row; a new
        // row without one would give null here.
        write_histogram(out, f.name, f.help, *m.histogram(f.family));
        break;
      case FamilyType::counter:
      case FamilyType::gauge:
        write_stored(out, m, f, now);
        break;
    }
  }
}

LmdbResult<uint64_t> entries(Txn& txn, Table table) {
  MDB_stat st;
  // LMDB keeps the entry count in the table's own record, so this costs no scan however large the
  // table is.
  if (int rc = mdb_stat(txn.raw(table.env), table.dbi, &st); rc != 0) return LmdbError{rc};
  return static_cast<uint64_t>(st.ms_entries);
}

Error render_error(LmdbError e, std::string_view what) { return Error(std::string(what), e.to_error()); }

}  // namespace

// Gets the shortest digits in scientific form, then places the decimal point itself. Zero arrives
// as "0e+00": digits "0", point 1, so the result is "0".
void append_metric_number(std::string& out, double v) {
  // NaN and the infinities leave early because to_chars writes them without the 'e' the parsing
  // below looks for.
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest digits that read back as `v`, laid out in fixed notation
  // (to_chars alone would pick "1e-05" over "0.00001").
  char buf[64];
  // The shortest form of a double takes at most 24 characters here, so `buf` has room and `r.ec`
  // needs no check.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // strtol needs a terminated string, hence the copy, and accepts the '+' that to_chars writes.
  const long exponent = std::strtol(std::string(sci.substr(e + 1)).c_str(), nullptr, 10);
  // Digits before the decimal point.
  const long point = exponent + 1;
  const auto n = static_cast<long>(digits.size());
  // 0.00001 arrives as "1e-05": point is -4, so four zeros go between "0." and "1".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // "1.5e+03" has digits "15" and point 4, so two zeros follow: 1500.
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // "1.25e+01" has point 2, so "125" splits into 12.5.
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

std::string metric_number(double v) {
  std::string out;
  append_metric_number(out, v);
  return out;
}

void write_family(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                  std::span<const MetricSample> samples) {
  write_head(out, name, help, type);
  for (const MetricSample& s : samples) {
    out += kMetricsPrefix;
    out += name;
    if (!s.label.empty()) {
      out += '{';
      out += s.label;
      out += '}';
    }
    out += ' ';
    append_metric_number(out, s.value);
    out += '\n';
  }
}

// For base "req" this writes reqs_total and req_seconds_total; 1500000 micros come out as 1.5.
void write_count_and_seconds(std::string& out, std::string_view base, std::string_view help, PairSample pair) {
  const MetricSample count[] = {{"", static_cast<double>(pair.count)}};
  write_family(out, pair_count_name(base), pair_count_help(help), "counter", count);
  const MetricSample seconds[] = {{"", static_cast<double>(pair.micros) / 1e6}};
  write_family(out, pair_seconds_name(base), pair_seconds_help(help), "counter", seconds);
}

void write_histogram(std::string& out, std::string_view name, std::string_view help, const Histogram& h) {
  write_head(out, name, help, "histogram");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < std::size(Histogram::kBounds); ++i) {
    // Buckets hold separate counts and Prometheus wants running totals: stored 3, 2, 0 is written
    // as 3, 5, 5.
    cumulative += h.buckets[i].load(std::memory_order_relaxed);
    fmt::format_to(std::back_inserter(out), "{}{}_bucket{{le=\"", kMetricsPrefix, name);
    append_metric_number(out, Histogram::kBounds[i]);
    out += "\"} ";
    append_uint(out, cumulative);
    out += '\n';
  }
  // The total also counts what lies past the last bound. An observation
  // lands in its bucket before the total grows, so a scrape in between could
  // see the total below the last bucket: never let +Inf fall under it.
  const uint64_t count = std::max(h.count.load(std::memory_order_relaxed), cumulative);
  fmt::format_to(std::back_inserter(out), "{}{}_bucket{{le=\"+Inf\"}} {}\n", kMetricsPrefix, name, count);
  fmt::format_to(std::back_inserter(out), "{}{}_sum ", kMetricsPrefix, name);
  append_metric_number(out, static_cast<double>(h.sum_micros.load(std::memory_order_relaxed)) / 1e6);
  // The leading line break ends the sum's line. Using the same `count` as +Inf keeps the two
  // equal, as the format requires.
  fmt::format_to(std::back_inserter(out), "\n{}{}_count {}\n", kMetricsPrefix, name, count);
}

Result<std::string> render_metrics(const Store& store, const SearchPort* search) {
  const Metrics& m = metrics();
  const MonoClock::time_point now = MonoClock::now();
  std::string out;
  out.reserve(16 * 1024);

  // Rows 1 to 14: writer_busy_seconds is the registry's reading at `now`.
  write_registry(out, m, Family::connections, Family::writer_busy, now);

  // Row 15, only while the writer's thread and its statistics can be read.
  if (auto cpu = writer_cpu()) {
    const FamilyInfo& f = family_info(Family::writer_cpu);
    const MetricSample samples[] = {{label_text(f.label, kCpuModeLabels[0]), cpu->user_seconds},
                                    {label_text(f.label, kCpuModeLabels[1]), cpu->system_seconds}};
    write_family(out, f.name, f.help, "counter", samples);
  }

  write_registry(out, m, Family::write_queue, Family::clients_dropped, now);

  // From LMDB and the store.
  auto main_usage = store.envs->usage(0);
  if (!main_usage) return render_error(main_usage.error(), "couldn't read the main environment's size");
  auto bodies_usage = store.envs->usage(store.events_env);
  if (!bodies_usage) return render_error(bodies_usage.error(), "couldn't read the bodies environment's size");
  auto txn = store.begin_read();
  if (!txn) return render_error(txn.error(), "couldn't begin a read");
  auto stored = entries(*txn, store.tables.events);
  if (!stored) return render_error(stored.error(), "couldn't count the stored events");
  auto wot = entries(*txn, store.tables.wot_queue);
  if (!wot) return render_error(wot.error(), "couldn't count the trust backlog");
  auto rank = entries(*txn, store.tables.rank_queue);
  if (!rank) return render_error(rank.error(), "couldn't count the rank backlog");
  // Empty means no search index was given, which leaves the sample out; 0 means the index has
  // caught up.
  std::optional<uint64_t> search_backlog;
  if (search) {
    auto next = next_seq_in(store, *txn);
    if (!next) return render_error(next.error(), "couldn't read the next sequence number");
    // The index is read after the store: a commit in between can put it
    // ahead of the snapshot, which is no backlog.
    const uint64_t indexed = search->indexed_up_to();
    // Both are unsigned, so the comparison must come before the subtraction: 105 against 100 gives
    // 5, while 100 against 101 gives 0 rather than wrapping to a huge number.
    search_backlog = *next > indexed ? *next - indexed : 0;
  }

  write_one(out, Family::stored_events, static_cast<double>(*stored));
  {
    const FamilyInfo& f = family_info(Family::backlog);
    std::vector<MetricSample> samples = {{label_text(f.label, kBacklogLabels[0]), static_cast<double>(*wot)},
                                         {label_text(f.label, kBacklogLabels[1]), static_cast<double>(*rank)}};
    if (search_backlog)
      samples.push_back({label_text(f.label, kBacklogLabels[2]), static_cast<double>(*search_backlog)});
    write_family(out, f.name, f.help, "gauge", samples);
  }
  // Without a filter both families still appear, with 0.
  const DeletionFilter* filter = store.deletions().filter().get();
  write_one(out, Family::deletion_filter_keys, filter ? static_cast<double>(filter->keys()) : 0);
  write_one(out, Family::deletion_filter_ready, filter && filter->ready() ? 1 : 0);
  write_per_env(out, Family::lmdb_used_bytes, static_cast<double>(main_usage->in_use),
                static_cast<double>(bodies_usage->in_use));
  // These three are stored in the registry but sit among computed families in the enum, so they
  // are written here to keep the render order. Index 0 is main, 1 is bodies.
  for (Family f : {Family::lmdb_pages_held_seconds, Family::lmdb_open_reads, Family::lmdb_dead_readers_freed})
    write_per_env(out, f, m.sample(f, 0, now), m.sample(f, 1, now));
  write_per_env(out, Family::lmdb_map_bytes, static_cast<double>(main_usage->map_size),
                static_cast<double>(bodies_usage->map_size));
  return out;
}

}  // namespace kavro
