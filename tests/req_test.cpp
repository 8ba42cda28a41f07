// REQ from the client's side: the checks and limits before a subscription
// opens, its answer (stored events, EOSE, the live events held meanwhile,
// each once and in order), CLOSE and replacing REQs, query failures and the
// query task's permit; and the hex payloads and single filter of NEG-OPEN.
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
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
#include "relay/mod/checks.h"
#include "relay/mod/dispatch.h"
#include "relay/mod/neg_payload.h"
#include "relay/mod/req.h"
#include "relay/mod/send.h"
#include "relay/state.h"
#include "relay/ws/connection.h"
#include "relay/ws/outgoing.h"
#include "runtime/asio.h"
#include "support/raw_ws_client.h"
#include "support/ws_acceptor.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;

// Each call allocates a new string, so two results with equal text are still different pointers.
// The replaced-query test depends on this.
std::shared_ptr<const std::string> text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Nothing is escaped: id and reason must already be valid inside a JSON string. The tests compare
// whole frames byte for byte, so spacing counts too.
std::string closed(std::string_view id, std::string_view reason) {
  return R"(["CLOSED",")" + std::string(id) + R"(",")" + std::string(reason) + R"("])";
}
std::string eose(std::string_view id) { return R"(["EOSE",")" + std::string(id) + R"("])"; }
// The json goes in unquoted, as an object: id s with {"n":1} gives ["EVENT","s",{"n":1}].
std::string event(std::string_view id, std::string_view json) {
  return R"(["EVENT",")" + std::string(id) + R"(",)" + std::string(json) + "]";
}

// ---- NEG-OPEN's payload pieces ----

TEST(NegPayload, HexPairsInEitherCaseDecodeAndAnythingElseIsRejected) {
  struct Case {
    std::string_view text;
    // nullopt means rejected, which differs from an empty vector: empty text is valid and decodes
    // to no bytes.
    std::optional<std::vector<uint8_t>> bytes;
  };
  // The rejected texts cover odd lengths (abc, 0a0), a bad digit in either half of a pair, and
  // even-length texts with a space, an x or a dash. In ffff-0 two good pairs come first, so a
  // partial decode must not be returned.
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
  // The limits 1, 2 and 3 only mark the filters, so that the result shows which one was picked.
  std::vector<Filter> three(3);
  three[0].limit = 1;
  three[1].limit = 2;
  three[2].limit = 3;
  auto last = single_filter(std::move(three));
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->limit, 3u);

  // An empty list is a success holding no filter, not an error, so a caller has to check both the
  // result and the optional inside it.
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
    // Ends on an empty socket as well as on a closed one or an error.
    if (r <= 0) break;
    in.append(buf, static_cast<size_t>(r));
  }
  std::vector<std::string> out;
  size_t at = 0;
  while (at + 2 <= in.size()) {
    const uint8_t first = static_cast<uint8_t>(in[at]);
    // The mask drops the top bit, which is the WebSocket mask flag. Server frames are unmasked, so
    // the payload starts right after the length.
    uint64_t len = static_cast<uint8_t>(in[at + 1]) & 0x7F;
    size_t head = 2;
    // 126 announces a 16-bit big-endian length: bytes 0x01 0x2C give 300, and the payload starts
    // at offset 4. 127 announces 64 bits and offset 10.
    if (len == 126) {
      len = (uint64_t{static_cast<uint8_t>(in[at + 2])} << 8) | static_cast<uint8_t>(in[at + 3]);
      head = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(in[at + 2 + i]);
      head = 10;
    }
    // EXPECT records the failure but carries on, so the check below must leave the loop before a
    // partial payload is returned as a text.
    EXPECT_LE(at + head + len, in.size()) << "a frame was cut off";
    if (at + head + len > in.size()) break;
    // The low four bits are the opcode and 1 is text; other frames are stepped over without being
    // reported.
    if ((first & 0x0F) == 0x1) out.push_back(in.substr(at + head, len));
    at += head + len;
  }
  return out;
}

