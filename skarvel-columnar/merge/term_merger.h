// Walks the key streams of several sorted-string tables at once, in
// increasing byte order: each step stands on one distinct key and lists the
// streams that hold it, with the key's ordinal in each.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-sstable/streamer.h"

namespace skarvel::columnar {

class TermMerger {
 public:
  struct Item {
    sstable::Streamer streamer;
    uint64_t segment_ord = 0;
  };
  // Streams not advanced yet.
  explicit TermMerger(std::vector<Item> items);

  // Moves to the next distinct key: true when there is one. A stream's
  // read error is returned; the merger is then spent.
  Result<bool> advance();
  // REQUIRES: advance() gave true. Valid until the next advance.
  std::string_view key() const { return current_.front().streamer.key(); }
  // The items on the current key, in increasing segment_ord.
  const std::vector<Item>& current() const { return current_; }

 private:
  // A before B on the heap: smaller key, then smaller segment.
  static bool before(const Item& a, const Item& b);
  void push(Item item);
  Item pop();

  std::vector<Item> heap_;
  std::vector<Item> current_;
};

}  // namespace skarvel::columnar
