// The term weight and scorer over postings the real writers wrote: BM25
// against a double-precision model, pruned top-k against exhaustive top-k,
// and the term forms of the clause scorers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "skarvel/src/fieldnorm/fieldnorm.h"
#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/empty_scorer.h"
#include "skarvel/src/query/scorer_union.h"
#include "skarvel/src/query/term_scorer.h"
#include "skarvel/src/query/term_weight.h"
#include "skarvel/tests/support/docset_contract.h"
#include "skarvel/tests/support/memory_segment.h"
#include "skarvel/tests/support/union_double.h"
#include "support/sanitizers.h"
#include "support/seed.h"

namespace skarvel {
namespace {

using Docs = std::vector<DocId>;
// Checks term weights and their scorers over segments built in memory from known token lists. A
// Corpus serves twice: build() writes it into a segment, and its own counts supply the statistics
// for weight_for() and the expected answers. scores_of() walks a weight in full, and its result is
// the reference for explanations, for the pruned top k and for the intersections and exclusions
// made of several term scorers. All text goes into the one field below.
constexpr Field kBody = 0;

// Documents of the body field: per doc its tokens, with the model's view.
struct Corpus {
  // Has to equal docs.size(): it sizes the segment, and it is also the document count behind the
  // average length and the idf.
  uint32_t max_doc = 0;
  std::vector<std::vector<std::string>> docs;
  bool fieldnorms = true;
  RecordOption option = RecordOption::WithFreqs;
  // Deletions change the segment only. tf(), total_tokens() and average() still count these
  // documents.
  std::vector<DocId> deleted;

