/*
 * Drives the per-field postings writers over in-memory arenas and checks the outcome at two
 * depths: the raw bytes a recorder leaves in its list, and the terms an inverted index reader
 * returns after serialization. Most tests share one fixture, whose schema, writers, indexing
 * context and term buffer are built afresh for each test. Terms go in either as one prepared key
 * at a time or as a token stream through index_text. Byte checks follow a key through the term
 * table to its recorder and on to its list, while read-back checks go through the field serializer
 * as well.
 */
#include "skarvel/src/postings/postings_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "skarvel/src/postings/recorder.h"
#include "skarvel/src/tokenizer/facet_tokenizer.h"
#include "skarvel/tests/postings/written_postings.h"

namespace skarvel {
namespace {

using namespace std::string_literals;
using Bytes = std::vector<uint8_t>;
using test::ReadDoc;
using test::ReadTerm;

// The enumerators are field ids, so their order must match the add_field calls in test_schema():
// the first field added is 0, and kNum is the 4 that a log message below spells out. kNumFields
// must stay last, because it serves as the count.
enum : Field { kBasic, kFreq, kPos, kUnindexedText, kNum, kFacet, kJson, kNumFields };

TextOptions text(std::optional<RecordOption> record) {
  TextOptions o;
  // Without a record option `indexing` stays unset. Such a text field still gets a postings
  // writer, which a row for kUnindexedText below relies on.
  if (record) o.indexing = TextFieldIndexing{*record, true, "default"};
  return o;
}

Schema test_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("basic", FieldType::str(text(RecordOption::Basic))));
  b.add_field(FieldEntry("freq", FieldType::str(text(RecordOption::WithFreqs))));
  b.add_field(FieldEntry("pos", FieldType::str(text(RecordOption::WithFreqsAndPositions))));
  b.add_field(FieldEntry("unindexed", FieldType::str(text(std::nullopt))));
  b.add_field(FieldEntry("num", FieldType::u64(NumericOptions{.indexed = true})));
  b.add_field(FieldEntry("tag", FieldType::facet(FacetOptions{})));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  b.add_field(FieldEntry("json", FieldType::json_object(json)));
  return std::move(b).build();
}

// The whole key of `value` in `field`.
Bytes key_of(Field field, std::string_view value) {
  // The key is a 4-byte field prefix followed by the value's bytes, which is why later tests cut
  // it with subspan(4) to get the bare term. The bytes are copied out because `term` is gone after
  // the return.
  IndexingTerm term;
  term.set_field(field);
  term.append(value);
  const auto s = term.serialized();
  return Bytes(s.begin(), s.end());
}

class PostingsWriterTest : public ::testing::Test {
 protected:
  PostingsWriterTest() : schema_(test_schema()), writers_(schema_), ctx_(1024) {}

  // Goes straight to record_term, so neither the token length check nor the position bookkeeping
  // of index_text takes part.
  void record(Field field, DocId doc, uint32_t position, std::string_view value) {
    writers_.get_for_field(field).record_term(doc, position, key_of(field, value), ctx_);
  }
  // The term's recorder, read as an R, or none when the table lacks the key.
  template <typename R>
  std::optional<R> recorder(Field field, std::string_view value) const {
    // The table maps the key to an address in term_arena, where the recorder lies as raw bytes. R
    // must be the type the field's writer stored, since nothing here checks it, and must be
    // trivially copyable. Copying with memcpy puts no demand on the alignment of the address.
    const auto addr = ctx_.term_index.get(key_of(field, value), ctx_.term_arena);
    if (!addr) return std::nullopt;
    R r;
    std::memcpy(&r, ctx_.term_arena.slice(*addr, sizeof(R)).data(), sizeof(R));
    return r;
  }
  // An absent term and an empty list both come back as no bytes; a test that must tell them apart
  // asks recorder() instead.
  template <typename R>
  Bytes list_of(Field field, std::string_view value) const {
    const auto r = recorder<R>(field, value);
    if (!r) return {};
    Bytes out;
    r->list.read_to_end(ctx_.arena, out);
    return out;
  }
  // The caller owns `position`, so several values of one document's field can continue the same
  // count; a new document needs a fresh one. The field is set first because the tokens are
  // appended to the prefix held in term_.
  void index_text(Field field, DocId doc, const std::vector<std::string>& tokens, IndexingPosition& position) {
    auto stream = test::stream_of(tokens);
    term_.set_field(field);
    writers_.get_for_field(field).index_text(doc, stream, term_, ctx_, position);
  }
  std::map<Field, std::shared_ptr<const InvertedIndexReader>> written(uint32_t max_doc) const {
    return test::write_and_read(schema_, writers_, ctx_, max_doc);
  }

