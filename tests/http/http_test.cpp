/*
 * Checks the HTTP code from the inside out: first the router, called directly with built requests,
 * then the address texts, the binding of TCP and unix listeners, and last the server over real
 * sockets. The router tests run each handler coroutine to its end with block_on, so no connection
 * is involved. The server tests share a fixture whose start binds a listener and spawns serve on
 * the run time, while the test thread plays the client. The two sides meet only in a cancel token,
 * a few atomics and a vector under a mutex. A test ends the server by cancelling the token and
 * then waits for the future that serve completes; the fixture does the same for tests that don't.
 */
#include "http/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/asio.h"
#include "support/block_on.h"
#include "support/http_client.h"
#include "support/node_script.h"
#include "support/process.h"
#include "support/python_script.h"
#include "support/scratch_dir.h"
#include "support/paths.h"
#include "support/sanitizers.h"

namespace kavro {
namespace {

using test::block_on;
using test::make_runtime;

using namespace std::chrono_literals;
using http::Request;
using http::Response;
using test::HttpClient;

// The listener, or the error's one-line form.
std::variant<asio::ip::tcp::acceptor, std::string> bind(Runtime& rt, std::string address) {
  // An acceptor has no default constructor, so the optional stands for "not bound yet". block_on
  // returns only when the coroutine is done, which is why the lambda may write to these locals by
  // reference.
  std::optional<asio::ip::tcp::acceptor> acceptor;
  std::string error;
  block_on(rt, [&]() -> Awaitable<int> {
    auto r = co_await http::bind_listener(rt, address);
    if (r) acceptor.emplace(std::move(r).value());
    else error = r.error().one_line();
    co_return 0;
  });
  // Exactly one of the two locals was filled. The acceptor can't be copied, so it is moved into
  // the variant's first alternative; otherwise the text becomes the second, which tests read with
  // std::get<1>.
  if (acceptor) return std::move(*acceptor);
  return error;
}

// Sets only what the router tests choose by, the method and the target; the peer, the headers and
// the flags keep their defaults, as no connection stands behind these requests.
Request request(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  return r;
}

// The captures are copied into each response, not moved, because one handler answers many
// requests. The coroutine reads them through the closure, so the stored handler has to live until
// the coroutine has finished.
http::Handler answer(std::string body, http::Headers headers = {}) {
  return [body = std::move(body), headers = std::move(headers)](Request) -> Awaitable<Response> {
    Response r;
    r.headers = headers;
    r.body = body;
    co_return r;
  };
}

// ---- the router ----

std::shared_ptr<http::Router> table_router() {
  // The methods differ from path to path on purpose: "/" has GET and OPTIONS, "/stats" only GET
  // and "/form" only POST. That gives the 405 tests three different allow lists. The two headers
  // of "/" let the HEAD and layer tests see that existing headers survive in their order.
  auto r = std::make_shared<http::Router>();
  r->route("/", "GET", answer("root", {{"content-type", "text/plain"}, {"x-order", "second"}}))
      .route("/", "OPTIONS", answer(""))
      .route("/stats", "GET", answer("stats"))
      .route("/form", "POST", answer("posted"));
  return r;
}

TEST(Router, AnswersByExactPathAndMethodWith404And405) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
    std::string allow;  // "-": no allow header
  };
  const Case cases[] = {
      {"GET", "/", 200, "root", "-"},
      {"GET", "/?accept=x", 200, "root", "-"},
      {"GET", "/stats?a=1&b", 200, "stats", "-"},
      {"GET", "http://relay.example/stats?x", 200, "stats", "-"},
      {"GET", "http://relay.example", 200, "root", "-"},
      {"OPTIONS", "/", 200, "", "-"},
      {"GET", "/stats/", 404, "", "-"},
      {"GET", "/Stats", 404, "", "-"},
      {"GET", "/nope", 404, "", "-"},
      {"OPTIONS", "*", 404, "", "-"},
      {"POST", "/", 405, "", "GET, HEAD, OPTIONS"},
      {"get", "/", 405, "", "GET, HEAD, OPTIONS"},
      {"DELETE", "/stats", 405, "", "GET, HEAD"},
      {"GET", "/form", 405, "", "POST"},
      {"HEAD", "/form", 405, "", "POST"},
      {"POST", "/form", 200, "posted", "-"},
  };
  auto rt = make_runtime();
  auto router = table_router();
  for (const auto& k : cases) {
    Response r = block_on(*rt, router->handle(request(k.method, k.target)));
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.body, k.body) << k.method << " " << k.target;
    const std::string* allow = http::first_value(r.headers, "allow");
    // The dash stands for a missing header, so that an allow header present but empty would still
    // fail the comparison.
    EXPECT_EQ(allow ? *allow : "-", k.allow) << k.method << " " << k.target;
  }
}

TEST(Router, HeadIsTheGetAnswerWithoutItsBodyButWithItsLength) {
  auto rt = make_runtime();
  // Filled by the handler through a reference. Each block_on below finishes its request before the
  // next one begins, so the order of the entries is the order of the calls.
  std::vector<std::string> seen;
  auto router = std::make_shared<http::Router>();
  router->route("/", "GET", [&seen](Request r) -> Awaitable<Response> {
    seen.push_back(r.method);
    Response out;
    out.status = 203;
    out.headers = {{"content-type", "text/html"}, {"x-a", "1"}};
    out.body = "twelve bytes";
    co_return out;
  });
  Response get = block_on(*rt, router->handle(request("GET", "/")));
  Response head = block_on(*rt, router->handle(request("HEAD", "/")));
  EXPECT_EQ(head.status, 203u);
  EXPECT_EQ(head.body, "");
  // The GET answer has no content-length at this level, since its body is still there to be
  // measured. Taking the body away for HEAD would lose that number, so the router appends it:
  // "twelve bytes" is 12 bytes long. The loop compares by position, so the handler's headers must
  // come first and unchanged.
  http::Headers expected = get.headers;
  expected.push_back({"content-length", "12"});
  ASSERT_EQ(head.headers.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(head.headers[i].name, expected[i].name);
    EXPECT_EQ(head.headers[i].value, expected[i].value);
  }
  // The handler sees the method as sent: a HEAD is never taken for a GET.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET", "HEAD"}));
}

