/*
 * Records tokens, padding and deletes per document, then replays them as real documents to get a
 * one-segment index and a reader on it. Nothing is written before build(), so tokens may arrive in
 * any order, but a field must be added before its tokens or padding. Tokens refer to their term by
 * index into a list shared by the fields. build() sorts copies and leaves the recorded state
 * alone.
 */
#include "skarvel/tests/support/memory_segment.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "skarvel-common/bitset.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/document/pre_tokenized_string.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/segment_writer.h"

namespace skarvel::test {

namespace {

// Enough for the writer's smallest term table; the table grows as needed.
constexpr size_t kWriterBudget = 1 << 20;

template <typename T>
T must_build(Result<T> r, const char* what) {
  if (!r.ok()) invariant_failed(std::string("MemorySegmentBuilder: ") + what + ": " + r.error().to_string());
  return std::move(r).value();
}
// Being no template, this overload is preferred for Result<void>, which has no value to hand back.
void must_build(const Result<void>& r, const char* what) {
  if (!r.ok()) invariant_failed(std::string("MemorySegmentBuilder: ") + what + ": " + r.error().to_string());
}

// A word the whitespace analyzer gives back whole.
bool is_plain_word(std::string_view term) {
  return !term.empty() && std::none_of(term.begin(), term.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  });
}

}  // namespace

// Adding field 2 to an empty builder makes three slots and leaves 0 and 1 without a state. Adding
// a field again replaces its state, dropping the tokens and padding recorded so far.
void MemorySegmentBuilder::add_field(Field field, RecordOption option, bool fieldnorms) {
  if (fields_.size() <= field) fields_.resize(field + 1);
  FieldState& f = fields_[field].emplace();
  f.option = option;
  f.fieldnorms = fieldnorms;
  f.padded_lengths.resize(max_doc_, 0);
}

// The reference holds until the next add_field, which may resize fields_.
MemorySegmentBuilder::FieldState& MemorySegmentBuilder::field_state(Field field, DocId doc) {
  SKARVEL_CHECK(field < fields_.size() && fields_[field].has_value(), "MemorySegmentBuilder: a field added");
  SKARVEL_CHECK(doc < max_doc_, "MemorySegmentBuilder: doc < max_doc");
  return *fields_[field];
}

// A new term is offered terms_.size() as its id and pushed at that index, keeping map and list in
// step: "a", "b", "a" get 0, 1, 0.
void MemorySegmentBuilder::add_token(DocId doc, Field field, const std::string& term, uint32_t position) {
  FieldState& f = field_state(field, doc);
  const auto [it, added] = term_ids_.try_emplace(term, static_cast<uint32_t>(terms_.size()));
  if (added) terms_.push_back(term);
  f.tokens.push_back(TokenAt{doc, position, it->second});
}

// Positions restart at 0 on each call, so a second call for the same doc and field overlaps the
// first instead of continuing it.
void MemorySegmentBuilder::add_text(DocId doc, Field field, const std::vector<std::string>& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) add_token(doc, field, tokens[i], static_cast<uint32_t>(i));
}

// The last call wins. The length is compared with the tokens only in build(), as more may still be
// added.
void MemorySegmentBuilder::pad_to_length(DocId doc, Field field, uint32_t length) {
  field_state(field, doc).padded_lengths[doc] = length;
}

void MemorySegmentBuilder::delete_doc(DocId doc) {
  SKARVEL_CHECK(doc < max_doc_, "MemorySegmentBuilder: doc < max_doc");
  deleted_.push_back(doc);
}

Schema MemorySegmentBuilder::schema() const {
  SchemaBuilder b;
  // A slot without a state still gets an entry; skipping it would shift the ids of the fields
  // after it.
  for (Field field = 0; field < fields_.size(); ++field) {
    TextOptions options;
    if (const std::optional<FieldState>& f = fields_[field])
      options.indexing = TextFieldIndexing{f->option, f->fieldnorms, "whitespace"};
    b.add_field(FieldEntry("f" + std::to_string(field), FieldType::str(options)));
  }
  return std::move(b).build();
}

