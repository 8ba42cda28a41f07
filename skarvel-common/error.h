// The engine's error values are part of its public API; engine code keeps
// including them from here.
#pragma once

#include <skarvel/error.h>