TEST(Router, LayersWrapEveryRouteAndTheRefusalsTheLastOutermost) {
  auto rt = make_runtime();
  auto router = table_router();
  std::vector<std::string> order;
  // Three nested functions: the outermost takes a name and makes a layer, the layer takes the
  // handler inside it and returns the wrapping handler. The name is recorded on the way in and the
  // header added on the way out, so one request leaves "outer, inner" in order but "inner, outer"
  // in the x-layer headers.
  auto tagging = [&order](std::string name) -> http::Layer {
    return [&order, name](http::Handler inner) -> http::Handler {
      return [&order, name, inner = std::move(inner)](Request r) -> Awaitable<Response> {
        order.push_back(name);
        // Changed before the inner handler runs, so the /tor route can show that a layer's edits
        // to the request reach the handler and not only other layers.
        r.over_tor = true;
        Response out = co_await inner(std::move(r));
        out.headers.push_back({"x-layer", name});
        co_return out;
      };
    };
  };
  bool saw_over_tor = false;
  router->route("/tor", "GET", [&saw_over_tor](Request r) -> Awaitable<Response> {
    saw_over_tor = r.over_tor;
    co_return Response{};
  });
  // The layer added last wraps those added before it and so sees the request first and the
  // response last.
  router->layer(tagging("inner")).layer(tagging("outer"));
  for (auto [method, target, status] : {std::tuple{"GET", "/", 200u}, {"HEAD", "/", 200u}, {"GET", "/nope", 404u},
                                        {"PUT", "/stats", 405u}, {"GET", "/tor", 200u}}) {
    order.clear();
    Response r = block_on(*rt, router->handle(request(method, target)));
    EXPECT_EQ(r.status, status) << method << " " << target;
    EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"})) << method << " " << target;
    // Guards the index two from the end: with fewer headers the unsigned subtraction would wrap
    // around.
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[r.headers.size() - 2].value, "inner");
    EXPECT_EQ(r.headers.back().value, "outer");
  }
  EXPECT_TRUE(saw_over_tor);
}

TEST(Router, TheFallbackTakesUnroutedPathsOfEveryMethodThroughTheLayers) {
  auto rt = make_runtime();
  auto router = table_router();
  // Status 203 is given by no route of the table and by no refusal, so it proves that the fallback
  // answered. The body echoes the method and the whole target, query included, to show that the
  // request arrives unaltered.
  router->fallback([](Request r) -> Awaitable<Response> {
    Response out;
    out.status = 203;
    out.body = r.method + " " + r.target;
    co_return out;
  });
  router->layer([](http::Handler inner) -> http::Handler {
    return [inner = std::move(inner)](Request r) -> Awaitable<Response> {
      Response out = co_await inner(std::move(r));
      out.headers.push_back({"x-layer", "on"});
      co_return out;
    };
  });
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  // The fallback is chosen by path alone: PUT on "/stats" stays a 405 because the path is known.
  // HEAD on an unrouted path keeps its body here, unlike HEAD on a GET route, since the fallback's
  // response is passed on as it is.
  const Case cases[] = {
      {"GET", "/nope", 203, "GET /nope"},
      {"HEAD", "/nope", 203, "HEAD /nope"},
      {"POST", "/stats/", 203, "POST /stats/"},
      {"DELETE", "/a/b?c=d", 203, "DELETE /a/b?c=d"},
      {"BREW", "*", 203, "BREW *"},
      // Known paths keep their routes and their 405.
      {"GET", "/stats", 200, "stats"},
      {"PUT", "/stats", 405, ""},
  };
  for (const auto& k : cases) {
    Response r = block_on(*rt, router->handle(request(k.method, k.target)));
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.body, k.body) << k.method << " " << k.target;
    const std::string* layer = http::first_value(r.headers, "x-layer");
    EXPECT_TRUE(layer && *layer == "on") << k.method << " " << k.target;
  }
}

// ---- address texts ----

TEST(AddressText, SocketAddressesBracketIpv6AndKeepTheShortestForm) {
  struct Case {
    std::string ip;
    uint16_t port;
    std::string text;
  };
  // The longest run of zero groups becomes "::", and a single zero group is written out. In
  // 2001:db8:0:0:1:0:0:1 both runs have two groups, so the first is shortened; in
  // 2001:0:0:1:0:0:0:1 the second has three against two and wins. Brackets keep the port's colon
  // apart from the address's own.
  const Case cases[] = {
      {"1.2.3.4", 80, "1.2.3.4:80"},
      {"127.0.0.1", 13131, "127.0.0.1:13131"},
      {"0.0.0.0", 0, "0.0.0.0:0"},
      {"::1", 80, "[::1]:80"},
      {"::", 443, "[::]:443"},
      {"2001:db8:0:0:0:0:0:1", 1, "[2001:db8::1]:1"},
      {"2001:DB8:0:1:1:1:1:1", 2, "[2001:db8:0:1:1:1:1:1]:2"},     // one zero group stays
      {"2001:db8:0:0:1:0:0:1", 3, "[2001:db8::1:0:0:1]:3"},        // of equal runs the first
      {"2001:0:0:1:0:0:0:1", 4, "[2001:0:0:1::1]:4"},              // the longest run
      {"::ffff:192.0.2.1", 5, "[::ffff:192.0.2.1]:5"},             // mapped: dotted
      {"::1.2.3.4", 6, "[::102:304]:6"},                           // compatible: hex
      {"fe80::1:0:0", 7, "[fe80::1:0:0]:7"},
  };
  for (const auto& k : cases) {
    asio::ip::tcp::endpoint e(asio::ip::make_address(k.ip), k.port);
    EXPECT_EQ(http::socket_address_text(e), k.text) << k.ip;
  }
  auto scoped = asio::ip::make_address_v6("fe80::1");
  // The expected text carries the scope's number and no interface name, so the test doesn't depend
  // on which interfaces the machine has.
  scoped.scope_id(3);
  EXPECT_EQ(http::ip_address_text(scoped), "fe80::1%3");
}

