// The log target of the protocol's handling of client messages, shared by the module's sources.
#pragma once

namespace kavro {

inline constexpr const char* kRelayLog = "kavro_relay::relay";

}  // namespace kavro
