/*
 * Turns kinds into a shared constant list, sorting first because std::unique drops only
 * neighbouring duplicates: {7, 4, 7} gives {4, 7}.
 */
#include "relay/settings.h"

#include <algorithm>
#include <utility>

namespace kavro {

std::shared_ptr<const std::vector<uint16_t>> auth_kinds_list(std::vector<uint16_t> kinds) {
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  return std::make_shared<const std::vector<uint16_t>>(std::move(kinds));
}

}  // namespace kavro
