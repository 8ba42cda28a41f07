// BM25 with K1 = 1.2 and B = 0.75 over quantised field lengths: the norm of
// each of the 256 fieldnorm ids is computed once per weight, so a score is a
// table lookup, an add, a divide and a multiply. Every step is f32 in a fixed
// order (the engine builds without FP contraction) so that scores, and the
// block bounds derived from them, are the same on every machine.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "skarvel/src/docset/docset.h"
#include "skarvel/src/docset/explanation.h"

namespace skarvel {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

using Bm25NormCache = std::array<float, 256>;

class Bm25Weight {
 public:
  // idf = ln(1 + (N - n + 0.5) / (n + 0.5)) for a term in n of N documents.
  // REQUIRES: N >= n; the program stops with "{N} >= {n}" otherwise.
  static Bm25Weight for_one_term(uint64_t doc_freq, uint64_t total_num_docs, float average_fieldnorm);
  // weight = idf_explanation's value x (K1 + 1).
  static Bm25Weight make(Explanation idf_explanation, float average_fieldnorm);

  // tf / (norm[id] + tf) x weight.
  Score score(uint8_t fieldnorm_id, uint32_t term_freq) const {
    const float tf = static_cast<float>(term_freq);
    return tf / ((*cache_)[fieldnorm_id] + tf) * weight_;
  }
  // The same weight with every score multiplied by `boost` (1.0 keeps it).
  Bm25Weight boost_by(float boost) const;
  // The BM25 explanation of a document; always the weight's own, unboosted.
  Explanation explain(uint8_t fieldnorm_id, uint32_t term_freq) const;

  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  const Bm25NormCache& norm_cache() const { return *cache_; }
  const std::optional<Explanation>& idf_explanation() const { return idf_explanation_; }

 private:
  Bm25Weight() = default;
  std::optional<Explanation> idf_explanation_;
  std::shared_ptr<const Bm25NormCache> cache_;
  float weight_ = 0;
  float unboosted_weight_ = 0;
  float average_fieldnorm_ = 0;
};

}  // namespace skarvel
