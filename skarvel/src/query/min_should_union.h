// The documents on which at least a minimum number of members stand, from a
// min-heap of the members keyed by their current document. Combiner is
// SumCombiner or NoOpCombiner (score_combiner.h).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "skarvel/src/docset/docset.h"

namespace skarvel {

template <typename Combiner>
class MinShouldUnion final : public Scorer {
 public:
  // One scorer comes back itself; otherwise the union, on its first
  // document. With fewer members than the minimum it matches nothing. A
  // minimum of 0 counts as 1: only documents some member yields can match.
  static std::unique_ptr<Scorer> create(std::vector<std::unique_ptr<Scorer>> scorers, uint64_t minimum,
                                        Combiner combiner);

  DocId advance() override;
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override;
  uint64_t cost() const override;
  Score score() override { return score_; }
  Result<void> status() const override;

 private:
  struct Entry {
    std::unique_ptr<Scorer> scorer;
    DocId doc;
  };
  MinShouldUnion(std::vector<Entry> heap, uint64_t minimum, Combiner combiner);
  void sift_down(size_t pos);
  void sift_up(size_t pos);
  Entry pop();
  void push(Entry entry);
  // Keeps the first error of a member that leaves the union.
  void drop(const Entry& entry);

  std::vector<Entry> heap_;
  uint64_t minimum_;
  Combiner combiner_;
  DocId doc_ = TERMINATED;
  Score score_ = 0.0f;
  Result<void> dropped_error_;
};

// The name the boolean assembly knows it by.
template <typename Combiner>
using MinMatchUnion = MinShouldUnion<Combiner>;

}  // namespace skarvel
