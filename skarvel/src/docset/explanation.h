// Explanations are part of the engine's public API; engine code keeps
// including them from here.
#pragma once

#include <skarvel/explanation.h>

#include "skarvel/src/docset/docset.h"
