// The reader is part of the engine's public API (<skarvel/reader.h>); engine
// code keeps including it from here.
#pragma once

#include <skarvel/reader.h>

#include "skarvel-common/error.h"
#include "skarvel/src/directory/directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/reader/searcher.h"