  // schema_ must stay declared before writers_: members are built in declaration order, and the
  // constructor builds writers_ from schema_.
  Schema schema_;
  PerFieldPostingsWriter writers_;
  IndexingContext ctx_;
  IndexingTerm term_;
};

// Selects the recorder type a row is read as. It has to match what the field's writer stored, or
// recorder<R>() would reinterpret the bytes of another type.
enum class Kind { DocId, Freq, Position };

// A term at positions 0, 4, 7 of doc 5 and at 2 of doc 9 in every field:
// each field's writer leaves the list of its record option's recorder.
TEST_F(PostingsWriterTest, EachFieldRecordsWithTheRecorderOfItsRecordOption) {
  for (Field f = 0; f < kNumFields; ++f) {
    for (uint32_t p : {0u, 4u, 7u}) record(f, 5, p, "x");
    record(f, 9, 2, "x");
  }
  // Numbers are VInts with 7 bits per byte, and 0x80 marks the last byte. Doc 5 gives 0x85 and doc
  // 9 its delta of 4, 0x84; the positions leave no trace.
  const Bytes doc_list = {0x85, 0x84};
  // The frequency 3 (0x83) follows doc 5 once that document is closed. Doc 9 is still open, so its
  // frequency is not in the list but in current_tf.
  const Bytes freq_list = {0x85, 0x83, 0x84};
  // Positions are stored plus one and not as deltas: 0, 4 and 7 become 0x81, 0x85 and 0x88. Then
  // 0x80 ends doc 5, 0x84 is the delta to doc 9 and 0x83 is its position 2. No end byte follows
  // while the last document is open.
  const Bytes position_list = {0x85, 0x81, 0x85, 0x88, 0x80, 0x84, 0x83};
  struct Row {
    Field field;
    Kind kind;
  };
  const Row rows[] = {
      {kBasic, Kind::DocId}, {kFreq, Kind::Freq},   {kPos, Kind::Position},  {kUnindexedText, Kind::DocId},
      // A JSON field's record_term is a non-text leaf's: document ids only,
      // whatever its text record option.
      {kNum, Kind::DocId},   {kFacet, Kind::DocId}, {kJson, Kind::DocId},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(schema_.get_field_entry(row.field).name());
    switch (row.kind) {
      case Kind::DocId: EXPECT_EQ(list_of<DocIdRecorder>(row.field, "x"), doc_list); break;
      case Kind::Freq: {
        EXPECT_EQ(list_of<FreqRecorder>(row.field, "x"), freq_list);
        EXPECT_EQ(recorder<FreqRecorder>(row.field, "x")->current_tf, 1u);
        EXPECT_EQ(recorder<FreqRecorder>(row.field, "x")->term_doc_freq(), 2u);
        break;
      }
      case Kind::Position:
        EXPECT_EQ(list_of<PositionRecorder>(row.field, "x"), position_list);
        EXPECT_EQ(recorder<PositionRecorder>(row.field, "x")->term_doc_freq(), 2u);
        break;
    }
    // Three tokens in doc 5 and one in doc 9, counted per writer whatever its recorder keeps.
    EXPECT_EQ(writers_.get_for_field(row.field).total_num_tokens(), 4u);
  }
  // One value makes a separate entry for each field, because the field is part of the key.
  EXPECT_EQ(ctx_.term_index.len(), static_cast<size_t>(kNumFields));
}

