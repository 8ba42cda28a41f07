/*
 * Tests the relay's HTTP routes at three levels: requests handed straight to a router, the
 * client-address helpers called alone, and the client router served on a loopback port to curl, a
 * Node script and a browser. The fixture opens a store, builds a core over it with two sets of
 * rendered pages, and makes one router for clients and one for the onion service from that same
 * core. A direct request runs as a coroutine on the runtime while the test blocks for the
 * response, which is then compared with the pages held in the core. The loopback fixture must stop
 * its server before the base fixture releases the core.
 */
#include "serve/routes.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "http/http.h"
#include "key/relay_key.h"
#include "landing/images.h"
#include "landing/pages.h"
#include "landing/stats.h"
#include "log/log.h"
#include "relay/counters.h"
#include "relay/state.h"
#include "serve/core.h"
#include "serve/page_settings.h"
#include "store/store.h"
#include "support/events.h"
#include "support/node_script.h"
#include "support/relay_state.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "writer/request.h"

namespace kavro::http {
// Headers compared as the tests write them.
bool operator==(const Header& a, const Header& b) { return a.name == b.name && a.value == b.value; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in Header's own namespace,
// as does the comparison above.
void PrintTo(const Header& h, std::ostream* os) { *os << h.name << ": " << h.value; }
}  // namespace kavro::http

namespace kavro {
namespace {

using http::Header;
using http::Headers;

constexpr char kSecret[] = "b7e200be023d6c97e7e8f602a621915d455948d5b475ab4191cd9ebb7bc7374a";
constexpr char kOnionLocation[] = "http://abcdefghijklmnop.onion/";

// The function-local static runs the set-up once per process, however many tests call this. Tests
// that capture stdout for log lines depend on it having run.
void install_logger() {
  static bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::relay=warn", false));
    return true;
  }();
  (void)done;
}

// The order counts: tests compare whole header lists, so the same three headers in another order
// would fail.
const Headers kCors = {{"access-control-allow-origin", "*"},
                       {"access-control-allow-headers", "*"},
                       {"access-control-allow-methods", "GET, OPTIONS"}};

// Builds the expected list for a route that sends CORS headers: the three shared ones first, then
// the route's own in the order given.
Headers with_cors(Headers more) {
  Headers h = kCors;
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

std::string show(const Headers& h) {
  std::string out;
  for (const auto& [n, v] : h) out += n + ": " + v + "\n";
  return out;
}

// A relay core with a store of three events, its pages rendered (the onion
// service's under another name), and the routers over it.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_logger();
    rt = must(Runtime::build());
    store = open_test_store(dir.path());
    // Three distinct ids, which is where the stats tests get their "events":3.
    store_records(*store, {quick_record(std::string(64, 'a'), 1, 1000), quick_record(std::string(64, 'b'), 1, 1001),
                           quick_record(std::string(64, 'c'), 1, 1002)},
                  2000);
    build_core(std::nullopt);
  }
  // Lets go of the routers and the core before shutting down the runtime, because the relay state
  // inside the core was built on that runtime.
  void TearDown() override {
    client.reset();
    onion.reset();
    core.reset();
    rt->shutdown();
  }

