// Writing a segment through a real segment writer into a real index folder,
// and reading its files back field by field with the engine's own readers
// (composite files, term dictionaries, postings, field norms, doc store).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/bitset.h"
#include "skarvel/src/directory/composite_file.h"
#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "skarvel/src/postings/inverted_index_reader.h"
#include "skarvel/src/store/reader.h"
#include "skarvel/src/termdict/termdict.h"
#include "support/scratch_dir.h"

namespace skarvel::test {

// Stops the test at an error, showing it.
template <typename T>
T must(Result<T> r, std::string_view what) {
  if (!r.ok()) {
    ADD_FAILURE() << what << ": " << r.error().to_string();
    std::abort();
  }
  return std::move(r).value();
}
inline void must(Result<void> r, std::string_view what) {
  if (!r.ok()) {
    ADD_FAILURE() << what << ": " << r.error().to_string();
    std::abort();
  }
}

// A schema of these fields, in this order.
inline Schema schema_of(std::vector<FieldEntry> entries) {
  SchemaBuilder b;
  for (FieldEntry& e : entries) b.add_field(std::move(e));
  return std::move(b).build();
}

inline std::string bytes_str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
// 8 big-endian bytes.
inline std::string be64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * (7 - i)));
  return out;
}

// A basic field reads back term frequency 1 and no positions.
struct Posting {
  uint32_t doc = 0;
  uint32_t tf = 0;
  std::vector<uint32_t> positions;
  bool operator==(const Posting&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Posting& p) {
  os << "{doc " << p.doc << " tf " << p.tf << " positions";
  for (uint32_t x : p.positions) os << ' ' << x;
  return os << '}';
}

// A field's terms in dictionary order.
inline std::vector<std::string> terms_of(const InvertedIndexReader& reader) {
  std::vector<std::string> out;
  fst::FstStream s = must(reader.terms().range(), "term stream");
  while (must(s.next(), "next term")) out.emplace_back(s.key());
  return out;
}

// The term's documents with their frequencies and positions as read back.
inline std::vector<Posting> postings_of(const InvertedIndexReader& reader, std::string_view term) {
  std::vector<Posting> out;
  std::optional<SegmentPostings> p = must(reader.read_postings(term, RecordOption::WithFreqsAndPositions), "read postings");
  if (!p) return out;
  for (DocId d = p->doc(); d != TERMINATED; d = p->advance()) {
    Posting post{d, p->term_freq(), {}};
    if (p->has_positions()) p->positions(post.positions);
    out.push_back(std::move(post));
  }
  return out;
}

// Every stored document's bytes, in doc-id order, deleted ones included.
inline std::vector<std::vector<uint8_t>> stored_docs_of(const StoreReader& store) {
  std::vector<std::vector<uint8_t>> out;
  CheckpointIter it = store.block_checkpoints();
  while (std::optional<Checkpoint> c = must(it.next(), "checkpoint")) {
    const OwnedBytes block = must(store.read_block(*c), "read block");
    for (uint32_t pos = 0; pos < c->doc_end - c->doc_start; ++pos) {
      const OwnedBytes doc = must(StoreReader::doc_bytes_in_block(block, pos), "doc bytes");
      out.emplace_back(doc.as_slice().begin(), doc.as_slice().end());
    }
  }
  return out;
}

// One written segment's files, opened for reading.
class SegmentFiles {
 public:
  SegmentFiles(const Segment& segment, uint32_t max_doc)
      : max_doc_(max_doc),
        terms_(open_composite(segment, SegmentComponent::Terms)),
        postings_(open_composite(segment, SegmentComponent::Postings)),
        positions_(open_composite(segment, SegmentComponent::Positions)),
        fieldnorm_file_(must(segment.open_read(SegmentComponent::FieldNorms), "open .fieldnorm")),
        fieldnorms_(must(FieldNormReaders::open(fieldnorm_file_, max_doc), "fieldnorm readers")),
        store_(must(StoreReader::open(must(segment.open_read(SegmentComponent::Store), "open .store"), 0),
                    "store reader")),
        schema_(segment.schema()) {}

  bool has_terms_sub_file(Field f) const { return terms_.open_read(f).has_value(); }
  bool has_postings_sub_file(Field f) const { return postings_.open_read(f).has_value(); }
  bool has_positions_sub_file(Field f) const { return positions_.open_read(f).has_value(); }
  bool has_fieldnorms(Field f) const { return must(fieldnorms_->field_reader(f), "field_reader").has_value(); }

