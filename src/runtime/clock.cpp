#include "runtime/clock.h"

#include <algorithm>
#include <ctime>

namespace kavro {

namespace {

class SystemClock final : public Clock {
 public:
  int64_t now_seconds() const override {
    const int64_t s = static_cast<int64_t>(std::time(nullptr));
    return std::clamp<int64_t>(s, 0, 4294967295);
  }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  Awaitable<bool> sleep(std::chrono::milliseconds d, CancelToken token) override {
    if (token.is_cancelled()) co_return false;
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, d);
    // The cancel callback may run on another thread: it only posts the
    // timer's cancel to the timer's own executor.
    CancelCallback on_cancel = token.on_cancel([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); });
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !token.is_cancelled();
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace kavro
