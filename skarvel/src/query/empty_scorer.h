// The scorer that matches nothing; the boolean assembly recognises it by type.
#pragma once

#include <algorithm>

#include "skarvel/src/docset/docset.h"

namespace skarvel {

class EmptyScorer final : public Scorer {
 public:
  DocId advance() override { return TERMINATED; }
  DocId seek(DocId) override { return TERMINATED; }
  // The lower bound never falls below the target: a target up to TERMINATED gets TERMINATED, a
  // larger one gets itself back. Found stays false even for TERMINATED, which stands for the end
  // and not for a document.
  SeekDangerResult seek_danger(DocId target) override { return {false, std::max(target, TERMINATED)}; }
  size_t fill_buffer(DocBuffer) override { return 0; }
  DocId doc() const override { return TERMINATED; }
  uint32_t size_hint() const override { return 0; }
  uint64_t cost() const override { return 0; }
  uint32_t count(const AliveBitSet&) override { return 0; }
  uint32_t count_including_deleted() override { return 0; }
  Score score() override { return 0.0f; }
};

}  // namespace skarvel