  // A test may call this again after SetUp. It replaces the core and both routers but keeps the
  // runtime, the store and the counters. With onion_pages false the core's onion pages are left
  // unset, which is how the fallback to the relay's own pages is tested.
  void build_core(std::optional<std::string> real_ip_header, bool onion_pages = true) {
    Config settings;
    settings.url = "ws://127.0.0.1:13131";
    settings.public_url = "http://127.0.0.1:13131";
    settings.name = "Route Test";
    settings.real_ip_header = std::move(real_ip_header);
    settings.max_message_size = 4000000;
    RelayKey key;
    key.secret = *parse_hex32(kSecret);
    key.keypair = *Keypair::from_secret(key.secret.data());
    auto c = std::make_shared<RelayCore>(Writer::channel(store).first);
    c->settings = std::make_shared<const Config>(settings);
    c->relay_key = key;
    c->store = store;
    c->relay = std::make_shared<RelayState>(test::default_relay_settings(), *rt, *store, test::no_handlers(), 1);
    c->pages = std::make_shared<const RelayPages>(
        render_pages(page_settings(settings), key, settings.url, settings.public_url));
    if (onion_pages) {
      // The copy differs in its name, and its pages are rendered with the onion addresses, so a
      // response body shows which of the two sets it came from.
      Config onion_settings = settings;
      onion_settings.name = "Onion Test";
      c->onion_pages = std::make_shared<const RelayPages>(render_pages(
          page_settings(onion_settings), key, "ws://abcdefghijklmnop.onion", "http://abcdefghijklmnop.onion"));
    }
    c->onion_location = kOnionLocation;
    // The cache is given the fixture's own counters, so a test can change a number and look for it
    // in the next /stats answer.
    c->stats_cache = std::make_shared<StatsCache>(counters);
    c->stats_cache->mark_start();
    // The core is filled in through a non-const pointer and from here on held as const. The
    // routers come last because they are made from the finished core.
    core = c;
    client = client_router(core);
    onion = onion_router(core);
  }

  // Runs the router's coroutine on the runtime and blocks the test's thread until the response is
  // there. An exception thrown in the coroutine is rethrown by get() and fails the test.
  http::Response handle(const http::Router& router, http::Request request) {
    return asio::co_spawn(io_context(*rt), router.handle(std::move(request)), asio::use_future).get();
  }
  // Stands for a request on an ordinary client connection: it has a peer address and may be
  // upgraded. Tests that need a request without either build it by hand and call handle(). A null
  // router means the client router.
  http::Response get(std::string target, Headers headers = {}, std::string method = "GET",
                     const http::Router* router = nullptr) {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(headers);
    r.peer = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
    r.upgradable = true;
    return handle(router ? *router : *client, std::move(r));
  }

