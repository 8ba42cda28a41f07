// Boolean query trees over the corpus's words, in a text form the reference
// scripts read (reference_input.py parses it): a word is itself, a boolean
// node is "[MIN c1 c2 ...]" with each clause a word or node prefixed by its
// occur: "+" Must, "?" Should, "-" MustNot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <skarvel/schema.h>

#include "skarvel/src/query/boolean_query.h"
#include "skarvel/src/query/query.h"

namespace skarvel::test {

struct TreeClause;

struct QueryTree {
  std::string word;  // a leaf when not empty
  uint64_t minimum = 0;
  std::vector<TreeClause> clauses;

  bool is_term() const { return !word.empty(); }
  std::string text() const;
  // Term queries read with frequencies, boolean queries with their minimum.
  std::unique_ptr<Query> query(Field field) const;
  // Leaves that can score (none under a MustNot).
  size_t scoring_leaves() const;
};

struct TreeClause {
  Occur occur;
  QueryTree tree;
};

QueryTree term_tree(std::string word);
QueryTree node(uint64_t minimum, std::vector<TreeClause> clauses);

// The suite's queries: single terms of every frequency, the word of no
// document, hand-written trees for the combinations the boolean weight
// treats apart (term unions for block-WAND, intersections, exclusions,
// optional clauses beside required ones, minimums of 2 and more, a minimum
// no clause list meets), then `random` seeded trees of up to five scoring
// leaves. `words` are the corpus's by Zipf rank.
std::vector<QueryTree> suite_queries(const std::vector<std::string>& words, std::mt19937_64& rng, size_t random);

}  // namespace skarvel::test
