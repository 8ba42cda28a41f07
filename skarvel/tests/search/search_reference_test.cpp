// The engine's searches over a seeded corpus, on every index shape (one,
// five and twenty segments, without and with deletes, merged after deletes),
// against three references and against itself:
// - an exact oracle written apart (exact_oracle.py, f32 BM25 step by step):
//   single-term rankings bit for bit in score and order, trees within 4 ulp,
//   and every page of a table of limits and offsets the oracle's list sliced;
// - Xapian: the same matches for every tree, the same single-term order on
//   documents of at most 40 tokens without deletes (it keeps exact lengths
//   and counts no deleted document), and, reported only, how far its
//   multi-term top 10 shares ours;
// - SQLite FTS5: the same matches for every tree;
// - the engine's own exhaustive walk: for_each plus a full sort equals the
//   collector's pruned pages (block-WAND for term unions).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "skarvel/src/collector/top_docs.h"
#include "skarvel/src/executor/executor.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "skarvel/tests/search/corpus.h"
#include "skarvel/tests/search/query_tree.h"
#include "support/python_script.h"
#include "support/sanitizers.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

using test::Corpus;
using test::IndexedShape;
using test::QueryTree;
using Ranking = std::vector<ScoredDoc>;

// Applies to both the scores of trees and the documents that may swap ranks. Between 1 and 2, four
// ulp of an f32 are about 4.8e-7; single terms get no tolerance.
constexpr uint32_t kMultiTermUlps = 4;

struct SuiteSpec {
  // Its seed also starts the generator of the random trees, so one number fixes the corpus and the
  // queries.
  test::CorpusSpec corpus;
  size_t random_trees = 0;
};

// The sanitizers slow every step some twentyfold: a smaller corpus and
// fewer random trees there, on the same shapes and checks.
#if defined(KAVRO_TEST_ASAN) || defined(KAVRO_TEST_TSAN)
constexpr SuiteSpec kDefault{{20240660, 400, 300}, 10};
#else
// In order: the seed, 2500 documents, 1500 words, then 50 random trees.
constexpr SuiteSpec kDefault{{20240660, 2500, 1500}, 50};
#endif
// Stands outside the #if, so it keeps its size in sanitizer builds too.
constexpr SuiteSpec kVolume{{20240661, 30000, 6000}, 80};

// The corpus in every shape, the queries, and the scripts' input file; made
// once per process for the tests that read it.
struct Suite {
  kavro::ScratchDir dir;
  Corpus corpus;
  // Line i of a shape's answers belongs to queries[i], so the list must not change once
  // write_input has run.
  std::vector<QueryTree> queries;
  std::vector<std::unique_ptr<IndexedShape>> shapes;
  std::string input;
};

// Writes the documents, then the queries, then one block per shape. The uid is the document's
// position in the corpus, and a query takes one line, which fixes the number of answers expected
// back.
void write_input(Suite& s) {
  s.input = (s.dir.path() / "search.txt").string();
  std::ofstream f(s.input, std::ios::binary);
  for (size_t uid = 0; uid < s.corpus.tokens.size(); ++uid)
    f << "doc " << uid << " " << fmt::format("{}", fmt::join(s.corpus.tokens[uid], " ")) << "\n";
  for (const QueryTree& q : s.queries) f << "query " << q.text() << "\n";
  for (const auto& shape : s.shapes) {
    f << "shape " << shape->spec.name << "\n";
    // The n-th "seg" line is segment n and its k-th uid is doc id k: the address order that breaks
    // score ties.
    for (const auto& seg : shape->uids) f << "seg " << fmt::format("{}", fmt::join(seg, " ")) << "\n";
    if (shape->spec.deletes) f << "dead " << fmt::format("{}", fmt::join(s.corpus.deleted, " ")) << "\n";
    if (shape->spec.merged) {
      // The "seg" line above shows the segment after the merge; these list the commits that went
      // into it, one line each, with the deleted uids still among them.
      for (const auto& [first, end] : test::commit_ranges(s.corpus.tokens.size(), shape->spec)) {
        f << "merged";
        for (uint64_t uid = first; uid < end; ++uid) f << " " << uid;
        f << "\n";
      }
    }
  }
  // Closing first flushes the buffer, so a write that fails late still shows in good() and the
  // scripts find the whole file.
  f.close();
  EXPECT_TRUE(f.good()) << s.input;
}

