// The query side's iteration interfaces: a DocSet walks one segment's doc ids
// in increasing order; a Scorer is a DocSet that also scores its current
// document. Postings, bit sets and the clause combinators implement them.
#pragma once

#include <skarvel/alive_bitset.h>
#include <skarvel/error.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace skarvel {

using DocId = uint32_t;
using Score = float;

// Every exhausted doc set stands here; no document has this id.
inline constexpr DocId TERMINATED = 0x7fffffff;

// fill_buffer's batch: callers iterate without one dynamic call per document.
inline constexpr size_t COLLECT_BLOCK_BUFFER_LEN = 64;
using DocBuffer = std::span<DocId, COLLECT_BLOCK_BUFFER_LEN>;

struct SeekDangerResult {
  bool found;
  // When not found: a lower bound of the set's next document.
  DocId doc;
  bool operator==(const SeekDangerResult&) const = default;
};

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document and returns it, TERMINATED at the end (and
  // stays there).
  virtual DocId advance() = 0;
  // The first document >= target. REQUIRES: target >= doc(); seeking to the
  // current document does not move.
  virtual DocId seek(DocId target);
  // Whether target is in the set; when it is not, the set may stand on the
  // returned lower bound and the caller only moves it further. A target at or
  // past TERMINATED answers (false, target) without moving.
  virtual SeekDangerResult seek_danger(DocId target);
  // The current document and those after it, up to 64; afterwards the set
  // stands on the first document not written. 0 when exhausted.
  virtual size_t fill_buffer(DocBuffer buffer);
  // A fresh doc set already stands on its first document.
  virtual DocId doc() const = 0;
  virtual uint32_t size_hint() const = 0;
  virtual uint64_t cost() const { return size_hint(); }
  // The alive documents from the current one to the end; consumes the set.
  virtual uint32_t count(const AliveBitSet& alive);
  // The documents from the current one to the end, deleted ones included.
  virtual uint32_t count_including_deleted();
  // Why the set ended early: a walk over damaged bytes stops at TERMINATED
  // and keeps its error here, so that whoever drove it to the end can tell a
  // complete answer from a cut one. Combinators report their members' first.
  virtual Result<void> status() const { return {}; }
};

class Scorer : public DocSet {
 public:
  // The current document's score; meaningful only while doc() != TERMINATED.
  virtual Score score() = 0;
};

}  // namespace skarvel
