// The members of Exclusion<Excluded>: included by the files that instantiate
// it (exclusion.cpp for the boxed shapes; the term scorer's for its own).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "skarvel/src/query/exclusion.h"

namespace skarvel {

namespace exclusion_detail {

template <typename D>
bool holds(D& set, DocId d) {
  return set.seek_danger(d).found;
}
template <typename D>
bool holds(std::unique_ptr<D>& set, DocId d) {
  return set->seek_danger(d).found;
}
// Asked in list order, stopping at the first that holds the document.
template <typename D>
bool holds(std::vector<std::unique_ptr<D>>& sets, DocId d) {
  for (auto& s : sets) {
    if (s->seek_danger(d).found) return true;
  }
  return false;
}

template <typename D>
Result<void> status_of(const D& set) {
  return set.status();
}
template <typename D>
Result<void> status_of(const std::unique_ptr<D>& set) {
  return set->status();
}
template <typename D>
Result<void> status_of(const std::vector<std::unique_ptr<D>>& sets) {
  for (const auto& s : sets) SKARVEL_TRY(s->status());
  return {};
}

}  // namespace exclusion_detail

template <typename Excluded>
Exclusion<Excluded>::Exclusion(std::unique_ptr<Scorer> underlying, Excluded excluded)
    : underlying_(std::move(underlying)), excluded_(std::move(excluded)) {
  skip_excluded();
}

template <typename Excluded>
bool Exclusion<Excluded>::is_excluded(DocId d) {
  return exclusion_detail::holds(excluded_, d);
}

template <typename Excluded>
DocId Exclusion<Excluded>::skip_excluded() {
  DocId d = underlying_->doc();
  while (d != TERMINATED && is_excluded(d)) d = underlying_->advance();
  return d;
}

template <typename Excluded>
Result<void> Exclusion<Excluded>::status() const {
  SKARVEL_TRY(underlying_->status());
  return exclusion_detail::status_of(excluded_);
}

template <typename Excluded>
DocId Exclusion<Excluded>::advance() {
  underlying_->advance();
  return skip_excluded();
}

template <typename Excluded>
DocId Exclusion<Excluded>::seek(DocId target) {
  underlying_->seek(target);
  return skip_excluded();
}

template <typename Excluded>
SeekDangerResult Exclusion<Excluded>::seek_danger(DocId target) {
  if (target >= TERMINATED) return {false, target};
  const DocId current = underlying_->doc();
  // The current document is never an excluded one: no need to ask again.
  if (current >= target) return {current == target, current};
  const DocId d = seek(target);
  return {d == target, d};
}

}  // namespace skarvel
