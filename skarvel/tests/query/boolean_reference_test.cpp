// AND, OR and NOT built from the clause scorers over a generated corpus match
// what SQLite's FTS5 matches for the same expressions. Tokens are ASCII ids
// ("t7"), which both sides read as one token each.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "skarvel/src/query/exclusion.h"
#include "skarvel/src/query/intersection.h"
#include "skarvel/src/query/min_should_union.h"
#include "skarvel/src/query/required_optional_scorer.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/scorer_union.h"
#include "skarvel/tests/support/docset_contract.h"
#include "skarvel/tests/support/union_double.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Boxes = std::vector<std::unique_ptr<Scorer>>;
using Docs = std::vector<DocId>;

constexpr size_t kTokens = 40;
constexpr DocId kDocs = 600;

// A fixed corpus: Zipf-like token draws, documents of 0 to 15 tokens.
std::vector<std::vector<size_t>> make_corpus() {
  // The corpus has its own fixed seed while the queries draw from test_seed(), so the seed printed
  // on a failure is enough to repeat the run.
  std::mt19937 gen(20241218);
  std::vector<std::vector<size_t>> docs(kDocs);
  for (auto& doc : docs) {
    // A length of 0 is possible: such a document enters no posting list and must match no query,
    // since each form needs a positive term.
    const size_t len = gen() % 16;
    for (size_t i = 0; i < len; ++i) {
      // The smaller of two draws favours the low ids.
      doc.push_back(std::min<size_t>(gen() % kTokens, gen() % kTokens));
    }
  }
  return docs;
}

struct Node {
  enum Kind { Term, And, Or, Not, AtLeast, RequiredOptional } kind = Term;
  size_t term = 0;
  size_t minimum = 0;        // AtLeast
  std::vector<Node> kids;    // Not: the positive side first, then what it excludes
};

// Grows a tree with at most depth levels below this node: at depth 0 the node is a term, and above
// that one draw in four still ends in one.
Node random_node(std::mt19937_64& rng, int depth) {
  Node n;
  if (depth == 0 || rng() % 4 == 0) {
    n.term = rng() % kTokens;
    return n;
  }
  // Term is 0 in the enum, so 1 + 0..4 picks one of the five compound kinds; adding a kind means
  // widening this range.
  n.kind = static_cast<Node::Kind>(1 + rng() % 5);
  const size_t kids = n.kind == Node::RequiredOptional ? 2 : 2 + rng() % 3;
  for (size_t i = 0; i < kids; ++i) n.kids.push_back(random_node(rng, depth - 1));
  // A minimum of 0, or one above the number of kids, would make fts5() print empty parentheses.
  if (n.kind == Node::AtLeast) n.minimum = 1 + rng() % kids;
  return n;
}

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The FTS5 form. At least n of k is the OR of every n-member AND.
std::string fts5(const Node& n) {
  std::vector<std::string> kids;
  for (const Node& k : n.kids) kids.push_back(fts5(k));
  switch (n.kind) {
    case Node::Term: return "t" + std::to_string(n.term);
    case Node::And: return "(" + join(kids, " AND ") + ")";
    case Node::Or: return "(" + join(kids, " OR ") + ")";
    case Node::Not: {
      // A document in any one excluded kid is dropped, so they join with OR: kids a, b, c give (a
      // NOT (b OR c)).
      std::vector<std::string> excluded(kids.begin() + 1, kids.end());
      return "(" + kids[0] + " NOT (" + join(excluded, " OR ") + "))";
    }
    case Node::AtLeast: {
      std::vector<std::string> ors;
      // Each mask is one choice of kids, kept when exactly minimum bits are set. With kids a, b, c
      // and a minimum of 2, masks 3, 5 and 6 give ((a AND b) OR (a AND c) OR (b AND c)).
      for (uint32_t mask = 0; mask < (1u << kids.size()); ++mask) {
        if (static_cast<size_t>(__builtin_popcount(mask)) != n.minimum) continue;
        std::vector<std::string> ands;
        for (size_t i = 0; i < kids.size(); ++i) {
          if (mask & (1u << i)) ands.push_back(kids[i]);
        }
        ors.push_back("(" + join(ands, " AND ") + ")");
      }
      return "(" + join(ors, " OR ") + ")";
    }
    case Node::RequiredOptional: return kids[0];  // the optional side only scores
  }
  return {};
}

