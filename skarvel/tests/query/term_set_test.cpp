// The term-set query's automaton weight over postings the real writers
// wrote: its edge cases as rows, and random term sets against a set model.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/query/min_should_union.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/term_set.h"
#include "skarvel/tests/support/memory_segment.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Docs = std::vector<DocId>;

// Runs term-set queries over small segments built in memory and compares the documents they reach
// with lists worked out by hand or by a set model. Token lists pass through segment() into
// postings; matches() turns a query into weights, opens a scorer from each, unites them and walks
// the union into ascending document ids. The schema has to go with the segment: fields are
// numbered in the order they are added, so 0 and 1 are the indexed text fields and 2 is the one
// that is only stored. The remaining tests call the weights directly for scores, explanations,
// counts and errors.
Schema two_text_fields_and_a_stored_one() {
  SchemaBuilder b;
  TextOptions indexed;
  indexed.indexing = TextFieldIndexing{};
  b.add_field(FieldEntry("title", FieldType::str(indexed)));
  b.add_field(FieldEntry("body", FieldType::str(indexed)));
  TextOptions stored_only;
  stored_only.stored = true;
  b.add_field(FieldEntry("note", FieldType::str(stored_only)));
  return std::move(b).build();
}

// Per field, per doc, its tokens.
using Fields = std::map<Field, std::vector<std::vector<std::string>>>;

// A token list's position is its document id, so lists shorter than max_doc leave the later
// documents without tokens in that field. Deletions come after the text, so a deleted document
// still has its postings.
SegmentReader segment(uint32_t max_doc, const Fields& fields, const Docs& deleted = {}) {
  test::MemorySegmentBuilder b(max_doc);
  for (const auto& [field, docs] : fields) {
    b.add_field(field, RecordOption::WithFreqs);
    for (DocId d = 0; d < docs.size(); ++d) b.add_text(d, field, docs[d]);
  }
  for (DocId d : deleted) b.delete_doc(d);
  return b.build();
}

// A doc set stands on its first document before any advance(), so doc() is read first; starting
// with advance() would lose that document. The set ends exhausted and cannot be walked again.
Docs walk(DocSet& s) {
  Docs out;
  for (DocId d = s.doc(); d != TERMINATED; d = s.advance()) out.push_back(d);
  return out;
}

Docs matches(const TermSetQuery& q, const Schema& schema, const SegmentView& seg, Score boost = 1.0f) {
  auto weights = term_set_field_weights(q, schema);
  EXPECT_TRUE(weights.ok());
  std::vector<std::unique_ptr<Scorer>> scorers;
  for (const auto& w : *weights) {
    auto s = w->scorer(seg, boost);
    EXPECT_TRUE(s.ok());
    scorers.push_back(std::move(s).value());
  }
  // A query that yields no weights matches nothing, and the union is not created from an empty
  // list.
  if (scorers.empty()) return {};
  // One matching scorer is enough, and a document reached by several comes out once. Scores are
  // not combined, since only the ids are compared.
  auto u = MinShouldUnion<NoOpCombiner>::create(std::move(scorers), 1, NoOpCombiner{});
  return walk(*u);
}

TEST(TermSetQuery, EdgeCases) {
  const Schema schema = two_text_fields_and_a_stored_one();
  // Field 0 has "a" in 0 and 2, "c" in 2 and 4, "d" in 5; field 1 has "y" in 2 and 3, and "a" in 3
  // alone. So "c" of field 0 with "y" of field 1 gives 2, 3, 4, with document 2 reached twice but
  // listed once.
  const SegmentReader seg = segment(6, {{0, {{"a"}, {"b"}, {"a", "c"}, {}, {"c"}, {"d"}}},
                                      {1, {{"x"}, {}, {"y"}, {"y", "a"}, {}, {"x"}}}});
  struct Row {
    std::string name;
    std::vector<Term> terms;
    Docs want;
  };
  const std::vector<Row> rows = {
      {"one term", {Term::from_text(0, "a")}, {0, 2}},
      {"a listed term the segment lacks adds nothing", {Term::from_text(0, "a"), Term::from_text(0, "zz")}, {0, 2}},
      {"no listed term in the segment", {Term::from_text(0, "q"), Term::from_text(1, "q")}, {}},
      {"a term of one field does not match in another", {Term::from_text(1, "a")}, {3}},
      {"two fields united, a document in both once", {Term::from_text(0, "c"), Term::from_text(1, "y")}, {2, 3, 4}},
      {"repeated terms count once", {Term::from_text(0, "d"), Term::from_text(0, "d")}, {5}},
      {"prefixes of each other", {Term::from_text(0, "a"), Term::from_text(0, "ab"), Term::from_text(0, "")}, {0, 2}},
  };
  for (const Row& row : rows) EXPECT_EQ(matches(TermSetQuery(row.terms), schema, seg), row.want) << row.name;
}

TEST(TermSetQuery, TheEmptyValueMatchesTheDictionarysEmptyKey) {
  const Schema schema = two_text_fields_and_a_stored_one();
  const SegmentReader seg = segment(3, {{0, {{"a"}, {""}, {"b", ""}}}});
  EXPECT_EQ(matches(TermSetQuery({Term::from_text(0, "")}), schema, seg), (Docs{1, 2}));
}

