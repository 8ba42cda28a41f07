// The term query over segments written by the real segment writer: its
// weight asks the statistics in their order and stops at the first error,
// refuses a field that is not indexed, and scores nothing with scoring off;
// count adds the segments' alive matches; explain scores with the whole
// searcher's statistics and refuses documents and addresses it can't
// explain. And the statistics sums over a searcher's segments.
#include "skarvel/src/query/term_query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/query/term_weight.h"
#include "skarvel/src/reader/searcher.h"
#include "skarvel/tests/reader/last_commit.h"
#include "skarvel/tests/reader/written_index.h"

namespace skarvel {
namespace {

using test::kBodyField;
using test::kKindField;
using test::kNoteField;
using test::kTagField;
using test::kWrittenMaxDoc;
using test::WrittenIndex;
using test::WrittenModel;

// A segment as another one, but for a field that fails to open or a
// document total of its own.
class Reshaped final : public SegmentSource {
 public:
  // Answers come from the wrapped segment except where a setter below changes them. That segment
  // is kept by reference and must outlive this object.
  explicit Reshaped(const SegmentView& inner) : inner_(segment_source(inner)) {}
  // Returns the object itself so that setters can be chained. One field can fail at a time, and a
  // second call replaces the first.
  Reshaped& failing(Field field, std::string message) {
    failing_ = field;
    message_ = std::move(message);
    return *this;
  }
  // Changes the total that is reported and nothing else. The postings and num_docs still come from
  // the wrapped segment, which is how a test makes a segment claim fewer documents than a term is
  // found in.
  Reshaped& with_max_doc(uint32_t max_doc) {
    max_doc_ = max_doc;
    return *this;
  }

  uint32_t max_doc() const override { return max_doc_.value_or(inner_.max_doc()); }
  uint32_t num_docs() const override { return inner_.num_docs(); }
  const AliveBitSet* alive_bitset() const override { return inner_.alive_bitset(); }
  Result<std::shared_ptr<const InvertedIndexReader>> inverted_index(Field field) const override {
    // An empty optional compares unequal to every field, so nothing fails until failing() has been
    // called. The fast fields don't pass through here and keep working.
    if (failing_ == field) return SkarvelError::invalid_data(message_);
    return inner_.inverted_index(field);
  }
  const FieldNormReaders* fieldnorm_readers() const override { return inner_.fieldnorm_readers(); }
  const FastFieldReaders* fast_field_readers() const override { return inner_.fast_field_readers(); }
  const SegmentId& segment_id() const override { return inner_.segment_id(); }
  Result<std::optional<FastFieldColumn>> fast_field_u64(std::string_view name) const override {
    return inner_.fast_field_u64(name);
  }

 private:
  const SegmentSource& inner_;
  std::optional<Field> failing_;
  std::string message_;
  std::optional<uint32_t> max_doc_;
};

// A searcher over any segments, which notes each statistic asked of it.
class SegmentsView final : public SearcherView {
 public:
  // Holds plain pointers, so the segments must outlive the view. What they answer may still change
  // after the view is made.
  SegmentsView(Schema schema, std::vector<const SegmentView*> segments)
      : schema_(std::move(schema)), segments_(std::move(segments)) {}

  const Schema& schema() const override { return schema_; }
  size_t num_segments() const override { return segments_.size(); }
  // There is no range check, so callers must compare the ordinal with num_segments() first. The
  // test with addresses outside the searcher relies on explain doing so.
  const SegmentView& segment(size_t ord) const override { return *segments_[ord]; }
  Result<uint64_t> total_num_tokens(Field field) const override {
    // The call is noted before the sum runs, so that a call which fails is on record too.
    asked.push_back("total_num_tokens");
    return sum_total_num_tokens(*this, field);
  }
  Result<uint64_t> total_num_docs() const override {
    asked.push_back("total_num_docs");
    return sum_total_num_docs(*this);
  }
  Result<uint64_t> doc_freq(const Term& term) const override {
    asked.push_back("doc_freq");
    return sum_doc_freq(*this, term);
  }

