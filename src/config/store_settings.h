// The store's settings from the configuration, made at start-up: storage
// itself never reads the configuration.
#pragma once

#include "base/error.h"

namespace kavro {

struct Config;
struct StoreSettings;

// The tag names to index checked, the history kinds sorted without
// duplicates, the web-of-trust parameters derived and the ranking values
// brought into range.
Result<StoreSettings> store_options_from_settings(const Config& config);

}  // namespace kavro
