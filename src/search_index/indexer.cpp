#include "search_index/indexer.h"

namespace kavro {}  // namespace kavro
