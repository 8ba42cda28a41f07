// Doc stores written into memory and read back, for the store's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skarvel/src/store/reader.h"
#include "skarvel/src/store/writer.h"
#include "skarvel/tests/directory/memory_sink.h"

namespace skarvel::test {

using Bytes = std::vector<uint8_t>;

// A writer into `sink`; the test fails when it cannot start.
inline StoreWriter writer_into(const std::shared_ptr<MemorySinkState>& sink, StoreCompressor c, size_t block_size,
                               bool thread) {
  auto w = StoreWriter::open(BufferedFileWriter(std::make_unique<MemorySink>(sink)), c, block_size, thread);
  if (!w.ok()) ADD_FAILURE() << w.error().to_string();
  return std::move(w).value();
}

inline FileSlice slice_of(const Bytes& bytes) { return FileSlice(OwnedBytes(bytes)); }

inline std::optional<StoreReader> open_store(const Bytes& bytes, size_t cache_blocks = 0) {
  auto r = StoreReader::open(slice_of(bytes), cache_blocks);
  if (!r.ok()) {
    ADD_FAILURE() << r.error().to_string();
    return std::nullopt;
  }
  return std::move(r).value();
}

inline std::vector<Checkpoint> checkpoints_of(const StoreReader& r) {
  std::vector<Checkpoint> out;
  CheckpointIter it = r.block_checkpoints();
  for (;;) {
    auto c = it.next();
    if (!c.ok()) {
      ADD_FAILURE() << c.error().to_string();
      break;
    }
    if (!*c) break;
    out.push_back(**c);
  }
  return out;
}

// Every document in doc-id order, read block by block as the merger copies them.
inline std::vector<std::string> all_docs(const StoreReader& r) {
  std::vector<std::string> out;
  for (const Checkpoint& c : checkpoints_of(r)) {
    auto block = r.read_block(c);
    if (!block.ok()) {
      ADD_FAILURE() << block.error().to_string();
      break;
    }
    for (uint32_t d = c.doc_start; d < c.doc_end; ++d) {
      auto doc = StoreReader::doc_bytes_in_block(*block, d - c.doc_start);
      if (!doc.ok()) {
        ADD_FAILURE() << doc.error().to_string();
        return out;
      }
      out.push_back(as_string(doc->as_slice()));
    }
  }
  return out;
}

// The document of one doc id, found through the checkpoints as a searcher would.
inline std::optional<std::string> doc_by_id(const StoreReader& r, const std::vector<Checkpoint>& cps, uint32_t doc) {
  for (const Checkpoint& c : cps) {
    if (doc < c.doc_start || doc >= c.doc_end) continue;
    auto block = r.read_block(c);
    if (!block.ok()) return std::nullopt;
    auto bytes = StoreReader::doc_bytes_in_block(*block, doc - c.doc_start);
    if (!bytes.ok()) return std::nullopt;
    return as_string(bytes->as_slice());
  }
  return std::nullopt;
}

// A whole store of `docs`, closed.
inline Bytes store_of(const std::vector<std::string>& docs, StoreCompressor c, size_t block_size, bool thread = false) {
  auto sink = std::make_shared<MemorySinkState>();
  StoreWriter w = writer_into(sink, c, block_size, thread);
  for (const std::string& d : docs) EXPECT_TRUE(w.store_bytes(as_bytes(d)).ok());
  EXPECT_TRUE(w.close().ok());
  EXPECT_TRUE(sink->terminated);
  return sink->bytes;
}

}  // namespace skarvel::test