// The first document is stored as its own id, and VInt(0) is the single byte 0x80, so a recorder
// can't take a 0 to mean that no document was seen. Position 3 adds 0x84 to the position list
// only; the frequency list ends after the document because its count is still in the recorder.
TEST_F(PostingsWriterTest, ATermWhoseFirstDocumentIsZeroStartsItsListWithTheByte80) {
  for (Field f : {kBasic, kFreq, kPos}) record(f, 0, 3, "z");
  EXPECT_EQ(list_of<DocIdRecorder>(kBasic, "z"), Bytes{0x80});
  EXPECT_EQ(list_of<FreqRecorder>(kFreq, "z"), Bytes{0x80});
  EXPECT_EQ(list_of<PositionRecorder>(kPos, "z"), (Bytes{0x80, 0x84}));
}

// The first value's tokens take positions 0 and 1 and end at 2; the gap moves the start of the
// next value to 3. After "c" the end is 4, and with the gap 5. So "b" and "c" are not neighbours,
// and a phrase can't match across two values.
TEST_F(PostingsWriterTest, PositionsContinueAcrossTheValuesOfADocumentsFieldWithAGapOfOne) {
  IndexingPosition position;
  index_text(kPos, 0, {"a", "b"}, position);
  EXPECT_TRUE(term_.is_empty()) << "the term buffer comes back holding the prefix";
  index_text(kPos, 0, {"c"}, position);
  EXPECT_EQ(position.num_tokens, 3u);
  EXPECT_EQ(position.end_position, 5u);
  EXPECT_EQ(writers_.get_for_field(kPos).total_num_tokens(), 3u);

  const auto readers = written(1);
  // Each ReadTerm holds the document frequency, then one (doc, frequency, positions) entry per
  // document.
  const auto terms = test::read_all(*readers.at(kPos));
  EXPECT_EQ(terms, (std::map<std::string, ReadTerm>{
                       {"a", {1, {{0, 1, {0}}}}},
                       {"b", {1, {{0, 1, {1}}}}},
                       {"c", {1, {{0, 1, {3}}}}},
                   }));
}

// Positions are kept as position + 1, 0 ending a document's list: the last
// u32 position (a pre-tokenized token's, or one that wraps) must not turn
// into that end and make the rest of the list read as other documents.
TEST_F(PostingsWriterTest, TheLastU32PositionStaysInItsDocumentAndTheNextDocumentsReadBackWhole) {
  const auto token_at = [](std::string text, size_t position) {
    Token t;
    t.text = std::move(text);
    t.position = position;
    return t;
  };
  // In both documents "b" and "c" ask for a position whose plus-one form doesn't fit: UINT32_MAX +
  // 1 wraps to 0, the end mark. Both are expected back at UINT32_MAX - 1, whose stored form is
  // UINT32_MAX.
  for (DocId doc : {0u, 2u}) {
    // A token left at Token's default position (size_t -1) lands there too.
    test::VecTokenStream stream({token_at("a", 0), token_at("b", UINT32_MAX), token_at("c", Token{}.position)});
    IndexingPosition position;
    term_.set_field(kPos);
    writers_.get_for_field(kPos).index_text(doc, stream, term_, ctx_, position);
  }
  // Doc 3 is recorded behind the extreme positions. Had a stray end mark split the list, its id,
  // frequency or position would read back wrong.
  IndexingPosition position;
  index_text(kPos, 3, {"b"}, position);

  const auto terms = test::read_all(*written(4).at(kPos));
  const uint32_t last = UINT32_MAX - 1;  // the largest position the lists can hold
  EXPECT_EQ(terms, (std::map<std::string, ReadTerm>{
                       {"a", {2, {{0, 1, {0}}, {2, 1, {0}}}}},
                       {"b", {3, {{0, 1, {last}}, {2, 1, {last}}, {3, 1, {0}}}}},
                       {"c", {2, {{0, 1, {last}}, {2, 1, {last}}}}},
                   }));
}

