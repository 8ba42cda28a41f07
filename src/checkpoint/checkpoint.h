// The checkpoint: the file that records both environments' meta pages as they
// stood at a synced snapshot, putting them back after a crash of the machine,
// and the thread that takes checkpoints behind the writer.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "lmdb/lmdb.h"

namespace kavro {

class Host;

// One environment as the file holds it.
struct CheckpointEntry {
  uint64_t inode = 0;
  uint64_t reserved = 0;
  uint64_t txn_id = 0;
  uint64_t page_size = 0;
  std::string pages;  // the first two pages of the data file

  bool operator==(const CheckpointEntry&) const = default;
};

struct DecodedCheckpoint {
  std::string boot_id;  // empty when it was not known
  std::vector<CheckpointEntry> entries;
};

inline constexpr std::string_view kCheckpointMagic = "KRCKPT02";

// The file's bytes: magic, boot id, entries, then SHA-256 of all of it.
std::string encode_checkpoint(std::optional<std::string_view> boot_id, const std::vector<CheckpointEntry>& entries);
// None when any check of the file's layout fails.
std::optional<DecodedCheckpoint> decode_checkpoint(std::string_view bytes);

// D/data.mdb (main), then D/bodies/data.mdb (bodies).
using DataFilePaths = std::array<std::string, 2>;
DataFilePaths data_file_paths(const std::string& dir);

// Writes D/checkpoint through D/checkpoint.tmp: synced, renamed, the
// directory synced. Fails with the I/O error.
Status write_checkpoint_file(const std::string& dir, std::optional<std::string_view> boot_id,
                             const DataFilePaths& paths, const CheckpointSnapshot& snapshot);

// Environments::checkpoint with the file written by write_checkpoint_file.
Status checkpoint_environments(Environments& envs, const std::string& dir, const DataFilePaths& paths,
                               std::optional<std::string_view> boot_id, const CheckpointSnapshot& snapshot);

// What restore_checkpoint did; it has logged `line` (empty: nothing logged).
struct RestoreOutcome {
  enum class Kind {
    no_checkpoint,  // no file
    same_boot,      // the machine has not gone down since
    unknown_boot,   // the boot id can't be read, so nothing is put back
    refused,        // the file or the data files don't allow it
    restored,       // the data files are as at the checkpoint
  };
  Kind kind = Kind::no_checkpoint;
  std::string line;
};

// Puts the data files back to the checkpoint when the boot id differs from the
// one it recorded. Runs before the environments are opened; fails when the
// files can't be read or written, or when another process has an environment
// open.
Result<RestoreOutcome> restore_checkpoint(const std::string& dir, Host& host, const DataFilePaths& paths);

// Process-wide counts of the checkpoint thread: checkpoints carried out, and
// microseconds spent in them.
uint64_t checkpoints_total();
uint64_t checkpoint_micros_total();


// Flushes the events' headers file when the store has one that is writable;
// null when there is nothing to flush.
using HeadersFlush = std::function<Status()>;

struct CheckpointState {
  Mutex mu;
  std::chrono::steady_clock::time_point last_begun GUARDED_BY(mu);
  std::optional<std::thread> thread GUARDED_BY(mu);
  // Set by the checkpoint thread as it ends.
  std::shared_ptr<std::atomic<bool>> finished GUARDED_BY(mu);
};

// Takes checkpoints: at most one a second, each on a thread of its own.
class Checkpointer {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Checkpointer(Clock::time_point opened = Clock::now());
  // Joins a checkpoint thread still running.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Begins a checkpoint when a whole second has passed since the last one
  // began and none is running; never fails to its caller. Whether a thread
  // was started.
  bool maybe_begin(const std::shared_ptr<Environments>& envs, const std::string& dir,
                   const std::optional<std::string>& boot_id, HeadersFlush flush_headers, uint64_t bodies_env,
                   Clock::time_point now = Clock::now());

  // The last checkpoint, synchronously, after the running one has ended.
  Status close(Environments& envs, const std::string& dir, const std::optional<std::string>& boot_id,
               const HeadersFlush& flush_headers, Clock::time_point now = Clock::now());

  CheckpointState& state() { return state_; }

 private:
  CheckpointState state_;
};

}  // namespace kavro
