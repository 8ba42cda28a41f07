// The documents of an underlying scorer that no excluded set holds, with the
// underlying scorer's score. The excluded sets are asked only about the
// underlying scorer's documents, in increasing order, so each only moves
// forward. Shapes: one boxed scorer (ExcludeOne), a list (ExcludeMany), and,
// held by value, the term scorer (ExcludeTerm, with the postings).
#pragma once

#include <memory>
#include <vector>

#include "skarvel/src/docset/docset.h"

namespace skarvel {

template <typename Excluded>
class Exclusion final : public Scorer {
 public:
  // Stands on the underlying scorer's first document not excluded.
  Exclusion(std::unique_ptr<Scorer> underlying, Excluded excluded);

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekDangerResult seek_danger(DocId target) override;
  DocId doc() const override { return underlying_->doc(); }
  uint32_t size_hint() const override { return underlying_->size_hint(); }
  // The underlying size hint, not its cost: an intersection's cost is its
  // cheapest member's, which says little about what the exclusion walks.
  uint64_t cost() const override { return underlying_->size_hint(); }
  Score score() override { return underlying_->score(); }
  // The underlying scorer's, then the excluded sets': a damaged excluded
  // set would let documents through.
  Result<void> status() const override;

  Excluded& excluded() { return excluded_; }

 private:
  bool is_excluded(DocId d);
  // From the underlying scorer's current document, the first not excluded.
  DocId skip_excluded();

  std::unique_ptr<Scorer> underlying_;
  Excluded excluded_;
};

using ExcludeOne = Exclusion<std::unique_ptr<Scorer>>;
using ExcludeMany = Exclusion<std::vector<std::unique_ptr<Scorer>>>;

}  // namespace skarvel
