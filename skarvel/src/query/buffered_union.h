// The union of a boolean query's should clauses: documents are collected in
// windows of HORIZON consecutive ids into a bit set (and, when scoring, a
// score per document), one member at a time through the whole window, then
// handed out in order. Members that are all term scorers are held by value,
// so the per-document calls on them are direct.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "skarvel/src/docset/docset.h"
#include "skarvel/src/query/score_combiner.h"
#include "skarvel/src/query/scorer_union.h"

namespace skarvel {

inline constexpr DocId HORIZON = 4096;

// Makes buffered unions whose documents score as Combiner adds them up
// (SumCombiner: the members' scores summed; NoOpCombiner: 1.0, and no
// member is scored). Stateless: threads building scorers may share one.
template <typename Combiner>
class BufferedUnionFactory final : public UnionFactory {
 public:
  std::unique_ptr<Scorer> buffered_union(std::vector<std::unique_ptr<Scorer>> members,
                                         uint32_t num_docs) const override;
};

extern template class BufferedUnionFactory<SumCombiner>;
extern template class BufferedUnionFactory<NoOpCombiner>;
using SumUnionFactory = BufferedUnionFactory<SumCombiner>;
using NoOpUnionFactory = BufferedUnionFactory<NoOpCombiner>;

}  // namespace skarvel
