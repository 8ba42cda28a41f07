// A segment's field files written in memory by the real writers (recorders
// replayed into the postings serializer, the fieldnorm composite file) and
// read back by the real readers. It answers what the query side asks of a
// segment under the names the segment reader gives them: inverted_index,
// max_doc, num_docs, alive_bitset and fieldnorm_readers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "skarvel-common/bitset.h"
#include "skarvel-common/error.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/postings/inverted_index_reader.h"
#include "skarvel/src/postings/recorder.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel::test {

class MemorySegment {
 public:
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const;
  uint32_t max_doc() const { return max_doc_; }
  uint32_t num_docs() const { return alive_ ? static_cast<uint32_t>(alive_->num_set_bits()) : max_doc_; }
  // Null when no document is deleted.
  const AliveBitSet* alive_bitset() const { return alive_ ? &*alive_ : nullptr; }
  const std::shared_ptr<const FieldNormReaders>& fieldnorm_readers() const { return fieldnorms_; }

  // The raw bytes, for tests that look at or damage them.
  struct FieldFiles {
    RecordOption option = RecordOption::Basic;
    std::vector<uint8_t> postings;  // with its leading u64 token count
    std::vector<uint8_t> positions;
    std::vector<uint8_t> terms;
  };
  const std::map<Field, FieldFiles>& files() const { return files_; }

 private:
  friend class MemorySegmentBuilder;
  uint32_t max_doc_ = 0;
  std::map<Field, FieldFiles> files_;
  std::optional<AliveBitSet> alive_;
  std::shared_ptr<const FieldNormReaders> fieldnorms_;
};

class MemorySegmentBuilder {
 public:
  explicit MemorySegmentBuilder(uint32_t max_doc) : max_doc_(max_doc) {}

  // A field recording `option`; with fieldnorms its token counts per doc
  // become its ".fieldnorm" sub-file.
  void add_field(Field field, RecordOption option, bool fieldnorms = true);
  // One token of `term` at `position` in doc. Per field, docs come in
  // increasing order (a document's tokens together).
  void add_token(DocId doc, Field field, const std::string& term, uint32_t position);
  // Tokens of one document's field at positions 0, 1, ...
  void add_text(DocId doc, Field field, const std::vector<std::string>& tokens);
  // Records `term` in doc without a frequency or positions (a DocIdRecorder
  // term, whatever the field records; as non-text values of a JSON field).
  void add_basic_term(DocId doc, Field field, const std::string& term);
  // Overrides the field length that the fieldnorms store for doc.
  void set_length(DocId doc, Field field, uint32_t length);
  void delete_doc(DocId doc);

  // Writes and opens everything; a writer or reader error stops the test.
  MemorySegment build();

 private:
  using AnyRecorder = std::variant<DocIdRecorder, FreqRecorder, PositionRecorder>;
  struct FieldState {
    RecordOption option;
    bool fieldnorms;
    std::map<std::string, AnyRecorder> terms;
    std::vector<uint32_t> lengths;
  };
  uint32_t max_doc_;
  MemoryArena arena_;
  std::map<Field, FieldState> fields_;
  std::vector<DocId> deleted_;
};

}  // namespace skarvel::test
