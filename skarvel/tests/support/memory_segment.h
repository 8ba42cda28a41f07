// A segment made for a test from fields and tokens given per document:
// written by the real segment writer into an index over a RamDirectory and
// opened by the real segment reader, which answers what the query side
// asks of a segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel::test {

// The term of the tokens that pad_to_length adds; no test asks for it.
// It holds no blank: the whitespace analyzer keeps it whole.
inline constexpr std::string_view kPaddingTerm = "\x01pad";

class MemorySegmentBuilder {
 public:
  explicit MemorySegmentBuilder(uint32_t max_doc) : max_doc_(max_doc) {}

  // A text field "f<id>" recording `option`, with or without norms, and
  // the whitespace analyzer. Field ids below the highest one added and
  // never added become text fields that are not indexed.
  void add_field(Field field, RecordOption option, bool fieldnorms = true);
  // One token of `term` at `position` in doc's field; in any order.
  void add_token(DocId doc, Field field, const std::string& term, uint32_t position);
  // Tokens of one document's field at positions 0, 1, ...
  void add_text(DocId doc, Field field, const std::vector<std::string>& tokens);
  // Pads doc's field with tokens of kPaddingTerm, after its own, up to
  // `length` tokens: its norm and the field's token total are those of a
  // document that long. REQUIRES at build: length >= the tokens added.
  void pad_to_length(DocId doc, Field field, uint32_t length);
  void delete_doc(DocId doc);

  // One document per doc id, written as a segment. A field's tokens at
  // positions 0, 1, ..., each non-empty and without an ASCII blank, travel
  // as one text that the whitespace analyzer splits; any others as a
  // pre-tokenized text, whose JSON form inside the document costs several
  // times as much to index. The padding follows as text. The deletes become
  // the segment's delete file, named by a delete record of its meta. A
  // writer or reader error stops the test.
  SegmentReader build() const;

 private:
  // Kept small: a bench adds millions.
  struct TokenAt {
    DocId doc;
    uint32_t position;
    uint32_t term;  // index in terms_
  };
  struct FieldState {
    RecordOption option = RecordOption::Basic;
    bool fieldnorms = true;
    std::vector<TokenAt> tokens;           // in the order added
    std::vector<uint32_t> padded_lengths;  // by doc id; 0 for none
  };
  FieldState& field_state(Field field, DocId doc);
  // The fields as a schema, in field id order.
  Schema schema() const;

  uint32_t max_doc_;
  std::vector<std::optional<FieldState>> fields_;  // by field id
  std::vector<std::string> terms_;
  std::unordered_map<std::string, uint32_t> term_ids_;
  std::vector<DocId> deleted_;
};

}  // namespace skarvel::test