// The steps depend on each other: the queries need the corpus's words, and the input file needs
// the finished queries and the uids of the indexed shapes, so it is written last.
std::unique_ptr<Suite> make_suite(const SuiteSpec& spec) {
  auto s = std::make_unique<Suite>();
  s->corpus = test::make_corpus(spec.corpus);
  std::mt19937_64 rng(spec.corpus.seed);
  s->queries = test::suite_queries(s->corpus.words, rng, spec.random_trees);
  // The copies in a run tie at the top of these words' rankings, which puts page boundaries inside
  // ties.
  for (const std::string& w : s->corpus.run_words) s->queries.push_back(test::term_tree(w));
  for (const test::ShapeSpec& shape : test::corpus_shapes()) s->shapes.push_back(test::index_corpus(s->corpus, shape));
  write_input(*s);
  return s;
}

const Suite& default_suite() {
  // Built by the first test that asks and shared by the later ones, which is why it is handed out
  // const.
  static const std::unique_ptr<Suite> s = make_suite(kDefault);
  return *s;
}
// Kept apart from the default suite so that a run without the volume tests never builds the large
// corpus.
const Suite& volume_suite() {
  static const std::unique_ptr<Suite> s = make_suite(kVolume);
  return *s;
}

// Best first: the larger score, then the smaller address.
bool ranks_before(const ScoredDoc& a, const ScoredDoc& b) {
  // Addresses are unique within a ranking, so no two documents compare equal and std::sort, though
  // not stable, has one possible result.
  if (a.feature != b.feature) return a.feature > b.feature;
  return a.address.segment_ord != b.address.segment_ord ? a.address.segment_ord < b.address.segment_ord
                                                        : a.address.doc_id < b.address.doc_id;
}

// The statistics come from this shape's searcher, so a weight must be used with the shape it was
// made for. The query is a temporary that is gone when this returns.
std::unique_ptr<Weight> scoring_weight(const IndexedShape& shape, const QueryTree& q) {
  return test::must(q.query(test::kCorpusBody)->weight(ScoringMode::enabled(*shape.searcher)), "weight");
}

// Every live match of every segment through for_each, fully sorted.
Ranking exhaustive(const IndexedShape& shape, const Weight& weight) {
  Ranking out;
  for (uint32_t ord = 0; ord < shape.searcher->num_segments(); ++ord) {
    test::must(weight.for_each(shape.searcher->segment(ord),
                               [&](DocId d, Score s) {
                                 // Filtering by alive() here keeps the list right whether or not
                                 // for_each reports deleted documents.
                                 if (shape.alive({ord, d})) out.push_back({s, {ord, d}});
                               }),
               "for_each");
  }
  std::sort(out.begin(), out.end(), ranks_before);
  return out;
}

// The model of a page: from 12 entries, limit 10 and offset 10 give the last two, and an offset at
// or past the end gives an empty page.
Ranking slice(const Ranking& all, size_t limit, size_t offset) {
  if (offset >= all.size()) return {};
  return Ranking(all.begin() + static_cast<std::ptrdiff_t>(offset),
                 all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), offset + limit)));
}

// The pages each query is cut into: the edges of a page, the ties an offset
// lands in, the end of the list and beyond it.
std::vector<std::pair<size_t, size_t>> page_table(size_t n) {
  // Pairs of limit and offset. With 12 matches, {10, n - 5} starts at 7 and returns five
  // documents, {10, n} and {5, n + 100} return none, and {1, n - 1} returns the last. The
  // conditions keep the unsigned subtractions from wrapping on short lists.
  return {{1, 0},  {2, 0},   {3, 1},   {10, 0},   {10, 10},         {10, 20},         {7, 13},
          {20, 0}, {25, 40}, {64, 64}, {100, 0},  {1000, 0},        {10, n > 5 ? n - 5 : 0},
          {10, n}, {5, n + 100}, {1, n > 0 ? n - 1 : 0}};
}

