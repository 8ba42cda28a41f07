/*
 * Checks how an event is read from JSON, hashed to its id, checked field by field and written
 * back. Most tests start from a fixed signed event or a table of cases, change a copy and compare
 * the exact result or error text, because the order of the checks and the wording of refusals are
 * part of what is pinned. check() also parses the pubkey through a cache shared by the whole
 * process, so the cache test starts from whatever size earlier tests left. Signatures are verified
 * apart from check(), which looks only at their form. The last test feeds generated events through
 * the same steps and needs node to run its script.
 */
#include "event/event.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include "json/json.h"
#include "key/key.h"
#include "support/node_script.h"

namespace kavro {
namespace {

// ---------------------------------------------------------------------------
// Helpers

template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
  // Lowercase, high half of each byte first: 0xAF gives "af". That is the form check() demands, so
  // the result can be put straight into an event's text fields.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// A text of the wrong length is recorded as a failure but doesn't stop the function, so the loop
// is also bounded by the text and the bytes it can't fill stay zero. A pair such as "zz" makes
// std::stoi throw.
template <size_t N>
std::array<uint8_t, N> unhex(std::string_view text) {
  std::array<uint8_t, N> out{};
  EXPECT_EQ(text.size(), 2 * N);
  for (size_t i = 0; i < N && 2 * i + 1 < text.size(); ++i) {
    out[i] = static_cast<uint8_t>(std::stoi(std::string(text.substr(2 * i, 2)), nullptr, 16));
  }
  return out;
}

// The reference hash, taken by OpenSSL straight from a text. It owes nothing to compute_id(), so
// the two can be held against each other.
std::array<uint8_t, 32> sha256(std::string_view text) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string upper(std::string s) {
  // The cast to unsigned char matters: std::toupper is undefined for a negative char. Digits pass
  // unchanged, so only the letters of a hex text differ.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Events made and signed by nostr-tools 2.26.1 (finalizeEvent), in its key order.
// Content with a tab, a line feed, 0x01, é, a slash, quotes, a backslash and an astral
// emoji; an empty tag and a name-only tag.
constexpr std::string_view kNostrToolsEvent1 =
    R"json({"kind":1,"created_at":1700000000,"tags":[["e","5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36","wss://relay.example.com"],["p","f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"],[],["t"]],"content":"tab\there\nline\u0001 é / \"q\" \\ 😀","pubkey":"f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9","id":"640488f4da77f48805c00852f1fcede947127c2b733b3bb4d8c8737725ac7fbf","sig":"8928773ae0cdcc43b1b6a95f6cb5ca2e7ae2f8228aa28c523512c74a6b8aeb93ca6b02f586c71e96d8ffd762dc3d458fe5224e92b7b35e9ea1589f901462cf3c"})json";
// The largest kind and created_at, no tags, content 0x1F, DEL (raw), \b \f \r and NUL.
constexpr std::string_view kNostrToolsEvent2 =
    "{\"kind\":65535,\"created_at\":4294967295,\"tags\":[],\"content\":\"\\u001f\x7f\\b\\f\\r\\u0000\","
    "\"pubkey\":\"dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659\","
    "\"id\":\"758ee6644f99573370c14421f345d2275b9a47403a7223a2fdbcdcd66e8044ea\","
    "\"sig\":\"abfcbc6a59e933f159eb8a23f0903b3646fbeaea0a6e0b06189fce8c06a2071105ebfc6a0fe5e35fdebec77cdf01f2830"
    "dd194028e8413e4309b3ede6d71233d\"}";

// Returns a fresh copy each time, so a test may change its event freely. ADD_FAILURE is used
// because the ASSERT macros need a function that returns void; on a failed read the caller goes on
// with a blank event.
Event fixture() {
  auto e = Event::from_json(kNostrToolsEvent1);
  if (!e) ADD_FAILURE() << e.error().message();
  return e ? *e : Event{};
}

// A pubkey that is not the x coordinate of a curve point (BIP-340 vector 5).
constexpr std::string_view kOffCurvePubkey = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";

// ---------------------------------------------------------------------------
// Fixed reference events

TEST(EventReference, NostrToolsEventsCheckHashAndVerify) {
  for (std::string_view text : {kNostrToolsEvent1, kNostrToolsEvent2}) {
    SCOPED_TRACE(text);
    auto e = Event::from_json(text);
    ASSERT_TRUE(e) << e.error().message();
    // The id in the event is text, and the computed one is raw bytes. Going through hex() compares
    // them in the form the other library wrote.
    EXPECT_EQ(hex(e->compute_id()), e->id);
    auto c = e->check();
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(hex(c->id), e->id);
    EXPECT_EQ(hex(c->pubkey), e->pubkey);
    EXPECT_EQ(hex(c->sig), e->sig);
    // check() accepts any signature of the right form, so the signature itself is verified here,
    // over the 32 raw bytes of the id and with the key check() has already parsed.
    EXPECT_TRUE(verify_schnorr(c->sig.data(), c->id.data(), c->id.size(), c->parsed_pubkey));
  }
}

TEST(EventReference, FieldsAsRead) {
  const Event e = fixture();
  EXPECT_EQ(e.kind, 1);
  EXPECT_EQ(e.created_at, 1700000000u);
  // The expected bytes are spelled out, so the source file's encoding plays no part: c3 a9 is the
  // accented letter, f0 9f 98 80 the emoji. The space after \x01 also ends that escape, which
  // would otherwise take in following hex digits.
  EXPECT_EQ(e.content, "tab\there\nline\x01 \xc3\xa9 / \"q\" \\ \xf0\x9f\x98\x80");
  // The empty tag and the tag with only a name must survive the reading. Dropping either would
  // change the serialised event and with it the id.
  const TagList tags = {
      {"e", "5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36", "wss://relay.example.com"},
      {"p", "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"},
      {},
      {"t"}};
  EXPECT_EQ(e.tags, tags);

  auto e2 = Event::from_json(kNostrToolsEvent2);
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->kind, 65535);
  EXPECT_EQ(e2->created_at, 4294967295u);
  // The length is given because the text ends in a NUL: built from a plain literal, the string
  // would stop at five bytes instead of six.
  EXPECT_EQ(e2->content, std::string("\x1f\x7f\b\f\r\0", 6));
}

TEST(EventReference, ToJsonInFieldOrder) {
  const Event e = fixture();
  // The input began with kind, while the output begins with id and pubkey: the order is that of
  // the fields, not of the text read. Control characters come back escaped, but the accented
  // letter, the slash and the emoji stay raw.
  const std::string expected =
      R"json({"id":"640488f4da77f48805c00852f1fcede947127c2b733b3bb4d8c8737725ac7fbf","pubkey":"f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9","created_at":1700000000,"kind":1,"tags":[["e","5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36","wss://relay.example.com"],["p","f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9"],[],["t"]],"content":"tab\there\nline\u0001 é / \"q\" \\ 😀","sig":"8928773ae0cdcc43b1b6a95f6cb5ca2e7ae2f8228aa28c523512c74a6b8aeb93ca6b02f586c71e96d8ffd762dc3d458fe5224e92b7b35e9ea1589f901462cf3c"})json";
  EXPECT_EQ(e.to_json(), expected);
  auto back = Event::from_json(e.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

// ---------------------------------------------------------------------------
// The canonical serialisation, against texts written out by hand

TEST(EventId, CanonicalSerialisation) {
  const std::string pk = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
  struct Case {
    const char* name;
    std::string pubkey;
    uint64_t created_at;
    uint16_t kind;
    TagList tags;
    std::string content;
    std::string expected;  // the whole array
  };
  // 3000 line feeds become 6000 characters once escaped, so a buffer sized by the content's own
  // length would be too small.
  const std::string many_newlines(3000, '\n');
  std::string many_newlines_escaped;
  for (int i = 0; i < 3000; ++i) many_newlines_escaped += "\\n";
  // A single quote between two runs of 5000 plain characters: an escape in mid-text must neither
  // lose nor repeat what stands on either side.
  const std::string long_plain = std::string(5000, 'a') + "\"" + std::string(5000, 'b');

  const std::vector<Case> cases = {
      {"tab, line feed, 0x01", pk, 1, 1, {}, "a\tb\nc\x01", "[0,\"" + pk + "\",1,1,[],\"a\\tb\\nc\\u0001\"]"},
      {"e acute and slash unchanged", pk, 1, 1, {}, "\xc3\xa9/", "[0,\"" + pk + "\",1,1,[],\"\xc3\xa9/\"]"},
      {"short escapes, 0x1f, DEL, quote, backslash", pk, 1, 1, {}, "\b\f\r\x1f\x7f\"\\",
       "[0,\"" + pk + "\",1,1,[],\"\\b\\f\\r\\u001f\x7f\\\"\\\\\"]"},
      {"NUL", pk, 1, 1, {}, std::string("a\0b", 3), "[0,\"" + pk + "\",1,1,[],\"a\\u0000b\"]"},
      {"no tags, empty content", pk, 0, 0, {}, "", "[0,\"" + pk + "\",0,0,[],\"\"]"},
      {"an empty tag", pk, 1, 1, {{}}, "", "[0,\"" + pk + "\",1,1,[[]],\"\"]"},
      {"tags with empty texts", pk, 1, 1, {{"e", "x"}, {}, {""}, {"t", "", "\n"}}, "c",
       "[0,\"" + pk + "\",1,1,[[\"e\",\"x\"],[],[\"\"],[\"t\",\"\",\"\\n\"]],\"c\"]"},
      {"largest numbers", pk, 18446744073709551615ull, 65535, {}, "",
       "[0,\"" + pk + "\",18446744073709551615,65535,[],\"\"]"},
      {"pubkey as received", "NOT\"HEX", 10, 7, {}, "", "[0,\"NOT\\\"HEX\",10,7,[],\"\"]"},
      {"escape-heavy content past any small buffer", pk, 1, 1, {}, many_newlines,
       "[0,\"" + pk + "\",1,1,[],\"" + many_newlines_escaped + "\"]"},
      {"long plain content", pk, 1, 1, {}, long_plain,
       "[0,\"" + pk + "\",1,1,[],\"" + std::string(5000, 'a') + "\\\"" + std::string(5000, 'b') + "\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // id and sig are left empty, as compute_id() needs neither.
    Event e;
    e.pubkey = c.pubkey;
    e.created_at = c.created_at;
    e.kind = c.kind;
    e.tags = c.tags;
    e.content = c.content;
    // Two hashes say nothing about where the texts part, so a failure here is best traced through
    // the case's name.
    EXPECT_EQ(hex(e.compute_id()), hex(sha256(c.expected)));
  }
}

TEST(EventId, FieldsOutsideTheSerialisationDoNotCount) {
  Event a = fixture();
  Event b = a;
  // Neither value has the form check() asks for, which shows that hashing doesn't look at them.
  b.id = "anything";
  b.sig = "";
  EXPECT_EQ(a.compute_id(), b.compute_id());
}

// ---------------------------------------------------------------------------
// The checks and their order

TEST(EventCheck, FirstFailureInOrder) {
  // Gives a changed event an id that fits again. Without it a change to a hashed field would end
  // at the id mismatch, and the later checks couldn't be reached.
  auto rehash = [](Event& e) { e.id = hex(e.compute_id()); };
  struct Case {
    const char* name;
    std::function<void(Event&)> change;
    const char* expected;  // "" when the checks pass
  };
  // The cases with two faults pin the order: the form of id comes before that of pubkey and sig,
  // the form of sig before the range of created_at, the range before the id match, and the match
  // before the parsing of the pubkey. Moving a check changes which message a sender gets.
  const std::vector<Case> cases = {
      {"valid", [](Event&) {}, ""},
      {"uppercase id", [](Event& e) { e.id = upper(e.id); }, "invalid: id must be 64 lowercase hex chars"},
      {"63-digit id", [](Event& e) { e.id.pop_back(); }, "invalid: id must be 64 lowercase hex chars"},
      {"65-digit id", [](Event& e) { e.id += "0"; }, "invalid: id must be 64 lowercase hex chars"},
      {"non-hex digit in id", [](Event& e) { e.id[63] = 'g'; }, "invalid: id must be 64 lowercase hex chars"},
      {"NUL in id", [](Event& e) { e.id[0] = '\0'; }, "invalid: id must be 64 lowercase hex chars"},
      {"empty id", [](Event& e) { e.id.clear(); }, "invalid: id must be 64 lowercase hex chars"},
      {"id, pubkey and sig all malformed",
       [](Event& e) {
         e.id = upper(e.id);
         e.pubkey = "xyz";
         e.sig = "";
       },
       "invalid: id must be 64 lowercase hex chars"},
      {"uppercase pubkey", [](Event& e) { e.pubkey = upper(e.pubkey); },
       "invalid: pubkey must be 64 lowercase hex chars"},
      {"pubkey of 128 digits", [](Event& e) { e.pubkey += e.pubkey; },
       "invalid: pubkey must be 64 lowercase hex chars"},
      {"127-digit sig", [](Event& e) { e.sig.pop_back(); }, "invalid: sig must be 128 lowercase hex chars"},
      {"uppercase sig", [](Event& e) { e.sig = upper(e.sig); }, "invalid: sig must be 128 lowercase hex chars"},
      {"space in sig", [](Event& e) { e.sig[100] = ' '; }, "invalid: sig must be 128 lowercase hex chars"},
      {"sig malformed and created_at out of range",
       [](Event& e) {
         e.sig = "00";
         e.created_at = 1ull << 32;
       },
       "invalid: sig must be 128 lowercase hex chars"},
      {"created_at 2^32-1",
       [&](Event& e) {
         // 2^32 - 1 is the last time accepted; the field itself holds 64 bits, so the limit is
         // check()'s and not the type's.
         e.created_at = 4294967295u;
         rehash(e);
       },
       ""},
      {"created_at 2^32",
       [&](Event& e) {
         // The id is made to fit here, so the range is the only thing wrong.
         e.created_at = 4294967296u;
         rehash(e);
       },
       "invalid: created_at is out of range"},
      {"created_at out of range and id mismatched", [](Event& e) { e.created_at = ~0ull; },
       "invalid: created_at is out of range"},
      {"content changed", [](Event& e) { e.content += "x"; }, "invalid: event id does not match"},
      {"tag changed", [](Event& e) { e.tags[3].push_back("v"); }, "invalid: event id does not match"},
      {"id mismatched and pubkey off the curve", [](Event& e) { e.pubkey = kOffCurvePubkey; },
       "invalid: event id does not match"},
      {"pubkey off the curve",
       [&](Event& e) {
         // The same pubkey as in the case before, but now with a matching id, so the check gets as
         // far as parsing the key.
         e.pubkey = kOffCurvePubkey;
         rehash(e);
       },
       "invalid: bad pubkey"},
      {"pubkey above the field size",
       [&](Event& e) {
         // One more than the field's prime, which ends in fc2f. The number must be refused as it
         // stands: reduced by the prime it would turn into 1.
         e.pubkey = "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc30";
         rehash(e);
       },
       "invalid: bad pubkey"},
      {"a wrong signature is not the checks' business", [](Event& e) { e.sig = std::string(128, '0'); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Event e = fixture();
    c.change(e);
    // check() must leave the event as it was, on success and on failure: it may not tidy the case
    // of a digit or fill in an id.
    const Event before = e;
    auto r = e.check();
    EXPECT_EQ(e, before);
    if (*c.expected == '\0') {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.expected);
    }
  }
}

// ---------------------------------------------------------------------------
// JSON forms, by every road in: a whole text, a reader inside a larger message, and
// a value already parsed.

const Event kPlain = {"i", "p", 1, 2, {{"t", "v"}}, "c", "s"};

// One text with the outcome it must have by each road. The last two members have defaults, so a
// case sets them only when its message is a prefix or when it makes sense only as a whole text.
struct ParseCase {
  const char* name;
  std::string text;
  std::string expected;  // empty: reads as kPlain
  bool exact = true;     // else `expected` is a prefix (the reader adds a position)
  // For faults, or harmless white space, at the very end of the text. Put inside a larger message,
  // such a text would run into the closing bracket and fail differently.
  bool whole_text_only = false;
};

std::vector<ParseCase> parse_cases() {
  // 200 arrays inside one another. They stand under an unknown key, so the depth limit has to hold
  // for skipped values too.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // A repeated key is reported before its value is read, so "kind":1,"kind":"x" is a duplicate and
  // not a wrong type. Missing fields are named in field order: kind before sig. In the array form
  // a bad element wins over a wrong length, as with -2 in third place, and a surplus is counted to
  // the end: nine elements are reported as nine. An integer too large for 64 bits is refused as a
  // floating point number.
  return {
      {"object", R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[["t","v"]],"content":"c","sig":"s"})", ""},
      {"keys in reverse order",
       R"({"sig":"s","content":"c","tags":[["t","v"]],"kind":2,"created_at":1,"pubkey":"p","id":"i"})", ""},
      {"white space everywhere",
       " {\n\t\"id\" : \"i\" ,\r\n\"pubkey\":\"p\",\"created_at\": 1,\"kind\":2 ,\"tags\":[ [ \"t\" , \"v\" ] ],"
       "\"content\":\"c\",\"sig\":\"s\" } ",
       ""},
      {"unknown keys skipped whatever their values",
       R"({"relay":"x","id":"i","seen":{"a":[1,{"b":null}],"c":-1.5e3},"pubkey":"p","created_at":1,"kind":2,)"
       R"("tags":[["t","v"]],"n":true,"content":"c","sig":"s","relay":[]})",
       ""},
      {"array form", R"(["i","p",1,2,[["t","v"]],"c","s"])", ""},
      {"escapes resolved in keys", R"({"\u0069d":"i","pubkey":"p","created_at":1,"kind":2,"tags":[["t","v"]],"content":"c","sig":"s"})", ""},
      {"duplicate id",
       R"({"id":"i","pubkey":"p","id":"j","created_at":1,"kind":2,"tags":[],"content":"c","sig":"s"})",
       "duplicate field `id`"},
      {"duplicate before a bad value",
       R"({"kind":1,"kind":"x","pubkey":"p","created_at":1,"id":"i","tags":[],"content":"c","sig":"s"})",
       "duplicate field `kind`"},
      {"missing sig", R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[],"content":"c"})",
       "missing field `sig`"},
      {"missing kind and sig", R"({"content":"c","id":"i","pubkey":"p","created_at":1,"tags":[]})",
       "missing field `kind`"},
      {"empty object", "{}", "missing field `id`"},
      {"created_at negative",
       R"({"id":"i","pubkey":"p","created_at":-1,"kind":2,"tags":[],"content":"c","sig":"s"})",
       "invalid value: integer `-1`, expected u64"},
      {"created_at a fraction",
       R"({"id":"i","pubkey":"p","created_at":1.5,"kind":2,"tags":[],"content":"c","sig":"s"})",
       "invalid type: floating point `1.5`, expected u64"},
      {"created_at an exponent form",
       R"({"id":"i","pubkey":"p","created_at":1e3,"kind":2,"tags":[],"content":"c","sig":"s"})",
       "invalid type: floating point", false},
      {"created_at past 64 bits",
       R"({"id":"i","pubkey":"p","created_at":18446744073709551616,"kind":2,"tags":[],"content":"c","sig":"s"})",
       "invalid type: floating point", false},
      {"created_at a string",
       R"({"id":"i","pubkey":"p","created_at":"1","kind":2,"tags":[],"content":"c","sig":"s"})",
       "invalid type: string \"1\", expected u64"},
      {"kind above 65535",
       R"({"id":"i","pubkey":"p","created_at":1,"kind":70000,"tags":[],"content":"c","sig":"s"})",
       "invalid value: integer `70000`, expected u16"},
      {"kind negative", R"({"id":"i","pubkey":"p","created_at":1,"kind":-1,"tags":[],"content":"c","sig":"s"})",
       "invalid value: integer `-1`, expected u16"},
      {"kind a fraction", R"({"id":"i","pubkey":"p","created_at":1,"kind":2.0,"tags":[],"content":"c","sig":"s"})",
       "invalid type: floating point", false},
      {"id a number", R"({"id":5,"pubkey":"p","created_at":1,"kind":2,"tags":[],"content":"c","sig":"s"})",
       "invalid type: integer `5`, expected a string"},
      {"content null", R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[],"content":null,"sig":"s"})",
       "invalid type: unit value, expected a string"},
      {"tags a string", R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":"x","content":"c","sig":"s"})",
       "invalid type: string \"x\", expected a sequence"},
      {"tags of strings", R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":["t"],"content":"c","sig":"s"})",
       "invalid type: string \"t\", expected a sequence"},
      {"tag holding a number",
       R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[["t",1]],"content":"c","sig":"s"})",
       "invalid type: integer `1`, expected a string"},
      {"tag holding an object",
       R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[["t"],[{}]],"content":"c","sig":"s"})",
       "invalid type: map, expected a string"},
      {"a string", R"("x")", "invalid type: string \"x\", expected struct Event"},
      {"a number", "7", "invalid type: integer `7`, expected struct Event"},
      {"null", "null", "invalid type: unit value, expected struct Event"},
      {"a boolean", "true", "invalid type: boolean `true`, expected struct Event"},
      {"array of three", R"(["i","p",1])", "invalid length 3, expected struct Event with 7 elements"},
      {"empty array", "[]", "invalid length 0, expected struct Event with 7 elements"},
      {"array of eight", R"(["i","p",1,2,[],"c","s","extra"])",
       "invalid length 8, expected fewer elements in array"},
      {"array of nine", R"(["i","p",1,2,[],"c","s",{},[1]])",
       "invalid length 9, expected fewer elements in array"},
      {"array: a bad element before the end", R"(["i","p",-2])", "invalid value: integer `-2`, expected u64"},
      {"trailing white space", std::string(R"(["i","p",1,2,[["t","v"]],"c","s"])") + " \t\r\n", "", true, true},
      {"trailing letter", R"(["i","p",1,2,[["t","v"]],"c","s"]x)", "trailing characters", false, true},
      {"a second value", R"(["i","p",1,2,[["t","v"]],"c","s"] [])", "trailing characters", false, true},
      {"truncated", R"({"id":"i")", "EOF while parsing an object", false, true},
      {"nesting too deep in an unknown key",
       R"({"id":"i","x":)" + deep + R"(,"pubkey":"p","created_at":1,"kind":2,"tags":[],"content":"c","sig":"s"})",
       "recursion limit exceeded", false},
      // Malformed Unicode must read as a refusal, wherever it stands.
      {"lone surrogate in content",
       R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[],"content":"\ud800","sig":"s"})", "invalid: ",
       false},
      {"lone low surrogate in a tag",
       R"({"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[["t","a\udc00"]],"content":"c","sig":"s"})",
       "invalid: ", false},
      {"lone surrogate in an unknown key's value",
       R"({"x":["\udbff"],"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[],"content":"c","sig":"s"})",
       "invalid: ", false},
      {"lone surrogate in a key",
       R"({"\ud800":1,"id":"i","pubkey":"p","created_at":1,"kind":2,"tags":[],"content":"c","sig":"s"})",
       "invalid: ", false},
      {"invalid UTF-8 in content",
       "{\"id\":\"i\",\"pubkey\":\"p\",\"created_at\":1,\"kind\":2,\"tags\":[],\"content\":\"\xff\",\"sig\":\"s\"}",
       "invalid: ", false},
      {"overlong UTF-8 in a tag",
       "{\"id\":\"i\",\"pubkey\":\"p\",\"created_at\":1,\"kind\":2,\"tags\":[[\"\xc0\xaf\"]],\"content\":\"c\","
       "\"sig\":\"s\"}",
       "invalid: ", false},
      {"encoded surrogate in UTF-8 in sig",
       "[\"i\",\"p\",1,2,[],\"c\",\"\xed\xa0\x80\"]", "invalid: ", false},
      {"invalid UTF-8 in a string that describes a wrong type",
       "{\"id\":\"i\",\"pubkey\":\"p\",\"created_at\":\"\xff\",\"kind\":2,\"tags\":[],\"content\":\"c\",\"sig\":\"s\"}",
       "invalid: ", false},
  };
}

