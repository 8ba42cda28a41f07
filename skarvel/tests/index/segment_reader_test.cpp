// The segment reader over segments written by the real writers into an
// index's directory: every field's postings, norms, fast column and stored
// document read back; a missing ".pos" file tolerated and a damaged one
// refused; the delete file read only when the meta counts deletions and
// refused, like a fast-field file, when it doesn't fit the segment; custom
// alive sets combined; the empty readers of fields not indexed or in no
// document; damaged dictionary and postings sub-files refused; and one
// shared reader per field.
#include "skarvel/src/index/segment_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-common/log.h"
#include "skarvel/tests/directory/memory_sink.h"
#include "skarvel/tests/support/log_capture.h"
#include "skarvel/tests/support/written_segment.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

using test::kBodyField;
using test::kKindField;
using test::kNoteField;
using test::kTagField;
using test::kTitleField;
using test::kWrittenMaxDoc;
using Bodies = std::map<SegmentComponent, std::vector<uint8_t>>;

// The WARN lines captured, as (target, message).
std::vector<std::pair<std::string, std::string>> warn_lines(const test::LogCapture& capture) {
  // Keeps the order of the capture and takes only lines whose level is exactly Warn, so a test can
  // compare the whole list and catch an extra or repeated warning.
  std::vector<std::pair<std::string, std::string>> out;
  for (const test::LogCapture::Line& l : capture.all())
    if (l.level == LogLevel::Warn) out.emplace_back(l.target, l.message);
  return out;
}

