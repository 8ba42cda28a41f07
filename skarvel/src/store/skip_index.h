// The doc store's skip index: layer 0 holds one checkpoint per block (its
// doc ids and its byte range in the file); layer j+1 one per
// CheckpointBlock of layer j (its docs and where that block lies in layer
// j's bytes). A CheckpointBlock is VInt k, VInt first doc, VInt first byte,
// then k pairs of VInts (doc count, byte length); every one holds 8
// checkpoints but the last of its layer, which holds 1 to 8.
//
// The skip index: VInt L, then L cumulative end offsets of the layers'
// bytes, coarsest layer first, then those bytes coarsest first. An empty
// store has L = 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "skarvel-common/byte_reader.h"
#include "skarvel-common/error.h"
#include "skarvel-common/owned_bytes.h"

namespace skarvel {

// Docs [doc_start, doc_end) held in bytes [byte_start, byte_end).
struct Checkpoint {
  uint32_t doc_start = 0;
  uint32_t doc_end = 0;
  uint64_t byte_start = 0;
  uint64_t byte_end = 0;

  // True iff this one begins where `prev` ends, in docs and in bytes.
  bool follows(const Checkpoint& prev) const { return doc_start == prev.doc_end && byte_start == prev.byte_end; }
  bool operator==(const Checkpoint&) const = default;
  std::string debug() const;
};

class SkipIndexBuilder {
 public:
  // Adds the next checkpoint of layer 0, and those it completes above it.
  // A checkpoint that does not follow the one before it stops the program
  // ("assertion failed: checkpoint.follows(prev_checkpoint)").
  void insert(const Checkpoint& c);
  // Flushes every layer and appends the skip index to `out`.
  void write(std::vector<uint8_t>& out);

 private:
  struct Layer {
    std::vector<uint8_t> bytes;
    std::vector<Checkpoint> pending;  // at most 8
    void push(const Checkpoint& c);
    // Writes the pending ones as a CheckpointBlock; the checkpoint of that
    // block for the layer above, none when nothing was pending.
    std::optional<Checkpoint> flush_block();
  };
  std::vector<Layer> layers_;
};

// The checkpoints of one layer's bytes in order. Bytes that do not decode,
// or checkpoints that do not follow each other, are InvalidData: the
// iteration never ends early without saying so.
class CheckpointIter {
 public:
  CheckpointIter() = default;
  explicit CheckpointIter(OwnedBytes layer) : layer_(std::move(layer)), reader_(layer_.as_slice()) {}
  // The next checkpoint, none at the end of the layer, or the error.
  Result<std::optional<Checkpoint>> next();

 private:
  OwnedBytes layer_;
  ByteReader reader_;
  uint32_t left_in_block_ = 0;
  std::optional<Checkpoint> prev_;
  uint32_t next_doc_ = 0;
  uint64_t next_byte_ = 0;
};

// The layers of a skip index, coarsest first, as slices of its bytes.
class SkipIndex {
 public:
  // InvalidData when the header's VInts run past the bytes ("Reach end of
  // buffer while reading VInt"), or layer ends decrease or pass the bytes.
  static Result<SkipIndex> open(OwnedBytes bytes);
  size_t num_layers() const { return layers_.size(); }
  const std::vector<OwnedBytes>& layers() const { return layers_; }
  // One checkpoint per block; nothing for an empty store.
  CheckpointIter block_checkpoints() const;

 private:
  std::vector<OwnedBytes> layers_;
};

}  // namespace skarvel
