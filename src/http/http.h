// The relay's HTTP/1.1 server: requests and answers as plain values, an
// exact-path router, listeners (TCP from address texts, unix sockets) and a
// server that serves a router on any stream listener until its
// graceful-shutdown token fires.
// Boost.Beast stays in http.cpp; async code includes runtime/asio.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "runtime/asio.h"

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace kavro::http {

// One header line; the name in lower case, the value as sent.
struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of `name` (lower case), none when the header is missing.
const std::string* first_value(const Headers& headers, std::string_view name);

// A header value of visible ASCII (32..126) and tabs only.
bool visible_ascii_or_tab(std::string_view value);
// The value without the spaces and tabs at both ends.
std::string_view trim_ows(std::string_view value);
// A character a header name (a token) may hold.
bool is_token_char(unsigned char c);

// Any value of `name` (every line counts) holds `token` as one of its
// comma-separated items, trimmed, ignoring ASCII letter case; values with a
// byte outside 32..126 other than tab are skipped.
bool header_has_token(const Headers& headers, std::string_view name, std::string_view token);

// The server's pre-parse of a request head, before Beast reads it, in place:
// `head` is the request line and every header line, each with its CRLF. Each
// Connection or Proxy-Connection line whose value (with any lines folded into
// it) is no token list gets a stand-in name of the same length: Beast would
// refuse the whole request for it, where it is only a line the upgrade check
// skips.
void rename_unparsable_connection_lines(char* head, size_t size);
// A header name as Beast read it from a pre-parsed head, as the request
// carries it: in lower case, a stand-in named again.
std::string request_header_name(std::string_view sent);

// Any connected stream socket: TCP, or unix-domain (a TLS connection's
// plaintext side, the onion service).
using Stream = asio::generic::stream_protocol::socket;

// What a connection taken over after a 101 answer yields: the socket, and
// every byte the server read past the request head.
struct TakenOver {
  Stream socket;
  std::string already_read;
};

// A connection a listener hands to the server, with its peer's address when
// it has one (none over a unix socket).
struct Accepted {
  Stream socket;
  std::optional<asio::ip::tcp::endpoint> peer;
};

// A source of connections for serve().
class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. An error only for a failure of the
  // listener itself, which ends serve; failures of single connections are
  // skipped here.
  virtual Awaitable<Result<Accepted>> accept() = 0;
  // Stops accepting: a pending accept() ends promptly (with an error serve
  // ignores once closing) and later ones fail at once. serve() calls it when
  // its graceful token fires, on the strand its accept() calls run on.
  virtual void close() = 0;
};

// Each accepted connection on a strand of its own; peer = its remote endpoint.
std::unique_ptr<Listener> tcp_listener(asio::ip::tcp::acceptor acceptor);
// Told of each accept that failed for one connection, instead of the
// "accept error" line; the listener goes on with the next.
using LostConnection = std::function<void(const Error&)>;
// Each accepted connection on a strand of its own; no peer.
std::unique_ptr<Listener> unix_listener(asio::local::stream_protocol::acceptor acceptor,
                                        LostConnection lost = nullptr);

// A listening unix socket at `path`, mode 0600 whatever the umask, a stale
// socket file replaced (any other file there is left alone and the bind fails).
Result<asio::local::stream_protocol::acceptor> bind_unix_listener(Runtime& rt, const std::string& path);

struct Request {
  std::string method;  // "GET", "HEAD", ... as sent
  std::string target;  // the request target as sent: path and query
  Headers headers;     // every line, in order
  // The connection's peer address (connection info); none when the server
  // that made the request has none to give.
  std::optional<asio::ip::tcp::endpoint> peer;
  // The request came over the onion service (set by an onion router's layer).
  bool over_tor = false;
  // The connection can be taken over after a 101 answer (an HTTP/1.1
  // connection of the server); whoever takes the answer's take_over clears it.
  bool upgradable = false;

  // The target without its query.
  std::string_view path() const;
};

struct Response {
  unsigned status = 200;
  Headers headers;  // written in this order
  std::string body;
  // Only with status 101: run once the answer has been written, with the
  // connection, which leaves the server. A connection that failed before
  // the answer was written never calls it.
  std::function<void(TakenOver)> take_over;
};

using Handler = std::function<Awaitable<Response>(Request)>;
// Wraps a handler (a route's or the fallback's) into another.
using Layer = std::function<Handler(Handler)>;

// Exact paths (the query is ignored, a trailing slash is another path), a
// handler per method; a GET route answers HEAD too, with the body dropped.
// Unknown paths get the fallback, else 404; unlisted methods 405 with `allow`.
class Router {
 public:
  Router& route(std::string path, std::string method, Handler handler);
  // Requests to a path no route names (any method) go to `handler`.
  Router& fallback(Handler handler);
  // Every route's handler, the fallback and the 404/405 answers pass through `layer`.
  Router& layer(Layer layer);
  Awaitable<Response> handle(Request request) const;

 private:
  std::map<std::string, std::map<std::string, Handler>, std::less<>> routes_;
  std::vector<Layer> layers_;
  Handler fallback_;
};

// How a server treats its connections.
struct ServeOptions {
  // TCP_NODELAY on every accepted TCP connection (the client listener's).
  bool nodelay = false;
  // Fires: stop accepting, close idle and head-reading connections at once,
  // let requests in progress finish, then return. None: serve until the task
  // is cancelled.
  std::optional<CancelToken> graceful;
  size_t max_head_bytes = 16 * 1024;
  std::chrono::milliseconds head_timeout{30000};  // from a request's first byte to its whole head
  std::chrono::milliseconds idle_timeout{60000};  // keep-alive: waiting for the next request
};

// Serves `router` on `listener`, each connection on a task of its own, until
// the graceful token fires (the listener is closed then) and the connections
// the server still holds have ended; a failure of the listener itself ends it
// with that error.
Awaitable<Status> serve(Listener& listener, std::shared_ptr<const Router> router, ServeOptions options);
// The same on a TCP acceptor the caller keeps (closed by a graceful stop).
Awaitable<Status> serve(asio::ip::tcp::acceptor& listener, std::shared_ptr<const Router> router,
                        ServeOptions options);

// A listening TCP socket for an address text ("127.0.0.1:13131", "[::]:80",
// "localhost:13131"), registered with the run time; errors name the address,
// with the privilege hint for a permission error.
Awaitable<Result<asio::ip::tcp::acceptor>> bind_listener(Runtime& rt, std::string address);

// Sets TCP_NODELAY; a refusal is logged at DEBUG only.
void set_tcp_nodelay(asio::ip::tcp::socket& socket);
// The same on a TCP stream; nothing for other families (unix sockets).
void set_tcp_nodelay(Stream& socket);

// "127.0.0.1:13131", "[::1]:13131".
std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint);

// An IP address's text: dotted IPv4; IPv6 in its shortest form (lower-case
// hex, the longest run of zero groups as "::"), an IPv4-mapped one as
// "::ffff:1.2.3.4", a scope id after "%".
std::string ip_address_text(const asio::ip::address& address);

}  // namespace kavro::http
