// The web of trust at open: cleared, reset or reseeded to match the settings.
#pragma once

#include <optional>

#include "base/writer_thread.h"
#include "lmdb/lmdb.h"
#include "wot/wot.h"

namespace kavro {

class Store;

// Opening: clears the web of trust when it is off, resets it when its
// parameters changed, and moves the seeds' shares when the seeds did; then
// logs a failed consistency check. None: the web of trust is off.
LmdbStatus rebuild_wot(Store& store, const std::optional<WotParams>& params) REQUIRES(writer_thread);

}  // namespace kavro
