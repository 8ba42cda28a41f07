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

Result<BlockMeta> read_meta(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  BlockMeta m;
  SKARVEL_ASSIGN_OR_RETURN(m.offset, r.read_u64_le());
  SKARVEL_ASSIGN_OR_RETURN(m.doc_freq, r.read_u32_le());
  SKARVEL_ASSIGN_OR_RETURN(m.postings_start, r.read_u64_le());
  SKARVEL_ASSIGN_OR_RETURN(m.postings_len, r.read_u32_le());
  SKARVEL_ASSIGN_OR_RETURN(m.positions_start, r.read_u64_le());
  SKARVEL_ASSIGN_OR_RETURN(m.positions_len, r.read_u32_le());
  SKARVEL_ASSIGN_OR_RETURN(m.doc_freq_bits, r.read_u8());
  SKARVEL_ASSIGN_OR_RETURN(m.postings_bits, r.read_u8());
  SKARVEL_ASSIGN_OR_RETURN(m.positions_bits, r.read_u8());
  return m;
}

// The `width` bits at bit `bit` of `data`, where the last 8 bytes may be
// short: the bytes left are read into a zero-filled word.
Result<uint64_t> bits_at(std::span<const uint8_t> data, uint64_t bit, uint8_t width) {
  ByteReader r(data);
  SKARVEL_TRY(r.skip(bit / 8));
  uint64_t word = 0;
  SKARVEL_ASSIGN_OR_RETURN(const std::span<const uint8_t> bytes, r.read_bytes(std::min<size_t>(8, r.remaining())));
  std::memcpy(&word, bytes.data(), bytes.size());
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

Result<uint64_t> TermInfoStoreWriter::serialize(fst::ByteSink& out) {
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
  SKARVEL_ASSIGN_OR_RETURN(const BlockMeta m, read_meta(metas_.as_slice().subspan(block * kTermInfoBlockMetaLen)));
  if (k == 0) {
    return TermInfo{m.doc_freq,
                    {m.postings_start, m.postings_start + m.postings_len},
                    {m.positions_start, m.positions_start + m.positions_len}};
  }
  const std::span<const uint8_t> data = bits_.as_slice().subspan(m.offset);
  const uint64_t entry_bits = uint64_t{m.postings_bits} + m.positions_bits + m.doc_freq_bits;
  const uint64_t p = (k - 1) * entry_bits;
  const uint64_t q = k * entry_bits;
  TermInfo info;
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t post_start, bits_at(data, p, m.postings_bits));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t post_end, bits_at(data, q, m.postings_bits));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t pos_start, bits_at(data, p + m.postings_bits, m.positions_bits));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t pos_end, bits_at(data, q + m.postings_bits, m.positions_bits));
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t doc_freq,
                           bits_at(data, p + m.postings_bits + m.positions_bits, m.doc_freq_bits));
  info.postings_range = {m.postings_start + post_start, m.postings_start + post_end};
  info.positions_range = {m.positions_start + pos_start, m.positions_start + pos_end};
  info.doc_freq = static_cast<uint32_t>(doc_freq);
  return info;
}

}  // namespace skarvel
