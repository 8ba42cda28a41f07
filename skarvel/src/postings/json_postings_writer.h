// The postings writer of a JSON object field: its text leaves are recorded
// as the field's record option asks, its other leaves (numbers, dates,
// bools) with document ids only. When the segment is written each term's
// path id gives way to the path itself, so the dictionary's key of a JSON
// term is the path (its 0 bytes written as '0'), a 0 byte, the type code
// and the value bytes.
#pragma once

#include <memory>

#include "skarvel/src/postings/postings_writer.h"

namespace skarvel {

class JsonPostingsWriter final : public PostingsWriter {
 public:
  explicit JsonPostingsWriter(RecordOption text_record);

  // A non-text leaf's term, document ids only.
  void record_term(DocId doc, uint32_t position, std::span<const uint8_t> term, IndexingContext& ctx) override;
  // `terms` sorted by ordered path id, then value bytes (type code first);
  // `ordered_paths` the paths by ordered id. A type code that is none stops
  // the program ("Invalid type code in JSON term").
  Result<void> serialize(std::span<const TermEntry> terms, const std::vector<std::string>& ordered_paths,
                         const IndexingContext& ctx, FieldSerializer& serializer) const override;
  void index_text(DocId doc, TokenStream& stream, IndexingTerm& term, IndexingContext& ctx,
                  IndexingPosition& position) override;
  // Text tokens and other leaves.
  uint64_t total_num_tokens() const override;

 private:
  std::unique_ptr<PostingsWriter> text_writer_;
  std::unique_ptr<PostingsWriter> value_writer_;
};

}  // namespace skarvel