TEST(AddressText, Ipv6TextsAreTheCompressedFormsPythonGives) {
  // Addresses dense in zero groups, so that runs of every length and place occur.
  std::mt19937_64 rng(5952);
  // Entry i here, line i of the text handed to the script and line i of its output belong
  // together, and the comparison relies on that. The generator has a fixed seed and a sequence
  // laid down by the C++ standard, so a failing address comes up again in the next run.
  std::vector<asio::ip::address_v6> addresses;
  std::string hex;
  for (int i = 0; i < 400; ++i) {
    asio::ip::address_v6::bytes_type b{};
    for (int g = 0; g < 8; ++g) {
      // The bytes start out as zero, so skipping a group leaves it zero. About half of all groups
      // stay that way, which makes neighbouring zero groups common.
      if (rng() % 2 == 0) continue;
      // About a third of the remaining values are below 16, to cover groups with leading zeros to
      // drop; one of them can still be 0 and lengthen a run. The value is stored high byte first:
      // 0x0db8 becomes 0x0d and then 0xb8.
      uint16_t v = static_cast<uint16_t>(rng() % 3 == 0 ? rng() % 16 : rng());
      b[2 * g] = static_cast<uint8_t>(v >> 8);
      b[2 * g + 1] = static_cast<uint8_t>(v);
    }
    asio::ip::address_v6 a(b);
    // Skipped before either list grows, or every later line would be compared with the wrong
    // address.
    if (a.is_v4_mapped()) continue;  // written dotted on purpose; the reference writes hex
    addresses.push_back(a);
    for (uint8_t x : b) hex += fmt::format("{:02x}", x);
    hex += '\n';
  }
  test::TempDir dir;
  std::string path = dir.write("addresses.txt", hex);
  auto run = test::run_python_script("ipaddress", "ipv6_texts.py", path);
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0);
  std::istringstream lines(run.out);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    // Stops at output with more lines than there are addresses, before the index runs past the
    // end. Output with too few lines is caught by the count after the loop.
    ASSERT_LT(i, addresses.size());
    EXPECT_EQ(http::ip_address_text(addresses[i]), line) << addresses[i].to_string();
    ++i;
  }
  EXPECT_EQ(i, addresses.size());
}

// ---- listeners ----

constexpr std::string_view kGetRoot = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

constexpr std::string_view kHint =
    ": ports below 1024 need root, or CAP_NET_BIND_SERVICE (AmbientCapabilities=CAP_NET_BIND_SERVICE under systemd)";

TEST(BindListener, PortZeroBindsAnEphemeralPortForLiteralsAndNames) {
  auto rt = make_runtime();
  for (std::string address : {"127.0.0.1:0", "[::1]:0", "localhost:0", "0.0.0.0:0"}) {
    auto bound = bind(*rt, address);
    // The error text is streamed only when the assertion fails. With a bound listener std::get<1>
    // would throw, as the variant then holds the acceptor.
    ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::acceptor>(bound)) << address << ": " << std::get<1>(bound);
    auto& a = std::get<asio::ip::tcp::acceptor>(bound);
    EXPECT_NE(a.local_endpoint().port(), 0) << address;
    // With this option a restarted server can bind its port again while old connections still
    // linger in TIME_WAIT. It is read back from the socket, which shows that it was really set.
    asio::socket_base::reuse_address reuse;
    a.get_option(reuse);
    EXPECT_TRUE(reuse.value()) << address;
    // Registered with the run time and listening: a client gets through.
    EXPECT_TRUE(HttpClient::connect(a.local_endpoint().port(), a.local_endpoint().address().is_v6() ? "::1" : "127.0.0.1"))
        << address;
  }
}

TEST(BindListener, FailuresNameTheAddressAndTheirCauseWithoutTheHint) {
  auto rt = make_runtime();
  // Has to stay alive until the loop is done: it holds the port that the first case tries to bind
  // a second time.
  auto first = bind(*rt, "127.0.0.1:0");
  ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::acceptor>(first));
  const std::string taken = fmt::format("127.0.0.1:{}", std::get<0>(first).local_endpoint().port());
  struct Case {
    std::string address;
    std::string error;  // a prefix of the one-line form
  };
  // The cases fail at different steps: the bind itself, the name lookup, and the parsing of the
  // text. Names under .invalid are reserved never to resolve; the resolver's own words vary
  // between systems, so that case ends before them and the comparison is by prefix. 99999 is above
  // 65535, the largest port, and "localhost" alone has no port at all.
  const Case cases[] = {
      {taken, "couldn't listen on " + taken + ": Address already in use (os error 98)"},
      {"no-such-host.invalid:13131", "couldn't listen on no-such-host.invalid:13131: failed to lookup address information: "},
      {"localhost:99999", "couldn't listen on localhost:99999: invalid port value"},
      {"localhost", "couldn't listen on localhost: invalid socket address"},
      {"127.0.0.1:port", "couldn't listen on 127.0.0.1:port: invalid port value"},
  };
  for (const auto& k : cases) {
    auto bound = bind(*rt, k.address);
    ASSERT_TRUE(std::holds_alternative<std::string>(bound)) << k.address;
    const std::string& e = std::get<std::string>(bound);
    EXPECT_TRUE(e.starts_with(k.error)) << e;
    EXPECT_EQ(e.find(kHint), std::string::npos) << e;
  }
}

TEST(BindListener, APermissionErrorCarriesThePrivilegeHint) {
  // Port 80 as an unprivileged user: the probe program under setpriv when the
  // tests run as root, else the probe itself.
  std::vector<std::string> argv;
  // Root may bind port 80, so the error would never come up. A system without setpriv skips the
  // test, except in CI, where a silent skip would hide that it no longer runs.
  if (::geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
      if (test::on_ci()) FAIL() << "setpriv (util-linux) is not installed";
      GTEST_SKIP() << "setpriv (util-linux) is not installed";
    }
    // Going from uid 0 to another uid drops the capabilities that go with root,
    // CAP_NET_BIND_SERVICE among them. The probe's own arguments are appended behind these, so the
    // command line ends the same way for root and for any other user.
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  argv.push_back(test::beside_executable(KAVRO_BIND_PROBE));
  argv.push_back("bind");
  argv.push_back("127.0.0.1:80");
  test::Command c;
  c.argv = argv;
  auto out = test::run(c);
  // The probe returns 1 for a failed bind and 2 for wrong usage or a run time that couldn't be
  // built, so this also tells that the bind was reached.
  EXPECT_EQ(out.status, 1) << out.out << out.err;
  EXPECT_EQ(out.out, "couldn't listen on 127.0.0.1:80" + std::string(kHint) + ": Permission denied (os error 13)\n")
      << out.err;
}

