/*
 * Builds the skip index of a doc store and reads it back. The builder gathers checkpoints in
 * groups of eight; a full group is encoded into its layer's bytes and becomes one checkpoint of
 * the layer above. Once the inserts are done, write flushes the partly filled groups and emits the
 * layers coarsest first. On the way back, SkipIndex::open cuts the bytes into layers, and
 * CheckpointIter decodes one layer step by step, checking that its checkpoints join up.
 */
#include "skarvel/src/store/skip_index.h"

#include <limits>

#include <fmt/format.h>

#include "skarvel-common/vint.h"

namespace skarvel {
namespace {

constexpr size_t kCheckpointsPerBlock = 8;

// A 32-bit VInt of a file: at most 5 bytes holding at most 32 bits.
Result<uint32_t> read_vint32(ByteReader& r) {
  uint64_t v = 0;
  // Seven bits per byte, lowest first, and the high bit marks the last byte, not a continuation:
  // 300 is 0x2C, 0x82, that is 44 + (2 << 7).
  for (int i = 0; i < 5; ++i) {
    const auto b = r.read_u8();
    if (!b.ok()) break;
    v |= static_cast<uint64_t>(*b & 0x7F) << (7 * i);
    if (*b & 0x80) {
      // Five bytes carry 35 bits, so the fifth can push the value past 32. This, a missing byte
      // and a fifth byte without the end mark all lead to the same error.
      if (v > std::numeric_limits<uint32_t>::max()) break;
      return static_cast<uint32_t>(v);
    }
  }
  return SkarvelError::invalid_data("Corrupted data. Invalid VInt 32");
}

SkarvelError damaged(std::string what) { return SkarvelError::invalid_data("doc store skip index: " + what); }

}  // namespace

std::string Checkpoint::debug() const {
  return fmt::format("(doc={}..{}, bytes={}..{})", doc_start, doc_end, byte_start, byte_end);
}

void SkipIndexBuilder::Layer::push(const Checkpoint& c) {
  if (!pending.empty()) SKARVEL_CHECK(c.follows(pending.back()), "assertion failed: checkpoint.follows(prev_checkpoint)");
  pending.push_back(c);
}

std::optional<Checkpoint> SkipIndexBuilder::Layer::flush_block() {
  if (pending.empty()) return std::nullopt;
  // Taken before anything is appended: the checkpoint for the layer above points at this block
  // within this layer's bytes, not within the file.
  const uint64_t start = bytes.size();
  VInt::serialize_into_vec(pending.size(), bytes);
  VInt::serialize_into_vec(pending.front().doc_start, bytes);
  VInt::serialize_into_vec(pending.front().byte_start, bytes);
  for (const Checkpoint& c : pending) {
    VInt::serialize_into_vec(c.doc_end - c.doc_start, bytes);
    VInt::serialize_into_vec(c.byte_end - c.byte_start, bytes);
  }
  const Checkpoint up{pending.front().doc_start, pending.back().doc_end, start, bytes.size()};
  pending.clear();
  return up;
}

void SkipIndexBuilder::insert(const Checkpoint& first) {
  Checkpoint c = first;
  // Works like a carry in base 8. The 64th checkpoint fills layer 0, whose block is the eighth
  // entry of layer 1, which is flushed in turn and leaves one entry pending in layer 2.
  for (size_t layer = 0;; ++layer) {
    if (layer == layers_.size()) layers_.emplace_back();
    Layer& l = layers_[layer];
    l.push(c);
    if (l.pending.size() < kCheckpointsPerBlock) return;
    // The group has just reached eight, so flush_block returns a checkpoint here.
    c = *l.flush_block();
  }
}

void SkipIndexBuilder::write(std::vector<uint8_t>& out) {
  std::optional<Checkpoint> carried;
  // Finest layer first, since flushing one layer may add an entry to the next, which must arrive
  // before that one is flushed. With 9 checkpoints, layer 0 flushes the ninth alone and layer 1
  // then holds two entries. What the top layer returns is dropped.
  for (Layer& l : layers_) {
    if (carried) l.push(*carried);
    carried = l.flush_block();
  }
  VInt::serialize_into_vec(layers_.size(), out);
  // The ends are running totals: a coarse layer of 5 bytes above one of 40 is written as 5, 45.
  uint64_t end = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    end += it->bytes.size();
    VInt::serialize_into_vec(end, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) out.insert(out.end(), it->bytes.begin(), it->bytes.end());
}

Result<std::optional<Checkpoint>> CheckpointIter::next() {
  // A loop because a block may claim 0 checkpoints; each pass consumes bytes, so it ends. Running
  // out of bytes is a normal end only here, between blocks; inside a block it is an error.
  while (left_in_block_ == 0) {
    if (reader_.empty()) return std::optional<Checkpoint>();
    SKARVEL_ASSIGN_OR_RETURN(left_in_block_, read_vint32(reader_));
    SKARVEL_ASSIGN_OR_RETURN(const uint32_t doc, read_vint32(reader_));
    const auto byte = VInt::deserialize(reader_);
    if (!byte.ok()) return damaged("a checkpoint block's first byte offset runs past its layer");
    if (prev_ && (doc != prev_->doc_end || *byte != prev_->byte_end))
      return damaged(fmt::format("a checkpoint block starting at doc {}, byte {} does not follow {}", doc, *byte,
                                 prev_->debug()));
    next_doc_ = doc;
    next_byte_ = *byte;
  }
  SKARVEL_ASSIGN_OR_RETURN(const uint32_t docs, read_vint32(reader_));
  SKARVEL_ASSIGN_OR_RETURN(const uint32_t len, read_vint32(reader_));
  // Compared by subtraction so that the test itself cannot wrap: at doc 4294967290, 10 more docs
  // exceed the 5 that are left.
  if (docs > std::numeric_limits<uint32_t>::max() - next_doc_ || len > std::numeric_limits<uint64_t>::max() - next_byte_)
    return damaged(fmt::format("a checkpoint of {} docs and {} bytes at doc {}, byte {} overflows", docs, len, next_doc_,
                               next_byte_));
  const Checkpoint c{next_doc_, next_doc_ + docs, next_byte_, next_byte_ + len};
  --left_in_block_;
  next_doc_ = c.doc_end;
  next_byte_ = c.byte_end;
  prev_ = c;
  return std::optional<Checkpoint>(c);
}

Result<SkipIndex> SkipIndex::open(OwnedBytes bytes) {
  ByteReader r(bytes.as_slice());
  SKARVEL_ASSIGN_OR_RETURN(const uint64_t num_layers, VInt::deserialize(r));
  // Each end offset takes a byte at least.
  if (num_layers > r.remaining())
    return damaged(fmt::format("{} layers claimed in {} bytes", num_layers, bytes.len()));
  std::vector<uint64_t> ends(num_layers);
  for (uint64_t& e : ends) {
    SKARVEL_ASSIGN_OR_RETURN(e, VInt::deserialize(r));
  }
  // The ends count from here, just after the header. Ends 5, 45 give the slices 0..5 and 5..45
  // past this point; equal ends give an empty layer.
  const size_t base = r.position();
  SkipIndex out;
  uint64_t prev = 0;
  for (const uint64_t e : ends) {
    if (e < prev) return damaged(fmt::format("layer ends decrease ({} after {})", e, prev));
    if (e > bytes.len() - base)
      return damaged(fmt::format("a layer ends at {}, past the {} bytes of layers", e, bytes.len() - base));
    out.layers_.push_back(bytes.slice(base + prev, base + e));
    prev = e;
  }
  return out;
}

CheckpointIter SkipIndex::block_checkpoints() const {
  if (layers_.empty()) return CheckpointIter();
  return CheckpointIter(layers_.back());
}

}  // namespace skarvel
