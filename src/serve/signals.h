// The shutdown watcher: SIGTERM or Ctrl-C cancels the relay's shutdown token.
#pragma once

#include "base/cancel.h"
#include "runtime/asio.h"

namespace kavro {

// Installs the process's SIGTERM and SIGINT handlers, waits for either
// signal, logs "shutting down" and cancels `shutdown`. The handlers stay
// installed for the rest of the process, so a later signal (a second Ctrl-C
// during the stop) is taken and changes nothing. When the SIGTERM handler
// can't be installed it logs why and returns without cancelling; when only
// the SIGINT one can't, it goes on as if Ctrl-C had come.
Awaitable<void> shutdown_signal(CancelToken shutdown);

}  // namespace kavro
