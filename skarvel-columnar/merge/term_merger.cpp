#include "skarvel-columnar/merge/term_merger.h"

#include <algorithm>
#include <utility>

namespace skarvel::columnar {

TermMerger::TermMerger(std::vector<Item> items) : current_(std::move(items)) {}

bool TermMerger::before(const Item& a, const Item& b) {
  const int c = a.streamer.key().compare(b.streamer.key());
  return c != 0 ? c < 0 : a.segment_ord < b.segment_ord;
}

// std::push_heap keeps the largest on top; the comparison is reversed.
void TermMerger::push(Item item) {
  heap_.push_back(std::move(item));
  std::push_heap(heap_.begin(), heap_.end(), [](const Item& a, const Item& b) { return before(b, a); });
}

TermMerger::Item TermMerger::pop() {
  std::pop_heap(heap_.begin(), heap_.end(), [](const Item& a, const Item& b) { return before(b, a); });
  Item top = std::move(heap_.back());
  heap_.pop_back();
  return top;
}

Result<bool> TermMerger::advance() {
  std::vector<Item> done = std::move(current_);
  current_.clear();
  for (Item& item : done) {
    SKARVEL_ASSIGN_OR_RETURN(const bool more, item.streamer.advance());
    if (more) push(std::move(item));
  }
  if (heap_.empty()) return false;
  current_.push_back(pop());
  // key() of the item just moved: std::string_view into its own streamer, which moves with it.
  while (!heap_.empty() && heap_.front().streamer.key() == current_.front().streamer.key()) current_.push_back(pop());
  return true;
}

}  // namespace skarvel::columnar
