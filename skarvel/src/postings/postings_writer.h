// The postings writers of a segment being built, one per field: each records
// its field's tokens in the shared term table (a recorder per term, of the
// kind the field's record option asks for) and, when the segment is
// written, replays its terms in sorted order into the field's serializer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <skarvel/schema.h>
#include <skarvel/tokenizer.h>

#include "skarvel-common/error.h"
#include "skarvel-stacker/memory_arena.h"
#include "skarvel/src/docset/docset.h"
#include "skarvel/src/postings/indexing_context.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel {

class FieldSerializer;

// Tokens longer than this are dropped (and logged), never indexed.
inline constexpr size_t MAX_TOKEN_LEN = 65530;

// One term of a field as the serialisation pass hands it to the field's
// writer: its value bytes (the key without its field prefix; for a JSON
// field without the path id too, starting with the type code), the JSON
// path's ordered id (0 elsewhere) and its recorder's address in the term
// table's arena.
struct TermEntry {
  Field field = 0;
  uint32_t ordered_path_id = 0;
  std::span<const uint8_t> value;
  ArenaAddr recorder_addr = 0;
};

class PostingsWriter {
 public:
  virtual ~PostingsWriter() = default;
  // Counts one token or value of `doc` at `position` and records it under
  // `term` (the whole key). A term too long for the table is skipped with a
  // WARN naming the field and the length.
  virtual void record_term(DocId doc, uint32_t position, std::span<const uint8_t> term, IndexingContext& ctx) = 0;
  // Writes the field's terms, given sorted by value bytes, through
  // `serializer` (new_term, write_doc, close_term for each). I/O errors
  // come back unchanged.
  virtual Result<void> serialize(std::span<const TermEntry> terms, const std::vector<std::string>& ordered_paths,
                                 const IndexingContext& ctx, FieldSerializer& serializer) const = 0;
  // Records every token of one text value: `term` holds the field's prefix
  // (and is given back holding it), `position` the document's field so far.
  virtual void index_text(DocId doc, TokenStream& stream, IndexingTerm& term, IndexingContext& ctx,
                          IndexingPosition& position) = 0;
  // Tokens and values recorded.
  virtual uint64_t total_num_tokens() const = 0;
};

// A writer whose terms all take recorders of the kind `option` names:
// document ids only ("basic"), with frequencies, or with positions too.
std::unique_ptr<PostingsWriter> make_recorder_postings_writer(RecordOption option);

// One writer per schema field, by field id, chosen from each field's type
// and record option: JSON object fields get a JsonPostingsWriter.
class PerFieldPostingsWriter {
 public:
  explicit PerFieldPostingsWriter(const Schema& schema);
  // REQUIRES: field < the schema's number of fields.
  PostingsWriter& get_for_field(Field field) { return *writers_[field]; }
  const PostingsWriter& get_for_field(Field field) const { return *writers_[field]; }

 private:
  std::vector<std::unique_ptr<PostingsWriter>> writers_;
};

}  // namespace skarvel
