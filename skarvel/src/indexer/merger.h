// Merging segments: the documents still alive in several segments of one
// index become one new segment, renumbered from 0 input after input, with
// their field norms, postings, stored documents and fast fields. Deleted
// documents go, and so do terms no alive document holds. The merger only
// reads its inputs and writes the new segment's files; publishing it is the
// segment updater's part.
#pragma once

#include <skarvel/schema.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/delete_cursor.h"
#include "skarvel/src/indexer/doc_id_mapping.h"
#include "skarvel/src/indexer/segment_serializer.h"
#include "skarvel/src/indexer/segment_updater.h"

namespace skarvel {

class IndexMerger {
 public:
  // Opens a reader on each segment that still has an alive document (its
  // own delete file decides which), in the given order; the others are
  // left out. InvalidArgument "The segment resulting from this merge would
  // have {} docs,which exceeds the limit {}." when the alive documents
  // reach kMergedDocLimit; a reader's error when one does not open.
  static Result<IndexMerger> open(Schema schema, std::span<const Segment> segments);

  // Writes the merged segment through `serializer` (norms, postings,
  // stores, fast fields) and closes it; returns its document count. The
  // first error ends it; what was written is left to garbage collection.
  // Errors besides those of the files: SchemaError "Field norm not found
  // for field {}. ..." for an input without norms the schema asks for,
  // DataCorruption "Term freqs are inconsistent across segments", and the
  // store's read errors.
  // Between its steps it returns `cancel`'s error once the merge is
  // cancelled.
  Result<uint32_t> write(SegmentSerializer serializer, const MergeCancel& cancel = MergeCancel()) &&;

  uint32_t max_doc() const { return max_doc_; }
  const std::vector<SegmentReader>& readers() const { return readers_; }

 private:
  IndexMerger(Schema schema, std::vector<SegmentReader> readers, uint32_t max_doc)
      : schema_(std::move(schema)), readers_(std::move(readers)), max_doc_(max_doc) {}

  Result<void> write_fieldnorms(CompositeWrite out, const SegmentDocIdMapping& mapping) const;
  Result<void> write_postings_for_field(Field field, const std::vector<std::vector<std::optional<DocId>>>& old_to_new,
                                        const FieldNormReaders& merged_norms, InvertedIndexSerializer& out) const;
  Result<void> write_storable_fields(StoreWriter& out, StoreCompressor compressor) const;
  Result<void> write_fast_fields(ByteSink& out, const SegmentDocIdMapping& mapping) const;
  // The field's token total over the inputs: recorded where nothing was
  // deleted, else estimated from the alive documents' norms, or pro rata.
  Result<uint64_t> estimated_total_num_tokens(Field field) const;

  Schema schema_;
  std::vector<SegmentReader> readers_;
  uint32_t max_doc_;
};

// The merge body the segment updater runs on its merge threads: the inputs'
// deletes advanced to the target on copies of their entries, then one new
// segment of their alive documents, whose delete cursor is the first
// input's as advanced.
class IndexSegmentMerger final : public SegmentMerger {
 public:
  IndexSegmentMerger(Index index, std::shared_ptr<DeletesAdvancer> deletes)
      : index_(std::move(index)), deletes_(std::move(deletes)) {}

  // REQUIRES: inputs not empty.
  Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>& inputs, Opstamp target) override;

 private:
  // Constant after construction.
  const Index index_;
  const std::shared_ptr<DeletesAdvancer> deletes_;
};

}  // namespace skarvel
