// NIP-42: the checks of an AUTH event in their order and with their texts,
// and AUTH on the wire, from raw frames and from nostr-tools, with the
// challenge a refusal brings and the keys a connection authenticates.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "auth/auth.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "event/event.h"
#include "json/json.h"
#include "record/tag_value.h"
#include "relay/counters.h"
#include "relay/protocol/dispatch.h"
#include "relay/protocol/event_checks.h"
#include "relay/protocol/event_parse.h"
#include "relay/reason.h"
#include "relay/session/messages.h"
#include "relay/session/send.h"
#include "relay/state.h"
#include "support/events.h"
#include "support/node_script.h"
#include "support/raw_ws_client.h"
#include "support/wire_relay.h"

namespace kavro {
namespace {

using namespace std::chrono_literals;
using Key = std::array<uint8_t, 32>;

// A fixed clock for the direct checks, which get the time through AuthContext. The wire tests use
// unix_now() instead, because their relay is a running one.
constexpr uint64_t kNow = 1700000000;
// Sixty-four hex digits with letters among them, so that the upper-case variant in the table below
// really differs.
const std::string kChallenge = std::string(32, 'c') + std::string(32, '0');
// Two addresses, so that a match with an entry other than the first is covered too; the default
// relay tag uses the first.
const std::vector<std::string> kUrls = {"wss://relay.example.com", "ws://abcdefghij.onion"};

std::string to_upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Text that does not parse is recorded as a failure and a default value comes back, so the test
// goes on from there.
json::Value parse_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : json::Value();
}

TagList auth_tags(std::string_view relay = kUrls[0], std::string_view challenge = kChallenge) {
  return {{"relay", std::string(relay)}, {"challenge", std::string(challenge)}};
}

// Works on its own copy. The digit is swapped for another hex digit, so length and alphabet stay
// right, and the id does not cover the signature; what fails is the verification itself.
std::string with_sig_flipped(Event e) {
  e.sig[10] = e.sig[10] == '0' ? '1' : '0';
  return e.to_json();
}

// The id is not computed again, so the JSON carries the id of the old content.
std::string with_content_changed(Event e) {
  e.content += "x";
  return e.to_json();
}

TEST(CheckAuthEvent, EachStepRefusesWithItsTextInItsOrder) {
  const Author author;
  // Signs a complete event for the time and tags given, so that a case built with it has no fault
  // besides the one it asks for.
  const auto good = [&](uint64_t at = kNow, TagList tags = auth_tags()) {
    return make_event(author, kAuthKind, at, std::move(tags)).to_json();
  };
  struct Case {
    std::string name;
    std::string element;
    // Whether the connection has been issued kChallenge. With false the context carries no
    // challenge at all.
    bool challenged;
    std::string refusal;  // empty: authenticates the author
  };
  // Wrong in two ways, kind and signature, so the text of the refusal tells which check came
  // first.
  const std::string bad_sig_kind1 = with_sig_flipped(make_event(author, 1, kNow, auth_tags()));
  // Cases with two faults pin the order: parsing, challenge issued, kind, signature, time,
  // challenge tag, relay tag. The time window includes both ends: with now at 1700000000,
  // 1699999400 passes and 1699999399 does not. The first tag of a name that has a value decides,
  // even if a right one follows. Challenges must match exactly, while relay URLs match without
  // regard to capitals or a trailing slash, though not with an extra path.
  const std::vector<Case> cases = {
      {"a good event", good(), true, ""},
      {"not an event, before any challenge", "5", false, "invalid: invalid type: integer `5`, expected struct Event"},
      {"an event without sig", R"({"id":"x","pubkey":"y","created_at":1,"kind":22242,"tags":[],"content":""})",
       true, "invalid: missing field `sig`"},
      {"no challenge issued yet", good(), false, "invalid: no challenge has been issued"},
      {"no challenge comes before the kind", make_event(author, 1, kNow, auth_tags()).to_json(), false,
       "invalid: no challenge has been issued"},
      {"kind 1 with a bad signature: the kind decides first", bad_sig_kind1, true,
       "invalid: AUTH event must be kind 22242"},
      {"an id that does not match", with_content_changed(make_event(author, kAuthKind, kNow, auth_tags())), true,
       "invalid: event id does not match"},
      {"an upper-case pubkey", [&] {
         // Changed after signing, so the id and signature were made for the lower-case key; the
         // refusal expected is still the one about the form of the pubkey.
         Event e = make_event(author, kAuthKind, kNow, auth_tags());
         e.pubkey = to_upper_ascii(e.pubkey);
         return e.to_json();
       }(), true, "invalid: pubkey must be 64 lowercase hex chars"},
      {"a bad signature", with_sig_flipped(make_event(author, kAuthKind, kNow, auth_tags())), true,
       "invalid: bad signature"},
      {"a bad signature with a stale time: the signature first",
       with_sig_flipped(make_event(author, kAuthKind, kNow - 5000, auth_tags())), true, "invalid: bad signature"},
      {"600 s old", good(kNow - 600), true, ""},
      {"601 s old", good(kNow - 601), true, "invalid: created_at is too far from now"},
      {"600 s ahead", good(kNow + 600), true, ""},
      {"601 s ahead", good(kNow + 601), true, "invalid: created_at is too far from now"},
      {"the time before the challenge", good(kNow - 601, auth_tags(kUrls[0], "nope")), true,
       "invalid: created_at is too far from now"},
      {"no challenge tag", good(kNow, {{"relay", kUrls[0]}}), true, "invalid: wrong challenge"},
      {"another challenge", good(kNow, auth_tags(kUrls[0], std::string(64, 'f'))), true, "invalid: wrong challenge"},
      {"the challenge in upper case", good(kNow, auth_tags(kUrls[0], to_upper_ascii(kChallenge))), true,
       "invalid: wrong challenge"},
      {"the challenge cut short", good(kNow, auth_tags(kUrls[0], kChallenge.substr(1))), true,
       "invalid: wrong challenge"},
      {"a wrong first challenge tag, a right second",
       good(kNow, {{"relay", kUrls[0]}, {"challenge", "wrong"}, {"challenge", kChallenge}}), true,
       "invalid: wrong challenge"},
      {"a one-element challenge tag is passed over",
       good(kNow, {{"relay", kUrls[0]}, {"challenge"}, {"challenge", kChallenge}}), true, ""},
      {"the challenge before the relay", good(kNow, {{"relay", "wss://other"}, {"challenge", "x"}}), true,
       "invalid: wrong challenge"},
      {"no relay tag", good(kNow, {{"challenge", kChallenge}}), true, "invalid: wrong relay"},
      {"another relay", good(kNow, auth_tags("wss://other.example.com")), true, "invalid: wrong relay"},
      {"the relay with an extra path", good(kNow, auth_tags("wss://relay.example.com/auth")), true,
       "invalid: wrong relay"},
      {"the relay in capitals with a trailing slash", good(kNow, auth_tags("WSS://RELAY.example.com/")), true, ""},
      {"the onion URL", good(kNow, auth_tags("ws://ABCDEFGHIJ.onion/")), true, ""},
      {"a wrong first relay tag, a right second",
       good(kNow, {{"relay", "wss://other"}, {"relay", kUrls[0]}, {"challenge", kChallenge}}), true,
       "invalid: wrong relay"},
  };
  const std::optional<std::string> none;
  const std::optional<std::string> issued = kChallenge;
  for (const Case& c : cases) {
    // Names the case in a failure. A failed ASSERT below ends the whole test, so the cases after
    // it are not run.
    SCOPED_TRACE(c.name);
    const AuthContext context{c.challenged ? issued : none, kUrls, kNow};
    auto r = check_auth_event(context, parse_json(c.element));
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      // Success yields the public key that was proved, which is what a connection can then be
      // authenticated for.
      EXPECT_EQ(*r, author.pk());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
}

TEST(CheckAuthEvent, ARepeatedKeyCountsWithItsLastValue) {
  const Author author;
  const Event e = make_event(author, kAuthKind, kNow, auth_tags());
  // substr(1) cuts off the opening brace and the shorter substr the closing one, so that a second
  // "kind" can be joined on at the front or at the end. With the 1 at the end the event counts as
  // kind 1 and is refused.
  const std::string json = e.to_json();
  const std::optional<std::string> issued = kChallenge;
  const AuthContext context{issued, kUrls, kNow};
  // A kind 1 first, the right kind later: read as 22242.
  EXPECT_TRUE(check_auth_event(context, parse_json(R"({"kind":1,)" + json.substr(1))));
  EXPECT_FALSE(check_auth_event(context, parse_json(json.substr(0, json.size() - 1) + R"(,"kind":1})")));
}

// ---- on the wire ----

// A relay on loopback whose AUTH handler is the real one; a REQ is checked for
// the protected kind 4 and refused or answered with EOSE, and an EVENT goes
// through the real parse and early checks, then is answered as accepted.
class AuthWireTest : public ::testing::Test {
 protected:
  // The handlers are replaced before a test opens its first connection. wire_ already exists by
  // then, so its port is known and can go into the URL.
  void SetUp() override {
    wire_.handlers.req = test::WireRelay::access_checked_req();
    wire_.handlers.event = [](ClientSession& s, ConnectionTasks&, Route& r) -> Awaitable<Outcome> {
      OkAnswer answer;
      // A placeholder error, since a Result has to hold something; both branches below overwrite
      // it.
      Result<Event> event = Error("");
      // An event may arrive already parsed in fast_event, or as plain JSON in the second element
      // of the message. Both ways set answer.id before the checks run, so a refusal still names
      // the event it is about.
      if (r.fast_event) {
        answer.id = r.event_id_text;
        event = std::move(*r.fast_event);
      } else {
        const json::Value& element = r.message.as_array()[1];
        answer.id = event_id_text(element);
        event = event_from_element(element);
        // The parser's error is bare text; wrapping it adds the "invalid: " prefix that clients
        // see.
        if (!event) event = refusal(Reason::invalid, event.error().message());
      }
      // Skipped when parsing failed. The outcome goes back into the same variable, so an error
      // from either step reaches the answer below by one path.
      if (event) event = early_event_checks(s, std::move(*event));
      answer.accepted = event.ok();
      if (!event) {
        answer.message = event.error().message();
        answer.reason = reason_of(event.error());
      }
      co_return co_await send_ok(s, answer);
    };
    wire_.handlers.auth = handle_auth;
    url_ = "ws://127.0.0.1:" + std::to_string(wire_.port());
  }

  std::unique_ptr<test::RawWsClient> connect() { return wire_.connect(); }
  static std::vector<std::string> exchange(test::RawWsClient& c, std::string_view text) {
    return test::exchange(c, text);
  }

  // Asks for the protected kind, which brings the challenge; returns it.
  static std::string challenge_from_refusal(test::RawWsClient& c) {
    // kinds 4 without authentication brings two messages, the AUTH with the challenge first and
    // the refusal of the request after it.
    auto replies = exchange(c, R"(["REQ","s",{"kinds":[4]}])");
    if (replies.size() != 2) {
      // Returning here keeps replies[0] from being read when nothing came. The caller sees an
      // empty challenge.
      ADD_FAILURE() << "no challenge came";
      return {};
    }
    auto v = parse_json(replies[0]);
    EXPECT_EQ(v.as_array().at(0).as_string(), "AUTH");
    return v.as_array().at(1).as_string();
  }

  // The default time is taken anew at each call. url_ goes into the relay tag because the relay
  // compares it with its own configured URL, which includes the port.
  std::string auth_message(const Author& a, std::string_view challenge, uint64_t at = unix_now()) const {
    return "[\"AUTH\"," + make_event(a, kAuthKind, at, auth_tags(url_, challenge)).to_json() + "]";
  }

  // Built with the relay's own encoder, so the tests compare whole messages without repeating the
  // wire format.
  static std::string ok(std::string_view id, bool accepted, std::string_view message) {
    return encode_ok(id, accepted, message);
  }

  // The relay's URL names the port.
  test::WireRelay wire_{
      [](RelaySettings& s, uint16_t port) { s.relay_urls = {"ws://127.0.0.1:" + std::to_string(port)}; }};
  std::string url_;
};

// Adds up the five results listed. The counters are reached through a global function and other
// tests move them too, so only the difference between two calls means anything. A new EventResult
// has to be added to the list to be counted.
uint64_t events_total() {
  uint64_t n = 0;
  for (auto r : {EventResult::accepted, EventResult::duplicate, EventResult::rejected, EventResult::failed,
                 EventResult::shadow_rejected}) {
    n += relay_counters().event(r).load();
  }
  return n;
}

TEST_F(AuthWireTest, AnAuthBeforeAnyChallengeIsRefusedAndOneAfterItAuthenticates) {
  const Author alice;
  auto c = connect();
  const std::string early = make_event(alice, kAuthKind, unix_now(), auth_tags(url_, "x")).to_json();
  // Relies on to_json writing the id as the first member of the object; the same reading is used
  // for the other ids below.
  const std::string early_id = parse_json(early).as_object()[0].value.as_string();
  EXPECT_EQ(exchange(*c, "[\"AUTH\"," + early + "]"),
            std::vector<std::string>{ok(early_id, false, "invalid: no challenge has been issued")});
  // Not an event: the OK carries an empty id, and the reader's text.
  EXPECT_EQ(exchange(*c, R"(["AUTH",5])"),
            std::vector<std::string>{ok("", false, "invalid: invalid type: integer `5`, expected struct Event")});
  // An id that is not a string cannot be echoed, so this OK has an empty id as well.
  EXPECT_EQ(exchange(*c, R"(["AUTH",{"id":7}])"),
            std::vector<std::string>{ok("", false, "invalid: invalid type: integer `7`, expected a string")});

  const std::string challenge = challenge_from_refusal(*c);
  ASSERT_EQ(challenge.size(), 64u);
  // Taken after the challenge has come and before the first AUTH that succeeds, so the comparison
  // below spans two acceptances and one refusal.
  const uint64_t counted = events_total();
  const std::string msg = auth_message(alice, challenge);
  const std::string id = parse_json(msg).as_array()[1].as_object()[0].value.as_string();
  // The same event twice: both succeed.
  EXPECT_EQ(exchange(*c, msg), std::vector<std::string>{ok(id, true, "")});
  EXPECT_EQ(exchange(*c, msg), std::vector<std::string>{ok(id, true, "")});
  // Refusals change nothing and the challenge stays good.
  const std::string stale = auth_message(alice, challenge, unix_now() - 700);
  EXPECT_EQ(exchange(*c, stale), std::vector<std::string>{ok(parse_json(stale).as_array()[1].as_object()[0].value.as_string(),
                                                             false, "invalid: created_at is too far from now")});
  EXPECT_EQ(events_total(), counted);  // AUTH answers are counted nowhere

  // The filter names alice's key, so EOSE shows that she is authenticated, and that the stale AUTH
  // just before did not undo it.
  EXPECT_EQ(exchange(*c, R"(["REQ","s",{"kinds":[4],"authors":[")" + alice.hex() + R"("]}])"),
            std::vector<std::string>{R"(["EOSE","s"])"});
}

TEST_F(AuthWireTest, TwoKeysAuthenticatedOnOneConnectionEachPublishTheirProtectedEvents) {
  const Author alice, bob, carol;
  auto c = connect();
  // The one-element "-" tag marks the event as protected: its author alone may publish it, and
  // must be authenticated to do so.
  const Event protected_by = make_event(alice, 1, unix_now(), {{"-"}}, "a");
  const std::string refused = "auth-required: this event may only be published by its author";
  // The refusal brings the challenge.
  auto first = exchange(*c, "[\"EVENT\"," + protected_by.to_json() + "]");
  ASSERT_EQ(first.size(), 2u);
  const std::string challenge = parse_json(first[0]).as_array().at(1).as_string();
  EXPECT_EQ(first[1], ok(protected_by.id, false, refused));

  // Both keys answer the same challenge; it is not used up by the first success.
  for (const Author* a : {&alice, &bob}) {
    const std::string msg = auth_message(*a, challenge);
    ASSERT_EQ(exchange(*c, msg).at(0), ok(parse_json(msg).as_array()[1].as_object()[0].value.as_string(), true, ""));
  }
  // Starts after both have authenticated. Alice's event would be refused here if bob's AUTH had
  // replaced her key instead of adding his.
  for (const Author* a : {&alice, &bob}) {
    const Event e = make_event(*a, 1, unix_now(), {{"-"}}, "mine");
    EXPECT_EQ(exchange(*c, "[\"EVENT\"," + e.to_json() + "]"), std::vector<std::string>{ok(e.id, true, "")});
  }
  // Carol has not authenticated, and the keys of the others do not cover her event. The one
  // expected reply also shows that the challenge is not sent a second time.
  const Event other = make_event(carol, 1, unix_now(), {{"-"}}, "not yet");
  EXPECT_EQ(exchange(*c, "[\"EVENT\"," + other.to_json() + "]"), std::vector<std::string>{ok(other.id, false, refused)});
  // Another connection shares none of it.
  auto d = connect();
  // Alice's event is refused here although the first connection has her key, and this connection
  // gets a challenge of its own. An AUTH signed for the first challenge therefore fails on it.
  auto fresh = exchange(*d, "[\"EVENT\"," + protected_by.to_json() + "]");
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_NE(parse_json(fresh[0]).as_array().at(1).as_string(), challenge);
  EXPECT_NE(exchange(*d, auth_message(alice, challenge)).at(0).find("invalid: wrong challenge"), std::string::npos);
}

TEST_F(AuthWireTest, NostrToolsAuthenticatesForTheChallengeAProtectedRequestBrings) {
  const test::ScriptRun run = test::run_e2e_script("auth_client.mjs " + std::to_string(wire_.port()));
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  std::vector<std::string> lines;
  // Takes the text up to each newline and moves one past it. Output after the last newline is left
  // out, so the script has to end its last line.
  for (size_t at = 0, nl; (nl = run.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(run.out.substr(at, nl - at));
  // ASSERT, because the lines below are read by index.
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_EQ(lines[0], "before failed invalid: no challenge has been issued");
  EXPECT_EQ(lines[1], "closed auth-required: auth-protected kinds require an authors or #p filter");
  // "challenge " is ten characters long, which is where substr(10) starts. ASSERT keeps a shorter
  // line from reaching it, where substr would throw.
  ASSERT_TRUE(lines[2].starts_with("challenge ")) << run.out;
  EXPECT_TRUE(is_lower_hex64(lines[2].substr(10))) << run.out;
  EXPECT_EQ(lines[3], "refused failed auth-required: this event may only be published by its author");
  // The space at the end is what precedes the relay's message, which is empty on success.
  EXPECT_EQ(lines[4], "auth ok ");
  EXPECT_EQ(lines[5], "published ok ");
  EXPECT_EQ(lines[6], "eose");
}

}  // namespace
}  // namespace kavro
