#include "search_index/document.h"

namespace kavro {}  // namespace kavro
