#include "config/store_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "config/config.h"
#include "store/store.h"
#include "tables/tables.h"
#include "wot/wot.h"

namespace kavro {

Result<StoreSettings> store_options_from_settings(const Config& config) {
  StoreSettings s;
  auto names = indexed_tag_names(config.indexed_tags);
  if (!names) return std::move(names).error();
  s.indexed_tags = std::move(names).value();
  s.history = config.history;
  s.history_excluded_kinds = config.history_excluded_kinds;
  std::sort(s.history_excluded_kinds.begin(), s.history_excluded_kinds.end());
  s.history_excluded_kinds.erase(std::unique(s.history_excluded_kinds.begin(), s.history_excluded_kinds.end()),
                                 s.history_excluded_kinds.end());
  s.history_max_versions = config.history_max_versions;
  s.wot = WotParams::from_settings(config.wot_seeds, config.wot_damping, config.wot_full_trust,
                                   config.wot_min_weight, config.wot_budget);
  s.hot_half_life = std::max<uint32_t>(1, config.hot_half_life);
  const double step = std::round(config.rank_step * 1000);
  s.rank_step_thousandths = !(step >= 1) ? 1 : step >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(step);
  return s;
}

}  // namespace kavro
