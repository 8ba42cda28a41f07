// Starting the "deletion-filter" catch-up thread beside a writer.
#pragma once

#include <memory>

#include "base/error.h"

namespace kavro {

class Store;

// Starts "deletion-filter" running catch_up_deletion_filter, detached; the
// failure to start it.
Status start_deletion_filter_thread(std::shared_ptr<Store> store);

}  // namespace kavro