// The one judge for every road, so they can't drift apart in what they accept. Its ASSERTs leave
// only this function: after a failure on one road the caller still tries the next ones.
void expect_result(const Result<Event>& r, const ParseCase& c, const char* road) {
  SCOPED_TRACE(road);
  if (c.expected.empty()) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, kPlain);
    return;
  }
  ASSERT_FALSE(r);
  if (c.exact) {
    EXPECT_EQ(r.error().message(), c.expected);
  } else {
    // A prefix is enough here, and the full message is printed on failure, because the rest of it
    // depends on where in the text the reader stood.
    EXPECT_TRUE(r.error().message().starts_with(c.expected)) << r.error().message();
  }
}

TEST(EventParse, EveryRoadGivesTheSameResult) {
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    expect_result(Event::from_json(c.text), c, "from_json");

    if (!c.whole_text_only) {
      // The event as the second element of an EVENT message; the reader must stand
      // right after it when the event was read.
      const std::string message = "[\"EVENT\"," + c.text + "]";
      // The same scratch string serves each read. The reader is walked by hand to the second
      // element, as a caller taking messages would do, before the event is read in place.
      json::Reader reader(message);
      std::string scratch;
      ASSERT_TRUE(reader.begin_array());
      // next_element() gives a result that holds a bool: whether the read worked, and whether
      // another element follows. The star takes the bool.
      ASSERT_TRUE(*reader.next_element());
      ASSERT_TRUE(reader.read_string(scratch));
      ASSERT_TRUE(*reader.next_element());
      auto r = Event::deserialize(reader);
      expect_result(r, c, "deserialize");
      // The reader's position is looked at only after a success; nothing is asked of it after a
      // refusal.
      if (r) {
        auto more = reader.next_element();
        ASSERT_TRUE(more);
        // False means the reader came to the message's closing bracket. Had the event's reading
        // stopped early or gone too far, this or finish() would fail.
        EXPECT_FALSE(*more);
        EXPECT_TRUE(reader.finish());
      }
    }

    // Syntax and Unicode faults stop the caller's own parse before any value exists.
    auto v = json::parse(c.text);
    if (v) {
      expect_result(Event::from_value(*v), c, "from_value");
    } else {
      // When the general parser has already refused the text, its wording isn't compared. It is
      // enough that the case expected a refusal, so a text meant to read as kPlain can't slip
      // through here.
      EXPECT_FALSE(c.expected.empty()) << v.error().message();
    }
  }
}

