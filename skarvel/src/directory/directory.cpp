/*
 * Moves bytes from the codecs to a sink through a fixed-size buffer, and defines the index's two
 * locks. Small writes gather in the buffer until drain passes them on, and the sink's write_all
 * repeats partial writes until nothing is left. Giving up the sink, by terminate or into_inner,
 * ends the writer's use.
 */
#include "skarvel/src/directory/directory.h"

#include <algorithm>

namespace skarvel {

Result<void> FileSink::write_all(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    Result<size_t> n = write(bytes);
    if (!n.ok()) {
      // bytes has not moved, so the same span is tried again.
      if (n.error().is_io(IoErrorKind::Interrupted)) continue;
      return std::move(n).error();
    }
    if (*n == 0) return IoError(IoErrorKind::WriteZero, "failed to write whole buffer");
    bytes = bytes.subspan(*n);
  }
  return {};
}

BufferedFileWriter::BufferedFileWriter(std::unique_ptr<FileSink> sink) : sink_(std::move(sink)) {
  buf_.reserve(kBufferSize);
}

BufferedFileWriter::~BufferedFileWriter() {
  // The sink is null after a move, terminate or into_inner.
  if (sink_ != nullptr) (void)drain();
}

Result<void> BufferedFileWriter::drain() {
  if (buf_.empty()) return {};
  Result<void> r = sink_->write_all(buf_);
  // Cleared even on failure, so the destructor does not send the same bytes again.
  buf_.clear();
  return r;
}

Result<void> BufferedFileWriter::write_all(std::span<const uint8_t> bytes) {
  SKARVEL_CHECK(sink_ != nullptr, "a BufferedFileWriter used after terminate");
  // Buffered bytes must go out before newer ones. With 8000 held, a write of 300 drains the 8000
  // and then buffers the 300.
  if (buf_.size() + bytes.size() > kBufferSize) SKARVEL_TRY(drain());
  if (bytes.size() >= kBufferSize) return sink_->write_all(bytes);
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return {};
}

Result<void> BufferedFileWriter::flush() {
  SKARVEL_CHECK(sink_ != nullptr, "a BufferedFileWriter used after terminate");
  SKARVEL_TRY(drain());
  return sink_->flush();
}

Result<void> BufferedFileWriter::terminate() {
  SKARVEL_TRY(flush());
  // Taken out first, so the writer is spent even if the sink's terminate fails.
  std::unique_ptr<FileSink> sink = std::move(sink_);
  return sink->terminate();
}

Result<std::unique_ptr<FileSink>> BufferedFileWriter::into_inner() {
  SKARVEL_CHECK(sink_ != nullptr, "a BufferedFileWriter used after terminate");
  SKARVEL_TRY(drain());
  return std::move(sink_);
}

const LockSpec& writer_lock() {
  static const LockSpec spec{".skarvel-writer.lock", false};
  return spec;
}

const LockSpec& meta_lock() {
  static const LockSpec spec{".skarvel-meta.lock", true};
  return spec;
}

Result<FileSlice> Directory::open_read(std::string_view path) const {
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const FileHandle> handle, get_file_handle(path));
  return FileSlice(std::move(handle));
}

}  // namespace skarvel
