#include "runtime/async.h"

namespace kavro {

// The bits are published before `asleep_` is read, and the waiter sets
// `asleep_` before it reads the bits (both sequentially consistent), so either
// the raise sees the waiter asleep or the waiter sees the bits.
void Wakeup::raise(uint32_t bits) {
  pending_.fetch_or(bits, std::memory_order_seq_cst);
  if (!asleep_.load(std::memory_order_seq_cst) || !asleep_.exchange(false, std::memory_order_seq_cst)) return;
  asio::post(strand_, [self = shared_from_this()] {
    if (self->waiting_) self->timer_.cancel();
  });
}

Awaitable<void> Wakeup::wait() { co_await wait_until(std::chrono::steady_clock::time_point::max()); }

Awaitable<bool> Wakeup::wait_until(std::chrono::steady_clock::time_point deadline) {
  if (pending_.load(std::memory_order_acquire) != 0) co_return true;
  asleep_.store(true, std::memory_order_seq_cst);
  // Bits raised just before: unless a raise already took the sleep (its wake
  // is posted, and comes at once), no sleep at all.
  if (pending_.load(std::memory_order_seq_cst) != 0 && asleep_.exchange(false, std::memory_order_seq_cst))
    co_return true;
  waiting_ = true;
  timer_.expires_at(deadline);
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  waiting_ = false;
  // Past the deadline no raise took the sleep; one that takes it after this
  // posts a wake that finds no wait, or cuts a later wait short.
  asleep_.store(false, std::memory_order_seq_cst);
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