// The score is the boost itself, whatever the term's frequency or the document's length. explain()
// takes no boost, so it reports 1.0 even though the scorer ran with 2.5.
TEST(TermSetQuery, EveryMatchScoresTheBoostAndExplainsAsTheAutomatonScorer) {
  const Schema schema = two_text_fields_and_a_stored_one();
  const SegmentReader seg = segment(4, {{0, {{"a"}, {"b"}, {"a"}, {"b"}}}}, /*deleted=*/{2});
  auto weights = term_set_field_weights(TermSetQuery({Term::from_text(0, "a")}), schema);
  ASSERT_TRUE(weights.ok());
  const AutomatonWeight& w = *weights->front();
  auto s = w.scorer(seg, 2.5f);
  ASSERT_TRUE(s.ok());
  for (DocId d = (*s)->doc(); d != TERMINATED; d = (*s)->advance()) EXPECT_EQ((*s)->score(), 2.5f);
  EXPECT_EQ(w.explain(seg, 0).value(), Explanation("AutomatonScorer", 1.0f));
  // A deleted document that holds a listed term is still explained.
  EXPECT_EQ(w.explain(seg, 2).value(), Explanation("AutomatonScorer", 1.0f));
  // Document 1 holds only "b", so explaining it is an error and not an explanation of value zero.
  const auto e = w.explain(seg, 1);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(e.error().message(), "Document does not exist");
  // Counting leaves the deleted document out.
  EXPECT_EQ(w.count(seg).value(), 1u);
}

// One field that is not indexed fails the whole call, although the term of field 0 is valid, and
// it does so before a segment is involved.
TEST(TermSetQuery, AFieldThatIsNotIndexedIsASchemaError) {
  const Schema schema = two_text_fields_and_a_stored_one();
  const auto r = term_set_field_weights(TermSetQuery({Term::from_text(0, "a"), Term::from_text(2, "x")}), schema);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::SchemaError);
  EXPECT_EQ(r.error().message(), "Field \"note\" is not indexed.");
}

// The repeated term is visited once, and field 0 comes before field 1 although it was given
// second.
TEST(TermSetQuery, VisitsEveryTermWithoutPositions) {
  std::vector<std::string> seen;
  TermSetQuery({Term::from_text(1, "b"), Term::from_text(0, "a"), Term::from_text(1, "b")})
      .query_terms([&](const Term& t, bool positions) {
        EXPECT_FALSE(positions);
        seen.push_back(t.debug());
      });
  EXPECT_EQ(seen, (std::vector<std::string>{Term::from_text(0, "a").debug(), Term::from_text(1, "b").debug()}));
}

TEST(TermSetQuery, AgreesWithASetModelOverRandomTermSets) {
  const Schema schema = two_text_fields_and_a_stored_one();
  std::mt19937_64 rng(kavro::test::test_seed());
  const size_t cases = kavro::test::sanitized_steps(20);
  for (size_t c = 0; c < cases; ++c) {
    const auto max_doc = static_cast<uint32_t>(1 + rng() % 1500);
    Fields fields;
    // The model keeps each document's words as keys with their field, such as "0:a7", so a word in
    // one field cannot answer for the same word in the other.
    std::vector<std::set<std::string>> words(max_doc);
    for (Field f : {0u, 1u}) {
      auto& docs = fields[f];
      docs.resize(max_doc);
      for (DocId d = 0; d < max_doc; ++d) {
        // Zero to five tokens, so some documents may have nothing in a field.
        const size_t len = rng() % 6;
        for (size_t i = 0; i < len; ++i) {
          // Words sharing prefixes, so the walk prunes inside subtrees.
          std::string w = std::string(1, static_cast<char>('a' + rng() % 4)) + std::to_string(rng() % 30);
          docs[d].push_back(w);
          words[d].insert(std::to_string(f) + ":" + w);
        }
      }
    }
    std::vector<Term> terms;
    std::set<std::string> listed;
    for (size_t i = 0, n = 1 + rng() % 20; i < n; ++i) {
      const Field f = static_cast<Field>(rng() % 2);
      // Drawn from a wider range than the documents' words: "e3" or "a35" can be listed but never
      // occurs in the segment.
      const std::string w = std::string(1, static_cast<char>('a' + rng() % 5)) + std::to_string(rng() % 40);
      terms.push_back(Term::from_text(f, w));
      listed.insert(std::to_string(f) + ":" + w);
    }
    Docs want;
    // Ids are visited in ascending order and the break adds each at most once, which is the form
    // walk() returns.
    for (DocId d = 0; d < max_doc; ++d) {
      for (const auto& w : words[d]) {
        if (listed.count(w)) {
          want.push_back(d);
          break;
        }
      }
    }
    EXPECT_EQ(matches(TermSetQuery(terms), schema, segment(max_doc, fields)), want) << "case " << c;
  }
}

}  // namespace
}  // namespace skarvel
