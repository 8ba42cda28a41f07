/*
 * Answers lookups by key and by ordinal, and opens range streams, over bytes laid out as blocks,
 * index, footer. Opening works backwards, since the footer says where the index starts; the bytes
 * before that become the data that block addresses refer to. A point lookup asks the index for one
 * block, decodes it into buffers its thread keeps, and walks the keys part; the block's first
 * ordinal plus the position found is the key's ordinal. A range instead reads from its first block
 * to the end of the data and leaves both bounds to the streamer.
 */
#include "skarvel-sstable/dictionary.h"

#include <cstring>

#include <fmt/format.h>

#include "skarvel-sstable/delta.h"
#include "skarvel-sstable/writer.h"

namespace skarvel::sstable {
namespace {

SkarvelError corrupt_dictionary() { return SkarvelError::invalid_data("SSTable corruption"); }
SkarvelError fewer_values() { return SkarvelError::invalid_data("sstable block: fewer values than keys"); }

// Copies the bytes because the address need not be aligned for a u64. The caller must know that 8
// bytes lie at `at`; nothing is checked here.
uint64_t u64_at(const OwnedBytes& b, size_t at) {
  uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}

// What a lookup decodes its one block into: kept by its thread from one
// lookup to the next, so that a lookup allocates nothing. A buffer grown
// past what blocks take is let go after the lookup that grew it.
struct LookupScratch {
  std::vector<uint8_t> block;
  std::vector<ByteRange> values;
};

// Every lease on a thread refers to the same buffers, so a lookup must not start another while its
// own block is in use: the second would overwrite the first. The destructor runs on error returns
// too.
class ScratchLease {
 public:
  ScratchLease() : scratch_(thread_scratch()) {}
  ~ScratchLease() {
    if (scratch_.block.capacity() > kKeptBlockBytes) scratch_.block = {};
    if (scratch_.values.capacity() > kKeptBlockBytes / sizeof(ByteRange)) scratch_.values = {};
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  LookupScratch* operator->() const { return &scratch_; }

 private:
  static constexpr size_t kKeptBlockBytes = size_t{1} << 20;
  static LookupScratch& thread_scratch() {
    thread_local LookupScratch scratch;
    return scratch;
  }
  LookupScratch& scratch_;
};

}  // namespace

Result<Dictionary> Dictionary::open(const FileSlice& slice, ValueKind kind) {
  // Checked first, as the subtraction below would wrap for a shorter slice.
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
  // An offset equal to footer_at passes and leaves an empty index, which version 3 then rejects
  // for lacking its 8-byte length.
  if (index_offset > footer_at) return corrupt_dictionary();
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes index_bytes, slice.read_bytes_range(index_offset, footer_at));
  Dictionary d;
  d.data_ = slice.slice(0, index_offset);
  d.num_terms_ = num_terms;
  d.kind_ = kind;
  if (version == 2) {
    SKARVEL_ASSIGN_OR_RETURN(d.index_, SSTableIndex::load_v2(std::move(index_bytes)));
    return d;
  }
  if (index_bytes.len() < 8) return corrupt_dictionary();
  // In version 3 the last 8 bytes of the index part give the FST's length. Zero means there is no
  // FST to search, and a single block address covers the data.
  const uint64_t fst_len = u64_at(index_bytes, index_bytes.len() - 8);
  if (fst_len == 0) {
    d.index_ = SSTableIndex::single_block(index_offset);
    return d;
  }
  SKARVEL_ASSIGN_OR_RETURN(d.index_,
                           SSTableIndex::load_v3(index_bytes.slice(0, index_bytes.len() - 8), fst_len));
  return d;
}

// The reader points into out.bytes for a raw block or into *out.buffer for a decompressed one, so
// both must outlive it.
Result<bool> Dictionary::read_one_block(const BlockAddr& addr, LookupBlock& out) const {
  if (addr.start > addr.end || addr.end > data_.len()) return corrupt_dictionary();
  SKARVEL_ASSIGN_OR_RETURN(out.bytes, data_.read_bytes_range(addr.start, addr.end));
  size_t pos = 0;
  std::span<const uint8_t> payload;
  SKARVEL_ASSIGN_OR_RETURN(const bool read, read_block_at(out.bytes.as_slice(), pos, *out.buffer, payload));
  if (!read) return false;
  out.reader = ByteReader(payload);
  // The values part comes before the keys, so reading it is also what brings the reader to the
  // first key. Without values the keys start the payload.
  if (kind_ == ValueKind::kRange) SKARVEL_TRY(read_range_values(out.reader, *out.values));
  return true;
}

Result<std::optional<Dictionary::Found>> Dictionary::find(std::string_view key) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<BlockAddr> addr, index_.get_block_with_key(key));
  if (!addr) return std::optional<Found>();
  ScratchLease scratch;
  LookupBlock block{{}, &scratch->block, &scratch->values, {}};
  SKARVEL_ASSIGN_OR_RETURN(const bool read, read_one_block(*addr, block));
  if (!read) return std::optional<Found>();
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<uint64_t> pos, find_key(block.reader, key));
  if (!pos) return std::optional<Found>();
  // Positions count from 0 within the block: position 4 in a block whose first ordinal is 300
  // gives 304.
  Found found{addr->first_ordinal + *pos, {}};
  if (kind_ == ValueKind::kRange) {
    // Nothing earlier compares the number of values with the number of keys, so a damaged block
    // can hold a key with no range.
    if (*pos >= scratch->values.size()) return fewer_values();
    found.value = scratch->values[*pos];
  }
  return std::optional<Found>(found);
}