  // Mutable because the interface's methods are const. The names are in the order of the calls.
  mutable std::vector<std::string> asked;

 private:
  Schema schema_;
  std::vector<const SegmentView*> segments_;
};

// Statistics with fixed answers, one of which may fail; notes each call.
class ScriptedStatistics final : public Bm25Statistics {
 public:
  uint64_t tokens = 0, docs = 0, df = 0;
  std::optional<std::string> failing;  // the call that fails
  // The calls, and the field and term asked about.
  mutable std::vector<std::string> asked;
  // Kept apart from the call names so that a test can check which field and term were asked about,
  // as well as the order of the questions.
  mutable std::vector<Field> fields;
  mutable std::vector<Term> terms;

  Result<uint64_t> total_num_tokens(Field field) const override {
    fields.push_back(field);
    return answer("total_num_tokens", tokens);
  }
  Result<uint64_t> total_num_docs() const override { return answer("total_num_docs", docs); }
  Result<uint64_t> doc_freq(const Term& term) const override {
    terms.push_back(term);
    return answer("doc_freq", df);
  }

 private:
  // Notes the call before deciding whether it fails, so the failing call is the last entry in
  // `asked`. With `failing` empty the comparison is false and the fixed value is returned.
  Result<uint64_t> answer(const std::string& call, uint64_t value) const {
    asked.push_back(call);
    if (failing == call) return SkarvelError::internal_error(call + " failed");
    return value;
  }
};

// The order in which a weight must ask. The tests also use the entries as the names of the calls
// to fail, so they must match the strings passed to answer().
const std::vector<std::string> kAllStatistics = {"total_num_tokens", "total_num_docs", "doc_freq"};

// Per segment, its deleted documents.
using Deleted = std::vector<std::vector<DocId>>;

// The index of written segments, with these documents deleted in each.
struct Written {
  // Writes one segment per inner list: Deleted{{}} is one segment with nothing deleted, while
  // Deleted{} is an index without segments. The model is told of the same deletions as the index,
  // so that expected counts can be taken from it.
  explicit Written(const Deleted& deleted) {
    std::vector<SegmentMeta> metas;
    for (const auto& d : deleted) {
      metas.push_back(index.add_segment(d));
      model.deleted.emplace_back(d.begin(), d.end());
    }
    // The segments are committed together once they are all written, and the searcher is opened
    // after that, on the last commit.
    index.commit(metas);
    searcher = *test::last_commit_searcher(index.index());
  }
  // The searcher's segments, in a view that notes the statistics asked.
  SegmentsView view() const {
    // The view points into this object's searcher and must not outlive it. A call makes a fresh
    // view, whose record of questions is empty.
    std::vector<const SegmentView*> segments;
    for (const SegmentReader& r : segment_readers(*searcher)) segments.push_back(&r);
    return SegmentsView(searcher->schema(), segments);
  }