TEST_F(PostingsWriterTest, ATokenOfMaxTokenLenIsIndexedAndALongerOneDroppedWithAWarning) {
  // The capture has to exist before indexing starts, or the warning would be missed.
  test::LogCapture log;
  const std::string longest(MAX_TOKEN_LEN, 'a');
  const std::string too_long(MAX_TOKEN_LEN + 1, 'b');
  IndexingPosition position;
  index_text(kPos, 0, {longest, "m", too_long, "n"}, position);

  // The dropped token is left out of both counts, yet it uses up position 2: the stream's
  // positions are 0 to 3, and "n" reads back at 3.
  EXPECT_EQ(position.num_tokens, 3u);
  EXPECT_EQ(writers_.get_for_field(kPos).total_num_tokens(), 3u);
  EXPECT_FALSE(recorder<PositionRecorder>(kPos, too_long).has_value());
  EXPECT_EQ(ctx_.term_index.len(), 3u);
  // The dropped token's place in the stream stays a gap.
  const auto terms = test::read_all(*written(1).at(kPos));
  EXPECT_EQ(terms.at(longest).docs, (std::vector<ReadDoc>{{0, 1, {0}}}));
  EXPECT_EQ(terms.at("m").docs, (std::vector<ReadDoc>{{0, 1, {1}}}));
  EXPECT_EQ(terms.at("n").docs, (std::vector<ReadDoc>{{0, 1, {3}}}));

  // An ASSERT, because the lines after it index the first message.
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_EQ(log.all()[0].level, LogLevel::Warn);
  EXPECT_EQ(log.all()[0].target, "skarvel::postings::postings_writer");
  EXPECT_EQ(log.all()[0].message,
            "A token exceeding MAX_TOKEN_LEN (65531>65530) was dropped. Search for MAX_TOKEN_LEN in the documentation "
            "for more information.");
}

TEST_F(PostingsWriterTest, ATermTooLongForTheTableIsSkippedWithAWarningAndTheNextTermStillRecords) {
  test::LogCapture log;
  // With the 4-byte field prefix the key is longer than an arena page: 1048576 + 4 = 1048580, the
  // number in the message below.
  const std::string huge(kArenaPageSize, 'h');
  record(kNum, 0, 0, huge);
  record(kNum, 0, 0, "ok");
  record(kNum, 1, 0, "ok");

  // The skipped term adds neither a token nor a table entry; the two tokens are "ok" in docs 0 and
  // 1.
  EXPECT_EQ(writers_.get_for_field(kNum).total_num_tokens(), 2u);
  EXPECT_EQ(ctx_.term_index.len(), 1u);
  EXPECT_EQ(list_of<DocIdRecorder>(kNum, "ok"), (Bytes{0x80, 0x81}));
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_EQ(log.all()[0].level, LogLevel::Warn);
  EXPECT_EQ(log.all()[0].target, "skarvel::postings::postings_writer");
  EXPECT_EQ(log.all()[0].message, "A term of field 4 was dropped: its key of 1048580 bytes doesn't fit the term table");
}

