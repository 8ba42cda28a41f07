// The registry as Prometheus text: the writers of one family, one
// count-and-seconds pair and one histogram, the number format they share,
// and the whole rendering with the values read from the kernel, LMDB and the
// store at scrape time.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metrics/metrics.h"

namespace kavro {

class SearchPort;
class Store;

// The shortest decimal text that reads back as `v`, never in exponent form and
// without a fraction part when `v` is whole: "5", "0.25", "0.00001".
std::string metric_number(double v);
void append_metric_number(std::string& out, double v);

// One sample of a family: its label text (`result="accepted"`, empty for
// none) and its value.
struct MetricSample {
  std::string label;
  double value = 0;
};

// HELP and TYPE lines, then one line per sample. `name` without the prefix;
// `type` "counter" or "gauge".
void write_family(std::string& out, std::string_view name, std::string_view help, std::string_view type,
                  std::span<const MetricSample> samples);
// A pair's count family, then its seconds family.
void write_count_and_seconds(std::string& out, std::string_view base, std::string_view help, PairSample pair);
// Cumulative bucket lines, "+Inf" with the total count, the sum and the count.
void write_histogram(std::string& out, std::string_view name, std::string_view help, const Histogram& histogram);

// The whole text, every family in order; an LMDB error discards what was
// written and gives the error. Reads LMDB: the blocking pool's work. With a
// search index (search on) the backlog has its "search" sample: the store's
// next_seq less the index's, floored at 0.
Result<std::string> render_metrics(const Store& store, const SearchPort* search = nullptr);

}  // namespace kavro
