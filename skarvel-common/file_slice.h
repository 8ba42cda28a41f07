// FileHandle: anything a FileSlice reads from (the directory's memory-mapped
// files, an OwnedBytes). FileSlice: a byte range [start, end) of a handle,
// cut into sub-ranges without copying and read on demand. Both are
// immutable and shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel {

class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual std::string debug() const = 0;
  // The bytes [from, to), or the I/O error of the read. REQUIRES: from <= to <= len().
  virtual Result<OwnedBytes> read_bytes(size_t from, size_t to) const = 0;
};

// An OwnedBytes as a handle: reads are slices and never fail.
class OwnedBytesHandle final : public FileHandle {
 public:
  explicit OwnedBytesHandle(OwnedBytes bytes) : bytes_(std::move(bytes)) {}
  size_t len() const override { return bytes_.len(); }
  std::string debug() const override { return bytes_.debug(); }
  Result<OwnedBytes> read_bytes(size_t from, size_t to) const override { return bytes_.slice(from, to); }

 private:
  OwnedBytes bytes_;
};

class FileSlice {
 public:
  // The whole handle, [0, len).
  explicit FileSlice(std::shared_ptr<const FileHandle> handle);
  // The whole of `bytes`.
  explicit FileSlice(OwnedBytes bytes);
  // A slice of length 0 over an empty OwnedBytes.
  static FileSlice empty();

  size_t len() const { return end_ > start_ ? end_ - start_ : 0; }
  bool is_empty() const { return len() == 0; }

  // The sub-slices of ranges the program computed; a range outside the
  // slice stops the program ("assertion failed: start <= orig_range.end",
  // "assertion failed: end >= start", "assertion failed: end <= orig_range.end",
  // checked in that order). Ranges read from a file go through try_slice.
  // [from, to) relative to this slice.
  FileSlice slice(size_t from, size_t to) const;
  // [from, len).
  FileSlice slice_from(size_t from) const { return slice(from, len()); }
  // [0, n).
  FileSlice slice_to(size_t n) const { return slice(0, n); }
  // The last n bytes, [len - n, len). REQUIRES: n <= len().
  FileSlice slice_from_end(size_t n) const;
  // [0, n) and [n, len).
  std::pair<FileSlice, FileSlice> split(size_t n) const;
  // The slice [from, to), or InvalidData when it is not inside this slice.
  Result<FileSlice> try_slice(size_t from, size_t to) const;

  // All the bytes; the handle's errors pass through unchanged.
  Result<OwnedBytes> read_bytes() const;
  // The bytes [from, to) relative to this slice; InvalidData unless
  // from <= to <= len() (the range may come from damaged bytes).
  Result<OwnedBytes> read_bytes_range(size_t from, size_t to) const;

  // The slice as a handle of its own: its length, and reads relative to it
  // (read_bytes_range).
  std::shared_ptr<const FileHandle> as_handle() const;

  // "FileSlice(OwnedBytes([], len=0), 0..0)": the handle's text and the range.
  std::string debug() const;

 private:
  FileSlice(std::shared_ptr<const FileHandle> handle, size_t start, size_t end)
      : handle_(std::move(handle)), start_(start), end_(end) {}
  std::shared_ptr<const FileHandle> handle_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace skarvel
