#include "skarvel/src/termdict/term_info_store.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "skarvel-bitpacker/bitpacker.h"
#include "skarvel-common/byte_reader.h"
#include "skarvel-fst/raw/node.h"

namespace skarvel {
namespace {

// Readers take widths up to 56, so that a value at any bit offset of its
// first byte lies in one 8-byte load.
constexpr uint8_t kMaxWidth = 56;

// The width that holds `max`, or an error when the reader would refuse it.
Result<uint8_t> width_for(uint64_t max, const char* what) {
  const uint8_t bits = compute_num_bits(max);
  if (bits > kMaxWidth) {
    return SkarvelError::invalid_argument(
        fmt::format("a block of 256 term infos spans {} bytes of {}, 2^56 or more", max, what));
  }
  return bits;
}

Result<uint32_t> reference_len(const ByteRange& r, const char* what) {
  const uint64_t len = r.len();
  if (len > std::numeric_limits<uint32_t>::max()) {
    return SkarvelError::invalid_argument(fmt::format("a term's {} take {} bytes, more than u32::MAX", what, len));
  }
  return static_cast<uint32_t>(len);
}

struct BlockMeta {
  uint64_t offset;
  uint32_t doc_freq;
  uint64_t postings_start;
  uint32_t postings_len;
  uint64_t positions_start;
  uint32_t positions_len;
  uint8_t doc_freq_bits;
  uint8_t postings_bits;
  uint8_t positions_bits;
};

// The meta of a block from its 39 bytes. REQUIRES: bytes.size() >= 39.
// Inlined: get() is a handful of loads and shifts, and a call per field
// doubled its cost.
[[gnu::always_inline]] inline BlockMeta parse_meta(std::span<const uint8_t> b) {
  auto le = [&b](size_t at, size_t width) {
    uint64_t v = 0;
    std::memcpy(&v, b.data() + at, width);  // little-endian hosts only (x86-64)
    return v;
  };
  return BlockMeta{le(0, 8),       static_cast<uint32_t>(le(8, 4)),  le(12, 8), static_cast<uint32_t>(le(20, 4)),
                   le(24, 8),      static_cast<uint32_t>(le(32, 4)), b[36],     b[37],
                   b[38]};
}

// The meta of a block, read from the bytes after it.
Result<BlockMeta> read_meta(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  SKARVEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> b, r.read_bytes(kTermInfoBlockMetaLen));
  return parse_meta(b);
}

// The `width` bits at bit `bit` of `data`; the last 8 bytes of the data may
// be short, and are read into a zero-filled word. REQUIRES: bit / 8 <= data.size().
[[gnu::always_inline]] inline uint64_t bits_at(std::span<const uint8_t> data, uint64_t bit, uint8_t width) {
  const uint64_t byte = bit / 8;
  uint64_t word = 0;
  // A whole-word load but within the last 8 bytes: a copy of variable length
  // costs more than the rest of a get.
  if (byte + 8 <= data.size()) [[likely]] {
    std::memcpy(&word, data.data() + byte, 8);
  } else {
    std::memcpy(&word, data.data() + byte, data.size() - byte);
  }
  return (word >> (bit % 8)) & ((uint64_t{1} << width) - 1);
}

}  // namespace

TermInfoStoreWriter::TermInfoStoreWriter() { block_.reserve(kTermInfoBlockLen); }

Result<void> TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  ++num_terms_;
  block_.push_back(info);
  if (block_.size() == kTermInfoBlockLen) return flush_block();
  return {};
}

Result<void> TermInfoStoreWriter::flush_block() {
  SKARVEL_CHECK(!block_.empty(), "TermInfoStoreWriter::flush_block of an empty block");
  const TermInfo& ref = block_.front();
  const uint64_t ref_post = ref.postings_range.start;
  const uint64_t ref_pos = ref.positions_range.start;
  uint64_t max_doc_freq = 0;
  uint64_t max_post = block_.back().postings_range.end - ref_post;
  uint64_t max_pos = block_.back().positions_range.end - ref_pos;
  for (size_t i = 1; i < block_.size(); ++i) {
    max_doc_freq = std::max<uint64_t>(max_doc_freq, block_[i].doc_freq);
    // Starts never pass the last end in term order; should one, its width still holds it.
    max_post = std::max(max_post, block_[i].postings_range.start - ref_post);
    max_pos = std::max(max_pos, block_[i].positions_range.start - ref_pos);
  }
  const uint8_t doc_freq_bits = compute_num_bits(max_doc_freq);
  SKARVEL_ASSIGN_OR_RETURN(const uint8_t postings_bits, width_for(max_post, "postings"));
  SKARVEL_ASSIGN_OR_RETURN(const uint8_t positions_bits, width_for(max_pos, "positions"));
  SKARVEL_ASSIGN_OR_RETURN(const uint32_t post_len, reference_len(ref.postings_range, "postings"));
  SKARVEL_ASSIGN_OR_RETURN(const uint32_t pos_len, reference_len(ref.positions_range, "positions"));

  fst::append_le(metas_, bits_.size(), 8);
  fst::append_le(metas_, ref.doc_freq, 4);
  fst::append_le(metas_, ref_post, 8);
  fst::append_le(metas_, post_len, 4);
  fst::append_le(metas_, ref_pos, 8);
  fst::append_le(metas_, pos_len, 4);
  metas_.push_back(doc_freq_bits);
  metas_.push_back(postings_bits);
  metas_.push_back(positions_bits);

  BitPacker packer;
  for (size_t i = 1; i < block_.size(); ++i) {
    packer.write(block_[i].postings_range.start - ref_post, postings_bits, bits_);
    packer.write(block_[i].positions_range.start - ref_pos, positions_bits, bits_);
    packer.write(block_[i].doc_freq, doc_freq_bits, bits_);
  }
  packer.write(block_.back().postings_range.end - ref_post, postings_bits, bits_);
  packer.write(block_.back().positions_range.end - ref_pos, positions_bits, bits_);
  packer.flush(bits_);
  block_.clear();
  return {};
}

