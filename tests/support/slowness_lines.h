// The lines in which the relay reports its own slowness: a commit, a batch of
// writes, a checkpoint, a chunk of deleting or a write's prefetch that took
// long, or the writer long in one phase. A loaded machine makes them; a test
// that checks a log holds no warning checks the other lines.
#pragma once

#include <string>
#include <string_view>

namespace kavro::test {

inline bool reports_slowness(std::string_view line) {
  static constexpr std::string_view kReports[] = {
      " WARN kavro_relay::metrics: a commit took ",
      " WARN kavro_relay::metrics: the writer has been in its ",
      " WARN kavro_relay::metrics: prefetching a write of kind ",
      " WARN kavro_relay::store: a checkpoint took ",
      " WARN kavro_relay::purge: a chunk of deleting took ",
  };
  for (std::string_view r : kReports)
    if (line.find(r) != std::string_view::npos) return true;
  // "<n> of a batch of <m> writes took 1s or more: ..."
  return line.find(" WARN kavro_relay::store::writer: ") != std::string_view::npos &&
         line.find(" of a batch of ") != std::string_view::npos && line.find(" writes took ") != std::string_view::npos;
}

// `log` without the lines that report slowness.
inline std::string without_slowness_reports(const std::string& log) {
  std::string out;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string_view line(log.data() + at, end - at);
    if (!reports_slowness(line)) out.append(line);
    at = end;
  }
  return out;
}

}  // namespace kavro::test
