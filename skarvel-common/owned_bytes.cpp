/*
 * Builds and narrows views over one buffer, which lives as long as some view holds its owner. The
 * bounds checks work against the current view and not the whole buffer, so a view narrowed here
 * cannot be widened again. A bad range stops the program, except in try_slice, which returns an
 * error.
 */
#include "skarvel-common/owned_bytes.h"

#include <fmt/format.h>

namespace skarvel {

OwnedBytes::OwnedBytes(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  // Read before the move below, which leaves the local pointer null.
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::slice(size_t from, size_t to) const {
  if (from > to || to > len_)
    invariant_failed(fmt::format("range {}..{} out of range for slice of length {}", from, to, len_));
  OwnedBytes out = *this;
  out.data_ = data_ + from;
  out.len_ = to - from;
  return out;
}

Result<OwnedBytes> OwnedBytes::try_slice(size_t from, size_t to) const {
  if (from > to || to > len_)
    return SkarvelError::invalid_data(fmt::format("range {}..{} outside bytes of length {}", from, to, len_));
  return slice(from, to);
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split(size_t n) const {
  if (n > len_) invariant_failed("mid > len");
  return {slice(0, n), slice(n, len_)};
}

void OwnedBytes::advance(size_t n) {
  if (n > len_) invariant_failed("mid > len");
  data_ += n;
  len_ -= n;
}

std::string OwnedBytes::debug() const {
  const size_t shown = len_ < 10 ? len_ : 10;
  return fmt::format("OwnedBytes([{}], len={})", fmt::join(data_, data_ + shown, ", "), len_);
}

}  // namespace skarvel