// Runs answer_req on a hand-built session, with no listener or handshake. A test calls open() to
// register a querying subscription, answer() to deliver the query's outcome, then read_texts() on
// client_fd_. The test thread may touch s_ between these calls because answer() returns only when
// the coroutine has ended.
class AnswerReqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    relay_ = std::make_shared<RelayState>(*rt_, 1);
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
    // The session's subscriptions and its queue, which was built on server_fd_, are let go before
    // the descriptor is closed.
    s_.subscriptions.clear();
    s_.outgoing.reset();
    ::close(server_fd_);
    ::close(client_fd_);
    relay_.reset();
    rt_.reset();
  }

  // A querying subscription under `id` holding these notices.
  std::shared_ptr<const std::string> open(const std::string& id, std::vector<LiveNotice> held = {}) {
    auto instance = text(id);
    // emplace leaves an existing key alone, so without the erase a second open of the same id
    // would keep the old instance.
    s_.subscriptions.erase(id);
    auto [it, ok] = s_.subscriptions.emplace(id, SubscriptionEntry(instance, s_.cancel.child()));
    // An engaged held, even an empty one, marks a subscription whose query is still running; a
    // disengaged one means it is live.
    it->second.held = std::move(held);
    return instance;
  }

  // Blocks until the coroutine is done, and get() rethrows anything it threw.
  Outcome answer(std::shared_ptr<const std::string> instance, QueryOutcome outcome) {
    return asio::co_spawn(strand_, answer_req(s_, std::move(instance), std::move(outcome)), asio::use_future).get();
  }

  static LiveNotice stored(const std::shared_ptr<const std::string>& sub, uint64_t seq, std::string json) {
    return LiveNotice{true, seq, sub, text(std::move(json))};
  }
  // The seq of 0 has no meaning here. Compared with a boundary of 10 it would get the notice
  // dropped, so the false flag has to be looked at first.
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
  // The held notices carry this pointer, not the one open() makes for each case, so they are not
  // expected to be matched by pointer.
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
    // Every case reuses the id s; open() replaces the live entry left by the case before with a
    // querying one.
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

  // Both instances read s, so only the pointer can tell the older query's outcome from the
  // newer's.
  auto older = open("s");
  auto newer = open("s");
  EXPECT_EQ(answer(older, found({R"({"n":1})"}, 5)), Outcome::proceed);
  EXPECT_TRUE(s_.subscriptions.at("s").held.has_value()) << "the newer subscription was touched";

  // This query is still the current one, yet its cancellation sends no CLOSED either. Nothing was
  // read since the start, so the empty read below covers all three outcomes.
  EXPECT_EQ(answer(newer, Cancelled::into_error()), Outcome::proceed);
  EXPECT_EQ(read_texts(client_fd_), std::vector<std::string>{});
}

TEST_F(AnswerReqTest, AQueryFailureClosesTheSubscriptionAndIsCountedAsAQueryError) {
  // The counter is reached without the fixture's relay, so the test compares it with its earlier
  // value and not with zero.
  const uint64_t before = relay_counters().error(ErrorSource::query).load();
  auto instance = open("s", {});
  EXPECT_EQ(answer(instance, Error("query failed here", Error("the walk broke"))), Outcome::proceed);
  // The client gets a fixed reason; neither the error's own message nor its cause appears in the
  // frame.
  EXPECT_EQ(read_texts(client_fd_), std::vector<std::string>{closed("s", "error: query failed")});
  EXPECT_FALSE(s_.subscriptions.contains("s"));
  EXPECT_EQ(relay_counters().error(ErrorSource::query).load(), before + 1);
}

TEST_F(AnswerReqTest, ARestrictedResultIsRefusedByAuthenticatedStateWithTheChallengeOnce) {
  const uint64_t before = relay_counters().error(ErrorSource::query).load();
  auto first = open("s");
  EXPECT_EQ(answer(first, Restricted::into_error()), Outcome::proceed);
  auto got = read_texts(client_fd_);
  // ASSERT, because the lines below index both frames.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].starts_with(R"(["AUTH",")")) << got[0];
  EXPECT_EQ(got[1], closed("s", "auth-required: some results require authentication"));
  EXPECT_FALSE(s_.subscriptions.contains("s"));

  // One key in authed is enough to change the refusal from auth-required to restricted.
  s_.authed.insert(std::array<uint8_t, 32>{1});
  auto second = open("t");
  EXPECT_EQ(answer(second, Restricted::into_error()), Outcome::proceed);
  // Exactly one frame is expected, so the AUTH challenge is not sent again.
  EXPECT_EQ(read_texts(client_fd_), std::vector<std::string>{closed("t", "restricted: some results are not for you")});
  EXPECT_EQ(relay_counters().error(ErrorSource::query).load(), before) << "a refusal is no query error";
}

}  // namespace
}  // namespace kavro
