/*
 * Appends a column index to a byte vector in the layout that ColumnIndex::open reads, and gathers
 * the docs and start rows of a multivalued column. The writer puts down a code byte, then splits
 * the docs into blocks of 65,536, each written sparse or dense by its count, with the block metas
 * after the data. A multivalued index adds its start rows and the length of the optional part. The
 * builder is fed a doc, then that doc's values, and is finished once before being cleared for
 * reuse.
 */
#include "skarvel-columnar/column_index/serialize.h"

#include <bit>
#include <cstring>

#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "skarvel-common/error.h"
#include "skarvel-common/vint.h"

namespace skarvel::columnar {
namespace {

template <typename U>
void put(std::vector<uint8_t>& out, U v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);  // little-endian hosts only (x86-64)
  out.insert(out.end(), p, p + sizeof(U));
}

// Widens u32 start rows to the u64s the codecs read. It borrows the span, which must outlive it.
class U32SpanSource final : public U64Source {
 public:
  explicit U32SpanSource(std::span<const uint32_t> values) : values_(values) {}
  uint32_t num_vals() const override { return static_cast<uint32_t>(values_.size()); }
  void read(uint32_t first, std::span<uint64_t> out) const override {
    for (size_t i = 0; i < out.size(); ++i) out[i] = values_[first + i];
  }

 private:
  std::span<const uint32_t> values_;
};

void write_dense_block(std::span<const uint16_t> ids, std::vector<uint8_t>& out) {
  uint16_t rank = 0;
  size_t i = 0;
  for (uint32_t word = 0; word < 1024; ++word) {
    uint64_t bits = 0;
    // i moves through ids once, so they must be increasing: an id out of order would stop it for
    // good. Ids 1 and 65 give word 0 bit 1 and rank 0, word 1 bit 1 and rank 1, and later words no
    // bits and rank 2.
    for (; i < ids.size() && (ids[i] >> 6) == word; ++i) bits |= uint64_t{1} << (ids[i] & 63);
    put<uint64_t>(out, bits);
    put<uint16_t>(out, rank);
    // A full block wraps this to 0, but only after the last word is written.
    rank = static_cast<uint16_t>(rank + std::popcount(bits));
  }
}

}  // namespace

void write_optional_block(std::span<const uint16_t> in_block_ids, std::vector<uint8_t>& out) {
  SKARVEL_CHECK(!in_block_ids.empty() && in_block_ids.size() <= kOptionalBlockDocs,
                "an optional index block holds 1 to 65,536 docs");
  if (in_block_ids.size() >= kDenseBlockThreshold) {
    write_dense_block(in_block_ids, out);
    return;
  }
  for (const uint16_t id : in_block_ids) put<uint16_t>(out, id);
}

void write_optional_index(std::span<const uint32_t> docs, uint32_t num_docs, std::vector<uint8_t>& out) {
  VInt::serialize_into_vec(num_docs, out);
  std::vector<uint16_t> block;
  std::vector<uint32_t> metas;  // block id | (count - 1) << 16
  uint32_t current = 0;
  const auto close = [&]() {
    // Nothing is pending when the first doc lies past block 0; blocks without docs get neither
    // data nor meta.
    if (block.empty()) return;
    write_optional_block(block, out);
    // The count is stored less one so that 65,536 fits: block 1 with 3 docs becomes 0x00020001.
    metas.push_back(current | static_cast<uint32_t>(block.size() - 1) << 16);
    block.clear();
  };
  for (const uint32_t doc : docs) {
    SKARVEL_CHECK(doc < num_docs, "an optional index's docs lie below its doc count");
    // Docs must arrive in order: going back to an earlier block would store its id again, which
    // OptionalIndex::open refuses.
    if ((doc >> 16) != current) {
      close();
      current = doc >> 16;
    }
    block.push_back(static_cast<uint16_t>(doc & 0xFFFF));
  }
  // The last block has no following doc to close it.
  close();
  // Doc ids stay below 2^31, so at most 32,768 blocks are ever stored.
  SKARVEL_CHECK(metas.size() <= 0xFFFF, "an optional index stores at most 65,535 blocks");
  for (const uint32_t m : metas) put<uint32_t>(out, m);
  put<uint16_t>(out, static_cast<uint16_t>(metas.size()));
}

uint32_t write_column_index(const ColumnIndexSource& source, std::vector<uint8_t>& out) {
  // out may already hold other bytes, so sizes are taken as differences.
  const size_t begin = out.size();
  out.push_back(static_cast<uint8_t>(source.cardinality));
  switch (source.cardinality) {
    case Cardinality::Full: break;
    case Cardinality::Optional: write_optional_index(source.docs, source.num_docs, out); break;
    case Cardinality::Multivalued: {
      SKARVEL_CHECK(source.start_offsets.size() == source.docs.size() + 1,
                    "a multivalued index has one start offset per doc with values, and one more");
      const size_t optional_begin = out.size();
      write_optional_index(source.docs, source.num_docs, out);
      const uint32_t optional_len = static_cast<uint32_t>(out.size() - optional_begin);
      const Result<U64Codec> codec = write_u64_values(U32SpanSource(source.start_offsets), kStartOffsetCodecs, out);
      SKARVEL_CHECK(codec.ok(), "Bitpacked applies to every sequence");
      // Written last because the reader finds the cut between docs and start rows from the end.
      put<uint32_t>(out, optional_len);
      break;
    }
  }
  return static_cast<uint32_t>(out.size() - begin);
}

void MultivaluedIndexBuilder::clear() {
  docs_.clear();
  starts_.clear();
  num_values_ = 0;
  current_doc_ = 0;
  listed_ = false;
}

// The doc is only noted here and listed at its first value, so docs without values stay out of
// both lists.
void MultivaluedIndexBuilder::new_doc(uint32_t doc) {
  current_doc_ = doc;
  listed_ = false;
}

void MultivaluedIndexBuilder::value() {
  if (!listed_) {
    listed_ = true;
    docs_.push_back(current_doc_);
    // Docs 4 with two values, 5 with none and 9 with one give docs 4, 9 and starts 0, 2; finish
    // adds 3.
    starts_.push_back(num_values_);
  }
  ++num_values_;
}

ColumnIndexSource MultivaluedIndexBuilder::finish(uint32_t num_docs) {
  // A second finish without clear would add another entry and break the count that
  // write_column_index checks.
  starts_.push_back(num_values_);
  return ColumnIndexSource::multivalued(docs_, num_docs, starts_);
}

}  // namespace skarvel::columnar