TEST(SetTcpNodelay, AStreamGetsTheOptionOverTcpAndNothingHappensOverAUnixSocket) {
  auto rt = make_runtime();
  auto bound = bind(*rt, "127.0.0.1:0");
  ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::acceptor>(bound));
  auto& acceptor = std::get<0>(bound);
  asio::ip::tcp::socket client(io_context(*rt));
  // Both calls block on this one thread without a deadlock: the kernel completes the connection
  // into the listener's backlog, and accept then finds it waiting.
  client.connect(acceptor.local_endpoint());
  http::Stream tcp_stream(acceptor.accept());
  http::set_tcp_nodelay(tcp_stream);
  int flag = 0;
  socklen_t len = sizeof flag;
  ASSERT_EQ(::getsockopt(tcp_stream.native_handle(), IPPROTO_TCP, TCP_NODELAY, &flag, &len), 0);
  EXPECT_NE(flag, 0);

  asio::local::stream_protocol::socket a(io_context(*rt)), b(io_context(*rt));
  asio::local::connect_pair(a, b);
  http::Stream unix_stream(std::move(a));
  http::set_tcp_nodelay(unix_stream);  // no option to set, no failure
  EXPECT_TRUE(unix_stream.is_open());
  http::Stream closed(io_context(*rt));
  http::set_tcp_nodelay(closed);  // a socket that isn't open is left as it is
}

// Connecting to the unix socket at `path` succeeds (the listener's backlog takes it).
bool unix_connects(const std::string& path) {
  // The client is dropped at once, so the connection closes again; only whether it could be made
  // counts.
  return HttpClient::connect_unix(path) != nullptr;
}

TEST(BindUnixListener, TheSocketIsMode0600WhateverTheUmask) {
  auto rt = make_runtime();
  ScratchDir dir;
  // Linux creates a socket file with 0777 less the umask: 0755 for 022, 0777 for 0 and 0700 for
  // 077. None of these is 0600, so each case passes only if the mode is set by the function
  // itself.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    const std::string path = (dir.path() / fmt::format("umask-{:o}.sock", mask)).string();
    // The umask belongs to the whole process. It is put back before the first assertion, because a
    // failing one leaves the test at once and later tests would create their files under the wrong
    // mask.
    const mode_t old = ::umask(mask);
    auto bound = http::bind_unix_listener(*rt, path);
    ::umask(old);
    ASSERT_TRUE(bound) << bound.error().one_line();
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mask keeps the permission bits together with the setuid, setgid and sticky bits, and
    // leaves out the file type, which is checked just above.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_TRUE(unix_connects(path));
  }
}

TEST(BindUnixListener, AStaleSocketIsReplacedAndAnyOtherFileLeftAlone) {
  auto rt = make_runtime();
  ScratchDir dir;
  const std::string path = (dir.path() / "relay.sock").string();
  {
    // The inner block ends this listener's life before the second bind. Closing a unix socket
    // doesn't remove its file, which is how a stale one comes about.
    auto first = http::bind_unix_listener(*rt, path);
    ASSERT_TRUE(first) << first.error().one_line();
  }
  // The first listener is gone and its file stays behind: nobody answers there.
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(unix_connects(path));
  // A plain bind fails on any existing path, so success here means the dead socket's file was
  // taken away first.
  auto second = http::bind_unix_listener(*rt, path);
  ASSERT_TRUE(second) << second.error().one_line();
  EXPECT_TRUE(unix_connects(path));

  const std::string file = (dir.path() / "notes.txt").string();
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before the bind is tried.
  std::ofstream(file) << "keep me";
  auto refused = http::bind_unix_listener(*rt, file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "couldn't listen on the socket " + file + ": Address already in use (os error 98)");
  std::ifstream in(file);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "keep me");
}

TEST(BindUnixListener, APathLongerThanTheAddressHoldsIsRefusedNamingIt) {
  auto rt = make_runtime();
  ScratchDir dir;
  const std::string base = dir.path().string() + "/";
  // Keeps the unsigned subtraction below from wrapping and leaves at least 8 characters for the
  // file name. A base of 30 bytes, for example, is filled up with 77 letters.
  ASSERT_LT(base.size(), 100u);
  // 107 bytes and the terminating zero fill sun_path exactly.
  const std::string longest = base + std::string(107 - base.size(), 'a');
  auto fits = http::bind_unix_listener(*rt, longest);
  ASSERT_TRUE(fits) << fits.error().one_line();
  EXPECT_TRUE(unix_connects(longest));
  // At 108 bytes there is no room left for the terminating zero. The error has to name the path in
  // full, not a cut form that would be another file's name.
  const std::string too_long = longest + "b";
  auto refused = http::bind_unix_listener(*rt, too_long);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().one_line(), "the socket path " + too_long + " is too long");
  EXPECT_FALSE(std::filesystem::exists(too_long));
}

TEST(AcceptLoop, AnAcceptErrorIsLoggedAndAcceptingResumesAfterAPause) {
#ifdef KAVRO_TEST_ASAN
  // UBSan's vptr check in the probe opens a pipe to probe memory, which it
  // can't while the probe holds every descriptor. The default build runs this test.
  GTEST_SKIP() << "the sanitizer build's checks need descriptors this test takes away";
#endif
  // The probe serves with every descriptor taken until told to free them.
  test::Command c;
  // NO_COLOR keeps colour codes out of the log, where they could split the line that the test
  // searches for.
  c.argv = {test::beside_executable(KAVRO_BIND_PROBE), "emfile"};
  c.env = {{"NO_COLOR", "1"}};
  auto probe = test::Child::start(c);
  // The probe prints its port only after it has used up its descriptors, so from here on the
  // server's accept is bound to fail.
  ASSERT_TRUE(probe.wait_for_out("\n")) << probe.err_so_far();
  const std::string out = probe.out_so_far();
  ASSERT_TRUE(out.starts_with("port ")) << out;
  // Skips the five characters of "port "; stoi then stops at the newline, so "port 40123" and a
  // line end give 40123.
  const uint16_t port = static_cast<uint16_t>(std::stoi(out.substr(5)));
  auto client = HttpClient::connect(port);
  ASSERT_TRUE(client);  // the kernel takes it; the server can't
  // The bytes wait in the kernel's buffer for this connection until the server manages to accept
  // it.
  ASSERT_TRUE(client->send(kGetRoot));
  EXPECT_TRUE(probe.wait_for_out("ERROR kavro_relay: accept error: Too many open files (os error 24)"))
      << probe.out_so_far();
  // The signal is blocked in the probe's threads and picked up by sigwait, so it stays pending and
  // isn't lost if it arrives before the probe waits for it. The answer must then come on the
  // connection made during the shortage, without a new attempt by the client.
  probe.kill(SIGUSR1);
  auto a = client->read_answer();
  ASSERT_TRUE(a) << probe.out_so_far();
  EXPECT_EQ(a->body, "served");
  // After SIGUSR1 the probe goes on serving without end, so it has to be killed before it can be
  // waited for.
  probe.kill(SIGKILL);
  probe.wait();
}

