// Watching LMDB's reader tables, and reading ahead of long scans of the data files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lmdb/lmdb.h"

namespace kavro {

// What the watchdog publishes for one environment, for the metrics renderer.
struct ReaderStats {
  alignas(64) std::atomic<int64_t> open_reads{0};         // lmdb_open_reads
  alignas(64) std::atomic<double> pages_held_seconds{0};  // lmdb_pages_held_seconds
  alignas(64) std::atomic<uint64_t> dead_readers_freed{0};  // lmdb_dead_readers_freed_total
};

// Index 0 "main", 1 "bodies".
ReaderStats& reader_stats(size_t env);
inline constexpr const char* kEnvNames[2] = {"main", "bodies"};

// The transaction ids of the active reads in mdb_reader_list's text.
std::vector<uint64_t> parse_reader_list(std::string_view text);

// The watchdog's state, one pass at a time; the thread runs a pass every 5 s.
class ReaderWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReaderWatch(std::shared_ptr<Environments> envs, ReaderStats* stats = nullptr);
  // One pass at monotonic time `now`; returns the warnings it logged.
  std::vector<std::string> pass(Clock::time_point now);

 private:
  struct Seen {
    uint64_t txnid;
    Clock::time_point at;
  };
  std::shared_ptr<Environments> envs_;
  ReaderStats* stats_;  // two, or the process-wide ones
  std::optional<Clock::time_point> next_check_;
  std::deque<Seen> history_[2];
  std::optional<Clock::time_point> last_warning_[2];
};

// Starts the "reader-watch" thread once per process; later calls do nothing.
void start_reader_watchdog(std::shared_ptr<Environments> envs);

// ---- read-ahead ----

inline constexpr uint64_t kReadAheadWindow = 64ull << 20;
inline constexpr uint64_t kReadAheadChunk = 1ull << 20;
inline constexpr uint64_t kReadAheadReissue = 32ull << 20;
inline constexpr int kReadAheadMaxThreads = 16;

// Asks a short-lived "read-ahead" thread to read the 64 MiB of environment
// `env`'s data file from `addr` (an address inside its mapping) into the page
// cache. Returns at once; whether a thread was started (callers need not care:
// a skipped read-ahead only makes the scan slower).
bool read_ahead(const Environments& envs, size_t env, const void* addr);

// Read-ahead threads running now.
int read_ahead_threads();

// The thread's body: reads `length` bytes from `offset` in 1 MiB chunks,
// stopping at the end of the file or an error; the bytes read.
uint64_t read_window(int fd, uint64_t offset, uint64_t length);

}  // namespace kavro