TEST_F(PostingsWriterTest, AFacetValueIsIndexedAsEveryPrefixOfItsPath) {
  // The s suffix keeps the NUL between the two path segments; a plain C string would end there.
  const std::string path = "a\0b"s;
  for (DocId doc : {1u, 3u}) {
    Token token;
    FacetTokenStream stream(path, token);
    IndexingPosition position;
    term_.set_field(kFacet);
    writers_.get_for_field(kFacet).index_text(doc, stream, term_, ctx_, position);
    // Two segments make three tokens: the empty root path, "a" and the whole path.
    EXPECT_EQ(position.num_tokens, 3u);
  }
  const ReadTerm both = {2, {{1, 1, {}}, {3, 1, {}}}};
  EXPECT_EQ(test::read_all(*written(4).at(kFacet)),
            (std::map<std::string, ReadTerm>{{"", both}, {"a", both}, {path, both}}));
  EXPECT_EQ(writers_.get_for_field(kFacet).total_num_tokens(), 6u);
}

// Documents 0, 2 and 3 of three fields, written and read back: doc ids,
// frequencies, positions, document counts and token counts.
TEST_F(PostingsWriterTest, SerializeReplaysEveryTermIntoTheFieldSerializer) {
  // Document 1 has no tokens, so it is in no posting list. The lengths 3, 0, 1 and 4 add up to the
  // 8 tokens expected of each field.
  const std::vector<std::vector<std::string>> docs = {{"a", "b", "a"}, {}, {"b"}, {"a", "c", "a", "a"}};
  for (Field f : {kBasic, kFreq, kPos}) {
    for (DocId d = 0; d < docs.size(); ++d) {
      IndexingPosition position;
      index_text(f, d, docs[d], position);
    }
  }
  const auto readers = written(4);
  // The schema has seven fields, but only the three that received terms come back with a reader.
  ASSERT_EQ(readers.size(), 3u);
  struct Want {
    Field field;
    std::map<std::string, ReadTerm> terms;
  };
  // "a" occurs three times in doc 3. That reads back as frequency 3 in kPos and kFreq but as 1 in
  // kBasic, and only kPos returns positions.
  const Want wants[] = {
      {kPos,
       {{"a", {2, {{0, 2, {0, 2}}, {3, 3, {0, 2, 3}}}}},
        {"b", {2, {{0, 1, {1}}, {2, 1, {0}}}}},
        {"c", {1, {{3, 1, {1}}}}}}},
      {kFreq, {{"a", {2, {{0, 2, {}}, {3, 3, {}}}}}, {"b", {2, {{0, 1, {}}, {2, 1, {}}}}}, {"c", {1, {{3, 1, {}}}}}}},
      {kBasic, {{"a", {2, {{0, 1, {}}, {3, 1, {}}}}}, {"b", {2, {{0, 1, {}}, {2, 1, {}}}}}, {"c", {1, {{3, 1, {}}}}}}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(schema_.get_field_entry(w.field).name());
    const InvertedIndexReader& reader = *readers.at(w.field);
    EXPECT_EQ(test::read_all(reader), w.terms);
    EXPECT_EQ(reader.total_num_tokens(), 8u);
  }
}

// As a JSON field's non-text values will be: a term the doc-id writer
// records beside a text term of the positions writer, both serialized into
// one positions field; it reads back with frequency 1, no positions and no
// error, over a tail of documents and over full blocks.
TEST_F(PostingsWriterTest, ADocIdTermInAPositionsFieldReadsWithoutPositions) {
  // A packed block holds 128 documents, so 3 makes a tail alone, and 200 makes one full block and
  // a tail of 72.
  for (uint32_t n : {3u, 200u}) {
    SCOPED_TRACE(n);
    // Each round needs its own writers and context, because document ids start again at 0 and a
    // recorder stores rising ids as deltas.
    PerFieldPostingsWriter writers(schema_);
    IndexingContext ctx(1024);
    // The writer of kBasic is borrowed for its doc-id recorder. Both keys below carry the prefix
    // of kPos, so the two terms count as terms of that one field.
    PostingsWriter& doc_ids = writers.get_for_field(kBasic);
    PostingsWriter& positions = writers.get_for_field(kPos);
    const Bytes number = key_of(kPos, "n");
    const Bytes word = key_of(kPos, "w");
    for (DocId d = 0; d < n; ++d) {
      doc_ids.record_term(2 * d, 0, number, ctx);
      positions.record_term(2 * d, 0, word, ctx);
    }
    // The entries view the bytes of `number` and `word` without the field prefix, so both vectors
    // must outlive the serialization.
    const TermEntry number_entry{kPos, 0, std::span(number).subspan(4), *ctx.term_index.get(number, ctx.term_arena)};
    const TermEntry word_entry{kPos, 0, std::span(word).subspan(4), *ctx.term_index.get(word, ctx.term_arena)};
    // "n" has to be written before "w", since the field serializer refuses a term that isn't above
    // the previous one.
    const auto both = [&](FieldSerializer& s) -> Result<void> {
      SKARVEL_TRY(doc_ids.serialize(std::span(&number_entry, 1), {}, ctx, s));
      return positions.serialize(std::span(&word_entry, 1), {}, ctx, s);
    };
    const auto reader = test::write_field(RecordOption::WithFreqsAndPositions, n, 2 * n, both);

    ReadTerm want_number{n, {}};
    ReadTerm want_word{n, {}};
    for (DocId d = 0; d < n; ++d) {
      want_number.docs.push_back({2 * d, 1, {}});
      want_word.docs.push_back({2 * d, 1, {0}});
    }
    EXPECT_EQ(test::read_all(*reader), (std::map<std::string, ReadTerm>{{"n", want_number}, {"w", want_word}}));
  }
}

// A sink that refuses every write.
class RefusingSink final : public ByteSink {
 public:
  Result<void> write(std::span<const uint8_t>) override { return IoError(IoErrorKind::StorageFull, "disk full"); }
};

TEST_F(PostingsWriterTest, SerializeHandsUpTheSerializersErrorUnchanged) {
  record(kFreq, 0, 0, "a");
  record(kFreq, 1, 0, "b");
  const auto key = key_of(kFreq, "a");
  const TermEntry entry{kFreq, 0, std::span(key).subspan(4), *ctx_.term_index.get(key, ctx_.term_arena)};
  RefusingSink postings;
  // These two sinks accept writes, so a failure can only come from the postings sink. Opening the
  // serializer must still succeed with it.
  VecSink positions, terms;
  auto s = FieldSerializer::open(RecordOption::WithFreqs, std::nullopt, 2, postings, &positions, terms);
  ASSERT_TRUE(s.ok());
  const Result<void> r = writers_.get_for_field(kFreq).serialize(std::span(&entry, 1), {}, ctx_, **s);
  ASSERT_FALSE(r.ok());
  // Kind and message are both compared, so wrapping the error or adding context to it on the way
  // up would fail here.
  ASSERT_TRUE(r.error().is_io(IoErrorKind::StorageFull)) << r.error().to_string();
  EXPECT_EQ(r.error().message(), "disk full");
}

// Runs of tokens recorded with look-ups in stages leave the table, the
// entries and the lists that one look-up after the other leaves: terms
// repeat inside a run, and a 4-slot table grows in the middle of runs.
TEST_F(PostingsWriterTest, TextIndexedInRunsLeavesWhatOneByOneLookUpsLeave) {
  std::vector<std::vector<std::string>> docs;
  for (int d = 0; d < 4; ++d) {
    std::vector<std::string> tokens;
    // The documents have 37, 48, 59 and 70 tokens. As 7 and 45 share no factor, 45 tokens in a row
    // cover all 45 words: the first document has no repeats, the others do.
    for (int i = 0; i < 37 + 11 * d; ++i) tokens.push_back("w" + std::to_string((i * 7 + d) % 45));
    docs.push_back(std::move(tokens));
  }
  IndexingContext runs(4);
  IndexingContext one_by_one(4);
  PerFieldPostingsWriter run_writers(schema_);
  PerFieldPostingsWriter single_writers(schema_);
  for (DocId doc = 0; doc < docs.size(); ++doc) {
    IndexingPosition position;
    auto stream = test::stream_of(docs[doc]);
    term_.set_field(kPos);
    run_writers.get_for_field(kPos).index_text(doc, stream, term_, runs, position);
    EXPECT_TRUE(term_.is_empty());
    EXPECT_EQ(position.num_tokens, docs[doc].size());
    // `i` stands for the token's position in the stream, which starts at 0 for each document.
    for (size_t i = 0; i < docs[doc].size(); ++i)
      single_writers.get_for_field(kPos).record_term(doc, static_cast<uint32_t>(i), key_of(kPos, docs[doc][i]),
                                                     one_by_one);
  }
  EXPECT_EQ(runs.term_index.len(), 45u);
  EXPECT_EQ(runs.term_index.capacity(), one_by_one.term_index.capacity());
  EXPECT_EQ(run_writers.get_for_field(kPos).total_num_tokens(),
            single_writers.get_for_field(kPos).total_num_tokens());
  // Same entries in the same places, same lists byte for byte.
  for (const auto& [a, b] : {std::pair{&runs.term_arena, &one_by_one.term_arena}, {&runs.arena, &one_by_one.arena}}) {
    // With a single page, page 0 is the whole content. The lengths must be asserted equal first,
    // because std::equal reads as many bytes of `y` as `x` has.
    ASSERT_EQ(a->num_pages(), 1u);
    ASSERT_EQ(a->page_len(0), b->page_len(0));
    const auto x = a->slice(0, a->page_len(0));
    const auto y = b->slice(0, b->page_len(0));
    EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin()));
  }
  // Walking both tables in step compares their slot order too. The last next() makes sure the
  // second table holds no extra entry.
  SharedArenaHashMap::Iter it = runs.term_index.iter(runs.term_arena);
  SharedArenaHashMap::Iter jt = one_by_one.term_index.iter(one_by_one.term_arena);
  while (it.next()) {
    ASSERT_TRUE(jt.next());
    EXPECT_EQ(it.value_addr(), jt.value_addr());
  }
  EXPECT_FALSE(jt.next());
}

