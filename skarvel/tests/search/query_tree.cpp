/*
 * Builds boolean queries from a word list and gives each tree two matching forms: the one-line
 * text the reference scripts parse and the engine's own Query objects. A tree with a word is a
 * leaf, any other is a node, and both conversions recurse through the clauses in the same order,
 * so text and query describe the same combination. suite_queries lists fixed single words first,
 * then hand-written trees, then random ones drawn from the caller's generator until enough are
 * accepted. The order of the list matters, since the test matches a script's answers to queries by
 * position.
 */
#include "skarvel/tests/search/query_tree.h"

#include <algorithm>
#include <utility>

#include <skarvel/term.h>

#include "skarvel/src/query/term_query.h"

namespace skarvel::test {
namespace {

char occur_mark(Occur occur) {
  switch (occur) {
    case Occur::Must: return '+';
    case Occur::Should: return '?';
    case Occur::MustNot: return '-';
  }
  // Reached for a value outside the three enumerators; '!' is none of the marks the text form
  // defines.
  return '!';
}

// Both ends are inclusive and lo must not exceed hi. The standard leaves the distribution's
// algorithm open, so one seed may give other trees under another standard library.
size_t pick(std::mt19937_64& rng, size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); }

class RandomTrees {
 public:
  // Keeps references to both arguments, so they must outlive this object, and its draws advance
  // the caller's generator.
  RandomTrees(const std::vector<std::string>& words, std::mt19937_64& rng) : words_(words), rng_(rng) {}

  // Common words most of the time, so that the combinations have matches.
  QueryTree word() {
    const size_t n = words_.size();
    const size_t roll = pick(rng_, 0, 99);
    // 45 in 100 draws take one of the first 30 ranks, 35 one of the first 300, the rest any rank.
    // n - 1 caps each band for a short list, which must not be empty or n - 1 wraps.
    const size_t rank = roll < 45 ? pick(rng_, 0, std::min<size_t>(29, n - 1))
                        : roll < 80 ? pick(rng_, 0, std::min<size_t>(299, n - 1))
                                    : pick(rng_, 0, n - 1);
    return term_tree(words_[rank]);
  }

  QueryTree tree(int depth) {
    // Above depth 0, four draws in ten still end in a word, so branches differ in depth.
    if (depth == 0 || pick(rng_, 0, 9) < 4) return word();
    std::vector<TreeClause> clauses;
    size_t musts = 0, shoulds = 0;
    for (size_t k = pick(rng_, 1, 4); k > 0; --k) {
      // Must 35, Should 45, MustNot 20 in 100. The occur is drawn before the subtree; reordering
      // the draws changes the trees a seed yields.
      const size_t roll = pick(rng_, 0, 99);
      const Occur occur = roll < 35 ? Occur::Must : roll < 80 ? Occur::Should : Occur::MustNot;
      musts += occur == Occur::Must;
      shoulds += occur == Occur::Should;
      clauses.push_back({occur, tree(depth - 1)});
    }
    // Exclusions alone match nothing, so the first clause becomes a Should. The loop ran at least
    // once, so front() exists.
    if (musts + shoulds == 0) {
      clauses.front().occur = Occur::Should;
      shoulds = 1;
    }
    const size_t roll = pick(rng_, 0, 99);
    uint64_t minimum = 0;
    if (musts == 0) {
      // Mostly a plain union; shoulds + 1 is a minimum that cannot be met. With one Should the
      // middle case draws from 2 to 2, which cannot be met either.
      minimum = roll < 85 ? 1 : roll < 95 ? pick(rng_, 2, std::max<size_t>(2, shoulds)) : shoulds + 1;
    } else {
      minimum = roll < 80 ? 0 : roll < 95 ? 1 : 2;
    }
    return node(minimum, std::move(clauses));
  }

 private:
  const std::vector<std::string>& words_;
  std::mt19937_64& rng_;
};

}  // namespace

// The word must not be empty, or is_term() would take the leaf for a node without clauses.
QueryTree term_tree(std::string word) {
  QueryTree t;
  t.word = std::move(word);
  return t;
}

QueryTree node(uint64_t minimum, std::vector<TreeClause> clauses) {
  QueryTree t;
  t.minimum = minimum;
  t.clauses = std::move(clauses);
  return t;
}

std::string QueryTree::text() const {
  if (is_term()) return word;
  std::string out = "[" + std::to_string(minimum);
  // The std::string makes the mark append as a character. A minimum of 1 over a required pair and
  // a word reads "[1 ?[0 +a +b] ?c]".
  for (const auto& [occur, sub] : clauses) out += std::string(" ") + occur_mark(occur) + sub.text();
  return out + "]";
}

