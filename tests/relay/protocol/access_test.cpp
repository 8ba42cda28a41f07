// Who may have what: the filter list checks, the access verdict by filter,
// the refusal texts by authenticated state, and the AUTH challenge as a
// client sees it on the wire (once per connection, before the reply that
// asks for it).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "json/json.h"
#include "relay/counters.h"
#include "relay/protocol/checks.h"
#include "relay/protocol/dispatch.h"
#include "relay/reason.h"
#include "relay/session/connection_io.h"
#include "relay/session/messages.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "runtime/asio.h"
#include "support/fake_search_port.h"
#include "support/node_script.h"
#include "support/raw_ws_client.h"
#include "support/relay_state.h"
#include "support/wire_relay.h"
#include "support/ws_acceptor.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using Key = std::array<uint8_t, 32>;

const std::string kA(64, 'a'), kB(64, 'b'), kC(64, 'c');
Key key(const std::string& hex) { return *parse_hex32(hex); }

json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

std::vector<json::Value> filter_list(std::string_view array_text) { return parse_json(array_text).as_array(); }

class ChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto rt = Runtime::build();
    ASSERT_TRUE(rt.ok());
    rt_ = std::move(rt).value();
    remake([](RelaySettings& s) { s.auth_kinds = auth_kinds_list({4}); });
  }
  // Makes the relay state anew, with `change` made to its settings, and
  // with search on when `index` is given.
  void remake(const std::function<void(RelaySettings&)>& change,
              std::shared_ptr<const SearchPort> index = nullptr) {
    change(settings_);
    relay_ = std::make_unique<RelayState>(settings_, *rt_, *scratch_.store, test::no_handlers(), 1,
                                          IntakeMaker(), RelayState::default_query_permits(), std::move(index));
  }
  Result<std::vector<Filter>> check(std::string_view array_text) {
    const auto values = filter_list(array_text);
    return check_filters(*relay_, values);
  }
  std::unique_ptr<Runtime> rt_;
  test::ScratchStore scratch_;
  RelaySettings settings_ = test::default_relay_settings();
  std::unique_ptr<RelayState> relay_;
};

TEST_F(ChecksTest, TheFilterCountIsTestedOnlyAfterEveryFilterParsed) {
  remake([](RelaySettings& s) { s.max_filters = 10; });
  std::string ten = "[";
  for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"kinds":[1]})";
  auto ok = check(ten + "]");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 10u);

  auto too_many = check(ten + R"(,{"kinds":[1]}])");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "invalid: too many filters");

  // Eleven, the fifth malformed, the ninth malformed otherwise: the fifth's own text.
  std::string eleven = "[";
  for (int i = 0; i < 11; ++i) {
    const char* f = i == 4 ? R"({"kinds":1})" : i == 8 ? R"("not an object")" : R"({"kinds":[1]})";
    eleven += std::string(i ? "," : "") + f;
  }
  auto fifth = check(eleven + "]");
  ASSERT_FALSE(fifth);
  const auto alone = Filter::parse(parse_json(R"({"kinds":1})"), {}, relay_->settings.max_filter_values);
  ASSERT_FALSE(alone);
  EXPECT_EQ(fifth.error().message(), alone.error().message());

  auto empty = check("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(ChecksTest, ParseLimitsAndTextsComeFromTheSettings) {
  remake([](RelaySettings& s) { s.max_filter_values = 2; });
  auto over = check(R"([{"kinds":[1,2,3]}])");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().message().starts_with("invalid: ")) << over.error().message();
  EXPECT_TRUE(check(R"([{"kinds":[1,2]}])"));
  // No store: only single-letter tags are indexed.
  auto tag = check(R"([{"#client":["x"]}])");
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error().message(), "unsupported: #client is not indexed");
}