TEST(EventParse, ValuesAsWritten) {
  // Reading takes any text and the full 64-bit time, though check() would refuse this event. The
  // surrogate pair d83d de00 becomes one character of four bytes, and \/ becomes a plain slash.
  auto e = Event::from_json(
      R"({"id":"\u00e9\n","pubkey":"\"\\\/","created_at":18446744073709551615,"kind":65535,"tags":[[],[""],["\ud83d\ude00"]],"content":"","sig":"\u0000"})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->id, "\xc3\xa9\n");
  EXPECT_EQ(e->pubkey, "\"\\/");
  EXPECT_EQ(e->created_at, 18446744073709551615ull);
  EXPECT_EQ(e->kind, 65535);
  EXPECT_EQ(e->tags, (TagList{{}, {""}, {"\xf0\x9f\x98\x80"}}));
  EXPECT_EQ(e->content, "");
  // The length is needed: without it the literal would give an empty string, and a lost NUL would
  // go unnoticed.
  EXPECT_EQ(e->sig, std::string("\0", 1));
  // And back: to_json writes what from_json reads as the same event.
  auto back = Event::from_json(e->to_json());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *e);
}

// ---------------------------------------------------------------------------
// Tags and keys

TEST(Tags, ValueOf) {
  struct Case {
    TagList tags;
    std::string_view name;
    std::optional<std::string_view> expected;
  };
  // The first tag with the name and a value wins: "x" before "y". An empty value is still a value,
  // so {"t", ""} gives an empty text and not nullopt, and "dd" doesn't match "d" although it
  // begins with it.
  const std::vector<Case> cases = {
      {{{"d"}, {"d", "x"}, {"d", "y"}}, "d", "x"},  // a name-only tag is skipped
      {{{"e", "1", "2"}}, "e", "1"},
      {{{"t", ""}}, "t", ""},
      {{{"D", "x"}}, "d", std::nullopt},  // names compare byte for byte
      {{{"d "}, {"dd", "x"}}, "d", std::nullopt},
      {{{}, {"", "v"}}, "", "v"},  // an empty tag has no name
      {{}, "d", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tags::value_of(c.tags, c.name), c.expected) << c.name;
  }
}

