// The log target of the onion service, shared by the module's sources.
#pragma once

namespace kavro {

inline constexpr const char* kTorLog = "kavro_relay::tor";

}  // namespace kavro
