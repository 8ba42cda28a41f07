// The log target of the deletion worker and the index sweep, shared by the module's sources.
#pragma once

namespace kavro {

inline constexpr const char* kPurgeLog = "kavro_relay::purge";

}  // namespace kavro
