// The documents of a required scorer, scored with an optional scorer's score
// added where it stands on the same document. Combiner is SumCombiner or
// NoOpCombiner (score_combiner.h).
#pragma once

#include <memory>
#include <optional>

#include "skarvel/src/docset/docset.h"

namespace skarvel {

template <typename Combiner>
class RequiredOptionalScorer final : public Scorer {
 public:
  RequiredOptionalScorer(std::unique_ptr<Scorer> required, std::unique_ptr<Scorer> optional)
      : required_(std::move(required)), optional_(std::move(optional)) {}

  DocId advance() override {
    cache_.reset();
    return required_->advance();
  }
  DocId seek(DocId target) override {
    cache_.reset();
    return required_->seek(target);
  }
  SeekDangerResult seek_danger(DocId target) override {
    cache_.reset();
    return required_->seek_danger(target);
  }
  size_t fill_buffer(DocBuffer buffer) override {
    cache_.reset();
    return required_->fill_buffer(buffer);
  }
  DocId doc() const override { return required_->doc(); }
  uint32_t size_hint() const override { return required_->size_hint(); }
  uint64_t cost() const override { return required_->cost(); }
  uint32_t count(const AliveBitSet& alive) override {
    cache_.reset();
    return required_->count(alive);
  }
  uint32_t count_including_deleted() override {
    cache_.reset();
    return required_->count_including_deleted();
  }
  // Computed once per document. The optional scorer is sought even when the
  // combiner ignores scores, so that it keeps up with the required one.
  Score score() override;
  Result<void> status() const override;

 private:
  std::unique_ptr<Scorer> required_;
  std::unique_ptr<Scorer> optional_;
  std::optional<Score> cache_;
};

}  // namespace skarvel