TEST(Keys, KeyListFromOption) {
  EXPECT_TRUE(key_list_from_option(std::nullopt).empty());
  std::array<uint8_t, 32> k{};
  // One byte is set so that the key differs from an all-zero array; a list holding a blank key
  // wouldn't pass.
  k[31] = 7;
  EXPECT_EQ(key_list_from_option(k), (std::vector<std::array<uint8_t, 32>>{k}));
}

// ---------------------------------------------------------------------------
// The pubkey cache

std::array<uint8_t, 32> fresh_pubkey_of_shard(size_t shard) {
  // Draws until the bytes are the x coordinate of a curve point. About half of all draws are, so
  // the loop ends after a few rounds.
  for (;;) {
    std::array<uint8_t, 32> k{};
    random_bytes(k.data(), k.size());
    // The shard is the low half of the first byte: 0xA7 for shard 0x0B becomes 0xAB. The shard
    // must be below 16, or the or would spill into the high half.
    k[0] = static_cast<uint8_t>((k[0] & 0xF0) | shard);
    if (parse_xonly_pubkey(k.data())) return k;
  }
}

// Changes the caller's event and gives it a matching id, without which check() would stop before
// it came to the pubkey. The old signature stays: it no longer fits, but its form is all that
// check() looks at.
Result<CheckedEvent> check_with_pubkey(Event& e, const std::array<uint8_t, 32>& pubkey) {
  e.pubkey = hex(pubkey);
  e.id = hex(e.compute_id());
  return e.check();
}

