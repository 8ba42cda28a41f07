// The members of Intersection<Lead>: included by the files that instantiate
// it (intersection.cpp for boxed members; the term scorer's for its own).
#pragma once

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "skarvel/src/query/intersection.h"

namespace skarvel {

namespace intersection_detail {

template <typename T>
T& deref(T& member) {
  return member;
}
template <typename T>
T& deref(std::unique_ptr<T>& member) {
  return *member;
}
template <typename T>
const T& deref(const T& member) {
  return member;
}
template <typename T>
const T& deref(const std::unique_ptr<T>& member) {
  return *member;
}

// The first document at or after every member's current one that all
// members hold: seek each to the largest current document; one that lands
// beyond it names a new candidate and the pass starts again.
template <typename MemberAt>
DocId first_common_doc(size_t n, MemberAt&& member) {
  DocId candidate = 0;
  for (size_t i = 0; i < n; ++i) candidate = std::max(candidate, member(i).doc());
  for (size_t i = 0; i < n;) {
    const DocId d = member(i).seek(candidate);
    if (d > candidate) {
      candidate = d;
      i = 0;
    } else {
      ++i;
    }
  }
  return candidate;
}

}  // namespace intersection_detail

template <typename Lead>
Intersection<Lead>::Intersection(Lead left, Lead right, std::vector<std::unique_ptr<Scorer>> others,
                                 uint32_t num_docs)
    : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)), num_docs_(num_docs) {}

template <typename Lead>
Scorer& Intersection<Lead>::member(size_t i) {
  if (i == 0) return intersection_detail::deref(left_);
  if (i == 1) return intersection_detail::deref(right_);
  return *others_[i - 2];
}

template <typename Lead>
DocId Intersection<Lead>::doc() const {
  return intersection_detail::deref(left_).doc();
}

template <typename Lead>
DocId Intersection<Lead>::advance() {
  auto& left = intersection_detail::deref(left_);
  auto& right = intersection_detail::deref(right_);
  uint64_t candidate = uint64_t{left.doc()} + 1;
  while (candidate < TERMINATED) {
    const DocId d = left.seek(static_cast<DocId>(candidate));
    if (d == TERMINATED) break;
    // A lower bound never moves the candidate backwards (a member answering
    // below the document would otherwise stall the loop).
    const SeekDangerResult r = right.seek_danger(d);
    if (!r.found) {
      candidate = std::max<uint64_t>(r.doc, uint64_t{d} + 1);
      continue;
    }
    bool all = true;
    for (auto& other : others_) {
      const SeekDangerResult o = other->seek_danger(d);
      if (!o.found) {
        candidate = std::max<uint64_t>(o.doc, uint64_t{d} + 1);
        all = false;
        break;
      }
    }
    if (all) return d;
  }
  return left.seek(TERMINATED);
}

template <typename Lead>
DocId Intersection<Lead>::seek(DocId target) {
  intersection_detail::deref(left_).seek(target);
  return intersection_detail::first_common_doc(num_members(), [this](size_t i) -> Scorer& { return member(i); });
}

template <typename Lead>
SeekDangerResult Intersection<Lead>::seek_danger(DocId target) {
  for (size_t i = 0; i < num_members(); ++i) {
    const SeekDangerResult r = member(i).seek_danger(target);
    if (!r.found) return r;
  }
  return {true, target};
}

template <typename Lead>
uint32_t Intersection<Lead>::size_hint() const {
  std::vector<uint32_t> sizes;
  sizes.reserve(2 + others_.size());
  sizes.push_back(intersection_detail::deref(left_).size_hint());
  sizes.push_back(intersection_detail::deref(right_).size_hint());
  for (const auto& o : others_) sizes.push_back(o->size_hint());
  return intersection_size_hint(sizes, num_docs_);
}

template <typename Lead>
Result<void> Intersection<Lead>::status() const {
  SKARVEL_TRY(intersection_detail::deref(left_).status());
  SKARVEL_TRY(intersection_detail::deref(right_).status());
  for (const auto& o : others_) SKARVEL_TRY(o->status());
  return {};
}

template <typename Lead>
uint64_t Intersection<Lead>::cost() const {
  return intersection_detail::deref(left_).cost();
}

template <typename Lead>
Score Intersection<Lead>::score() {
  Score rest = -0.0f;
  for (auto& o : others_) rest += o->score();
  return (intersection_detail::deref(left_).score() + intersection_detail::deref(right_).score()) + rest;
}

}  // namespace skarvel
