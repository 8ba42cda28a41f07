// Every doc id of a segment, deleted ones included, each scoring 1.0; the
// boolean assembly recognises it by type.
#pragma once

#include "skarvel/src/docset/docset.h"

namespace skarvel {

class AllScorer final : public Scorer {
 public:
  // Stands on doc 0; a segment without documents gives a scorer already at
  // TERMINATED, since doc 0 is not one of its ids.
  explicit AllScorer(uint32_t max_doc) : doc_(max_doc == 0 ? TERMINATED : 0), max_doc_(max_doc) {}

  DocId advance() override;
  DocId seek(DocId target) override;
  SeekDangerResult seek_danger(DocId target) override;
  size_t fill_buffer(DocBuffer buffer) override;
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override { return max_doc_; }
  uint64_t cost() const override { return max_doc_; }
  uint32_t count(const AliveBitSet& alive) override;
  uint32_t count_including_deleted() override;
  Score score() override { return 1.0f; }

  uint32_t max_doc() const { return max_doc_; }

 private:
  DocId doc_;
  uint32_t max_doc_;
};

}  // namespace skarvel
