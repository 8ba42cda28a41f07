// REQ from the client's side: the checks and limits before a subscription
// opens, its answer (stored events, EOSE, the live events held meanwhile,
// each once and in order), CLOSE and replacing REQs, query failures and the
// query task's permit; and the hex payloads and single filter of NEG-OPEN.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fail_point.h"
#include "base/text.h"
#include "json/json.h"
#include "log/log.h"
#include "relay/counters.h"
#include "relay/live/broadcast.h"
#include "relay/protocol/checks.h"
#include "relay/protocol/connection.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/neg_payload.h"
#include "relay/protocol/req.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "relay/ws/outgoing.h"
#include "runtime/asio.h"
#include "search_index/indexer.h"
#include "search_index/search_index.h"
#include "store/store.h"
#include "store/write_marks.h"
#include "support/commit_hold.h"
#include "support/events.h"
#include "support/fake_search_port.h"
#include "support/eventually.h"
#include "support/held_permits.h"
#include "support/node_script.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"
#include "support/wire_relay.h"
#include "support/ws_acceptor.h"
#include "writer/writer.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

std::string closed(std::string_view id, std::string_view reason) {
  return R"(["CLOSED",")" + std::string(id) + R"(",")" + std::string(reason) + R"("])";
}
std::string eose(std::string_view id) { return R"(["EOSE",")" + std::string(id) + R"("])"; }
std::string event(std::string_view id, std::string_view json) {
  return R"(["EVENT",")" + std::string(id) + R"(",)" + std::string(json) + "]";
}

// ---- NEG-OPEN's payload pieces ----

TEST(NegPayload, HexPairsInEitherCaseDecodeAndAnythingElseIsRejected) {
  struct Case {
    std::string_view text;
    std::optional<std::vector<uint8_t>> bytes;
  };
  const Case cases[] = {
      {"0aFf", std::vector<uint8_t>{0x0A, 0xFF}},
      {"", std::vector<uint8_t>{}},
      {"00", std::vector<uint8_t>{0x00}},
      {"7f80", std::vector<uint8_t>{0x7F, 0x80}},
      {"abc", std::nullopt},
      {"0z", std::nullopt},
      {"z0", std::nullopt},
      {"0a0", std::nullopt},
      {"0a g", std::nullopt},
      {"0x0a", std::nullopt},
      {"ffff-0", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(parse_hex_bytes(k.text), k.bytes);
  }
}

TEST(NegPayload, TheSingleFilterIsTheLastOneAndAParseErrorPassesUnchanged) {
  std::vector<Filter> three(3);
  three[0].limit = 1;
  three[1].limit = 2;
  three[2].limit = 3;
  auto last = single_filter(std::move(three));
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->limit, 3u);

  auto none = single_filter(std::vector<Filter>{});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  auto failed = single_filter(Error("invalid: bad filter", Error("the cause")));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"invalid: bad filter", "the cause"}));
  EXPECT_EQ(neg_open_filter_missing, "invalid: NEG-OPEN requires a filter");
}

// ---- answer_req on a session whose socket the test reads ----

// Reads the server frames' text payloads from the test's end of a socket pair.
std::vector<std::string> read_texts(int fd) {
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r <= 0) break;
    in.append(buf, static_cast<size_t>(r));
  }
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 2 <= in.size()) {
    const uint8_t first = static_cast<uint8_t>(in[at]);
    uint64_t len = static_cast<uint8_t>(in[at + 1]) & 0x7F;
    size_t head = 2;
    if (len == 126) {
      len = (uint64_t{static_cast<uint8_t>(in[at + 2])} << 8) | static_cast<uint8_t>(in[at + 3]);
      head = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in[at + 2 + i]);
      head = 10;
    }
    EXPECT_LE(at + head + len, in.size()) << "a frame was cut off";
    if (at + head + len > in.size()) break;
    if ((first & 0x0F) == 0x1) out.push_back(in.substr(at + head, len));
    at += head + len;
  }
  return out;
}

class AnswerReqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    relay_ =
        std::make_shared<RelayState>(test::default_relay_settings(), *rt_, *scratch_.store, test::no_handlers(), 1);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server_fd_ = fds[0];
    client_fd_ = fds[1];
    s_.relay = relay_;
    s_.outgoing = std::make_shared<OutgoingQueue>(server_fd_);
    s_.conn_id = 7;
    s_.oks = std::make_shared<OkQueue>();
    strand_ = make_strand(*rt_);
  }
  void TearDown() override {
    s_.subscriptions.clear();
    s_.outgoing.reset();
    ::close(server_fd_);
    ::close(client_fd_);
    relay_.reset();
    // The strand goes before its run time.
    strand_ = asio::any_io_executor();
    rt_.reset();
  }

  // A querying subscription under `id` holding these notices.
  std::shared_ptr<const std::string> open(const std::string& id, std::vector<LiveNotice> held = {}) {
    auto instance = text(id);
    s_.subscriptions.erase(id);
    auto [it, ok] = s_.subscriptions.emplace(id, SubscriptionEntry(instance, s_.cancel.child()));
    it->second.held = std::move(held);
    return instance;
  }

  Outcome answer(std::shared_ptr<const std::string> instance, QueryOutcome outcome) {
    return asio::co_spawn(strand_, answer_req(s_, std::move(instance), std::move(outcome)), asio::use_future).get();
  }

  static LiveNotice stored(const std::shared_ptr<const std::string>& sub, uint64_t seq, std::string json) {
    return LiveNotice{true, seq, sub, text(std::move(json))};
  }
  static LiveNotice ephemeral(const std::shared_ptr<const std::string>& sub, std::string json) {
    return LiveNotice{false, 0, sub, text(std::move(json))};
  }
  static ReqAnswer found(std::vector<std::string> events, uint64_t boundary) {
    ReqAnswer a;
    for (auto& e : events) a.events.push_back(text(std::move(e)));
    a.boundary = boundary;
    return a;
  }

  std::unique_ptr<Runtime> rt_;
  test::ScratchStore scratch_;
  std::shared_ptr<RelayState> relay_;
  ClientSession s_;
  asio::any_io_executor strand_;
  int server_fd_ = -1;
  int client_fd_ = -1;
};

