/*
 * Pins BM25 scoring from two sides: within a relative tolerance of a model in doubles, and bit for
 * bit against the f32 steps in their fixed order. The checks run from the norm cache and the
 * weight (idf times 2.2) to the score made of them, and on to the explanation, whose value must
 * equal the unboosted score. Field lengths enter as one-byte ids, which the model decodes through
 * the same table. The final test expects the process to stop on an impossible document count.
 */
#include "skarvel/src/docset/bm25.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>

#include "skarvel/src/fieldnorm/fieldnorm.h"

namespace skarvel {
namespace {

// Part of the contract is the f32 values themselves.
uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

// BM25 in doubles, with the same quantised lengths.
double model_score(uint64_t n, uint64_t N, double avg, uint8_t id, uint32_t tf) {
  // Needs n <= N, as the unsigned difference would wrap round otherwise.
  const double idf = std::log(1.0 + (static_cast<double>(N - n) + 0.5) / (static_cast<double>(n) + 0.5));
  const double dl = length_of_id(id);
  const double norm = 1.2 * (1.0 - 0.75 + 0.75 * dl / avg);
  return idf * 2.2 * tf / (tf + norm);
}

TEST(Bm25Weight, ScoresAgreeWithADoublePrecisionModelWithinOneInAHundredThousand) {
  struct Case {
    uint64_t n, N;
    float avg;
  };
  // Terms in at most half the documents: above, ln(1 + x) of a tiny x in
  // f32 keeps fewer digits than this bound (a term in 999 of 1000 documents
  // is off by about 2e-5), which is the price of the f32 formula.
  const Case cases[] = {{1, 1, 1.0f}, {1, 100, 7.5f}, {50, 100, 12.25f}, {0, 1000, 3.0f}, {400, 1000, 40.0f},
                        {12345, 1000000, 301.7f}};
  for (const Case& c : cases) {
    const Bm25Weight w = Bm25Weight::for_one_term(c.n, c.N, c.avg);
    // Steps of 7 from 0 to 252 sample 37 of the 256 length ids.
    for (int id = 0; id < 256; id += 7) {
      for (uint32_t tf : {1u, 2u, 3u, 17u, 255u, 256u, 100000u}) {
        const double want = model_score(c.n, c.N, c.avg, static_cast<uint8_t>(id), tf);
        const double got = w.score(static_cast<uint8_t>(id), tf);
        // The bound scales with the expected score, so small scores are held to the same relative
        // precision as large ones.
        EXPECT_NEAR(got, want, 1e-5 * want) << "n=" << c.n << " N=" << c.N << " id=" << id << " tf=" << tf;
      }
    }
  }
}

TEST(Bm25Weight, NormCacheFollowsTheFixedF32OrderOfOperations) {
  const float avg = 13.37f;
  const Bm25Weight w = Bm25Weight::for_one_term(3, 1000, avg);
  for (int i = 0; i < 256; ++i) {
    const float dl = static_cast<float>(length_of_id(static_cast<uint8_t>(i)));
    volatile float a = dl * 0.75f;  // no contraction across the steps
    volatile float b = a / avg;
    volatile float c = b + 0.25f;
    volatile float d = c * 1.2f;
    EXPECT_EQ(bits(w.norm_cache()[i]), bits(d)) << i;
  }
  // The counts are subtracted as integers and only then made f32. Here 997.5 / 3.5 = 285, so the
  // idf is ln(286), about 5.66.
  volatile float diff = static_cast<float>(1000 - 3) + 0.5f;
  volatile float q = diff / (3.0f + 0.5f);
  const float idf = std::log(1.0f + q);
  EXPECT_EQ(bits(w.weight()), bits(idf * 2.2f));
  volatile float tf = 4.0f;
  volatile float sum = w.norm_cache()[9] + tf;
  // The ratio is formed before the weight is applied; multiplying by the weight first could round
  // to a different last bit.
  volatile float ratio = tf / sum;
  EXPECT_EQ(bits(w.score(9, 4)), bits(ratio * w.weight()));
}

TEST(Bm25Weight, ConstantsHaveTheirExactF32Bits) {
  EXPECT_EQ(bits(kBm25K1), 0x3f99999au);
  EXPECT_EQ(bits(kBm25B), 0x3f400000u);
  // The leaf's value of 1 takes the place of the idf, so the weight is just 2.2.
  const Bm25Weight disabled = Bm25Weight::make(Explanation("<no score>", 1.0f), 1.0f);
  EXPECT_EQ(bits(disabled.weight()), 0x400ccccdu);
  // With an average of 1 the cache is (dl x 0.75 + 0.25) x 1.2.
  EXPECT_EQ(disabled.norm_cache()[1], (1.0f * 0.75f + 0.25f) * 1.2f);
}

TEST(Bm25Weight, IdfAtTheEdgesOfDocFreq) {
  const Bm25Weight all = Bm25Weight::for_one_term(10, 10, 1.0f);
  // Even a term in every document scores above zero, thanks to the 1 inside the logarithm: ln(1 +
  // 0.5 / 10.5) is about 0.047. At the other end, none of 10 gives ln(22), about 3.09.
  EXPECT_FLOAT_EQ(all.idf_explanation()->value(), std::log(1.0f + 0.5f / 10.5f));
  EXPECT_GT(all.weight(), 0.0f);
  const Bm25Weight none = Bm25Weight::for_one_term(0, 10, 1.0f);
  EXPECT_FLOAT_EQ(none.idf_explanation()->value(), std::log(1.0f + 10.5f / 0.5f));
}

TEST(Bm25Weight, BoostMultipliesScoresButNotTheExplanation) {
  const Bm25Weight w = Bm25Weight::for_one_term(5, 50, 4.0f);
  const Bm25Weight boosted = w.boost_by(2.5f);
  // The boost is multiplied into the weight before the ratio is, and the grouping here follows
  // that to match the bits.
  EXPECT_EQ(bits(boosted.score(4, 2)), bits(2.0f / (w.norm_cache()[4] + 2.0f) * (w.weight() * 2.5f)));
  // The explanation therefore still shows the unboosted score.
  EXPECT_EQ(boosted.explain(4, 2), w.explain(4, 2));
  EXPECT_EQ(bits(w.boost_by(1.0f).weight()), bits(w.weight()));
}

TEST(Bm25Weight, ExplanationHasTheTextsAndOrderOfItsParts) {
  const Bm25Weight w = Bm25Weight::for_one_term(2, 20, 5.0f);
  const Explanation e = w.explain(7, 3);
  EXPECT_EQ(e.description(), "TermQuery, product of...");
  EXPECT_EQ(bits(e.value()), bits(w.score(7, 3)));
  ASSERT_TRUE(e.details().has_value());
  const auto& d = *e.details();
  // The three factors of the product, in order: K1 + 1, the idf and the term frequency part.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], Explanation("(K1+1)", 2.2f));
  EXPECT_EQ(d[1].description(), "idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))");
  ASSERT_EQ(d[1].details()->size(), 2u);
  EXPECT_EQ((*d[1].details())[0], Explanation("n, number of docs containing this term", 2.0f));
  EXPECT_EQ((*d[1].details())[1], Explanation("N, total number of docs", 20.0f));
  EXPECT_EQ(d[2].description(), "freq / (freq + k1 * (1 - b + b * dl / avgdl))");
  const std::vector<Explanation> tf_parts = {
      Explanation("freq, occurrences of term within document", 3.0f), Explanation("k1, term saturation parameter", 1.2f),
      Explanation("b, length normalization parameter", 0.75f), Explanation("dl, length of field", 7.0f),
      Explanation("avgdl, average length of field", 5.0f)};
  EXPECT_EQ(*d[2].details(), tf_parts);
  EXPECT_FALSE(e.context().has_value());
}

TEST(Bm25Weight, ADisabledWeightExplainsWithItsNoScoreLeaf) {
  const Bm25Weight w = Bm25Weight::make(Explanation("<no score>", 1.0f), 1.0f);
  const Explanation e = w.explain(1, 1);
  // The leaf given to make() sits second, where the idf's explanation would be.
  EXPECT_EQ((*e.details())[1], Explanation("<no score>", 1.0f));
}

TEST(Explanation, DetailsAndContextAppearOnlyOnceAdded) {
  Explanation e("root", 1.0f);
  EXPECT_FALSE(e.details().has_value());
  e.add_const("a", 2.0f);
  e.add_context("Term=x");
  EXPECT_EQ(e.details()->size(), 1u);
  EXPECT_EQ(*e.context(), std::vector<std::string>{"Term=x"});
  Explanation copy = e;
  EXPECT_EQ(copy, e);
}

TEST(Bm25WeightDeath, DocFreqAboveTheDocumentCountStops) {
  // The pattern is looked for in what the dying process prints: the failed check with its two
  // values, document count first.
  EXPECT_DEATH(Bm25Weight::for_one_term(11, 10, 1.0f), "10 >= 11");
}

}  // namespace
}  // namespace skarvel
