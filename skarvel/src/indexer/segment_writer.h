// Builds one new segment in memory: each added document goes to the fast
// fields, the inverted index (a postings writer per field over one shared
// term table), the field norms and the doc store, and finalize writes them
// all as the segment's files. One indexing worker owns a segment writer for
// its whole life.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <skarvel/schema.h>

#include "skarvel-common/error.h"
#include "skarvel/src/fastfield/writer.h"
#include "skarvel/src/fieldnorm/writer.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/json_term_writer.h"
#include "skarvel/src/indexer/operation.h"
#include "skarvel/src/indexer/segment_serializer.h"
#include "skarvel/src/postings/indexing_context.h"
#include "skarvel/src/postings/postings_writer.h"
#include "skarvel/src/tokenizer/text_analyzer.h"

namespace skarvel {

// The term table's slots for a writer of `memory_budget` bytes: the largest
// 2^p, p from 10 to 19, whose 8-byte slots take less than a third of the
// budget. InvalidArgument "per thread memory budget (={}) is too small. ..."
// below 24,579 bytes.
Result<size_t> initial_table_size(size_t memory_budget);

// Whether a segment writer takes `doc` whole, checked before it reaches one:
// every field id is the schema's, every value of a non-text field is of the
// field's kind, no value nests arrays and objects more than 256 deep, JSON
// values hold no facet, bytes, IP address or pre-tokenized text, and the
// stored form fits a doc store block. Errors: the SchemaError texts of
// SegmentWriter::add_document, SchemaError for a leaf JSON cannot hold;
// InvalidArgument for a value nested too deep or a document the doc store
// cannot hold. The values are walked without recursion.
Result<void> check_document(const Document& doc, const Schema& schema);

class SegmentWriter {
 public:
  // Opens the segment's files and sets up a writer per structure from the
  // schema. Errors: the budget's InvalidArgument (before any file is
  // created) and, after the files are opened, "Error getting tokenizer for
  // field: {}" for an analyzer the index's tokenizers lack (every field
  // takes one; fields other than indexed text and JSON, "default"); the
  // serializer's and the fast-field writer's errors.
  static Result<SegmentWriter> for_segment(size_t memory_budget, Segment segment);

  SegmentWriter(SegmentWriter&&) noexcept = default;
  SegmentWriter& operator=(SegmentWriter&&) = delete;

  // Adds the document as doc id max_doc(). Errors: SchemaError for a field
  // id outside the schema (nothing is recorded; the writer goes on) and
  // "Expected a {} for field {}" for a value of the wrong kind in a
  // non-text field; the fast-field and store writers' errors. After any
  // error but the first kind the document is half recorded, so the writer
  // refuses every later call.
  Result<void> add_document(AddOperation op);

  // The term table's slots, the arenas' pages, the field-norm buffers', the
  // fast-field writer's and the doc store's capacities, in bytes.
  size_t mem_usage() const;
  uint32_t max_doc() const { return max_doc_; }

  // Writes the field norms, the postings, the fast fields and closes the
  // files; the documents' opstamps in doc-id order. On failure the files
  // written stay managed (for garbage collection) and no meta names them.
  Result<std::vector<Opstamp>> finalize() &&;

 private:
  SegmentWriter(Schema schema, SegmentSerializer serializer, PerFieldPostingsWriter postings,
                std::vector<TextAnalyzer> analyzers, std::unique_ptr<IndexingContext> ctx,
                FieldNormsWriter fieldnorms, FastFieldsWriter fast_fields);

  Result<void> refuse_when_failed() const;
  Result<void> index_document(const Document& doc);
  // One field's values of the current document, in document order.
  Result<void> index_field(Field field, std::span<const std::pair<Field, size_t>> values, const Document& doc);
  Result<void> remap_and_write();
  Result<void> serialize_postings(const FieldNormReaders& fieldnorm_readers);

  // Constant after construction.
  Schema schema_;

  SegmentSerializer serializer_;
  PerFieldPostingsWriter postings_;
  std::vector<TextAnalyzer> analyzers_;     // by field id, this writer's own copies
  std::unique_ptr<IndexingContext> ctx_;  // stays put: its arenas are large
  FieldNormsWriter fieldnorms_;
  FastFieldsWriter fast_fields_;
  std::vector<Opstamp> doc_opstamps_;
  uint32_t max_doc_ = 0;
  // Set by an error that left a document half recorded.
  bool failed_ = false;

  // Reused from document to document.
  IndexingTerm term_buffer_;
  JsonPathWriter json_path_;
  JsonPositions json_positions_;  // of the JSON field being indexed
  std::vector<std::pair<Field, size_t>> sorted_values_;  // (field, index of the value in the document)
};

}  // namespace skarvel