Result<uint64_t> TermInfoStoreWriter::serialize(ByteSink& out) {
  if (!block_.empty()) SKARVEL_TRY(flush_block());
  std::vector<uint8_t> head;
  fst::append_le(head, metas_.size(), 8);
  fst::append_le(head, num_terms_, 8);
  SKARVEL_TRY(out.write(head));
  SKARVEL_TRY(out.write(metas_));
  SKARVEL_TRY(out.write(bits_));
  return uint64_t{16} + metas_.size() + bits_.size();
}

Result<TermInfoStore> TermInfoStore::open(const FileSlice& slice) {
  if (slice.len() < 16) return SkarvelError::unexpected_eof("failed to fill whole buffer");
  auto [head_slice, rest] = slice.split(16);
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes head, head_slice.read_bytes());
  ByteReader r(head.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t meta_len, r.read_u64_le());
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t num_terms, r.read_u64_le());
  if (meta_len > rest.len()) {
    return SkarvelError::invalid_data(
        fmt::format("term-info store: block metas of {} bytes past the {} bytes after its header", meta_len, rest.len()));
  }
  const uint64_t blocks = num_terms / kTermInfoBlockLen + (num_terms % kTermInfoBlockLen != 0 ? 1 : 0);
  if (meta_len / kTermInfoBlockMetaLen != blocks || meta_len % kTermInfoBlockMetaLen != 0) {
    return SkarvelError::invalid_data(
        fmt::format("term-info store: block metas of {} bytes for {} terms", meta_len, num_terms));
  }
  auto [meta_slice, bits_slice] = rest.split(meta_len);
  TermInfoStore store;
  store.num_terms_ = num_terms;
  SKARVEL_ASSIGN_OR_RETURN(store.metas_, meta_slice.read_bytes());
  SKARVEL_ASSIGN_OR_RETURN(store.bits_, bits_slice.read_bytes());
  // Checked once here, so that a lookup only checks its own bits.
  for (uint64_t b = 0; b < blocks; ++b) {
    SKARVEL_ASSIGN_OR_RETURN(const BlockMeta m, read_meta(store.metas_.as_slice().subspan(b * kTermInfoBlockMetaLen)));
    if (m.doc_freq_bits > kMaxWidth || m.postings_bits > kMaxWidth || m.positions_bits > kMaxWidth) {
      return SkarvelError::invalid_data(fmt::format("term-info store: block {} has a width above 56 ({}, {}, {})", b,
                                                    m.doc_freq_bits, m.postings_bits, m.positions_bits));
    }
    if (m.offset > store.bits_.len()) {
      return SkarvelError::invalid_data(fmt::format(
          "term-info store: block {} begins at bit byte {}, past the {} bytes of bits", b, m.offset, store.bits_.len()));
    }
  }
  return store;
}

Result<TermInfo> TermInfoStore::get(uint64_t ord) const {
  if (ord >= num_terms_) {
    return SkarvelError::invalid_argument(fmt::format("term ordinal {} of a field of {} terms", ord, num_terms_));
  }
  const uint64_t block = ord / kTermInfoBlockLen;
  const uint64_t k = ord % kTermInfoBlockLen;
  // open() read every meta through the byte reader and checked it: there is
  // one for each block, its widths are at most 56 and its bits begin inside
  // the bits section.
  const BlockMeta m = parse_meta(metas_.as_slice().subspan(block * kTermInfoBlockMetaLen));
  if (k == 0) {
    return TermInfo{m.doc_freq,
                    {m.postings_start, m.postings_start + m.postings_len},
                    {m.positions_start, m.positions_start + m.positions_len}};
  }
  const uint64_t entry_bits = uint64_t{m.postings_bits} + m.positions_bits + m.doc_freq_bits;
  const uint64_t p = (k - 1) * entry_bits;
  const uint64_t q = k * entry_bits;
  // The entry's bits and the next entry's (or the end pair's) starts, all
  // below bit q + postings_bits + positions_bits, must lie in the bits.
  const uint64_t last_byte = (q + m.postings_bits + m.positions_bits) / 8;
  const std::span<const uint8_t> data = bits_.as_slice().subspan(m.offset);
  if (data.size() < last_byte) [[unlikely]] {
    return SkarvelError::invalid_data(
        fmt::format("term-info store: the bits of ordinal {} end {} bytes early", ord, last_byte - data.size()));
  }
  TermInfo info;
  const uint64_t post_start = bits_at(data, p, m.postings_bits);
  const uint64_t post_end = bits_at(data, q, m.postings_bits);
  const uint64_t pos_start = bits_at(data, p + m.postings_bits, m.positions_bits);
  const uint64_t pos_end = bits_at(data, q + m.postings_bits, m.positions_bits);
  const uint64_t doc_freq = bits_at(data, p + m.postings_bits + m.positions_bits, m.doc_freq_bits);
  info.postings_range = {m.postings_start + post_start, m.postings_start + post_end};
  info.positions_range = {m.positions_start + pos_start, m.positions_start + pos_end};
  info.doc_freq = static_cast<uint32_t>(doc_freq);
  return info;
}

}  // namespace skarvel