// Builds, bottom up, the scorer tree for the node that fts5() prints. The Or case draws from rng,
// so two builds of one query may use different unions, which have to agree on the matches.
std::unique_ptr<Scorer> build(const Node& n, const std::vector<Docs>& postings, const UnionFactory& unions,
                              std::mt19937_64& rng) {
  if (n.kind == Node::Term) return std::make_unique<test::VecDocSet>(postings[n.term]);
  Boxes kids;
  for (const Node& k : n.kids) kids.push_back(build(k, postings, unions, rng));
  switch (n.kind) {
    case Node::And: return intersect_scorers(std::move(kids), kDocs);
    case Node::Or:
      if (rng() % 2 == 0) return MinShouldUnion<SumCombiner>::create(std::move(kids), 1, SumCombiner{});
      return scorer_union(std::move(kids), unions, kDocs).into_boxed(unions, kDocs);
    case Node::Not: {
      // The positive side is taken out first, so that kids holds just the excluded scorers when
      // its size picks ExcludeOne or ExcludeMany.
      auto positive = std::move(kids.front());
      kids.erase(kids.begin());
      if (kids.size() == 1) return std::make_unique<ExcludeOne>(std::move(positive), std::move(kids.front()));
      return std::make_unique<ExcludeMany>(std::move(positive), std::move(kids));
    }
    case Node::AtLeast: return MinShouldUnion<NoOpCombiner>::create(std::move(kids), n.minimum, NoOpCombiner{});
    case Node::RequiredOptional:
      return std::make_unique<RequiredOptionalScorer<SumCombiner>>(std::move(kids[0]), std::move(kids[1]));
    case Node::Term: break;
  }
  return nullptr;
}

TEST(BooleanReference, MatchSetsEqualSqliteFts5s) {
  const auto corpus = make_corpus();
  std::vector<Docs> postings(kTokens);
  kavro::ScratchDir dir;
  const std::string corpus_path = (dir.path() / "corpus.txt").string();
  {
    // The inner block closes the stream, which flushes the file before the script is given its
    // path.
    std::ofstream out(corpus_path);
    for (DocId d = 0; d < kDocs; ++d) {
      std::vector<std::string> words;
      for (size_t t : corpus[d]) {
        words.push_back("t" + std::to_string(t));
        // Documents come in ascending order, so comparing with the last entry is enough to list a
        // token repeated within one document once; the lists come out sorted.
        if (postings[t].empty() || postings[t].back() != d) postings[t].push_back(d);
      }
      out << join(words, " ") << "\n";
    }
  }
  const uint64_t seed = kavro::test::test_seed();
  std::mt19937_64 rng(seed);
  std::vector<Node> queries;
  for (int i = 0; i < 300; ++i) queries.push_back(random_node(rng, 1 + i % 3));
  const std::string queries_path = (dir.path() / "queries.txt").string();
  {
    std::ofstream out(queries_path);
    for (const Node& q : queries) out << fts5(q) << "\n";
  }
  const auto run = kavro::test::run_python_script(
      "sqlite3", "../skarvel/tests/query/fts5_reference.py", "'" + corpus_path + "' '" + queries_path + "'");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::istringstream lines(run.out);
  test::ScanUnionFactory unions;
  for (size_t i = 0; i < queries.size(); ++i) {
    std::string line;
    // Answers pair with queries by line order. An empty line is a valid answer, meaning no match,
    // while a missing line stops the test.
    ASSERT_TRUE(std::getline(lines, line)) << "no answer for query " << i;
    Docs want;
    std::istringstream ids(line);
    for (DocId d; ids >> d;) want.push_back(d);
    const std::string text = fts5(queries[i]);
    // The lambda draws from the shared rng at each build, so the contract walks may meet different
    // union choices for the same query.
    check_docset_contract(text, want, [&] { return build(queries[i], postings, unions, rng); }, rng(),
                          test::ContractOptions{.steps = 40, .walks = 2});
    auto scorer = build(queries[i], postings, unions, rng);
    Docs got;
    std::array<DocId, COLLECT_BLOCK_BUFFER_LEN> buffer{};
    for (size_t n; (n = scorer->fill_buffer(DocBuffer(buffer))) > 0;) got.insert(got.end(), buffer.begin(), buffer.begin() + n);
    EXPECT_EQ(got, want) << text << ", seed " << seed;
  }
}

}  // namespace
}  // namespace skarvel
