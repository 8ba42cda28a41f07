#include "skarvel/tests/support/written_segment.h"

#include <optional>
#include <utility>

#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-common/bitset.h"
#include "skarvel/src/directory/composite_file.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/postings/serializer.h"
#include "skarvel/src/store/writer.h"

namespace skarvel::test {

namespace {

// Each document's tokens of the two text fields.
const std::vector<std::vector<std::string>> kBodies = {
    {"the", "quick", "fox"}, {"the", "lazy", "dog", "the", "end"}, {}, {"quick", "quick"}, {"fox"}};
const std::vector<std::vector<std::string>> kTags = {{"a"}, {"b"}, {"a", "b"}, {}, {"a"}};

std::string u64_term(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
  return out;
}

uint64_t token_count(Field field) {
  uint64_t n = 0;
  for (const auto& [term, postings] : written_terms().at(field)) {
    for (const auto& [doc, positions] : postings) n += field == kBodyField ? positions.size() : 1;
  }
  return n;
}

Result<void> write_postings(const Segment& segment) {
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter terms_file, segment.open_write(SegmentComponent::Terms));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter postings_file, segment.open_write(SegmentComponent::Postings));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter positions_file, segment.open_write(SegmentComponent::Positions));
  CompositeWrite terms(std::move(terms_file));
  CompositeWrite postings(std::move(postings_file));
  CompositeWrite positions(std::move(positions_file));
  const Schema schema = segment.schema();
  for (const auto& [field, field_terms] : written_terms()) {
    const RecordOption option = schema.get_field_entry(field).index_record_option();
    terms.for_field(field);
    postings.for_field(field);
    positions.for_field(field);
    const uint64_t total = token_count(field);
    uint8_t total_bytes[8];
    for (int i = 0; i < 8; ++i) total_bytes[i] = static_cast<uint8_t>(total >> (8 * i));
    SKARVEL_TRY(postings.write_all(total_bytes));
    std::optional<FieldNormReader> norms;
    if (const auto it = written_fieldnorms().find(field); it != written_fieldnorms().end())
      norms = FieldNormReader::from_bytes(OwnedBytes(it->second));
    ByteSink* positions_sink = option == RecordOption::WithFreqsAndPositions ? &positions : nullptr;
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<FieldSerializer> s,
                             FieldSerializer::open(option, norms, total, postings, positions_sink, terms));
    for (const auto& [term, docs] : field_terms) {
      SKARVEL_TRY(s->new_term(term, static_cast<uint32_t>(docs.size()), option != RecordOption::Basic));
      for (const auto& [doc, doc_positions] : docs) {
        std::vector<uint32_t> deltas;
        uint32_t last = 0;
        for (uint32_t p : doc_positions) {
          deltas.push_back(p - last);
          last = p;
        }
        const auto tf = static_cast<uint32_t>(doc_positions.empty() ? 1 : doc_positions.size());
        s->write_doc(doc, tf, positions_sink != nullptr ? deltas : std::vector<uint32_t>{});
      }
      SKARVEL_TRY(s->close_term());
    }
    SKARVEL_TRY(s->close());
  }
  SKARVEL_TRY(terms.close());
  SKARVEL_TRY(postings.close());
  return positions.close();
}

}  // namespace

Schema written_segment_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("body", FieldType::str({TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"},
                                                  true, {}, false})));
  b.add_field(FieldEntry("tag", FieldType::str({TextFieldIndexing{RecordOption::Basic, false, "raw"}, false, {}, false})));
  b.add_field(FieldEntry("kind", FieldType::u64({true, false, true, false, false})));
  b.add_field(FieldEntry("note", FieldType::str({std::nullopt, true, {}, false})));
  b.add_field(FieldEntry("title", FieldType::str({TextFieldIndexing{RecordOption::WithFreqs, true, "default"}, false,
                                                   {}, false})));
  return std::move(b).build();
}