// Overwrites n bytes in place, least significant first: v = 7 with n = 4 writes 07 00 00 00. The
// caller keeps at + n within the vector and n at 8 or less, since neither is checked and a shift
// by 64 bits would be undefined.
void put_le(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A composite body holding, per field in increasing order, the sub-file
// of `composite` or its replacement (none drops the field).
std::vector<uint8_t> with_sub_file(const std::vector<uint8_t>& composite, Field field,
                                   std::optional<std::vector<uint8_t>> replacement) {
  // The result is dereferenced unchecked, so `composite` must be a body that parses, such as one
  // from good_bodies().
  const CompositeFile file = *CompositeFile::open(FileSlice(OwnedBytes(composite)));
  // Shared with the sink, so the written bytes can still be read once the block below has
  // destroyed the writer.
  auto state = std::make_shared<test::MemorySinkState>();
  {
    CompositeWrite out(BufferedFileWriter(std::make_unique<test::MemorySink>(state)));
    // kTitleField is the highest id copied. A field added to the schema with a higher id would be
    // lost from the copy unless this bound moves with it.
    for (Field f = 0; f <= kTitleField; ++f) {
      std::vector<uint8_t> bytes;
      if (f == field) {
        if (!replacement) continue;
        bytes = *replacement;
      } else {
        const std::optional<FileSlice> slice = file.open_read(f);
        // A field with no sub-file in the source stays absent from the copy instead of turning
        // into an empty sub-file.
        if (!slice) continue;
        const OwnedBytes b = *slice->read_bytes();
        bytes.assign(b.data(), b.data() + b.len());
      }
      SKARVEL_CHECK(out.for_field(f).write_all(bytes).ok(), "with_sub_file: write");
    }
    SKARVEL_CHECK(out.close().ok(), "with_sub_file: close");
  }
  return state->bytes;
}

// Both lookups are dereferenced, so the field must have a sub-file in `composite`. The bytes are
// copied out, which lets a caller alter them and hand them back to with_sub_file.
std::vector<uint8_t> sub_file(const std::vector<uint8_t>& composite, Field field) {
  const OwnedBytes b = *CompositeFile::open(FileSlice(OwnedBytes(composite)))->open_read(field)->read_bytes();
  return {b.data(), b.data() + b.len()};
}

// Walks the checkpoints in order and reads each block once, so the documents come out in doc id
// order as the checkpoints list them.
std::vector<std::string> stored_docs(const StoreReader& store) {
  std::vector<std::string> docs;
  CheckpointIter it = store.block_checkpoints();
  for (;;) {
    Result<std::optional<Checkpoint>> c = it.next();
    EXPECT_TRUE(c.ok());
    // Covers both ends of the walk: an error, already recorded as a test failure above, and the
    // end of the checkpoints. Either way the documents gathered so far are returned, and a failed
    // result is never dereferenced.
    if (!c.ok() || !*c) return docs;
    const OwnedBytes block = *store.read_block(**c);
    // doc_end is exclusive and positions inside a block start again at 0: a block for documents 3
    // up to 5 is read at p = 0 and p = 1.
    for (uint32_t p = 0; p < (*c)->doc_end - (*c)->doc_start; ++p) {
      const OwnedBytes doc = *StoreReader::doc_bytes_in_block(block, p);
      docs.emplace_back(reinterpret_cast<const char*>(doc.data()), doc.len());
    }
  }
}

// GoogleTest builds a new fixture for each test, so each has its own scratch directory and index.
// The helpers form a chain: new_segment gives an id and a meta, written and with_bodies put files
// behind it, and good_bodies reads such files back as raw material for damage.
class SegmentReaderTest : public ::testing::Test {
 protected:
  kavro::ScratchDir scratch_;
  // Members are initialised in the order they are declared, so scratch_ has to stay above root_
  // and root_ above index_. canonical() also needs the directory to exist already.
  std::filesystem::path root_ = std::filesystem::canonical(scratch_.path());
  Index index_ = *EngineIndexBuilder()
                      .schema(test::written_segment_schema())
                      .settings(test::written_segment_settings())
                      .create_at(root_.string());

  // A new segment of the written segment's size, with that delete record.
  Segment new_segment(std::optional<DeleteMeta> deletes = std::nullopt) const {
    // The qualifier is needed: inside the class the member of the same name hides the free
    // function that makes a segment for an index.
    SegmentMeta meta = skarvel::new_segment(index_).meta().with_max_doc(kWrittenMaxDoc);
    // Only the meta is changed here. A test that wants a delete file writes one itself, which lets
    // the count and the file disagree.
    if (deletes) meta = meta.with_delete_meta(deletes->num_deleted_docs, deletes->opstamp);
    return Segment(index_, meta);
  }
  Segment written(std::optional<DeleteMeta> deletes = std::nullopt) const {
    Segment segment = new_segment(deletes);
    const Result<void> w = test::write_segment_files(segment);
    SKARVEL_CHECK(w.ok(), "write_segment_files");
    return segment;
  }
  // A segment whose files hold `bodies`, each with its footer.
  Segment with_bodies(const Bodies& bodies, std::optional<DeleteMeta> deletes = std::nullopt) const {
    // Each call takes a new segment, so damaged files never overwrite those of a segment made
    // earlier in the same test. A component left out of `bodies` gets no file at all, which is how
    // the tests make one go missing.
    Segment segment = new_segment(deletes);
    for (const auto& [component, body] : bodies) {
      const Result<void> w = test::write_component(segment, component, body);
      SKARVEL_CHECK(w.ok(), "write_component");
    }
    return segment;
  }
  // The bodies come from a segment written just for this call. Tests edit the returned map and
  // write it under another segment with with_bodies.
  Bodies good_bodies() const { return test::read_bodies(written()); }
};

TEST_F(SegmentReaderTest, EveryFieldsTermsPostingsAndPositionsReadBackAsWritten) {
  const Segment segment = written();
  Result<SegmentReader> reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  EXPECT_EQ(reader->segment_id(), segment.id());
  EXPECT_EQ(reader->max_doc(), kWrittenMaxDoc);
  EXPECT_EQ(reader->num_docs(), kWrittenMaxDoc);
  EXPECT_EQ(reader->num_deleted_docs(), 0u);
  EXPECT_EQ(reader->alive_bitset(), nullptr);
  EXPECT_EQ(reader->delete_opstamp(), std::nullopt);

  for (const auto& [field, terms] : test::written_terms()) {
    SCOPED_TRACE(field);
    Result<std::shared_ptr<const InvertedIndexReader>> inv = reader->inverted_index(field);
    ASSERT_TRUE(inv.ok()) << inv.error().to_string();
    EXPECT_EQ((*inv)->record_option(), index_.schema().get_field_entry(field).index_record_option());
    // The expected total counts each position in the body field but one token per document and
    // term elsewhere: a term at three positions of one document adds 3 for the body and 1 for
    // another field.
    uint64_t tokens = 0;
    for (const auto& [term, postings] : terms) {
      for (const auto& [doc, positions] : postings) tokens += field == kBodyField ? positions.size() : 1;
    }
    EXPECT_EQ((*inv)->total_num_tokens(), tokens);

    std::vector<std::string> streamed;
    fst::FstStream stream = *(*inv)->terms().range();
    while (*stream.next()) streamed.emplace_back(stream.key());
    std::vector<std::string> expected_terms;
    for (const auto& [term, postings] : terms) expected_terms.push_back(term);
    // Compared as sequences, so a dictionary that streamed the right terms in the wrong order
    // would fail too.
    EXPECT_EQ(streamed, expected_terms);

    for (const auto& [term, expected] : terms) {
      // Positions are asked of every field, whatever its own record option; the frequency is
      // checked below for the body field alone.
      Result<std::optional<SegmentPostings>> read = (*inv)->read_postings(term, RecordOption::WithFreqsAndPositions);
      ASSERT_TRUE(read.ok() && read->has_value()) << term;
      SegmentPostings& postings = **read;
      test::WrittenPostings got;
      std::vector<uint32_t> positions;
      // The postings already stand on their first document when they are returned, so doc() is
      // read before the first advance(). Advancing first would skip a document.
      for (DocId doc = postings.doc(); doc != TERMINATED; doc = postings.advance()) {
        postings.positions(positions);
        got[doc] = positions;
        if (field == kBodyField) EXPECT_EQ(postings.term_freq(), positions.size());
      }
      // Checked after the walk, so that a list cut short by an error is not taken for one that
      // came to its end.
      EXPECT_TRUE(postings.status().ok());
      EXPECT_EQ(got, expected) << term;
    }
  }
}

TEST_F(SegmentReaderTest, NormsFastColumnAndStoredDocumentsReadBackAsWritten) {
  // The segment is a temporary that is gone after this statement, so everything below relies on
  // the reader not needing it any more.
  const Result<SegmentReader> reader = SegmentReader::open(written());
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  for (const auto& [field, ids] : test::written_fieldnorms()) {
    Result<std::optional<FieldNormReader>> norms = reader->fieldnorm_readers()->field_reader(field);
    ASSERT_TRUE(norms.ok() && norms->has_value()) << field;
    const std::span<const uint8_t> bytes = *(*norms)->bytes();
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), ids) << field;
  }
  // The tag field has no norms, and that is an empty optional inside a successful result, not an
  // error.
  EXPECT_FALSE(reader->fieldnorm_readers()->field_reader(kTagField)->has_value());

  Result<std::optional<FastFieldReaders::U64Column>> kind = reader->fast_fields().column_of_types(std::nullopt, "kind");
  ASSERT_TRUE(kind.ok() && kind->has_value());
  // Comparing with a one-element vector checks the number of values as well as the value: a
  // document with none or with two would fail.
  for (DocId doc = 0; doc < kWrittenMaxDoc; ++doc)
    EXPECT_EQ((*kind)->first.values_for_doc(doc), std::vector<uint64_t>{test::written_kinds()[doc]}) << doc;

  Result<StoreReader> store = reader->get_store_reader(2);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  EXPECT_EQ(stored_docs(*store), test::written_stored_docs());
}