TEST_F(AnswerReqTest, StoredEventsComeFirstThenEoseThenTheHeldNoticesTheQueryCouldNotHaveSeen) {
  // Boundary 10: stored events from seq 10 on were not visible to the query.
  struct Case {
    std::string name;
    std::vector<std::string> results;
    std::vector<LiveNotice> held;
    std::vector<std::string> expected;
  };
  auto inst = text("s");
  const std::vector<Case> cases = {
      {"nothing at all", {}, {}, {eose("s")}},
      {"a query that returned nothing: EOSE comes first, then the held ones",
       {},
       {stored(inst, 12, R"({"n":12})")},
       {eose("s"), event("s", R"({"n":12})")}},
      {"results in their order",
       {R"({"n":3})", R"({"n":1})"},
       {},
       {event("s", R"({"n":3})"), event("s", R"({"n":1})"), eose("s")}},
      {"a held stored event just below the boundary is dropped, one equal to it is written",
       {R"({"n":9})"},
       {stored(inst, 9, R"({"n":9})"), stored(inst, 10, R"({"n":10})"), stored(inst, 11, R"({"n":11})")},
       {event("s", R"({"n":9})"), eose("s"), event("s", R"({"n":10})"), event("s", R"({"n":11})")}},
      {"an event that is not stored is always written after EOSE, in arrival order",
       {R"({"n":2})"},
       {ephemeral(inst, R"({"e":1})"), stored(inst, 1, R"({"n":1})"), ephemeral(inst, R"({"e":2})")},
       {event("s", R"({"n":2})"), eose("s"), event("s", R"({"e":1})"), event("s", R"({"e":2})")}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto instance = open("s", k.held);
    EXPECT_EQ(answer(instance, found(k.results, 10)), Outcome::proceed);
    EXPECT_EQ(read_texts(client_fd_), k.expected);
    const SubscriptionEntry& e = s_.subscriptions.at("s");
    EXPECT_FALSE(e.held.has_value()) << "the subscription did not go live";
    EXPECT_EQ(e.boundary, 10u);
  }
}

TEST_F(AnswerReqTest, AnOutcomeForAClosedReplacedOrCancelledQuerySendsNothing) {
  auto gone = open("gone");
  s_.subscriptions.erase("gone");
  EXPECT_EQ(answer(gone, found({R"({"n":1})"}, 5)), Outcome::proceed);

  auto older = open("s");
  auto newer = open("s");
  EXPECT_EQ(answer(older, found({R"({"n":1})"}, 5)), Outcome::proceed);
  EXPECT_TRUE(s_.subscriptions.at("s").held.has_value()) << "the newer subscription was touched";

  EXPECT_EQ(answer(newer, Cancelled::into_error()), Outcome::proceed);
  EXPECT_EQ(read_texts(client_fd_), std::vector<std::string>{});
}

TEST_F(AnswerReqTest, AQueryFailureClosesTheSubscriptionAndIsCountedAsAQueryError) {
  const uint64_t before = relay_counters().error(ErrorSource::query).load();
  auto instance = open("s", {});
  EXPECT_EQ(answer(instance, Error("query failed here", Error("the walk broke"))), Outcome::proceed);
  EXPECT_EQ(read_texts(client_fd_), std::vector<std::string>{closed("s", "error: query failed")});
  EXPECT_FALSE(s_.subscriptions.contains("s"));
  EXPECT_EQ(relay_counters().error(ErrorSource::query).load(), before + 1);
}

TEST_F(AnswerReqTest, ARestrictedResultIsRefusedByAuthenticatedStateWithTheChallengeOnce) {
  const uint64_t before = relay_counters().error(ErrorSource::query).load();
  auto first = open("s");
  EXPECT_EQ(answer(first, Restricted::into_error()), Outcome::proceed);
  auto got = read_texts(client_fd_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(R"(["AUTH",")")) << got[0];
  EXPECT_EQ(got[1], closed("s", "auth-required: some results require authentication"));
  EXPECT_FALSE(s_.subscriptions.contains("s"));

  s_.authed.insert(std::array<uint8_t, 32>{1});
  auto second = open("t");
  EXPECT_EQ(answer(second, Restricted::into_error()), Outcome::proceed);
  EXPECT_EQ(read_texts(client_fd_), std::vector<std::string>{closed("t", "restricted: some results are not for you")});
  EXPECT_EQ(relay_counters().error(ErrorSource::query).load(), before) << "a refusal is no query error";
}


// ---- over loopback connections, through the real connection loop ----

// A filter of 129 ids (more than a REQ may read inline), none stored.
std::string many_ids(char digit = 'e') {
  std::string out = R"({"ids":[)";
  for (int i = 0; i < 129; ++i) {
    if (i) out += ',';
    std::string id(64, digit);
    id.replace(60, 4, fmt::format("{:04x}", i));
    out += '"' + id + '"';
  }
  return out + "]}";
}
std::string req(std::string_view id, std::string_view filters) {
  return R"(["REQ",")" + std::string(id) + R"(",)" + std::string(filters) + "]";
}

using test::eventually;

class ReqWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    store_ = open_test_store(dir_.path());
    opened_store();
    relay_ = std::make_shared<RelayState>(settings_, *rt_, *store_, seams_, shards_, IntakeMaker(),
                                          RelayState::default_query_permits(), search_);
    seams_.req = handle_req;
    acceptor_ = std::make_unique<test::WsAcceptor>(*rt_, [relay = relay_](http::Stream sock,
                                                                          std::string rest) {
      spawn_connection(relay, std::move(sock), std::move(rest), "127.0.0.1");
    });
  }
  void TearDown() override {
    permits_.clear();
    acceptor_.reset();
    EXPECT_TRUE(relay_->connections.wait_idle(10s));
    rt_.reset();
    relay_.reset();
  }

  // Between the store's opening and the relay state's making.
  virtual void opened_store() {}

  std::unique_ptr<test::RawWsClient> connect() {
    auto c = test::RawWsClient::connect(acceptor_->port());
    EXPECT_TRUE(c) << "the upgrade failed";
    return c;
  }

  // A member, so that std::exchange isn't found beside it.
  static std::vector<std::string> exchange(test::RawWsClient& c, std::string_view text) {
    return test::exchange(c, text);
  }
  // Every query permit, so that query tasks wait.
  void hold_permits() {
    test::take_every_permit(relay_->queries, permits_);
  }
  void release_permits() { permits_.clear(); }

  // The next `n` text frames.
  static std::vector<std::string> next_texts(test::RawWsClient& c, size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto t = c.read_text();
      if (!t) break;
      out.push_back(std::move(*t));
    }
    EXPECT_EQ(out.size(), n) << "fewer frames came";
    return out;
  }

  static RelaySettings wire_settings() {
    RelaySettings s = test::default_relay_settings();
    s.timings = {.keep_alive = 10s, .silence = 20s, .flush_limit = 5s, .drain = 2s};
    s.auth_kinds = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4});
    return s;
  }

  size_t shards_ = 2;
  RelaySettings settings_ = wire_settings();
  ScratchDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<Store> store_;
  // The relay's search index; none: search off.
  std::shared_ptr<const SearchPort> search_;
  std::shared_ptr<RelayState> relay_;
  Handlers seams_;
  std::unique_ptr<test::WsAcceptor> acceptor_;
  std::vector<SemaphorePermit> permits_;
};

