/*
 * Answers metrics scrapes over HTTP and runs the task that serves them. The router's handler
 * starts answer_scrape for each request; it sends the rendering to the blocking pool, awaits the
 * outcome as a value and turns it into a response. serve_metrics puts run_metrics_server on a
 * strand of its own, where the stop token is bridged to an asio cancellation signal that ends
 * http::serve.
 */
#include "metrics/server.h"

#include <exception>
#include <optional>
#include <string>

#include "log/log.h"
#include "metrics/exposition.h"
#include "runtime/async.h"

namespace kavro {

namespace {

constexpr const char* kTarget = "kavro_relay::metrics";

// What the blocking job gives back: the rendering, or what it threw.
struct Rendered {
  // Two layers: no value means the rendering threw, and panic says what; a Result holding an error
  // means render_metrics returned a failure.
  std::optional<Result<std::string>> text;
  std::string panic;
};

Awaitable<http::Response> answer_scrape(Runtime& rt, std::shared_ptr<const Store> store,
                                        std::shared_ptr<const SearchPort> search) {
  // The job copies both shared pointers, so the store and index stay alive on the pool even if
  // this coroutine's frame goes first.
  auto job = [store, search]() -> Rendered {
    try {
      return {render_metrics(*store, search.get()), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    } catch (...) {
      return {std::nullopt, "an exception of unknown type"};
    }
  };
  std::optional<Rendered> done = co_await run_blocking(rt, std::move(job));
  http::Response response;
  if (!done || !done->text) {
    KLOG(Error, kTarget, "rendering metrics panicked: {}", done ? done->panic : std::string("the task was dropped"));
    response.status = 500;
    co_return response;
  }
  if (!*done->text) {
    KLOG(Error, kTarget, "rendering metrics failed: {}", done->text->error().one_line());
    response.status = 500;
    co_return response;
  }
  response.headers.push_back({"content-type", kMetricsContentType});
  response.body = std::move(**done->text);
  co_return response;
}

Awaitable<void> run_metrics_server(asio::ip::tcp::acceptor listener, std::shared_ptr<const http::Router> router,
                                   CancelToken stop) {
  // On this strand: the stop's cancellation is emitted here, where the
  // server's task was spawned.
  auto strand = co_await asio::this_coro::executor;
  // Shared because the posted emit may run after this coroutine has returned and dropped its own
  // pointer.
  auto signal = std::make_shared<asio::cancellation_signal>();
  CancelCallback on_stop = stop.on_cancel([strand, signal] {
    asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  });
  // Nothing suspends between this check and the co_spawn, so an emit posted by a later stop waits
  // on the strand until the slot is bound.
  if (stop.is_cancelled()) co_return;
  http::ServeOptions options;  // no graceful stop, no TCP_NODELAY
  auto [thrown, status] = co_await asio::co_spawn(
      strand, http::serve(listener, std::move(router), std::move(options)),
      asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
  // Once the stop has fired, an ended serve is expected and not logged as a failure.
  if (stop.is_cancelled()) co_return;
  if (thrown) {
    KLOG(Error, kTarget, "serving metrics failed: the server threw");
  } else if (!status) {
    KLOG(Error, kTarget, "serving metrics failed: {}", status.error().one_line());
  }
}

}  // namespace

http::Handler metrics_handler(Runtime& rt, std::shared_ptr<const Store> store,
                              std::shared_ptr<const SearchPort> search) {
  return [&rt, store = std::move(store), search = std::move(search)](http::Request) {
    // Copies, not moves: the handler runs once for each request. rt is held by reference and has
    // to outlive the router.
    return answer_scrape(rt, store, search);
  };
}

std::shared_ptr<const http::Router> metrics_router(Runtime& rt, std::shared_ptr<const Store> store,
                                                   std::shared_ptr<const SearchPort> search) {
  auto router = std::make_shared<http::Router>();
  router->route("/metrics", "GET", metrics_handler(rt, std::move(store), std::move(search)));
  return router;
}

Awaitable<void> serve_metrics(asio::ip::tcp::acceptor listener, std::shared_ptr<const http::Router> router,
                              CancelToken stop) {
  // The cast is unchecked, so the listener must have been created on an io_context.
  auto& ctx = static_cast<asio::io_context&>(asio::query(listener.get_executor(), asio::execution::context));
  auto strand = asio::make_strand(ctx);
  co_await asio::co_spawn(strand, run_metrics_server(std::move(listener), std::move(router), std::move(stop)),
                          asio::use_awaitable);
}

}  // namespace kavro
