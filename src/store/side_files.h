// The store's files beside LMDB: the database directory and the machine's
// boot id, for checkpoints, the checkpointer, the events' headers file and the
// records writer that stores events' records apart.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "base/writer_thread.h"

namespace kavro {

class Checkpointer;
struct CheckpointState;
class HeadersFile;
class RecordsWriter;

class SideFiles {
 public:
  SideFiles();
  SideFiles(const SideFiles&) = delete;
  SideFiles& operator=(const SideFiles&) = delete;
  // The records writer (if started) is joined as its handle goes.
  ~SideFiles();

  // The database directory; empty for a store a test built itself.
  const std::string& dir() const { return dir_; }
  const std::optional<std::string>& boot_id() const { return boot_id_; }
  // Null when the store has none.
  const std::shared_ptr<HeadersFile>& headers() const { return headers_; }
  // False while events stored before the headers file existed lack their
  // headers (old_headers.h); read by queries on any thread.
  bool headers_filed() const { return headers_filed_.load(std::memory_order_acquire); }
  void set_headers_filed(bool filed) REQUIRES(writer_thread) { headers_filed_ = filed; }
  // The checkpoint's lock, running thread and time of the last one; null when
  // the store takes no checkpoints.
  CheckpointState* checkpoint_state();

 private:
  // The store's transactions drive the checkpointer and the records writer;
  // opening sets the files up (open.cpp); tests: store_access.h.
  friend class Store;
  friend class StoreTestAccess;

  // ---- constant after open ----
  std::string dir_;
  std::optional<std::string> boot_id_;
  // The pointer constant after open; the file synchronises itself.
  std::shared_ptr<HeadersFile> headers_;

  // ---- driven by whoever holds the write transactions (opening, then the
  // writer thread) ----
  // Null when this store takes no checkpoints (read-only opens, tests).
  std::unique_ptr<Checkpointer> checkpointer_;
  // Started by the first batch transaction; null until then or when it can't be.
  std::shared_ptr<RecordsWriter> records_writer_;
  bool records_writer_tried_ = false;

  // ---- the writer thread's; any thread reads it ----
  std::atomic<bool> headers_filed_{true};
};

}  // namespace kavro