// ---- the server ----

// A server on 127.0.0.1 with a small route table, served until the test's
// graceful token fires.
class ServeTest : public ::testing::Test {
 public:
  // How the server gets its connections.
  // `given`: the test has set any_listener_.
  enum class Kind { tcp_acceptor, tcp_listener, unix_listener, given };

 protected:
  void SetUp() override { rt_ = make_runtime(); }
  // The order matters. Releasing the slow handlers comes first, because a graceful stop waits for
  // requests in progress. served_ is no longer valid when a test has already taken its result, or
  // never was when start wasn't called. Sockets and listeners belong to the run time's io_context,
  // so they are destroyed after the shutdown but before rt_ itself.
  void TearDown() override {
    release_ = true;
    if (served_.valid()) {
      token_.cancel();
      if (served_.wait_for(20s) != std::future_status::ready) ADD_FAILURE() << "serve didn't return";
    }
    rt_->shutdown();
    {
      std::lock_guard lock(mu_);
      taken_.clear();
    }
    listener_.reset();
    any_listener_.reset();
    rt_.reset();
  }

  // The fixture's token replaces whatever graceful token the options came with, so that TearDown
  // can always stop this server. A failed ASSERT in here leaves only this function, not the test
  // that called it.
  void start(http::ServeOptions options = {}, std::string address = "127.0.0.1:0", Kind kind = Kind::tcp_acceptor) {
    options.graceful = token_;
    auto router = std::make_shared<http::Router>();
    router->route("/", "GET", answer("hello", {{"content-type", "text/plain"}, {"x-kind", "page"}}))
        .route("/", "OPTIONS", answer("", {{"access-control-allow-origin", "*"}}))
        .route("/peer", "GET", [](Request r) -> Awaitable<Response> {
          Response out;
          out.body = r.peer ? http::socket_address_text(*r.peer) : "none";
          out.body += r.upgradable ? " upgradable" : " not upgradable";
          co_return out;
        })
        .route("/slow", "GET", [this](Request) -> Awaitable<Response> {
          // Tells the test thread that the handler is running, so that it can cancel knowing a
          // request is in progress.
          ++in_progress_;
          asio::steady_timer t(co_await asio::this_coro::executor);
          // Waits in short timer steps, which gives the thread back to the run time between two
          // looks at the flag. A blocking wait would hold up the other connections.
          while (!release_) {
            t.expires_after(5ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          Response out;
          out.body = "slow";
          co_return out;
        })
        .route("/upgrade", "GET", [this](Request) -> Awaitable<Response> {
          Response out;
          out.status = 101;
          out.headers = {{"connection", "upgrade"}, {"upgrade", "x-test"}};
          // Runs on the run time's side while the test thread looks into the same vector, hence
          // the lock. Keeping the socket in the fixture leaves the connection open after the
          // server has let go of it.
          out.take_over = [this](http::TakenOver t) {
            std::lock_guard lock(mu_);
            taken_.push_back(std::move(t));
          };
          co_return out;
        })
        .route("/throws", "GET", [](Request) -> Awaitable<Response> {
          throw std::runtime_error("broken handler");
          // Never reached, but it makes the lambda a coroutine. The exception then comes out where
          // the server awaits the handler, not from the call that creates the coroutine.
          co_return Response{};
        });
    kind_ = kind;
    if (kind == Kind::given) {
      ASSERT_TRUE(any_listener_);
    } else if (kind == Kind::unix_listener) {
      auto bound = http::bind_unix_listener(*rt_, unix_path_);
      ASSERT_TRUE(bound) << bound.error().one_line();
      any_listener_ = http::unix_listener(std::move(bound).value());
    } else {
      auto bound = bind(*rt_, address);
      ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::acceptor>(bound));
      listener_.emplace(std::move(std::get<0>(bound)));
      // Read before the move below, after which this acceptor has no endpoint to ask for.
      port_ = listener_->local_endpoint().port();
      if (kind == Kind::tcp_listener) any_listener_ = http::tcp_listener(std::move(*listener_));
    }
    // Covers the three kinds that serve through the Listener interface; a plain acceptor goes to
    // the other overload. Either way serve works on an object that the fixture owns, so it must
    // not be reset before served_ is ready.
    if (any_listener_) {
      served_ = asio::co_spawn(io_context(*rt_), http::serve(*any_listener_, std::move(router), std::move(options)),
                               asio::use_future);
    } else {
      served_ = asio::co_spawn(io_context(*rt_), http::serve(*listener_, std::move(router), std::move(options)),
                               asio::use_future);
    }
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // A connection to the listener in use; none (and a failure) when it can't.
  std::unique_ptr<HttpClient> try_client() {
    // Reports no failure of its own, so a test can call it over and over until a closed listener
    // refuses; client() is the one that expects a connection.
    return kind_ == Kind::unix_listener ? HttpClient::connect_unix(unix_path_) : HttpClient::connect(port_);
  }
  std::unique_ptr<HttpClient> client() {
    auto c = try_client();
    EXPECT_TRUE(c);
    return c;
  }

  std::unique_ptr<Runtime> rt_;
  CancelToken token_;
  std::optional<asio::ip::tcp::acceptor> listener_;
  ScratchDir dir_;
  // Built from dir_, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string unix_path_ = (dir_.path() / "http.sock").string();
  std::unique_ptr<http::Listener> any_listener_;
  Kind kind_ = Kind::tcp_acceptor;
  std::future<Status> served_;
  uint16_t port_ = 0;
  // This flag and the counter below are shared between the test thread and the handlers on the run
  // time, without the mutex, and so are atomic. The mutex guards only taken_.
  std::atomic<bool> release_{false};
  std::atomic<int> in_progress_{0};
  std::mutex mu_;
  std::vector<http::TakenOver> taken_;
};


TEST_F(ServeTest, RequestsOnOneConnectionAreAnsweredInOrderWithTheirFraming) {
  http::ServeOptions o;
  o.max_head_bytes = 1024;
  start(o);
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<unsigned> statuses;
    std::string last_connection;  // the connection header of the last answer
  };
  // Every case gets its own connection. The head limit is 1024 bytes, so a header of 2000 letters
  // is refused, even when the end of the head never arrives. The 413 case sends no body at all, so
  // the refusal must come from the announced length. After errors in the framing the next
  // request's start is unknown, which is why those answers close the connection.
  const Case cases[] = {
      {"pipelined", "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET /nope HTTP/1.1\r\nHost: x\r\n\r\n", {200, 404}, ""},
      {"a body is read and dropped",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcdeGET / HTTP/1.1\r\nHost: x\r\n\r\n", {405, 200}, ""},
      {"a chunked body too",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       {405, 200}, ""},
      {"HTTP/1.0 with keep-alive stays", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {200}, "keep-alive"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", {200}, "close"},
      {"connection: close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", {200}, "close"},
      // A connection line that is no token list is skipped, not refused,
      // also when a folded line after it makes it one.
      {"a connection line that is no token list", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close;\r\n\r\n",
       {200}, ""},
      {"a folded one", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n ; x\r\n\r\n", {200}, ""},
      {"a head over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", {431},
       "close"},
      {"a head over the limit before its end", "GET / HTTP/1.1\r\nX-Big: " + std::string(2000, 'a'), {431}, "close"},
      {"not HTTP", "HELLO THERE\r\n\r\n", {400}, "close"},
      {"HTTP/2's preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {400}, "close"},
      {"a body over the limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n", {413}, "close"},
      {"a failing handler", "GET /throws HTTP/1.1\r\nHost: x\r\n\r\n", {500}, "close"},
  };
  for (const auto& k : cases) {
    auto c = client();
    ASSERT_TRUE(c->send(k.bytes)) << k.name;
    for (size_t i = 0; i < k.statuses.size(); ++i) {
      auto a = c->read_answer();
      ASSERT_TRUE(a) << k.name << ": " << c->pending();
      EXPECT_EQ(a->status, k.statuses[i]) << k.name;
      EXPECT_TRUE(a->has("date")) << k.name;
      // Only the last answer may carry the case's connection value. For the pipelined pair, answer
      // 0 is checked against the empty text and answer 1 against last_connection.
      EXPECT_EQ(a->header("connection"), i + 1 == k.statuses.size() ? k.last_connection : "") << k.name;
    }
    // A connection that wasn't announced as closing must still serve one more request. This also
    // proves that a dropped body was consumed exactly: a byte too many or too few would spoil the
    // next request line.
    if (k.last_connection != "close") {
      ASSERT_TRUE(c->send(kGetRoot)) << k.name;
      auto a = c->read_answer();
      ASSERT_TRUE(a) << k.name;
      EXPECT_EQ(a->status, 200u) << k.name;
      EXPECT_EQ(a->body, "hello");
    } else {
      EXPECT_TRUE(c->wait_eof()) << k.name;
      EXPECT_EQ(c->pending(), "") << k.name;
    }
  }
}

TEST_F(ServeTest, EveryRequestCarriesThePeerAndHttp11OnesAreUpgradable) {
  start();
  auto c = client();
  // Both requests go out in one write on one connection, so the peer must be the same in both
  // answers and only the HTTP version can make the difference in the second half.
  ASSERT_TRUE(c->send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\nGET /peer HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // The client's local end is the server's peer. The port comes in network byte order and is
  // turned round by ntohs before it is compared with the text.
  ASSERT_EQ(::getsockname(c->fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  const std::string peer = fmt::format("127.0.0.1:{}", ntohs(local.sin_port));
  auto a = c->read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, peer + " upgradable");
  a = c->read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, peer + " not upgradable");
}

TEST_F(ServeTest, CurlSeesHeadOptions404And405AndKeepsItsConnection) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    if (test::on_ci()) FAIL() << "curl is not installed";
    GTEST_SKIP() << "curl is not installed";
  }
  start();
  auto curl = [](const std::string& args) { return test::run_command("curl -sS --max-time 10 " + args + " 2>&1"); };
  auto get = curl("-i " + url("/"));
  auto head = curl("-I " + url("/"));
  ASSERT_EQ(get.status, 0) << get.out;
  ASSERT_EQ(head.status, 0) << head.out;
  // The same status and headers (but the date), no body.
  auto without_date = [](std::string text) {
    // Erases from the header's name through its line end; the 2 counts the carriage return and the
    // newline. Two answers a second apart would otherwise differ.
    auto d = text.find("date: ");
    if (d != std::string::npos) text.erase(d, text.find("\r\n", d) + 2 - d);
    return text;
  };
  // The 4 takes the blank line that ends the head along, so that what follows is just the body,
  // and the head compares equal to what curl prints for HEAD.
  const std::string get_head = get.out.substr(0, get.out.find("\r\n\r\n") + 4);
  EXPECT_EQ(get.out.substr(get_head.size()), "hello");
  EXPECT_EQ(without_date(head.out), without_date(get_head));
  EXPECT_TRUE(head.out.starts_with("HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-kind: page\r\ncontent-length: 5\r\n"))
      << head.out;

  auto options = curl("-i -X OPTIONS " + url("/"));
  EXPECT_TRUE(options.out.starts_with("HTTP/1.1 200 OK\r\naccess-control-allow-origin: *\r\ncontent-length: 0\r\n"))
      << options.out;
  auto missing = curl("-i " + url("/nope"));
  EXPECT_TRUE(missing.out.starts_with("HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n")) << missing.out;
  auto refused = curl("-i -X POST -d x=1 " + url("/"));
  EXPECT_TRUE(refused.out.starts_with("HTTP/1.1 405 Method Not Allowed\r\nallow: GET, HEAD, OPTIONS\r\n"))
      << refused.out;
  // The option prints a line end after each transfer, as the body has none. The body names the
  // client's port, so two equal lines mean that both requests used one connection.
  auto peer_twice = curl("-w '\\n' " + url("/peer") + " " + url("/peer"));
  std::istringstream lines(peer_twice.out);
  std::string one, two;
  std::getline(lines, one);
  std::getline(lines, two);
  EXPECT_TRUE(one.starts_with("127.0.0.1:")) << peer_twice.out;
  EXPECT_EQ(one, two) << "curl's second request came on a new connection";
}

TEST_F(ServeTest, NodeFetchSeesHeadOptions404And405AndKeepsItsConnection) {
  start();
  auto run = test::run_e2e_script("http_fetch.mjs " + std::to_string(port_), "ws");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out,
            "GET / 200 content-length=5 content-type=text/plain x-kind=page body=hello\n"
            "HEAD / 200 content-length=5 content-type=text/plain x-kind=page body=\n"
            "OPTIONS / 200 access-control-allow-origin=* content-length=0 body=\n"
            "GET /nope 404 content-length=0 body=\n"
            "POST / 405 allow=GET, HEAD, OPTIONS content-length=0 body=\n"
            "GET /stats/ 404 content-length=0 body=\n"
            "one connection: true\n");
}

TEST_F(ServeTest, TimeOutsCloseSilentDribblingAndIdleConnections) {
  http::ServeOptions o;
  // Short enough for a quick test. The silent and the partial connection run into the head's
  // limit, the answered one into the idle limit.
  o.head_timeout = 300ms;
  o.idle_timeout = 300ms;
  start(o);
  // Connected and silent.
  auto silent = client();
  // A head begun and never ended.
  auto partial = client();
  ASSERT_TRUE(partial->send("GET / HTTP/1.1\r\nHost"));
  // Answered once, then idle.
  auto idle = client();
  ASSERT_TRUE(idle->send(kGetRoot));
  ASSERT_TRUE(idle->read_answer());
  for (auto* c : {silent.get(), partial.get(), idle.get()}) {
    EXPECT_TRUE(c->wait_eof());
    // The server hangs up without sending anything first, not even an error answer.
    EXPECT_EQ(c->pending(), "");
  }
  // A byte now and then doesn't stretch the head's time: the connection goes
  // long before the last of 200 bytes, one each 25 ms, would be sent.
  auto dribbling = client();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    if (!dribbling->send("X")) break;
    // The wait doubles as the pause between two bytes. All 200 would take 5 seconds, while the 300
    // ms are used up after about 12, so a limit that started again with each byte would show.
    closed = dribbling->wait_eof(25ms);
  }
  EXPECT_TRUE(closed);
}

TEST_F(ServeTest, ATokenAlreadyCancelledEndsServeWithNoConnection) {
  // Cancelled before serve is even spawned: the server has to look at the token's state, not just
  // wait for a change of it.
  token_.cancel();
  start();
  // Waiting with a limit first keeps a server that never returns from hanging the test in get().
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served_.get().ok());
}

TEST_F(ServeTest, CancellingTheTaskClosesEveryConnection) {
  // No graceful token: the server runs until its task is cancelled.
  auto bound = bind(*rt_, "127.0.0.1:0");
  ASSERT_TRUE(std::holds_alternative<asio::ip::tcp::acceptor>(bound));
  // Stored in the fixture so that client() finds the port and TearDown destroys the acceptor
  // before the run time. served_ stays empty here, so TearDown doesn't try to stop this server
  // itself.
  listener_.emplace(std::move(std::get<0>(bound)));
  port_ = listener_->local_endpoint().port();
  auto router = std::make_shared<http::Router>();
  router->route("/", "GET", answer("hello"));
  asio::cancellation_signal cancel;
  auto strand = make_strand(*rt_);
  // Spawned on a strand so that the cancellation, emitted there too, is in step with it.
  auto done = asio::co_spawn(strand, http::serve(*listener_, router, {}),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  auto idle = client();
  ASSERT_TRUE(idle->send(kGetRoot));
  ASSERT_TRUE(idle->read_answer());
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_TRUE(idle->wait_eof());
  // Only checks that the task ended, not with which result.
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready);
}

// What the server does the same whatever its listener.
class ServeOverListener : public ServeTest, public ::testing::WithParamInterface<ServeTest::Kind> {};

TEST_P(ServeOverListener, RequestsAreAnsweredWithThePeerTheListenerGives) {
  http::ServeOptions o;
  o.nodelay = true;  // a unix connection takes no TCP option and is served all the same
  start(o, "127.0.0.1:0", GetParam());
  auto c = client();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(kGetRoot));
  auto root = c->read_answer();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, "hello");
  ASSERT_TRUE(c->send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto peer = c->read_answer();
  ASSERT_TRUE(peer);
  if (GetParam() == Kind::unix_listener) {
    // A unix client has no IP address to report, so the request carries no peer, yet it can be
    // upgraded like any other.
    EXPECT_EQ(peer->body, "none upgradable");
  } else {
    EXPECT_TRUE(peer->body.starts_with("127.0.0.1:")) << peer->body;
    EXPECT_TRUE(peer->body.ends_with(" upgradable")) << peer->body;
  }
}

