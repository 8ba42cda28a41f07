/*
 * Turns the resolved config into the store's settings and opens the database with them. Both ways
 * of opening go through StoreSettings::from_config first, so a bad indexed tag stops the command
 * before the database is touched. Values for which zero makes no sense are raised to 1 there
 * instead of being refused.
 */
#include "config/store_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "config/config.h"
#include "log/log.h"
#include "rank/engagement.h"
#include "store/store.h"
#include "tables/tables.h"
#include "wot/wot.h"

namespace kavro {

namespace {

// A count from a product: rounded half away from zero, at least 1, and past
// the largest signed 64-bit integer taken as that integer.
uint64_t rounded_at_least_one(double product) {
  // With a rank_step of 0.5 the product is 500 and stays 500; with 0.0004 it is 0.4, rounds to 0
  // and is raised to 1.
  const double r = std::round(product);
  if (!(r >= 1)) return 1;  // NaN too
  // The literal becomes 2^63 as a double. Larger values must be caught before the cast, which is
  // undefined for those beyond the target's range.
  if (r >= 9223372036854775807.0) return INT64_MAX;
  return static_cast<uint64_t>(r);
}

}  // namespace

Result<StoreSettings> StoreSettings::from_config(const Config& config) {
  StoreSettings s;
  auto names = validate_indexed_tags(config.indexed_tags);
  if (!names) return std::move(names).error();
  s.indexed_tags = std::move(names).value();
  s.history_excluded_kinds = config.history_excluded_kinds;
  // unique removes only neighbouring duplicates, so the sort must come first: 7, 1, 7 becomes 1,
  // 7, 7 and then 1, 7.
  std::sort(s.history_excluded_kinds.begin(), s.history_excluded_kinds.end());
  s.history_excluded_kinds.erase(std::unique(s.history_excluded_kinds.begin(), s.history_excluded_kinds.end()),
                                 s.history_excluded_kinds.end());
  s.history_max_versions = std::max<uint64_t>(1, config.history_max_versions);
  s.history = config.history;
  // The weight is held at most 1 here; from_settings holds it at least the
  // smallest normal double.
  s.wot = WotParams::from_settings(config.wot_seeds, config.wot_damping, config.wot_full_trust,
                                   std::min(config.wot_min_weight, 1.0), config.wot_budget);
  s.rank_step_thousandths = rounded_at_least_one(config.rank_step * 1000);
  s.hot_half_life = std::max<uint32_t>(1, config.hot_half_life);
  s.walk_budget = std::max<uint64_t>(1, config.wot_budget);
  return s;
}

Result<std::shared_ptr<Store>> open_database(const Config& config, bool filter_words_later) {
  auto settings = StoreSettings::from_config(config);
  if (!settings) return std::move(settings).error();
  settings->deletion_filter_words_later = filter_words_later;
  // Given only to the writable store; the read-only opening below leaves `derived` as it was. It
  // must be set before the settings are moved into Store::open.
  settings->derived = std::make_shared<RankingData>();
  auto store = Store::open(config.db_dir, config.map_size, std::move(settings).value(), Store::OpenMode::writable);
  if (!store) return std::move(store).error();
  KLOG(Info, "kavro_relay", "opened LMDB at {}", config.db_dir);
  return store;
}

Result<std::shared_ptr<Store>> open_database_read_only(const Config& config) {
  auto settings = StoreSettings::from_config(config);
  if (!settings) return std::move(settings).error();
  return Store::open(config.db_dir, config.map_size, std::move(settings).value(), Store::OpenMode::read_only);
}

}  // namespace kavro
