// What a client's text message is before any handler runs: which messages the
// EVENT fast path reads, that the general parse reads the same event, and the
// NOTICE every malformed message gets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "event/event.h"
#include "json/json.h"
#include "relay/protocol/route.h"
#include "support/events.h"

namespace kavro {
namespace {

constexpr std::string_view kNotAnArray = "invalid: message must be a JSON array";
constexpr std::string_view kUnknownType = "invalid: unknown message type";

// A real signed event, its JSON and its message.
struct Fixture {
  Author author;
  Event event = make_event(author, 1, 1700000000, {{"t", "nostr"}, {"e", std::string(64, 'a')}},
                           "hello \"world\"\n\u2003é");
  std::string json = event.to_json();
  std::string message = "[\"EVENT\"," + json + "]";
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// The event an EVENT route carries, whichever road it took: the fast path's,
// or the general parse's second element as the EVENT handler reads it.
std::optional<Event> event_of(const Route& r) {
  if (r.notice || r.type != MessageType::event) return std::nullopt;
  if (r.fast_event) return r.fast_event;
  auto e = Event::from_value(r.message.as_array().at(1));
  if (!e) return std::nullopt;
  return std::move(e).value();
}

TEST(Route, EventMessagesTakeTheFastPathOrReachTheSameEventByTheGeneralParse) {
  const Fixture& f = fixture();
  // The seven-element array form, from the event's own members in field order.
  std::string items;
  const auto object = json::parse(f.json);
  ASSERT_TRUE(object);
  for (std::string_view k : {"id", "pubkey", "created_at", "kind", "tags", "content", "sig"}) {
    for (const auto& m : object->as_object()) {
      if (m.key == k) items += (items.empty() ? "" : ",") + json::to_string(m.value);
    }
  }
  const std::string array_form = "[\"EVENT\",[" + items + "]]";
  struct Case {
    std::string name;
    std::string text;
    bool fast;  // the fast path reads it; else only the general parse does
  };
  const Case cases[] = {
      {"plain", f.message, true},
      {"leading spaces", "   " + f.message, true},
      {"leading tab, newline, CR", "\t\n\r" + f.message, true},
      {"JSON white space after", f.message + " \n\t\r", true},
      {"array form of the event", array_form, true},
      {"a space inside the opening", "[ \"EVENT\"," + f.json + "]", false},
      {"white space between elements", "[\"EVENT\" ,\n" + f.json + " ]", true},
      {"a third element", "[\"EVENT\"," + f.json + ",\"extra\"]", false},
      {"a repeated key", "[\"EVENT\"," + f.json.substr(0, f.json.size() - 1) + ",\"x\":1,\"x\":2}]", true},
      {"a repeated event field", "[\"EVENT\",{\"kind\":7," + f.json.substr(1) + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = route_event_fast_path(c.text);
    EXPECT_EQ(fast.has_value(), c.fast);
    const Route r = route_message(c.text);
    ASSERT_FALSE(r.notice) << *r.notice;
    EXPECT_EQ(r.type, MessageType::event);
    EXPECT_EQ(r.fast_event.has_value(), c.fast);
    if (c.fast) {
      EXPECT_EQ(r.event_id_text, f.event.id);
      EXPECT_TRUE(r.message.is_null());
    }
    auto e = event_of(r);
    if (c.name == "a repeated event field") {
      // The general road reads it; which kind wins is the EVENT handler's to say.
      EXPECT_EQ(r.message.as_array().size(), 2u);
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, f.event);
    EXPECT_TRUE(e->check());
  }
}

TEST(Route, LeadingUnicodeWhiteSpaceIsSkippedOnlyForTheFastPathCheck) {
  const Fixture& f = fixture();
  // U+2003, U+00A0 and U+3000 let the check pass, but the parses keep to JSON's
  // white space, so the message is no JSON array.
  for (std::string_view ws : {"\u2003", "\u00a0", " \u3000\n"}) {
    SCOPED_TRACE(ws);
    const std::string text = std::string(ws) + f.message;
    EXPECT_TRUE(tries_event_fast_path(text));
    EXPECT_FALSE(route_event_fast_path(text));
    EXPECT_EQ(route_message(text).notice, kNotAnArray);
  }
  // Not white space, and not UTF-8: no fast path.
  EXPECT_FALSE(tries_event_fast_path("\u200b" + f.message));  // zero width space
  EXPECT_FALSE(tries_event_fast_path("\xff" + f.message));
  EXPECT_FALSE(tries_event_fast_path("\xe2\x80" + f.message));  // a cut sequence
  EXPECT_FALSE(tries_event_fast_path("[\"EVEN\"]"));
  EXPECT_FALSE(tries_event_fast_path("[\"EVENTS\",{}]"));
  EXPECT_FALSE(tries_event_fast_path("[\"event\",{}]"));
}

TEST(Route, LongMessagesNeverTakeTheFastPath) {
  const Fixture& f = fixture();
  Author author;
  const Event big = make_event(author, 1, 1700000000, {}, std::string(70000, 'x'));
  const std::string text = "[\"EVENT\"," + big.to_json() + "]";
  ASSERT_GT(text.size(), kInlineParseLimit);
  EXPECT_FALSE(tries_event_fast_path(text));
  EXPECT_FALSE(route_event_fast_path(text));
  // What the blocking pool's parse hands back routes as a short one would.
  const Route r = route_parsed(json::parse(text));
  ASSERT_FALSE(r.notice);
  EXPECT_EQ(event_of(r), big);

  // At the limit exactly the fast path is still tried.
  std::string at_limit = f.message;
  at_limit.insert(0, kInlineParseLimit - f.message.size(), ' ');
  ASSERT_EQ(at_limit.size(), kInlineParseLimit);
  EXPECT_TRUE(route_event_fast_path(at_limit));
  EXPECT_FALSE(route_event_fast_path(" " + at_limit));
}

TEST(Route, MalformedMessagesGetTheirNotice) {
  struct Case {
    std::string text;
    std::string_view notice;
  };
  const Case cases[] = {
      // Not a JSON array.
      {"{\"REQ\":1}", kNotAnArray},
      {"\"REQ\"", kNotAnArray},
      {"null", kNotAnArray},
      {"42", kNotAnArray},
      {"", kNotAnArray},
      {"hello", kNotAnArray},
      {"[\"REQ\",\"s\"", kNotAnArray},
      {"[\"REQ\",\"s\"] x", kNotAnArray},
      {"[\"REQ\",\"s\"][]", kNotAnArray},
      {"[\"REQ\",\"s\",]", kNotAnArray},
      {"[\"EVENT\",{}] x", kNotAnArray},
      {"[\"EVENT\",{\"id\":\"\xff\"}]", kNotAnArray},
      // No known type.
      {"[]", kUnknownType},
      {"[1,\"s\"]", kUnknownType},
      {"[null]", kUnknownType},
      {"[[\"REQ\"],\"s\"]", kUnknownType},
      {"[\"req\",\"s\"]", kUnknownType},
      {"[\"Event\",{}]", kUnknownType},
      {"[\"REQ \",\"s\"]", kUnknownType},
      {"[\"\",\"s\"]", kUnknownType},
      {"[\"NEG_OPEN\",\"s\"]", kUnknownType},
      // Known type, missing or mistyped elements.
      {"[\"REQ\"]", "invalid: REQ requires a subscription id"},
      {"[\"REQ\",1,{}]", "invalid: REQ requires a subscription id"},
      {"[\"REQ\",null]", "invalid: REQ requires a subscription id"},
      {"[\"COUNT\"]", "invalid: COUNT requires a query id"},
      {"[\"COUNT\",{}]", "invalid: COUNT requires a query id"},
      {"[\"EVENT\"]", "invalid: EVENT requires an event"},
      {" [\"EVENT\"] ", "invalid: EVENT requires an event"},
      {"[\"AUTH\"]", "invalid: AUTH requires an event"},
      {"[\"CLOSE\"]", "invalid: CLOSE requires a subscription id"},
      {"[\"CLOSE\",[\"s\"]]", "invalid: CLOSE requires a subscription id"},
      {"[\"NEG-OPEN\"]", "invalid: NEG-OPEN requires a subscription id"},
      {"[\"NEG-OPEN\",3,{},\"00\"]", "invalid: NEG-OPEN requires a subscription id"},
      {"[\"NEG-MSG\"]", "invalid: NEG-MSG requires a subscription id"},
      {"[\"NEG-MSG\",true,\"00\"]", "invalid: NEG-MSG requires a subscription id"},
      {"[\"NEG-CLOSE\"]", "invalid: NEG-CLOSE requires a subscription id"},
      {"[\"NEG-CLOSE\",{}]", "invalid: NEG-CLOSE requires a subscription id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Route r = route_message(c.text);
    EXPECT_EQ(r.notice, c.notice);
    EXPECT_FALSE(r.fast_event);
  }
  // A blocking parse task that failed counts as unparsable.
  EXPECT_EQ(route_parsed(Error("parse task failed")).notice, kNotAnArray);
}

TEST(Route, WellFormedMessagesAreRoutedByTheirExactType) {
  struct Case {
    std::string text;
    MessageType type;
  };
  const Case cases[] = {
      // An empty id is the REQ handler's to refuse, with CLOSED.
      {"[\"REQ\",\"\"]", MessageType::req},
      {"[\"REQ\",\"s\",{},{\"kinds\":[1]}]", MessageType::req},
      {"[\"REQ\",\"s\",5]", MessageType::req},
      {"[\"COUNT\",\"q\"]", MessageType::count},
      {"[\"EVENT\",5]", MessageType::event},
      {"[\"EVENT\",{}]", MessageType::event},
      {"[\"AUTH\",{},\"extra\"]", MessageType::auth},
      {"[\"AUTH\",null]", MessageType::auth},
      {"[\"CLOSE\",\"s\",1]", MessageType::close},
      {"[\"NEG-OPEN\",\"s\"]", MessageType::neg_open},
      {"[\"NEG-MSG\",\"s\",\"00\"]", MessageType::neg_msg},
      {"[\"NEG-CLOSE\",\"\"]", MessageType::neg_close},
      {" \n[\"CLOSE\", \"s\"]\t", MessageType::close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Route r = route_message(c.text);
    ASSERT_FALSE(r.notice) << *r.notice;
    EXPECT_EQ(r.type, c.type);
    EXPECT_FALSE(r.fast_event);
    // The handler gets the whole array, type first.
    ASSERT_EQ(r.message.type(), json::Type::Array);
    EXPECT_EQ(r.message.as_array().at(0).as_string(), message_type_name(c.type));
    EXPECT_EQ(json::to_string(r.message), json::to_string(*json::parse(c.text)));
  }
}

}  // namespace
}  // namespace kavro