TEST(PubkeyCache, FullShardIsEmptiedByTheNextNewKey) {
  constexpr size_t kShard = 0x0B;
  Event e = fixture();
  std::array<uint8_t, 32> key{};
  // Earlier tests in the same process may have left keys in this shard, so the filling starts from
  // its present size and not from zero.
  size_t size = PubkeyCache::shard_size(kShard);
  while (size < PubkeyCache::kShardCapacity) {
    key = fresh_pubkey_of_shard(kShard);
    ASSERT_TRUE(check_with_pubkey(e, key));
    // Each key is new and random, so each check must add exactly one entry.
    ASSERT_EQ(PubkeyCache::shard_size(kShard), size + 1);
    ++size;
  }
  // The neighbouring shard, 0x0A, is the control: emptying shard 0x0B mustn't touch it.
  const size_t other = PubkeyCache::shard_size(kShard ^ 1);

  // Keys already held, and keys that are no curve points, leave the shard as it is.
  ASSERT_TRUE(check_with_pubkey(e, key));
  // The number is written out, so a change of kShardCapacity fails here instead of passing
  // silently with the loop above.
  EXPECT_EQ(PubkeyCache::shard_size(kShard), 1024u);
  auto off = unhex<32>(kOffCurvePubkey);
  // Moves the key into the full shard by turning its first byte from 0xee to 0xeb. That makes it
  // another number, which could happen to be a curve point, hence the test before it is used.
  off[0] = static_cast<uint8_t>((off[0] & 0xF0) | kShard);
  if (!parse_xonly_pubkey(off.data())) {
    // A key that doesn't parse is refused and leaves no entry. If it counted as a new key, it
    // would empty the full shard.
    EXPECT_FALSE(check_with_pubkey(e, off));
    EXPECT_EQ(PubkeyCache::shard_size(kShard), 1024u);
  }

  const auto next = fresh_pubkey_of_shard(kShard);
  auto c = check_with_pubkey(e, next);
  ASSERT_TRUE(c);
  // The shard held 1024 keys and now holds one: it is emptied as a whole when a new key finds it
  // full, and the new key then goes in.
  EXPECT_EQ(PubkeyCache::shard_size(kShard), 1u);
  EXPECT_EQ(PubkeyCache::shard_size(kShard ^ 1), other);
  // What the cache gives is what the library parses.
  EXPECT_EQ(c->parsed_pubkey.data, parse_xonly_pubkey(next.data())->data);
  // The key just added must be found again with the same parsed bytes that check() handed out.
  EXPECT_EQ(PubkeyCache::lookup(next)->data, c->parsed_pubkey.data);
}

