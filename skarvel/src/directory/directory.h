// The storage interface of an index: every file of an index is opened,
// created, replaced, deleted and locked through a Directory, with paths
// relative to its root. Also the byte sinks that `open_write` hands out and
// the two lock files of an index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/byte_sink.h"
#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"

namespace skarvel {

// A byte sink that ends with `terminate`: it may append trailing bytes and
// makes the data durable. After `terminate` the sink must not be used.
class FileSink {
 public:
  virtual ~FileSink() = default;
  // Writes some of `bytes`; returns how many were accepted. An interrupted
  // call is an IoError of kind Interrupted.
  virtual Result<size_t> write(std::span<const uint8_t> bytes) = 0;
  virtual Result<void> flush() = 0;
  virtual Result<void> terminate() = 0;
  // Writes every byte: interrupted writes are repeated, a write that
  // accepts nothing fails with WriteZero.
  Result<void> write_all(std::span<const uint8_t> bytes);
};

// What `open_write` returns: an 8192-byte buffer over a sink, and the
// ByteSink that the codecs write a file through. Dropping it without
// `terminate` writes out the buffer (errors ignored) and drops the sink
// unterminated: no footer, no sync.
class BufferedFileWriter final : public ByteSink {
 public:
  static constexpr size_t kBufferSize = 8192;
  explicit BufferedFileWriter(std::unique_ptr<FileSink> sink);
  ~BufferedFileWriter() override;
  BufferedFileWriter(BufferedFileWriter&&) noexcept = default;
  BufferedFileWriter& operator=(BufferedFileWriter&&) = delete;

  Result<void> write_all(std::span<const uint8_t> bytes);
  Result<void> write_all(std::string_view bytes) {
    return write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  Result<void> write(std::span<const uint8_t> bytes) override { return write_all(bytes); }
  // Writes out the buffer and flushes the sink.
  Result<void> flush() override;
  // Writes out the buffer, flushes and terminates the sink; the first error
  // stops the sequence. The writer is spent afterwards.
  Result<void> terminate();
  // The sink, with the buffer written out first. REQUIRES: not terminated.
  Result<std::unique_ptr<FileSink>> into_inner();

 private:
  Result<void> drain();
  std::unique_ptr<FileSink> sink_;
  std::vector<uint8_t> buf_;
};

// A lock file: `path` under the directory root; `blocking` waits for the
// lock, else a held lock fails at once.
struct LockSpec {
  std::string path;
  bool blocking = false;
};

// Held by the index writer for its whole life.
const LockSpec& writer_lock();
// Held by garbage collection while it lists the files to delete and by a
// reader while it loads the meta file and opens the segments.
const LockSpec& meta_lock();

// A held lock: released when the guard goes.
class LockGuard {
 public:
  virtual ~LockGuard() = default;
};

// Called when the index's meta file changes, on a thread of the watcher's,
// one callback at a time. It must not wait for a later change of the file.
using MetaChangeCallback = std::function<void()>;
// What `watch` returns: the callback stays registered while a copy of this
// lives; once the last goes it is never called again.
class WatchRegistration {
 public:
  explicit WatchRegistration(std::shared_ptr<const MetaChangeCallback> callback) : callback_(std::move(callback)) {}

 private:
  std::shared_ptr<const MetaChangeCallback> callback_;
};

class Directory {
 public:
  virtual ~Directory() = default;
  // A new handle on the same directory, sharing its state.
  virtual std::unique_ptr<Directory> clone_box() const = 0;
  virtual std::string debug() const = 0;
  // The whole file. Errors: OpenReadError.
  virtual Result<std::shared_ptr<const FileHandle>> get_file_handle(std::string_view path) const = 0;
  // The readable part of the file, by default all of it.
  virtual Result<FileSlice> open_read(std::string_view path) const;
  // Removes the file; nothing on success.
  virtual std::optional<DeleteError> delete_file(std::string_view path) const = 0;
  // Errors: OpenReadError.
  virtual Result<bool> exists(std::string_view path) const = 0;
  // A new file. Errors: OpenWriteError.
  virtual Result<BufferedFileWriter> open_write(std::string_view path) const = 0;
  // The whole file at once. Errors: OpenReadError.
  virtual Result<std::vector<uint8_t>> atomic_read(std::string_view path) const = 0;
  // Replaces the file's content in one step. Errors: IoError.
  virtual Result<void> atomic_write(std::string_view path, std::span<const uint8_t> bytes) const = 0;
  // Makes creations, renames and deletions durable. Errors: IoError.
  virtual Result<void> sync_directory() const = 0;
  // Errors: LockFailure with the LockError.
  virtual Result<std::unique_ptr<LockGuard>> acquire_lock(const LockSpec& spec) const = 0;
  virtual WatchRegistration watch(MetaChangeCallback callback) const = 0;
};

}  // namespace skarvel
