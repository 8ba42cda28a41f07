/*
 * Applies queued deletes to one stored segment by clearing bits in a set of alive documents, then
 * writes that set as a new delete file if the deleted count grew. The caller's meta is replaced
 * last, after the file is complete, so an error on the way leaves it naming the old file.
 */
#include "skarvel/src/index/advance_deletes.h"

#include <span>
#include <utility>
#include <vector>

#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/query/weight.h"

namespace skarvel {

namespace {

Result<void> write_delete_file(const Segment& segment, const BitSet& alive) {
  std::vector<uint8_t> body;
  alive.serialize(body);
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter file, segment.open_write(SegmentComponent::Delete));
  SKARVEL_TRY(file.write_all(body));
  return file.terminate();
}

}  // namespace

Result<void> advance_deletes(const Segment& segment, SegmentMeta& meta, const std::optional<BitSet>& pending,
                             DeleteCursor& cursor, Opstamp target) {
  if (meta.delete_opstamp() == target) return {};
  if (!pending && !cursor.get()) return {};

  SKARVEL_ASSIGN_OR_RETURN(const SegmentReader reader, SegmentReader::open(segment));
  BitSet alive = pending ? *pending : BitSet::with_max_value_and_full(reader.max_doc());
  SKARVEL_CHECK(alive.max_value() == reader.max_doc(), "the flush's alive set covers the segment's documents");
  const uint32_t deleted_before = meta.num_deleted_docs();

  while (const std::optional<DeleteOperation> op = cursor.get()) {
    if (op->opstamp > target) break;
    SKARVEL_TRY(op->target->for_each_no_score(reader, [&alive](std::span<const DocId> docs) {
      for (const DocId doc : docs) alive.remove(doc);
    }));
    // Moves on once the operation has been applied in full, so an error in the query leaves the
    // cursor on it.
    cursor.advance();
  }
  // The deletes of earlier passes, which `pending` does not hold.
  if (const ReadOnlyBitSet* current = reader.alive_bitset()) alive.intersect_update(*current);

  // The total over all passes, not this pass's share: 100 documents with 93 alive give 7.
  const uint32_t deleted = reader.max_doc() - static_cast<uint32_t>(alive.len());
  if (deleted <= deleted_before) return {};

  SegmentMeta advanced = meta.with_delete_meta(deleted, target);
  // The file's name comes from the meta's delete opstamp, so it is opened through a segment made
  // with the advanced meta.
  SKARVEL_TRY(write_delete_file(index_segment(segment.index(), advanced), alive));
  meta = std::move(advanced);
  return {};
}

}  // namespace skarvel
