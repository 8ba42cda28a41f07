#include "serve/signals.h"

#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "base/thread_annotations.h"
#include "log/log.h"

namespace kavro {

namespace {

// One signal set for the process, never destroyed: destroying it would put
// back the default actions, and a second Ctrl-C would kill the relay in the
// middle of its stop. Made on the first caller's run time; a caller on
// another run time (a test's second one) gets a new set, the old one left
// alone, still holding its signals.
asio::signal_set& process_signals(const asio::any_io_executor& ex) {
  static Mutex mu;
  static asio::signal_set* set GUARDED_BY(mu) = nullptr;
  static asio::execution_context* owner GUARDED_BY(mu) = nullptr;
  MutexLock lock(mu);
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  if (set == nullptr || owner != &context) {
    set = new asio::signal_set(ex);
    owner = &context;
  }
  return *set;
}

}  // namespace

Awaitable<void> shutdown_signal(CancelToken shutdown) {
  asio::signal_set& signals = process_signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGTERM, ec);
  if (ec) {
    KLOG(Error, "kavro_relay", "a SIGTERM handler: {}", ec.message());
    co_return;
  }
  signals.add(SIGINT, ec);
  // Without a Ctrl-C handler there is nothing to wait for: stop as if it came.
  if (!ec) co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  KLOG(Info, "kavro_relay", "shutting down");
  shutdown.cancel();
}

}  // namespace kavro