TEST_F(SegmentReaderTest, WithoutAPositionsFileTheSegmentOpensAndItsFieldsHaveNoPositions) {
  Bodies bodies = good_bodies();
  // The whole file goes, which the reader tolerates. A positions file that exists but lacks the
  // body field's entry is a different case, refused in the damaged sub-files test below.
  bodies.erase(SegmentComponent::Positions);
  Result<SegmentReader> reader = SegmentReader::open(with_bodies(bodies));
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  for (const Field field : {kBodyField, kTagField, kKindField}) {
    Result<std::shared_ptr<const InvertedIndexReader>> inv = reader->inverted_index(field);
    ASSERT_TRUE(inv.ok()) << field << ": " << inv.error().to_string();
  }
  // Docs and frequencies are still there; the positions they point at are
  // not, and asking for them is an error rather than a read past the slice.
  const std::shared_ptr<const InvertedIndexReader> body = *reader->inverted_index(kBodyField);
  Result<std::optional<SegmentPostings>> freqs = body->read_postings("the", RecordOption::WithFreqs);
  ASSERT_TRUE(freqs.ok() && freqs->has_value());
  // The written segment has "the" in documents 0 and 1, and twice in document 1, so the walk goes
  // 0, 1 and the frequency there is 2.
  EXPECT_EQ((*freqs)->doc(), 0u);
  EXPECT_EQ((*freqs)->advance(), 1u);
  EXPECT_EQ((*freqs)->term_freq(), 2u);
  Result<std::optional<SegmentPostings>> positions = body->read_postings("the", RecordOption::WithFreqsAndPositions);
  ASSERT_FALSE(positions.ok());
  EXPECT_TRUE(positions.error().is_io(IoErrorKind::InvalidData));
}

