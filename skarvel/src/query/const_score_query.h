// The constant-score query is part of the engine's public API; engine code
// keeps including it from here, with its weight.
#pragma once

#include <skarvel/const_score_query.h>

#include <memory>
#include <string>

#include "skarvel/src/query/query.h"

namespace skarvel {

class ConstScoreWeight final : public Weight {
 public:
  ConstScoreWeight(std::unique_ptr<Weight> weight, Score score) : weight_(std::move(weight)), score_(score) {}

  // The wrapped weight's scorer, each match scoring boost x score.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentView& reader, Score boost) const override;
  // "Const" with the score, detailed by the wrapped weight's explanation.
  Result<Explanation> explain(const SegmentView& reader, DocId doc) const override;
  // The wrapped weight's count: scores play no part in it.
  Result<uint32_t> count(const SegmentView& reader) const override { return weight_->count(reader); }

 private:
  // Constant after construction.
  std::unique_ptr<Weight> weight_;
  Score score_;
};

// The shortest decimal text that reads back as f, without an exponent or a
// forced fraction digit: "0", "0.5", "100000000000000000000", "NaN", "inf".
std::string format_plain_f32(float f);

}  // namespace skarvel
