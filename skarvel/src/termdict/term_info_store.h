// The term-info store: a field's TermInfos by term ordinal, in blocks of 256.
// Each block keeps its first term info whole in a 39-byte meta and the
// others bit-packed relative to it, at the narrowest widths that hold the
// block's largest values:
//
//   u64 block-meta length | u64 number of terms | metas (39 bytes each) | bits
//
// meta: u64 bits offset, u32 doc_freq, u64 postings start, u32 postings
// length, u64 positions start, u32 positions length, u8 doc_freq_bits,
// u8 postings_bits, u8 positions_bits. A block's bits hold, for terms 1 to
// n-1, (postings start, positions start, doc_freq) relative to term 0, then
// the last term's two ends, padded to a byte.
#pragma once

#include <cstdint>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel-common/owned_bytes.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel/src/termdict/term_info.h"

namespace skarvel {

inline constexpr uint64_t kTermInfoBlockLen = 256;
inline constexpr uint64_t kTermInfoBlockMetaLen = 39;

class TermInfoStoreWriter {
 public:
  TermInfoStoreWriter();

  // Adds the next term's info (term infos come in ordinal order). Refuses
  // (InvalidArgument) a block that would span 2^56 bytes or more of postings
  // or positions, or a block's first term whose postings or positions pass
  // u32::MAX bytes: its reader could not read them back.
  Result<void> write_term_info(const TermInfo& info);

  // Writes the whole store (flushing the last block); returns its length.
  Result<uint64_t> serialize(ByteSink& out);

  uint64_t num_terms() const { return num_terms_; }

 private:
  Result<void> flush_block();

  std::vector<uint8_t> metas_;
  std::vector<uint8_t> bits_;
  std::vector<TermInfo> block_;
  uint64_t num_terms_ = 0;
};

class TermInfoStore {
 public:
  // An empty store.
  TermInfoStore() = default;

  // Opens a store. Refuses (IoError) a slice shorter than its header, metas
  // that run past its bytes or don't cover its terms, and a meta whose widths
  // pass 56 or whose bits begin past the bits section.
  static Result<TermInfoStore> open(const FileSlice& slice);

  uint64_t num_terms() const { return num_terms_; }

  // The info of ordinal `ord`: constant time, no allocation.
  // InvalidArgument for an ordinal at or past num_terms(); InvalidData for
  // bits that end before the entry.
  Result<TermInfo> get(uint64_t ord) const;

 private:
  uint64_t num_terms_ = 0;
  OwnedBytes metas_;
  OwnedBytes bits_;
};

}  // namespace skarvel
