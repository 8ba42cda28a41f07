// Between the settings and the client protocol: what the relay's connections
// read of the config (the relay itself never reads the configuration).
#pragma once

#include "relay/settings.h"

namespace kavro {

struct Config;

// The protocol's limits and switches from the config, and the configured url
// as the relay's only URL; no relay key, and the connections' own timings.
RelaySettings relay_settings(const Config& config);

}  // namespace kavro
