#include "search_index/search_index.h"

namespace kavro {}  // namespace kavro
