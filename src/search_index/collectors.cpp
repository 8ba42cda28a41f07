#include "search_index/collectors.h"

#include "search_index/search_index.h"

namespace kavro {

}  // namespace kavro
