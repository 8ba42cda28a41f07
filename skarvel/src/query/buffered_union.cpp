/*
 * Collects the members' documents into a window of HORIZON ids and hands them out in increasing
 * order. refill() starts a window at the lowest document any member stands on and runs each member
 * past its end; next_in_window() then takes the bits out one by one. Members are therefore ahead
 * of the union's current document, and the window alone knows what is still to come. Bits and
 * scores must be back at zero before each refill, which is why every path that consumes or skips a
 * document also clears it.
 */
#include "skarvel/src/query/buffered_union.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <utility>

#include "skarvel/src/query/buffered_union_impl.h"

namespace skarvel {

namespace buffered_union_detail {

// These overloads let one template body serve members held by value and members held by pointer.
inline TermScorer& member_of(TermScorer& m) { return m; }
inline const TermScorer& member_of(const TermScorer& m) { return m; }
inline Scorer& member_of(std::unique_ptr<Scorer>& m) { return *m; }
inline const Scorer& member_of(const std::unique_ptr<Scorer>& m) { return *m; }

}  // namespace buffered_union_detail

using buffered_union_detail::member_of;

template <typename Member, typename Combiner>
BufferedUnion<Member, Combiner>::BufferedUnion(std::vector<Member> members, uint32_t num_docs)
    : docsets_(std::move(members)),
      bitsets_(std::make_unique<std::array<uint64_t, kWords>>()),
      size_hint_(estimate_size(docsets_, num_docs)) {
  bitsets_->fill(0);
  // The cost is summed before ended members are removed, so it covers all the members passed in.
  for (const Member& s : docsets_) cost_ += member_of(s).cost();
  if constexpr (kScores) scores_ = std::make_unique<Score[]>(HORIZON);  // zeroed
  // Members already at their end go first: refill() takes the lowest current document as its
  // window start and needs each remaining member to stand on a real one.
  for (size_t i = 0; i < docsets_.size();) {
    if (member_of(docsets_[i]).doc() == TERMINATED) {
      remove(i);
    } else {
      ++i;
    }
  }
  if (refill(kScores)) {
    next_in_window();
  } else {
    doc_ = TERMINATED;
  }
}

// Keeps the first error found among removed members, read before the erase destroys the member.
// Later members shift down by one, so a calling loop must not step its index after a removal.
template <typename Member, typename Combiner>
void BufferedUnion<Member, Combiner>::remove(size_t i) {
  if (dropped_error_.ok()) dropped_error_ = member_of(docsets_[i]).status();
  docsets_.erase(docsets_.begin() + static_cast<std::ptrdiff_t>(i));
}

// Returns false only when no member is left; otherwise at least the bit of the lowest document is
// set. Bits are OR-ed and scores added, so a stale entry would surface as a false document or a
// wrong sum. For a window starting at 10, document 75 has delta 65 and becomes bit 1 of word 1.
template <typename Member, typename Combiner>
bool BufferedUnion<Member, Combiner>::refill(bool with_scores) {
  if (docsets_.empty()) return false;
  DocId m = TERMINATED;
  for (const Member& s : docsets_) m = std::min(m, member_of(s).doc());
  offset_ = m;
  cursor_ = 0;
  doc_ = m;
  // A window near the end of the id space stops short of TERMINATED, which
  // members reach when they end.
  const DocId end = static_cast<DocId>(std::min<uint64_t>(uint64_t{m} + HORIZON, TERMINATED));
  auto& bits = *bitsets_;
  for (size_t i = 0; i < docsets_.size();) {
    auto& s = member_of(docsets_[i]);
    DocId d = s.doc();
    while (d < end) {
      const DocId delta = d - m;
      bits[delta / 64] |= uint64_t{1} << (delta % 64);
      if constexpr (kScores) {
        // Counting passes false here, which saves the score() calls.
        if (with_scores) scores_[delta] += s.score();
      }
      d = s.advance();
    }
    if (d == TERMINATED) {
      remove(i);  // the next member takes its place and is handled next
    } else {
      ++i;
    }
  }
  return true;
}

// Makes d current and moves its sum out of the buffer, leaving the entry at zero for the next
// window.
template <typename Member, typename Combiner>
void BufferedUnion<Member, Combiner>::take(DocId d) {
  doc_ = d;
  if constexpr (kScores) {
    Score& entry = scores_[d - offset_];
    score_ = entry;
    entry = 0.0f;
  } else {
    score_ = 1.0f;
  }
}

template <typename Member, typename Combiner>
bool BufferedUnion<Member, Combiner>::next_in_window() {
  auto& bits = *bitsets_;
  for (; cursor_ < kWords; ++cursor_) {
    uint64_t& word = bits[cursor_];
    if (word != 0) {
      const DocId d = offset_ + static_cast<DocId>(64 * cursor_ + std::countr_zero(word));
      // Clears the lowest set bit. The cursor stays on this word, so its remaining bits come next.
      word &= word - 1;
      take(d);
      return true;
    }
  }
  return false;
}

template <typename Member, typename Combiner>
void BufferedUnion<Member, Combiner>::clear_words(size_t from, size_t to) {
  auto& bits = *bitsets_;
  for (size_t w = from; w < to; ++w) {
    if constexpr (kScores) {
      // Only entries of set bits hold a sum; the others are already 0.
      for (uint64_t word = bits[w]; word != 0; word &= word - 1) scores_[64 * w + std::countr_zero(word)] = 0.0f;
    }
    bits[w] = 0;
  }
}

template <typename Member, typename Combiner>
DocId BufferedUnion<Member, Combiner>::advance() {
  if (doc_ == TERMINATED) return doc_;
  if (next_in_window()) return doc_;
  if (refill(kScores) && next_in_window()) return doc_;
  doc_ = TERMINATED;
  return doc_;
}

// The target is beyond doc_, which is never below offset_, so the gap cannot wrap. Inside the
// window the members have already gone past, so only the bits are searched: with offset 0 and
// target 200, the words before word 3 are cleared and advance() steps on from there. Beyond the
// window the rest of it is thrown away and the members themselves seek.
template <typename Member, typename Combiner>
DocId BufferedUnion<Member, Combiner>::seek(DocId target) {
  if (doc_ >= target) return doc_;
  const uint64_t gap = uint64_t{target} - offset_;
  if (gap < HORIZON) {
    const size_t word = static_cast<size_t>(gap / 64);
    if (word > cursor_) {
      clear_words(cursor_, word);
      cursor_ = word;
    }
    while (doc_ < target) advance();
    return doc_;
  }
  clear_words(std::min(cursor_, kWords), kWords);
  for (size_t i = 0; i < docsets_.size();) {
    auto& s = member_of(docsets_[i]);
    // A member may already stand at or past the target, having been run to the end of the window,
    // and is then left where it is.
    if (s.doc() < target && s.seek(target) == TERMINATED) {
      remove(i);
    } else {
      ++i;
    }
  }
  cursor_ = kWords;
  if (refill(kScores) && next_in_window()) return doc_;
  doc_ = TERMINATED;
  return doc_;
}

template <typename Member, typename Combiner>
SeekDangerResult BufferedUnion<Member, Combiner>::seek_danger(DocId target) {
  // Without this check an ended union would report TERMINATED as a document it contains.
  if (target >= TERMINATED) return {false, target};
  if (doc_ < target) seek(target);
  return {doc_ == target, doc_};
}

template <typename Member, typename Combiner>
size_t BufferedUnion<Member, Combiner>::fill_buffer(DocBuffer buffer) {
  if (doc_ == TERMINATED) return 0;
  size_t n = 0;
  // The current document's bit was cleared when it was taken, so it is written separately, ahead
  // of the bits that remain. The buffer must have room for at least one.
  buffer[n++] = doc_;
  auto& bits = *bitsets_;
  for (;;) {
    for (; cursor_ < kWords; ++cursor_) {
      for (uint64_t& word = bits[cursor_]; word != 0;) {
        const DocId d = offset_ + static_cast<DocId>(64 * cursor_ + std::countr_zero(word));
        word &= word - 1;
        if (n == buffer.size()) {
          take(d);  // the first document not written becomes the current one
          return n;
        }
        buffer[n++] = d;
        // These documents skip take(), so their sums are zeroed here, or they would leak into the
        // next window.
        if constexpr (kScores) scores_[d - offset_] = 0.0f;
      }
    }
    if (!refill(kScores)) {
      doc_ = TERMINATED;
      return n;
    }
  }
}

// Treats members as independent and multiplies their chances of missing a document. With 1000
// documents and two members of hint 500, each misses with 0.6, together 0.36, which gives 640.
template <typename Member, typename Combiner>
uint32_t BufferedUnion<Member, Combiner>::estimate_size(const std::vector<Member>& members, uint32_t num_docs) {
  if (num_docs == 0) return 0;
  const double n = num_docs;
  double p = 1.0;
  for (const Member& s : members) p *= 1.0 - 0.8 * static_cast<double>(member_of(s).size_hint()) / n;
  const double e = std::round(n * (1.0 - p));
  return static_cast<uint32_t>(std::clamp(std::min(e, n), 0.0, 4294967295.0));
}

// Counts what is left and ends the union. `current` stands for the document already taken out of
// the bits; the first pass finishes the present window from the cursor, and later ones cover whole
// windows filled without scores. Each word is zeroed before the next refill ORs into it.
template <typename Member, typename Combiner>
template <typename CountWord>
uint32_t BufferedUnion<Member, Combiner>::drain(uint32_t current, CountWord&& count_word) {
  uint32_t n = current;
  auto& bits = *bitsets_;
  do {
    for (size_t w = cursor_; w < kWords; ++w) {
      n += count_word(offset_ + static_cast<DocId>(64 * w), bits[w]);
      bits[w] = 0;
    }
    cursor_ = 0;
  } while (refill(false));
  cursor_ = kWords;
  doc_ = TERMINATED;
  return n;
}

template <typename Member, typename Combiner>
uint32_t BufferedUnion<Member, Combiner>::count(const AliveBitSet& alive) {
  if (doc_ == TERMINATED) return 0;
  return drain(alive.contains(doc_) ? 1 : 0, [&](DocId base, uint64_t word) {
    uint32_t n = 0;
    for (; word != 0; word &= word - 1) n += alive.contains(base + static_cast<DocId>(std::countr_zero(word))) ? 1 : 0;
    return n;
  });
}

template <typename Member, typename Combiner>
uint32_t BufferedUnion<Member, Combiner>::count_including_deleted() {
  if (doc_ == TERMINATED) return 0;
  return drain(1, [](DocId, uint64_t word) { return static_cast<uint32_t>(std::popcount(word)); });
}

template <typename Member, typename Combiner>
Result<void> BufferedUnion<Member, Combiner>::status() const {
  // Removed members can no longer be asked, so the error kept from them is checked before those
  // still held.
  SKARVEL_TRY(dropped_error_);
  for (const Member& s : docsets_) SKARVEL_TRY(member_of(s).status());
  return {};
}

template class BufferedUnion<TermScorer, SumCombiner>;
template class BufferedUnion<TermScorer, NoOpCombiner>;
template class BufferedUnion<std::unique_ptr<Scorer>, SumCombiner>;
template class BufferedUnion<std::unique_ptr<Scorer>, NoOpCombiner>;

template <typename Combiner>
std::unique_ptr<Scorer> BufferedUnionFactory<Combiner>::buffered_union(std::vector<std::unique_ptr<Scorer>> members,
                                                                       uint32_t num_docs) const {
  // One member of another type puts them all behind pointers. An empty list counts as all terms
  // and gives a union that is ended from the start.
  const bool all_terms = std::all_of(members.begin(), members.end(),
                                     [](const auto& s) { return dynamic_cast<TermScorer*>(s.get()) != nullptr; });
  if (!all_terms) return std::make_unique<BufferedUnion<std::unique_ptr<Scorer>, Combiner>>(std::move(members), num_docs);
  std::vector<TermScorer> terms;
  terms.reserve(members.size());
  // The unchecked cast relies on the test above having seen a TermScorer in every box.
  for (auto& s : members) terms.push_back(std::move(static_cast<TermScorer&>(*s)));
  return std::make_unique<BufferedUnion<TermScorer, Combiner>>(std::move(terms), num_docs);
}

template class BufferedUnionFactory<SumCombiner>;
template class BufferedUnionFactory<NoOpCombiner>;

}  // namespace skarvel
