/*
 * Cuts byte ranges out of a shared handle and reads them on request. A slice stores offsets that
 * are absolute in the handle, so slicing a slice only adds to start_ and touches no data. slice
 * stops the program on a bad range, while try_slice and read_bytes_range return an error.
 */
#include "skarvel-common/file_slice.h"

#include <fmt/format.h>

namespace skarvel {

FileSlice::FileSlice(std::shared_ptr<const FileHandle> handle) : handle_(std::move(handle)) {
  end_ = handle_->len();
}

FileSlice::FileSlice(OwnedBytes bytes) : FileSlice(std::make_shared<const OwnedBytesHandle>(std::move(bytes))) {}

FileSlice FileSlice::empty() { return FileSlice(OwnedBytes::empty()); }

FileSlice FileSlice::slice(size_t from, size_t to) const {
  // Relative to absolute: slice(2, 5) of a slice covering [10, 20) covers [12, 15).
  const size_t start = start_ + from;
  // The sum above may wrap for a huge from; comparing from with the length catches that case too.
  if (from > end_ - start_ || start > end_) invariant_failed("assertion failed: start <= orig_range.end");
  if (to < from) invariant_failed("assertion failed: end >= start");
  const size_t end = start_ + to;
  if (to > end_ - start_ || end > end_) invariant_failed("assertion failed: end <= orig_range.end");
  return FileSlice(handle_, start, end);
}

FileSlice FileSlice::slice_from_end(size_t n) const {
  // Checked before the subtraction, which would otherwise wrap around for n > len().
  if (n > len()) invariant_failed("assertion failed: start <= orig_range.end");
  return slice(len() - n, len());
}

std::pair<FileSlice, FileSlice> FileSlice::split(size_t n) const { return {slice(0, n), slice(n, len())}; }

Result<FileSlice> FileSlice::try_slice(size_t from, size_t to) const {
  if (from > to || to > len())
    return SkarvelError::invalid_data(
        fmt::format("range {}..{} outside the file slice of length {}", from, to, len()));
  return FileSlice(handle_, start_ + from, start_ + to);
}

Result<OwnedBytes> FileSlice::read_bytes() const { return handle_->read_bytes(start_, end_); }

Result<OwnedBytes> FileSlice::read_bytes_range(size_t from, size_t to) const {
  if (from > to || to > len())
    return SkarvelError::invalid_data(
        fmt::format("requested range {}..{} exceeds the fileslice length ({} > {})", from, to, to, len()));
  return handle_->read_bytes(start_ + from, start_ + to);
}

namespace {

// Lets a slice serve as the handle of further slices; going through read_bytes_range keeps reads
// relative to it and within its bounds.
class FileSliceHandle final : public FileHandle {
 public:
  explicit FileSliceHandle(FileSlice slice) : slice_(std::move(slice)) {}
  size_t len() const override { return slice_.len(); }
  std::string debug() const override { return slice_.debug(); }
  Result<OwnedBytes> read_bytes(size_t from, size_t to) const override { return slice_.read_bytes_range(from, to); }

 private:
  FileSlice slice_;
};

}  // namespace

std::shared_ptr<const FileHandle> FileSlice::as_handle() const { return std::make_shared<const FileSliceHandle>(*this); }

std::string FileSlice::debug() const { return fmt::format("FileSlice({}, {}..{})", handle_->debug(), start_, end_); }

}  // namespace skarvel
