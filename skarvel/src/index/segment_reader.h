// The read handle on one stored segment: opens its component files once,
// checks and slices them, and hands out per field the readers that searches,
// merges and delete passes need. Opening reads no posting, term or document;
// each field's inverted index is opened on first use and kept, shared by
// every copy of the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "skarvel-common/bitset.h"
#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel/src/directory/composite_file.h"
#include "skarvel/src/fastfield/fast_field_readers.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/postings/inverted_index_reader.h"
#include "skarvel/src/query/segment_view.h"
#include "skarvel/src/store/reader.h"

namespace skarvel {

class SegmentReader final : public SegmentSource {
 public:
  static Result<SegmentReader> open(const Segment& segment) { return open_with_custom_alive_set(segment, std::nullopt); }
  // `alive`, when given, is combined with the segment's own deletes; a set
  // whose max_value is not the segment's max_doc is InvalidArgument.
  // A segment without its ".pos" file opens with no positions; any other
  // component that fails to open, a damaged composite table, a delete file
  // or fast-field file that is not of max_doc documents (DataCorruption
  // naming it) fails the open.
  static Result<SegmentReader> open_with_custom_alive_set(const Segment& segment, std::optional<ReadOnlyBitSet> alive);

  // What a query reads.
  uint32_t max_doc() const override { return max_doc_; }
  uint32_t num_docs() const override { return num_docs_; }
  const ReadOnlyBitSet* alive_bitset() const override { return alive_ ? &*alive_ : nullptr; }
  // The field's reader, opened on first use and shared by every copy of
  // this reader. A field not indexed, or that no document of the segment
  // has, gives an empty reader, never cached. REQUIRES: field belongs to
  // the schema.
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const override;
  const FieldNormReaders* fieldnorm_readers() const override { return fieldnorms_.get(); }
  const FastFieldReaders* fast_field_readers() const override { return fast_fields_.get(); }

  const SegmentId& segment_id() const override { return segment_id_; }
  // The field's column of type u64.
  Result<std::optional<FastFieldColumn>> fast_field_u64(std::string_view name) const override;
  std::optional<uint64_t> delete_opstamp() const { return delete_opstamp_; }
  uint32_t num_deleted_docs() const { return max_doc_ - num_docs_; }
  const Schema& schema() const { return schema_; }
  const FastFieldReaders& fast_fields() const { return *fast_fields_; }
  // A document-store reader caching that many decompressed blocks.
  Result<StoreReader> get_store_reader(size_t cache_num_blocks) const;

 private:
  struct Shared;
  explicit SegmentReader(const SegmentId& id) : segment_id_(id) {}

  // Constant after open.
  SegmentId segment_id_;
  uint32_t max_doc_ = 0;
  uint32_t num_docs_ = 0;
  std::optional<uint64_t> delete_opstamp_;
  Schema schema_;
  std::shared_ptr<const FieldNormReaders> fieldnorms_;
  std::shared_ptr<const FastFieldReaders> fast_fields_;
  std::optional<ReadOnlyBitSet> alive_;
  // The composite files and the store slice (constant), and the field
  // cache behind its own lock, shared by copies.
  std::shared_ptr<Shared> shared_;
};

}  // namespace skarvel
