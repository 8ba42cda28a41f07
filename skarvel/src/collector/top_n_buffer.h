// The bounded buffer in which a collector keeps its best candidates: it
// takes up to twice the entries it must keep, then selects the best ones in
// linear time and remembers the best entry it left out, below which nothing
// can enter any more. Order, best first: the larger feature, then the
// smaller document.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "skarvel/src/docset/docset.h"
#include "skarvel/src/query/query.h"

namespace skarvel {

// Whether feature a ranks strictly before b. A NaN ranks after every
// number and ties other NaNs, so that the order stays a strict weak order
// (the selection and the sort need one) whatever a weight scores.
template <typename Feature>
bool feature_better(Feature a, Feature b) {
  if constexpr (std::is_floating_point_v<Feature>) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
  }
  return a > b;
}

inline bool doc_before(DocId a, DocId b) { return a < b; }
inline bool doc_before(DocAddress a, DocAddress b) {
  return a.segment_ord != b.segment_ord ? a.segment_ord < b.segment_ord : a.doc_id < b.doc_id;
}

// A + b, or SIZE_MAX when the sum does not fit: a caller's huge offset
// keeps everything rather than wrapping round to a small top_n.
inline size_t saturating_add(size_t a, size_t b) {
  return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}

template <typename Feature, typename Doc>
class TopNBuffer {
 public:
  struct Entry {
    Feature feature;
    Doc doc;
    bool operator==(const Entry&) const = default;
  };

  // Whether a ranks strictly before b.
  static bool better(const Entry& a, const Entry& b) {
    if (feature_better(a.feature, b.feature)) return true;
    if (feature_better(b.feature, a.feature)) return false;
    return doc_before(a.doc, b.doc);
  }

  // Keeps the top_n best entries in the end. Nothing is reserved yet: the
  // room, 2 x max(top_n, 1), is taken as entries arrive.
  explicit TopNBuffer(size_t top_n)
      : top_n_(top_n),
        room_(std::max<size_t>(top_n, 1) > std::numeric_limits<size_t>::max() / 2
                  ? std::numeric_limits<size_t>::max()
                  : 2 * std::max<size_t>(top_n, 1)) {}

  size_t top_n() const { return top_n_; }
  size_t room() const { return room_; }
  size_t size() const { return entries_.size(); }
  size_t capacity() const { return entries_.capacity(); }

  // The feature an entry must beat to enter, once a truncation has left
  // one out.
  std::optional<Feature> threshold() const {
    if (!boundary_) return std::nullopt;
    return boundary_->feature;
  }

  // Takes the entry unless it ranks after the best entry left out so far.
  // The whole order key decides, so an entry that ties that entry's feature
  // with a smaller document still enters; where documents arrive in
  // increasing order (a segment's walk) this is the strict feature
  // threshold.
  void push(Feature feature, Doc doc) {
    const Entry entry{feature, doc};
    if (boundary_ && !better(entry, *boundary_)) return;
    if (entries_.size() == room_) {
      // The truncation may raise the bar past this entry.
      truncate();
      if (!better(entry, *boundary_)) return;
    }
    if (entries_.size() == entries_.capacity()) {
      // Grows as it fills and never past the room, which a huge top_n makes
      // far larger than what arrives.
      entries_.reserve(std::min(room_, std::max<size_t>(16, 2 * entries_.capacity())));
    }
    entries_.push_back(entry);
  }

  // Keeps the top_n best entries, in no order, and returns the feature of
  // the best one left out, the new threshold. REQUIRES: size() > top_n().
  Feature truncate() {
    SKARVEL_CHECK(entries_.size() > top_n_, "TopNBuffer::truncate with no more than top_n entries");
    const auto nth = entries_.begin() + static_cast<std::ptrdiff_t>(top_n_);
    std::nth_element(entries_.begin(), nth, entries_.end(), better);
    boundary_ = *nth;
    entries_.resize(top_n_);
    return boundary_->feature;
  }

  // The top_n best entries, in no order.
  std::vector<Entry> into_top_n() && {
    if (entries_.size() > top_n_) truncate();
    return std::move(entries_);
  }

  // The top_n best entries, best first.
  std::vector<Entry> into_sorted() && {
    std::vector<Entry> out = std::move(*this).into_top_n();
    std::sort(out.begin(), out.end(), better);
    return out;
  }

 private:
  size_t top_n_;
  size_t room_;
  std::vector<Entry> entries_;
  // The best entry the last truncation left out.
  std::optional<Entry> boundary_;
};

}  // namespace skarvel
