// The log target of the writer thread and its batches, shared by the
// module's sources. It sits under the store's, so a filter directive for the
// store's lines still reaches the writer's.
#pragma once

namespace kavro {

inline constexpr const char* kWriterLog = "kavro_relay::store::writer";

}  // namespace kavro
