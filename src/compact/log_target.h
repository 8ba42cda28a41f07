// The log target of compaction, table copies and their read-ahead, shared by the module's sources.
#pragma once

namespace kavro {

inline constexpr const char* kCompactLog = "kavro_relay::compact";

}  // namespace kavro
