// The index of a sorted-string table: which block may hold a key, where a
// block lies, which block holds a key ordinal.
//
// Version 3 (written when a table has two blocks or more):
//
//   fst (block key -> block ordinal) | u64 E | E bytes of store metas |
//   store data | u64 fst length
//
// The store keeps the BlockAddr of every block in store blocks of 128: a
// 36-byte meta each (u64 bit offset into the data, u64 start0, u64 ord0,
// u32 range slope, u32 ordinal slope, u8 ordinal width, u8 range width,
// u16 count - 1), and per address the residuals of two linear fits.
// With fewer than two blocks the index is the u64 0 alone. Version 2, read
// only, lists the blocks' keys and addresses in blocks of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"
#include "skarvel-fst/raw/fst.h"

namespace skarvel::sstable {

// A data block: bytes [start, end) of the table, from its length word to
// its last payload byte, and the ordinal of its first key.
struct BlockAddr {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t first_ordinal = 0;
  bool operator==(const BlockAddr&) const = default;
};

inline constexpr size_t kStoreBlockLen = 128;
inline constexpr size_t kStoreMetaLen = 36;
// The widest residual a reader unpacks.
inline constexpr uint8_t kMaxStoreWidth = 56;

class BlockAddrStoreWriter {
 public:
  // Adds the next block's address; writes a store block after every 128th.
  Result<void> push(const BlockAddr& addr);
  // Writes the pending addresses as one store block (nothing when none).
  // InvalidInput when their ranges or ordinals span too far for the widths
  // a reader unpacks (2^55 and more from the fitted line): nothing is
  // written then.
  Result<void> flush_block();
  // u64 meta length, the metas, the data. REQUIRES: flush_block() ran.
  void serialize(std::vector<uint8_t>& out) const;

 private:
  std::vector<uint8_t> metas_;
  std::vector<uint8_t> data_;
  std::vector<BlockAddr> pending_;
};

class BlockAddrStore {
 public:
  BlockAddrStore() = default;
  // Checks every meta: widths of at most 56 bits and bits inside the data.
  // "SSTable corruption" otherwise.
  static Result<BlockAddrStore> open(OwnedBytes metas, OwnedBytes data);

  // The address of block `block`, or none past the last block.
  std::optional<BlockAddr> get(uint64_t block) const;
  // The last block whose first ordinal is at most `ord` (0 when none is).
  uint64_t binary_search_ord(uint64_t ord) const;
  uint64_t num_blocks() const { return num_blocks_; }

 private:
  struct Meta {
    uint64_t offset;
    uint64_t start0;
    uint64_t ord0;
    uint32_t range_slope;
    uint32_t ord_slope;
    uint8_t ord_width;
    uint8_t range_width;
    uint16_t count_minus_one;
  };
  Meta meta(size_t store_block) const;
  BlockAddr decode(const Meta& m, uint64_t j) const;
  uint64_t first_ordinal(const Meta& m, uint64_t j) const;
  uint64_t bits(const Meta& m, uint64_t pos, uint8_t width) const;

  OwnedBytes metas_;
  OwnedBytes data_;
  uint64_t num_blocks_ = 0;
};

// A block's key (a separator: not below its last key, below the next
// block's first key; the last block's last key) and its address.
struct BlockMeta {
  std::string block_key;
  BlockAddr addr;
};

class SSTableIndex {
 public:
  // The index of a table of one block (or none): [0, data_len), ordinal 0.
  static SSTableIndex single_block(uint64_t data_len);
  // Version 3: `body` is the index without its trailing fst length.
  static Result<SSTableIndex> load_v3(OwnedBytes body, uint64_t fst_len);
  static Result<SSTableIndex> load_v2(OwnedBytes bytes);

  // The first block whose block key is at least `key`; none past the last.
  Result<std::optional<uint64_t>> locate_with_key(std::string_view key) const;
  Result<std::optional<BlockAddr>> get_block_with_key(std::string_view key) const;
  // The last block whose first ordinal is at most `ord`.
  uint64_t get_block_with_ord(uint64_t ord) const;
  // The address of block `block`, or none past the last block.
  std::optional<BlockAddr> get_block(uint64_t block) const;

 private:
  enum class Form : uint8_t { kSingle, kV2, kV3 };
  Form form_ = Form::kSingle;
  BlockAddr single_;
  std::vector<BlockMeta> v2_;
  std::optional<fst::Fst> fst_;
  BlockAddrStore store_;
};

}  // namespace skarvel::sstable
