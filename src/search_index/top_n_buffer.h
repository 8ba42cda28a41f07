// The bounded buffer in which a collector keeps its best candidates: room
// for twice the entries it must keep, reserved once; when full it selects
// the best ones in linear time and remembers the best entry it left out,
// which every later entry must beat to enter. Order, best first: the better
// key, then the lower position (a doc id in one segment, a (segment, doc)
// pair across segments), so the whole order key is unique and ties
// resolve the same way in every buffer.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include <skarvel/docset.h>

namespace kavro {

// Relevance keys: the higher score first, by the total order of floats
// (the order the hits are finally sorted in).
struct ScoreOrder {
  bool better(skarvel::Score a, skarvel::Score b) const { return std::strong_order(a, b) > 0; }
};

// Field-order keys: greater values first when descending, smaller when
// ascending; a document without a value after every one with a value.
struct FieldValueOrder {
  bool descending = true;
  bool better(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) const {
    if (!a) return false;
    if (!b) return true;
    return descending ? *a > *b : *a < *b;
  }
};

template <typename Key, typename Pos, typename Order>
class TopNBuffer {
 public:
  struct Entry {
    Key key;
    Pos pos;
    bool operator==(const Entry&) const = default;
  };

  // Keeps the n best entries in the end.
  explicit TopNBuffer(uint64_t n, Order order = {}) : n_(n), room_(room_for(n)), order_(order) {
    // The run asks for at most a few ten thousand; a caller's absurd n
    // grows the buffer as entries arrive instead of reserving it blindly.
    entries_.reserve(std::min<uint64_t>(room_, kMaxReserve));
  }

  // Whether a ranks strictly before b.
  bool better(const Entry& a, const Entry& b) const {
    if (order_.better(a.key, b.key)) return true;
    if (order_.better(b.key, a.key)) return false;
    return a.pos < b.pos;
  }

  uint64_t n() const { return n_; }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  // The key of the best entry the last trim left out; none before a trim.
  std::optional<Key> threshold() const {
    if (!boundary_) return std::nullopt;
    return boundary_->key;
  }

  // Takes the entry unless a trim has left out a better one. Within a
  // segment positions rise as the walk goes, so this is the strict key
  // threshold; across segments an equal key still enters at a lower
  // position, so that pages cut from it agree with one another.
  void push(Key key, Pos pos) {
    Entry entry{std::move(key), pos};
    if (boundary_ && !better(entry, *boundary_)) return;
    if (entries_.size() >= room_) {
      trim();
      if (!better(entry, *boundary_)) return;
    }
    entries_.push_back(std::move(entry));
  }

  // Keeps the n best entries, in no order, and returns the key of the best
  // one left out, the new threshold. REQUIRES: size() > n().
  Key trim() {
    if (entries_.size() <= n_) invariant_failed("a top-N buffer trimmed with nothing to drop");
    const auto nth = entries_.begin() + static_cast<std::ptrdiff_t>(n_);
    std::nth_element(entries_.begin(), nth, entries_.end(),
                     [this](const Entry& a, const Entry& b) { return better(a, b); });
    boundary_ = *nth;
    entries_.erase(nth, entries_.end());
    return boundary_->key;
  }

  // The n best entries, in no order.
  std::vector<Entry> into_entries() && {
    if (entries_.size() > n_) trim();
    return std::move(entries_);
  }

  // The n best entries, best first.
  std::vector<Entry> into_sorted() && {
    std::vector<Entry> out = std::move(*this).into_entries();
    std::sort(out.begin(), out.end(), [this](const Entry& a, const Entry& b) { return better(a, b); });
    return out;
  }

 private:
  static constexpr uint64_t kMaxReserve = uint64_t{1} << 16;

  static uint64_t room_for(uint64_t n) {
    const uint64_t at_least_one = std::max<uint64_t>(n, 1);
    return at_least_one > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                   : 2 * at_least_one;
  }

  // ---- constant after construction ----
  uint64_t n_;
  uint64_t room_;
  Order order_;

  std::vector<Entry> entries_;
  // The best entry the last trim left out.
  std::optional<Entry> boundary_;
};

}  // namespace kavro
