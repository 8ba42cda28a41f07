/*
 * Keeps a set of 64-bit numbers in a compressed Roaring bitmap, whose type stays inside Impl.
 * Inserting a number twice has no effect, and walks yield the numbers in ascending order. Copying
 * clones the bitmap, so no two sets share state.
 */
#include "pending/seq_set.h"

#include <roaring/roaring64map.hh>

namespace kavro {

struct SeqSet::Impl {
  Roaring64Map map;
};

SeqSet::SeqSet() : impl_(std::make_unique<Impl>()) {}
SeqSet::SeqSet(std::initializer_list<uint64_t> seqs) : SeqSet() {
  for (uint64_t s : seqs) insert(s);
}
SeqSet::~SeqSet() = default;
SeqSet::SeqSet(const SeqSet& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
SeqSet& SeqSet::operator=(const SeqSet& o) {
  if (this != &o) impl_ = std::make_unique<Impl>(*o.impl_);
  return *this;
}
// A moved-from set is empty, not null.
SeqSet::SeqSet(SeqSet&& o) noexcept : impl_(std::exchange(o.impl_, std::make_unique<Impl>())) {}
SeqSet& SeqSet::operator=(SeqSet&& o) noexcept {
  impl_.swap(o.impl_);
  return *this;
}

void SeqSet::insert(uint64_t seq) { impl_->map.add(seq); }
bool SeqSet::contains(uint64_t seq) const { return impl_->map.contains(seq); }
uint64_t SeqSet::size() const { return impl_->map.cardinality(); }
std::optional<uint64_t> SeqSet::max() const {
  if (impl_->map.isEmpty()) return std::nullopt;
  return impl_->map.maximum();
}
// The rank counts seq itself when present: in {3, 5, 9}, 5 gives 2 and 4 gives 1.
uint64_t SeqSet::count_at_or_below(uint64_t seq) const { return impl_->map.rank(seq); }

// Pages upwards: from {3, 5, 9}, after 3 with limit 1 gives {5}, and passing 5 next gives {9}.
// Without `after` the page starts at the smallest value, so 0 can be returned too.
std::vector<uint64_t> SeqSet::take_after(std::optional<uint64_t> after, uint64_t limit) const {
  std::vector<uint64_t> out;
  if (limit == 0) return out;
  // Simple and correct; a positioned iterator can replace the walk.
  for (auto it = impl_->map.begin(); it != impl_->map.end(); ++it) {
    uint64_t v = *it;
    if (after && v <= *after) continue;
    out.push_back(v);
    if (out.size() == limit) break;
  }
  return out;
}

void SeqSet::for_each(absl::FunctionRef<bool(uint64_t)> f) const {
  // Ascending; f returns false to end the walk early.
  for (auto it = impl_->map.begin(); it != impl_->map.end(); ++it)
    if (!f(*it)) return;
}

std::string SeqSet::serialize() const {
  std::string out(impl_->map.getSizeInBytes(true), '\0');
  out.resize(impl_->map.write(out.data(), true));
  return out;
}

Result<SeqSet> SeqSet::deserialize(std::string_view bytes) {
  (void)bytes;
  return Error("the picked set can't be read yet");
}

bool operator==(const SeqSet& a, const SeqSet& b) { return a.impl_->map == b.impl_->map; }

}  // namespace kavro
