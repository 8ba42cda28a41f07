// The cheap refusals of an EVENT, in their order and with their texts, and
// the relay-URL comparison that requests to vanish and AUTH share.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/unix_now.h"
#include "event/event.h"
#include "relay/protocol/event_checks.h"
#include "relay/session/session.h"
#include "relay/state.h"
#include "runtime/runtime.h"
#include "support/relay_state.h"

namespace kavro {
namespace {

using Key = std::array<uint8_t, 32>;

const std::string kAuthor(64, 'a');
const std::string kOther(64, 'b');
constexpr uint64_t kNow = 1700000000;
const std::vector<std::string> kUrls = {"wss://relay.example.com", "ws://abcdefghij.onion/"};

Key key_of(char c) {
  Key k;
  k.fill(static_cast<uint8_t>((c - 'a' + 10) * 17));
  return k;
}

Event event(uint16_t kind, TagList tags = {}, uint64_t created_at = kNow, std::string pubkey = kAuthor) {
  Event e;
  e.id = std::string(64, '1');
  e.pubkey = std::move(pubkey);
  e.created_at = created_at;
  e.kind = kind;
  e.tags = std::move(tags);
  e.sig = std::string(128, '2');
  return e;
}

TEST(EarlyEventChecks, EachCheckRefusesWithItsTextInItsOrder) {
  const std::string bad_pubkey = "invalid: pubkey must be 64 lowercase hex chars";
  const std::string protected_text = "auth-required: this event may only be published by its author";
  const std::string future = "invalid: created_at is too far in the future";
  const std::string vanish = "invalid: this request to vanish is for other relays";
  std::string upper = kAuthor;
  upper[17] = 'A';
  struct Case {
    std::string name;
    Event event;
    std::set<Key> authed;
    std::string refusal;  // empty: passes
    uint64_t max_future = 900;
  };
  const auto kind_text = [](int k) { return "blocked: kind " + std::to_string(k) + " is not relayed"; };
  const uint64_t u64max = std::numeric_limits<uint64_t>::max();
  const std::vector<Case> cases = {
      {"a plain note", event(1), {}, ""},
      {"an AUTH event", event(22242), {}, kind_text(22242)},
      {"a zap request", event(9734), {}, kind_text(9734)},
      {"a seal", event(13), {}, kind_text(13)},
      {"kind 20013", event(20013), {}, kind_text(20013)},
      {"kind 20014", event(20014), {}, kind_text(20014)},
      {"kind 24242", event(24242), {}, kind_text(24242)},
      {"kind 27235", event(27235), {}, kind_text(27235)},
      {"kinds beside them pass", event(9735), {}, ""},
      {"the kind before the pubkey", event(13, {}, kNow, "nope"), {}, kind_text(13)},
      {"one upper-case hex letter", event(1, {}, kNow, upper), {}, bad_pubkey},
      {"a short pubkey", event(1, {}, kNow, kAuthor.substr(1)), {}, bad_pubkey},
      {"a non-hex pubkey", event(1, {}, kNow, std::string(64, 'g')), {}, bad_pubkey},
      {"the pubkey before the protected tag", event(1, {{"-"}}, kNow, upper), {}, bad_pubkey},
      {"a protected event, nobody authenticated", event(1, {{"-"}}), {}, protected_text},
      {"a protected event, someone else authenticated", event(1, {{"-"}}), {key_of('b')}, protected_text},
      {"a protected event from its authenticated author", event(1, {{"-"}}), {key_of('b'), key_of('a')}, ""},
      {"the protected tag after others", event(1, {{}, {"t", "x"}, {"-", "more"}}), {}, protected_text},
      {"a tag \"-x\" is no protection", event(1, {{"-x"}}), {}, ""},
      {"an empty tag is no protection", event(1, {{}}), {}, ""},
      {"a \"-\" as a later element is no protection", event(1, {{"t", "-"}}), {}, ""},
      {"the protected tag before the time", event(1, {{"-"}}, kNow + 5000), {}, protected_text},
      {"now + 900 passes", event(1, {}, kNow + 900), {}, ""},
      {"now + 901 is refused", event(1, {}, kNow + 901), {}, future},
      {"any age in the past passes", event(1, {}, 0), {}, ""},
      {"the largest created_at is refused", event(1, {}, u64max), {}, future},
      {"no limit that overflows", event(1, {}, u64max), {}, "", u64max},
      {"the time before the request to vanish", event(62, {}, kNow + 901), {}, future},
      {"a request to vanish for all relays", event(62, {{"relay", "ALL_RELAYS"}}), {}, ""},
      {"the word compared exactly", event(62, {{"relay", "all_relays"}}), {}, vanish},
      {"naming this relay with capitals and a slash", event(62, {{"relay", "WSS://Relay.Example.COM/"}}), {}, ""},
      {"naming the onion URL", event(62, {{"relay", "ws://abcdefghij.onion"}}), {}, ""},
      {"naming another relay", event(62, {{"relay", "wss://other.example.com"}}), {}, vanish},
      {"naming this relay with an extra path", event(62, {{"relay", "wss://relay.example.com/x"}}), {}, vanish},
      {"a relay tag of one element", event(62, {{"relay"}}), {}, vanish},
      {"a later tag naming this relay",
       event(62, {{"relay", "wss://other.example.com"}, {"relay", "wss://relay.example.com"}}), {}, ""},
      {"a request to vanish without tags", event(62), {}, vanish},
      {"other kinds need no relay tag", event(5), {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EventCheckContext context{c.authed, c.max_future, kUrls, kNow};
    Result<Event> r = early_event_checks(context, c.event);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.event);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.refusal);
    }
  }
}

TEST(EarlyEventChecks, AConnectionIsCheckedWithItsRelaysSettingsAndTheWallClock) {
  auto rt = Runtime::build();
  ASSERT_TRUE(rt.ok());
  RelaySettings settings = test::default_relay_settings();
  settings.max_future_seconds = 60;
  settings.relay_urls = {"wss://relay.example.com"};
  test::ScratchStore scratch;
  auto relay = std::make_shared<RelayState>(std::move(settings), **rt, *scratch.store, test::no_handlers(), 1);
  ClientSession s;
  s.relay = relay;
  const uint64_t now = unix_now();
  EXPECT_TRUE(early_event_checks(s, event(1, {}, now + 30)));
  auto ahead = early_event_checks(s, event(1, {}, now + 3600));
  ASSERT_FALSE(ahead);
  EXPECT_EQ(ahead.error().message(), "invalid: created_at is too far in the future");
  EXPECT_TRUE(early_event_checks(s, event(62, {{"relay", "wss://relay.example.com/"}}, now)));
  EXPECT_FALSE(early_event_checks(s, event(1, {{"-"}}, now)));
  s.authed.insert(key_of('a'));
  EXPECT_TRUE(early_event_checks(s, event(1, {{"-"}}, now)));
}

TEST(RelayUrlEq, CaseTrailingSlashesAndOuterWhiteSpaceDoNotCountAnythingElseDoes) {
  const struct {
    const char* a;
    const char* b;
    bool eq;
  } cases[] = {
      {"wss://relay.example.com", "wss://relay.example.com", true},
      {"WSS://Relay.Example.com/", "wss://relay.example.com", true},
      {"wss://relay.example.com///", "wss://relay.example.com", true},
      {"  wss://relay.example.com/ \t\n", "wss://relay.example.com", true},
      {"wss://relay.example.com/path/", "wss://relay.example.com/PATH", true},
      {"wss://relay.example.com/x", "wss://relay.example.com", false},
      {"ws://relay.example.com", "wss://relay.example.com", false},
      {"wss://relay.example.com:443", "wss://relay.example.com", false},
      {"wss://rélay.example.com", "wss://RÉLAY.example.com", false},  // only ASCII letters fold
      {"", "/", true},
      {"", "wss://relay.example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relay_url_eq(c.a, c.b), c.eq) << c.a << " vs " << c.b;
    EXPECT_EQ(relay_url_eq(c.b, c.a), c.eq) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace kavro