Result<std::optional<uint64_t>> Dictionary::term_ord(std::string_view key) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<Found> f, find(key));
  if (!f) return std::optional<uint64_t>();
  return std::optional<uint64_t>(f->ord);
}

Result<Dictionary::OrdinalOrNext> Dictionary::ordinal_or_next(std::string_view key) const {
  constexpr OrdinalOrNext kAboveEveryKey{~uint64_t{0}, false};
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<BlockAddr> addr, index_.get_block_with_key(key));
  if (!addr) return kAboveEveryKey;
  ScratchLease scratch;
  LookupBlock block{{}, &scratch->block, &scratch->values, {}};
  SKARVEL_ASSIGN_OR_RETURN(const bool read, read_one_block(*addr, block));
  if (!read) return kAboveEveryKey;
  SKARVEL_ASSIGN_OR_RETURN(const KeySeek seek, seek_key(block.reader, key));
  // When all the block's keys are below `key`, seek.pos is their count, and the sum is the ordinal
  // after the block's last key: 300 + 50 gives 350.
  return OrdinalOrNext{addr->first_ordinal + seek.pos, seek.exact};
}

Result<std::optional<ByteRange>> Dictionary::get(std::string_view key) const {
  // In a table without ranges find() leaves the value empty, which would otherwise pass for a
  // stored range.
  SKARVEL_CHECK(kind_ == ValueKind::kRange, "Dictionary::get: the table holds no values");
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<Found> f, find(key));
  if (!f) return std::optional<ByteRange>();
  return std::optional<ByteRange>(f->value);
}

Result<bool> Dictionary::ord_to_term(uint64_t ord, std::string& out) const {
  if (ord >= num_terms_) return false;
  const std::optional<BlockAddr> addr = index_.get_block(index_.get_block_with_ord(ord));
  // A first ordinal above ord would make the subtraction below wrap to a huge position.
  if (!addr || addr->first_ordinal > ord) return corrupt_dictionary();
  ScratchLease scratch;
  LookupBlock block{{}, &scratch->block, &scratch->values, {}};
  SKARVEL_ASSIGN_OR_RETURN(const bool read, read_one_block(*addr, block));
  const uint64_t pos = ord - addr->first_ordinal;
  // The footer counts a key its block doesn't hold.
  if (!read) return corrupt_dictionary();
  // key_at builds the key in `out` itself, so `out` may already have changed when this call
  // reports an error.
  SKARVEL_ASSIGN_OR_RETURN(const bool held, key_at(block.reader, pos, out));
  if (!held) return corrupt_dictionary();
  if (kind_ == ValueKind::kRange && pos >= scratch->values.size()) return fewer_values();
  return true;
}

// The upper bound doesn't shorten the read. The lower bound only picks the first block, which may
// begin with keys below it, so it is passed on as well.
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
  // The start comes from the index, so it is checked against the data before the read. A start
  // equal to the length is allowed and leaves no bytes.
  if (start > data_.len()) return corrupt_dictionary();
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes bytes, data_.read_bytes_range(start, data_.len()));
  return Streamer(BlockReader(std::move(bytes)), kind_, first_ordinal, std::move(lower), std::move(upper));
}

}  // namespace skarvel::sstable
