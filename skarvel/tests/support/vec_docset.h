// A sorted vector of documents as a Scorer: the postings double of the query
// tests and benchmarks.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "skarvel/src/docset/docset.h"

namespace skarvel::test {

// A sorted vector of documents with a score each, walked in place.
class VecDocSet : public Scorer {
 public:
  explicit VecDocSet(std::vector<DocId> docs, std::vector<Score> scores = {})
      : docs_(std::move(docs)), scores_(std::move(scores)) {}
  // Postings that end on damage: the documents, then TERMINATED with
  // `error` as the status.
  static std::unique_ptr<VecDocSet> damaged(std::vector<DocId> docs, SkarvelError error) {
    auto set = std::make_unique<VecDocSet>(std::move(docs));
    set->error_ = std::move(error);
    return set;
  }

  DocId advance() override {
    if (pos_ < docs_.size()) ++pos_;
    return doc();
  }
  DocId seek(DocId target) override {
    if (doc() >= target) return doc();
    pos_ = static_cast<size_t>(std::lower_bound(docs_.begin() + pos_, docs_.end(), target) - docs_.begin());
    return doc();
  }
  DocId doc() const override { return pos_ < docs_.size() ? docs_[pos_] : TERMINATED; }
  uint32_t size_hint() const override { return static_cast<uint32_t>(docs_.size()); }
  Score score() override { return pos_ < scores_.size() ? scores_[pos_] : 1.0f; }
  // The damage shows once the walk has reached it.
  Result<void> status() const override {
    if (error_ && pos_ >= docs_.size()) return *error_;
    return {};
  }

 private:
  std::vector<DocId> docs_;
  std::vector<Score> scores_;
  size_t pos_ = 0;
  std::optional<SkarvelError> error_;
};

}  // namespace skarvel::test
