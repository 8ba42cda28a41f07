// A small segment of five documents written into an index's directory by the
// segment writer, with the model of what it holds, for the segment reader's
// tests and fuzz target.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel::test {

// The fields, in schema order.
inline constexpr Field kBodyField = 0;   // text with positions and norms
inline constexpr Field kTagField = 1;    // text of doc ids only, no norms
inline constexpr Field kKindField = 2;   // u64, indexed and fast (column "kind")
inline constexpr Field kNoteField = 3;   // text, stored only: not indexed
inline constexpr Field kTitleField = 4;  // text with frequencies and norms, in no document
inline constexpr uint32_t kWrittenMaxDoc = 5;

Schema written_segment_schema();
// The index's settings: store blocks of a document or two, so the doc
// store's skip index has several checkpoints.
IndexSettings written_segment_settings();

// A term's documents with their positions (empty where the field keeps none).
using WrittenPostings = std::map<DocId, std::vector<uint32_t>>;
// Per indexed field that a document has, every term with its postings; the
// u64 field's terms are its values as 8 big-endian bytes.
const std::map<Field, std::map<std::string, WrittenPostings>>& written_terms();
// Per field with norms, its field-norm ids (one per document).
const std::map<Field, std::vector<uint8_t>>& written_fieldnorms();
// The stored bytes of each document (its body and note texts, as the doc
// store encodes them), in doc id order.
const std::vector<std::string>& written_stored_docs();
// The u64 value of each document.
const std::vector<uint64_t>& written_kinds();

// Writes the six files of a segment of the kWrittenMaxDoc documents through
// the segment writer.
// REQUIRES: segment.meta().max_doc() == kWrittenMaxDoc, and the schema and
// settings above.
Result<void> write_segment_files(const Segment& segment);

// Writes `body` as the component's file, ended by its footer.
Result<void> write_component(const Segment& segment, SegmentComponent component, std::span<const uint8_t> body);

// The delete file body of kWrittenMaxDoc documents without `deleted`.
std::vector<uint8_t> delete_file_body(std::span<const DocId> deleted);

// Each component's body as the segment holds it; a missing one is left out.
std::map<SegmentComponent, std::vector<uint8_t>> read_bodies(const Segment& segment);

}  // namespace skarvel::test
