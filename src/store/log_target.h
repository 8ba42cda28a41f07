// The log target of the store and its writer, shared by the module's sources.
#pragma once

namespace kavro {

inline constexpr const char* kStoreLog = "kavro_relay::store";

}  // namespace kavro