  // Members are destroyed in reverse order, so the scratch directory outlives the store opened in
  // it, and the counters outlive the core that uses them.
  ScratchDir dir;
  std::unique_ptr<Runtime> rt;
  std::shared_ptr<Store> store;
  RelayCounters counters;
  std::shared_ptr<const RelayCore> core;
  std::shared_ptr<const http::Router> client, onion;
};

TEST_F(RoutesTest, RootNegotiatesTheDocumentByASubstringOfTheFirstAccept) {
  struct Case {
    const char* what;
    Headers headers;
    bool document;
  };
  // The type is looked for as a case-sensitive substring, and q-values carry no weight. A value
  // holding a control byte such as \x01 is treated as if there were no accept header, even though
  // it contains the type; a tab is the exception.
  const std::vector<Case> cases = {
      {"no accept", {}, false},
      {"html only", {{"accept", "text/html,application/xhtml+xml"}}, false},
      {"exactly the type", {{"accept", "application/nostr+json"}}, true},
      {"in a list with parameters and q-values",
       {{"accept", "text/html;q=0.9, application/nostr+json; charset=utf-8;q=1, */*;q=0.1"}}, true},
      {"another letter case", {{"accept", "Application/Nostr+JSON"}}, false},
      {"only the first accept line counts", {{"accept", "text/html"}, {"accept", "application/nostr+json"}}, false},
      {"the first line names it", {{"accept", "application/nostr+json"}, {"accept", "text/html"}}, true},
      {"a byte that isn't visible ASCII", {{"accept", "application/nostr+json\x01"}}, false},
      {"a tab is allowed", {{"accept", "text/plain,\tapplication/nostr+json"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response r = get("/", c.headers);
    EXPECT_EQ(r.status, 200u);
    if (c.document) {
      // Since the whole list is compared, this also proves that the document goes out without
      // onion-location, which the landing page does carry.
      EXPECT_EQ(r.headers, with_cors({{"content-type", "application/nostr+json"}})) << show(r.headers);
      EXPECT_EQ(r.body, *core->pages->information);
    } else {
      EXPECT_EQ(r.headers, with_cors({{"content-type", "text/html; charset=utf-8"}, {"onion-location", kOnionLocation}}))
          << show(r.headers);
      EXPECT_EQ(r.body, *core->pages->landing);
    }
  }
  // The query is ignored.
  EXPECT_EQ(get("/?x=1").body, *core->pages->landing);
}

TEST_F(RoutesTest, HeadAnswersAsGetWithoutABodyAndNeverUpgrades) {
  const Headers upgrade = {{"connection", "Upgrade"},
                           {"upgrade", "websocket"},
                           {"sec-websocket-version", "13"},
                           {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
  for (const Headers& h : {Headers{}, Headers{{"accept", "application/nostr+json"}}, upgrade}) {
    http::Response head = get("/", h, "HEAD");
    EXPECT_EQ(head.status, 200u);
    // The server writes a GET's length itself; a HEAD answer carries it as a header.
    Headers head_headers = head.headers;
    std::erase_if(head_headers, [](const Header& x) { return x.name == "content-length"; });
    // The upgrade list is the one with four headers. A GET with those would answer 101, so its
    // HEAD is compared with a plain GET instead; the other two lists are compared with the same
    // request as a GET.
    EXPECT_EQ(head_headers, get("/", h.size() == 4 ? Headers{} : h).headers);
    EXPECT_TRUE(head.body.empty());
    EXPECT_FALSE(head.take_over);
  }
}

TEST_F(RoutesTest, AnUpgradeIsDecidedFirstAndOnlyOnRoot) {
  // The accept header asks for the document as well, so a 101 shows that the upgrade is decided
  // before the document is considered.
  Headers h = {{"connection", "keep-alive, Upgrade"},
               {"upgrade", "websocket"},
               {"sec-websocket-version", "13"},
               {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="},
               {"accept", "application/nostr+json"}};
  http::Response up = get("/", h);
  EXPECT_EQ(up.status, 101u);
  EXPECT_TRUE(up.take_over);
  // Key and accept value are the sample pair from RFC 6455, so the digest is checked against the
  // standard and not against the relay's own arithmetic.
  EXPECT_NE(std::find(up.headers.begin(), up.headers.end(), Header{"sec-websocket-accept", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="}),
            up.headers.end())
      << show(up.headers);
  // Unlike the page and the document, the 101 answer has no CORS headers.
  EXPECT_EQ(std::find_if(up.headers.begin(), up.headers.end(),
                         [](const Header& x) { return x.name.starts_with("access-control"); }),
            up.headers.end());

  // Version 8 is no upgrade: the page, with status 200.
  Headers v8 = h;
  // Index 2 is sec-websocket-version by its place in h above. A header inserted before it would
  // make this line alter the wrong one.
  v8[2].value = "8";
  EXPECT_EQ(get("/", v8).status, 200u);
  // A connection that can't be taken over is served as a GET too.
  http::Request r;
  // Built by hand because get() marks its requests as upgradable.
  r.method = "GET";
  r.target = "/";
  r.headers = h;
  r.peer = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 40000);
  r.upgradable = false;
  EXPECT_EQ(handle(*client, r).status, 200u);
  // Elsewhere the handshake is an ordinary GET of that route.
  EXPECT_EQ(get("/stats", h).status, 200u);
  EXPECT_EQ(get("/icon.png", h).status, 200u);
}

TEST_F(RoutesTest, PreflightsAndUnlistedPathsAndMethods) {
  for (const char* path : {"/", "/stats"}) {
    SCOPED_TRACE(path);
    http::Response r = get(path, {{"origin", "https://elsewhere.example"}}, "OPTIONS");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers, kCors) << show(r.headers);
    EXPECT_TRUE(r.body.empty());
  }
  // Paths are matched whole: a trailing slash, a doubled slash or an empty target finds no route.
  for (const char* path : {"/stats/", "/index.html", "//", "/favicon.ico/", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(path).status, 404u);
  }
  http::Response post = get("/", {}, "POST");
  EXPECT_EQ(post.status, 405u);
  const std::string* allow = http::first_value(post.headers, "allow");
  ASSERT_NE(allow, nullptr);
  // The methods may be listed in any order; each just has to appear somewhere in the value.
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_NE(allow->find(m), std::string::npos) << *allow;
  // The method sent here is OPTIONS. The image route doesn't take it and answers 405, where / and
  // /stats answer a preflight with 200.
  http::Response image_post = get("/og.jpg", {}, "OPTIONS");
  EXPECT_EQ(image_post.status, 405u);
}

TEST_F(RoutesTest, ImagesCarryOnlyTheirContentType) {
  for (const StaticImage& image : static_images()) {
    SCOPED_TRACE(image.path);
    http::Response r = get(std::string(image.path));
    EXPECT_EQ(r.status, 200u);
    // An exact comparison of the list, so a CORS header or an onion-location on an image would
    // fail here.
    EXPECT_EQ(r.headers, (Headers{{"content-type", std::string(image.content_type)}})) << show(r.headers);
    EXPECT_EQ(r.body, image.bytes);
  }
}

TEST_F(RoutesTest, OverTheOnionServiceThePagesAreTheOnionsAndNoLocationIsSent) {
  http::Response page = get("/", {}, "GET", onion.get());
  EXPECT_EQ(page.headers, with_cors({{"content-type", "text/html; charset=utf-8"}})) << show(page.headers);
  EXPECT_EQ(page.body, *core->onion_pages->landing);
  // The comparison above would also pass if both page sets held the same text. The onion name in
  // the heading shows that they differ.
  EXPECT_NE(page.body.find("<h1>Onion Test</h1>"), std::string::npos);
  EXPECT_EQ(get("/", {{"accept", "application/nostr+json"}}, "GET", onion.get()).body,
            *core->onion_pages->information);
  // The other routes are the same, and the onion's requests need no peer address.
  http::Request r;
  r.method = "GET";
  r.target = "/";
  // The same request without a peer gets a 500 from the client router, as the next test checks;
  // here it is normal.
  EXPECT_EQ(handle(*onion, r).status, 200u);
  // Index 3 has to be the image served at /og.jpg, so reordering static_images() breaks this line.
  EXPECT_EQ(get("/og.jpg", {}, "GET", onion.get()).body, static_images()[3].bytes);

  // Without onion pages the relay's own are served there.
  build_core(std::nullopt, false);
  // The rebuild has replaced the onion router, so its pointer is fetched anew here; one taken
  // before the rebuild would dangle.
  EXPECT_EQ(get("/", {}, "GET", onion.get()).body, *core->pages->landing);
}

TEST_F(RoutesTest, ARootRequestWithoutPeerOrOnionMarkIsAnInternalError) {
  http::Request r;
  r.method = "GET";
  r.target = "/";
  // The client router doesn't take a missing peer address as a sign of the onion service. It
  // answers 500, with a body, unlike the empty 500 that /stats gives when its read fails.
  http::Response answer = handle(*client, r);
  EXPECT_EQ(answer.status, 500u);
  EXPECT_FALSE(answer.body.empty());
}

TEST_F(RoutesTest, StatsAnswersTheDocumentWithCorsAndNoStore) {
  // A count below zero is shown as 0: the -1 set here comes out as "connections":0 in the body
  // below.
  counters.connections = -1;
  http::Response r = get("/stats", {{"origin", "https://elsewhere.example"}});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers, with_cors({{"content-type", "application/json"}, {"cache-control", "no-store"}}))
      << show(r.headers);
  EXPECT_EQ(r.body, "{\"events\":3,\"connections\":0,\"answer_ms\":0.0,\"requests\":0,\"uptime_secs\":0}");
  // A second poll within the second is the same text, from the cache.
  counters.reqs.add(std::chrono::milliseconds(3));
  EXPECT_EQ(get("/stats").body, r.body);
  EXPECT_EQ(get("/stats", {}, "HEAD").body, "");
}

TEST_F(RoutesTest, StatsFailsWithAnEmptyErrorAndOneLogLineThenRecovers) {
  // Read transactions are opened until the store refuses one, which leaves no reader slot for the
  // route's own read. They are kept in this vector because a transaction that ends gives its slot
  // back.
  std::vector<Txn> held;
  for (;;) {
    auto txn = store->begin_read();
    if (!txn) break;
    held.push_back(std::move(txn).value());
  }
  // Capturing starts after the slots are used up, so the one line counted below can come from the
  // request alone.
  testing::internal::CaptureStdout();
  http::Response failed = get("/stats");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.headers.empty()) << show(failed.headers);
  EXPECT_TRUE(failed.body.empty());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find("ERROR"), std::string::npos) << out;
  EXPECT_NE(out.find("reading stats failed: LMDB: MDB_READERS_FULL"), std::string::npos) << out;
  // Ending the transactions frees the slots. The 200 that follows also shows that the failure
  // wasn't kept in the cache.
  held.clear();
  EXPECT_EQ(get("/stats").status, 200u);
}

// ---- the client IP ----

TEST(ClientIp, ComesFromThePeerOrTheLastItemOfTheConfiguredHeader) {
  // This test has no fixture to do it, and without the logger the WARN lines would be missing when
  // the test runs alone.
  install_logger();
  const asio::ip::tcp::endpoint v4(asio::ip::make_address("192.0.2.7"), 5000);
  const asio::ip::tcp::endpoint mapped(asio::ip::make_address("::ffff:192.0.2.7"), 5000);
  struct Case {
    const char* what;
    std::optional<std::string> setting;
    Headers headers;
    asio::ip::tcp::endpoint peer;
    std::string ip;     // as asio writes it
    std::string warns;  // the WARN line's value part, or empty for none
  };
  const std::vector<Case> cases = {
      {"no setting: the peer", std::nullopt, {{"x-forwarded-for", "203.0.113.1"}}, v4, "192.0.2.7", ""},
      {"no setting: a mapped peer stays IPv6", std::nullopt, {}, mapped, "::ffff:192.0.2.7", ""},
      {"two addresses: the last", "X-Forwarded-For", {{"x-forwarded-for", "203.0.113.1, 198.51.100.2"}}, v4,
       "198.51.100.2", ""},
      {"IPv6 with blanks around it", "x-real-ip", {{"x-real-ip", "  2001:db8::1\t"}}, v4, "2001:db8::1", ""},
      {"only the first header line", "x-real-ip", {{"x-real-ip", "203.0.113.9"}, {"x-real-ip", "203.0.113.10"}}, v4,
       "203.0.113.9", ""},
      {"with a port", "X-Real-IP", {{"x-real-ip", "203.0.113.1:443"}}, v4, "192.0.2.7",
       "X-Real-IP: Some(\"203.0.113.1:443\")"},
      {"IPv6 in brackets", "x-real-ip", {{"x-real-ip", "[2001:db8::1]"}}, v4, "192.0.2.7",
       "x-real-ip: Some(\"[2001:db8::1]\")"},
      {"a leading zero", "x-real-ip", {{"x-real-ip", "203.0.113.01"}}, v4, "192.0.2.7",
       "x-real-ip: Some(\"203.0.113.01\")"},
      {"a trailing comma leaves an empty last item", "x-real-ip", {{"x-real-ip", "203.0.113.1,"}}, v4, "192.0.2.7",
       "x-real-ip: Some(\"203.0.113.1,\")"},
      {"a zone", "x-real-ip", {{"x-real-ip", "fe80::1%eth0"}}, v4, "192.0.2.7", "x-real-ip: Some(\"fe80::1%eth0\")"},
      {"missing header", "x-real-ip", {}, v4, "192.0.2.7", "x-real-ip: None"},
      {"not visible ASCII", "x-real-ip", {{"x-real-ip", "203.0.113.1\x7f"}}, v4, "192.0.2.7", "x-real-ip: None"},
      {"not a header name", "x real ip", {{"x real ip", "203.0.113.1"}}, v4, "192.0.2.7", "x real ip: None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Captured anew for each row, so a warning from one can't satisfy or spoil the next.
    testing::internal::CaptureStdout();
    auto ip = client_ip(c.headers, c.peer, c.setting);
    const std::string out = testing::internal::GetCapturedStdout();
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->to_string(), c.ip);
    if (c.warns.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("WARN"), std::string::npos) << out;
      EXPECT_NE(out.find("couldn't parse an IP from " + c.warns), std::string::npos) << out;
    }
  }
  // Over the onion service (no peer) there is none, whatever the header says.
  EXPECT_FALSE(client_ip({{"x-real-ip", "203.0.113.1"}}, std::nullopt, std::string("x-real-ip")));
}

TEST(ParseIpText, TakesOnlyTheStandardTextForms) {
  for (const char* yes : {"0.0.0.0", "255.255.255.255", "::", "::1", "2001:db8::8a2e:370:7334", "::ffff:1.2.3.4",
                          "2001:DB8::1"})
    EXPECT_TRUE(parse_ip_text(yes)) << yes;
  for (const char* no : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", " ::1", "[::1]", "1.2.3.4:80",
                         "::1%lo", "0x7f.0.0.1", "localhost", "1:2:3:4:5:6:7:8:9"})
    EXPECT_FALSE(parse_ip_text(no)) << no;
}

// ---- real clients on loopback ----

// The client router served on 127.0.0.1 by the relay's HTTP server.
class ServedRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    auto bind = [this]() -> Awaitable<std::optional<asio::ip::tcp::acceptor>> {
      // Port 0 lets the system pick a free port, so test processes running side by side don't
      // collide. The number chosen is read back from the listener below.
      auto binding = http::bind_listener(*rt, "127.0.0.1:0");
      auto bound = co_await std::move(binding);
      if (!bound) co_return std::nullopt;
      co_return std::move(bound).value();
    };
    auto bound = asio::co_spawn(io_context(*rt), bind, asio::use_future).get();
    ASSERT_TRUE(bound);
    listener.emplace(std::move(*bound));
    port = listener->local_endpoint().port();
    http::ServeOptions options;
    // This token is how TearDown asks the server to end.
    options.graceful = stop;
    served = asio::co_spawn(io_context(*rt), http::serve(*listener, client, std::move(options)), asio::use_future);
  }
  void TearDown() override {
    // The order matters: cancel() asks the server to stop, wait() returns once its coroutine has
    // ended, and only then may the listener go, followed by the routers and the runtime in the
    // base class. Without the cancel, the wait would have nothing to end it.
    stop.cancel();
    served.wait();
    listener.reset();
    RoutesTest::TearDown();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // curl's view of the answer: status line and headers, then the body.
  std::string curl(const std::string& args) {
    // "-D -" puts the headers on stdout ahead of the body, and -sS drops the progress meter but
    // keeps errors, which 2>&1 brings into the failure message. The arguments pass through a
    // shell, so a caller has to quote values with blanks.
    auto run = test::run_command("curl -sS -D - " + args + " 2>&1");
    return run.out;
  }

  CancelToken stop;
  // Optional because an acceptor can't be made without an executor, which is available only once
  // SetUp has built the runtime.
  std::optional<asio::ip::tcp::acceptor> listener;
  std::future<Status> served;
  uint16_t port = 0;
};

bool has_curl() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

// A macro because GTEST_SKIP and FAIL return from the function they stand in; inside a helper they
// would leave just the helper, and the test would run on. On CI a missing curl is a failure, so
// these checks can't drop out unnoticed.
#define REQUIRE_CURL()                                           \
  do {                                                           \
    if (!has_curl()) {                                           \
      if (test::on_ci()) FAIL() << "curl is not installed";      \
      GTEST_SKIP() << "curl is not installed";                   \
    }                                                            \
  } while (0)

TEST_F(ServedRoutesTest, CurlSeesHeadOptionsNotFoundAndMethodNotAllowed) {
  REQUIRE_CURL();
  const std::string head = curl("-I " + base() + "/");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("content-type: text/html; charset=utf-8\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("access-control-allow-origin: *\r\n"), std::string::npos) << head;
  // -I sends a HEAD, so this is the length of the page that a GET would bring, sent without the
  // page itself.
  EXPECT_NE(head.find("content-length: " + std::to_string(core->pages->landing->size())), std::string::npos) << head;

  const std::string options = curl("-X OPTIONS " + base() + "/stats");
  EXPECT_NE(options.find("HTTP/1.1 200"), std::string::npos) << options;
  EXPECT_NE(options.find("access-control-allow-methods: GET, OPTIONS\r\n"), std::string::npos) << options;
  // The body is printed after the headers, so output that ends with the blank line means an empty
  // body.
  EXPECT_TRUE(options.ends_with("\r\n\r\n")) << options;

  EXPECT_NE(curl(base() + "/stats/").find("HTTP/1.1 404"), std::string::npos);
  const std::string post = curl("-X POST -d x " + base() + "/");
  EXPECT_NE(post.find("HTTP/1.1 405"), std::string::npos) << post;
  EXPECT_NE(post.find("allow: "), std::string::npos) << post;

  const std::string doc = curl("-H 'Accept: application/nostr+json' " + base() + "/");
  EXPECT_NE(doc.find("content-type: application/nostr+json\r\n"), std::string::npos) << doc;
  EXPECT_TRUE(doc.ends_with(*core->pages->information)) << doc;

  // The body is thrown away, and -w adds its size and type after the headers. 15086 is the icon's
  // length in bytes and has to change if the image does.
  const std::string icon = curl("-o /dev/null -w '%{size_download} %{content_type}' " + base() + "/favicon.ico");
  EXPECT_TRUE(icon.ends_with("15086 image/x-icon")) << icon;
}

TEST_F(ServedRoutesTest, NostrToolsReadsTheDocumentAndAnotherOriginReadsRootAndStats) {
  auto run = test::run_e2e_script("routes_client.mjs ws://127.0.0.1:" + std::to_string(port));
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("nip11 " + *core->pages->information + "\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("root 200 * text/html; charset=utf-8\n"), std::string::npos) << run.out;
  // The match stops after the event count because the later fields, such as the connections and
  // the uptime, can differ from run to run.
  EXPECT_NE(run.out.find("stats 200 * no-store {\"events\":3,"), std::string::npos) << run.out;
}

TEST_F(ServedRoutesTest, ChromiumFillsTheTilesFromTheRelayAndAnotherOriginReadsIt) {
  if (std::system("test -x /usr/bin/chromium") != 0) {
    if (test::on_ci()) FAIL() << "chromium is not installed (scripts/setup.sh installs it)";
    GTEST_SKIP() << "chromium is not installed";
  }
  auto run = test::run_e2e_script("relay_browser.mjs " + base() + " 3 '" + dir.path().string() + "' 2>&1",
                                  "puppeteer-core");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  EXPECT_EQ(run.status, 0) << run.out;
  // Each check is looked for by name as an "ok" line, so one that never ran fails here even if the
  // script exits with 0.
  for (const char* check : {"tiles from the relay", "no script errors", "another origin reads root",
                            "another origin reads the document", "another origin reads stats after a preflight"})
    EXPECT_NE(run.out.find(std::string("ok ") + check + "\n"), std::string::npos) << check << "\n" << run.out;
  // The closing "done" has to be the last output, so a script that printed its checks and then
  // broke off doesn't pass.
  EXPECT_TRUE(run.out.ends_with("done\n")) << run.out;
}

}  // namespace
}  // namespace kavro
