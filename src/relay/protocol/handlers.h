// The relay's own handler of each client message type, gathered in the one
// table a RelayState points its connections at.
#pragma once

#include "relay/protocol/dispatch.h"

namespace kavro {

// Built once; lives for the process.
const Handlers& relay_handlers();

}  // namespace kavro
