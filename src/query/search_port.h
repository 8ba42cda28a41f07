// What the queries and the relay see of the search index: an interface the
// search index module implements, so that nothing below it includes it.
#pragma once

#include <cstdint>

namespace kavro {

class SearchPort {
 public:
  virtual ~SearchPort() = default;
  // The first store seq that searches can't find in the index yet: every
  // event below it is in the reader's current searcher. Any thread.
  virtual uint64_t indexed_up_to() const = 0;
};

}  // namespace kavro