  // The ids of a field with norms, one per document.
  std::vector<uint8_t> fieldnorm_ids(Field f) const {
    std::optional<FieldNormReader> r = must(fieldnorms_->field_reader(f), "field_reader");
    EXPECT_TRUE(r.has_value()) << "no norms for field " << f;
    std::vector<uint8_t> out;
    if (r)
      for (uint32_t d = 0; d < r->num_docs(); ++d) out.push_back(r->id_of_doc(d));
    return out;
  }

  // The first 8 bytes of the field's postings sub-file, little-endian.
  uint64_t leading_token_total(Field f) const {
    const OwnedBytes b = must(postings_.open_read(f)->read_bytes(), "postings bytes");
    EXPECT_GE(b.len(), 8u);
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b.as_slice()[i];
    return v;
  }

  std::shared_ptr<const InvertedIndexReader> field(Field f) const {
    const std::optional<FileSlice> postings = postings_.open_read(f);
    if (!postings) return std::make_shared<InvertedIndexReader>(
        InvertedIndexReader::empty(schema_.get_field_entry(f).index_record_option(), max_doc_));
    auto [total, rest] = postings->split(8);
    const uint64_t num_tokens = leading_token_total(f);
    auto dict = std::make_shared<TermDictionary>(must(TermDictionary::open(*terms_.open_read(f)), "term dictionary"));
    return std::make_shared<InvertedIndexReader>(dict, rest, positions_.open_read(f).value_or(FileSlice::empty()),
                                                 schema_.get_field_entry(f).index_record_option(), num_tokens,
                                                 max_doc_);
  }

  std::vector<std::string> terms(Field f) const {
    if (!has_terms_sub_file(f)) return {};
    return terms_of(*field(f));
  }
  std::vector<Posting> postings(Field f, std::string_view term) const { return postings_of(*field(f), term); }

  std::vector<std::vector<uint8_t>> stored_docs() const { return stored_docs_of(store_); }

 private:
  static CompositeFile open_composite(const Segment& s, SegmentComponent c) {
    return must(CompositeFile::open(must(s.open_read(c), "open component")), "composite file");
  }
  uint32_t max_doc_;
  CompositeFile terms_, postings_, positions_;
  FileSlice fieldnorm_file_;
  std::shared_ptr<const FieldNormReaders> fieldnorms_;
  StoreReader store_;
  Schema schema_;
};

// An index in a scratch folder with segments written by segment writers.
class IndexFolder {
 public:
  explicit IndexFolder(const Schema& schema, IndexSettings settings = {},
                       TokenizerManager tokenizers = TokenizerManager::with_defaults())
      : index_(must(EngineIndexBuilder()
                        .schema(schema)
                        .settings(settings)
                        .tokenizers(std::move(tokenizers))
                        .create_at(scratch_.path().string()),
                    "create index")) {}
  // Over a directory of the caller's, made over the scratch folder.
  using MakeDirectory = std::function<std::unique_ptr<Directory>(const std::string& path)>;
  IndexFolder(const Schema& schema, IndexSettings settings, const MakeDirectory& make)
      : index_(must(EngineIndexBuilder().schema(schema).settings(settings).create(make(scratch_.path().string())),
                    "create index")) {}

  const Index& index() const { return index_; }
  const std::filesystem::path& path() const { return scratch_.path(); }

  // Writes the documents (doc i with opstamp 100 + i) as a new segment.
  // The segment carries the document count, as the worker gives it.
  Segment write(std::vector<Document> docs, size_t budget = 16'777'216) {
    Segment seg = new_segment(index_);
    SegmentWriter w = must(SegmentWriter::for_segment(budget, seg), "for_segment");
    Opstamp stamp = 100;
    for (Document& d : docs) must(w.add_document(AddOperation{stamp++, std::move(d)}), "add_document");
    const uint32_t max_doc = w.max_doc();
    opstamps_ = must(std::move(w).finalize(), "finalize");
    return index_segment(index_, seg.meta().with_max_doc(max_doc));
  }
  const std::vector<Opstamp>& last_opstamps() const { return opstamps_; }

  // Writes `alive` (BitSet::serialize) as the segment's delete file and
  // gives the segment under a meta whose delete record names it.
  Segment with_delete_file(const Segment& segment, const BitSet& alive, Opstamp opstamp) const {
    const uint32_t deleted = segment.meta().max_doc() - static_cast<uint32_t>(alive.len());
    const Segment out = index_segment(index_, segment.meta().with_delete_meta(deleted, opstamp));
    std::vector<uint8_t> body;
    alive.serialize(body);
    BufferedFileWriter w = must(out.open_write(SegmentComponent::Delete), "open .del");
    must(w.write_all(body), "write .del");
    must(w.terminate(), "terminate .del");
    return out;
  }

 private:
  kavro::ScratchDir scratch_;
  Index index_;
  std::vector<Opstamp> opstamps_;
};

}  // namespace skarvel::test
