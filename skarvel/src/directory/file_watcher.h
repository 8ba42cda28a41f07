// Watching a directory's meta file: a thread polls the CRC-32 of the file's
// lines every 500 ms and, when it differs from the last one seen (or at the
// first poll that reads the file), broadcasts to the callbacks and waits for
// them. Line terminators are not part of the checksum, so a rewrite that
// only changes "\n" into "\r\n" is no change.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "skarvel-common/error.h"
#include "skarvel/src/directory/watch_router.h"

namespace skarvel {

// The CRC-32 (zlib's) of a file's lines, without their terminators: a line
// ends at "\n", which goes with a "\r" just before it; a last line without
// "\n" counts. Fed in pieces of any size.
class LinesChecksum {
 public:
  void feed(std::span<const uint8_t> bytes);
  // The checksum, or none when a line is not valid UTF-8.
  std::optional<uint32_t> finish();

 private:
  void end_line();
  std::string line_;
  uint32_t crc_ = 0;
  bool valid_ = true;
};

// The checksum of the meta file's lines as it is now: an IoError when the
// file cannot be opened (logged at every poll), none when a read fails or a
// line is not UTF-8 (that poll is abandoned silently).
using MetaChecksumSource = std::function<Result<std::optional<uint32_t>>()>;

// The meta file's checksum read from disk through an 8192-byte buffer.
Result<std::optional<uint32_t>> meta_file_checksum(const std::string& full_path);

// One per directory, shared by all its copies. Its thread holds only the
// shared state below (never the directory), so it ends within one interval
// of the watcher's destruction, after a broadcast under way has finished.
class MetaFileWatcher {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{500};

  // `path` names the file in log lines; `source` reads its checksum on the
  // watcher's thread and must hold nothing that keeps the directory alive.
  MetaFileWatcher(std::string path, MetaChecksumSource source);
  // Tells the thread to stop; does not wait for it.
  ~MetaFileWatcher();
  MetaFileWatcher(const MetaFileWatcher&) = delete;
  MetaFileWatcher& operator=(const MetaFileWatcher&) = delete;

  // Registers the callback; the first call starts the thread, whose first
  // poll calls every callback registered by then once.
  WatchRegistration watch(MetaChangeCallback callback);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace skarvel
