// The relay's messages byte for byte: the string escaping, every shape, the
// COUNT object, and which events_total label each EVENT answer counts under.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

#include "json/json.h"
#include "relay/intake/ok_answer.h"
#include "relay/reason.h"
#include "relay/session/messages.h"

namespace kavro {
namespace {

using namespace std::string_literals;

TEST(RelayMessages, StringsAreEscapedExactly) {
  struct Case {
    // A std::string rather than a char pointer, so the row with an embedded NUL keeps all five of
    // its bytes instead of ending at the third.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"\x01", "\"\\u0001\""},
      {"\x1f", "\"\\u001f\""},
      {"nul\0x"s, "\"nul\\u0000x\""},
      {"\x0b", "\"\\u000b\""},
      {"\x7f", "\"\x7f\""},
      {"/", "\"/\""},
      {"é", "\"é\""},
      {"\u2028 😀", "\"\u2028 😀\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string out;
    append_message_string(out, c.in);
    EXPECT_EQ(out, c.out);
    // What a client's JSON reader makes of it is the text itself.
    auto back = json::parse(out);
    // Stops the test here on a parse error, because the next line dereferences the result.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->as_string(), c.in);
  }
}

// Whole strings are compared, so a space after a comma or a changed member order fails. Some
// arguments hold quotes, backslashes or control characters, to show that the encoders escape what
// they are given.
TEST(RelayMessages, EveryShapeIsCompactAndExact) {
  EXPECT_EQ(encode_pair("EOSE", "sub1"), R"(["EOSE","sub1"])");
  EXPECT_EQ(encode_pair("NOTICE", "invalid: message must be a JSON array"),
            R"(["NOTICE","invalid: message must be a JSON array"])");
  EXPECT_EQ(encode_pair("NOTICE", "a \"quoted\"\nline\x01"), R"(["NOTICE","a \"quoted\"\nline\u0001"])");
  EXPECT_EQ(encode_pair("AUTH", "challenge"), R"(["AUTH","challenge"])");
  // An empty subscription id still takes its place in the array, so the reason stays the third
  // element.
  EXPECT_EQ(encode_reason("CLOSED", "", "invalid: bad subscription id"),
            R"(["CLOSED","","invalid: bad subscription id"])");
  EXPECT_EQ(encode_reason("NEG-ERR", "s\\1", "closed: no such sync"), R"(["NEG-ERR","s\\1","closed: no such sync"])");
  EXPECT_EQ(encode_ok("abc", true, ""), R"(["OK","abc",true,""])");
  EXPECT_EQ(encode_ok("abc", false, "blocked: é/ü"), R"(["OK","abc",false,"blocked: é/ü"])");
}

TEST(RelayMessages, CountHasTheCountAndOnlyWithRegistersTheHll) {
  EXPECT_EQ(encode_count("q", 0, nullptr), R"(["COUNT","q",{"count":0}])");
  // The largest 64-bit count must keep all 20 digits; formatted by way of a double it would come
  // out rounded, ending in 616 rather than 615.
  EXPECT_EQ(encode_count("q\"", UINT64_MAX, nullptr), R"(["COUNT","q\"",{"count":18446744073709551615}])");

  std::array<uint8_t, 256> regs{};
  // The cast keeps the low byte, so values wrap from register 37 on: 37 * 7 = 259 gives 3. As 7 is
  // odd, the 256 registers hold 256 different values.
  for (size_t i = 0; i < regs.size(); ++i) regs[i] = static_cast<uint8_t>(i * 7);
  const std::string text = encode_count("q", 42, &regs);
  auto v = json::parse(text);
  ASSERT_TRUE(v) << v.error().message();
  const auto& items = v->as_array();
  // The size checks are ASSERTs because the lines after them index into these containers.
  ASSERT_EQ(items.size(), 3u);
  const auto& members = items[2].as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "count");
  EXPECT_EQ(members[0].value.as_number().u, 42u);
  EXPECT_EQ(members[1].key, "hll");
  const std::string& hll = members[1].value.as_string();
  ASSERT_EQ(hll.size(), 512u);
  // Register order, two lowercase digits each: 0x00, 0x07, 0x0e, ...; 255 * 7 = 0x6f9 -> f9.
  EXPECT_EQ(hll.substr(0, 8), "00070e15");
  EXPECT_EQ(hll.substr(510), "f9");
  // Hex digits need no escaping, so the parsed value can be put back between quotes to rebuild the
  // full text and show that nothing else was sent.
  EXPECT_EQ(text, R"(["COUNT","q",{"count":42,"hll":")" + hll + "\"}]");
}

