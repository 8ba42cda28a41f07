// The plain-HTTP listener's handler: HTTP-01 answers and the redirect to HTTPS.
#include "tls/plain_http.h"

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/asio.h"
#include "support/block_on.h"
#include "support/process.h"
#include "support/tls_serving.h"

namespace kavro::tls {
namespace {

using test::block_on;
using test::make_runtime;

using namespace std::string_literals;

struct Expected {
  unsigned status;
  std::string location;      // empty: no Location header
  std::string content_type;  // empty: none
  std::string body;
};

struct Case {
  std::string method;
  std::string target;
  Expected expected;
};

const std::string* header(const http::Response& r, std::string_view name) { return http::first_value(r.headers, name); }

TEST(AnswerPlainHttp, AnswersChallengesAndRedirectsTheRest) {
  auto rt = make_runtime();
  auto state = std::make_shared<State>();
  state->put_http01("tok-1", "tok-1.thumbprint");
  state->put_http01("a/b", "nested.thumbprint");
  const Expected ok1{200, "", "application/octet-stream", "tok-1.thumbprint"};
  const Expected missing{404, "", "", ""};
  const Case cases[] = {
      {"GET", "/.well-known/acme-challenge/tok-1", ok1},
      {"HEAD", "/.well-known/acme-challenge/tok-1", ok1},
      {"POST", "/.well-known/acme-challenge/tok-1", ok1},
      {"GET", "/.well-known/acme-challenge/tok-1?x=1", ok1},
      {"GET", "/.well-known/acme-challenge/a/b", {200, "", "application/octet-stream", "nested.thumbprint"}},
      {"GET", "/.well-known/acme-challenge/tok-2", missing},
      {"GET", "/.well-known/acme-challenge/TOK-1", missing},
      {"GET", "/.well-known/acme-challenge/tok%2D1", missing},
      {"GET", "/.well-known/acme-challenge/", missing},
      {"GET", "/.well-known/acme-challenge", {308, "https://relay.example/.well-known/acme-challenge", "", ""}},
      {"GET", "/", {308, "https://relay.example/", "", ""}},
      {"POST", "/", {308, "https://relay.example/", "", ""}},
      {"GET", "/a/b?c=d&e", {308, "https://relay.example/a/b?c=d&e", "", ""}},
      {"GET", "/?", {308, "https://relay.example/?", "", ""}},
      {"GET", "/%7E?q=%20", {308, "https://relay.example/%7E?q=%20", "", ""}},
      {"GET", "http://other.example:8080/p?q", {308, "https://relay.example/p?q", "", ""}},
      {"GET", "http://other.example:8080", {308, "https://relay.example/", "", ""}},
      {"GET", "http://other.example?q", {308, "https://relay.example/?q", "", ""}},
      {"GET", "http://other.example/.well-known/acme-challenge/tok-1", ok1},
      {"CONNECT", "other.example:443", {308, "https://relay.example/", "", ""}},
      {"GET", "", {308, "https://relay.example/", "", ""}},
      {"GET", "/tab\there", {308, "https://relay.example/tab\there", "", ""}},
      {"GET", "/caf\xc3\xa9", {308, "https://relay.example/caf\xc3\xa9", "", ""}},
      {"GET", "/a\x01", {400, "", "", ""}},
      {"GET", "/a?\x1f", {400, "", "", ""}},
      {"GET", "/a\x7f", {400, "", "", ""}},
      {"GET", "/a\r\nSet-Cookie: x", {400, "", "", ""}},
  };
  auto router = plain_http_router("relay.example", state);
  for (const auto& c : cases) {
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    // Neither the Host header nor the body plays a part.
    request.headers.push_back({"host", "elsewhere.example:8080"});
    const http::Response direct = block_on(*rt, answer_plain_http("relay.example", *state, request));
    const http::Response routed = block_on(*rt, router->handle(request));
    for (const http::Response* r : {&direct, &routed}) {
      SCOPED_TRACE(c.method + " " + c.target + (r == &direct ? " (handler)" : " (router)"));
      EXPECT_EQ(r->status, c.expected.status);
      const std::string* location = header(*r, "location");
      EXPECT_EQ(location ? *location : "", c.expected.location);
      const std::string* type = header(*r, "content-type");
      EXPECT_EQ(type ? *type : "", c.expected.content_type);
      EXPECT_EQ(r->body, c.expected.body);
    }
  }
}

TEST(AnswerPlainHttp, AnswersNoTokenOnceTheAttemptEnded) {
  auto rt = make_runtime();
  auto state = std::make_shared<State>();
  http::Request request;
  request.method = "GET";
  request.target = "/.well-known/acme-challenge/t";
  {
    ChallengeCleanup cleanup(state);
    state->put_http01("t", "t.k");
    EXPECT_EQ(block_on(*rt, answer_plain_http("relay.example", *state, request)).status, 200u);
  }
  EXPECT_EQ(block_on(*rt, answer_plain_http("relay.example", *state, request)).status, 404u);
}

// curl against the router served on a real socket.
TEST(PlainHttpServed, CurlGetsTheRedirectAndTheKeyAuthorization) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) {
    if (std::getenv("CI") != nullptr && std::string(std::getenv("CI")) == "true") FAIL() << "curl is missing";
    GTEST_SKIP() << "curl is missing";
  }
  auto rt = make_runtime();
  auto state = std::make_shared<State>();
  state->put_http01("tok", "tok.thumb");
  auto bound = test::bind_loopback(*rt);
  ASSERT_TRUE(bound);
  asio::ip::tcp::acceptor acceptor = std::move(*bound);
  const auto port = acceptor.local_endpoint().port();
  CancelToken stop;
  http::ServeOptions options;
  options.graceful = stop;
  auto served = asio::co_spawn(io_context(*rt), http::serve(acceptor, plain_http_router("relay.example", state), options),
                               asio::use_future);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  auto redirect = test::run(test::on_path({"curl", "-sS", "-i", "-H", "Host: other:1", base + "/x/y?z=1"}));
  EXPECT_EQ(redirect.status, 0) << redirect.err;
  EXPECT_NE(redirect.out.find("HTTP/1.1 308"), std::string::npos) << redirect.out;
  EXPECT_NE(redirect.out.find("location: https://relay.example/x/y?z=1\r\n"), std::string::npos) << redirect.out;

  auto answer = test::run(test::on_path({"curl", "-sS", "-o", "-", base + "/.well-known/acme-challenge/tok"}));
  EXPECT_EQ(answer.status, 0) << answer.err;
  EXPECT_EQ(answer.out, "tok.thumb");

  auto head = test::run(test::on_path({"curl", "-sS", "-I", base + "/.well-known/acme-challenge/tok"}));
  EXPECT_EQ(head.status, 0) << head.err;
  EXPECT_NE(head.out.find("HTTP/1.1 200"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("application/octet-stream"), std::string::npos) << head.out;

  stop.cancel();
  EXPECT_TRUE(served.get().ok());
}

}  // namespace
}  // namespace kavro::tls
