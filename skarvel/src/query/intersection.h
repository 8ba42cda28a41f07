// The documents every member yields, scored with the sum of the members'
// scores. The cheapest member (left) drives every move; the second (right)
// and the others check its candidates with seek_danger, which rejects a
// candidate and names the next possible document in one call.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "skarvel/src/docset/docset.h"

namespace skarvel {

// Lead is the type of the two cheapest members: a boxed scorer, or a scorer
// type held by value (the term scorer), so that the innermost loop makes no
// dynamic call on them. Its members are defined in intersection_impl.h.
template <typename Lead>
class Intersection final : public Scorer {
 public:
  // REQUIRES: the members stand on one common document (as
  // intersect_scorers leaves them). num_docs is the segment's live count.
  Intersection(Lead left, Lead right, std::vector<std::unique_ptr<Scorer>> others, uint32_t num_docs);

  DocId advance() override;
  DocId seek(DocId target) override;
  // After a "not found" the members may stand on different documents; the
  // caller seeks or advances before reading the intersection again.
  SeekDangerResult seek_danger(DocId target) override;
  DocId doc() const override;
  uint32_t size_hint() const override;
  uint64_t cost() const override;
  Score score() override;
  Result<void> status() const override;

  // The two cheapest members and whether others follow them, for walks that
  // read the members' own block data.
  Lead& left_member() { return left_; }
  Lead& right_member() { return right_; }
  bool has_others() const { return !others_.empty(); }

 private:
  Scorer& member(size_t i);
  size_t num_members() const { return 2 + others_.size(); }

  Lead left_;
  Lead right_;
  std::vector<std::unique_ptr<Scorer>> others_;
  uint32_t num_docs_;
};

using BoxedIntersection = Intersection<std::unique_ptr<Scorer>>;

// An EmptyScorer for no member or no common document, the member itself for
// one, else an intersection whose members are ordered by cost (stably).
std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers, uint32_t num_docs);

// The estimate of how many documents all members hold, from their sizes in
// order (the cheapest first) and the segment's live count.
uint32_t intersection_size_hint(const std::vector<uint32_t>& sizes, uint32_t num_docs);

}  // namespace skarvel