TEST_F(SegmentReaderTest, APositionsFileThatIsThereButDamagedFailsTheOpen) {
  // A composite table past its file, and a file without a footer.
  Bodies bodies = good_bodies();
  // with_bodies still adds a footer to these four bytes, so it is the composite body that fails to
  // open here, not the footer.
  bodies[SegmentComponent::Positions] = {0xff, 0xff, 0xff, 0xff};
  Result<SegmentReader> bad_table = SegmentReader::open(with_bodies(bodies));
  ASSERT_FALSE(bad_table.ok());
  EXPECT_TRUE(bad_table.error().is_io(IoErrorKind::InvalidData)) << bad_table.error().to_string();

  // With the entry erased, with_bodies writes no positions file, leaving the path free for the raw
  // file below.
  bodies.erase(SegmentComponent::Positions);
  const Segment segment = with_bodies(bodies);
  // Written past write_component, which would have added a footer. The stream is a temporary, so
  // it is flushed and closed at the end of this statement, before the open reads the file.
  std::ofstream(root_ / segment.relative_path(SegmentComponent::Positions)) << "no footer here";
  Result<SegmentReader> no_footer = SegmentReader::open(segment);
  ASSERT_FALSE(no_footer.ok());
  ASSERT_NE(no_footer.error().open_read_error(), nullptr) << no_footer.error().to_string();
  // The kind matters: only a file that does not exist may be taken as a segment without positions.
  // An IoError on an existing file has to come through.
  EXPECT_EQ(no_footer.error().open_read_error()->kind, OpenReadError::Kind::IoError);
  EXPECT_EQ(no_footer.error().open_read_error()->path, segment.relative_path(SegmentComponent::Positions));
}

TEST_F(SegmentReaderTest, AMissingComponentOtherThanPositionsFailsTheOpenNamingIt) {
  const Bodies good = good_bodies();
  // Positions is left out because its absence is tolerated, and the delete file because it is
  // opened only when the meta counts deletions.
  for (SegmentComponent c : {SegmentComponent::Terms, SegmentComponent::Store, SegmentComponent::Postings,
                             SegmentComponent::FastFields, SegmentComponent::FieldNorms}) {
    Bodies bodies = good;
    bodies.erase(c);
    const Segment segment = with_bodies(bodies);
    Result<SegmentReader> reader = SegmentReader::open(segment);
    ASSERT_FALSE(reader.ok()) << segment.relative_path(c);
    ASSERT_NE(reader.error().open_read_error(), nullptr) << reader.error().to_string();
    EXPECT_EQ(reader.error().open_read_error()->kind, OpenReadError::Kind::FileDoesNotExist);
    // The path here carries the directory in front of the file name, unlike in the footer error
    // above, so only its end is compared.
    EXPECT_TRUE(reader.error().open_read_error()->path.ends_with("/" + segment.relative_path(c)))
        << reader.error().open_read_error()->path;
  }
}