// A page size that cuts the whole list into a handful of pages.
size_t paging_limit(size_t n) { return std::max<size_t>(10, n / 6 + 1); }

// Scores print as hexadecimal floats, so two that differ in the last bit also look different in
// the message.
std::string describe(const Ranking& r, size_t max = 12) {
  std::string out;
  for (size_t i = 0; i < std::min(max, r.size()); ++i)
    out += fmt::format("{:a}@({},{}) ", r[i].feature, r[i].address.segment_ord, r[i].address.doc_id);
  return out + (r.size() > max ? "..." : "");
}

// Neighbouring floats of one sign have neighbouring bit patterns, so the difference of the
// integers counts the steps between them: 1.0f is 0x3f800000 and the next float 0x3f800001, one
// ulp apart. Both scores must have the same sign.
uint32_t ulps(Score a, Score b) {
  const auto x = std::bit_cast<int32_t>(a), y = std::bit_cast<int32_t>(b);
  return static_cast<uint32_t>(x > y ? x - y : y - x);
}

// The differences a comparison finds, reported once with the first few.
class Differences {
 public:
  void add(std::string what) {
    // Ten texts are kept but all differences are counted, so a broad failure stays readable and
    // still shows its extent.
    if (shown_.size() < 10) shown_.push_back(std::move(what));
    ++count_;
  }
  // Silent when nothing differed. ADD_FAILURE does not end the test, so a check can report several
  // kinds one after another.
  void report(std::string_view of) const {
    if (count_ == 0) return;
    ADD_FAILURE() << count_ << " " << of << " differ, the first:\n  " << fmt::format("{}", fmt::join(shown_, "\n  "));
  }

 private:
  std::vector<std::string> shown_;
  size_t count_ = 0;
};

// --- Script output ----------------------------------------------------------

// Per shape name, one answer line per query.
using Answers = std::map<std::string, std::vector<std::string>>;

// Lines under "shape NAME" (the oracle) or "group NAME,NAME" (a reference
// answering shapes of the same live documents once).
std::optional<Answers> read_answers(const kavro::test::ScriptRun& run, const Suite& s) {
  // A failed script yields no answers at all; the first 4000 characters of its output go into the
  // failure message.
  if (run.status != 0) {
    ADD_FAILURE() << "the script ended with status " << run.status << ":\n" << run.out.substr(0, 4000);
    return std::nullopt;
  }
  Answers out;
  std::vector<std::string> current;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    // Both prefixes are six characters long, hence the substr(6). After "group a,b" each answer
    // line is stored under a and under b.
    if (line.starts_with("shape ") || line.starts_with("group ")) {
      current.clear();
      std::istringstream names(line.substr(6));
      for (std::string name; std::getline(names, name, ',');) current.push_back(name);
      continue;
    }
    if (current.empty()) {
      ADD_FAILURE() << "an answer before the first shape: " << line;
      return std::nullopt;
    }
    // An empty line is stored too: a query without matches must still have its line, or the later
    // answers would shift to the wrong queries.
    for (const std::string& name : current) out[name].push_back(line);
  }
  for (const auto& shape : s.shapes) {
    const auto it = out.find(shape->spec.name);
    // The checks index the answers by query number without a bounds test, so each shape must have
    // exactly one line per query before the answers are handed out.
    if (it == out.end() || it->second.size() != s.queries.size()) {
      ADD_FAILURE() << shape->spec.name << ": " << (it == out.end() ? 0 : it->second.size()) << " answers, not "
                    << s.queries.size();
      return std::nullopt;
    }
  }
  return out;
}

// "UID:VALUE UID:VALUE ..." with VALUE parsed by `parse`.
template <typename V, typename Parse>
std::vector<std::pair<uint64_t, V>> parse_pairs(const std::string& line, Parse parse) {
  // Keeps the order of the line, which for the oracle is its ranking.
  std::vector<std::pair<uint64_t, V>> out;
  std::istringstream in(line);
  for (std::string pair; in >> pair;) {
    const size_t colon = pair.find(':');
    out.emplace_back(std::stoull(pair.substr(0, colon)), parse(pair.substr(colon + 1)));
  }
  return out;
}

