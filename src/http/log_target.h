// The log target of the HTTP server, shared by the module's sources.
#pragma once

namespace kavro {

inline constexpr const char* kHttpLog = "kavro_relay";

}  // namespace kavro