TEST_F(SegmentReaderTest, ADeleteRecordOfNoDeletedDocumentsLeavesTheDeleteFileUnopened) {
  // No delete file exists: opening it would fail.
  Result<SegmentReader> reader = SegmentReader::open(written(DeleteMeta{0, 3}));
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  EXPECT_EQ(reader->num_docs(), kWrittenMaxDoc);
  EXPECT_EQ(reader->alive_bitset(), nullptr);
  EXPECT_EQ(reader->delete_opstamp(), std::optional<uint64_t>(3));
}

TEST_F(SegmentReaderTest, TheDeleteFileGivesTheAliveSetAndTheCounts) {
  // The count in the meta, 2, agrees with the two ids written to the file below. Of five
  // documents, 0, 2 and 4 stay alive, which the even-number check at the end relies on.
  const Segment segment = written(DeleteMeta{2, 4});
  const std::vector<DocId> deleted = {1, 3};
  ASSERT_TRUE(test::write_component(segment, SegmentComponent::Delete, test::delete_file_body(deleted)).ok());
  Result<SegmentReader> reader = SegmentReader::open(segment);
  ASSERT_TRUE(reader.ok()) << reader.error().to_string();
  EXPECT_EQ(reader->num_docs(), 3u);
  EXPECT_EQ(reader->num_deleted_docs(), 2u);
  EXPECT_EQ(reader->delete_opstamp(), std::optional<uint64_t>(4));
  ASSERT_NE(reader->alive_bitset(), nullptr);
  for (DocId doc = 0; doc < kWrittenMaxDoc; ++doc) EXPECT_EQ(reader->alive_bitset()->contains(doc), doc % 2 == 0);
}

