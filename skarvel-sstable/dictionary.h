// An opened sorted-string table: lookups by key and by ordinal (a key's
// 0-based rank) and streams over key ranges. Opening checks the footer,
// the index and the block-address store; blocks are checked as they are
// read, so damaged bytes give IoError InvalidData or UnexpectedEof, never
// a read outside the slice. Immutable and shared between threads; every
// lookup and stream reads its own blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel-sstable/sstable_index_v3.h"
#include "skarvel-sstable/streamer.h"
#include "skarvel-sstable/value.h"

namespace skarvel::sstable {

class Dictionary {
 public:
  // Opens the table in `slice`, whose values are of `kind` (the table does
  // not record it). UnexpectedEof "failed to fill whole buffer" for a slice
  // shorter than the footer; InvalidData "Unsupported sstable version,
  // expected one of [2, 3], found {}" and "SSTable corruption" (an index
  // offset past the footer, an index that does not hold together).
  static Result<Dictionary> open(const FileSlice& slice, ValueKind kind = ValueKind::kVoid);

  // The number of keys the footer gives.
  uint64_t num_terms() const { return num_terms_; }
  ValueKind value_kind() const { return kind_; }
  const SSTableIndex& index() const { return index_; }

  // The ordinal of `key`, or none.
  Result<std::optional<uint64_t>> term_ord(std::string_view key) const;
  // The range of `key`, or none. REQUIRES: a table of ranges.
  Result<std::optional<ByteRange>> get(std::string_view key) const;
  // Where `key` stands among the keys: the ordinal of the first key at or
  // above it, and whether that key is `key` itself. A key above every key
  // gives (2^64 - 1, not exact).
  struct OrdinalOrNext {
    uint64_t ordinal = 0;
    bool exact = false;
    bool operator==(const OrdinalOrNext&) const = default;
  };
  Result<OrdinalOrNext> ordinal_or_next(std::string_view key) const;
  // Replaces `out` with the key of ordinal `ord`: false when ord is not
  // below num_terms().
  Result<bool> ord_to_term(uint64_t ord, std::string& out) const;

  // Every key, in order.
  Result<Streamer> stream() const { return range(Bound{}, Bound{}); }
  // The keys within [lower, upper], each bound included, excluded or absent.
  Result<Streamer> range(Bound lower, Bound upper) const;

 private:
  // One block read for a lookup: its bytes, the buffer it decompresses
  // into, its ranges (a table of ranges) and a reader at its keys part.
  struct LookupBlock {
    OwnedBytes bytes;
    std::vector<uint8_t>* buffer;
    std::vector<ByteRange>* values;
    ByteReader reader;
  };
  // Reads block `addr` into `out`: false when it holds no block.
  Result<bool> read_one_block(const BlockAddr& addr, LookupBlock& out) const;
  // The ordinal and value of `key`, found in its one block, or none.
  struct Found {
    uint64_t ord;
    ByteRange value;
  };
  Result<std::optional<Found>> find(std::string_view key) const;

  FileSlice data_ = FileSlice::empty();
  SSTableIndex index_;
  uint64_t num_terms_ = 0;
  ValueKind kind_ = ValueKind::kVoid;
};

}  // namespace skarvel::sstable
