// The iteration interfaces are part of the engine's public API; engine code
// keeps including them from here, with the bit sets they are counted against.
#pragma once

#include <skarvel/docset.h>

#include "skarvel-common/bitset.h"
#include "skarvel-common/error.h"