const std::map<Field, std::map<std::string, WrittenPostings>>& written_terms() {
  static const auto kTerms = [] {
    std::map<Field, std::map<std::string, WrittenPostings>> terms;
    for (DocId doc = 0; doc < kWrittenMaxDoc; ++doc) {
      for (size_t p = 0; p < kBodies[doc].size(); ++p)
        terms[kBodyField][kBodies[doc][p]][doc].push_back(static_cast<uint32_t>(p));
      for (const std::string& tag : kTags[doc]) terms[kTagField][tag][doc];
      terms[kKindField][u64_term(written_kinds()[doc])][doc];
    }
    return terms;
  }();
  return kTerms;
}

const std::map<Field, std::vector<uint8_t>>& written_fieldnorms() {
  static const auto kNorms = [] {
    std::map<Field, std::vector<uint8_t>> norms;
    for (const auto& tokens : kBodies) norms[kBodyField].push_back(id_of_length(static_cast<uint32_t>(tokens.size())));
    norms[kTitleField] = std::vector<uint8_t>(kWrittenMaxDoc, 0);
    return norms;
  }();
  return kNorms;
}

const std::vector<std::string>& written_stored_docs() {
  static const std::vector<std::string> kDocs = {"doc zero: the quick fox", "doc one: the lazy dog", "", "doc three",
                                                 "doc four: fox"};
  return kDocs;
}

const std::vector<uint64_t>& written_kinds() {
  static const std::vector<uint64_t> kKinds = {1, 2, 1, 7, 2};
  return kKinds;
}

Result<void> write_segment_files(const Segment& segment) {
  SKARVEL_CHECK(segment.meta().max_doc() == kWrittenMaxDoc, "write_segment_files: a segment of kWrittenMaxDoc");
  // The writers' order: store, fast fields, field norms, then the three
  // files of the postings.
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter store_file, segment.open_write(SegmentComponent::Store));
  // Blocks of a document or two, so the skip index has several checkpoints.
  SKARVEL_ASSIGN_OR_RETURN(StoreWriter store, StoreWriter::open(std::move(store_file), StoreCompressor::Lz4, 16, false));
  for (const std::string& doc : written_stored_docs())
    SKARVEL_TRY(store.store_bytes(std::span(reinterpret_cast<const uint8_t*>(doc.data()), doc.size())));
  SKARVEL_TRY(store.close());

  columnar::ColumnarWriter columns;
  // As the schema's u64 field declares it: without it the column takes i64.
  SKARVEL_TRY(columns.force_numerical_type("kind", columnar::NumericalType::U64));
  for (DocId doc = 0; doc < kWrittenMaxDoc; ++doc)
    SKARVEL_TRY(columns.record_numerical(doc, "kind", columnar::NumericalValue::u64(written_kinds()[doc])));
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter fast_file, segment.open_write(SegmentComponent::FastFields));
  SKARVEL_TRY(columns.serialize(kWrittenMaxDoc, fast_file));
  SKARVEL_TRY(fast_file.terminate());

  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter norms_file, segment.open_write(SegmentComponent::FieldNorms));
  CompositeWrite norms(std::move(norms_file));
  for (const auto& [field, ids] : written_fieldnorms()) SKARVEL_TRY(norms.for_field(field).write_all(ids));
  SKARVEL_TRY(norms.close());

  return write_postings(segment);
}

Result<void> write_component(const Segment& segment, SegmentComponent component, std::span<const uint8_t> body) {
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter file, segment.open_write(component));
  SKARVEL_TRY(file.write_all(body));
  return file.terminate();
}

std::vector<uint8_t> delete_file_body(std::span<const DocId> deleted) {
  BitSet alive = BitSet::with_max_value_and_full(kWrittenMaxDoc);
  for (DocId doc : deleted) alive.remove(doc);
  std::vector<uint8_t> body;
  alive.serialize(body);
  return body;
}

std::map<SegmentComponent, std::vector<uint8_t>> read_bodies(const Segment& segment) {
  std::map<SegmentComponent, std::vector<uint8_t>> bodies;
  for (SegmentComponent c : kSegmentComponents) {
    Result<FileSlice> file = segment.open_read(c);
    if (!file.ok()) continue;
    Result<OwnedBytes> bytes = file->read_bytes();
    SKARVEL_CHECK(bytes.ok(), "read_bodies: a component's bytes");
    bodies[c] = std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->len());
  }
  return bodies;
}

}  // namespace skarvel::test
