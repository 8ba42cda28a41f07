// The query interfaces' fixed numbers and texts as tables: BM25's constants
// by their f32 bit patterns, and the debug forms and error texts every
// query and weight shares.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "skarvel/src/docset/bm25.h"
#include "skarvel/src/query/boolean_query.h"
#include "skarvel/src/query/const_score_query.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/tests/support/memory_segment.h"
#include "skarvel/tests/support/segments_searcher.h"

namespace skarvel {
namespace {

// Comparing bits allows no tolerance: a constant that is off by one unit in the last place fails.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }
float from_bits(uint32_t b) { return std::bit_cast<float>(b); }

// As floats these are 1.2, 0.75, 0.25 and 2.2.
constexpr uint32_t kK1 = 0x3f99999a, kB = 0x3f400000, kOneMinusB = 0x3e800000, kK1Plus1 = 0x400ccccd;

TEST(Bm25Constants, HaveTheirBitPatternsWhereverTheyShow) {
  // An idf of 1 leaves the weight at 1 x (K1 + 1), so the factor can be read straight from
  // weight().
  const Bm25Weight disabled = Bm25Weight::make(Explanation("<no score>", 1.0f), 1.0f);
  const Explanation e = disabled.explain(0, 1);
  // The rows below fix the order of the explanation's children: the (K1+1) factor is child 0, and
  // child 2 has k1 and b as its own children 1 and 2. This reference points into e, which must
  // stay alive while it is used.
  const auto& tf = *(*e.details())[2].details();
  struct Row {
    std::string where;
    float value;
    uint32_t want;
  };
  const std::vector<Row> rows = {
      {"K1", kBm25K1, kK1},
      {"B", kBm25B, kB},
      {"K1 + 1 as the weight of idf 1", disabled.weight(), kK1Plus1},
      {"the (K1+1) explanation", (*e.details())[0].value(), kK1Plus1},
      {"the k1 explanation", tf[1].value(), kK1},
      {"the b explanation", tf[2].value(), kB},
      // A length of 0 leaves (1 - B) x K1 in the norm cache.
      {"the norm of length 0", disabled.norm_cache()[0], bits(from_bits(kOneMinusB) * from_bits(kK1))},
  };
  for (const Row& row : rows) EXPECT_EQ(bits(row.value), row.want) << row.where;
  EXPECT_EQ((*e.details())[0].description(), "(K1+1)");
  EXPECT_EQ(tf[1].description(), "k1, term saturation parameter");
  EXPECT_EQ(tf[2].description(), "b, length normalization parameter");
}

std::unique_ptr<Query> term(Field field, const std::string& word) {
  return std::make_unique<TermQuery>(Term::from_text(field, word), RecordOption::WithFreqs);
}

TEST(QueryTexts, DebugFormsAndErrorTextsOfEveryQueryKind) {
  // Field 0 holds "a" in docs 0 and 2; field 1 is not indexed.
  test::MemorySegmentBuilder b(6);
  b.add_field(0, RecordOption::WithFreqs);
  // Field 1 is skipped on purpose: the error cases at the end need a field without an inverted
  // index.
  b.add_field(2, RecordOption::WithFreqs);
  b.add_text(0, 0, {"a"});
  b.add_text(2, 0, {"a", "b"});
  const SegmentReader segment = b.build();
  const test::SegmentsSearcher searcher(segment.schema(), {&segment});

  auto boolean = [] {
    std::vector<QueryClause> c;
    c.emplace_back(Occur::Should, term(0, "a"));
    c.emplace_back(Occur::Should, term(0, "b"));
    return std::make_unique<BooleanQuery>(std::move(c));
  };
  struct Row {
    // A unique_ptr cannot be copied out of an initializer list, so each row holds a function that
    // builds its query.
    std::function<std::unique_ptr<Query>()> query;
    std::string debug;
  };
  const std::vector<Row> rows = {
      {[] { return term(0, "a"); }, "TermQuery(Term(field=0, type=Str, \"a\"))"},
      {[] { return std::make_unique<ConstScoreQuery>(term(0, "a"), 0.0f); },
       "Const(score=0, query=TermQuery(Term(field=0, type=Str, \"a\")))"},
      {boolean,
       "BooleanQuery { subqueries: [(Should, TermQuery(Term(field=0, type=Str, \"a\"))), "
       "(Should, TermQuery(Term(field=0, type=Str, \"b\")))], minimum_number_should_match: 1 }"},
  };
  for (const Row& row : rows) {
    const auto query = row.query();
    EXPECT_EQ(query->debug(), row.debug);
    // The texts must not depend on scoring, so each query is weighed with the searcher and again
    // with only its schema.
    for (const ScoringMode& mode : {ScoringMode::enabled(searcher), ScoringMode::disabled(searcher.schema())}) {
      auto w = query->weight(mode);
      ASSERT_TRUE(w.ok()) << row.debug;
      // Neither document has text. Doc 1 lies between the matches in docs 0 and 2, while doc 5
      // comes after the last one, so both ways of missing are tried.
      for (DocId doc : {1u, 5u}) {
        const Result<Explanation> e = (*w)->explain(segment, doc);
        ASSERT_FALSE(e.ok()) << row.debug;
        EXPECT_EQ(e.error().kind(), SkarvelError::Kind::InvalidArgument);
        // The text names the document and not the query kind, so constant-score and boolean
        // queries must report exactly what a term query does.
        EXPECT_EQ(e.error().message(), "Document #(" + std::to_string(doc) + ") does not match") << row.debug;
      }
    }
  }
  // A field without an inverted index, however deep in the query.
  const std::vector<std::function<std::unique_ptr<Query>()>> not_indexed = {
      [] { return term(1, "a"); },
      [] { return std::make_unique<ConstScoreQuery>(term(1, "a"), 1.0f); },
      [] {
        std::vector<QueryClause> c;
        c.emplace_back(Occur::Must, term(0, "a"));
        // The unindexed field sits in the excluded clause, beside a valid required one: its error
        // must surface from there too.
        c.emplace_back(Occur::MustNot, term(1, "a"));
        return std::make_unique<BooleanQuery>(std::move(c));
      },
  };
  for (const auto& make : not_indexed) {
    const auto query = make();
    // The error is expected when the weight is made, before a scorer is asked of any segment.
    const auto w = query->weight(ScoringMode::enabled(searcher));
    ASSERT_FALSE(w.ok()) << query->debug();
    EXPECT_EQ(w.error().kind(), SkarvelError::Kind::SchemaError);
    EXPECT_EQ(w.error().message(), "Field \"f1\" is not indexed.");
  }
}

}  // namespace
}  // namespace skarvel
