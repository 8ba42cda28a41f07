#include "skarvel/tests/support/memory_segment.h"

#include <cstring>

#include "skarvel-fst/raw/build.h"
#include "skarvel/src/postings/serializer.h"
#include "skarvel/tests/support/fieldnorm_files.h"

namespace skarvel::test {

namespace {

template <typename R>
void record(R& r, bool is_new, DocId doc, uint32_t position, MemoryArena& arena) {
  if (is_new) {
    r.new_doc(doc, arena);
  } else if (r.current_doc != doc) {
    r.close_doc(arena);
    r.new_doc(doc, arena);
  }
  r.record_position(position, arena);
}

void check(const Result<void>& r, const char* what) {
  if (!r.ok()) invariant_failed(std::string(what) + ": " + r.error().to_string());
}

}  // namespace

void MemorySegmentBuilder::add_field(Field field, RecordOption option, bool fieldnorms) {
  fields_[field] = FieldState{option, fieldnorms, {}, std::vector<uint32_t>(max_doc_, 0)};
}

void MemorySegmentBuilder::add_token(DocId doc, Field field, const std::string& term, uint32_t position) {
  FieldState& f = fields_.at(field);
  SKARVEL_CHECK(doc < max_doc_, "MemorySegmentBuilder: doc < max_doc");
  ++f.lengths[doc];
  auto it = f.terms.find(term);
  const bool is_new = it == f.terms.end();
  if (is_new) {
    AnyRecorder r;
    switch (f.option) {
      case RecordOption::Basic: r = DocIdRecorder{}; break;
      case RecordOption::WithFreqs: r = FreqRecorder{}; break;
      case RecordOption::WithFreqsAndPositions: r = PositionRecorder{}; break;
    }
    it = f.terms.emplace(term, r).first;
  }
  std::visit([&](auto& r) { record(r, is_new, doc, position, arena_); }, it->second);
}

void MemorySegmentBuilder::add_text(DocId doc, Field field, const std::vector<std::string>& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) add_token(doc, field, tokens[i], static_cast<uint32_t>(i));
}

void MemorySegmentBuilder::add_basic_term(DocId doc, Field field, const std::string& term) {
  FieldState& f = fields_.at(field);
  auto it = f.terms.find(term);
  const bool is_new = it == f.terms.end();
  if (is_new) it = f.terms.emplace(term, DocIdRecorder{}).first;
  std::visit([&](auto& r) { record(r, is_new, doc, 0, arena_); }, it->second);
}

void MemorySegmentBuilder::set_length(DocId doc, Field field, uint32_t length) { fields_.at(field).lengths[doc] = length; }

void MemorySegmentBuilder::delete_doc(DocId doc) { deleted_.push_back(doc); }

MemorySegment MemorySegmentBuilder::build() {
  MemorySegment seg;
  seg.max_doc_ = max_doc_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> norm_files;
  for (auto& [field, f] : fields_) {
    if (!f.fieldnorms) continue;
    std::vector<uint8_t> ids(max_doc_);
    for (uint32_t d = 0; d < max_doc_; ++d) ids[d] = id_of_length(f.lengths[d]);
    norm_files.emplace_back(field, std::move(ids));
  }
  auto norms = FieldNormReaders::open(fieldnorm_file(norm_files), max_doc_);
  if (!norms.ok()) invariant_failed("MemorySegmentBuilder: fieldnorms: " + norms.error().to_string());
  seg.fieldnorms_ = *norms;

  RecorderScratch scratch;
  for (auto& [field, f] : fields_) {
    uint64_t total_tokens = 0;
    for (uint32_t l : f.lengths) total_tokens += l;
    std::optional<FieldNormReader> reader;
    if (f.fieldnorms) {
      auto r = seg.fieldnorms_->field_reader(field);
      SKARVEL_CHECK(r.ok() && r->has_value(), "MemorySegmentBuilder: field reader");
      reader = **r;
    }
    VecSink postings, positions, terms;
    auto opened = FieldSerializer::open(f.option, reader, total_tokens, postings, &positions, terms);
    if (!opened.ok()) invariant_failed("MemorySegmentBuilder: open: " + opened.error().to_string());
    FieldSerializer& s = **opened;
    for (const auto& entry : f.terms) {
      const std::string& term = entry.first;
      std::visit(
          [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            check(s.new_term(term, r.term_doc_freq(), R::kRecordsTermFreq), "new_term");
            r.serialize_from_arena(arena_, s, scratch);
            check(s.close_term(), "close_term");
          },
          entry.second);
    }
    check(s.close(), "close");
    MemorySegment::FieldFiles files;
    files.option = f.option;
    files.postings.resize(8);
    std::memcpy(files.postings.data(), &total_tokens, 8);  // little-endian hosts only (x86-64)
    files.postings.insert(files.postings.end(), postings.bytes.begin(), postings.bytes.end());
    files.positions = std::move(positions.bytes);
    files.terms = std::move(terms.bytes);
    seg.files_.emplace(field, std::move(files));
  }
  if (!deleted_.empty()) {
    BitSet alive = BitSet::with_max_value_and_full(max_doc_);
    for (DocId d : deleted_) alive.remove(d);
    std::vector<uint8_t> bytes;
    alive.serialize(bytes);
    auto opened = ReadOnlyBitSet::open(OwnedBytes(std::move(bytes)));
    SKARVEL_CHECK(opened.ok(), "MemorySegmentBuilder: alive bitset");
    seg.alive_.emplace(std::move(*opened));
  }
  return seg;
}

Result<std::shared_ptr<const InvertedIndexReader>> MemorySegment::inverted_index(Field field) const {
  auto it = files_.find(field);
  if (it == files_.end()) {
    return std::make_shared<const InvertedIndexReader>(InvertedIndexReader::empty(RecordOption::Basic, max_doc_));
  }
  const FieldFiles& f = it->second;
  SKARVEL_ASSIGN_OR_RETURN(TermDictionary terms, TermDictionary::open(FileSlice(OwnedBytes(f.terms))));
  if (f.postings.size() < 8) return SkarvelError::unexpected_eof("failed to fill whole buffer");
  uint64_t tokens;
  std::memcpy(&tokens, f.postings.data(), 8);
  FileSlice postings = FileSlice(OwnedBytes(f.postings)).slice_from(8);
  return std::make_shared<const InvertedIndexReader>(std::make_shared<const TermDictionary>(std::move(terms)),
                                                     std::move(postings), FileSlice(OwnedBytes(f.positions)),
                                                     f.option, tokens, max_doc_);
}

}  // namespace skarvel::test
