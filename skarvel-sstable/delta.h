// The blocks of a sorted-string table, as written. A block is
//
//   u32 length (1 + payload) | u8 compression (0 raw, 1 zstd) | payload
//
// and its payload, before compression, the values part then the keys part.
// Each key is delta-coded against the previous key of its block: keep (the
// shared prefix) and add (the rest), as the byte keep | add << 4 when both
// are below 16, else 0x01, LEB128(keep), LEB128(add); then the add bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"
#include "skarvel-fst/raw/build.h"

namespace skarvel::sstable {

// Payloads up to this size are never compressed.
inline constexpr size_t kCompressionThreshold = 2048;
// The largest payload a reader decodes, declared or decoded; a longer
// payload is stored raw, so every table the writer makes reads back.
inline constexpr size_t kMaxBlockPayload = size_t{64} << 20;
inline constexpr int kZstdLevel = 3;

// A sink in front of another, buffering 8,192 bytes and counting every byte
// written through it. flush() writes the buffer out and flushes the inner sink.
class CountingWriter final : public ByteSink {
 public:
  explicit CountingWriter(ByteSink& inner) : inner_(&inner) {}
  Result<void> write(std::span<const uint8_t> bytes) override;
  Result<void> flush() override;
  uint64_t written() const { return written_; }

 private:
  static constexpr size_t kBufferSize = 8192;
  ByteSink* inner_;
  std::vector<uint8_t> buf_;
  uint64_t written_ = 0;
};

// Appends the delta coding of `key` after `previous`; returns keep.
size_t append_key(std::string_view previous, std::string_view key, std::vector<uint8_t>& out);

// Rebuilds the next key of a block in `key` (which holds the previous one).
// InvalidData when the header or suffix runs past the block, or keep passes
// the previous key.
Result<void> read_key(ByteReader& reader, std::string& key);

// The first key of a block's keys part (read from `reader` to its end) at
// or above `target`: its position and whether it equals target; pos is the
// number of keys when every key is below. Errors as read_key's.
struct KeySeek {
  uint64_t pos = 0;
  bool exact = false;
};
Result<KeySeek> seek_key(ByteReader& reader, std::string_view target);

// The position of `target` among the keys of a block's keys part (read
// from `reader` to its end), or none; the keys are compared where they lie,
// without rebuilding them. Errors as read_key's.
Result<std::optional<uint64_t>> find_key(ByteReader& reader, std::string_view target);

// Replaces `key` with the key at position `pos` of a block's keys part
// (read from `reader`): false when the part holds fewer keys. Errors as
// read_key's, for the keys up to it.
Result<bool> key_at(ByteReader& reader, uint64_t pos, std::string& key);

// Writes one block of `content` (values part, then keys part): raw up to
// kCompressionThreshold bytes and past kMaxBlockPayload, else as one zstd
// frame at level 3 when that is smaller. InvalidInput for content whose
// length does not fit the u32 length word; zstd's failures are returned
// with its error name.
Result<void> write_block(std::span<const uint8_t> content, ByteSink& out);

}  // namespace skarvel::sstable
