// A ".fieldnorm" composite file built in memory with the real composite
// writer: one sub-file per (field, ids) pair, in the order given.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "skarvel-common/file_slice.h"
#include "skarvel/src/directory/composite_file.h"
#include "skarvel/tests/directory/memory_sink.h"

namespace skarvel::test {

inline FileSlice fieldnorm_file(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& fields) {
  auto state = std::make_shared<MemorySinkState>();
  {
    CompositeWrite w(BufferedFileWriter(std::make_unique<MemorySink>(state)));
    for (const auto& [field, ids] : fields) {
      w.for_field(field);
      SKARVEL_CHECK(w.write_all(ids).ok(), "fieldnorm_file: write");
    }
    SKARVEL_CHECK(w.close().ok(), "fieldnorm_file: close");
  }
  return FileSlice(OwnedBytes(std::move(state->bytes)));
}

}  // namespace skarvel::test
