/*
 * Writes a five-document segment through the segment writer and derives, from the same literal
 * tables, the terms, norms and stored bytes a reader should find in it. The tables are indexed by
 * doc id without a bounds check, so each needs kWrittenMaxDoc entries. Written documents and
 * expected data both come from them, so a changed word or tag reaches both sides. The remaining
 * functions work on single component files, building, writing or reading back their bodies.
 */
#include "skarvel/tests/support/written_segment.h"

#include <utility>

#include "skarvel-common/bitset.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/indexer/segment_writer.h"

namespace skarvel::test {

namespace {

// Each document's tokens of the two text fields, and its note ("" for none).
const std::vector<std::vector<std::string>> kBodies = {
    {"the", "quick", "fox"}, {"the", "lazy", "dog", "the", "end"}, {}, {"quick", "quick"}, {"fox"}};
const std::vector<std::vector<std::string>> kTags = {{"a"}, {"b"}, {"a", "b"}, {}, {"a"}};
const std::vector<std::string> kNotes = {"doc zero", "doc one", "", "doc three", "doc four"};

// The highest byte goes first, so the map's string order of the terms is also their numeric order:
// 258 ends in bytes 1, 2.
std::string u64_term(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (56 - 8 * i));
  return out;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A stored document of texts alone: the value count, then per value its
// field id (4 bytes little-endian), the text's type code 0 and its
// length-prefixed bytes; variable-length integers end on a byte >= 128.
std::string stored_texts(const std::vector<std::pair<Field, std::string>>& values) {
  // Seven bits at a time, lowest first, with the high bit only on the last byte: 300 becomes 0x2c
  // 0x82, and 0 the single byte 0x80.
  const auto vint = [](std::string& out, size_t v) {
    for (; v >= 128; v >>= 7) out.push_back(static_cast<char>(v & 0x7f));
    out.push_back(static_cast<char>(v | 0x80));
  };
  std::string out;
  vint(out, values.size());
  for (const auto& [field, text] : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(field >> (8 * i)));
    out.push_back(0);
    vint(out, text.size());
    out += text;
  }
  return out;
}

// An empty body or note adds no value at all, as in written_stored_docs, so the value counts
// agree: document 2 stores nothing and its expected bytes are a lone count of 0.
Document written_doc(DocId doc) {
  Document d;
  const auto add = [&](Field field, const LeafValue& value) {
    SKARVEL_CHECK(d.add_leaf(field, value).ok(), "written_doc: a value of the schema");
  };
  if (!kBodies[doc].empty()) add(kBodyField, LeafValue::str(joined(kBodies[doc])));
  for (const std::string& tag : kTags[doc]) add(kTagField, LeafValue::str(tag));
  add(kKindField, LeafValue::u64(written_kinds()[doc]));
  if (!kNotes[doc].empty()) add(kNoteField, LeafValue::str(kNotes[doc]));
  return d;
}

}  // namespace

// The order of the add_field calls must match the k...Field constants, which number the fields
// from 0.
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

IndexSettings written_segment_settings() {
  IndexSettings settings;
  // The stored documents encode to 34, 40, 1, 33 and 24 bytes, so all but document 2 exceed this
  // size alone.
  settings.docstore_blocksize = 16;
  return settings;
}

// Built once, on the first call. A word's index in its body is its position, so "the" maps to {0:
// [0], 1: [0, 3]}. An empty body adds no entry.
const std::map<Field, std::map<std::string, WrittenPostings>>& written_terms() {
  static const auto kTerms = [] {
    std::map<Field, std::map<std::string, WrittenPostings>> terms;
    for (DocId doc = 0; doc < kWrittenMaxDoc; ++doc) {
      for (size_t p = 0; p < kBodies[doc].size(); ++p)
        terms[kBodyField][kBodies[doc][p]][doc].push_back(static_cast<uint32_t>(p));
      // Indexing by doc alone inserts an empty position list, which records the document without
      // positions.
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
    // No document has a title, yet the field still has one norm id per document, each 0.
    norms[kTitleField] = std::vector<uint8_t>(kWrittenMaxDoc, 0);
    return norms;
  }();
  return kNorms;
}

const std::vector<std::string>& written_stored_docs() {
  static const auto kDocs = [] {
    std::vector<std::string> docs;
    for (DocId doc = 0; doc < kWrittenMaxDoc; ++doc) {
      std::vector<std::pair<Field, std::string>> values;
      if (!kBodies[doc].empty()) values.emplace_back(kBodyField, joined(kBodies[doc]));
      if (!kNotes[doc].empty()) values.emplace_back(kNoteField, kNotes[doc]);
      docs.push_back(stored_texts(values));
    }
    return docs;
  }();
  return kDocs;
}

const std::vector<uint64_t>& written_kinds() {
  static const std::vector<uint64_t> kKinds = {1, 2, 1, 7, 2};
  return kKinds;
}

Result<void> write_segment_files(const Segment& segment) {
  SKARVEL_CHECK(segment.meta().max_doc() == kWrittenMaxDoc, "write_segment_files: a segment of kWrittenMaxDoc");
  SKARVEL_CHECK(index_settings(segment.index()) == written_segment_settings(),
                "write_segment_files: the index's settings");
  SKARVEL_ASSIGN_OR_RETURN(SegmentWriter writer, SegmentWriter::for_segment(1'000'000, segment));
  // The model is keyed by the order of adding, so documents go in from 0 up, with operation stamps
  // 1 to 5.
  for (DocId doc = 0; doc < kWrittenMaxDoc; ++doc)
    SKARVEL_TRY(writer.add_document(AddOperation{doc + 1, written_doc(doc)}));
  // Checked before finalize, which consumes the writer.
  SKARVEL_CHECK(writer.max_doc() == kWrittenMaxDoc, "write_segment_files: every document added");
  SKARVEL_TRY(std::move(writer).finalize());
  return {};
}

Result<void> write_component(const Segment& segment, SegmentComponent component, std::span<const uint8_t> body) {
  SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter file, segment.open_write(component));
  SKARVEL_TRY(file.write_all(body));
  return file.terminate();
}

// The body holds the alive set, not the deleted one: it starts full and loses each given id, so
// deleting {1, 3} leaves {0, 2, 4}.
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
    // Any error on opening counts as a missing component, while one that opens must also read.
    if (!file.ok()) continue;
    Result<OwnedBytes> bytes = file->read_bytes();
    SKARVEL_CHECK(bytes.ok(), "read_bodies: a component's bytes");
    bodies[c] = std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->len());
  }
  return bodies;
}

}  // namespace skarvel::test