TEST_F(ChecksTest, BroadFiltersHideTheProtectedKindsAndSearchWordsAreRefused) {
  struct Case {
    std::string filters;
    std::string error;                    // empty: checks pass
    std::vector<uint16_t> hidden;         // of the last filter
    std::optional<std::vector<uint16_t>> kinds;
  };
  const Case cases[] = {
      {R"([{"authors":[")" + kA + R"("]}])", "", {4}, std::nullopt},
      {R"([{}])", "", {4}, std::nullopt},
      {R"([{"ids":[")" + kA + R"("]}])", "", {}, std::nullopt},
      {R"([{"kinds":[1,4]}])", "", {}, std::vector<uint16_t>{1, 4}},
      {R"([{"kinds":[]}])", "", {}, std::vector<uint16_t>{}},
      // Conditions alone need no index; their kinds are left as they are.
      {R"([{"kinds":[1,9],"search":"pow:8"}])", "", {}, std::vector<uint16_t>{1, 9}},
      {R"([{"search":"hello"}])", "unsupported: search is not enabled", {}, std::nullopt},
      {R"([{"kinds":[1],"search":"-spam"}])", "unsupported: search is not enabled", {}, std::nullopt},
      {R"([{"kinds":[1]},{"search":"hello pow:8"}])", "unsupported: search is not enabled", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    auto r = check(c.filters);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->back().hidden_kinds, c.hidden);
    EXPECT_EQ(r->back().kinds, c.kinds);
  }
  // Nothing protected: nothing hidden.
  remake([](RelaySettings& s) { s.auth_kinds = std::make_shared<const std::vector<uint16_t>>(); });
  auto r = check(R"([{}])");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->front().hidden_kinds.empty());
}

// Every sort word is accepted, the ranked ones included: the order only
// changes which events answer. Without a search index search words are refused.
TEST_F(ChecksTest, SortWordsAreAcceptedWhereSearchWordsAreRefused) {
  struct Case {
    std::string filters;
    std::string error;  // empty: the filters pass
  };
  const std::string words = "unsupported: search is not enabled";
  const auto malformed = Filter::parse(parse_json(R"({"kinds":1})"), {}, relay_->settings.max_filter_values);
  ASSERT_FALSE(malformed);
  const std::string not_a_filter = malformed.error().message();
  const Case cases[] = {
      {R"([{"kinds":[1],"search":"sort:new"}])", ""},
      {R"([{"kinds":[1],"search":"pow:8"}])", ""},
      {R"([{"kinds":[1],"search":"pow:8 sort:new distinct:author"}])", ""},
      {R"([{"kinds":[1],"search":"sort:top"}])", ""},
      {R"([{"search":"sort:hot"}])", ""},
      {R"([{"kinds":[0],"search":"sort:controversial pow:4"}])", ""},
      {R"([{"kinds":[1]},{"search":"sort:rising"}])", ""},
      {R"([{"ids":[")" + kA + R"("],"search":"sort:zaps"}])", ""},
      {R"([{"search":"hello sort:top"}])", words},
      {R"([{"search":"sort:top"},{"kinds":1}])", not_a_filter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    auto checked = check_filters(*relay_, filter_list(c.filters));
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error);
  }
}

