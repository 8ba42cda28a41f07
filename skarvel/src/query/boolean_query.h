// The boolean query is part of the engine's public API; engine code keeps
// including it from here.
#pragma once

#include <skarvel/boolean_query.h>

#include "skarvel/src/query/query.h"
