/*
 * Clears deleted documents from a segment's alive set, by two routes. At flush, pending deletes
 * are read from the cursor one by one; each delete's weight walks its matches in the new segment
 * in batches, and the opstamp mapping decides match by match which bits go. For a stored segment,
 * the entry's alive set and cursor are handed to the shared delete pass, and the entry takes the
 * meta that comes out of it.
 */
#include "skarvel/src/indexer/apply_deletes.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "skarvel/src/index/advance_deletes.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/segment_manager.h"
#include "skarvel/src/query/segment_view.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {

bool DocOpstamp::is_deleted(uint32_t doc, Opstamp delete_opstamp) const {
  if (!opstamps_) return true;
  // Doc ids come from the segment itself, so this is our own fault.
  if (doc >= opstamps_->size()) {
    invariant_failed(fmt::format("document {} is beyond the {} document opstamps", doc, opstamps_->size()));
  }
  // Strictly below: a document stamped 7 falls to a delete stamped 8, but not to one stamped 7 or
  // 5.
  return (*opstamps_)[doc] < delete_opstamp;
}

void delete_matching_docs(const DocOpstamp& mapping, const DeleteOperation& op, BitSet& alive, bool& hit,
                          std::span<const uint32_t> docs) {
  for (const uint32_t doc : docs) {
    if (!mapping.is_deleted(doc, op.opstamp)) continue;  // added after the delete
    alive.remove(doc);
    hit = true;
  }
}

Result<std::optional<BitSet>> apply_flush_deletes(const Segment& segment, DeleteCursor& cursor,
                                                  std::span<const Opstamp> doc_opstamps,
                                                  const SegmentViewOpener& open_reader) {
  if (!cursor.get()) return std::optional<BitSet>();
  // A flushed segment always has at least one document.
  SKARVEL_CHECK(!doc_opstamps.empty(), "Empty DocOpstamp is forbidden");
  // With opstamps 3, 9 and 5 this is 9: a delete stamped 8 is applied here, while one stamped 12
  // ends the loop and stays under the cursor.
  const Opstamp newest = *std::max_element(doc_opstamps.begin(), doc_opstamps.end());
  SKARVEL_ASSIGN_OR_RETURN(const std::unique_ptr<SegmentView> reader, open_reader(segment));

  const DocOpstamp mapping = DocOpstamp::mapping(doc_opstamps);
  BitSet alive = BitSet::with_max_value_and_full(segment.meta().max_doc());
  bool hit = false;
  while (const std::optional<DeleteOperation> op = cursor.get()) {
    // Newer deletes hit every matching document: the commit applies them.
    if (op->opstamp > newest) break;
    SKARVEL_TRY(op->target->for_each_no_score(*reader, [&](std::span<const DocId> docs) {
      delete_matching_docs(mapping, *op, alive, hit, docs);
    }));
    // Moved only once the weight has run through, so an error leaves the cursor on the delete that
    // failed.
    cursor.advance();
  }
  if (!hit) return std::optional<BitSet>();
  return std::optional<BitSet>(std::move(alive));
}

Result<void> SegmentDeletesAdvancer::advance_deletes(SegmentEntry& entry, Opstamp target) {
  DeleteCursor* cursor = entry.delete_cursor();
  if (cursor == nullptr) return {};
  // The pass changes this copy, which is stored back only on success: after an error the entry
  // still has its old meta.
  SegmentMeta meta = entry.meta();
  SKARVEL_TRY(skarvel::advance_deletes(index_segment(index_, meta), meta, entry.alive_bitset(), *cursor, target));
  entry.set_meta(std::move(meta));
  return {};
}

}  // namespace skarvel