TEST(PathToUnorderedId, IdsFollowFirstSightAndTheOrderedIdsTheSortedPaths) {
  PathToUnorderedId paths;
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 0u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a"), 1u);
  EXPECT_EQ(paths.get_or_allocate_unordered_id("b"), 0u);
  // Taking the mapping doesn't close the set: more paths are added below and the mapping is
  // computed again.
  auto ordered = paths.unordered_id_to_ordered_id();
  EXPECT_EQ(ordered.ordered_id_to_path, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ordered.unordered_id_to_ordered_id, (std::vector<uint32_t>{1, 0}));

  // A prefix sorts first, bytes compare unsigned, the empty path is a path.
  for (const std::string& p : {"caf\xC3\xA9"s, "ab"s, ""s, "z"s, "caf"s, "a\0b"s, "cafz"s}) {
    paths.get_or_allocate_unordered_id(p);
  }
  EXPECT_EQ(paths.get_or_allocate_unordered_id("a\0b"s), 7u);
  EXPECT_EQ(paths.len(), 9u);
  ordered = paths.unordered_id_to_ordered_id();
  EXPECT_EQ(ordered.ordered_id_to_path,
            (std::vector<std::string>{"", "a", "a\0b"s, "ab", "b", "caf", "cafz", "caf\xC3\xA9", "z"}));
  // Indexed by first-sight id. "b" has id 0 and now sorts fifth, so it maps to 4, where the first
  // mapping gave 1: ordered ids hold only until another path is added.
  EXPECT_EQ(ordered.unordered_id_to_ordered_id, (std::vector<uint32_t>{4, 1, 7, 3, 0, 8, 5, 2, 6}));
}

}  // namespace
}  // namespace skarvel
