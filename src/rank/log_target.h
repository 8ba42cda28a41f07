// The log target of the ranked sorts, shared by the module's sources.
#pragma once

namespace kavro {

inline constexpr const char* kRankLog = "kavro_relay::rank";

}  // namespace kavro