std::string where(const IndexedShape& shape, const QueryTree& q) { return shape.spec.name + " " + q.text(); }

// Uids name a document across shapes, where its segment and doc id differ. The set drops order and
// repeats, so a caller that cares about repeats must compare sizes as well.
std::set<uint64_t> uids_of(const IndexedShape& shape, const Ranking& r) {
  std::set<uint64_t> out;
  for (const ScoredDoc& d : r) out.insert(shape.uids[d.address.segment_ord][d.address.doc_id]);
  return out;
}

// --- The shapes -------------------------------------------------------------

void check_shapes(const Suite& s) {
  const size_t n = s.corpus.tokens.size(), deleted = s.corpus.deleted.size();
  // Without deletions the shapes with deletes would equal those without, and comparing them would
  // show nothing.
  ASSERT_GT(deleted, 0u);
  for (const auto& shape : s.shapes) {
    SCOPED_TRACE(shape->spec.name);
    // spec.segments counts the commits, which a merge turns into one segment.
    const size_t segments = shape->spec.merged ? 1 : shape->spec.segments;
    EXPECT_EQ(shape->searcher->num_segments(), segments);
    size_t held = 0, alive = 0;
    for (const SegmentReader& r : segment_readers(*shape->searcher)) {
      held += r.max_doc();
      alive += r.num_docs();
    }
    // A plain delete leaves the document in its segment, a merge drops it. With 100 documents and
    // 10 deleted, the shapes with deletes hold 100 of which 90 are alive, and the merged one holds
    // 90.
    EXPECT_EQ(held, shape->spec.merged ? n - deleted : n);
    EXPECT_EQ(alive, shape->spec.deletes ? n - deleted : n);
    // The map has one entry per uid, so a repeated uid makes it smaller than the number of
    // documents held.
    EXPECT_EQ(shape->address.size(), held) << "a uid held twice";
  }
}

// --- The exact oracle -------------------------------------------------------

struct OracleCheck {
  // Filled across all shapes and queries and reported once at the end, one report per kind.
  Differences matches, scores, orders, pages;
  size_t single_term_ties_cut = 0;  // a page boundary inside a tie of a single-term list
};

