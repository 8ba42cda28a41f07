// The connection loop: registers the connection, serves its eight sources
// (shutdown, keep-alive, reading, live notices, flush requests, query results,
// OK answers, event results) until one ends it, then tears it down in order.
#pragma once

#include <memory>
#include <string>

#include "relay/ws/decode.h"
#include "relay/ws/outgoing.h"
#include "runtime/asio.h"

namespace kavro {

struct RelayState;
struct ConnectionIo;

// Returns once the connection is over; the caller then closes the socket.
Awaitable<void> run_connection_loop(std::shared_ptr<RelayState> relay, ConnectionIo& io, FrameReader& reader,
                                    std::shared_ptr<OutgoingQueue> outgoing, std::string addr);

}  // namespace kavro
