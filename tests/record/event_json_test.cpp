// Stored records rendered as the event JSON clients receive, and who may see
// a protected event.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/text.h"
#include "event/event.h"
#include "json/json.h"
#include "record/event_json.h"
#include "record/record.h"
#include "record/visibility.h"
#include "support/node_script.h"
#include "support/scratch_dir.h"

namespace kavro {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Four runs of 16 digits make 64 lowercase hex digits, the text of 32 bytes. As a tag value, text
// of this length and case is stored compacted.
const std::string kHexA = repeat("0123456789abcdef", 4);
const std::string kHexB = repeat("fedcba9876543210", 4);
const std::string kId = repeat("11", 16) + repeat("22", 16);
const std::string kSig = repeat("a5", 32) + repeat("5a", 32);

// The default pubkey and the fixed created_at are spelled out again in head(), so a change to
// either has to be made in both places.
Event make_event(uint16_t kind, TagList tags = {}, std::string content = {}, std::string pubkey = kHexB) {
  Event e;
  e.id = kId;
  e.pubkey = std::move(pubkey);
  e.sig = kSig;
  e.created_at = 1700000000;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  return e;
}

// If the record does not decode, the check fails, the result is an empty string and *complete
// keeps the value it came with. Tests that ask for it set it to false first, so that only the
// renderer can turn it true.
std::string render(const Bytes& record, bool* complete = nullptr) {
  auto view = Record::decode_header(record);
  EXPECT_TRUE(view.has_value());
  return view ? record_to_event_json(*view, complete) : std::string();
}

std::string render(const Event& e, bool* complete = nullptr) { return render(Record::encode(e, kNoAnalysis), complete); }

// Stops after the comma that follows the kind. An expected text is therefore head(), the tags and
// content members, then kTail, which brings its own leading comma.
std::string head(uint16_t kind) {
  return R"({"id":")" + kId + R"(","pubkey":")" + kHexB + R"(","created_at":1700000000,"kind":)" +
         std::to_string(kind) + ",";
}
// Built from kSig during static initialisation, so it has to stay below kSig in the file.
const std::string kTail = R"(,"sig":")" + kSig + R"("})";

// ---------------------------------------------------------------------------
// Byte-exact renderings

struct RenderCase {
  const char* name;
  Event event;
  std::string expected;  // from "tags" to just before ,"sig"
};

TEST(EventJson, RendersTheSevenMembersInOrderByteForByte) {
  // In the escape row the literal is split after \x01, because the hex escape would otherwise take
  // the d that follows and become 0x1d. The 0x7f byte is expected unescaped, unlike 0x01 and 0x1f.
  const std::vector<RenderCase> cases = {
      {"hex e tag and a t tag", make_event(1, {{"e", kHexA}, {"t", "nostr"}}, "hi"),
       R"("tags":[["e",")" + kHexA + R"("],["t","nostr"]],"content":"hi")"},
      {"newline and quote escaped, 0x01 as \\u0001, é and / kept",
       make_event(1, {}, "a\nb\"c\x01" "d/é\x7f"),
       "\"tags\":[],\"content\":\"a\\nb\\\"c\\u0001d/é\x7f\""},
      {"every short escape and 0x1f", make_event(1, {}, "\b\t\n\f\r\x1f\\"),
       R"("tags":[],"content":"\b\t\n\f\r\u001f\\")"},
      {"a tag with no strings and one with a name only", make_event(1, {{}, {"p"}}),
       R"("tags":[[],["p"]],"content":"")"},
      {"an address value", make_event(1, {{"a", "30023:" + kHexA + ":my \"post\""}}),
       R"("tags":[["a","30023:)" + kHexA + R"(:my \"post\""]],"content":"")"},
      {"an address of a replaceable kind with an empty d", make_event(1, {{"a", "0:" + kHexA + ":"}}),
       R"("tags":[["a","0:)" + kHexA + R"(:"]],"content":"")"},
      {"uppercase hex stays text", make_event(1, {{"p", "ABCDEF" + kHexA.substr(6)}}),
       R"("tags":[["p","ABCDEF)" + kHexA.substr(6) + R"("]],"content":"")"},
      {"binary content as base64", make_event(1, {}, "AAECAw=="), R"("tags":[],"content":"AAECAw==")"},
      {"NIP-04 content", make_event(4, {}, "AAECAw==?iv=AAAAAAAAAAAAAAAAAAAAAA=="),
       R"("tags":[],"content":"AAECAw==?iv=AAAAAAAAAAAAAAAAAAAAAA==")"},
      {"kind 65535 and created_at 0 written plainly", [] {
         Event e = make_event(65535);
         e.created_at = 0;
         return e;
       }(),
       R"("tags":[],"content":"")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = head(c.event.kind) + c.expected + kTail;
    // head() writes the usual timestamp. Its ten digits do not occur in the id or the pubkey
    // before it, so find() lands on created_at and the member becomes "created_at":0.
    if (c.event.created_at == 0) expected.replace(expected.find("1700000000"), 10, "0");
    bool complete = false;
    EXPECT_EQ(render(c.event, &complete), expected);
    EXPECT_TRUE(complete);
  }
}