TEST_F(SegmentReaderTest, ADeleteFileThatDoesNotFitTheSegmentIsCorruptionNamingIt) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
  };
  std::vector<uint8_t> six;
  // A well-formed set for one document too many. It opens on its own, as the custom alive set test
  // shows, so only a comparison with the segment's max_doc can refuse it.
  BitSet::with_max_value_and_full(kWrittenMaxDoc + 1).serialize(six);
  std::vector<uint8_t> long_body = test::delete_file_body({});
  // Five documents fit in one 64-bit word, so eight more bytes make a second word that the max
  // value does not call for.
  long_body.resize(long_body.size() + 8, 0xff);
  // The last two bodies stop early: {5, 0} ends inside the four-byte max value, and {5, 0, 0, 0}
  // holds the value 5 but none of the bits it promises.
  const Case cases[] = {
      {"max value 6 in a segment of 5", six},
      {"a word more than max value asks", long_body},
      {"shorter than the max value", {5, 0}},
      {"no word", {5, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // The count has to be above zero, or the reader would leave the file unopened and the bad body
    // would go unnoticed.
    const Segment segment = written(DeleteMeta{1, 2});
    ASSERT_TRUE(test::write_component(segment, SegmentComponent::Delete, c.body).ok());
    Result<SegmentReader> reader = SegmentReader::open(segment);
    ASSERT_FALSE(reader.ok()) << c.name;
    ASSERT_EQ(reader.error().kind(), SkarvelError::Kind::DataCorruption) << c.name << ": " << reader.error().to_string();
    EXPECT_EQ(reader.error().data_corruption()->filepath,
              std::optional<std::string>(segment.relative_path(SegmentComponent::Delete)))
        << c.name;
  }
}

TEST_F(SegmentReaderTest, AFastFieldFileOfAnotherNumberOfRowsIsCorruptionNamingIt) {
  columnar::ColumnarWriter columns;
  ASSERT_TRUE(columns.record_numerical(0, "kind", columnar::NumericalValue::u64(1)).ok());
  VecSink fast;
  // Serialised for 4 rows against a segment of 5. The file is valid in itself and its column has
  // the expected name, so the row count is the only thing wrong.
  ASSERT_TRUE(columns.serialize(kWrittenMaxDoc - 1, fast).ok());
  Bodies bodies = good_bodies();
  bodies[SegmentComponent::FastFields] = fast.bytes;
  const Segment segment = with_bodies(bodies);
  Result<SegmentReader> reader = SegmentReader::open(segment);
  ASSERT_FALSE(reader.ok());
  ASSERT_EQ(reader.error().kind(), SkarvelError::Kind::DataCorruption) << reader.error().to_string();
  EXPECT_EQ(reader.error().data_corruption()->filepath,
            std::optional<std::string>(segment.relative_path(SegmentComponent::FastFields)));
}

TEST_F(SegmentReaderTest, ACustomAliveSetKeepsOnlyTheDocumentsAliveInBoth) {
  // Builds a custom set from the ids to leave out, using the same bytes a delete file holds, so
  // both kinds of set come from one format.
  const auto alive_without = [](std::vector<DocId> deleted) {
    return *ReadOnlyBitSet::open(OwnedBytes(test::delete_file_body(deleted)));
  };
  const Segment segment = written(DeleteMeta{1, 2});
  const std::vector<DocId> deleted = {1};
  ASSERT_TRUE(test::write_component(segment, SegmentComponent::Delete, test::delete_file_body(deleted)).ok());
  // The file deletes 1 and the custom set leaves out 1 and 3. Document 1 is dead in both and must
  // count once: 2 deleted and 3 alive, not 3 and 2.
  Result<SegmentReader> both = SegmentReader::open_with_custom_alive_set(segment, alive_without({1, 3}));
  ASSERT_TRUE(both.ok()) << both.error().to_string();
  EXPECT_EQ(both->num_docs(), 3u);
  EXPECT_EQ(both->num_deleted_docs(), 2u);
  for (DocId doc = 0; doc < kWrittenMaxDoc; ++doc) EXPECT_EQ(both->alive_bitset()->contains(doc), doc % 2 == 0);

  // With no delete record the custom set stands alone: one of five documents is left out, so four
  // remain.
  Result<SegmentReader> custom_only = SegmentReader::open_with_custom_alive_set(written(), alive_without({4}));
  ASSERT_TRUE(custom_only.ok());
  EXPECT_EQ(custom_only->num_docs(), 4u);
  EXPECT_FALSE(custom_only->alive_bitset()->contains(4));

  std::vector<uint8_t> six;
  BitSet::with_max_value_and_full(kWrittenMaxDoc + 1).serialize(six);
  Result<SegmentReader> wrong_size =
      SegmentReader::open_with_custom_alive_set(written(), *ReadOnlyBitSet::open(OwnedBytes(six)));
  ASSERT_FALSE(wrong_size.ok());
  // The same six-document set that is corruption when read from a delete file is a bad argument
  // when the caller passes it in.
  EXPECT_EQ(wrong_size.error().kind(), SkarvelError::Kind::InvalidArgument);
}

TEST_F(SegmentReaderTest, AFieldNotIndexedGivesAnEmptyBasicReaderAndWarnsEveryTime) {
  const Result<SegmentReader> reader = SegmentReader::open(written());
  ASSERT_TRUE(reader.ok());
  // Made after the open, so the exact list checked at the end is about the inverted_index calls.
  test::LogCapture warnings;
  // Holds both readers until they are compared. If the first were freed, the second could be given
  // the same address and the pointers would match by accident.
  std::vector<std::shared_ptr<const InvertedIndexReader>> readers;
  for (int i = 0; i < 2; ++i) {
    Result<std::shared_ptr<const InvertedIndexReader>> inv = reader->inverted_index(kNoteField);
    ASSERT_TRUE(inv.ok()) << inv.error().to_string();
    EXPECT_EQ((*inv)->record_option(), RecordOption::Basic);
    EXPECT_EQ((*inv)->terms().num_terms(), 0u);
    EXPECT_EQ((*inv)->total_num_tokens(), 0u);
    readers.push_back(*inv);
  }
  EXPECT_NE(readers[0], readers[1]) << "never cached";
  const std::pair<std::string, std::string> line{"skarvel::index::segment_reader", "Field \"note\" does not seem indexed."};
  EXPECT_EQ(warn_lines(warnings), (std::vector<std::pair<std::string, std::string>>{line, line}));
}

TEST_F(SegmentReaderTest, AFieldInNoDocumentGivesAnEmptyReaderWithItsOwnRecordOption) {
  const Result<SegmentReader> reader = SegmentReader::open(written());
  ASSERT_TRUE(reader.ok());
  test::LogCapture warnings;
  const auto first = reader->inverted_index(kTitleField);
  const auto second = reader->inverted_index(kTitleField);
  ASSERT_TRUE(first.ok() && second.ok());
  // The option comes from the field's schema entry, in contrast to the Basic fallback given for a
  // field that is not indexed.
  EXPECT_EQ((*first)->record_option(), RecordOption::WithFreqs);
  EXPECT_EQ((*first)->terms().num_terms(), 0u);
  // Looking up a term in the empty reader succeeds with no postings, so a query needs no special
  // case for such a field.
  EXPECT_FALSE((*(*first)->read_postings("anything", RecordOption::WithFreqs)).has_value());
  EXPECT_NE(*first, *second) << "never cached";
  // The field is indexed and merely unused in this segment, so no warning is due.
  EXPECT_TRUE(warn_lines(warnings).empty());
}

TEST_F(SegmentReaderTest, DamagedDictionaryAndPostingsSubFilesAreRefusedWhenTheFieldIsOpened) {
  const Bodies good = good_bodies();
  const std::vector<uint8_t>& terms = good.at(SegmentComponent::Terms);
  const std::vector<uint8_t> body_terms = sub_file(terms, kBodyField);
  // Patches a copy of the body field's dictionary at a distance from its end. at_from_end must be
  // at least width and at most the dictionary's size, or put_le would write outside the vector.
  const auto dictionary_with = [&](size_t at_from_end, uint64_t value, int width) {
    std::vector<uint8_t> b = body_terms;
    put_le(b, b.size() - at_from_end, value, width);
    return b;
  };
  struct Case {
    const char* name;
    SegmentComponent component;
    std::optional<std::vector<uint8_t>> sub_file;  // of the body field
    std::function<void(const SkarvelError&)> check;
  };
  // Returns a checker for the error's kind and the start of its message. rfind with position 0 can
  // match only at the front, so text after the prefix, such as sizes, is free to vary. The
  // captures are by value because the checker outlives this call's arguments.
  const auto io = [](IoErrorKind kind, std::string prefix) {
    return [kind, prefix](const SkarvelError& e) {
      EXPECT_TRUE(e.is_io(kind)) << e.to_string();
      EXPECT_EQ(e.message().rfind(prefix, 0), 0u) << e.message();
    };
  };
  // Stricter than io: the whole comment must match, and no file path may be given. A failed ASSERT
  // leaves only the checker, not the test that runs it.
  const auto corruption = [](std::string comment) {
    return [comment](const SkarvelError& e) {
      ASSERT_EQ(e.kind(), SkarvelError::Kind::DataCorruption) << e.to_string();
      EXPECT_EQ(e.data_corruption()->comment, comment);
      EXPECT_EQ(e.data_corruption()->filepath, std::nullopt);
    };
  };
  // The dictionary cases change its last 16 bytes: an 8-byte term-info length, a 4-byte version at
  // 8 from the end and a 4-byte type at 4 from the end. Fifteen bytes is therefore one too few,
  // and a length equal to the whole dictionary cannot fit in what precedes those 16 bytes.
  const Case cases[] = {
      {"dictionary type 2", SegmentComponent::Terms, dictionary_with(4, 2, 4),
       io(IoErrorKind::InvalidData, "Unsupported dictionary type, compiled skarvel with Fst, but got SSTable")},
      {"dictionary type 7", SegmentComponent::Terms, dictionary_with(4, 7, 4),
       io(IoErrorKind::InvalidData, "Unsupported dictionary type, found 7")},
      {"dictionary version 3", SegmentComponent::Terms, dictionary_with(8, 3, 4),
       io(IoErrorKind::InvalidData, "Unsupported fst version, expected 1, found 3")},
      {"dictionary of 15 bytes", SegmentComponent::Terms,
       std::vector<uint8_t>(body_terms.end() - 15, body_terms.end()),
       io(IoErrorKind::InvalidData, "term dictionary of 15 bytes")},
      {"a term-info length past the rest", SegmentComponent::Terms, dictionary_with(16, body_terms.size(), 8),
       io(IoErrorKind::InvalidData, "term dictionary: a term-info store of")},
      {"postings of 7 bytes", SegmentComponent::Postings, std::vector<uint8_t>(7, 0),
       io(IoErrorKind::InvalidData, "postings of field \"body\" are 7 bytes")},
      {"no dictionary", SegmentComponent::Terms, std::nullopt,
       corruption("Failed to open field \"body\"'s term dictionary in the composite file. Has the schema been "
                  "modified?")},
      {"no positions", SegmentComponent::Positions, std::nullopt,
       corruption("Failed to open field \"body\"'s positions in the composite file. Has the schema been modified?")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that damage from one does not carry over into the next.
    Bodies bodies = good;
    // The composite file is rebuilt with a valid table and only the body's entry replaced or
    // dropped. That is why the segment itself still opens and the error waits until the body field
    // is asked for.
    bodies[c.component] = with_sub_file(good.at(c.component), kBodyField, c.sub_file);
    Result<SegmentReader> reader = SegmentReader::open(with_bodies(bodies));
    ASSERT_TRUE(reader.ok()) << "fields open lazily: " << reader.error().to_string();
    Result<std::shared_ptr<const InvertedIndexReader>> inv = reader->inverted_index(kBodyField);
    ASSERT_FALSE(inv.ok());
    c.check(inv.error());
    EXPECT_TRUE(reader->inverted_index(kTagField).ok()) << "the other fields still open";
  }
}

TEST_F(SegmentReaderTest, AFieldsReaderIsOpenedOnceAndSharedByCallsCopiesAndThreads) {
  const Segment segment = written();
  const SegmentReader reader = *SegmentReader::open(segment);
  const std::shared_ptr<const InvertedIndexReader> first = *reader.inverted_index(kBodyField);
  // Pointers are compared, not contents: the second call must hand back the very same reader.
  EXPECT_EQ(*reader.inverted_index(kBodyField), first);
  // The copy has to share what the source already opened; a cache copied empty would give another
  // pointer here.
  const SegmentReader copy = reader;
  EXPECT_EQ(*copy.inverted_index(kBodyField), first);
  EXPECT_NE(*reader.inverted_index(kTagField), first);

  // Fresh readers, each asked by two threads at once.
  for (int round = 0; round < 20; ++round) {
    const SegmentReader fresh = *SegmentReader::open(segment);
    // Holds each thread until both have arrived. Without it the first might finish before the
    // second starts, and only the already cached path would be tested.
    std::latch start(2);
    std::shared_ptr<const InvertedIndexReader> got[2];
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      // t is captured by value because the loop changes it; the rest by reference, which holds
      // because the threads are joined before those variables go away. Each thread writes only its
      // own slot of got.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = *fresh.inverted_index(kBodyField);
      });
    }
    // The joins also order the threads' writes before the reads of got below.
    for (std::thread& t : threads) t.join();
    ASSERT_NE(got[0], nullptr);
    EXPECT_EQ(got[0], got[1]) << "round " << round;
    // A later call must return the reader both threads received, so the one kept in the cache is
    // the one that was handed out.
    EXPECT_EQ(*fresh.inverted_index(kBodyField), got[0]);
  }
}

}  // namespace
}  // namespace skarvel
