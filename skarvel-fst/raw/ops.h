// FstUnion: several streams merged into one stream of distinct keys in
// increasing byte order, each with the (stream index, value) pairs of every
// stream that holds it.
//
// The pairs of one key are listed by increasing value, not by stream index
// (equal values in no fixed order). The postings merge, which walks the
// segments in order, must sort a key's pairs by stream index (segment)
// itself: taken as they come, its doc ids would come out of order.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-fst/raw/fst.h"

namespace skarvel::fst {

struct StreamValue {
  uint64_t index = 0;  // the stream's place in the list the union was made from
  uint64_t value = 0;
  bool operator==(const StreamValue&) const = default;
};

// A min-heap of the streams' current keys, ordered by key, then value.
class StreamHeap {
 public:
  explicit StreamHeap(std::vector<FstStream> streams);

  struct Slot {
    uint64_t index = 0;
    std::string key;  // kept between keys, so its room is reused
    uint64_t value = 0;
  };
  // Asks the slot's stream for its next key; pushes the slot when there is
  // one, drops it at the stream's end.
  Result<void> refill(Slot slot);
  // Takes the smallest slot, or none when the heap is empty.
  bool pop(Slot& out);
  // The smallest slot. REQUIRES: !empty().
  const Slot& top() const { return heap_.front(); }
  bool empty() const { return heap_.empty(); }
  size_t streams() const { return streams_.size(); }

 private:
  std::vector<FstStream> streams_;
  std::vector<Slot> heap_;
};

class FstUnion {
 public:
  // Starts every stream; the first damaged one's error is returned.
  static Result<FstUnion> create(std::vector<FstStream> streams);

  // Moves to the next distinct key: true when there is one (key() and
  // values() hold it), false at the end.
  Result<bool> next();
  std::string_view key() const { return taken_.key; }
  std::span<const StreamValue> values() const { return values_; }

 private:
  explicit FstUnion(std::vector<FstStream> streams) : heap_(std::move(streams)) {}
  StreamHeap heap_;
  StreamHeap::Slot taken_;
  bool has_taken_ = false;
  std::vector<StreamValue> values_;
};

}  // namespace skarvel::fst
