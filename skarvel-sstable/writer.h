// Writes a sorted-string table from keys given in strictly increasing byte
// order:
//
//   blocks | u32 0 | index | u64 index offset | u64 number of keys | u32 3
//
// Blocks close once their keys part passes 4,000 bytes; the index is the
// one of sstable_index_v3.h. Keys out of order stop the program: callers
// insert sorted, distinct keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel-sstable/delta.h"
#include "skarvel-sstable/sstable_index_v3.h"
#include "skarvel-sstable/value.h"

namespace skarvel::sstable {

inline constexpr size_t kDefaultBlockSize = 4000;
inline constexpr uint32_t kSSTableVersion = 3;
inline constexpr size_t kSSTableFooterLen = 20;

// Cuts `last`, a block's last key, to a separator before `next`, the next
// block's first key (REQUIRES: last < next): one byte past their shared
// prefix is raised by 1 and the rest cut; `last` stays whole when it is a
// prefix of `next` or holds only 0xFF bytes past that point.
void shorten_to_separator(std::string& last, std::string_view next);

class SSTableWriter {
 public:
  // A table written into `out`, which must outlive the writer.
  SSTableWriter(ByteSink& out, ValueKind kind);

  // Adds a key of a table without values. REQUIRES: kind kVoid.
  Result<void> insert(std::string_view key);
  // Adds a key with its range. REQUIRES: kind kRange, and the range starts
  // where the block's previous one ended.
  Result<void> insert(std::string_view key, ByteRange value);
  // Writes the last block, the terminator, the index and the footer, and
  // flushes the output. The writer is spent.
  Result<void> finish();

  uint64_t num_terms() const { return num_terms_; }

 private:
  Result<void> add(std::string_view key);
  Result<void> flush_block();

  CountingWriter out_;
  ValueKind kind_;
  std::string previous_key_;
  std::vector<uint8_t> keys_;
  RangeValueWriter ranges_;
  std::vector<uint8_t> content_;
  std::vector<BlockMeta> blocks_;
  uint64_t num_terms_ = 0;
  uint64_t first_ordinal_ = 0;
};

}  // namespace skarvel::sstable
