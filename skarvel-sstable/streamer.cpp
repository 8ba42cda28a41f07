/*
 * Steps through the keys of a run of blocks, rebuilding each from the one before and holding it
 * against two bounds. advance() drives next_key(), which reads a further block when the current
 * one has no key bytes left; keys below the lower bound are skipped, and the first above the upper
 * ends the stream. Skipped keys are counted too, so ordinals stay right.
 */
#include "skarvel-sstable/streamer.h"

#include "skarvel-sstable/delta.h"

namespace skarvel::sstable {

Streamer::Streamer(BlockReader reader, ValueKind kind, uint64_t first_ordinal, Bound lower, Bound upper)
    : reader_(std::move(reader)), kind_(kind), next_ord_(first_ordinal), lower_(std::move(lower)),
      upper_(std::move(upper)) {}

Result<bool> Streamer::next_key() {
  while (keys_.empty()) {
    SKARVEL_ASSIGN_OR_RETURN(const bool more, reader_.read_block());
    if (!more) return false;
    ByteReader block(reader_.payload());
    if (kind_ == ValueKind::kRange) SKARVEL_TRY(read_range_values(block, values_));
    keys_ = block;
    pos_in_block_ = 0;
    // Keys share no prefix across blocks, so a block's first key starts from nothing.
    key_.clear();
  }
  SKARVEL_TRY(read_key(keys_, key_));
  if (kind_ == ValueKind::kRange) {
    if (pos_in_block_ >= values_.size()) {
      return SkarvelError::invalid_data("sstable block: fewer values than keys");
    }
    value_ = values_[pos_in_block_];
  }
  ++pos_in_block_;
  ord_ = next_ord_++;
  return true;
}

bool Streamer::below_lower() const {
  switch (lower_.kind) {
    case Bound::Kind::kUnbounded:
      return false;
    case Bound::Kind::kIncluded:
      return std::string_view(key_) < lower_.key;
    case Bound::Kind::kExcluded:
      return std::string_view(key_) <= lower_.key;
  }
  return false;
}

bool Streamer::above_upper() const {
  switch (upper_.kind) {
    case Bound::Kind::kUnbounded:
      return false;
    case Bound::Kind::kIncluded:
      return std::string_view(key_) > upper_.key;
    case Bound::Kind::kExcluded:
      return std::string_view(key_) >= upper_.key;
  }
  return false;
}

Result<bool> Streamer::advance() {
  if (done_) return false;
  while (true) {
    const Result<bool> more = next_key();
    if (!more.ok() || !*more) {
      // The end and an error are both final: later calls return false without reading.
      done_ = true;
      return more;
    }
    if (below_lower()) continue;
    // Keys only grow: once past the lower bound, it is not checked again.
    lower_ = Bound{};
    if (above_upper()) {
      done_ = true;
      return false;
    }
    return true;
  }
}

}  // namespace skarvel::sstable