TEST(PubkeyCache, ManyThreadsCheckTheSameKeys) {
  // Signed events for a few keys, checked from several threads at once.
  std::vector<std::pair<Event, std::array<uint8_t, 32>>> events;
  // 24 new keys, so the first round can't find them left over from an earlier test, and the
  // threads meet over the same missing entries.
  for (int i = 0; i < 24; ++i) {
    const Keypair kp = Keypair::generate();
    Event e;
    e.pubkey = hex(kp.pubkey());
    e.created_at = 1700000000u + static_cast<uint64_t>(i);
    e.kind = 1;
    e.content = "n" + std::to_string(i);
    const auto id = e.compute_id();
    e.id = hex(id);
    e.sig = hex(kp.sign(id.data()));
    // The raw id is kept beside the event, so the threads compare against a value worked out
    // before any of them started.
    events.emplace_back(e, id);
  }
  // The threads only count what goes wrong, and the single expectation is made on the main thread
  // at the end.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Captures by reference: events isn't changed once the threads run, and the joins below keep
    // it and the counter alive long enough. In all, 6 threads by 50 rounds by 24 events make 7200
    // checks.
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (const auto& [e, id] : events) {
          auto c = e.check();
          // The order of the tests matters: c may be looked into only after it is known to hold a
          // value.
          if (!c || c->id != id || !verify_schnorr(c->sig.data(), id.data(), id.size(), c->parsed_pubkey)) {
            failures.fetch_add(1);
          }
        }
      }
    });
  }
  // All threads must be done before the counter is read and before the vectors they use go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------
