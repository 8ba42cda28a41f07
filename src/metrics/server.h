// The metrics listener's side: the "/metrics" route and the server task.
#pragma once

#include <memory>

#include "base/cancel.h"
#include "http/http.h"
#include "runtime/asio.h"

namespace kavro {

class Runtime;
class SearchPort;
class Store;

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// "/metrics" for GET (and so HEAD): the text rendered from scratch on the
// blocking pool for every scrape; 500 with an empty body when rendering
// fails, with an ERROR line. `search`: the search index, with search on.
http::Handler metrics_handler(Runtime& rt, std::shared_ptr<const Store> store,
                              std::shared_ptr<const SearchPort> search = nullptr);
std::shared_ptr<const http::Router> metrics_router(Runtime& rt, std::shared_ptr<const Store> store,
                                                   std::shared_ptr<const SearchPort> search = nullptr);

// Serves `router` on the metrics listener, with no graceful stop: until
// `stop` fires, which ends the accepting at once and closes the connections
// still open (a scrape is short and the stop is the process's end).
Awaitable<void> serve_metrics(asio::ip::tcp::acceptor listener, std::shared_ptr<const http::Router> router,
                              CancelToken stop);

}  // namespace kavro