// With an index leaving out the text of kinds 4 and 9 (kind 4 is also
// protected): words take those kinds out of the filter, which then has
// nothing left to match or hides them; autocomplete, conditions alone and
// plain filters are left as they are.
TEST_F(ChecksTest, WithAnIndexSearchWordsLeaveOutTheKindsWhoseTextItDoesNotKeep) {
  remake([](RelaySettings&) {}, std::make_shared<test::FakeSearchPort>(std::vector<uint16_t>{4, 9}));
  struct Case {
    std::string filter;
    std::optional<std::vector<uint16_t>> kinds;
    std::vector<uint16_t> hidden;
    bool never;
  };
  const std::string id = R"("ids":[")" + kA + R"("])";
  const std::vector<Case> cases = {
      {R"({"kinds":[1,9],"search":"hello"})", std::vector<uint16_t>{1}, {}, false},
      {R"({"kinds":[1,4,7,9,30023],"search":"hello"})", std::vector<uint16_t>{1, 7, 30023}, {}, false},
      {R"({"kinds":[9],"search":"hello"})", std::vector<uint16_t>{}, {}, true},
      {R"({"kinds":[4,9],"search":"-spam"})", std::vector<uint16_t>{}, {}, true},
      {R"({"kinds":[1,9],"search":"-spam pow:8"})", std::vector<uint16_t>{1}, {}, false},
      // Without kinds: the protected kinds and the index's, once each, in order.
      {R"({"search":"hello"})", std::nullopt, {4, 9}, false},
      {R"({"authors":[")" + kB + R"("],"search":"hello sort:new"})", std::nullopt, {4, 9}, false},
      {"{" + id + R"(,"search":"hello"})", std::nullopt, {4, 9}, false},
      // Autocomplete reads the names, which every kind keeps.
      {R"({"kinds":[0,9],"search":"ali autocomplete:true"})", std::vector<uint16_t>{0, 9}, {}, false},
      {R"({"search":"ali autocomplete:true"})", std::nullopt, {4}, false},
      // No words: nothing of the index's.
      {R"({"kinds":[1,9],"search":"pow:8"})", std::vector<uint16_t>{1, 9}, {}, false},
      {R"({"kinds":[1,9],"search":""})", std::vector<uint16_t>{1, 9}, {}, false},
      {R"({"kinds":[1,9],"search":"sort:top"})", std::vector<uint16_t>{1, 9}, {}, false},
      {R"({"search":"sort:new"})", std::nullopt, {4}, false},
      {"{" + id + "}", std::nullopt, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    auto r = check("[" + c.filter + "]");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->front().kinds, c.kinds);
    EXPECT_EQ(r->front().hidden_kinds, c.hidden);
    EXPECT_EQ(r->front().never, c.never);
  }
  // An index that leaves nothing out changes nothing.
  remake([](RelaySettings&) {}, std::make_shared<test::FakeSearchPort>());
  auto r = check(R"([{"kinds":[1,9],"search":"hello"},{"search":"hello"}])");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)[0].kinds, (std::vector<uint16_t>{1, 9}));
  EXPECT_EQ((*r)[1].hidden_kinds, std::vector<uint16_t>{4});
}

// What no search words means, and the bound on their number, with search on
// and off: an empty search is no search at all, and conditions alone need
// no index.
TEST_F(ChecksTest, NoWordsAreNeverRefusedForItAndMoreThanThirtyTwoTermsAlwaysAre) {
  std::string many, many_excluded = "word";
  for (int i = 0; i < 33; ++i) many += fmt::format(" w{}", i);
  for (int i = 0; i < 32; ++i) many_excluded += fmt::format(" -x{}", i);
  const std::string off = "unsupported: search is not enabled";
  const std::string too_many = "invalid: search has more than 32 terms";
  struct Case {
    std::string search;
    bool has_search;  // a search part after parsing
    std::string error_off, error_on;
  };
  const std::vector<Case> cases = {
      {"", false, "", ""},
      {"   ", false, "", ""},
      {"pow:8 language:en", true, "", ""},
      {"nsfw:false sort:new", true, "", ""},
      {"unknown:key", false, "", ""},
      {"-spam", true, off, ""},
      {"hello", true, off, ""},
      {many.substr(4), true, off, ""},  // 32 terms
      {many, true, too_many, too_many},
      {many_excluded, true, too_many, too_many},
  };
  for (bool on : {false, true}) {
    remake([](RelaySettings&) {}, on ? std::make_shared<test::FakeSearchPort>() : nullptr);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(on ? "on: " : "off: ") + c.search);
      auto r = check(R"([{"kinds":[1],"search":")" + c.search + R"("}])");
      const std::string& error = on ? c.error_on : c.error_off;
      EXPECT_EQ(r ? "" : r.error().message(), error);
      if (r) {
        EXPECT_EQ(r->front().search.has_value(), c.has_search);
      }
    }
  }
}

