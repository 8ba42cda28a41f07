// Boost.Asio for the translation units that hold async code (a few add the
// parts only they use); every other header stays free of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace kavro {

namespace asio = boost::asio;

template <typename T = void>
using Awaitable = asio::awaitable<T>;

// The shared context: listeners, timers, the control socket, the plugin
// driver and other tasks. Threads of its own serve it, apart from the loops.
asio::io_context& io_context(Runtime& rt);

// A new strand on the shared context.
asio::any_io_executor make_strand(Runtime& rt);

// A new strand for a connection, on one of the workers' loops (each loop one
// context run by one thread), the next in turn: the connection's whole life
// runs on that thread. Given a context that is no run time's shared context,
// a strand on that context.
asio::any_io_executor connection_strand(asio::io_context& shared);
asio::any_io_executor connection_strand(Runtime& rt);

}  // namespace kavro