// Only one side goes through the binary record, so a tag form that lost anything in encoding would
// differ from to_json. The tags include a name alone and an empty name.
TEST(EventJson, MatchesTheEventsOwnJsonOnEveryTagForm) {
  // The record's renderer and the event's writer are two roads to one text.
  const Event e = make_event(30023,
                             {{"d", "x"}, {"e", kHexA, "wss://r.example/", "reply"}, {"a", "1:" + kHexA + ":"},
                              {"t", "\xf0\x9f\x98\x80"}, {"-"}, {""}},
                             "body \xe2\x80\xa8 \x1b");
  EXPECT_EQ(render(e), e.to_json());
}

// ---------------------------------------------------------------------------
// Records the relay's encoder never writes: the JSON stays well formed

// A kind 1 record whose tags block and text content are replaced by these.
std::string render_damaged(std::string_view block, std::string_view content, bool* complete) {
  // Encoded once and kept, so the parts of the view that are not replaced still describe a live
  // kind 1 record. That is why head(1) and kTail fit the damaged renderings too.
  static const Bytes base = Record::encode(make_event(1), kNoAnalysis);
  RecordView view = *Record::decode_header(base);
  view.tags_block = block;
  view.content = content;
  return record_to_event_json(view, complete);
}

// The one-byte header allows at most 63 bytes of text: 63 * 2 is 126, while 64 * 2 is 128 and
// would set the bit that means another length byte follows. For "t" the result is 0x02, 't'.
std::string text_string(std::string_view s) {  // a text string of a tags block: length x 2, flag 0
  return std::string(1, static_cast<char>(s.size() * 2)) + std::string(s);
}