  // Members are destroyed in reverse order, so the searcher is let go before the index it reads.
  WrittenIndex index;
  WrittenModel model;
  std::shared_ptr<const Searcher> searcher;
};

// The reference points into the weight that the caller owns and is good just as long as that
// lives. A weight of another type stops the test.
const TermWeight& as_term_weight(const std::unique_ptr<Weight>& w) {
  const auto* tw = dynamic_cast<const TermWeight*>(w.get());
  SKARVEL_CHECK(tw != nullptr, "as_term_weight: a term weight");
  return *tw;
}

TEST(TermQueryWeight, AsksTokensThenDocsThenDocFreqAndStopsAtTheFirstError) {
  const Written w(Deleted{{}});
  const Term term = Term::from_text(kBodyField, "fox");
  const TermQuery query(term, RecordOption::WithFreqs);
  // Rounds 0 to 2 fail the call of that position, and round 3 fails none. In round 1, for example,
  // total_num_docs fails, so tokens and docs have been asked and doc_freq has not.
  for (size_t fail = 0; fail <= kAllStatistics.size(); ++fail) {
    SCOPED_TRACE(fail);
    ScriptedStatistics stats;
    stats.tokens = 31;
    stats.docs = 12;
    stats.df = 5;
    if (fail < kAllStatistics.size()) stats.failing = kAllStatistics[fail];
    Result<std::unique_ptr<Weight>> weight = query.weight(ScoringMode::enabled(*w.searcher, stats));
    if (fail < kAllStatistics.size()) {
      ASSERT_FALSE(weight.ok());
      EXPECT_EQ(weight.error().message(), kAllStatistics[fail] + " failed");
      EXPECT_EQ(stats.asked, std::vector<std::string>(kAllStatistics.begin(), kAllStatistics.begin() + fail + 1));
      continue;
    }
    ASSERT_TRUE(weight.ok()) << weight.error().to_string();
    EXPECT_EQ(stats.asked, kAllStatistics);
    EXPECT_EQ(stats.fields, std::vector<Field>{kBodyField});
    EXPECT_EQ(stats.terms, std::vector<Term>{term});
    const Bm25Weight& bm25 = as_term_weight(*weight).bm25();
    // Built from the scripted figures: the term in 5 of 12 documents and 31 tokens, for an average
    // length of 31 / 12. Both weights come from the same inputs, which is why the floats are
    // compared exactly.
    const Bm25Weight expected = Bm25Weight::for_one_term(5, 12, 31.0f / 12.0f);
    EXPECT_EQ(bm25.average_fieldnorm(), 31.0f / 12.0f);
    EXPECT_EQ(bm25.weight(), expected.weight());
    EXPECT_EQ(bm25.idf_explanation(), expected.idf_explanation());
    EXPECT_EQ(as_term_weight(*weight).term(), term);
  }
}

TEST(TermQueryWeight, AFieldNotIndexedIsASchemaErrorInBothModesAndAsksNothing) {
  const Written w(Deleted{{}});
  const TermQuery query(Term::from_text(kNoteField, "doc"), RecordOption::WithFreqs);
  ScriptedStatistics stats;
  // The three modes are scoring on, scoring off with the schema alone, and scoring off with a
  // searcher at hand. The schema is enough to refuse the field, so the statistics must stay
  // untouched even in the first.
  for (const ScoringMode& mode : {ScoringMode::enabled(*w.searcher, stats), ScoringMode::disabled(w.searcher->schema()),
                                  ScoringMode::disabled(w.searcher->schema(), w.searcher.get())}) {
    Result<std::unique_ptr<Weight>> weight = query.weight(mode);
    ASSERT_FALSE(weight.ok());
    EXPECT_EQ(weight.error().kind(), SkarvelError::Kind::SchemaError);
    EXPECT_EQ(weight.error().message(), "Field \"note\" is not indexed.");
  }
  EXPECT_TRUE(stats.asked.empty());
}

TEST(TermQueryWeight, WithScoringOffItAsksNothingAndMatchesDeletedDocumentsToo) {
  // The delete queue's weight: the writer's schema, no searcher.
  const Written w(Deleted{{0, 2}});
  const SegmentsView view = w.view();
  const TermQuery query(Term::from_text(kTagField, "a"), RecordOption::WithFreqsAndPositions);
  // Scoring is off in both modes, and the second also offers a searcher. It notes what it is
  // asked, which shows that the searcher is left alone even when it is there.
  for (const ScoringMode& mode : {ScoringMode::disabled(w.searcher->schema()),
                                  ScoringMode::disabled(view.schema(), &view)}) {
    Result<std::unique_ptr<Weight>> weight = query.weight(mode);
    ASSERT_TRUE(weight.ok()) << weight.error().to_string();
    const Bm25Weight& bm25 = as_term_weight(*weight).bm25();
    // 2.2 is a placeholder idf of 1 times the BM25 factor 1.2 + 1, so the weight is the same
    // whatever the term or the index.
    EXPECT_EQ(bm25.weight(), 2.2f);
    EXPECT_EQ(bm25.idf_explanation(), std::optional<Explanation>(Explanation("<no score>", 1.0f)));
    std::vector<DocId> visited;
    ASSERT_TRUE((*weight)
                    ->for_each_no_score(view.segment(0),
                                        [&](std::span<const DocId> docs) { visited.insert(visited.end(), docs.begin(), docs.end()); })
                    .ok());
    // Documents 0 and 2 are deleted in this segment and still visited, so a caller that wants the
    // living ones has to filter them itself.
    EXPECT_EQ(visited, (std::vector<DocId>{0, 2, 4}));
  }
  EXPECT_TRUE(view.asked.empty());
}

TEST(TermQuery, ShowsItsTermAndReportsIt) {
  const TermQuery query(Term::from_text(kTagField, "a"), RecordOption::WithFreqs);
  EXPECT_EQ(query.debug(), "TermQuery(Term(field=1, type=Str, \"a\"))");
  std::vector<std::pair<Term, bool>> visited;
  query.query_terms([&](const Term& t, bool positions) { visited.emplace_back(t, positions); });
  EXPECT_EQ(visited, (std::vector<std::pair<Term, bool>>{{Term::from_text(kTagField, "a"), false}}));
  // The copy is checked through its concrete type, since the term and the record option can't be
  // read from the base class.
  const std::unique_ptr<Query> copy = query.box_clone();
  const auto* term_copy = dynamic_cast<const TermQuery*>(copy.get());
  ASSERT_NE(term_copy, nullptr);
  EXPECT_EQ(term_copy->term(), query.term());
  EXPECT_EQ(term_copy->index_record_option(), RecordOption::WithFreqs);
}

TEST(TermQueryCount, CountsTheAliveDocumentsHoldingTheTermOverEverySegment) {
  // The segments have none, two and three documents deleted, so the total is right only if
  // deletions are applied per segment.
  const Written w(Deleted{{}, {0, 2}, {1, 3, 4}});
  for (const auto& [field, terms] : test::written_terms()) {
    for (const auto& [bytes, postings] : terms) {
      // The model keeps terms as raw bytes, so the type has to be added here. The kind field holds
      // u64 values, and the rest are text.
      const Term term = Term::from_type_and_bytes(field == kKindField ? TermType::U64 : TermType::Str, field, bytes);
      Result<uint64_t> count = TermQuery(term, RecordOption::WithFreqs).count(*w.searcher);
      ASSERT_TRUE(count.ok()) << count.error().to_string();
      EXPECT_EQ(*count, w.model.alive_docs(field, bytes)) << term.debug();
    }
  }
  // A term found in no segment counts as 0 and is not an error.
  EXPECT_EQ(*TermQuery(Term::from_text(kBodyField, "absent"), RecordOption::Basic).count(*w.searcher), 0u);

  const SegmentsView view = w.view();
  // "a" is in documents 0, 2 and 4 of a segment. The first keeps all three, the second loses 0 and
  // 2 and keeps one, and the third loses 4 and keeps two.
  EXPECT_EQ(*TermQuery(Term::from_text(kTagField, "a"), RecordOption::WithFreqs).count(view), 3u + 1u + 2u);
  EXPECT_TRUE(view.asked.empty()) << "counting asks no statistics";
}

// The weight is built before the segments are gone through, so a bad field is reported even when
// there is nothing to count.
TEST(TermQueryCount, OverNoSegmentsIsZeroButAWeightErrorIsStillReturned) {
  const Written w(Deleted{});
  EXPECT_EQ(*TermQuery(Term::from_text(kTagField, "a"), RecordOption::Basic).count(*w.searcher), 0u);
  Result<uint64_t> not_indexed = TermQuery(Term::from_text(kNoteField, "doc"), RecordOption::Basic).count(*w.searcher);
  ASSERT_FALSE(not_indexed.ok());
  EXPECT_EQ(not_indexed.error().kind(), SkarvelError::Kind::SchemaError);
}

// Three written segments, of which the second and the third fail to open
// `field`, each with its own message.
struct LaterSegmentsFail {
  // The list of deletions must describe three segments, because the members below take segments 0
  // to 2. The failures are set after the view exists, which works because the view points at these
  // very objects.
  LaterSegmentsFail(Field field, const Deleted& deleted) : w(deleted) {
    second.failing(field, "the second segment");
    third.failing(field, "the third segment");
  }
  // Members are set up in the order of declaration: the index, then the segments that wrap its
  // readers, then the view over them. Changing that order would use a member before it exists.
  const Written w;
  Reshaped first{w.searcher->segment(0)};
  Reshaped second{w.searcher->segment(1)};
  Reshaped third{w.searcher->segment(2)};
  const SegmentsView view{w.searcher->schema(), {&first, &second, &third}};
};

TEST(TermQueryCount, TheFirstSegmentThatFailsEndsItWithItsError) {
  // The second segment has a deletion and the others have none. Both later segments would fail, so
  // the message tells that they are taken in order and that the first error ends the count.
  const LaterSegmentsFail failing(kTagField, Deleted{{}, {1}, {}});
  const SegmentsView& view = failing.view;
  Result<uint64_t> count = TermQuery(Term::from_text(kTagField, "a"), RecordOption::Basic).count(view);
  ASSERT_FALSE(count.ok());
  EXPECT_EQ(count.error().message(), "the second segment");
}

// BM25 of a document in double precision, from the whole index's figures.
double bm25(uint64_t n, uint64_t docs, uint64_t tokens, uint32_t tf, uint32_t length) {
  // n must not be greater than docs, as the unsigned difference would wrap around. For n = 4 and
  // docs = 10 this is ln(1 + 6.5 / 4.5), about 0.894.
  const double idf = std::log(1.0 + (static_cast<double>(docs - n) + 0.5) / (static_cast<double>(n) + 0.5));
  const double average = static_cast<double>(tokens) / static_cast<double>(docs);
  // The length goes to its fieldnorm id and back, so that the formula uses the length that the id
  // stands for, not the exact one.
  const double dl = length_of_id(id_of_length(length));
  // The usual BM25 constants are k1 = 1.2 and b = 0.75, which give 2.2 as k1 + 1 and 0.25 as 1 -
  // b.
  return idf * 2.2 * tf / (tf + 1.2 * (0.25 + 0.75 * dl / average));
}

TEST(TermQueryExplain, ScoresWithTheWholeSearchersStatisticsDeletedDocumentsIncluded) {
  const Written w(Deleted{{}, {0, 2}});
  const TermQuery query(Term::from_text(kBodyField, "the"), RecordOption::WithFreqs);
  // "the" is in documents 0 and 1 of each segment; document 1 is
  // "the lazy dog the end".
  const uint64_t n = w.model.doc_freq(kBodyField, "the");
  // Counts deleted documents as well. Document 0 of the second segment holds "the" and is deleted,
  // yet n is 2 + 2 = 4 and N is 5 + 5 = 10.
  const uint64_t docs = w.model.max_docs();
  ASSERT_EQ(n, 4u);
  ASSERT_EQ(docs, 2u * kWrittenMaxDoc);
  // Document 1 holds "the" twice among five tokens, hence the last two arguments.
  const double expected = bm25(n, docs, w.model.tokens(kBodyField), 2, 5);
  // The same document is in both segments. Its score must be equal in them, as the statistics
  // cover the whole searcher and not the segment it lies in.
  for (uint32_t ord : {0u, 1u}) {
    SCOPED_TRACE(ord);
    Result<Explanation> e = query.explain(*w.searcher, DocAddress{ord, 1});
    ASSERT_TRUE(e.ok()) << e.error().to_string();
    // The tolerance is relative, as the engine works in single precision and the expected value in
    // double.
    EXPECT_NEAR(e->value(), expected, expected * 1e-5);
    ASSERT_TRUE(e->details().has_value());
    const Explanation& idf = (*e->details())[1];
    EXPECT_EQ((*idf.details())[0], Explanation("n, number of docs containing this term", 4.0f));
    EXPECT_EQ((*idf.details())[1], Explanation("N, total number of docs", 10.0f));
  }
}

TEST(TermQueryExplain, ADocumentWithoutTheTermIsInvalidArgument) {
  const Written w(Deleted{{}, {}});
  // "the" is in documents 0 and 1 but not in 2. The message gives the id within the segment and
  // doesn't mention the segment.
  Result<Explanation> e =
      TermQuery(Term::from_text(kBodyField, "the"), RecordOption::WithFreqs).explain(*w.searcher, DocAddress{1, 2});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(e.error().message(), "Document #(2) does not match");
}

TEST(TermQueryExplain, AnAddressOutsideTheSearcherIsInvalidArgumentOnceTheWeightIsBuilt) {
  const Written w(Deleted{{}, {}});
  // With two segments, 2 is the first ordinal past the end, and the largest u32 is the far
  // extreme.
  for (uint32_t ord : {2u, std::numeric_limits<uint32_t>::max()}) {
    SCOPED_TRACE(ord);
    const SegmentsView view = w.view();
    Result<Explanation> e =
        TermQuery(Term::from_text(kBodyField, "the"), RecordOption::WithFreqs).explain(view, DocAddress{ord, 0});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), SkarvelError::Kind::InvalidArgument) << e.error().to_string();
    // All three statistics have been asked, so the address is looked at after the weight is built.
    // The query on a field that isn't indexed below fails before that point, whatever the address.
    EXPECT_EQ(view.asked, kAllStatistics);