// The rows fix an order of precedence. Shadow wins over everything else, then a "duplicate:"
// prefix whether accepted or not, then the accepted flag; what remains is failed for "error:" and
// rejected otherwise. A prefix counts only at the very start and with its colon.
TEST(RelayMessages, EventAnswersCountUnderTheirLabel) {
  struct Case {
    bool accepted;
    std::string message;
    bool shadow;
    std::string_view label;
  };
  const Case cases[] = {
      {true, "duplicate: already have this event", false, "duplicate"},
      {true, "duplicate: have a newer version of this event", false, "duplicate"},
      {false, "duplicate: already have this event", false, "duplicate"},
      {true, "", false, "accepted"},
      {true, "note: anything else", false, "accepted"},
      {true, "duplicate", false, "accepted"},  // no colon, no prefix
      {false, "error: failed to store event", false, "failed"},
      {false, "error: shutting down", false, "failed"},
      {false, "error:", false, "failed"},
      {false, "error", false, "rejected"},
      {false, "errors: several", false, "rejected"},
      {false, " error: spaced", false, "rejected"},
      {false, "invalid: bad signature", false, "rejected"},
      {false, "blocked: no", false, "rejected"},
      {false, "auth-required: sign in", false, "rejected"},
      {false, "restricted: no", false, "rejected"},
      {false, "unsupported: no", false, "rejected"},
      {false, "", false, "rejected"},
      {false, "auth-required: sign in", true, "shadow_rejected"},
      {true, "duplicate: already have this event", true, "shadow_rejected"},
      {true, "", true, "shadow_rejected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + (c.accepted ? " true" : " false") + (c.shadow ? " shadow" : ""));
    // Counted by the reason its text gives as a write-policy plugin's.
    OkAnswer a{"id", c.message, c.accepted, c.shadow};
    a.reason = plugin_reason(c.message);
    EXPECT_EQ(ok_result_label(a), c.label);
    // The label is reached in two ways, directly and through the EventResult, and both must agree.
    EXPECT_EQ(label_of(ok_result(a)), c.label);
  }
}

TEST(RelayMessages, TheRelaysOwnFailuresGoOutWithTheirTextsAndCountAsFailedByTheirKind) {
  struct Case {
    ErrorKind kind;
    // Differs from kind in one row: other is stored as store_failed. writer_gone keeps its own
    // kind although its text is the same as that of store_failed.
    ErrorKind counted_as;
    std::string_view wire;
  };
  const Case cases[] = {
      {ErrorKind::shutting_down, ErrorKind::shutting_down, R"(["OK","id",false,"error: shutting down"])"},
      {ErrorKind::store_failed, ErrorKind::store_failed, R"(["OK","id",false,"error: failed to store event"])"},
      {ErrorKind::writer_gone, ErrorKind::writer_gone, R"(["OK","id",false,"error: failed to store event"])"},
      {ErrorKind::other, ErrorKind::store_failed, R"(["OK","id",false,"error: failed to store event"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    const OkAnswer a = OkAnswer::failed("id", c.kind);
    EXPECT_EQ(a.failure, c.counted_as);
    EXPECT_FALSE(a.accepted);
    EXPECT_EQ(encode_ok(a.id, a.accepted, a.message), c.wire);
    EXPECT_EQ(ok_result(a), EventResult::failed);
  }
  // Counted by the kind, whatever the text says.
  OkAnswer other_text = OkAnswer::failed("id", ErrorKind::shutting_down);
  // By its text this answer would be counted as rejected, as the "blocked: no" row above is; the
  // kind set by failed() has to win.
  other_text.message = "blocked: not an error prefix";
  EXPECT_EQ(ok_result(other_text), EventResult::failed);
}

}  // namespace
}  // namespace kavro