TEST_F(ReqWireTest, TheIdIsCheckedBeforeAnythingElse) {
  hold_permits();
  struct Case {
    std::string message;
    std::vector<std::string> replies;
  };
  const std::string longest(100, 'x');
  const std::string too_long(101, 'x');
  const Case cases[] = {
      {R"(["REQ"])", {R"(["NOTICE","invalid: REQ requires a subscription id"])"}},
      {R"(["REQ",5,{}])", {R"(["NOTICE","invalid: REQ requires a subscription id"])"}},
      {R"(["REQ","",{}])", {closed("", "invalid: bad subscription id")}},
      {req(too_long, "{}"), {closed(too_long, "invalid: bad subscription id")}},
      // The id is checked before the filters.
      {R"(["REQ","",{"kinds":"x"}])", {closed("", "invalid: bad subscription id")}},
      // Accepted: its query waits for a permit.
      {req(longest, many_ids()), {}},
      {req("\u00e9", many_ids()), {}},
  };
  auto c = connect();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.message);
    EXPECT_EQ(exchange(*c, k.message), k.replies);
  }
}

TEST_F(ReqWireTest, TwentySubscriptionsAreOpenAtMostAndAReusedIdIsNeverRefused) {
  hold_permits();
  auto c = connect();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(exchange(*c, req("s" + std::to_string(i), many_ids())), std::vector<std::string>{});
  EXPECT_EQ(exchange(*c, req("s20", many_ids())), std::vector<std::string>{closed("s20", "error: too many subscriptions")});
  // Replacing one of the twenty is no new subscription.
  EXPECT_EQ(exchange(*c, req("s7", many_ids('f'))), std::vector<std::string>{});
  // A closed one makes room.
  EXPECT_EQ(exchange(*c, R"(["CLOSE","s3"])"), std::vector<std::string>{});
  EXPECT_EQ(exchange(*c, req("s20", many_ids())), std::vector<std::string>{});

  // Once the queries run, each open subscription is answered exactly once.
  release_permits();
  std::vector<std::string> got = next_texts(*c, 20);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (int i = 0; i <= 20; ++i)
    if (i != 3) want.push_back(eose("s" + std::to_string(i)));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(exchange(*c, ""), std::vector<std::string>{});
}