void check_query_against_oracle(const IndexedShape& shape, const QueryTree& q, const std::string& line,
                                const Executor& executor, OracleCheck& c) {
  // Compares in stages: matches, scores, order, pages. Each stage returns on a difference, because
  // the later ones build on it and would report the same cause again.
  const std::unique_ptr<Weight> weight = scoring_weight(shape, q);
  const Ranking ours = exhaustive(shape, *weight);
  Ranking want;
  // The oracle sends each score as the hexadecimal bits of an f32, so no decimal rounding comes
  // between: 3f800000 is read back as exactly 1.0.
  for (const auto& [uid, b] : parse_pairs<uint32_t>(line, [](const std::string& h) {
         return static_cast<uint32_t>(std::stoul(h, nullptr, 16));
       })) {
    const auto it = shape.address.find(uid);
    if (it == shape.address.end()) {
      c.matches.add(fmt::format("{}: the oracle's uid {} is in no segment", where(shape, q), uid));
      return;
    }
    want.push_back({std::bit_cast<Score>(b), it->second});
  }
  // The sizes are compared too, since a document listed twice would vanish in the sets.
  if (uids_of(shape, ours) != uids_of(shape, want) || ours.size() != want.size()) {
    c.matches.add(fmt::format("{}: {} matches, the oracle's {}", where(shape, q), ours.size(), want.size()));
    return;
  }
  std::map<std::pair<uint32_t, DocId>, Score> oracle_score;
  for (const ScoredDoc& d : want) oracle_score[{d.address.segment_ord, d.address.doc_id}] = d.feature;
  // Gives the oracle's score for a document of ours. at() finds it because the match sets were
  // just found equal.
  const auto oracle_of = [&](const ScoredDoc& d) {
    return oracle_score.at({d.address.segment_ord, d.address.doc_id});
  };
  const bool exact = q.is_term();
  for (const ScoredDoc& d : ours) {
    const Score o = oracle_of(d);
    // Comparing bits is stricter than ==, which would let 0.0 and -0.0 pass as equal.
    if (exact ? std::bit_cast<uint32_t>(d.feature) != std::bit_cast<uint32_t>(o) : ulps(d.feature, o) > kMultiTermUlps) {
      c.scores.add(fmt::format("{}: ({}, {}) scores {:a}, the oracle {:a}", where(shape, q), d.address.segment_ord,
                               d.address.doc_id, d.feature, o));
      return;
    }
  }
  // Order is checked for single terms alone: in a tree, two documents within the tolerance may
  // change places.
  if (exact && !(ours == want)) {
    c.orders.add(fmt::format("{}: {}, the oracle's {}", where(shape, q), describe(ours), describe(want)));
    return;
  }
  // Position by position the oracle's document, or one the oracle scores
  // within the tolerance of it (summation orders differ between the two).
  const auto same_rank = [&](const ScoredDoc& got, const ScoredDoc& w) {
    if (got.address == w.address) return exact ? got.feature == w.feature : true;
    // If the oracle puts A one ulp above B, a page with B in A's place still passes; a document
    // further off than the tolerance does not.
    return !exact && ulps(oracle_of(got), w.feature) <= kMultiTermUlps;
  };
  auto check_page = [&](size_t limit, size_t offset) -> std::optional<Ranking> {
    // The page is compared with a slice of the oracle's list and not of our own walk, so collector
    // and scorer are both held to the outside reference.
    const Ranking page = test::must(TopDocs(limit, offset).search(*weight, *shape.searcher, executor), "search");
    const Ranking model = slice(want, limit, offset);
    bool equal = page.size() == model.size();
    for (size_t i = 0; equal && i < page.size(); ++i) equal = same_rank(page[i], model[i]);
    if (!equal) {
      c.pages.add(fmt::format("{}: limit {} offset {}: {}, the oracle's {}", where(shape, q), limit, offset,
                              describe(page), describe(model)));
      return std::nullopt;
    }
    // The entries on both sides of the offset have equal scores: with 3, 2, 2, 1 and offset 2 the
    // page starts inside the tie. The bounds on the offset keep both indexes in the list.
    if (exact && offset > 0 && offset < want.size() && want[offset - 1].feature == want[offset].feature)
      ++c.single_term_ties_cut;
    return page;
  };
  for (const auto& [limit, offset] : page_table(want.size()))
    if (!check_page(limit, offset)) return;
  // Paged through, the pages neither lose nor repeat a document.
  std::set<std::pair<uint32_t, DocId>> seen;
  // 100 matches give a limit of 17 and six pages, starting at 0, 17, 34, 51, 68 and 85; 12 matches
  // give a limit of 10 and two pages.
  const size_t limit = paging_limit(want.size());
  for (size_t offset = 0; offset < want.size(); offset += limit) {
    const std::optional<Ranking> page = check_page(limit, offset);
    if (!page) return;
    for (const ScoredDoc& d : *page) seen.insert({d.address.segment_ord, d.address.doc_id});
  }
  // For trees, the tolerance could accept one document on two pages in place of its near tie;
  // counting distinct addresses catches that.
  if (seen.size() != want.size())
    c.pages.add(fmt::format("{}: paged through, {} distinct documents of {}", where(shape, q), seen.size(),
                            want.size()));
}