TEST(AccessVerdict, TheProtectedKindsAreFoundHoweverTheSettingListedThem) {
  const auto kinds = auth_kinds_list({30000, 4, 7, 4, 3});
  EXPECT_EQ(*kinds, (std::vector<uint16_t>{3, 4, 7, 30000}));
  for (uint16_t k : {3, 4, 7, 30000}) {
    auto f = Filter::parse(parse_json(R"({"kinds":[)" + std::to_string(k) + "]}"), {}, 20000);
    ASSERT_TRUE(f);
    EXPECT_EQ(access_verdict(*kinds, *f, {}), AccessCode::no_selector) << k;
  }
}

TEST(AccessVerdict, AProtectedKindPassesOnlyWhenAllAuthorsOrAllPValuesAreAuthenticated) {
  const std::vector<uint16_t> kinds4{4};
  const std::vector<uint16_t> several{3, 4, 7, 30000};
  struct Case {
    std::string filter;
    std::set<Key> authed;
    AccessVerdict verdict;
    const std::vector<uint16_t>* auth_kinds;
  };
  const auto authors = [](std::initializer_list<std::string> ks) {
    std::string s = R"("authors":[)";
    bool first = true;
    for (const auto& k : ks) s += (first ? "\"" : ",\"") + k + "\"", first = false;
    return s + "]";
  };
  const std::string pB = R"("#p":[")" + kB + R"("])";
  const AccessVerdict allowed = std::nullopt;
  const AccessVerdict code0 = AccessCode::no_selector, code1 = AccessCode::not_all_authenticated;
  const std::vector<Case> cases = {
      {R"({"kinds":[4]})", {}, code0, &kinds4},
      {R"({"kinds":[4]})", {key(kA)}, code0, &kinds4},
      {R"({"kinds":[1,4],)" + authors({kA}) + "}", {}, code1, &kinds4},
      {R"({"kinds":[1,4],)" + authors({kA}) + "}", {key(kB)}, code1, &kinds4},
      {R"({"kinds":[1,4],)" + authors({kA}) + "}", {key(kA)}, allowed, &kinds4},
      {R"({"kinds":[4],)" + authors({kA, kC}) + "}", {key(kA)}, code1, &kinds4},
      {R"({"kinds":[4],)" + pB + "}", {}, code1, &kinds4},
      {R"({"kinds":[4],)" + pB + "}", {key(kA)}, code1, &kinds4},
      {R"({"kinds":[4],)" + pB + "}", {key(kB)}, allowed, &kinds4},
      // All "p" values authenticated is enough, whatever the authors.
      {R"({"kinds":[4],)" + authors({kA, kC}) + "," + pB + "}", {key(kA), key(kB)}, allowed, &kinds4},
      {R"({"kinds":[4],"#p":[")" + kB + R"(",")" + kC + R"("]})", {key(kB)}, code1, &kinds4},
      // A "p" value that is no pubkey in hex grants nothing.
      {R"({"kinds":[4],"#p":["bob"]})", {key(kB)}, code1, &kinds4},
      {R"({"kinds":[4],"#p":[")" + kB.substr(2) + R"("]})", {key(kB)}, code1, &kinds4},
      // Other tags are no selector.
      {R"({"kinds":[4],"#e":[")" + kB + R"("]})", {key(kB)}, code0, &kinds4},
      {R"({"kinds":[4],)" + authors({}) + "}", {key(kB)}, code0, &kinds4},
      {R"({"kinds":[1]})", {}, allowed, &kinds4},
      {R"({"ids":[")" + kA + R"("]})", {}, allowed, &kinds4},
      {R"({"kinds":[]})", {}, allowed, &kinds4},
      {R"({"kinds":[4]})", {}, allowed, nullptr},
      // Several protected kinds: found by search, not by the first alone.
      {R"({"kinds":[30000]})", {}, code0, &several},
      {R"({"kinds":[1,2,5,8]})", {}, allowed, &several},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter + " authed " + std::to_string(c.authed.size()));
    auto f = Filter::parse(parse_json(c.filter), {}, 20000);
    ASSERT_TRUE(f) << f.error().message();
    const std::span<const uint16_t> ak = c.auth_kinds ? std::span<const uint16_t>(*c.auth_kinds)
                                                      : std::span<const uint16_t>();
    EXPECT_EQ(access_verdict(ak, *f, c.authed), c.verdict);
  }
}

TEST(AccessRefusal, TheTextAndItsReasonFollowTheCodeAndWhetherAnyoneAuthenticated) {
  struct Case {
    AccessCode code;
    std::string_view nobody, someone;
    Reason someone_reason;  // nobody authenticated: always auth_required
  };
  const Case cases[] = {
      {AccessCode::no_selector, "auth-required: auth-protected kinds require an authors or #p filter",
       "restricted: auth-protected kinds require an authors or #p filter", Reason::restricted},
      {AccessCode::not_all_authenticated, "auth-required: all authors or all #p tags must be authenticated",
       "auth-required: all authors or all #p tags must be authenticated", Reason::auth_required},
      {AccessCode::results_not_visible, "auth-required: some results require authentication",
       "restricted: some results are not for you", Reason::restricted},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(access_refusal_text(c.code, true).text, c.nobody);
    EXPECT_EQ(access_refusal_text(c.code, true).reason, Reason::auth_required);
    EXPECT_EQ(access_refusal_text(c.code, false).text, c.someone);
    EXPECT_EQ(access_refusal_text(c.code, false).reason, c.someone_reason);
  }
  EXPECT_EQ(static_cast<int>(AccessCode::no_selector), 0);
  EXPECT_EQ(static_cast<int>(AccessCode::not_all_authenticated), 1);
  EXPECT_EQ(static_cast<int>(AccessCode::results_not_visible), 2);
}

TEST_F(ChecksTest, AVisibilityIsACopyThatLaterAuthsDoNotChange) {
  auto relay = std::shared_ptr<RelayState>(relay_.get(), [](RelayState*) {});
  ClientSession s;
  s.relay = relay;
  s.authed.insert(key(kB));
  auto v = visibility_of(s);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->protected_kinds, relay_->settings.auth_kinds);  // shared, not copied
  EXPECT_EQ(v->authenticated, std::vector<Key>{key(kB)});
  s.authed.insert(key(kA));
  EXPECT_EQ(v->authenticated, std::vector<Key>{key(kB)});

  remake([](RelaySettings& s) { s.auth_kinds = std::make_shared<const std::vector<uint16_t>>(); });
  s.relay = std::shared_ptr<RelayState>(relay_.get(), [](RelayState*) {});
  EXPECT_FALSE(visibility_of(s));
}

// A session whose socket's peer is gone: every flush fails at once.
TEST_F(ChecksTest, AChallengeThatCannotBeSentIsForgottenAndStopsItsReply) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ::close(fds[1]);
  ClientSession s;
  s.relay = std::shared_ptr<RelayState>(relay_.get(), [](RelayState*) {});
  s.outgoing = std::make_shared<OutgoingQueue>(fds[0]);
  asio::io_context io;
  const auto run = [&](Awaitable<Outcome> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  };

  EXPECT_EQ(run(refuse_access(s, "s", AccessCode::no_selector)), Outcome::close);
  EXPECT_FALSE(s.challenge);
  // Only the AUTH frame was queued: the CLOSED never was.
  const uint64_t auth_only = s.outgoing->unsent();
  EXPECT_EQ(auth_only, 2 + std::string(R"(["AUTH",""])").size() + 64);

  const uint64_t rejected = relay_counters().event(EventResult::rejected).load();
  const OkAnswer answer = OkAnswer::refuse("e", Reason::auth_required, "auth-required: x");
  EXPECT_EQ(run(send_ok(s, answer)), Outcome::close);
  EXPECT_FALSE(s.challenge);
  EXPECT_EQ(relay_counters().event(EventResult::rejected).load(), rejected);  // neither counted
  EXPECT_EQ(s.outgoing->unsent(), 2 * auth_only);                              // nor queued
  ::close(fds[0]);
}

// ---- on the wire ----

// A relay on loopback whose handlers use the access pieces the way the real
// ones do: a REQ is checked and refused or answered with EOSE, an EVENT's id
// is the OK's text, a COUNT finds a protected event, and an AUTH message
// naming a pubkey authenticates as it (a test hook: no signature).
class AccessWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wire_.handlers.req = test::WireRelay::access_checked_req();
    wire_.handlers.event = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      const std::string text = r.message.as_array()[1].as_object()[0].value.as_string();
      // Named: g++ 12 destroys a braced temporary inside co_await twice. The
      // text is answered as a write-policy plugin's would be.
      OkAnswer answer = OkAnswer::refuse("e", plugin_reason(text), text);
      answer.shadow_rejected = text.starts_with("shadow ");
      co_return co_await send_ok(s, answer);
    };
    wire_.handlers.count = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      co_return co_await answer_count(s, r.message.as_array()[1].as_string(), Restricted::into_error());
    };
    wire_.handlers.auth = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      s.authed.insert(*parse_hex32(r.message.as_array()[1].as_string()));
      co_return co_await write_ok(s, "auth", true, "");
    };
  }

  std::unique_ptr<test::RawWsClient> connect() { return wire_.connect(); }
  static std::vector<std::string> exchange(test::RawWsClient& c, std::string_view text) {
    return test::exchange(c, text);
  }

  // The challenge of an ["AUTH", challenge] frame; empty when it is none.
  static std::string challenge_of(const std::string& frame) {
    auto v = json::parse(frame);
    if (!v || v->type() != json::Type::Array) return {};
    const auto& items = v->as_array();
    if (items.size() != 2 || items[0].as_string() != "AUTH") return {};
    const std::string& c = items[1].as_string();
    EXPECT_TRUE(is_lower_hex64(c)) << c;
    return c;
  }

  test::WireRelay wire_;
};

