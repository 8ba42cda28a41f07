// The metrics listener: "/metrics" over a real listener after writes through
// the writer, its text checked by promtool; HEAD with GET's headers and no
// body, 405 and 404 for the rest; the server ending on its token.
#include <lmdb.h>

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/server.h"
#include "store/store.h"
#include "support/events.h"
#include "support/http_client.h"
#include "support/metrics_support.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// One request on a connection of its own; none when the connection is refused.
std::optional<test::HttpAnswer> request(uint16_t port, const std::string& method, const std::string& path) {
  auto client = test::HttpClient::connect(port);
  if (!client) return std::nullopt;
  // "Connection: close" asks the server to end the connection after this one answer.
  client->send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  // A HEAD answer may state a content-length with no body behind it, so the reader has to be told
  // not to wait for one.
  return client->read_answer(method == "HEAD");
}

// Runs serve_metrics on a real runtime for each test. SetUp binds, notes the port and starts
// serving; TearDown cancels, waits for serving to end and only then drops the runtime it ran on.
class MetricsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(*rt);
    store_ = open_test_store(dir_.path());
    // Optional because the acceptor comes into being only inside the coroutine below, and stays
    // empty if binding fails.
    std::optional<asio::ip::tcp::acceptor> listener;
    std::string error;
    auto bind = [&]() -> Awaitable<int> {
      // Port 0 lets the system choose a free port.
      auto r = co_await http::bind_listener(*rt_, "127.0.0.1:0");
      if (r) listener.emplace(std::move(r).value());
      else error = r.error().one_line();
      co_return 0;
    };
    // The coroutine refers to SetUp's local variables, so get() has to wait for its end before
    // they are used or go out of scope.
    asio::co_spawn(io_context(*rt_), std::move(bind), asio::use_future).get();
    ASSERT_TRUE(listener) << error;
    // Read before the listener is moved into serve_metrics.
    port_ = listener->local_endpoint().port();
    served_ = asio::co_spawn(io_context(*rt_),
                             serve_metrics(std::move(*listener), metrics_router(*rt_, store_), stop_),
                             asio::use_future);
  }
  void TearDown() override {
    stop_.cancel();
    // Not valid when SetUp stopped early or when a test has already called get().
    if (served_.valid()) {
      EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
    }
    rt_.reset();
  }

  ScratchDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Store> store_;
  uint16_t port_ = 0;
  CancelToken stop_;
  std::future<void> served_;
};

TEST_F(MetricsServer, ServesTheTextAPromtoolScrapeAcceptsAfterWritesThroughTheWriter) {
  std::optional<test::HttpAnswer> get;
  {
    test::RunningWriter writer(store_);
    Author carol;
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(writer.write(make_record(carol, 1, 3000 + i)));
    // Asked for while the writer runs, but kept outside the block so that the checks can follow
    // its end.
    get = request(port_, "GET", "/metrics");
  }
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200u);
  EXPECT_EQ(get->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The newlines on both sides match the whole line, so a count of 100 wouldn't pass for 10.
  EXPECT_NE(get->body.find("\nkavro_relay_stored_events 10\n"), std::string::npos) << get->body;
  EXPECT_NE(get->body.find("kavro_relay_writer_cpu_seconds_total{mode=\"user\"}"), std::string::npos)
      << "scraped while the writer ran";
  EXPECT_PROMTOOL_ACCEPTS(get->body);
}

TEST_F(MetricsServer, AnswersHeadLikeGetWithoutABodyAndRefusesOtherMethodsAndPaths) {
  auto get = request(port_, "GET", "/metrics");
  auto head = request(port_, "HEAD", "/metrics");
  ASSERT_TRUE(get && head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-type"), get->header("content-type"));
  // Only its presence is checked: the two scrapes are separate renderings and may differ in
  // length.
  EXPECT_TRUE(head->has("content-length"));
  EXPECT_EQ(head->body, "");

  auto post = request(port_, "POST", "/metrics");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405u);
  EXPECT_EQ(post->header("allow"), "GET, HEAD");

  // The path has to match exactly; even a trailing slash makes it another one.
  for (const char* path : {"/", "/metrics/", "/stats"}) {
    auto other = request(port_, "GET", path);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 404u) << path;
  }
  // The query is no part of the path.
  auto query = request(port_, "GET", "/metrics?x=1");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 200u);
}

// Every reader slot of "main" taken: the scrape's read snapshot can't begin.
TEST_F(MetricsServer, AScrapeLmdbFailsGetsFiveHundredWithAnEmptyBodyAndTheNextOneRendersAgain) {
  std::vector<Txn> held;
  // Each transaction held keeps its reader slot, so the loop ends when LMDB has none left. Another
  // error stops the test.
  for (;;) {
    auto txn = store_->envs->begin(MDB_RDONLY, 0);
    if (!txn) {
      ASSERT_EQ(txn.error().code, MDB_READERS_FULL);
      break;
    }
    held.push_back(std::move(*txn));
  }
  // The same failure seen without HTTP: the caller gets the LMDB error by name, while the client
  // below sees only a 500.
  auto direct = render_metrics(*store_);
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().one_line().find("MDB_READERS_FULL"), std::string::npos) << direct.error().one_line();

  auto failed = request(port_, "GET", "/metrics");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500u);
  EXPECT_EQ(failed->body, "") << "never a partial text";

  // Ending the held transactions frees their slots, so the next scrape can begin its snapshot.
  held.clear();
  auto again = request(port_, "GET", "/metrics");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200u);
  EXPECT_NE(again->body.find("\nkavro_relay_stored_events 0\n"), std::string::npos);
}

TEST_F(MetricsServer, StopsAcceptingWhenItsTokenFires) {
  // Shows that the port answered before the cancel; otherwise the refusal at the end would prove
  // nothing.
  ASSERT_TRUE(request(port_, "GET", "/metrics"));
  stop_.cancel();
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready) << "serve_metrics returns on its token";
  // Rethrows anything serve_metrics threw, and leaves the future invalid, so TearDown doesn't wait
  // on it again.
  served_.get();
  EXPECT_FALSE(request(port_, "GET", "/metrics")) << "the listener is closed";
}

}  // namespace
}  // namespace kavro