TEST_P(ServeOverListener, AGracefulStopClosesTheListenerIdleAndReadingConnectionsAndFinishesRequestsInProgress) {
  start({}, "127.0.0.1:0", GetParam());
  auto idle = client();
  ASSERT_TRUE(idle->send(kGetRoot));
  ASSERT_TRUE(idle->read_answer());
  auto dribbling = client();
  ASSERT_TRUE(dribbling->send("GET / HTTP/1.1\r\nHo"));
  auto silent = client();
  auto slow = client();
  // The loop below waits until the handler has really begun. Cancelled earlier, the request might
  // still be unread, and its connection would be closed like the dribbling one.
  ASSERT_TRUE(slow->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  while (in_progress_ == 0) std::this_thread::sleep_for(1ms);

  token_.cancel();
  for (auto* c : {idle.get(), dribbling.get(), silent.get()}) {
    EXPECT_TRUE(c->wait_eof());
    EXPECT_EQ(c->pending(), "");
  }
  // The listener is closed: a new connection is refused.
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool refused = false;
  // The listener is closed on the run time's side at some moment after the cancel, so a connection
  // may still get through for a short while. The test asks again until one is refused, for 10
  // seconds at most.
  while (!refused && std::chrono::steady_clock::now() < until) {
    refused = try_client() == nullptr;
    if (!refused) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(refused);
  // The request in progress holds the server, and gets its answer.
  EXPECT_NE(served_.wait_for(0s), std::future_status::ready);
  release_ = true;
  auto a = slow->read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "slow");
  // The client never asked for this: during a stop the server marks its last answer as closing, so
  // that the client sends nothing more on the connection.
  EXPECT_EQ(a->header("connection"), "close");
  EXPECT_TRUE(slow->wait_eof());
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served_.get().ok());
}