void check_against_oracle(const Suite& s) {
  const auto run = kavro::test::run_python_script("ctypes", "../skarvel/tests/search/exact_oracle.py", s.input);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  const std::optional<Answers> answers = read_answers(run, s);
  // ASSERT_TRUE leaves just this function, and works because it returns void. The answers are
  // dereferenced below, so the check must come first.
  ASSERT_TRUE(answers.has_value());
  // Searches here run on one thread, and those of check_pruned_against_exhaustive on a pool, so
  // the same pages are checked both ways.
  const Executor executor = Executor::single_thread();
  OracleCheck c;
  for (const auto& shape : s.shapes) {
    const std::vector<std::string>& lines = answers->at(shape->spec.name);
    for (size_t i = 0; i < s.queries.size(); ++i) check_query_against_oracle(*shape, s.queries[i], lines[i], executor, c);
  }
  c.matches.report("match sets");
  c.scores.report("scores");
  c.orders.report("single-term orders");
  c.pages.report("pages");
  // The table must have cut single-term lists inside their ties.
  EXPECT_GT(c.single_term_ties_cut, 0u);
}

// --- Pruned against exhaustive ---------------------------------------------

void check_pruned_against_exhaustive(const Suite& s) {
  const Executor pool = test::must(Executor::multi_thread(3, "skarvel-test-"), "executor");
  Differences pages, counts;
  for (const auto& shape : s.shapes) {
    for (const QueryTree& q : s.queries) {
      // One weight serves the walk and the pages, so both add up scores from the same source and
      // can be compared exactly, trees included.
      const std::unique_ptr<Weight> weight = scoring_weight(*shape, q);
      const Ranking all = exhaustive(*shape, *weight);
      std::vector<std::pair<size_t, size_t>> table = page_table(all.size());
      const size_t limit = paging_limit(all.size());
      // Adds the consecutive pages that cover the whole list to the fixed table.
      for (size_t offset = 0; offset < all.size(); offset += limit) table.emplace_back(limit, offset);
      for (const auto& [limit, offset] : table) {
        const Ranking page = test::must(TopDocs(limit, offset).search(*weight, *shape->searcher, pool), "search");
        const Ranking model = slice(all, limit, offset);
        if (!(page == model)) {
          pages.add(fmt::format("{}: limit {} offset {}: pruned {}, exhaustive {}", where(*shape, q), limit, offset,
                                describe(page), describe(model)));
          // Leaves the page loop at the first difference; the counts of this query are still
          // checked.
          break;
        }
      }
      // The count must cover all matches and not just the page: with 50 matches, the page holds
      // entries 3 to 12 and the count is 50.
      const CountedPage counted =
          test::must(TopDocs(10, 3).search_with_count(*weight, *shape->searcher, pool), "search_with_count");
      // A second weight with scoring disabled, so that count_matches is tested on the path that
      // computes no scores.
      const std::unique_ptr<Weight> matching = test::must(
          q.query(test::kCorpusBody)->weight(ScoringMode::disabled(shape->searcher->schema(), shape->searcher.get())),
          "weight");
      const uint64_t counted_alone = test::must(count_matches(*matching, *shape->searcher, pool), "count_matches");
      const uint64_t query_count = test::must(q.query(test::kCorpusBody)->count(*shape->searcher), "count");
      // Three separate counts must equal the length of the exhaustive list, and the counted page
      // must equal its slice.
      if (!(counted.page == slice(all, 10, 3)) || counted.count != all.size() || counted_alone != all.size() ||
          query_count != all.size()) {
        counts.add(fmt::format("{}: {} matches; search_with_count {} ({}), count_matches {}, Query::count {}",
                               where(*shape, q), all.size(), counted.count, describe(counted.page), counted_alone,
                               query_count));
      }
    }
  }
  pages.report("pruned pages");
  counts.report("counts");
}

// --- Xapian -----------------------------------------------------------------

// Kendall's tau-b of two scorings of the same documents.
double kendall_tau(const std::vector<std::pair<double, double>>& v) {
  double concordant = 0, discordant = 0, ties_a = 0, ties_b = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    for (size_t j = i + 1; j < v.size(); ++j) {
      const double a = v[i].first - v[j].first, b = v[i].second - v[j].second;
      // A pair tied in both scorings says nothing about order and enters neither the numerator nor
      // the root below.
      if (a == 0 && b == 0) continue;
      if (a == 0) {
        ++ties_a;
      } else if (b == 0) {
        ++ties_b;
      } else if ((a > 0) == (b > 0)) {
        ++concordant;
      } else {
        ++discordant;
      }
    }
  }
  // Each factor leaves out the pairs tied in one scoring alone. For (3,2), (2,1), (1,1) there are
  // two concordant pairs and one tie in the second scoring: 2 / sqrt(2 * 3), about 0.816.
  const double d = std::sqrt((concordant + discordant + ties_a) * (concordant + discordant + ties_b));
  // The root is zero with fewer than two documents, or when one scoring ties them all; that counts
  // as full agreement.
  return d == 0 ? 1.0 : (concordant - discordant) / d;
}

