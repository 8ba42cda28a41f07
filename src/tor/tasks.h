// The onion service's background tasks once the daemon runs it: serving HTTP
// over the streams tor hands the relay, joining the Tor network, and watching
// whether the service can be reached. None of them reports to serve: what
// goes wrong shows in the log only.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/local/stream_protocol.hpp>

#include "base/cancel.h"
#include "http/http.h"
#include "runtime/asio.h"
#include "runtime/clock.h"
#include "tor/control.h"

namespace kavro::tor {

// Enables the network (unless `keep_network_disabled`, for tests that must
// never let tor join it) and follows tor's bootstrap: "joined the Tor network"
// once it is done; each failure tor reports is logged, at most one a pause,
// the pauses doubling from 1 s up to 60 s. Ends when joined, when the control
// connection ends, or when `stop` is cancelled.
Awaitable<void> bootstrap_tor(std::shared_ptr<ControlConnection> control, std::shared_ptr<Clock> clock,
                              bool keep_network_disabled, CancelToken stop = CancelToken());

// Follows the publication of the service's descriptor (`onion_address` with
// or without ".onion"), logs when `onion_url` is reachable, warns after 600 s
// of being unreachable, and logs when it is reachable again after a warning.
// A control connection the daemon ended is logged as the daemon's exit. Ends
// with the connection or when `stop` is cancelled.
Awaitable<void> watch_onion_status(std::shared_ptr<ControlConnection> control, std::string onion_url,
                                   std::string onion_address, std::shared_ptr<Clock> clock,
                                   CancelToken stop = CancelToken());

// Serves `router` on the unix socket tor connects each accepted stream to,
// until `shutdown` is cancelled and the last connection has ended.
Awaitable<void> onion_serving_task(asio::local::stream_protocol::acceptor listener,
                                   std::shared_ptr<const http::Router> router, CancelToken shutdown);

}  // namespace kavro::tor