TEST(EventJson, LeavesOutWhatItCannotRenderAndSaysSo) {
  struct Damaged {
    const char* name;
    std::string block;
    std::string tags_json;
  };
  const std::string hex16(16, '\x7');
  // Damage has two reaches. A string whose length is sound but whose bytes are not ends only its
  // own tag: in the first row "x" is dropped with it, yet "y" in the next tag is still found. In
  // the fourth row 0x20 announces 16 bytes where two remain, so no later tag can be located
  // either.
  const std::vector<Damaged> cases = {
      {"a text string that is not UTF-8 ends its tag",
       std::string("\x02\x03") + text_string("t") + text_string("\xff") + text_string("x") + "\x01" + text_string("y"),
       R"([["t"],["y"]])"},
      {"a hex string of 16 bytes ends its tag", std::string("\x01\x02") + text_string("e") + "\x21" + hex16,
       R"([["e"]])"},
      {"an address whose d is not UTF-8 ends its tag",
       std::string("\x01\x02") + text_string("a") + std::string(1, static_cast<char>(36 * 2 + 1)) +
           std::string("\x75\x37", 2) + std::string(32, '\x01') + "\xc3\x28",
       R"([["a"]])"},
      {"a length past the block's end closes the tag and the tags",
       std::string("\x02\x02") + text_string("t") + "\x20" + "ab", R"([["t"]])"},
      {"a tag count past the block's end", std::string("\x03\x01") + text_string("t"), R"([["t"]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts true so that the renderer has to clear it; a flag left alone would fail the row.
    bool complete = true;
    const std::string json = render_damaged(c.block, "", &complete);
    EXPECT_EQ(json, head(1) + "\"tags\":" + c.tags_json + ",\"content\":\"\"" + kTail);
    EXPECT_FALSE(complete);
    EXPECT_TRUE(json::parse(json)) << json;
  }
}

TEST(EventJson, TextContentThatIsNotUtf8RendersEmpty) {
  bool complete = true;
  // The block needs its explicit length of 1, since a view made from the bare literal would stop
  // at the zero byte and be empty. The readable "ok " before the bad bytes is dropped too, not
  // kept as partial content.
  const std::string json = render_damaged(std::string_view("\x00", 1), "ok \xc3\x28 no", &complete);
  EXPECT_EQ(json, head(1) + R"("tags":[],"content":"")" + kTail);
  EXPECT_FALSE(complete);
}

// ---------------------------------------------------------------------------
// Against nostr-tools: events it signed, encoded as the store keeps them and
// rendered back, are the same events and pass its verifyEvent.

TEST(EventJsonReference, RenderedNostrToolsEventsVerifyAndEqualTheOriginals) {
  const test::ScriptRun gen = test::run_e2e_script("gen_events.mjs 300 7");
  KAVRO_REQUIRE_SCRIPT_RAN(gen);
  ASSERT_EQ(gen.status, 0);
  ScratchDir dir;
  const std::string pairs_path = (dir.path() / "pairs.txt").string();
  std::string pairs;
  size_t rendered = 0, start = 0;
  while (start < gen.out.size()) {
    size_t end = gen.out.find('\n', start);
    if (end == std::string::npos) end = gen.out.size();
    const std::string_view line(gen.out.data() + start, end - start);
    // Moved before any continue, so a skipped line cannot be read again. When the last line has no
    // newline, start ends up past the output and the loop stops.
    start = end + 1;
    json::Reader reader(line);
    std::string scratch;
    std::string_view key;
    ASSERT_TRUE(reader.begin_object());
    ASSERT_TRUE(*reader.next_key(key, scratch));
    // The members are read by position, not by key: a status, the event, then its JSON text. Lines
    // with another status are passed over and not counted.
    if (std::string(*reader.read_string(scratch)) != "ok") continue;
    ASSERT_TRUE(*reader.next_key(key, scratch));
    auto e = Event::deserialize(reader);
    ASSERT_TRUE(e) << e.error().message();
    ASSERT_TRUE(*reader.next_key(key, scratch));
    const std::string ordered(*reader.read_string(scratch));
    bool complete = false;
    const std::string json = render(*e, &complete);
    EXPECT_TRUE(complete);
    // nostr-tools' JSON.stringify escapes exactly as the relay does.
    EXPECT_EQ(json, ordered);
    // JSON escapes tabs and newlines inside strings, so the tab and the newline here can only be
    // separators.
    pairs += ordered + "\t" + json + "\n";
    ++rendered;
  }
  // Without this, a script that printed no usable line would let the test pass with nothing
  // compared.
  ASSERT_GE(rendered, 300u);
  FILE* f = std::fopen(pairs_path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(pairs.data(), 1, pairs.size(), f);
  std::fclose(f);

  const test::ScriptRun check = test::run_e2e_script("verify_events.mjs '" + pairs_path + "'");
  KAVRO_REQUIRE_SCRIPT_RAN(check);
  ASSERT_EQ(check.status, 0);
  // One ok for each rendered pair and nothing else; a missing, extra or different line fails the
  // comparison.
  EXPECT_EQ(check.out, repeat("ok\n", static_cast<int>(rendered)));
}

// ---------------------------------------------------------------------------
// Who may see a protected event

using Pubkey = std::array<uint8_t, 32>;

Pubkey key_of(const std::string& hex) { return *parse_hex32(hex); }

TEST(Visibility, ProtectedKindsAreSeenOnlyByTheirAuthorAndTheirPTags) {
  const std::string kAuthor = kHexB, kP1 = kHexA, kP2 = repeat("ab", 32), kOther = repeat("cd", 32);
  const std::vector<uint16_t> kProtected = {4, 1059};
  const Bytes dm = Record::encode(make_event(4, {{"e", kOther}, {"p", kP1}, {"p", kP2}}, "AAAA?iv=AAAAAAAAAAAAAAAAAAAAAA=="),
                                  kNoAnalysis);
  const Bytes upper_p = Record::encode(
      make_event(1059, {{"p", "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"}}), kNoAnalysis);
  const Bytes note = Record::encode(make_event(1, {}), kNoAnalysis);
  // kP1 is in this record, but as the second value of an x tag, and the p tag has no value, so
  // neither lets kP1 see it.
  const Bytes p_in_third_place = Record::encode(make_event(1059, {{"x", "p", kP1}, {"p"}}), kNoAnalysis);

  struct Case {
    const char* name;
    const Bytes* record;
    std::vector<uint16_t> protected_kinds;
    std::vector<Pubkey> authenticated;
    bool visible;
  };
  const std::vector<Case> cases = {
      {"nothing protected, nobody authenticated", &dm, {}, {}, true},
      {"unprotected kind, nobody authenticated", &note, kProtected, {}, true},
      {"protected, nobody authenticated", &dm, kProtected, {}, false},
      {"protected, the author", &dm, kProtected, {key_of(kAuthor)}, true},
      {"protected, the first p", &dm, kProtected, {key_of(kP1)}, true},
      {"protected, the second p", &dm, kProtected, {key_of(kP2)}, true},
      {"protected, an e tag's pubkey grants nothing", &dm, kProtected, {key_of(kOther)}, false},
      {"protected, one of two proven pubkeys", &dm, kProtected, {key_of(kOther), key_of(kP2)}, true},
      {"a p value in uppercase is text, not that pubkey", &upper_p, kProtected, {key_of(repeat("ab", 32))}, false},
      {"a p tag without a value, a value not in second place", &p_in_third_place, kProtected, {key_of(kP1)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = Record::decode_header(*c.record);
    ASSERT_TRUE(view);
    EXPECT_EQ(may_see_record(c.protected_kinds, *view, c.authenticated), c.visible);
  }
  // Absent protected kinds: everything is visible through a Visibility as well.
  Visibility none;
  EXPECT_TRUE(may_see_record(none, *Record::decode_header(dm)));
  Visibility guarded{std::make_shared<const std::vector<uint16_t>>(kProtected), {}};
  EXPECT_FALSE(may_see_record(guarded, *Record::decode_header(dm)));
}

}  // namespace
}  // namespace kavro
