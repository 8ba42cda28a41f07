// The keys of a sorted-string table in order, from a starting block to the
// terminator, within an optional lower and upper bound, each with its
// ordinal and (for a table of ranges) its value. Errors of the bytes are
// returned by advance(); a streamer that returned false or an error ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"
#include "skarvel-fst/raw/fst.h"
#include "skarvel-sstable/block_reader.h"
#include "skarvel-sstable/value.h"

namespace skarvel::sstable {

using Bound = fst::FstBound;

class Streamer {
 public:
  // Reads from the start of `reader`'s first block, whose first key has
  // ordinal `first_ordinal`.
  Streamer(BlockReader reader, ValueKind kind, uint64_t first_ordinal, Bound lower = {}, Bound upper = {});
  // Moves keep the block buffer the key cursor points into; copies would not.
  Streamer(Streamer&&) = default;
  Streamer& operator=(Streamer&&) = default;
  Streamer(const Streamer&) = delete;
  Streamer& operator=(const Streamer&) = delete;

  // Moves to the next key within the bounds: true when there is one.
  Result<bool> advance();
  // The current key, valid until the next advance. REQUIRES: advance()
  // returned true.
  std::string_view key() const { return key_; }
  uint64_t term_ord() const { return ord_; }
  // The current key's range. REQUIRES: a table of ranges.
  ByteRange value() const { return value_; }

 private:
  Result<bool> next_key();
  bool below_lower() const;
  bool above_upper() const;

  BlockReader reader_;
  ValueKind kind_;
  uint64_t next_ord_;
  Bound lower_;
  Bound upper_;
  bool done_ = false;
  ByteReader keys_;
  std::vector<ByteRange> values_;
  size_t pos_in_block_ = 0;
  std::string key_;
  uint64_t ord_ = 0;
  ByteRange value_;
};

}  // namespace skarvel::sstable
