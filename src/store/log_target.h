// The log target of the store, shared by the module's sources (the writer
// logs under its own, writer/log_target.h).
#pragma once

namespace kavro {

inline constexpr const char* kStoreLog = "kavro_relay::store";

}  // namespace kavro
