/*
 * Builds BM25 weights and explains their scores. for_one_term turns document counts into an idf
 * and hands it to make, which fills the table of length norms that both score and explain read.
 * Copies from boost_by share that table and differ only in the scoring weight.
 */
#include "skarvel/src/docset/bm25.h"

#include <cmath>

#include <fmt/format.h>

#include "skarvel/src/fieldnorm/fieldnorm.h"

namespace skarvel {

namespace {

constexpr float kK1Plus1 = 2.2f;
constexpr float kOneMinusB = 0.25f;

}  // namespace

Bm25Weight Bm25Weight::for_one_term(uint64_t doc_freq, uint64_t total_num_docs, float average_fieldnorm) {
  if (total_num_docs < doc_freq) invariant_failed(fmt::format("{} >= {}", total_num_docs, doc_freq));
  const float n = static_cast<float>(doc_freq);
  // The check above keeps the unsigned subtraction from wrapping. Adding 1 keeps the idf positive
  // even for a term in every document: N = n = 10 gives ln(1 + 0.5 / 10.5), about 0.047.
  const float idf = std::log(1.0f + (static_cast<float>(total_num_docs - doc_freq) + 0.5f) / (n + 0.5f));
  Explanation idf_explanation("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))", idf);
  idf_explanation.add_const("n, number of docs containing this term", n);
  idf_explanation.add_const("N, total number of docs", static_cast<float>(total_num_docs));
  return make(std::move(idf_explanation), average_fieldnorm);
}

Bm25Weight Bm25Weight::make(Explanation idf_explanation, float average_fieldnorm) {
  auto cache = std::make_shared<Bm25NormCache>();
  // A field of average length gets norm 1.2, so a single occurrence scores 1 / 2.2 x 2.2 x idf,
  // the idf itself; length 0 gets 0.3.
  for (size_t i = 0; i < cache->size(); ++i) {
    const float dl = static_cast<float>(length_of_id(static_cast<uint8_t>(i)));
    (*cache)[i] = ((dl * kBm25B) / average_fieldnorm + kOneMinusB) * kBm25K1;
  }
  Bm25Weight w;
  // The value has to be read before the explanation is moved away below.
  w.weight_ = idf_explanation.value() * kK1Plus1;
  w.unboosted_weight_ = w.weight_;
  w.idf_explanation_ = std::move(idf_explanation);
  w.cache_ = std::move(cache);
  w.average_fieldnorm_ = average_fieldnorm;
  return w;
}

Bm25Weight Bm25Weight::boost_by(float boost) const {
  Bm25Weight w = *this;
  // unboosted_weight_ stays as make set it, so boosts multiply (2, then 3, gives 6) without
  // reaching explain.
  if (boost != 1.0f) w.weight_ = weight_ * boost;
  return w;
}

Explanation Bm25Weight::explain(uint8_t fieldnorm_id, uint32_t term_freq) const {
  const float dl = static_cast<float>(length_of_id(fieldnorm_id));
  const float norm = (*cache_)[fieldnorm_id];
  const float tf = static_cast<float>(term_freq);
  const float tf_factor = tf / (norm + tf);
  const float score = unboosted_weight_ * tf_factor;
  Explanation tf_explanation("freq / (freq + k1 * (1 - b + b * dl / avgdl))", tf_factor);
  tf_explanation.add_const("freq, occurrences of term within document", tf);
  tf_explanation.add_const("k1, term saturation parameter", kBm25K1);
  tf_explanation.add_const("b, length normalization parameter", kBm25B);
  tf_explanation.add_const("dl, length of field", dl);
  tf_explanation.add_const("avgdl, average length of field", average_fieldnorm_);
  Explanation out("TermQuery, product of...", score);
  out.add_detail(Explanation("(K1+1)", kK1Plus1));
  if (idf_explanation_) out.add_detail(*idf_explanation_);
  out.add_detail(std::move(tf_explanation));
  return out;
}

}  // namespace skarvel
