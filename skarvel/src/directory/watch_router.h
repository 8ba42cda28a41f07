// The callbacks registered on a directory's meta file, and their broadcast:
// the list holds only weak references, so a registration never keeps a
// callback alive, and a broadcast calls the live ones in list order on a
// "watch-callbacks" thread of its own.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "skarvel-common/future_result.h"
#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/directory/directory.h"

namespace skarvel {

// The waiter's SystemError when a broadcast did not reach its end.
inline constexpr std::string_view kCallbackFailed = "One of the callback panicked.";

class WatchCallbackList {
 public:
  WatchCallbackList() = default;
  WatchCallbackList(const WatchCallbackList&) = delete;
  WatchCallbackList& operator=(const WatchCallbackList&) = delete;

  // Appends the callback; it is called while the registration lives.
  WatchRegistration register_callback(MetaChangeCallback callback) SKARVEL_EXCLUDES(mu_);

  // Calls every live callback once, in list order, on a new thread; the
  // answer arrives when all have run. Entries of dropped registrations leave
  // the list here, the last entry taking each one's place. A callback that
  // throws ends the broadcast there: the later ones are not called and the
  // answer is SystemError kCallbackFailed, as when the thread cannot start.
  FutureResult<void> notify_all() SKARVEL_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::weak_ptr<const MetaChangeCallback>> callbacks_ SKARVEL_GUARDED_BY(mu_);
};

// Names the calling thread, cut to the 15 bytes Linux keeps (a longer name
// would not be set at all). A thread names itself first thing, so nothing it
// runs sees it unnamed.
void name_this_thread(std::string_view name);

}  // namespace skarvel