// Against nostr-tools: events it made and signed with fresh keys, including ones it
// was told to break.

TEST(EventReference, NostrToolsGeneratedEvents) {
  const test::ScriptRun run = test::run_e2e_script("gen_events.mjs 300 1");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << "node gen_events.mjs failed";
  const std::string& out = run.out;

  // Counts the lines by what they expect, for the checks after the loop.
  std::map<std::string, int> seen;
  size_t start = 0;
  int line_no = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // The last line may lack its line feed. start then ends up one past the text, which also ends
    // the loop.
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + start, end - start);
    start = end + 1;
    ++line_no;
    SCOPED_TRACE("line " + std::to_string(line_no));

    // Each line is an object with the keys expect, event and ordered, in that order. It is walked
    // by hand so that the event can be read in place, and a generator that changes the order fails
    // at once.
    json::Reader reader(line);
    std::string scratch;
    std::string_view key;
    ASSERT_TRUE(reader.begin_object());
    ASSERT_TRUE(*reader.next_key(key, scratch));
    ASSERT_EQ(key, "expect");
    // Copied into a string of its own, as scratch is used again by the reads that follow.
    const std::string expect(*reader.read_string(scratch));
    ++seen[expect];
    ASSERT_TRUE(*reader.next_key(key, scratch));
    ASSERT_EQ(key, "event");
    // Marks where the event begins; with the offset after the read, it cuts the event's own text
    // out of the line for the other two roads.
    const size_t event_start = reader.offset();
    auto e = Event::deserialize(reader);
    // The reader isn't used again after a refused event, so the rest of the line is skipped and
    // the loop goes on to the next.
    if (expect == "refused") {
      ASSERT_FALSE(e);
      EXPECT_TRUE(e.error().message().starts_with("invalid: ")) << e.error().message();
      continue;
    }
    ASSERT_TRUE(e) << e.error().message();
    const std::string_view event_text = line.substr(event_start, reader.offset() - event_start);
    ASSERT_TRUE(*reader.next_key(key, scratch));
    ASSERT_EQ(key, "ordered");
    const std::string ordered(*reader.read_string(scratch));

    // The same event by the other roads in.
    auto whole = Event::from_json(event_text);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(*whole, *e);
    auto value = json::parse(event_text);
    ASSERT_TRUE(value);
    auto from_value = Event::from_value(*value);
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, *e);
    // Written back, it is nostr-tools' own text in field order.
    EXPECT_EQ(e->to_json(), ordered);

    const auto id = e->compute_id();
    // The temporary array lives until the end of this statement, which is as long as the pointer
    // into it is needed. This parse is made directly, so the bad-pubkey case can be confirmed
    // without relying on check().
    auto parsed = parse_xonly_pubkey(unhex<32>(e->pubkey).data());
    const auto sig = unhex<64>(e->sig);
    auto c = e->check();
    // Both kinds must pass check() with a matching id. Only the verification tells them apart:
    // true for ok, false for bad-sig.
    if (expect == "ok" || expect == "bad-sig") {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_EQ(hex(id), e->id);
      EXPECT_EQ(verify_schnorr(sig.data(), id.data(), id.size(), c->parsed_pubkey), expect == "ok");
    } else if (expect == "bad-id") {
      // Besides the refusal, the signature must fail against the id computed from the fields. The
      // pubkey has to parse, so the id is shown to be the cause.
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), "invalid: event id does not match");
      EXPECT_NE(hex(id), e->id);
      ASSERT_TRUE(parsed);
      EXPECT_FALSE(verify_schnorr(sig.data(), id.data(), id.size(), *parsed));
    } else if (expect == "bad-pubkey") {
      // The id matches here, so the refusal can only come from the key, and the direct parse above
      // must agree.
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), "invalid: bad pubkey");
      EXPECT_EQ(hex(id), e->id);
      EXPECT_FALSE(parsed);
    } else {
      // A label this test doesn't know is a failure, so a new kind of case can't go by unchecked.
      FAIL() << "unknown expectation " << expect;
    }
  }
  // Guards against a generator that silently stopped making some kind of case.
  EXPECT_EQ(seen["ok"], 300);
  // Looking up a label that never came creates it with a count of 0, so a missing kind fails here
  // like any other wrong count.
  EXPECT_GT(seen["bad-sig"], 0);
  EXPECT_GT(seen["bad-id"], 0);
  EXPECT_GT(seen["bad-pubkey"], 0);
  EXPECT_GT(seen["refused"], 0);
}

}  // namespace
}  // namespace kavro