// The kind "given" is left out, since it needs a listener that the test itself has made.
INSTANTIATE_TEST_SUITE_P(Kinds, ServeOverListener,
                         ::testing::Values(ServeTest::Kind::tcp_acceptor, ServeTest::Kind::tcp_listener,
                                           ServeTest::Kind::unix_listener));

// A listener of the kind other transports make: it hands over one stream it
// was given, on the run time's plain executor, with the peer it names.
class HandingListener final : public http::Listener {
 public:
  HandingListener(asio::io_context& io, int fd, asio::ip::tcp::endpoint peer)
      : io_(io), fd_(fd), peer_(peer), wait_(io) {}
  ~HandingListener() override {
    // Closes the descriptor only if accept never handed it over; afterwards it belongs to the
    // stream and fd_ is -1.
    if (fd_ >= 0) ::close(fd_);
  }
  Awaitable<Result<http::Accepted>> accept() override {
    if (fd_ >= 0 && !closed_) {
      // The exchange passes the descriptor on and leaves -1 behind in one step, so it has one
      // owner at a time, and the next accept goes on to wait.
      http::Stream stream(io_.get_executor(), asio::local::stream_protocol(), std::exchange(fd_, -1));
      co_return http::Accepted{std::move(stream), peer_};
    }
    if (!closed_) {
      // A timer that never runs out serves as a wait which only cancel can end. as_tuple hands the
      // abort back as a value instead of throwing it, so the coroutine goes on to return its
      // error.
      wait_.expires_at(asio::steady_timer::time_point::max());
      co_await wait_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return Error("the listener is closed");
  }
  void close() override {
    // The flag makes a later accept return its error at once, as nothing would be left to cancel
    // its wait; the cancel wakes the one already waiting.
    closed_ = true;
    wait_.cancel();
  }

 private:
  asio::io_context& io_;
  int fd_;
  asio::ip::tcp::endpoint peer_;
  asio::steady_timer wait_;
  bool closed_ = false;
};

TEST_F(ServeTest, AStreamFromAnotherListenerIsServedWithThePeerItCarries) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const asio::ip::tcp::endpoint peer(asio::ip::make_address("203.0.113.7"), 4242);
  // The listener takes over one end of the pair, so the test closes only the other. The streams
  // are unix sockets without any IP address, so the peer in the answer can only be the one named
  // here.
  any_listener_ = std::make_unique<HandingListener>(io_context(*rt_), pair[1], peer);
  start({}, "", Kind::given);
  // Asking for the close lets the read loop below run until the end of the stream without working
  // out the answer's length.
  const std::string get = "GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(pair[0], get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(pair[0], buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(pair[0]);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n203.0.113.7:4242 upgradable")) << answer;
  token_.cancel();
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served_.get().ok());
}

