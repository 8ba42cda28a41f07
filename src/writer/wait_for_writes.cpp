// The wait a request makes before it reads the store, on the writer's marks.
#include "writer/wait_for_writes.h"

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/dispatch.hpp>

#include "store/store.h"
#include "store/write_marks.h"

namespace kavro {

namespace {

constexpr uint64_t kNoId = UINT64_MAX;

// One wait: the deadline timer is its only way to complete. The writer's
// callback cancels the timer on the waiter's executor, so the timer is
// touched by one operation at a time whatever that executor is. The
// callback holds the wait weakly: once the run time dropped it (shutting
// down), nothing is posted to its executor.
template <typename Handler>
struct MarksWait {
  MarksWait(asio::any_io_executor ex, Handler h) : executor(ex), timer(ex), handler(std::move(h)) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  Handler handler;
  // Set after the callback is registered, which it may outrun.
  std::atomic<uint64_t> id{kNoId};
};

}  // namespace

Awaitable<void> wait_for_writes(const Store& store) {
  WriteMarks& marks = store.write_marks();
  const uint64_t target = marks.in_flight();
  if (marks.published() >= target) co_return;
  auto init = [&marks, target](auto handler) {
    using Wait = MarksWait<decltype(handler)>;
    auto ex = asio::get_associated_executor(handler);
    auto w = std::make_shared<Wait>(ex, std::move(handler));
    w->timer.expires_after(std::chrono::seconds(1));
    w->timer.async_wait([w, &marks](const boost::system::error_code&) {
      // At the deadline the callback is still registered; when notified it
      // is gone already and this finds nothing.
      if (uint64_t id = w->id.load(); id != kNoId) marks.forget(id);
      asio::dispatch(w->executor, std::move(w->handler));
    });
    // Registered only once the timer's wait has begun, so no cancel comes before it.
    std::weak_ptr<Wait> weak = w;
    auto id = marks.call_when_published(target, [weak] {
      if (auto held = weak.lock()) asio::post(held->executor, [held] { held->timer.cancel(); });
    });
    if (id) {
      w->id.store(*id);
    } else {
      w->timer.cancel();
    }
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
}

}  // namespace kavro
