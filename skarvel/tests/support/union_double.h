// A plain union of scorers, by a scan of the members' current documents,
// standing in for the boolean query's buffered union in the clause tests:
// every document any member is on, once, scored with the sum of the members
// on it.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "skarvel/src/docset/docset.h"
#include "skarvel/src/query/scorer_union.h"

namespace skarvel::test {

class ScanUnion final : public Scorer {
 public:
  explicit ScanUnion(std::vector<std::unique_ptr<Scorer>> members) : members_(std::move(members)) { settle(); }

  DocId advance() override {
    if (doc_ == TERMINATED) return doc_;
    for (auto& m : members_) {
      if (m->doc() == doc_) m->advance();
    }
    return settle();
  }
  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    for (auto& m : members_) {
      if (m->doc() < target) m->seek(target);
    }
    return settle();
  }
  DocId doc() const override { return doc_; }
  uint32_t size_hint() const override {
    uint32_t most = 0;
    for (const auto& m : members_) most = std::max(most, m->size_hint());
    return most;
  }
  Score score() override { return score_; }
  Result<void> status() const override {
    for (const auto& m : members_) SKARVEL_TRY(m->status());
    return {};
  }

 private:
  DocId settle() {
    doc_ = TERMINATED;
    for (const auto& m : members_) doc_ = std::min(doc_, m->doc());
    score_ = 0.0f;
    if (doc_ != TERMINATED) {
      for (auto& m : members_) {
        if (m->doc() == doc_) score_ += m->score();
      }
    }
    return doc_;
  }
  std::vector<std::unique_ptr<Scorer>> members_;
  DocId doc_ = TERMINATED;
  Score score_ = 0.0f;
};

class ScanUnionFactory final : public UnionFactory {
 public:
  std::unique_ptr<Scorer> buffered_union(std::vector<std::unique_ptr<Scorer>> members, uint32_t) const override {
    ++calls;
    return std::make_unique<ScanUnion>(std::move(members));
  }
  mutable int calls = 0;
};

}  // namespace skarvel::test
