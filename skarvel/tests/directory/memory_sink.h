// A FileSink into memory for tests: it may accept only a few bytes a call,
// and records whether it was terminated.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "skarvel/src/directory/directory.h"

namespace skarvel::test {

struct MemorySinkState {
  std::vector<uint8_t> bytes;
  bool terminated = false;
  // The bytes it takes before every write fails, as on a full disk.
  size_t room = SIZE_MAX;
};

class MemorySink final : public FileSink {
 public:
  explicit MemorySink(std::shared_ptr<MemorySinkState> state, size_t max_per_write = SIZE_MAX)
      : state_(std::move(state)), max_(max_per_write) {}
  Result<size_t> write(std::span<const uint8_t> bytes) override {
    if (state_->room == 0) return SkarvelError::io(IoErrorKind::StorageFull, "No space left on device (os error 28)");
    const size_t n = std::min({bytes.size(), max_, state_->room});
    if (state_->room != SIZE_MAX) state_->room -= n;
    state_->bytes.insert(state_->bytes.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
    return n;
  }
  Result<void> flush() override { return {}; }
  Result<void> terminate() override {
    state_->terminated = true;
    return {};
  }

 private:
  std::shared_ptr<MemorySinkState> state_;
  size_t max_;
};

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string as_string(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace skarvel::test