void check_against_xapian(const Suite& s) {
  const auto run = kavro::test::run_python_script("xapian", "../skarvel/tests/search/xapian_reference.py", s.input);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  const std::optional<Answers> answers = read_answers(run, s);
  ASSERT_TRUE(answers.has_value());
  Differences matches, orders;
  size_t ordered = 0;
  for (const auto& shape : s.shapes) {
    double overlap_sum = 0, tau_sum = 0;
    size_t ranked = 0;
    for (size_t i = 0; i < s.queries.size(); ++i) {
      const QueryTree& q = s.queries[i];
      const Ranking ours = exhaustive(*shape, *scoring_weight(*shape, q));
      const auto theirs =
          parse_pairs<double>(answers->at(shape->spec.name)[i], [](const std::string& v) { return std::stod(v); });
      std::set<uint64_t> their_uids;
      std::map<uint64_t, double> their_weight;
      for (const auto& [uid, w] : theirs) {
        their_uids.insert(uid);
        their_weight[uid] = w;
      }
      if (uids_of(*shape, ours) != their_uids) {
        matches.add(fmt::format("{}: {} matches, Xapian's {}", where(*shape, q), ours.size(), theirs.size()));
        // The at() lookups further down rely on both sides having the same uids, so a query with
        // different matches goes no further.
        continue;
      }
      // Shapes with deletes are compared by matches alone. An empty list has to stop here as well,
      // or the overlap would divide by zero.
      if (shape->spec.deletes || ours.empty()) continue;
      const auto uid_of = [&](const ScoredDoc& d) { return shape->uids[d.address.segment_ord][d.address.doc_id]; };
      if (q.is_term()) {
        // Along our order over the documents of at most 40 tokens, no
        // document outweighs one before it in Xapian's weights beyond the
        // rounding of our f32 scores.
        double lowest = INFINITY;
        // Counts the single-term lists walked, so that the final EXPECT_GT fails if the order
        // check never ran.
        ++ordered;
        for (const ScoredDoc& d : ours) {
          const uint64_t uid = uid_of(d);
          // Passes over a long document without touching lowest, so the short ones before and
          // after it are still compared.
          if (s.corpus.tokens[uid].size() > 40) continue;
          const double w = their_weight.at(uid);
          // lowest starts at infinity, so the first document passes. After a weight of 2.0, up to
          // 2.000002 is accepted.
          if (w > lowest * (1 + 1e-6)) {
            orders.add(fmt::format("{}: uid {} ranks after one Xapian weighs {} below its {}", where(*shape, q), uid,
                                   lowest, w));
            break;
          }
          // Keeping the minimum, not the previous weight, stops small rises from adding up: 2.0,
          // 2.000001, 2.0000025 fails at the third.
          lowest = std::min(lowest, w);
        }
        continue;
      }
      // Multi-term: the top 10s' overlap and Kendall's tau over their union.
      std::set<uint64_t> top;
      size_t shared = 0;
      std::set<uint64_t> our_top;
      for (size_t k = 0; k < std::min<size_t>(10, ours.size()); ++k) our_top.insert(uid_of(ours[k]));
      // count() is 0 or 1, so shared is the size of the intersection. With 8 of 10 shared the
      // overlap is 0.8 and the union has 12 documents.
      for (size_t k = 0; k < std::min<size_t>(10, theirs.size()); ++k) shared += our_top.count(theirs[k].first);
      top = our_top;
      for (size_t k = 0; k < std::min<size_t>(10, theirs.size()); ++k) top.insert(theirs[k].first);
      std::map<uint64_t, double> our_score;
      // Covers all our matches and not just the top 10, since the union can hold documents that
      // rank lower with us.
      for (const ScoredDoc& d : ours) our_score[uid_of(d)] = d.feature;
      std::vector<std::pair<double, double>> pairs;
      for (const uint64_t uid : top) pairs.emplace_back(our_score.at(uid), their_weight.at(uid));
      overlap_sum += static_cast<double>(shared) / static_cast<double>(our_top.size());
      tau_sum += kendall_tau(pairs);
      ++ranked;
    }
    // ranked stays 0 for shapes with deletes, which would divide by zero here; they print no line.
    // The figures are averages per query and no expectation tests them.
    if (ranked > 0) {
      const std::string line =
          fmt::format("{}: multi-term top-10 overlap with Xapian {:.3f}, Kendall tau over their union {:.3f} ({} queries)",
                      shape->spec.name, overlap_sum / ranked, tau_sum / ranked, ranked);
      std::cout << line << "\n";
      ::testing::Test::RecordProperty("xapian_" + shape->spec.name, line);
    }
  }
  matches.report("match sets");
  orders.report("single-term orders");
  EXPECT_GT(ordered, 0u);
}

