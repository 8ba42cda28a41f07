// The schema is part of the engine's public API; engine code includes it
// from here, with the JSON values its JSON form is read from and written to.
#pragma once

#include <skarvel/schema.h>

#include "skarvel-common/json.h"
