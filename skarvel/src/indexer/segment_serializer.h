// The open output files of a segment being written: the doc store, the fast
// fields, the field norms and the inverted index (terms, postings,
// positions), each a managed file that ends with a footer. The segment
// writer's finalize and the merger fill them and close them once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <skarvel/schema.h>

#include "skarvel-common/error.h"
#include "skarvel/src/directory/composite_file.h"
#include "skarvel/src/directory/directory.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/postings/serializer.h"
#include "skarvel/src/store/writer.h"

namespace skarvel {

// The doc-store compressor of an index setting.
StoreCompressor store_compressor_of(Compressor c);

// The ".term", ".idx" and ".pos" files: one sub-file per field in each.
class InvertedIndexSerializer {
 public:
  InvertedIndexSerializer(CompositeWrite terms, CompositeWrite postings, CompositeWrite positions, Schema schema)
      : terms_(std::move(terms)), postings_(std::move(postings)), positions_(std::move(positions)),
        schema_(std::move(schema)) {}

  // Starts `field`'s sub-file in each of the three files, writes
  // total_num_tokens (u64 little-endian) first in its postings and opens
  // the field's serializer on them (positions only for a field that records
  // them). The serializer writes into this object: close it before the next
  // new_field and before close. A field started twice stops the program.
  // REQUIRES: field belongs to the schema.
  Result<std::unique_ptr<FieldSerializer>> new_field(Field field, uint64_t total_num_tokens,
                                                     std::optional<FieldNormReader> fieldnorm_reader);
  // Ends the terms, then the postings, then the positions file.
  Result<void> close();

 private:
  CompositeWrite terms_;
  CompositeWrite postings_;
  CompositeWrite positions_;
  Schema schema_;
};

class SegmentSerializer {
 public:
  // Opens the store, fast-field, field-norm, terms, postings and positions
  // files in that order, all six recorded as managed in one save of the
  // managed list, and the doc store's writer as the index settings ask
  // (block size, compressor, dedicated thread). The first error ends it;
  // the files created so far stay managed, for garbage collection.
  static Result<SegmentSerializer> for_segment(Segment segment);

  const Segment& segment() const { return segment_; }
  StoreWriter& store_writer() { return store_; }
  const StoreWriter& store_writer() const { return store_; }
  BufferedFileWriter& fast_field_write() { return fast_fields_; }
  // The ".fieldnorm" file, handed out once (none afterwards).
  std::optional<CompositeWrite> extract_fieldnorms_serializer();
  InvertedIndexSerializer& inverted_index() { return inverted_; }

  // Ends what is still open: the field-norm file if not handed out, the
  // fast-field file, the inverted index and the store (joining its thread),
  // stopping at the first error. Consumes the serializer.
  Result<void> close() &&;

 private:
  SegmentSerializer(Segment segment, StoreWriter store, BufferedFileWriter fast_fields, CompositeWrite fieldnorms,
                    InvertedIndexSerializer inverted)
      : segment_(std::move(segment)), store_(std::move(store)), fast_fields_(std::move(fast_fields)),
        fieldnorms_(std::move(fieldnorms)), inverted_(std::move(inverted)) {}

  Segment segment_;
  StoreWriter store_;
  BufferedFileWriter fast_fields_;
  std::optional<CompositeWrite> fieldnorms_;
  InvertedIndexSerializer inverted_;
};

}  // namespace skarvel