    Result<Explanation> not_indexed =
        TermQuery(Term::from_text(kNoteField, "doc"), RecordOption::WithFreqs).explain(view, DocAddress{ord, 0});
    ASSERT_FALSE(not_indexed.ok());
    EXPECT_EQ(not_indexed.error().kind(), SkarvelError::Kind::SchemaError) << "the weight's error comes first";
  }
}

TEST(SearcherSums, AFieldThatFailsToOpenInAnySegmentFailsTheSumWithThatSegmentsError) {
  const LaterSegmentsFail failing(kBodyField, Deleted{{}, {}, {}});
  const SegmentsView& view = failing.view;

  Result<uint64_t> tokens = sum_total_num_tokens(view, kBodyField);
  ASSERT_FALSE(tokens.ok());
  EXPECT_EQ(tokens.error().message(), "the second segment");
  Result<uint64_t> df = sum_doc_freq(view, Term::from_text(kBodyField, "the"));
  ASSERT_FALSE(df.ok());
  EXPECT_EQ(df.error().message(), "the second segment");
  EXPECT_EQ(sum_total_num_docs(view), 3u * kWrittenMaxDoc) << "opens nothing";
  // "a" is in three documents of each of the three segments. The failure was set for the body
  // field alone.
  EXPECT_EQ(*sum_doc_freq(view, Term::from_text(kTagField, "a")), 9u) << "other fields still sum";

  // The document is in the first segment, which opens well. The explanation fails all the same,
  // because its statistics need the field from the later segments too.
  Result<Explanation> explained =
      TermQuery(Term::from_text(kBodyField, "the"), RecordOption::WithFreqs).explain(view, DocAddress{0, 0});
  ASSERT_FALSE(explained.ok());
  EXPECT_EQ(explained.error().message(), "the second segment");
}

TEST(SearcherSums, ATermInMoreDocumentsThanItsSegmentHoldsIsDamageNotAStop) {
  // "a" is in three documents of the segment, which claims two.
  const Written w(Deleted{{}});
  // The postings say 3 documents while the segment reports 2. Such a frequency can't go into the
  // idf, where N - n would fall below zero, so the sum has to return an error.
  Reshaped damaged(w.searcher->segment(0));
  damaged.with_max_doc(2);
  const SegmentsView view(w.searcher->schema(), {&damaged});
  Result<uint64_t> df = sum_doc_freq(view, Term::from_text(kTagField, "a"));
  ASSERT_FALSE(df.ok());
  EXPECT_TRUE(df.error().is_io(IoErrorKind::InvalidData)) << df.error().to_string();

  // Explaining needs the same sum for its weight, so it must pass on the same kind of error, even
  // for a document that does hold the term.
  Result<Explanation> e =
      TermQuery(Term::from_text(kTagField, "a"), RecordOption::Basic).explain(view, DocAddress{0, 0});
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is_io(IoErrorKind::InvalidData)) << e.error().to_string();
}

}  // namespace
}  // namespace skarvel