SegmentReader MemorySegmentBuilder::build() const {
  IndexSettings settings;
  settings.docstore_compression = Compressor::None;
  settings.docstore_compress_dedicated_thread = false;
  const Index index =
      must_build(EngineIndexBuilder().schema(schema()).settings(settings).create(std::make_unique<RamDirectory>()),
                 "create the index");
  const Segment segment = new_segment(index);
  SegmentWriter writer = must_build(SegmentWriter::for_segment(kWriterBudget, segment), "open the segment writer");

  // Each field's tokens by document, then by position (equal positions in
  // the order added); a cursor per field walks them document by document.
  std::vector<std::vector<TokenAt>> sorted(fields_.size());
  for (Field field = 0; field < fields_.size(); ++field) {
    if (!fields_[field]) continue;
    sorted[field] = fields_[field]->tokens;
    std::stable_sort(sorted[field].begin(), sorted[field].end(), [](const TokenAt& a, const TokenAt& b) {
      return a.doc != b.doc ? a.doc < b.doc : a.position < b.position;
    });
  }
  // Cursors carry over between documents, so each sorted list is walked once.
  std::vector<size_t> next(fields_.size(), 0);
  PreTokenizedString tokens;
  std::string text;
  for (DocId doc = 0; doc < max_doc_; ++doc) {
    Document document;
    for (Field field = 0; field < fields_.size(); ++field) {
      if (!fields_[field]) continue;
      tokens.tokens.clear();
      text.clear();
      bool plain = true;  // at positions 0, 1, ..., each non-empty without a blank
      for (size_t& i = next[field]; i < sorted[field].size() && sorted[field][i].doc == doc; ++i) {
        const std::string& term = terms_[sorted[field][i].term];
        // The position is compared before the token is appended: positions 0, 1, 3 fail at the
        // third, where the size is 2. Tokens are collected even while plain, since a later one may
        // still force the pre-tokenized form.
        plain = plain && sorted[field][i].position == tokens.tokens.size() && is_plain_word(term);
        Token& t = tokens.tokens.emplace_back();
        t.position = sorted[field][i].position;
        t.text = term;
        if (plain) (text += term) += ' ';
      }
      if (!plain) {
        must_build(document.add_leaf(field, LeafValue::pre_tokenized(tokens)), "add a document's tokens");
        // The text holds the plain tokens met before the first other one; keeping it would index
        // them twice.
        text.clear();
      }
      // The padding tokens follow, in the same text or in one of their own.
      const uint32_t length = fields_[field]->padded_lengths[doc];
      SKARVEL_CHECK(length == 0 || length >= tokens.tokens.size(), "MemorySegmentBuilder: a length below the tokens");
      // Three tokens and a length of 5 add two padding terms.
      for (size_t i = tokens.tokens.size(); i < length; ++i) (text += kPaddingTerm) += ' ';
      if (!text.empty()) must_build(document.add_leaf(field, LeafValue::str(text)), "add a document's text");
    }
    // Documents without tokens are added too, keeping the segment's doc ids equal to the
    // builder's.
    must_build(writer.add_document(AddOperation{doc, std::move(document)}), "add a document");
  }
  must_build(std::move(writer).finalize(), "finalize the segment");
  SegmentMeta meta = segment.meta().with_max_doc(max_doc_);

  if (!deleted_.empty()) {
    BitSet alive = BitSet::with_max_value_and_full(max_doc_);
    // The delete count comes from the bits left, so a document deleted twice counts once.
    for (DocId d : deleted_) alive.remove(d);
    // Opstamped after every document.
    meta = meta.with_delete_meta(max_doc_ - static_cast<uint32_t>(alive.len()), max_doc_);
    std::vector<uint8_t> body;
    alive.serialize(body);
    // Opened through the updated meta, the same one the reader gets below, so both name the same
    // delete file.
    BufferedFileWriter file =
        must_build(index_segment(index, meta).open_write(SegmentComponent::Delete), "open the delete file");
    must_build(file.write_all(body), "write the delete file");
    must_build(file.terminate(), "close the delete file");
  }
  return must_build(SegmentReader::open(index_segment(index, meta)), "open the segment reader");
}

}  // namespace skarvel::test
