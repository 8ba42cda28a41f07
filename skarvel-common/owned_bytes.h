// OwnedBytes: an immutable, cheaply copied view of bytes that keeps its
// buffer alive through a shared owner. Copying or slicing shares the owner
// (an atomic count) and copies no bytes; the buffer goes with the last view.
// Views are shared freely between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "skarvel-common/error.h"

namespace skarvel {

class OwnedBytes {
 public:
  // An empty view.
  OwnedBytes() = default;
  static OwnedBytes empty() { return {}; }
  // A view of the whole vector, which it takes.
  explicit OwnedBytes(std::vector<uint8_t> bytes);
  // A view of `bytes`, kept alive by `owner` (a buffer of the directory).
  OwnedBytes(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes)
      : owner_(std::move(owner)), data_(bytes.data()), len_(bytes.size()) {}

  std::span<const uint8_t> as_slice() const { return {data_, len_}; }
  const uint8_t* data() const { return data_; }
  size_t len() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }

  // The bytes [from, to), sharing the owner. REQUIRES: from <= to <= len();
  // the program stops otherwise.
  OwnedBytes slice(size_t from, size_t to) const;
  // The same for a range read from a file: InvalidData unless from <= to <= len().
  Result<OwnedBytes> try_slice(size_t from, size_t to) const;
  // The first n bytes and the rest. REQUIRES: n <= len() ("mid > len").
  std::pair<OwnedBytes, OwnedBytes> split(size_t n) const;
  // Drops the first n bytes from the view. REQUIRES: n <= len() ("mid > len").
  void advance(size_t n);

  // "OwnedBytes([1, 2, 3], len=3)": the first 10 bytes at most, and the length.
  std::string debug() const;

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

}  // namespace skarvel
