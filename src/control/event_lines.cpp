/*
 * Gathers lines in a buffer and writes them out together, so that many short lines cost few system
 * calls. The buffer goes out when the next line wouldn't fit or when flush is called.
 */
#include "control/event_lines.h"

#include <unistd.h>

#include <cerrno>

namespace kavro {

LineOutput::LineOutput(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }

Status LineOutput::write_line(std::string_view line) {
  // The 1 is for the line feed. Flushing first also keeps the order when the line is too long to
  // buffer and is written directly.
  if (buf_.size() + line.size() + 1 > kBufferSize) {
    if (auto st = flush(); !st) return st;
  }
  if (line.size() + 1 > kBufferSize) {
    // Longer than the whole buffer: straight through, still whole.
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    return write_all(whole);
  }
  buf_.append(line);
  buf_.push_back('\n');
  return {};
}

Status LineOutput::flush() {
  if (buf_.empty()) return {};
  Status st = write_all(buf_);
  // Emptied even after a failure, so a later flush doesn't repeat bytes that already went out.
  buf_.clear();
  return st;
}

Status LineOutput::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      broken_pipe_ = err == EPIPE;
      return Error("couldn't write to standard output", Error::from_errno(err));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void write_progress(std::FILE* err, std::string_view line) {
  (void)std::fwrite(line.data(), 1, line.size(), err);
  (void)std::fputc('\n', err);
  (void)std::fflush(err);
}

}  // namespace kavro
