// A doc set whose every match scores one fixed value. D is the wrapped doc
// set, held by value (BitSetDocSet, AllScorer, ...) or boxed
// (std::unique_ptr<Scorer>); each D is a scorer type of its own.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "skarvel/src/docset/docset.h"

namespace skarvel {

template <typename D>
class ConstScorer final : public Scorer {
 public:
  ConstScorer(D docset, Score score) : docset_(std::move(docset)), score_(score) {}

  DocId advance() override { return set().advance(); }
  DocId seek(DocId target) override { return set().seek(target); }
  // seek_danger, count and count_including_deleted keep DocSet's defaults,
  // which walk through the forwarding moves above.
  size_t fill_buffer(DocBuffer buffer) override { return set().fill_buffer(buffer); }
  DocId doc() const override { return set().doc(); }
  uint32_t size_hint() const override { return set().size_hint(); }
  uint64_t cost() const override { return set().cost(); }
  Score score() override { return score_; }
  Result<void> status() const override { return set().status(); }

  D& docset() { return docset_; }

 private:
  static constexpr bool kBoxed = !std::is_base_of_v<DocSet, D>;
  auto& set() {
    if constexpr (kBoxed) return *docset_; else return docset_;
  }
  const auto& set() const {
    if constexpr (kBoxed) return *docset_; else return docset_;
  }
  D docset_;
  Score score_;
};

}  // namespace skarvel