std::string closed(std::string_view id, std::string_view text) {
  return R"(["CLOSED",")" + std::string(id) + R"(",")" + std::string(text) + R"("])";
}

TEST_F(AccessWireTest, AProtectedReqGetsTheChallengeFirstAndOnlyOncePerConnection) {
  const std::string req = R"(["REQ","s",{"kinds":[4]}])";
  const std::string refusal = closed("s", "auth-required: auth-protected kinds require an authors or #p filter");
  auto c = connect();
  auto first = exchange(*c, req);
  ASSERT_EQ(first.size(), 2u);
  const std::string challenge = challenge_of(first[0]);
  EXPECT_EQ(challenge.size(), 64u) << first[0];
  EXPECT_EQ(first[1], refusal);
  EXPECT_EQ(exchange(*c, req), std::vector<std::string>{refusal});

  // Authenticated as someone: the other text, and still no second challenge.
  EXPECT_EQ(exchange(*c, R"(["AUTH",")" + kA + R"("])"), std::vector<std::string>{R"(["OK","auth",true,""])"});
  EXPECT_EQ(exchange(*c, req),
            std::vector<std::string>{closed("s", "restricted: auth-protected kinds require an authors or #p filter")});
  // Code 1 is "auth-required:" also when authenticated, yet the client already has its challenge.
  EXPECT_EQ(exchange(*c, R"(["REQ","s",{"kinds":[4],"authors":[")" + kA + R"(",")" + kC + R"("]}])"),
            std::vector<std::string>{closed("s", "auth-required: all authors or all #p tags must be authenticated")});
  EXPECT_EQ(exchange(*c, R"(["REQ","s",{"kinds":[4],"authors":[")" + kA + R"("]}])"),
            std::vector<std::string>{R"(["EOSE","s"])"});

  // Another connection gets a challenge of its own.
  auto other = connect();
  auto again = exchange(*other, req);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_NE(challenge_of(again[0]), "");
  EXPECT_NE(challenge_of(again[0]), challenge);
}