class UpgradeHandOver : public ServeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UpgradeHandOver, TheSocketComesWithEveryByteReadPastTheHeadAndNodelayAsAsked) {
  const bool nodelay = GetParam();
  http::ServeOptions o;
  o.nodelay = nodelay;
  start(o);
  auto c = client();
  // Sent in one write with the head, so the server may well read part of it along with the
  // request. How the 3000 bytes are split is left to chance: if 1000 came along, 2000 must still
  // be on the socket.
  const std::string behind(3000, 'f');
  ASSERT_TRUE(c->send("GET /upgrade HTTP/1.1\r\nHost: x\r\n\r\n" + behind));
  auto a = c->read_answer(true);
  ASSERT_TRUE(a);
  // Compared in full: a 101 carries neither a date nor a content-length, only the handler's
  // headers.
  EXPECT_EQ(a->head, "HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: x-test\r\n");
  std::optional<http::TakenOver> t;
  // The client can see the 101 before take_over has stored the socket, so the test polls for it.
  // The sleep comes before the lock is taken, which keeps the handler's side from being held up.
  while (!t) {
    std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu_);
    if (!taken_.empty()) t.emplace(std::move(taken_.front()));
  }
  // Whatever the server read behind the head came with the socket; the rest
  // is still on it.
  std::string rest = t->already_read;
  char buf[4096];
  while (rest.size() < behind.size()) {
    ssize_t n = ::recv(t->socket.native_handle(), buf, sizeof buf, 0);
    if (n <= 0) break;
    rest.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(rest, behind);
  int flag = -1;
  socklen_t len = sizeof flag;
  ASSERT_EQ(::getsockopt(t->socket.native_handle(), IPPROTO_TCP, TCP_NODELAY, &flag, &len), 0);
  // Checked both ways: without the option asked for, the socket must come with it off, so the
  // server doesn't turn it on by itself.
  EXPECT_EQ(flag != 0, nodelay);
  // The connection has left the server: the stop doesn't wait for it.
  token_.cancel();
  ASSERT_EQ(served_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(served_.get().ok());
  {
    std::lock_guard lock(mu_);
    taken_.push_back(std::move(*t));  // closed with the others, while the run time exists
  }
}

INSTANTIATE_TEST_SUITE_P(Nodelay, UpgradeHandOver, ::testing::Bool());

}  // namespace
}  // namespace kavro