std::unique_ptr<Query> QueryTree::query(Field field) const {
  if (is_term()) return std::make_unique<TermQuery>(Term::from_text(field, word), RecordOption::WithFreqs);
  std::vector<QueryClause> subqueries;
  for (const auto& [occur, sub] : clauses) subqueries.emplace_back(occur, sub.query(field));
  return std::make_unique<BooleanQuery>(std::move(subqueries), minimum);
}

size_t QueryTree::scoring_leaves() const {
  if (is_term()) return 1;
  size_t n = 0;
  // A MustNot drops its whole subtree: "[0 +a -[0 +b +c]]" has one scoring leaf.
  for (const auto& [occur, sub] : clauses) n += occur == Occur::MustNot ? 0 : sub.scoring_leaves();
  return n;
}

std::vector<QueryTree> suite_queries(const std::vector<std::string>& words, std::mt19937_64& rng, size_t random) {
  const size_t n = words.size();
  // Ranks past the end fall back to the last word, so the fixed trees below also work for a short
  // vocabulary.
  auto w = [&](size_t rank) { return term_tree(words[std::min(rank, n - 1)]); };
  auto must = [](QueryTree t) { return TreeClause{Occur::Must, std::move(t)}; };
  auto should = [](QueryTree t) { return TreeClause{Occur::Should, std::move(t)}; };
  auto must_not = [](QueryTree t) { return TreeClause{Occur::MustNot, std::move(t)}; };

  std::vector<QueryTree> out;
  // Every frequent word, then a sample down the ranks: the top scores of a
  // word tie where identical short documents hold it.
  for (size_t rank = 0; rank < std::min<size_t>(n, 40); ++rank) out.push_back(w(rank));
  for (size_t rank = 50; rank < n && rank < 800; rank += 50) out.push_back(w(rank));
  // Counted from the rare end: with 1500 words, ranks 1499, 1498, 1495, 1490 and 1460.
  for (const size_t back : {1, 2, 5, 10, 40}) out.push_back(w(n - std::min(back, n)));
  out.push_back(term_tree("qxzqxzq"));  // in no document

  // Unions of terms (block-WAND when pruned), common and mixed.
  out.push_back(node(1, {should(w(0)), should(w(1))}));
  out.push_back(node(1, {should(w(0)), should(w(1)), should(w(2))}));
  out.push_back(node(1, {should(w(3)), should(w(9)), should(w(40)), should(w(n - 3))}));
  out.push_back(node(1, {should(w(0)), should(w(2)), should(w(5)), should(w(8)), should(w(20))}));
  out.push_back(node(0, {should(w(1)), should(w(6))}));  // minimum 0 without Must: still a union
  // Intersections.
  out.push_back(node(0, {must(w(0)), must(w(1))}));
  out.push_back(node(0, {must(w(0)), must(w(3)), must(w(10))}));
  // Exclusions: one term, several, a nested one.
  out.push_back(node(0, {must(w(0)), must_not(w(1))}));
  out.push_back(node(1, {should(w(2)), should(w(4)), must_not(w(0)), must_not(w(7))}));
  out.push_back(node(0, {must(w(1)), must_not(node(0, {must(w(0)), must(w(2))}))}));
  // Optional clauses beside required ones.
  out.push_back(node(0, {must(w(0)), should(w(1)), should(w(30))}));
  out.push_back(node(1, {must(w(2)), should(w(0)), should(w(5))}));  // the should part required
  // Minimums above 1: a min-match union, every should required, none met.
  out.push_back(node(2, {should(w(0)), should(w(1)), should(w(2)), should(w(3))}));
  out.push_back(node(3, {should(w(0)), should(w(1)), should(w(4)), should(w(6))}));
  out.push_back(node(2, {should(w(0)), should(w(1))}));
  out.push_back(node(3, {should(w(0)), should(w(1))}));
  out.push_back(node(2, {should(w(0))}));  // a lone Should with minimum 2 matches nothing
  out.push_back(node(1, {must(w(0))}));    // a lone Must meets no minimum either
  out.push_back(node(0, {must_not(w(0)), must_not(w(1))}));  // exclusions alone match nothing
  // Nested.
  out.push_back(node(1, {should(node(0, {must(w(0)), must(w(1))})), should(w(2))}));
  out.push_back(node(0, {must(node(1, {should(w(1)), should(w(3))})), must_not(node(0, {must(w(0)), must(w(4))}))}));

  RandomTrees trees(words, rng);
  while (random > 0) {
    QueryTree t = trees.tree(3);
    // Rejected trees do not lower the count, so exactly `random` are added, but their draws still
    // move the generator on.
    if (t.is_term() || t.scoring_leaves() > 5) continue;
    out.push_back(std::move(t));
    --random;
  }
  return out;
}

}  // namespace skarvel::test
