#include "skarvel-sstable/dictionary.h"

#include <cstring>

#include <fmt/format.h>

#include "skarvel-sstable/delta.h"
#include "skarvel-sstable/writer.h"

namespace skarvel::sstable {
namespace {

SkarvelError corruption() { return SkarvelError::invalid_data("SSTable corruption"); }

uint64_t u64_at(const OwnedBytes& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

}  // namespace

Result<Dictionary> Dictionary::open(const FileSlice& slice, ValueKind kind) {
  if (slice.len() < kSSTableFooterLen) return SkarvelError::unexpected_eof("failed to fill whole buffer");
  const size_t footer_at = slice.len() - kSSTableFooterLen;
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes footer, slice.read_bytes_range(footer_at, slice.len()));
  const uint64_t index_offset = u64_at(footer, 0);
  const uint64_t num_terms = u64_at(footer, 8);
  uint32_t version;
  std::memcpy(&version, footer.data() + 16, 4);
  if (version != 2 && version != 3) {
    return SkarvelError::invalid_data(
        fmt::format("Unsupported sstable version, expected one of [2, 3], found {}", version));
  }
  if (index_offset > footer_at) return corruption();
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes index_bytes, slice.read_bytes_range(index_offset, footer_at));
  Dictionary d;
  d.data_ = slice.slice(0, index_offset);
  d.num_terms_ = num_terms;
  d.kind_ = kind;
  if (version == 2) {
    SKARVEL_ASSIGN_OR_RETURN(d.index_, SSTableIndex::load_v2(std::move(index_bytes)));
    return d;
  }
  if (index_bytes.len() < 8) return corruption();
  const uint64_t fst_len = u64_at(index_bytes, index_bytes.len() - 8);
  if (fst_len == 0) {
    d.index_ = SSTableIndex::single_block(index_offset);
    return d;
  }
  SKARVEL_ASSIGN_OR_RETURN(d.index_,
                           SSTableIndex::load_v3(index_bytes.slice(0, index_bytes.len() - 8), fst_len));
  return d;
}

Result<Streamer> Dictionary::block_streamer(const BlockAddr& addr) const {
  if (addr.start > addr.end || addr.end > data_.len()) return corruption();
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes bytes, data_.read_bytes_range(addr.start, addr.end));
  return Streamer(BlockReader(std::move(bytes)), kind_, addr.first_ordinal);
}

Result<std::optional<Dictionary::Found>> Dictionary::find(std::string_view key) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<BlockAddr> addr, index_.get_block_with_key(key));
  if (!addr) return std::optional<Found>();
  if (addr->start > addr->end || addr->end > data_.len()) return corruption();
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes bytes, data_.read_bytes_range(addr->start, addr->end));
  BlockReader reader(std::move(bytes));
  SKARVEL_ASSIGN_OR_RETURN(const bool read, reader.read_block());
  if (!read) return std::optional<Found>();
  ByteReader block(reader.payload());
  std::vector<ByteRange> values;
  if (kind_ == ValueKind::kRange) SKARVEL_TRY(read_range_values(block, values));
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<uint64_t> pos, find_key(block, key));
  if (!pos) return std::optional<Found>();
  Found found{addr->first_ordinal + *pos, {}};
  if (kind_ == ValueKind::kRange) {
    if (*pos >= values.size()) return SkarvelError::invalid_data("sstable block: fewer values than keys");
    found.value = values[*pos];
  }
  return std::optional<Found>(found);
}

Result<std::optional<uint64_t>> Dictionary::term_ord(std::string_view key) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<Found> f, find(key));
  if (!f) return std::optional<uint64_t>();
  return std::optional<uint64_t>(f->ord);
}

Result<std::optional<ByteRange>> Dictionary::get(std::string_view key) const {
  SKARVEL_CHECK(kind_ == ValueKind::kRange, "Dictionary::get: the table holds no values");
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<Found> f, find(key));
  if (!f) return std::optional<ByteRange>();
  return std::optional<ByteRange>(f->value);
}

Result<bool> Dictionary::ord_to_term(uint64_t ord, std::string& out) const {
  if (ord >= num_terms_) return false;
  const std::optional<BlockAddr> addr = index_.get_block(index_.get_block_with_ord(ord));
  if (!addr || addr->first_ordinal > ord) return corruption();
  SKARVEL_ASSIGN_OR_RETURN(Streamer s, block_streamer(*addr));
  while (true) {
    SKARVEL_ASSIGN_OR_RETURN(const bool more, s.advance());
    // The footer counts a key its block doesn't hold.
    if (!more) return corruption();
    if (s.term_ord() == ord) break;
  }
  out.assign(s.key());
  return true;
}

Result<Streamer> Dictionary::range(Bound lower, Bound upper) const {
  uint64_t start = 0;
  uint64_t first_ordinal = 0;
  if (lower.kind != Bound::Kind::kUnbounded) {
    SKARVEL_ASSIGN_OR_RETURN(const std::optional<BlockAddr> addr, index_.get_block_with_key(lower.key));
    // Past every block key: nothing is left to stream.
    if (!addr) return Streamer(BlockReader(), kind_, 0);
    start = addr->start;
    first_ordinal = addr->first_ordinal;
  }
  if (start > data_.len()) return corruption();
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes bytes, data_.read_bytes_range(start, data_.len()));
  return Streamer(BlockReader(std::move(bytes)), kind_, first_ordinal, std::move(lower), std::move(upper));
}

}  // namespace skarvel::sstable
