/*
 * Keys gather delta-coded in keys_ until they pass the block size; flush_block then writes them,
 * after their ranges if the table has them, and records the block's last key, address and first
 * ordinal in blocks_. The index is built from blocks_ only in finish, so that list stays in memory
 * for the whole write.
 */
#include "skarvel-sstable/writer.h"

#include <cstring>

#include <fmt/format.h>

namespace skarvel::sstable {
namespace {

std::string byte_list(std::string_view key) {
  return fmt::format("[{}]", fmt::join(reinterpret_cast<const uint8_t*>(key.data()),
                                       reinterpret_cast<const uint8_t*>(key.data()) + key.size(), ", "));
}

template <typename U>
Result<void> put(ByteSink& out, U v) {
  uint8_t b[sizeof(U)];
  std::memcpy(b, &v, sizeof(U));
  return out.write(b);
}

}  // namespace

void shorten_to_separator(std::string& last, std::string_view next) {
  size_t i = 0;
  while (i < last.size() && i < next.size() && last[i] == next[i]) ++i;
  if (i == last.size()) return;
  // The byte at i is left alone, since it keeps the result below next; a later byte is raised so
  // that the result sorts after last. For "apple" before "banana", i is 0 and the p at 1 becomes
  // q, giving "aq".
  for (size_t j = i + 1; j < last.size(); ++j) {
    if (static_cast<uint8_t>(last[j]) != 0xFF) {
      last[j] = static_cast<char>(static_cast<uint8_t>(last[j]) + 1);
      last.resize(j + 1);
      return;
    }
  }
}

SSTableWriter::SSTableWriter(ByteSink& out, ValueKind kind) : out_(out), kind_(kind) {
  previous_key_.reserve(50);
  keys_.reserve(8000);
}

Result<void> SSTableWriter::insert(std::string_view key) {
  SKARVEL_CHECK(kind_ == ValueKind::kVoid, "SSTableWriter::insert: a key without a value in a table of ranges");
  return add(key);
}

Result<void> SSTableWriter::insert(std::string_view key, ByteRange value) {
  SKARVEL_CHECK(kind_ == ValueKind::kRange, "SSTableWriter::insert: a range in a table without values");
  // Comes before add, which may close the block: the range must already be in it.
  ranges_.write(value);
  return add(key);
}

Result<void> SSTableWriter::add(std::string_view key) {
  // At the first key of a new block previous_key_ is empty, so the order is checked against the
  // previous block's key. Only now can that key be shortened; the final block's key stays whole.
  if (keys_.empty() && !blocks_.empty()) {
    std::string& last = blocks_.back().block_key;
    SKARVEL_CHECK(std::string_view(last) < key, "assertion failed: &left[..] < right");
    shorten_to_separator(last, key);
  }
  if (!keys_.empty() && !(std::string_view(previous_key_) < key)) {
    invariant_failed(fmt::format("Keys should be increasing. ({} > {})", byte_list(previous_key_), byte_list(key)));
  }
  append_key(previous_key_, key, keys_);
  previous_key_.assign(key);
  ++num_terms_;
  if (keys_.size() > kDefaultBlockSize) SKARVEL_TRY(flush_block());
  return {};
}

Result<void> SSTableWriter::flush_block() {
  if (keys_.empty()) return {};
  content_.clear();
  if (kind_ == ValueKind::kRange) ranges_.serialize_block(content_);
  content_.insert(content_.end(), keys_.begin(), keys_.end());
  const uint64_t start = out_.written();
  SKARVEL_TRY(write_block(content_, out_));
  blocks_.push_back(BlockMeta{previous_key_, BlockAddr{start, out_.written(), first_ordinal_}});
  first_ordinal_ = num_terms_;
  // With no previous key, the next block's first key shares no prefix with a key of this block.
  previous_key_.clear();
  keys_.clear();
  return {};
}

Result<void> SSTableWriter::finish() {
  SKARVEL_TRY(flush_block());
  SKARVEL_TRY(put<uint32_t>(out_, 0));
  const uint64_t index_offset = out_.written();
  // With fewer than two blocks, neither an FST nor block addresses are written, only an FST length
  // of 0.
  if (blocks_.size() >= 2) {
    fst::FstBuilder fst(out_);
    // The value i is the position of the block's address in the store filled below, so both loops
    // must keep the order of blocks_.
    for (size_t i = 0; i < blocks_.size(); ++i) SKARVEL_TRY(fst.insert(blocks_[i].block_key, i));
    SKARVEL_TRY(fst.finish());
    const uint64_t fst_len = out_.written() - index_offset;
    BlockAddrStoreWriter store;
    for (const BlockMeta& b : blocks_) SKARVEL_TRY(store.push(b.addr));
    SKARVEL_TRY(store.flush_block());
    std::vector<uint8_t> bytes;
    store.serialize(bytes);
    SKARVEL_TRY(out_.write(bytes));
    SKARVEL_TRY(put<uint64_t>(out_, fst_len));
  } else {
    SKARVEL_TRY(put<uint64_t>(out_, 0));
  }
  SKARVEL_TRY(put<uint64_t>(out_, index_offset));
  SKARVEL_TRY(put<uint64_t>(out_, num_terms_));
  SKARVEL_TRY(put<uint32_t>(out_, kSSTableVersion));
  return out_.flush();
}

}  // namespace skarvel::sstable
