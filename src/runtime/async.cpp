#include "runtime/async.h"

namespace kavro {

void Wakeup::raise(uint32_t bits) {
  if (pending_.fetch_or(bits, std::memory_order_acq_rel) != 0) return;
  asio::post(strand_, [self = shared_from_this()] {
    if (self->waiting_) self->timer_.cancel();
  });
}

Awaitable<void> Wakeup::wait() { co_await wait_until(std::chrono::steady_clock::time_point::max()); }

Awaitable<bool> Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (pending_.load(std::memory_order_acquire) != 0) co_return true;
  waiting_ = true;
  timer_.expires_at(deadline);
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiting_ = false;
  // Woken (the raise cancelled the wait), or the deadline passed.
  co_return ec == asio::error::operation_aborted || pending_.load(std::memory_order_acquire) != 0;
}

Awaitable<SemaphorePermit> acquire(AsyncSemaphore& sem) {
  SemaphorePermit now = sem.try_acquire();
  if (now.held()) co_return now;
  auto init = [&sem](auto handler) {
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    sem.acquire_then([h](SemaphorePermit permit) {
      auto ex = asio::get_associated_executor(*h);
      // A post that never runs drops the permit, which returns it.
      asio::post(ex, [h, p = std::move(permit)]() mutable { std::move (*h)(std::move(p)); });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(SemaphorePermit)>(init,
                                                                                                 asio::use_awaitable);
}

}  // namespace kavro
