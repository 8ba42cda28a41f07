// Deletes applied to a segment by the indexer. When an indexing worker
// flushes a segment it applies the queued deletes that are not newer than
// its newest document right away: the segment does not store its
// documents' opstamps, so each hit is checked against the opstamps the
// worker still holds, and a delete removes only documents added before
// it. Newer deletes hit every matching document and wait for the commit,
// whose pass (advance_deletes) the updater reaches through
// SegmentDeletesAdvancer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "skarvel-common/bitset.h"
#include "skarvel-common/error.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/index_meta.h"
#include "skarvel/src/indexer/delete_cursor.h"

namespace skarvel {

class SegmentView;

// Which documents of a segment a delete may remove.
class DocOpstamp {
 public:
  // Every matching document: a segment whose documents all came before the
  // deletes applied to it.
  static DocOpstamp none() { return DocOpstamp(std::nullopt); }
  // Entry i is the opstamp of document i; the list outlives the mapping.
  static DocOpstamp mapping(std::span<const Opstamp> opstamps) { return DocOpstamp(opstamps); }

  // Whether a delete stamped `delete_opstamp` removes doc: with a mapping
  // only when doc's opstamp is strictly below it. REQUIRES: doc is within
  // the mapping (the program stops otherwise).
  bool is_deleted(uint32_t doc, Opstamp delete_opstamp) const;

 private:
  explicit DocOpstamp(std::optional<std::span<const Opstamp>> opstamps) : opstamps_(opstamps) {}
  std::optional<std::span<const Opstamp>> opstamps_;
};

// The callback a delete operation's weight hands its matches to (a batch
// of doc ids, increasing): clears the bit in `alive` of each document the
// mapping lets `op` remove and sets `hit` for it, even when the bit was
// already clear. REQUIRES: every doc is below alive.max_value().
void delete_matching_docs(const DocOpstamp& mapping, const DeleteOperation& op, BitSet& alive, bool& hit,
                          std::span<const uint32_t> docs);

// Opens the reader of a segment; the index's segment reader plugs in here.
using SegmentViewOpener = std::function<Result<std::unique_ptr<SegmentView>>(const Segment&)>;

// Applies to a just flushed segment the cursor's pending deletes stamped at
// most its newest document's opstamp, and moves the cursor past them: it
// then points at the first delete left for the commit. `doc_opstamps` holds
// one opstamp per document of the segment, in doc id order. Returns the
// documents still alive, or none when no delete hit any (the segment is not
// even opened when no delete is pending). Errors of the opener and of the
// weights are returned as they are.
Result<std::optional<BitSet>> apply_flush_deletes(const Segment& segment, DeleteCursor& cursor,
                                                  std::span<const Opstamp> doc_opstamps,
                                                  const SegmentViewOpener& open_reader);

// The updater's delete pass over a stored segment: advance_deletes on the
// index's segment of the entry's meta, with the entry's pending alive set
// and cursor. An entry without a cursor has nothing to apply.
class SegmentDeletesAdvancer final : public DeletesAdvancer {
 public:
  explicit SegmentDeletesAdvancer(Index index) : index_(std::move(index)) {}
  Result<void> advance_deletes(SegmentEntry& entry, Opstamp target) override;

 private:
  // Constant after construction; used by several threads at once.
  const Index index_;
};

}  // namespace skarvel
