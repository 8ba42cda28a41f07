// The wait a request makes before it reads the store: until the batch the
// writer was committing when the request came has ended, so that a client
// sees the events it may already have been sent live. Only async translation
// units include this.
#pragma once

#include "runtime/asio.h"

namespace kavro {

class Store;

// Completes when the batch the writer was committing at the call has ended
// (at once when none was), or after one second. Holds no thread while it
// waits: the writer's notification or the deadline resumes the caller on its
// own executor.
Awaitable<void> wait_for_writes(const Store& store);

}  // namespace kavro
