// The router, address texts and listeners; the server itself is server.cpp.
#include "http/http.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "http/ascii.h"
#include "http/log_target.h"
#include "log/log.h"
#include "runtime/async.h"

namespace kavro::http {

namespace {
}  // namespace

// The comparison is exact, so both sides must already be in lower case. The pointer leads into
// `headers` and is good only while that vector is unchanged.
const std::string* first_value(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (h.name == name) return &h.value;
  }
  return nullptr;
}

bool visible_ascii_or_tab(std::string_view v) {
  // Read as unsigned, bytes of 128 and above fail the upper bound instead of turning negative.
  for (unsigned char c : v) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower: "A" (0x41) becomes 0x61. No byte but a letter
  // lands in a to z this way.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool header_has_token(const Headers& headers, std::string_view name, std::string_view token) {
  for (const Header& h : headers) {
    if (h.name != name || !visible_ascii_or_tab(h.value)) continue;
    std::string_view rest = h.value;
    for (;;) {
      auto comma = rest.find(',');
      // On the last item comma is npos, and substr(0, npos) takes all that is left, so a value
      // without commas is one item.
      if (detail::equal_ignoring_case(trim_ows(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string_view Request::path() const {
  std::string_view t = target;
  // The absolute form ("http://host/path") names its path after the authority.
  auto scheme = t.find("://");
  if (!t.starts_with('/') && scheme != std::string_view::npos) {
    auto slash = t.find('/', scheme + 3);
    auto query = t.find('?', scheme + 3);
    if (slash == std::string_view::npos || (query != std::string_view::npos && query < slash)) return "/";
    t.remove_prefix(slash);
  }
  return t.substr(0, t.find('?'));
}

// ---- router ----

Router& Router::route(std::string path, std::string method, Handler handler) {
  // A second registration for the same path and method replaces the first.
  routes_[std::move(path)][std::move(method)] = std::move(handler);
  return *this;
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Layer layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

namespace {

Handler fixed_answer(Response answer) {
  // The answer is copied out on each call, so the handler can be run more than once.
  return [answer = std::move(answer)](Request) -> Awaitable<Response> { co_return answer; };
}

// HEAD through the GET handler: the same status and headers, the GET body's length.
Handler head_from_get(Handler get) {
  return [get = std::move(get)](Request request) -> Awaitable<Response> {
    Response r = co_await get(std::move(request));
    // The length must be taken before the body is cleared: a 120-byte GET body gives
    // "content-length: 120", where the server would otherwise count the emptied body and write 0.
    // A length set by the handler is kept.
    if (!first_value(r.headers, "content-length") && r.status >= 200 && r.status != 204 && r.status != 304)
      r.headers.push_back({"content-length", std::to_string(r.body.size())});
    r.body.clear();
    co_return r;
  };
}

}  // namespace

Awaitable<Response> Router::handle(Request request) const {
  Handler handler;
  auto path = routes_.find(request.path());
  // The fallback is for unknown paths only; a known path with an unlisted method goes on to the
  // 405 below.
  if (path == routes_.end() && fallback_) {
    handler = fallback_;
  } else if (path == routes_.end()) {
    Response missing;
    missing.status = 404;
    handler = fixed_answer(std::move(missing));
  } else {
    const auto& methods = path->second;
    auto m = methods.find(request.method);
    if (m != methods.end()) {
      handler = m->second;
    } else if (request.method == "HEAD" && methods.contains("GET")) {
      handler = head_from_get(methods.at("GET"));
    } else {
      std::string allow;
      // The map is sorted by method, so GET and POST routes give "GET, HEAD, POST". HEAD is added
      // after GET only when it isn't listed itself.
      for (const auto& [name, h] : methods) {
        if (!allow.empty()) allow += ", ";
        allow += name;
        if (name == "GET" && !methods.contains("HEAD")) allow += ", HEAD";
      }
      Response refused;
      refused.status = 405;
      refused.headers.push_back({"allow", std::move(allow)});
      handler = fixed_answer(std::move(refused));
    }
  }
  // Each layer wraps what the earlier ones built, so the layer added last sees the request first
  // and the answer last.
  for (const Layer& l : layers_) handler = l(std::move(handler));
  // The handler stays in this coroutine's frame until the answer is ready. The coroutine lambdas
  // above read their captures through it, so it must not be destroyed sooner.
  co_return co_await handler(std::move(request));
}

// ---- addresses ----

std::string ip_address_text(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_string();
  const auto v6 = address.to_v6();
  const auto b = v6.to_bytes();
  std::string out;
  if (v6.is_v4_mapped()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", b[12], b[13], b[14], b[15]);
  } else {
    uint16_t groups[8];
    // The address bytes are in network order, high byte first: 0x20 0x01 becomes group 0x2001.
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
    // The longest run of two or more zero groups (the first of equal ones) becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
      // "2001:db8::1:0:0:1". A single zero group stays "0".
      if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // The loop's own ++i steps over the last group of the run.
        i += best_len - 1;
        continue;
      }
      // After "::" no further colon is due, and the first group has none before it.
      if (!out.empty() && !out.ends_with(':')) out += ':';
      out += fmt::format("{:x}", groups[i]);
    }
  }
  if (v6.scope_id() != 0) out += fmt::format("%{}", v6.scope_id());
  return out;
}

std::string socket_address_text(const asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v4()) return fmt::format("{}:{}", ip_address_text(endpoint.address()), endpoint.port());
  // The brackets keep the port's colon apart from those of the address.
  return fmt::format("[{}]:{}", ip_address_text(endpoint.address()), endpoint.port());
}

void set_tcp_nodelay(asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) KLOG(Debug, kHttpLog, "couldn't set TCP_NODELAY: {}", Error::from_errno(ec.value()).message());
}

void set_tcp_nodelay(Stream& socket) {
  boost::system::error_code ec;
  // A generic stream can be TCP or a unix socket, so the family is read from the socket before a
  // TCP option is set on it.
  const int family = socket.local_endpoint(ec).protocol().family();
  if (ec) return;  // no longer connected: nothing to tune
  if (family != AF_INET && family != AF_INET6) return;
  int one = 1;
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    KLOG(Debug, kHttpLog, "couldn't set TCP_NODELAY: {}", Error::from_errno(errno).message());
}

// ---- listeners ----

namespace {

constexpr std::string_view kPrivilegeHint =
    ": ports below 1024 need root, or CAP_NET_BIND_SERVICE (AmbientCapabilities=CAP_NET_BIND_SERVICE under systemd)";

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned v = 0;
  // from_chars takes no sign or space for an unsigned value, and the check on end refuses trailing
  // text such as "80x". Five digits always fit, so 99999 parses and is then refused by the range
  // check.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "1.2.3.4:80" or "[::1]:80"; none for anything else (a host name).
std::optional<asio::ip::tcp::endpoint> literal_socket_address(std::string_view text) {
  boost::system::error_code ec;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    // For "[::1]:80" close is 4, so the address is the 3 characters from 1 and the port starts at
    // 6.
    auto ip = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (!port || ec) return std::nullopt;
    return asio::ip::tcp::endpoint(ip, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  // A host name fails to parse here, and the empty result sends bind_listener to the resolver.
  auto ip = asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (!port || ec) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, *port);
}

// The system resolver's addresses for "host:port", in its order.
Result<std::vector<asio::ip::tcp::endpoint>> resolve(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Error("invalid socket address");
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) return Error("invalid port value");
  std::string host = text.substr(0, colon);
  addrinfo hints{};
  // Without a socket type the resolver may list each address once per type. The family is left
  // open, so IPv4 and IPv6 both come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(*port).c_str(), &hints, &list);
  if (rc != 0) {
    // Only for EAI_SYSTEM is the cause in errno; the other codes have their text from
    // gai_strerror.
    if (rc == EAI_SYSTEM) return Error::from_errno(errno).context("failed to lookup address information");
    return Error(fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  }
  std::vector<asio::ip::tcp::endpoint> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    asio::ip::tcp::endpoint e;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(e);
  }
  // The endpoints hold copies of the addresses, so the list can go.
  freeaddrinfo(list);
  return out;
}

// A type of its own, so that the variant can tell an errno from a descriptor, both being int.
struct BindFailure {
  int errnum;
};

// A listening descriptor on `e`, or the errno of the step that failed.
std::variant<int, BindFailure> open_listener(const asio::ip::tcp::endpoint& e) {
  // Asynchronous accepts need a non-blocking descriptor, and close-on-exec keeps it out of
  // programs the process starts.
  int fd = ::socket(e.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return BindFailure{errno};
  int one = 1;
  // SO_REUSEADDR has to be set before bind to have effect; it lets a restarted server bind while
  // old connections linger in TIME_WAIT.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, e.data(), static_cast<socklen_t>(e.size())) != 0 || ::listen(fd, 128) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return BindFailure{err};
  }
  return fd;
}

}  // namespace

// Tries the endpoints in order and returns an acceptor for the first that can be listened on. An
// error reports the last endpoint's failure only.
Awaitable<Result<asio::ip::tcp::acceptor>> bind_listener(Runtime& rt, std::string address) {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::optional<Error> failure;
  if (auto literal = literal_socket_address(address)) {
    endpoints.push_back(*literal);
  } else {
    // (g++ 12 mishandles a lambda temporary inside a co_await expression.)
    auto lookup = [address] { return resolve(address); };
    auto resolved = co_await run_blocking(rt, std::move(lookup));
    if (!resolved) {
      failure.emplace("the resolver failed");
    } else if (!resolved->ok()) {
      failure.emplace(std::move(*resolved).error());
    } else {
      endpoints = std::move(*resolved).value();
      // An empty list would skip the loop below, so the failure is set here: the final co_return
      // dereferences it and needs one on each path that gets there.
      if (endpoints.empty()) failure.emplace("could not resolve to any address");
    }
  }
  bool permission = false;
  for (const auto& e : endpoints) {
    auto opened = open_listener(e);
    if (auto* fd = std::get_if<int>(&opened)) {
      boost::system::error_code ec;
      asio::ip::tcp::acceptor acceptor(io_context(rt));
      // On success the acceptor owns the descriptor; on failure it is still ours to close.
      acceptor.assign(e.protocol(), *fd, ec);
      if (!ec) co_return std::move(acceptor);
      ::close(*fd);
      failure.emplace(Error::from_errno(ec.value()));
      permission = false;
      continue;
    }
    int err = std::get<BindFailure>(opened).errnum;
    failure.emplace(Error::from_errno(err));
    // Overwritten on each failure so that the hint matches the error reported: EACCES on the first
    // address and EADDRINUSE on the last gives no hint.
    permission = err == EACCES || err == EPERM;
  }
  co_return Error(fmt::format("couldn't listen on {}{}", address, permission ? kPrivilegeHint : ""),
                  std::move(*failure));
}

Result<asio::local::stream_protocol::acceptor> bind_unix_listener(Runtime& rt, const std::string& path) {
  sockaddr_un addr{};
  // An equal length is refused too, since the terminating zero needs the last byte; the zeroed
  // addr supplies it.
  if (path.size() >= sizeof addr.sun_path) return Error(fmt::format("the socket path {} is too long", path));
  // An empty path would leave sun_path starting with a zero byte, which on Linux names an abstract
  // socket with no file.
  if (path.empty()) return Error("the socket path is empty");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  auto failed = [&path](int err) {
    return Error(fmt::format("couldn't listen on the socket {}", path), Error::from_errno(err));
  };
  // A socket file left by a process that is gone; anything else at the path
  // is not ours to remove, and the bind below reports it.
  struct stat st{};
  // lstat looks at the path itself, so a symbolic link to a socket is not removed. ENOENT from
  // unlink means the file has gone in the meantime, which is just as good.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    return failed(errno);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  // The file bind makes takes the socket's mode less the umask: 0600 from
  // the start, and chmod before listen makes it 0600 whatever the umask.
  if (::fchmod(fd, 0600) != 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // The path is not unlinked here: when bind fails, what is there was not made by this call.
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  // From here on the file is ours, so each later failure removes it along with the descriptor.
  // Nobody can connect before listen, so the mode is settled by then.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failed(err);
  }
  boost::system::error_code ec;
  asio::local::stream_protocol::acceptor acceptor(io_context(rt));
  acceptor.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    ::unlink(path.c_str());
    return failed(ec.value());
  }
  return acceptor;
}

}  // namespace kavro::http
