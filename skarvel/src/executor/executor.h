// The executor is part of the engine's public API; engine code keeps
// including it from here, with the naming of its pool's threads.
#pragma once

#include <skarvel/executor.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "skarvel-common/error.h"

namespace skarvel {

// Linux keeps 15 bytes of a thread's name: the prefix is cut before the
// number, so "skarvel-search-" and 0 give "skarvel-search0".
std::string pool_thread_name(std::string_view prefix, size_t index);

}  // namespace skarvel
