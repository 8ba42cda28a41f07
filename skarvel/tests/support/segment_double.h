// The engine's side of a segment for tests that answer it from memory: a
// nil segment id and no fast-field columns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "skarvel/src/query/segment_view.h"

namespace skarvel::test {

class SegmentDouble : public SegmentSource {
 public:
  const SegmentId& segment_id() const override { return id_; }
  Result<std::optional<FastFieldColumn>> fast_field_u64(std::string_view) const override {
    return std::optional<FastFieldColumn>();
  }
  const FastFieldReaders* fast_field_readers() const override { return nullptr; }

 private:
  SegmentId id_{std::array<uint8_t, 16>{}};
};

}  // namespace skarvel::test
