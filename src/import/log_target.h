// The log target of the import, shared by the module's sources.
#pragma once

namespace kavro {

inline constexpr const char* kImportLog = "kavro_relay::import";

}  // namespace kavro
