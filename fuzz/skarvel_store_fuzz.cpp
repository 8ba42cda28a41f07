// The doc store reader on damaged files: open, every checkpoint of the
// finest layer, every block read (twice, the second from the cache) and
// every document position of it, one past the count included. Nothing may
// crash or read past the input; errors are I/O errors; a document lies
// inside its block.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "skarvel/src/store/reader.h"

namespace {

using namespace skarvel;

void require(bool ok) {
  if (!ok) std::abort();
}

void require_io(const SkarvelError& e) { require(e.kind() == SkarvelError::Kind::IoError); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = StoreReader::open(FileSlice(OwnedBytes(std::vector<uint8_t>(data, data + size))), 2);
  if (!r.ok()) {
    require_io(r.error());
    return 0;
  }
  CheckpointIter it = r->block_checkpoints();
  for (int n = 0; n < 4096; ++n) {
    auto c = it.next();
    if (!c.ok()) {
      require_io(c.error());
      break;
    }
    if (!*c) break;
    auto block = r->read_block(**c);
    if (!block.ok()) {
      require_io(block.error());
      continue;
    }
    auto again = r->read_block(**c);
    require(again.ok() && again->len() == block->len());
    for (uint32_t p = 0; p < 64; ++p) {
      auto doc = StoreReader::doc_bytes_in_block(*block, p);
      if (!doc.ok()) {
        require_io(doc.error());
        break;
      }
      require(doc->data() >= block->data() && doc->data() + doc->len() <= block->data() + block->len());
    }
  }
  return 0;
}
