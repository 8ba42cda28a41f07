// Writing event lines (one compact event object a line) for export and
// salvage, and the once-a-second progress they report on standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro {

// A 1 MiB buffer over an output descriptor that only ever hands whole lines to
// the descriptor: a reader, or a run that a damaged file cuts short, never
// sees half an event, and what was flushed is exactly the lines written.
class LineOutput {
 public:
  static constexpr size_t kBufferSize = size_t{1} << 20;

  explicit LineOutput(int fd);
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Appends `line` and a line feed; flushes the lines before it first when
  // they would no longer fit.
  Status write_line(std::string_view line);
  // Hands everything buffered to the descriptor.
  Status flush();
  // The last failure was EPIPE: the reader went away.
  bool broken_pipe() const { return broken_pipe_; }

 private:
  Status write_all(std::string_view bytes);

  int fd_;
  std::string buf_;
  bool broken_pipe_ = false;
};

// The clock of once-a-second progress lines: it starts at construction.
class ProgressClock {
 public:
  using Clock = std::chrono::steady_clock;
  ProgressClock() : last_(Clock::now()) {}
  // Whether a whole second has passed since the start or the last restart.
  bool due() const { return Clock::now() - last_ >= std::chrono::seconds(1); }
  void restart() { last_ = Clock::now(); }

 private:
  Clock::time_point last_;
};

// Writes one line (a line feed added) to `err` and flushes it; a failure to
// write progress is no reason to stop.
void write_progress(std::FILE* err, std::string_view line);

}  // namespace kavro
