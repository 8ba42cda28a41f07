// The event of an EVENT message read by its two roads: the fast path over the
// whole text and the general parse's element. They agree on every message
// both take; the general road reads a repeated key with its last value and
// words the errors clients see behind "invalid: ".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "event/event.h"
#include "json/json.h"
#include "relay/protocol/event_parse.h"
#include "relay/protocol/route.h"
#include "support/events.h"
#include "support/node_script.h"

namespace kavro {
namespace {

// The general road: the whole message parsed, its second element read.
Result<Event> general_road(std::string_view message) {
  auto parsed = json::parse(message);
  if (!parsed) return std::move(parsed).error();
  // An array of fewer than two elements is turned away before the [1] below can read past its end;
  // a longer one is read, its later elements ignored. No row of the table expects "no element", so
  // a message of the wrong shape shows up as a mismatch.
  if (parsed->type() != json::Type::Array || parsed->as_array().size() < 2) return Error("no element");
  return event_from_element(parsed->as_array()[1]);
}

std::string id_text_of(std::string_view message) {
  auto parsed = json::parse(message);
  // ASSERT_TRUE returns void and can't be used in a function that returns a string, so the failure
  // is recorded here and the conditional below keeps a failed parse from being dereferenced.
  EXPECT_TRUE(parsed) << message;
  return parsed ? event_id_text(parsed->as_array().at(1)) : std::string();
}

// These members spell out the event plain() builds, so a value changed here must change there too.
const std::string kI = "\"id\":\"i\"", kP = "\"pubkey\":\"p\"", kC = "\"created_at\":1", kK = "\"kind\":2",
                  kT = "\"tags\":[[\"t\",\"v\"]]", kX = "\"content\":\"c\"", kS = "\"sig\":\"s\"";

// Joins the members in the order given, dropping and merging none, which is what lets a case
// repeat a key. The length passes 1 once a member follows the brace, so commas start with the
// second: {kI, kP} gives {"id":"i","pubkey":"p"}.
std::string object(std::initializer_list<std::string_view> members) {
  std::string out = "{";
  for (std::string_view m : members) out += (out.size() > 1 ? "," : "") + std::string(m);
  return out + "}";
}

// The element goes in as raw text, so odd spacing, repeated keys and malformed input reach the
// parsers unchanged.
std::string message(std::string_view element) { return "[\"EVENT\"," + std::string(element) + "]"; }

Event plain() {
  Event e;
  e.id = "i";
  e.pubkey = "p";
  e.created_at = 1;
  e.kind = 2;
  e.tags = {{"t", "v"}};
  e.content = "c";
  e.sig = "s";
  return e;
}

TEST(EventParse, TheTwoRoadsAgreeAndTheGeneralRoadWordsEveryRefusal) {
  struct Case {
    std::string name;
    std::string message;
    bool fast;            // the fast path reads it
    std::string error;    // of the general road; empty: it reads `expect`
    // A row that leaves this out expects plain(); rows with an error pass std::nullopt, since no
    // event is compared for them.
    std::optional<Event> expect = plain();
  };
  Event later_content = plain();
  later_content.content = "second";
  Event big_time = plain();
  // One more than 32 bits can hold: a road that narrowed the number would read 0 and fail the
  // comparison.
  big_time.created_at = 4294967296ull;
  // Rows with a false `fast` and an empty error are where the roads part: a repeated event key or
  // a third element stops only the fast path. A repeated unknown key stops neither.
  const std::vector<Case> cases = {
      {"object in field order", message(object({kI, kP, kC, kK, kT, kX, kS})), true, ""},
      {"keys in another order with extra keys of any type",
       message(object({kS, "\"x\":{\"a\":[1,null]}", kT, kC, "\"n\":-1.5e3", kX, kP, "\"b\":true", kK, kI,
                       "\"z\":\"s\""})),
       true, ""},
      {"the seven-element array form", message(R"(["i","p",1,2,[["t","v"]],"c","s"])"), true, ""},
      {"white space around everything", " \t\r\n[ \"EVENT\" , " + object({kI, kP, kC, kK, kT, kX, kS}) + " ]\n ",
       true, ""},
      {"white space inside the array only", "[\"EVENT\" ,\n" + object({kI, kP, kC, kK, kT, kX, kS}) + " ]\r\n", true,
       ""},
      {"a six-element array", message(R"(["i","p",1,2,[],"c"])"), false,
       "invalid length 6, expected struct Event with 7 elements", std::nullopt},
      {"an eight-element array", message(R"(["i","p",1,2,[],"c","s",0])"), false,
       "invalid length 8, expected fewer elements in array", std::nullopt},
      {"no sig", message(object({kI, kP, kC, kK, kT, kX})), false, "missing field `sig`", std::nullopt},
      {"neither id nor sig", message(object({kP, kC, kK, kT, kX})), false, "missing field `id`", std::nullopt},
      {"created_at a fraction", message(object({kI, kP, "\"created_at\":1.5", kK, kT, kX, kS})), false,
       "invalid type: floating point `1.5`, expected u64", std::nullopt},
      {"created_at negative", message(object({kI, kP, "\"created_at\":-1", kK, kT, kX, kS})), false,
       "invalid value: integer `-1`, expected u64", std::nullopt},
      {"created_at 2^32, read here and refused by the checks",
       message(object({kI, kP, "\"created_at\":4294967296", kK, kT, kX, kS})), true, "", big_time},
      {"kind 70000", message(object({kI, kP, kC, "\"kind\":70000", kT, kX, kS})), false,
       "invalid value: integer `70000`, expected u16", std::nullopt},
      {"kind negative", message(object({kI, kP, kC, "\"kind\":-1", kT, kX, kS})), false,
       "invalid value: integer `-1`, expected u16", std::nullopt},
      {"a tag holding the number 5", message(object({kI, kP, kC, kK, "\"tags\":[[\"t\",5]]", kX, kS})), false,
       "invalid type: integer `5`, expected a string", std::nullopt},
      {"a repeated content key: the later value",
       message(object({kI, kP, kC, kK, kT, "\"content\":\"first\"", kS, "\"content\":\"second\""})), false, "",
       later_content},
      {"a repeated key whose first value is bad: the later value decides",
       message(object({"\"kind\":\"x\"", kI, kP, kC, kT, kX, kS, kK})), false, "", plain()},
      {"a repeated key whose last value is bad",
       message(object({kK, kI, kP, kC, kT, kX, kS, "\"kind\":\"x\""})), false,
       "invalid type: string \"x\", expected u16", std::nullopt},
      {"a repeated unknown key", message(object({"\"x\":1", kI, kP, kC, kK, kT, kX, kS, "\"x\":2"})), true, ""},
      {"not an event", message("5"), false, "invalid type: integer `5`, expected struct Event", std::nullopt},
      {"a third element", "[\"EVENT\"," + object({kI, kP, kC, kK, kT, kX, kS}) + ",1]", false, ""},
      {"trailing text", message(object({kI, kP, kC, kK, kT, kX, kS})) + "x", false, "no parse", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fast path is judged before the branches below, so rows the general road refuses also
    // check that the fast path declines them.
    const std::optional<Event> fast = parse_event_message(c.message);
    EXPECT_EQ(fast.has_value(), c.fast);
    const Result<Event> general = general_road(c.message);
    // "no parse" is a marker, not a message: the JSON parser's own wording is not compared, only
    // that it failed.
    if (c.error == "no parse") {
      EXPECT_FALSE(general);
      continue;
    }
    if (!c.error.empty()) {
      ASSERT_FALSE(general);
      EXPECT_EQ(general.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(general) << general.error().message();
    EXPECT_EQ(*general, *c.expect);
    // The general result has just been matched with the expected event, so equality here ties the
    // fast one to it as well.
    if (fast) {
      EXPECT_EQ(*fast, *general);
    }
  }
}

// The last id member decides even when it is no string: "x" followed by 7 gives nothing, not "x".
// The array form gives nothing either, although its first element is the id.
TEST(EventParse, TheIdTextIsANonEmptyStringIdMemberOrNothing) {
  const struct {
    std::string element;
    std::string id;
  } cases[] = {
      {object({kI, kP}), "i"},
      {R"({"id":"first","id":"last"})", "last"},
      {R"({"id":5})", ""},
      {R"({"id":""})", ""},
      {R"({"id":"x","id":7})", ""},
      {R"({})", ""},
      {R"(["i","p",1,2,[],"c","s"])", ""},
      {R"("i")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(id_text_of(message(c.element)), c.id) << c.element;
}

TEST(EventParse, AnEventMessageLongerThanTheInlineLimitNeverTakesTheFastPath) {
  const Author author;
  Event e = make_event(author, 1, 1700000000, {}, "");
  // With the content still empty, this message's size is the fixed cost of everything around the
  // content.
  const std::string frame = message(e.to_json());
  // An x needs no escaping and adds exactly one byte, so the padding brings the message to the
  // limit itself. The subtraction is unsigned and relies on the empty-content message being no
  // longer than the limit.
  e.content = std::string(kInlineParseLimit - frame.size(), 'x');
  // The id is computed from the content, so it is made again after the padding; its hex length
  // stays the same and the size sum still holds.
  e.id = to_hex(e.compute_id());
  const std::string at_limit = message(e.to_json());
  ASSERT_EQ(at_limit.size(), kInlineParseLimit);
  EXPECT_TRUE(route_message(at_limit).fast_event);
  // The space before the closing bracket makes the message one byte longer without changing the
  // event, so length alone can explain the lost fast path.
  const std::string over = message(e.to_json() + " ");
  const Route r = route_message(over);
  EXPECT_FALSE(r.fast_event);
  // Losing the fast path is no refusal: the route carries no notice, and the general road still
  // reads the same event.
  ASSERT_FALSE(r.notice);
  EXPECT_EQ(*general_road(over), e);
}

// nostr-tools' own events, in its key order and now and then in array form:
// the fast path reads each one it can, and the general road reads the same.
TEST(EventParseReference, NostrToolsEventsReadTheSameByBothRoads) {
  const test::ScriptRun run = test::run_e2e_script("gen_events.mjs 300 11");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << "node gen_events.mjs failed";
  size_t start = 0, read = 0, refused = 0;
  while (start < run.out.size()) {
    size_t end = run.out.find('\n', start);
    // A last line without a newline runs to the end of the output; `start` then lands past the end
    // and stops the loop.
    if (end == std::string::npos) end = run.out.size();
    const std::string_view line(run.out.data() + start, end - start);
    start = end + 1;
    // {"expect":"...","event":<event>,"ordered":"..."}: outside strings the
    // event's text holds no ,"ordered": of its own. Cut out as text, since the
    // refused ones don't parse.
    const size_t expect_at = line.find("\"expect\":\"") + 10;
    // The 10 is the length of the searched text, quotes and colon included. In a line opening
    // {"expect":"ok" the match is at 1, the word starts at 11 and its closing quote is at 13,
    // giving "ok".
    const std::string expect(line.substr(expect_at, line.find('"', expect_at) - expect_at));
    const size_t from = line.find("\"event\":") + 8;
    const std::string_view event_text = line.substr(from, line.find(",\"ordered\":") - from);
    const std::string text = message(event_text);
    SCOPED_TRACE(text.substr(0, 200));
    const std::optional<Event> fast = parse_event_message(text);
    const Result<Event> general = general_road(text);
    if (expect == "refused") {
      // Malformed Unicode: neither road has an event to give.
      EXPECT_FALSE(fast);
      EXPECT_FALSE(general);
      ++refused;
      continue;
    }
    // Beyond agreeing, the fast path must take every event not marked refused, in object and array
    // form alike; falling back to the general road would fail here.
    ASSERT_TRUE(fast);
    ASSERT_TRUE(general) << general.error().message();
    EXPECT_EQ(*fast, *general);
    // check() is expected to pass a "bad-sig" event too, so it does not judge the signature; any
    // other word means it must fail.
    EXPECT_EQ(fast->check().ok(), expect == "ok" || expect == "bad-sig") << expect;
    // Both roads read an id from the array form, but the id text comes only from an object's
    // member, so a line starting with a bracket expects an empty string.
    EXPECT_EQ(id_text_of(text), event_text.front() == '{' ? fast->id : std::string());
    ++read;
  }
  // Exact totals keep an empty or shortened script output from passing without comparing anything.
  // Together they ask for 317 lines, so a change in what the script prints must be matched here.
  EXPECT_EQ(read, 314u);
  EXPECT_EQ(refused, 3u);
}

}  // namespace
}  // namespace kavro
