// meta.json with its schema on any bytes: reading never crashes, and what
// reads writes back to a file that reads to the same content and writes the
// same bytes again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "skarvel/src/index/index_meta.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace skarvel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  SegmentMetaInventory inventory;
  auto meta = load_metas_from_bytes(text, inventory);
  if (!meta.ok()) {
    require(meta.error().kind() == SkarvelError::Kind::DataCorruption);
    require(inventory.num_alive() == 0);
    return 0;
  }
  require(inventory.num_alive() == meta->segments.size());
  const std::string written = serialize_index_meta(*meta);
  SegmentMetaInventory again;
  auto back = load_metas_from_bytes(written, again);
  require(back.ok());
  require(back->schema == meta->schema);
  require(back->index_settings == meta->index_settings);
  require(back->opstamp == meta->opstamp && back->payload == meta->payload);
  require(back->segments.size() == meta->segments.size());
  for (size_t i = 0; i < meta->segments.size(); ++i)
    require(back->segments[i].inner() == meta->segments[i].inner());
  require(serialize_index_meta(*back) == written);
  return 0;
}