TEST_F(AccessWireTest, ExactlyAReplyBeginningAuthRequiredColonTriggersTheChallenge) {
  struct Case {
    std::string text;
    bool challenges;
  };
  const Case cases[] = {
      {"auth-required", false},
      {"auth-required ", false},
      {"Auth-required: please", false},
      {" auth-required: please", false},
      {"restricted: auth-required: please", false},
      {"shadow auth-required: please", false},  // shadow-rejected: never challenged
      {"", false},
      {"auth-required:", true},
      {"auth-required: please", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto c = connect();
    const std::string ok = R"(["OK","e",false,")" + k.text + R"("])";
    auto replies = exchange(*c, R"(["EVENT",{"text":")" + k.text + R"("}])");
    if (k.challenges) {
      ASSERT_EQ(replies.size(), 2u);
      EXPECT_EQ(challenge_of(replies[0]).size(), 64u) << replies[0];
      EXPECT_EQ(replies[1], ok);
      // The next one on the same connection: the OK alone.
      EXPECT_EQ(exchange(*c, R"(["EVENT",{"text":")" + k.text + R"("}])"), std::vector<std::string>{ok});
    } else {
      EXPECT_EQ(replies, std::vector<std::string>{ok});
    }
  }
}

TEST_F(AccessWireTest, ACountThatFindsAnUnseeableEventIsClosedByAuthenticatedState) {
  auto c = connect();
  auto first = exchange(*c, R"(["COUNT","q",{"ids":[")" + kA + R"("]}])");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(challenge_of(first[0]).size(), 64u) << first[0];
  EXPECT_EQ(first[1], closed("q", "auth-required: some results require authentication"));
  // The challenge issued by a COUNT also serves the EVENT answers.
  EXPECT_EQ(exchange(*c, R"(["EVENT",{"text":"auth-required: x"}])"),
            std::vector<std::string>{R"(["OK","e",false,"auth-required: x"])"});
  exchange(*c, R"(["AUTH",")" + kB + R"("])");
  EXPECT_EQ(exchange(*c, R"(["COUNT","q",{}])"),
            std::vector<std::string>{closed("q", "restricted: some results are not for you")});
}

TEST_F(AccessWireTest, FilterCheckFailuresAreClosedWithTheirTextAndNoChallenge) {
  auto c = connect();
  EXPECT_EQ(exchange(*c, R"(["REQ","s",{"search":"hello"}])"),
            std::vector<std::string>{closed("s", "unsupported: search is not enabled")});
  // A broad filter hides kind 4 and so is allowed.
  EXPECT_EQ(exchange(*c, R"(["REQ","s",{"authors":[")" + kA + R"("]}])"), std::vector<std::string>{R"(["EOSE","s"])"});
}

TEST_F(AccessWireTest, NostrToolsHoldsTheChallengeWhenItsProtectedSubscriptionIsClosed) {
  const test::ScriptRun run = test::run_e2e_script("access_client.mjs " + std::to_string(wire_.port()));
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(run.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u) << run.out;
  const std::string refusal = "closed auth-required: auth-protected kinds require an authors or #p filter";
  ASSERT_TRUE(lines[0].starts_with("challenge ")) << run.out;
  EXPECT_TRUE(is_lower_hex64(lines[0].substr(10))) << run.out;
  EXPECT_EQ(lines[1], refusal);
  // The second refusal brings no new challenge: the client keeps the first.
  EXPECT_EQ(lines[2], lines[0]);
  EXPECT_EQ(lines[3], refusal);
}

}  // namespace
}  // namespace kavro