TEST_F(ReqWireTest, AFilterOrAccessRefusalClosesAnOpenSubscriptionOfTheSameId) {
  hold_permits();
  auto c = connect();
  EXPECT_EQ(exchange(*c, req("s", many_ids())), std::vector<std::string>{});
  auto refused = exchange(*c, req("s", R"({"kinds":"x"})"));
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_TRUE(refused[0].starts_with(R"(["CLOSED","s","invalid:)")) << refused[0];

  EXPECT_EQ(exchange(*c, req("t", many_ids())), std::vector<std::string>{});
  auto protected_kind = exchange(*c, req("t", R"({"kinds":[4]})"));
  ASSERT_EQ(protected_kind.size(), 2u);
  EXPECT_TRUE(protected_kind[0].starts_with(R"(["AUTH",")")) << protected_kind[0];
  EXPECT_EQ(protected_kind[1], closed("t", "auth-required: auth-protected kinds require an authors or #p filter"));
  // Later filters are not looked at once one is refused.
  EXPECT_EQ(exchange(*c, req("u", R"({"kinds":[4]},{"kinds":[4],"authors":[")" + std::string(64, 'a') + R"("]})")),
            std::vector<std::string>{closed("u", "auth-required: auth-protected kinds require an authors or #p filter")});

  // The closed subscriptions' queries were cancelled: nothing comes for them.
  release_permits();
  EXPECT_TRUE(eventually([&] { return relay_->queries.waiting() == 0; }));
  EXPECT_EQ(exchange(*c, ""), std::vector<std::string>{});
}

TEST_F(ReqWireTest, ACloseWhileWaitingForAPermitTakesNoneIsCountedAndTheNextReqGetsIt) {
  hold_permits();
  auto c = connect();
  const uint64_t reqs = relay_counters().reqs.count.load();
  EXPECT_EQ(exchange(*c, req("a", many_ids())), std::vector<std::string>{});
  ASSERT_TRUE(eventually([&] { return relay_->queries.waiting() == 1; }));
  EXPECT_EQ(exchange(*c, R"(["CLOSE","a"])"), std::vector<std::string>{});
  // Ended as cancelled without a permit, and counted.
  ASSERT_TRUE(eventually([&] { return relay_counters().reqs.count.load() == reqs + 1; }));
  EXPECT_EQ(relay_->queries.available(), 0u);

  EXPECT_EQ(exchange(*c, req("b", many_ids())), std::vector<std::string>{});
  // One permit back: it passes over the cancelled waiter to b.
  permits_.pop_back();
  EXPECT_EQ(next_texts(*c, 1), std::vector<std::string>{eose("b")});
  EXPECT_TRUE(eventually([&] { return relay_counters().reqs.count.load() == reqs + 2; }));
  EXPECT_EQ(relay_->queries.waiting(), 0u);
  EXPECT_EQ(exchange(*c, ""), std::vector<std::string>{});
}

// The REQ job throws once its fail point is set.
struct ThrowingJob {
  ThrowingJob() { fail_point_hook().store(&hook); }
  ~ThrowingJob() { fail_point_hook().store(nullptr); }
  static int hook(const char* where) { return std::string_view(where) == kReqJobFailPoint ? 5 : 0; }
};

TEST_F(ReqWireTest, AJobThatThrowsClosesTheSubscriptionWithOneErrorLineAndTheConnectionGoesOn) {
  static const bool logging = log::setup("kavro_relay::relay=error", false).ok();
  ASSERT_TRUE(logging);
  auto c = connect();
  const uint64_t panics = relay_counters().error(ErrorSource::panic).load();
  const uint64_t query_errors = relay_counters().error(ErrorSource::query).load();
  const uint64_t reqs = relay_counters().reqs.count.load();
  std::string logged;
  {
    ThrowingJob throwing;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(c->send_text(req("s", many_ids())));
    auto got = next_texts(*c, 1);
    logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, std::vector<std::string>{closed("s", "error: query failed")});
  }
  EXPECT_EQ(relay_counters().error(ErrorSource::panic).load(), panics + 1);
  EXPECT_EQ(relay_counters().error(ErrorSource::query).load(), query_errors + 1);
  EXPECT_EQ(relay_counters().reqs.count.load(), reqs + 1);
  size_t lines = 0;
  for (size_t at = 0; (at = logged.find("query failed: query task panicked: ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u) << logged;
  EXPECT_NE(logged.find("ERROR"), std::string::npos) << logged;
  // The same id works again on the same connection.
  EXPECT_TRUE(c->send_text(req("s", many_ids())));
  EXPECT_EQ(next_texts(*c, 1), std::vector<std::string>{eose("s")});
}

// ---- with the writer thread and the live threads ----

const std::string kPk(64, '1');

// The content of an EVENT frame for `id`; none for any other frame.
std::optional<std::string> event_content(const std::string& frame, std::string_view id) {
  auto v = json::parse(frame);
  if (!v || v->type() != json::Type::Array) return std::nullopt;
  const auto& items = v->as_array();
  if (items.size() != 3 || items[0].as_string() != "EVENT" || items[1].as_string() != id) return std::nullopt;
  for (const auto& m : items[2].as_object())
    if (m.key == "content") return m.value.as_string();
  return std::nullopt;
}

class LiveReqTest : public ReqWireTest {
 protected:
  void SetUp() override {
    // A connection's live events keep their storage order across shards.
    shards_ = 8;
    ReqWireTest::SetUp();
    ASSERT_TRUE(relay_->monitors.start_threads().ok());
    auto [writer, rx] = Writer::channel(store_);
    writer_.emplace(std::move(writer));
    WriterContext ctx;
    ctx.store = store_;
    ctx.requests = std::move(rx);
    ctx.shards = std::make_shared<MonitorsBroadcast>(relay_, relay_->monitors);
    ctx.search = std::move(search_feed_);
    ASSERT_TRUE(Writer::start(std::move(ctx), join_).ok());
  }
  void TearDown() override {
    if (writer_) Writer::stop(*writer_, join_);
    writer_.reset();
    ReqWireTest::TearDown();
  }

  // Stores an event of kind 1 whose content is `content`; its seq.
  uint64_t write(const std::string& content, uint16_t kind = 1, uint64_t created_at = 1000) {
    auto r = send_to_writer(*writer_, text(quick_record(kPk, kind, created_at, {}, content)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    EXPECT_TRUE(!r.ok() || r->code == InsertOutcome::stored);
    return r.ok() ? r->seq : 0;
  }

  // Stores kind-1 events with these contents, letting the writer batch them.
  void write_many(int from, int to) {
    std::vector<OneShotReceiver<WriteResult>> waits;
    for (int i = from; i < to; ++i)
      waits.push_back(writer_->submit_and_wait(text(quick_record(kPk, 1, 1000 + i, {}, std::to_string(i)))));
    for (auto& w : waits) {
      auto r = w.wait();
      ASSERT_TRUE(r && r->ok());
    }
  }

  std::optional<Writer> writer_;
  WriterJoin join_;
  // What the writer feeds the search indexer, with search on.
  std::optional<SearchFeed> search_feed_;
};

TEST_F(LiveReqTest, StoredEventsThenEoseThenLiveEventsUntilClose) {
  for (int i = 0; i < 3; ++i) write("old" + std::to_string(i), 1, 1000 + i);
  auto c = connect();
  ASSERT_TRUE(c->send_text(R"(["REQ","s",{"kinds":[1]}])"));
  auto answer = next_texts(*c, 4);
  ASSERT_EQ(answer.size(), 4u);
  // Newest first.
  EXPECT_EQ(event_content(answer[0], "s"), "old2");
  EXPECT_EQ(event_content(answer[1], "s"), "old1");
  EXPECT_EQ(event_content(answer[2], "s"), "old0");
  EXPECT_EQ(answer[3], eose("s"));

  write("new0", 1, 900);
  write("other kind", 2);
  write("new1", 1, 2000);
  auto live = next_texts(*c, 2);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(event_content(live[0], "s"), "new0");
  EXPECT_EQ(event_content(live[1], "s"), "new1");

  EXPECT_EQ(exchange(*c, R"(["CLOSE","s"])"), std::vector<std::string>{});
  write("after close");
  EXPECT_EQ(exchange(*c, ""), std::vector<std::string>{});
}

TEST_F(LiveReqTest, NoFiltersGiveEoseAloneAndTheSubscriptionReceivesNothing) {
  write("stored");
  auto c = connect();
  EXPECT_EQ(next_texts(*c, 0), std::vector<std::string>{});
  ASSERT_TRUE(c->send_text(R"(["REQ","s"])"));
  EXPECT_EQ(next_texts(*c, 1), std::vector<std::string>{eose("s")});
  write("later");
  EXPECT_EQ(exchange(*c, ""), std::vector<std::string>{});
}

// Events stored while REQs start: each REQ gets every event exactly once,
// the stored ones before its EOSE and the rest after it in storage order.
TEST_F(LiveReqTest, EventsStoredAroundTheSnapshotAreSentExactlyOnceAndInOrder) {
  constexpr int kEvents = 300;
  constexpr int kClients = 6;
  std::vector<std::unique_ptr<test::RawWsClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect());
  std::thread writing([&] {
    for (int i = 0; i < kEvents; ++i) {
      write(std::to_string(i), 1, 1000 + i);
      std::this_thread::sleep_for(1ms);
    }
  });
  // The REQs start at different moments of the writing, half of them on the task path.
  for (int i = 0; i < kClients; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * i));
    const std::string filters = i % 2 == 0 ? R"({"kinds":[1],"limit":1000})" : many_ids() + R"(,{"kinds":[1],"limit":1000})";
    ASSERT_TRUE(clients[i]->send_text(req("s", filters)));
  }
  writing.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    std::vector<int> seen(kEvents, 0);
    bool eose_seen = false;
    int last_live = -1;
    int received = 0;
    while (received < kEvents || !eose_seen) {
      auto t = clients[i]->read_text();
      ASSERT_TRUE(t) << "only " << received << " events came";
      if (*t == eose("s")) {
        EXPECT_FALSE(eose_seen);
        eose_seen = true;
        continue;
      }
      auto content = event_content(*t, "s");
      ASSERT_TRUE(content) << *t;
      const int n = std::stoi(*content);
      ++seen[n];
      ++received;
      if (eose_seen) {
        EXPECT_GT(n, last_live) << "live events out of storage order";
        last_live = n;
      }
    }
    EXPECT_TRUE(eose_seen);
    for (int n = 0; n < kEvents; ++n) EXPECT_EQ(seen[n], 1) << "event " << n;
    EXPECT_EQ(exchange(*clients[i], ""), std::vector<std::string>{});
  }
}

TEST_F(LiveReqTest, TooManyEventsArrivingWhileTheQueryWaitsCloseTheSubscription) {
  hold_permits();
  auto c = connect();
  EXPECT_EQ(exchange(*c, req("s", many_ids() + R"(,{"kinds":[1]})")), std::vector<std::string>{});
  // 16384 held notices are allowed; the next one closes the subscription.
  for (int i = 0; i < 16384; i += 512) {
    write_many(i, i + 512);
    // Lets the connection take its notices as they come.
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_EQ(exchange(*c, ""), std::vector<std::string>{});
  write("one more");
  EXPECT_EQ(next_texts(*c, 1),
            std::vector<std::string>{closed("s", "error: too many new events arrived while the query ran; ask again")});
  // The late answer of the closed subscription is dropped.
  release_permits();
  EXPECT_TRUE(eventually([&] { return relay_->queries.waiting() == 0; }));
  write("after");
  EXPECT_EQ(exchange(*c, ""), std::vector<std::string>{});
}

TEST_F(LiveReqTest, NostrToolsGetsStoredEventsEoseLiveEventsAndTheChallengeForAProtectedKind) {
  write("old0", 1, 1000);
  write("old1", 1, 1001);
  const uint64_t reqs = relay_counters().reqs.count.load();
  std::atomic<bool> done{false};
  // Live events from the moment the REQ's stored part was answered.
  std::thread live([&] {
    while (!done && relay_counters().reqs.count.load() == reqs) std::this_thread::sleep_for(1ms);
    for (int i = 0; !done; ++i) {
      write("live" + std::to_string(i), 1, 2000 + i);
      std::this_thread::sleep_for(20ms);
    }
  });
  const test::ScriptRun run = test::run_e2e_script("req_client.mjs " + std::to_string(acceptor_->port()));
  done = true;
  live.join();
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(run.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 8u) << run.out;
  EXPECT_EQ(lines[0], "stored old1");
  EXPECT_EQ(lines[1], "stored old0");
  EXPECT_EQ(lines[2], "eose");
  EXPECT_EQ(lines[3], "live live0");
  EXPECT_EQ(lines[4], "live live1");
  EXPECT_EQ(lines[5], "live live2");
  ASSERT_TRUE(lines[6].starts_with("challenge ")) << run.out;
  EXPECT_TRUE(is_lower_hex64(lines[6].substr(10))) << run.out;
  EXPECT_EQ(lines[7], "closed auth-required: auth-protected kinds require an authors or #p filter");
}

// A client that never reads: once 16 MiB of live events wait for it the
// live threads append no more and mark it behind, so what the server holds
// for it stays bounded; the connection is then dropped as behind, even while
// a flush is waiting for its socket.
class NeverReadingLiveReqTest : public LiveReqTest {
 protected:
  void SetUp() override {
    // Far beyond the test's own wait: only the behind rule can end the connection in time.
    settings_.timings.flush_limit = 600s;
    LiveReqTest::SetUp();
  }
};

TEST_F(NeverReadingLiveReqTest, AClientThatNeverReadsHoldsAtMostSixteenMiBOfLiveEventsAndIsDroppedAsBehind) {
  auto c = test::RawWsClient::connect(acceptor_->port(), {}, 4096);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send_text(R"(["REQ","s",{"kinds":[1]}])"));
  ASSERT_EQ(next_texts(*c, 1), std::vector<std::string>{eose("s")});
  const uint64_t dropped = relay_counters().dropped(DropReason::behind).load();
  const uint64_t stalled = relay_counters().dropped(DropReason::stalled).load();
  const int64_t open_before = relay_counters().connections.load();
  // What the relay keeps unsent for the connection, and whether it is behind.
  auto held_for_client = [&](uint64_t& unsent, bool& behind) {
    MonitorShard& shard = relay_->monitors.shard_of(0);
    MutexLock lock(shard.mu);
    auto it = shard.index.connections().find(0);
    if (it == shard.index.connections().end()) return false;
    unsent = it->second.outgoing->unsent();
    behind = it->second.inbox->flag();
    return true;
  };
  const std::string big(100000, 'x');
  uint64_t most = 0;
  bool behind = false;
  // In large batches, so that 16 MiB are reached well before the flush limit.
  for (int i = 0; i < 250; i += 50) {
    std::vector<OneShotReceiver<WriteResult>> waits;
    for (int k = i; k < i + 50; ++k)
      waits.push_back(writer_->submit_and_wait(text(quick_record(kPk, 1, 1000 + k, {}, big + std::to_string(k)))));
    for (auto& w : waits) ASSERT_TRUE(w.wait());
    // The live threads have matched what was stored.
    ASSERT_TRUE(eventually([&] {
      for (size_t n = 0; n < relay_->monitors.size(); ++n)
        if (relay_->monitors.shard(n).batches_done.load() != relay_->monitors.shard(n).batches_sent.load()) return false;
      return true;
    }));
    uint64_t unsent = 0;
    if (!held_for_client(unsent, behind)) break;
    most = std::max(most, unsent);
  }
  // The drop follows the flag at once, so the connection may be gone before
  // the flag was seen here: the behind count below is what proves it.
  (void)behind;
  EXPECT_LE(most, kLiveUnsentLimit + 2 * big.size()) << "more than 16 MiB were kept for the client";
  EXPECT_TRUE(eventually([&] { return relay_counters().connections.load() == open_before - 1; }, 30s));
  EXPECT_EQ(relay_counters().dropped(DropReason::behind).load(), dropped + 1);
  EXPECT_EQ(relay_counters().dropped(DropReason::stalled).load(), stalled);
}

// A large answer is no live backlog: a client reading promptly takes a
// 20 MiB answer while live events keep coming and is not dropped.
TEST_F(LiveReqTest, APromptReaderOfATwentyMiBAnswerDuringLiveTrafficIsNotDropped) {
  const std::string big(100000, 'y');
  for (int i = 0; i < 210; ++i) write(big, 1, 1000 + i);
  const uint64_t behind = relay_counters().dropped(DropReason::behind).load();
  auto c = connect();
  std::atomic<bool> done{false};
  std::thread live([&] {
    for (int i = 0; !done && i < 200; ++i) {
      write("live" + std::to_string(i), 1, 5000 + i);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(c->send_text(R"(["REQ","s",{"kinds":[1],"limit":1000}])"));
  size_t stored = 0, live_seen = 0;
  bool eosed = false;
  while (auto t = c->read_text(10s)) {
    if (*t == eose("s")) {
      eosed = true;
      continue;
    }
    auto content = event_content(*t, "s");
    ASSERT_TRUE(content) << t->substr(0, 200);
    if (*content == big) {
      EXPECT_FALSE(eosed);
      ++stored;
    } else {
      ++live_seen;
    }
    if (eosed && live_seen > 0 && stored == 210) break;
  }
  done = true;
  live.join();
  EXPECT_TRUE(eosed);
  EXPECT_EQ(stored, 210u);
  EXPECT_GT(live_seen, 0u);
  EXPECT_EQ(relay_counters().dropped(DropReason::behind).load(), behind);
  // The connection is still there; what came meanwhile is live events only.
  for (const std::string& t : exchange(*c, "")) EXPECT_TRUE(event_content(t, "s")) << t.substr(0, 200);
}

// Threads at work together: the writer and the live threads deliver while
// clients open, replace and close subscriptions and connections come and go.
TEST_F(LiveReqTest, ReqAndCloseChurnWithLiveDeliveryAndEndingConnections) {
  std::atomic<bool> done{false};
  std::thread writing([&] {
    for (int i = 0; !done; ++i) {
      write("churn" + std::to_string(i), 1, 1000 + i);
      std::this_thread::sleep_for(200us);
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        auto c = test::RawWsClient::connect(acceptor_->port());
        if (!c) continue;
        for (int k = 0; k < 20; ++k) {
          const std::string id = "s" + std::to_string(k % 3);
          c->send_text(req(id, k % 4 == 0 ? many_ids() + R"(,{"kinds":[1]})" : R"({"kinds":[1],"limit":5})"));
          if (k % 2 == 1) c->send_text(R"(["CLOSE",")" + id + R"("])");
          // Reads a little of what came.
          c->read_text(1ms);
        }
        // Every other connection ends without a word; the others after their answers.
        if ((round + t) % 2 == 0) exchange(*c, "");
      }
    });
  }
  for (auto& c : clients) c.join();
  done = true;
  writing.join();
  EXPECT_TRUE(relay_->connections.wait_idle(10s));
  EXPECT_TRUE(eventually([&] { return relay_->monitors.connection_count() == 0; }));
  EXPECT_TRUE(eventually([&] { return relay_->queries.waiting() == 0; }));
}

using test::CommitHold;

TEST_F(LiveReqTest, AReqSentWhileABatchCommitsSeesItsEventsUnlessTheCommitTakesASecond) {
  auto c = connect();
  {
    CommitHold hold(*store_);
    auto pending = writer_->submit_and_wait(text(quick_record(kPk, 1, 1000, {}, "committing")));
    ASSERT_TRUE(hold.wait_held());
    ASSERT_TRUE(c->send_text(R"(["REQ","s",{"kinds":[1]}])"));
    // Released once the REQ waits for the batch.
    EXPECT_TRUE(eventually([&] { return store_->write_marks().waiting() == 1; })) << "the REQ never waited";
    hold.release();
    ASSERT_TRUE(pending.wait());
    auto answer = next_texts(*c, 2);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(event_content(answer[0], "s"), "committing") << answer[0];
    EXPECT_EQ(answer[1], eose("s"));
    EXPECT_EQ(exchange(*c, R"(["CLOSE","s"])"), std::vector<std::string>{});
  }
  {
    // Past one second the REQ goes on without the batch.
    CommitHold hold(*store_);
    auto pending = writer_->submit_and_wait(text(quick_record(kPk, 1, 1001, {}, "slow")));
    ASSERT_TRUE(hold.wait_held());
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->send_text(R"(["REQ","t",{"kinds":[1]}])"));
    auto answer = next_texts(*c, 2);
    // It waited for the batch as long as it may, and no longer.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 990ms);
    ASSERT_EQ(answer.size(), 2u);
    EXPECT_EQ(event_content(answer[0], "t"), "committing");
    EXPECT_EQ(answer[1], eose("t")) << "the REQ waited for the held commit";
    hold.release();
    ASSERT_TRUE(pending.wait());
  }
}

TEST_F(LiveReqTest, AReplacingReqGetsOnlyItsOwnAnswerThoughTheFirstQueryStillWaited) {
  write("first kind", 1);
  write("second kind", 2);
  hold_permits();
  auto c = connect();
  EXPECT_EQ(exchange(*c, req("s", many_ids() + R"(,{"kinds":[1]})")), std::vector<std::string>{});
  EXPECT_EQ(exchange(*c, req("s", many_ids() + R"(,{"kinds":[2]})")), std::vector<std::string>{});
  release_permits();
  auto answer = next_texts(*c, 2);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(event_content(answer[0], "s"), "second kind") << answer[0];
  EXPECT_EQ(answer[1], eose("s"));
  EXPECT_TRUE(eventually([&] { return relay_->queries.waiting() == 0; }));
  // Live, too, only the second filters count.
  write("live first kind", 1);
  write("live second kind", 2);
  auto live = next_texts(*c, 1);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(event_content(live[0], "s"), "live second kind") << live[0];
  EXPECT_EQ(exchange(*c, ""), std::vector<std::string>{});
}

// ---- word searches ----

// A relay whose search index fails every search.
class FailingSearchWireTest : public ReqWireTest {
 protected:
  void opened_store() override {
    search_ = std::make_shared<test::FakeSearchPort>(
        std::vector<uint16_t>{}, [](const Store&, Txn&, const Filter&, uint64_t) {
          return Result<std::vector<SearchHit>>(Error("a segment could not be read"));
        });
  }
};

TEST_F(FailingSearchWireTest, AFailedSearchIsClosedAsAQueryFailureAndTheConnectionGoesOn) {
  auto c = connect();
  const uint64_t query_errors = relay_counters().error(ErrorSource::query).load();
  ASSERT_TRUE(c->send_text(req("s", R"({"kinds":[1]},{"search":"hello"})")));
  EXPECT_EQ(next_texts(*c, 1), std::vector<std::string>{closed("s", "error: query failed")});
  EXPECT_EQ(relay_counters().error(ErrorSource::query).load(), query_errors + 1);
  // The filter's own refusals come before any search.
  std::string many;
  for (int i = 0; i < 33; ++i) many += " w" + std::to_string(i);
  EXPECT_EQ(exchange(*c, req("t", R"({"search":")" + many + R"("})")),
            std::vector<std::string>{closed("t", "invalid: search has more than 32 terms")});
  // The same connection and id go on; what needs no index still runs.
  ASSERT_TRUE(c->send_text(req("s", R"({"kinds":[1],"search":"pow:0 -hello"})")));
  EXPECT_EQ(next_texts(*c, 1), std::vector<std::string>{eose("s")});
}

// The event of a search test's batch.
struct SearchEvent {
  uint16_t kind;
  std::string content;
};

// Texts every batch of a search test holds, one event each: case, accents,
// tokens about the length bound (40 bytes and longer are dropped), CJK runs
// (one token each); kind 1 but for a note of the protected kind 4.
std::vector<SearchEvent> search_events() {
  const std::vector<std::string> notes = {"Apple PIE recipe",
          "apple tart",
          "caf\u00e9 cr\u00e8me",
          "CAFE au lait",
          std::string(39, 'k') + " k39",
          std::string(40, 'k') + " k40",
          std::string(41, 'k') + " k41",
          "\u6771\u4eac\u30bf\u30ef\u30fc\u306e\u591c\u666f",
          "\u6771\u4eac \u99c5",
          "nothing here"};
  std::vector<SearchEvent> out;
  for (const std::string& n : notes) out.push_back({1, n});
  out.push_back({4, "apple secret"});
  return out;
}

// A relay with its search index and indexer thread, as serve starts them:
// one batch of events indexed and committed, a second stored through the
// writer but left in the index's commit window (the unindexed tail), and
// the test's live events after it.
class LiveSearchReqTest : public LiveReqTest {
 protected:
  void opened_store() override {
    {
      ActingWriter acting;
      OpenedSearchIndex opened = must(SearchIndex::open((dir_.path() / "search").string(), {}, *store_));
      index_ = opened.index;
      std::vector<Bytes> indexed;
      for (size_t i = 0; i < events_.size(); ++i) indexed.push_back(record(0, i));
      store_records(*store_, indexed, 1'700'000'000);
      auto channel = std::make_shared<SearchChannel>();
      SearchIndexer ix;
      ix.work = channel;
      ix.state = std::move(opened.state);
      // Nothing the writer sends is committed while the test runs.
      ix.commit_ms = 600000;
      ix.store = store_;
      indexer_ = IndexerThread::start(std::move(ix));
      search_feed_.emplace(std::move(channel));
    }
    const uint64_t stored = must(current_next_seq(*store_));
    ASSERT_TRUE(eventually([&] { return index_->indexed_up_to() >= stored; }));
    search_ = index_;
  }
  void TearDown() override {
    LiveReqTest::TearDown();
    indexer_.reset();
  }

  // The batch's `i`th event: created_at orders batches, then events.
  Bytes record(int batch, size_t i) const {
    return quick_record(kPk, events_[i].kind, created_at(batch, i), {}, events_[i].content);
  }
  static uint64_t created_at(int batch, size_t i) { return 1000 + 100 * batch + i; }
  void write_batch(int batch) {
    for (size_t i = 0; i < events_.size(); ++i) write(events_[i].content, events_[i].kind, created_at(batch, i));
  }

  const std::vector<SearchEvent> events_ = search_events();
  std::shared_ptr<SearchIndex> index_;
  std::unique_ptr<IndexerThread> indexer_;
};

// For each word, what the live matcher (Filter::matches) says of the three
// batches decides: the stored part from the index and the tail, newest
// first, then the live events in storage order.
TEST_F(LiveSearchReqTest, ASearchGetsItsStoredMatchesFromIndexAndTailThenStaysLive) {
  write_batch(1);
  const uint64_t tail_from = must(current_next_seq(*store_)) - events_.size();
  ASSERT_LE(index_->indexed_up_to(), tail_from) << "the second batch was committed";

  const std::vector<std::string> words = {"apple", "APPLE -tart", "pie recipe", "cafe", "cr\u00e8me",
                                          std::string(39, 'k'), std::string(40, 'k'), std::string(41, 'k'),
                                          "\u6771\u4eac", "\u6771\u4eac\u30bf\u30ef\u30fc\u306e\u591c\u666f", "-apple", "apple"};
  std::vector<Filter> filters;
  auto c = connect();
  // The last one, without kinds, hides the protected kind from a connection
  // that hasn't authenticated.
  for (size_t q = 0; q < words.size(); ++q) {
    const std::string kinds = q + 1 < words.size() ? R"("kinds":[1],)" : "";
    const std::string filter = "{" + kinds + R"("search":")" + words[q] + R"( sort:new"})";
    auto values = json::parse("[" + filter + "]");
    ASSERT_TRUE(values);
    auto checked = check_filters(*relay_, values->as_array());
    ASSERT_TRUE(checked) << checked.error().message();
    filters.push_back(std::move(checked->front()));
    ASSERT_TRUE(c->send_text(req("q" + std::to_string(q), filter)));
  }
  // Kind 7 is no search: its live event marks the end of the others'.
  ASSERT_TRUE(c->send_text(req("z", R"({"kinds":[7]})")));

  // The expected contents of each subscription: stored, then live.
  std::vector<std::vector<std::string>> stored_want(words.size()), live_want(words.size());
  for (size_t q = 0; q < words.size(); ++q) {
    for (int batch : {1, 0})
      for (size_t i = events_.size(); i-- > 0;)
        if (filters[q].matches(view_of(record(batch, i)))) stored_want[q].push_back(events_[i].content);
    for (size_t i = 0; i < events_.size(); ++i)
      if (filters[q].matches(view_of(record(2, i)))) live_want[q].push_back(events_[i].content);
  }

  std::map<std::string, std::vector<std::string>> got;
  size_t eoses = 0;
  while (eoses < words.size() + 1) {
    auto t = c->read_text();
    ASSERT_TRUE(t) << "only " << eoses << " EOSEs came";
    auto v = json::parse(*t);
    ASSERT_TRUE(v && v->type() == json::Type::Array) << *t;
    const std::string sub = v->as_array()[1].as_string();
    if (*t == eose(sub)) {
      ++eoses;
      continue;
    }
    auto content = event_content(*t, sub);
    ASSERT_TRUE(content) << *t;
    got[sub].push_back(*content);
  }
  for (size_t q = 0; q < words.size(); ++q) {
    SCOPED_TRACE("stored: " + words[q]);
    EXPECT_EQ(got["q" + std::to_string(q)], stored_want[q]);
  }
  // Every word matches something, somewhere, but words of 40 bytes or more:
  // no index holds them, so a search of nothing else matches nothing.
  for (size_t q = 0; q < words.size(); ++q)
    EXPECT_EQ(stored_want[q].empty(), words[q] == std::string(40, 'k') || words[q] == std::string(41, 'k'))
        << words[q];

  got.clear();
  write_batch(2);
  write("the end", 7, 5000);
  for (;;) {
    auto t = c->read_text();
    ASSERT_TRUE(t) << "the end never came";
    auto v = json::parse(*t);
    ASSERT_TRUE(v && v->type() == json::Type::Array) << *t;
    const std::string sub = v->as_array()[1].as_string();
    auto content = event_content(*t, sub);
    ASSERT_TRUE(content) << *t;
    if (sub == "z") break;
    got[sub].push_back(*content);
  }
  for (size_t q = 0; q < words.size(); ++q) {
    SCOPED_TRACE("live: " + words[q]);
    EXPECT_EQ(got["q" + std::to_string(q)], live_want[q]);
  }
}

}  // namespace
}  // namespace kavro