  SegmentReader build() const {
    test::MemorySegmentBuilder b(max_doc);
    b.add_field(kBody, option, fieldnorms);
    for (DocId d = 0; d < docs.size(); ++d) b.add_text(d, kBody, docs[d]);
    for (DocId d : deleted) b.delete_doc(d);
    return b.build();
  }
  uint64_t total_tokens() const {
    uint64_t n = 0;
    for (const auto& d : docs) n += d.size();
    return n;
  }
  // Needs max_doc above zero. Documents without tokens would still count in the divisor.
  float average() const { return static_cast<float>(total_tokens()) / static_cast<float>(max_doc); }
  // Documents without the term get no entry, so the map's size is the term's document frequency,
  // as weight_for() uses it.
  std::map<DocId, uint32_t> tf(const std::string& term) const {
    std::map<DocId, uint32_t> out;
    for (DocId d = 0; d < docs.size(); ++d) {
      const auto n = static_cast<uint32_t>(std::count(docs[d].begin(), docs[d].end(), term));
      if (n > 0) out[d] = n;
    }
    return out;
  }
};

// Zipf-like words w0.. over documents of 1 to max_len tokens.
Corpus random_corpus(std::mt19937_64& rng, uint32_t max_doc, uint32_t max_len, size_t vocab) {
  Corpus c;
  c.max_doc = max_doc;
  c.docs.resize(max_doc);
  for (auto& doc : c.docs) {
    const size_t len = 1 + rng() % max_len;
    // Taking the smaller of two draws favours low numbers: with a vocabulary of 10, w0 has a
    // chance of about 0.19 per token (1 - 0.9 x 0.9) and w9 of about 0.01.
    for (size_t i = 0; i < len; ++i) doc.push_back("w" + std::to_string(std::min(rng() % vocab, rng() % vocab)));
  }
  return c;
}

// The average is a parameter and not read from the corpus, so a test can give a weight an average
// that differs from its segment's. With scoring off, the average is unused and the term is read
// without frequencies.
TermWeight weight_for(const Corpus& c, const std::string& term, float average, bool scoring = true) {
  const uint64_t n = c.tf(term).size();
  Bm25Weight bm25 = scoring ? Bm25Weight::for_one_term(n, c.max_doc, average)
                            : Bm25Weight::make(Explanation("<no score>", 1.0f), 1.0f);
  return TermWeight(Term::from_text(kBody, term), std::move(bm25), scoring,
                    scoring ? c.option : RecordOption::Basic);
}

// The map is ordered by document id, so its first entry is the lowest match and a loop over it
// yields ids in the order a scorer does.
std::map<DocId, Score> scores_of(const TermWeight& w, const SegmentView& seg) {
  std::map<DocId, Score> out;
  EXPECT_TRUE(w.for_each(seg, [&](DocId d, Score s) { out[d] = s; }).ok());
  return out;
}

// BM25 in doubles over the quantised lengths: the lengths a fieldnorm id
// stands for, as the index keeps them.
double model_score(uint32_t tf, uint32_t length, uint64_t n, uint64_t N, double average) {
  // The 1 inside the logarithm keeps the idf above zero even for a term in every document: with n
  // = N = 300 it is log(1 + 0.5 / 300.5), about 0.0017.
  const double idf = std::log(1.0 + (static_cast<double>(N - n) + 0.5) / (static_cast<double>(n) + 0.5));
  // The length goes to its id and back, because the index keeps only the id. Using the exact
  // length would give a different score wherever the two differ.
  const double dl = length_of_id(id_of_length(length));
  const double norm = 1.2 * (0.25 + 0.75 * dl / average);
  // The 2.2 is 1.2 + 1. For a document of average length the norm is 1.2, so a frequency of 1
  // gives 2.2 / 2.2 and the score is the idf itself.
  return idf * 2.2 * tf / (tf + norm);
}

TEST(TermScorer, ScoresAgreeWithADoublePrecisionBm25OverQuantisedNorms) {
  std::mt19937_64 rng(kavro::test::test_seed());
  const Corpus c = random_corpus(rng, 1500, 300, 60);
  const SegmentReader seg = c.build();
  for (const std::string term : {"w0", "w3", "w20", "w59"}) {
    const auto tfs = c.tf(term);
    for (float boost : {1.0f, 2.5f}) {
      const TermWeight w = weight_for(c, term, c.average());
      auto scorer = w.scorer(seg, boost);
      ASSERT_TRUE(scorer.ok());
      std::map<DocId, Score> got;
      for (DocId d = (*scorer)->doc(); d != TERMINATED; d = (*scorer)->advance()) got[d] = (*scorer)->score();
      // Equal sizes, together with finding each model document in the loop below, show that the
      // scorer reaches exactly the model's documents.
      ASSERT_EQ(got.size(), tfs.size()) << term;
      for (const auto& [d, tf] : tfs) {
        // The boost multiplies the finished score. The tolerance is relative, as the scorer works
        // in single precision and the model in double.
        const double want = boost * model_score(tf, static_cast<uint32_t>(c.docs[d].size()), tfs.size(), c.max_doc,
                                                c.average());
        ASSERT_NEAR(got.at(d), want, 1e-5 * want) << term << " doc " << d;
      }
    }
  }
}

TEST(TermScorer, ScoresTfOverNormPlusTfTimesTheWeight) {
  // tf 3 with norm 1.5 and weight 2.0: 3 / 4.5 x 2.0, in f32 in that order.
  const Score s = 3.0f / (1.5f + 3.0f) * 2.0f;
  EXPECT_FLOAT_EQ(s, 3.0f / 4.5f * 2.0f);
  // A field without field norms scores every document with norm[1].
  Corpus c;
  c.max_doc = 50;
  c.fieldnorms = false;
  c.docs.resize(50);
  // Documents hold 1 to 7 copies of "a" and nothing else, so the token count is also the term
  // frequency: document 9 has 1 + 9 % 7 = 3.
  for (DocId d = 0; d < 50; ++d) c.docs[d] = std::vector<std::string>(1 + d % 7, "a");
  const SegmentReader seg = c.build();
  const TermWeight w = weight_for(c, "a", c.average());
  for (const auto& [d, s] : scores_of(w, seg)) {
    EXPECT_EQ(s, w.bm25().score(1, static_cast<uint32_t>(c.docs[d].size()))) << d;
  }
}

// An absent term is an ordinary case for scorers, counts and walks, which succeed with nothing;
// only explain() answers with an error.
TEST(TermWeight, AnAbsentTermGivesTheEmptyScorerCountsZeroAndExplainsNothing) {
  Corpus c;
  c.max_doc = 10;
  c.docs.assign(10, {"a"});
  const SegmentReader seg = c.build();
  const TermWeight w(Term::from_text(kBody, "zzz"), Bm25Weight::for_one_term(0, 10, 1.0f), true,
                     RecordOption::WithFreqs);
  auto s = w.scorer(seg, 1.0f);
  ASSERT_TRUE(s.ok());
  EXPECT_NE(dynamic_cast<EmptyScorer*>(s->get()), nullptr);
  EXPECT_EQ(w.count(seg).value(), 0u);
  const auto e = w.explain(seg, 7);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(e.error().message(), "Document #(7) does not match");
  bool called = false;
  ASSERT_TRUE(w.for_each_no_score(seg, [&](std::span<const DocId>) { called = true; }).ok());
  // The comma expression records the call and then returns 0.0 as the next threshold.
  ASSERT_TRUE(w.for_each_pruning(0.0f, seg, [&](DocId, Score) { return called = true, 0.0f; }).ok());
  EXPECT_FALSE(called);
}

TEST(TermWeight, WithoutScoresATermInEveryDocumentIsAnAllScorer) {
  Corpus c;
  c.max_doc = 1000;
  c.docs.assign(1000, {"a", "b"});
  const SegmentReader seg = c.build();
  const TermWeight w = weight_for(c, "a", 1.0f, /*scoring=*/false);
  auto s = w.scorer(seg, 1.0f);
  ASSERT_TRUE(s.ok());
  EXPECT_NE(dynamic_cast<AllScorer*>(s->get()), nullptr);
  std::vector<size_t> blocks;
  size_t total = 0;
  ASSERT_TRUE(w.for_each_no_score(seg, [&](std::span<const DocId> docs) {
    blocks.push_back(docs.size());
    total += docs.size();
  }).ok());
  EXPECT_EQ(total, 1000u);
  // Blocks of 64: fifteen make 960, which leaves 40 of the 1000 documents for the last.
  ASSERT_EQ(blocks.size(), 16u);
  EXPECT_EQ(blocks.back(), 40u);
  // Pruning compares scores with a threshold, so a weight without scores refuses it with an error
  // and does not walk at all.
  const auto pruned = w.for_each_pruning(0.0f, seg, [](DocId, Score) { return 0.0f; });
  ASSERT_FALSE(pruned.ok());
  EXPECT_EQ(pruned.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(pruned.error().message(), "for each pruning should only be called if scoring is enabled");
  // The weight explains as the scorer it gives: a match-all with value 1.0, up to the last
  // document, 999.
  EXPECT_EQ(w.explain(seg, 999).value(), Explanation("AllQuery", 1.0f));
  EXPECT_FALSE(w.explain(seg, 1000).ok());
}

TEST(TermWeight, CountsFromTheDictionaryOrThroughTheAliveBitSet) {
  Corpus c;
  c.max_doc = 300;
  c.docs.resize(300);
  for (DocId d = 0; d < 300; ++d) c.docs[d] = d % 2 == 0 ? std::vector<std::string>{"a"} : std::vector<std::string>{"b"};
  EXPECT_EQ(weight_for(c, "a", c.average()).count(c.build()).value(), 150u);
  // Documents 0, 2 and 4 hold "a" but 5 holds "b", so three of the 150 matches go and 147 remain.
  c.deleted = {0, 2, 4, 5};
  EXPECT_EQ(weight_for(c, "a", c.average()).count(c.build()).value(), 147u);
}

TEST(TermWeight, ExplainsADocumentWithItsBm25TreeAndTheTerm) {
  // A fixed seed gives the same corpus on each run, and the test needs at least one match for w1
  // in it.
  std::mt19937_64 rng(7);
  const Corpus c = random_corpus(rng, 200, 20, 10);
  const SegmentReader seg = c.build();
  const TermWeight w = weight_for(c, "w1", c.average());
  const auto scores = scores_of(w, seg);
  ASSERT_FALSE(scores.empty());
  const auto& [doc, score] = *scores.begin();
  const auto e = w.explain(seg, doc);
  ASSERT_TRUE(e.ok());
  // Compared exactly: explain() has to reach the same float as the scorer, not just a close one.
  EXPECT_EQ(e->value(), score);
  EXPECT_EQ(e->description(), "TermQuery, product of...");
  ASSERT_TRUE(e->context().has_value());
  EXPECT_EQ(e->context()->front(), "Term=" + Term::from_text(kBody, "w1").debug());
}

TEST(TermWeight, ExplainsExactlyTheDocumentsItsScorerReaches) {
  // "a" in the even documents from 4: two blocks of postings. With scores
  // off "b", in every document, is an AllScorer.
  Corpus c;
  c.max_doc = 300;
  c.docs.resize(300);
  for (DocId d = 0; d < 300; ++d) {
    c.docs[d] = {"b"};
    if (d >= 4 && d % 2 == 0) c.docs[d].push_back("a");
  }
  const SegmentReader seg = c.build();
  const TermWeight scored = weight_for(c, "a", c.average());
  const TermWeight all = weight_for(c, "b", c.average(), /*scoring=*/false);
  const auto scores = scores_of(scored, seg);
  struct Case {
    const TermWeight* weight;
    DocId doc;
    bool matches;
  };
  // The misses cover each place a seek can end: before the first posting (0, 3), in a gap (5),
  // past the last posting but inside the segment (299), past the segment (300), and at TERMINATED.
  // An exhausted scorer stands at TERMINATED too, so equality of ids alone must not count as a
  // match there.
  const Case cases[] = {
      {&scored, 0, false},          {&scored, 3, false},           {&scored, 4, true},
      {&scored, 5, false},          {&scored, 200, true},          {&scored, 298, true},
      {&scored, 299, false},        {&scored, 300, false},         {&scored, TERMINATED - 1, false},
      {&scored, TERMINATED, false}, {&all, 0, true},               {&all, 299, true},
      {&all, 300, false},           {&all, TERMINATED, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << (k.weight == &all ? "all " : "a ") << k.doc);
    const Result<Explanation> e = k.weight->explain(seg, k.doc);
    if (k.matches) {
      ASSERT_TRUE(e.ok()) << e.error().to_string();
      EXPECT_EQ(e->value(), k.weight == &all ? 1.0f : scores.at(k.doc));
      continue;
    }
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), SkarvelError::Kind::InvalidArgument);
    EXPECT_EQ(e.error().message(), "Document #(" + std::to_string(k.doc) + ") does not match");
  }
}

std::unique_ptr<TermScorer> term_scorer_of(const TermWeight& w, const SegmentView& seg) {
  auto s = std::move(w.scorer(seg, 1.0f)).value();
  auto* t = dynamic_cast<TermScorer*>(s.get());
  EXPECT_NE(t, nullptr);
  // The cast pointer is the same object, so the first owner has to let go before the second takes
  // it; otherwise it would be deleted twice.
  s.release();
  return std::unique_ptr<TermScorer>(t);
}

// The top k scores of a pruned walk with a k-heap, and of a full one.
std::vector<Score> pruned_top(const TermWeight& w, const SegmentView& seg, size_t k) {
  // std::greater puts the smallest kept score on top, so pop() drops the worst and, once the heap
  // is full, top() is the k-th best. REQUIRES: k is at least 1, as top() is read when the size
  // equals k.
  std::priority_queue<Score, std::vector<Score>, std::greater<>> heap;
  EXPECT_TRUE(w.for_each_pruning(0.0f, seg, [&](DocId, Score s) {
    heap.push(s);
    if (heap.size() > k) heap.pop();
    // The returned value is the next threshold. It stays 0 until k scores are held, then only
    // rises: with k = 2, scores 1, 3, 2 return 0, 1, 2.
    return heap.size() == k ? heap.top() : 0.0f;
  }).ok());
  std::vector<Score> out;
  for (; !heap.empty(); heap.pop()) out.push_back(heap.top());
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Returns scores without ids. Documents tied at the k-th score are interchangeable, and a pruned
// walk does not pass on one that only equals the threshold, so ids could not be compared.
std::vector<Score> exhaustive_top(const TermWeight& w, const SegmentView& seg, size_t k) {
  std::vector<Score> all;
  for (const auto& [d, s] : scores_of(w, seg)) all.push_back(s);
  std::sort(all.rbegin(), all.rend());
  // Fewer than k matches give a shorter list, as the heap does.
  all.resize(std::min(all.size(), k));
  return all;
}

TEST(PrunedTopK, EqualsTheExhaustiveTopKWhereTheBoundsAreTight) {
  // Spam documents at the end of the term's postings (its tail block) whose
  // term frequency nears their length: a tail bound from the longest norm
  // would skip them.
  Corpus spam;
  spam.max_doc = 600;
  spam.docs.resize(600);
  for (DocId d = 0; d < 600; ++d) spam.docs[d] = {"t", "x", "y", "z", "x", "y"};
  // Document 580 has 250 copies of "t" in 251 tokens and document 599 has 269 in 270, against one
  // in six for the documents before them. The best scores therefore come last, after the threshold
  // has been set by ordinary documents.
  for (DocId d = 580; d < 600; ++d) {
    spam.docs[d] = std::vector<std::string>(250 + d - 580, "t");
    spam.docs[d].push_back("x");
  }
  // A field without norms: its block-max pairs are (0, 0).
  Corpus no_norms;
  no_norms.max_doc = 300;
  no_norms.fieldnorms = false;
  no_norms.docs.resize(300);
  for (DocId d = 0; d < 300; ++d) no_norms.docs[d] = std::vector<std::string>(1 + (d * 7919) % 13, "t");
  // A weight built with an average twice the segment's.
  std::mt19937_64 rng(kavro::test::test_seed());
  Corpus wide = random_corpus(rng, 2000, 120, 8);
  // Each document gets "t" exactly once, since the random words all start with "w"; the scores
  // then differ by length alone.
  for (auto& d : wide.docs) d.push_back("t");
  struct Row {
    std::string name;
    const Corpus* corpus;
    float average;
  };
  // The last two rows score with an average the segment was not written with, so a block's bound
  // has to hold for the weight's average and not just for the segment's own.
  const std::vector<Row> rows = {
      {"spam in the tail", &spam, spam.average()},
      {"a field without norms", &no_norms, no_norms.average()},
      {"a searcher average twice the segment's", &wide, 2 * wide.average()},
      {"a searcher average half the segment's", &wide, wide.average() / 2},
  };
  for (const Row& row : rows) {
    const SegmentReader seg = row.corpus->build();
    const TermWeight w = weight_for(*row.corpus, "t", row.average);
    // Top 1 raises the threshold from the first document on. Top 100 exceeds the 20 spam
    // documents, so that row also has to fill up with equal scores from ordinary ones.
    for (size_t k : {1u, 10u, 100u}) {
      EXPECT_EQ(pruned_top(w, seg, k), exhaustive_top(w, seg, k)) << row.name << ", top " << k;
    }
  }
}

TEST(PrunedTopK, EqualsTheExhaustiveTopKOverRandomSegments) {
  std::mt19937_64 rng(kavro::test::test_seed());
  const size_t cases = kavro::test::sanitized_steps(20);
  for (size_t c = 0; c < cases; ++c) {
    const Corpus corpus = random_corpus(rng, 200 + static_cast<uint32_t>(rng() % 3000), 1 + rng() % 200, 30);
    const SegmentReader seg = corpus.build();
    for (const std::string term : {"w0", "w5", "w17"}) {
      // A rare word may not occur in a small corpus, and then there is nothing to compare.
      if (corpus.tf(term).empty()) continue;
      const float avg = corpus.average() * std::array<float, 3>{0.5f, 1.0f, 3.0f}[rng() % 3];
      const TermWeight w = weight_for(corpus, term, avg);
      const size_t k = 1 + rng() % 40;
      EXPECT_EQ(pruned_top(w, seg, k), exhaustive_top(w, seg, k)) << "case " << c << " " << term << " top " << k;
    }
  }
}

// A stored block-max frequency of 255 reads as u32 max: the block's bound is
// the weight times nearly 1.
TEST(TermScorer, ASaturatedBlockMaxFrequencyBoundsByNearlyTheWeight) {
  Corpus c;
  c.max_doc = 300;
  c.docs.assign(300, {"t", "x"});
  // One document with a frequency of 300 is enough to saturate the stored maximum of its block.
  c.docs[5] = std::vector<std::string>(300, "t");
  const SegmentReader seg = c.build();
  const TermWeight w = weight_for(c, "t", c.average());
  auto s = term_scorer_of(w, seg);
  ASSERT_EQ(s->postings().block_postings().skip_reader().block_info().block_max_tf, UINT32_MAX);
  // With the frequency read as 4294967295, tf / (tf + norm) differs from 1 by less than a float
  // can show, so the bound is the weight up to rounding. It must not exceed the weight, the limit
  // that no frequency can pass.
  EXPECT_NEAR(s->block_max_score(), w.bm25().weight(), 1e-6 * w.bm25().weight());
  EXPECT_LE(s->block_max_score(), w.bm25().weight());
}

// Documents scoring exactly the threshold are not passed on.
TEST(PrunedTopK, ADocumentScoringTheThresholdIsNotPassedOn) {
  Corpus c;
  c.max_doc = 200;
  c.docs.assign(200, {"t", "x"});
  // The length stays at two tokens while the frequency doubles, so this is the one document that
  // scores above the other 199, which all tie.
  c.docs[150] = {"t", "t"};
  const SegmentReader seg = c.build();
  const TermWeight w = weight_for(c, "t", c.average());
  const Score common = scores_of(w, seg).at(0);
  std::vector<DocId> seen;
  // Returning the same score keeps the threshold still for the whole walk.
  ASSERT_TRUE(w.for_each_pruning(common, seg, [&](DocId d, Score) { return seen.push_back(d), common; }).ok());
  EXPECT_EQ(seen, (Docs{150}));
}

// Unlike term_scorer_of(), this accepts whichever scorer the weight gives, which can be an
// AllScorer when scoring is off.
std::unique_ptr<Scorer> term_scorer(const TermWeight& w, const SegmentView& seg) {
  return std::move(w.scorer(seg, 1.0f)).value();
}

TEST(TermForms, TwoLeadingTermScorersMakeAnIntersectionOfTerms) {
  std::mt19937_64 rng(kavro::test::test_seed());
  const Corpus c = random_corpus(rng, 3000, 40, 12);
  const SegmentReader seg = c.build();
  const TermWeight a = weight_for(c, "w0", c.average());
  const TermWeight b = weight_for(c, "w2", c.average());
  const TermWeight x = weight_for(c, "w5", c.average());
  const auto sa = scores_of(a, seg), sb = scores_of(b, seg), sx = scores_of(x, seg);
  std::map<DocId, Score> both;
  for (const auto& [d, s] : sa) {
    if (sb.count(d) && sx.count(d)) both[d] = s + sb.at(d) + sx.at(d);
  }
  Docs want;
  for (const auto& [d, s] : both) want.push_back(d);
  // Each call opens new scorers, because intersect_scorers() takes them over and a walked scorer
  // cannot start again.
  auto make = [&] {
    std::vector<std::unique_ptr<Scorer>> m;
    m.push_back(term_scorer(a, seg));
    m.push_back(term_scorer(b, seg));
    m.push_back(term_scorer(x, seg));
    return intersect_scorers(std::move(m), seg.num_docs());
  };
  EXPECT_NE(dynamic_cast<IntersectionTerms*>(make().get()), nullptr);
  test::ContractOptions opt;
  opt.score_of = [&](DocId d) { return both.at(d); };
  // The model adds the three scores in a fixed order; float sums taken in another order may differ
  // slightly.
  opt.score_tolerance = 1e-5f;
  test::check_docset_contract("IntersectionTerms", want, make, rng(), opt);
  // Excluding a term scorer, held unboxed.
  Docs kept;
  for (const auto& [d, s] : sa) {
    if (!sb.count(d)) kept.push_back(d);
  }
  test::check_docset_contract("ExcludeTerm", kept, [&] {
    auto excluded = term_scorer(b, seg);
    // The term scorer is moved out of its box by value. The box still owns the moved-from object
    // and frees it when the lambda returns.
    return std::make_unique<ExcludeTerm>(term_scorer(a, seg), std::move(*dynamic_cast<TermScorer*>(excluded.get())));
  }, rng());
}

TEST(TermForms, TermScorersWalkTheContractOverRealPostings) {
  std::mt19937_64 rng(kavro::test::test_seed());
  const Corpus c = random_corpus(rng, 5000, 30, 40);
  Corpus with_deletes = c;
  // Documents 0, 3, 6 and so on are deleted. The weights below can still take their statistics
  // from c, because deletions do not enter them.
  for (DocId d = 0; d < c.max_doc; d += 3) with_deletes.deleted.push_back(d);
  const SegmentReader seg = with_deletes.build();
  for (const std::string term : {"w0", "w4", "w30"}) {
    const TermWeight w = weight_for(c, term, c.average());
    const auto scores = scores_of(w, seg);
    Docs docs;
    for (const auto& [d, s] : scores) docs.push_back(d);
    test::ContractOptions opt;
    opt.alive = seg.alive_bitset();
    opt.score_of = [&](DocId d) { return scores.at(d); };
    test::check_docset_contract("TermScorer " + term, docs, [&] { return term_scorer(w, seg); }, rng(), opt);
  }
}

TEST(TermForms, ShouldTermsReadingFrequenciesStayATermUnion) {
  Corpus c;
  c.max_doc = 20;
  c.docs.assign(20, {"a", "b"});
  const SegmentReader seg = c.build();
  test::ScanUnionFactory unions;
  std::vector<std::unique_ptr<Scorer>> terms;
  terms.push_back(term_scorer(weight_for(c, "a", c.average()), seg));
  terms.push_back(term_scorer(weight_for(c, "b", c.average()), seg));
  SpecializedScorer u = scorer_union(std::move(terms), unions, 20);
  EXPECT_TRUE(u.is_term_union());
  EXPECT_EQ(u.term_union.size(), 2u);
  // Terms that all read frequencies are kept as they are, so the factory for buffered unions is
  // not asked.
  EXPECT_EQ(unions.calls, 0);
  // One of them read without frequencies: a buffered union.
  std::vector<std::unique_ptr<Scorer>> mixed;
  mixed.push_back(term_scorer(weight_for(c, "a", c.average()), seg));
  mixed.push_back(term_scorer(weight_for(c, "b", 1.0f, /*scoring=*/false), seg));
  Corpus partial = c;
  partial.docs[3] = {"a"};  // b no longer in every document: a term scorer, not an AllScorer
  const SegmentReader seg2 = partial.build();
  // Replaces the second scorer with one from seg2, where "b" is in 19 of the 20 documents, so that
  // the union gets a real term scorer that reads no frequencies.
  mixed[1] = term_scorer(weight_for(partial, "b", 1.0f, /*scoring=*/false), seg2);
  ASSERT_NE(dynamic_cast<TermScorer*>(mixed[1].get()), nullptr);
  SpecializedScorer m = scorer_union(std::move(mixed), unions, 20);
  EXPECT_FALSE(m.is_term_union());
  EXPECT_EQ(unions.calls, 1);
}

}  // namespace
}  // namespace skarvel
