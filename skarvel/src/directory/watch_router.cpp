#include "skarvel/src/directory/watch_router.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "skarvel-common/log.h"

namespace skarvel {

namespace {

constexpr std::string_view kRouterTarget = "skarvel::directory::watch_event_router";
constexpr size_t kThreadNameBytes = 15;

// Runs on the "watch-callbacks" thread. An exception must not leave the
// thread (that would end the process): it ends the broadcast instead, and
// the sender goes unanswered.
void call_all(const std::vector<std::shared_ptr<const MetaChangeCallback>>& callbacks, OneShotSender<void> done) {
  name_this_thread("watch-callbacks");
  try {
    for (const auto& callback : callbacks) (*callback)();
  } catch (const std::exception& e) {
    SKARVEL_LOG(Error, kRouterTarget, "A watch callback failed: {}", e.what());
    return;
  } catch (...) {
    SKARVEL_LOG(Error, kRouterTarget, "A watch callback failed");
    return;
  }
  done.send({});
}

}  // namespace

void name_this_thread(std::string_view name) {
  const std::string kept(name.substr(0, kThreadNameBytes));
  (void)pthread_setname_np(pthread_self(), kept.c_str());  // a name is a courtesy: never fail on it
}

WatchRegistration WatchCallbackList::register_callback(MetaChangeCallback callback) {
  auto strong = std::make_shared<const MetaChangeCallback>(std::move(callback));
  MutexLock lock(mu_);
  callbacks_.push_back(strong);
  return WatchRegistration(std::move(strong));
}

FutureResult<void> WatchCallbackList::notify_all() {
  std::vector<std::shared_ptr<const MetaChangeCallback>> live;
  {
    MutexLock lock(mu_);
    // A dead entry takes the last one's place, which is examined next.
    for (size_t i = 0; i < callbacks_.size();) {
      if (std::shared_ptr<const MetaChangeCallback> callback = callbacks_[i].lock()) {
        live.push_back(std::move(callback));
        ++i;
      } else {
        callbacks_[i] = std::move(callbacks_.back());
        callbacks_.pop_back();
      }
    }
  }
  auto [future, sender] = FutureResult<void>::pending(std::string(kCallbackFailed));
  if (live.empty()) {
    sender.send({});
    return std::move(future);
  }
  try {
    std::thread(call_all, std::move(live), std::move(sender)).detach();
  } catch (const std::system_error& e) {
    // The sender went with the thread that never started: the waiter gets
    // the SystemError.
    SKARVEL_LOG(Error, kRouterTarget, "Failed to spawn thread to call watch callbacks. Cause: {}",
                IoError::from_errno(e.code().value()).debug());
  }
  return std::move(future);
}

}  // namespace skarvel