// --- FTS5 -------------------------------------------------------------------

void check_against_fts5(const Suite& s) {
  const auto run = kavro::test::run_python_script("sqlite3", "../skarvel/tests/search/fts5_reference.py", s.input);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  const std::optional<Answers> answers = read_answers(run, s);
  ASSERT_TRUE(answers.has_value());
  Differences matches;
  for (const auto& shape : s.shapes) {
    for (size_t i = 0; i < s.queries.size(); ++i) {
      const QueryTree& q = s.queries[i];
      const Ranking ours = exhaustive(*shape, *scoring_weight(*shape, q));
      std::set<uint64_t> theirs;
      std::istringstream in(answers->at(shape->spec.name)[i]);
      // These answers are bare uids without scores, so matches are compared and order is not.
      for (uint64_t uid; in >> uid;) theirs.insert(uid);
      if (uids_of(*shape, ours) != theirs)
        matches.add(fmt::format("{}: {} matches, FTS5's {}", where(*shape, q), ours.size(), theirs.size()));
    }
  }
  matches.report("match sets");
}

// The tests of this group share one suite and do not modify it, so they can run in any order or
// alone.
TEST(SearchReference, TheShapesHoldTheCorpusAsTheirNamesSay) { check_shapes(default_suite()); }
TEST(SearchReference, PagesAreTheExactOraclesListSlicedBitForBitForTermsAndWithinFourUlpForTrees) {
  check_against_oracle(default_suite());
}
TEST(SearchReference, PrunedPagesAreTheExhaustiveWalkSortedAndSlicedOnEveryShape) {
  check_pruned_against_exhaustive(default_suite());
}
TEST(SearchReference, MatchSetsAreXapiansAndSingleTermOrdersTooOnShortDocumentsWithoutDeletes) {
  check_against_xapian(default_suite());
}
TEST(SearchReference, MatchSetsAreFts5s) { check_against_fts5(default_suite()); }

// The same checks on the larger corpus. The separate group name lets a gtest filter choose or
// leave out the volume run.
TEST(SearchReferenceVolume, TheShapesHoldTheCorpusAsTheirNamesSay) { check_shapes(volume_suite()); }
TEST(SearchReferenceVolume, PagesAreTheExactOraclesListSliced) { check_against_oracle(volume_suite()); }
TEST(SearchReferenceVolume, PrunedPagesAreTheExhaustiveWalkSortedAndSliced) {
  check_pruned_against_exhaustive(volume_suite());
}
TEST(SearchReferenceVolume, MatchSetsAndSingleTermOrdersAreXapians) { check_against_xapian(volume_suite()); }
TEST(SearchReferenceVolume, MatchSetsAreFts5s) { check_against_fts5(volume_suite()); }

}  // namespace
}  // namespace skarvel
