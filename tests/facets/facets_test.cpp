// The texts, media, proof of work and facets of records, and the "nostr" analyzer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "facets/facets.h"
#include "search/text.h"

namespace kavro {
namespace {

// The encoder takes an id, a pubkey and a signature as hex text, two digits a byte, so these are
// 64, 64 and 128 characters long. Their digits carry no meaning for the tests, except for the id,
// whose leading zeros count as proof of work.
const std::string kPubkey(64, 'b');
const std::string kSig(128, 'c');
const std::string kId = "1a" + std::string(62, '2');
// 24 leading zero bits: three zero bytes, then 0xff.
const std::string kId24 = "000000ff" + std::string(56, 'e');

// Packs an analysis word: bit 0 says a language is present, bits 8 to 15 and 16 to 23 hold its two
// letters, and the top byte holds the sentiment. analysis('e', 'n', 0) is 0x006e6501. The inner
// uint8_t casts keep a char above 0x7f from sign-extending into the higher fields. Sentiment 0 is
// positive, 1 negative, 2 neutral, and 255 stands for none.
AnalysisWord analysis(char a, char b, uint8_t sentiment_class) {
  return 1u | uint32_t(uint8_t(a)) << 8 | uint32_t(uint8_t(b)) << 16 | uint32_t(sentiment_class) << 24;
}

// An encoded event and its decoded view, which borrows the bytes; kept in place.
struct TestRecord {
  // Must stay declared before view: members are initialised in declaration order, and view is
  // decoded from these bytes.
  Bytes bytes;
  RecordView view;

  TestRecord(uint16_t kind, std::string content, TagList tags = {}, std::string id = kId,
             AnalysisWord word = kNoAnalysis)
      : bytes(Record::encode(Event{std::move(id), kPubkey, 1700000000, kind, std::move(tags), std::move(content), kSig},
                             word)),
        view(*Record::decode_header(bytes)) {}
  // A copied view would still point into the first record's bytes and dangle once that record is
  // gone. Declaring this also removes the implicit move, so a TestRecord stays where it was built.
  TestRecord(const TestRecord&) = delete;
};

// ---- search text ----

struct TextCase {
  // Printed when the case fails, since the loop would otherwise not say which row was wrong.
  const char* what;
  uint16_t kind;
  std::string content;
  TagList tags;
  std::string expected;
};

// Each row encodes a record and compares the whole search text, so order and separators count as
// much as the words. The content part comes first, then one part per matching tag, joined by
// newlines. A row whose content yields nothing often carries a title tag "T": the expected "T"
// without a leading newline shows that the empty content part left no trace.
TEST(SearchText, Cases) {
  // Used for a title of 64 lowercase hex digits and for one shaped like an address. Both are held
  // in compacted form in the record, and the last row expects neither to reach the text.
  const std::string hex64(64, 'a');
  const TextCase cases[] = {
      {"profile fields, a numeric field passed over", 0, R"({"name":"alice","about":"hello","website":5})", {},
       "alice\nhello"},
      {"profile fields in their order", 0,
       R"({"website":"w","nip05":"n","about":"ab","display_name":"dn","name":"nm"})", {}, "nm\ndn\nab\nn\nw"},
      {"other kinds take other fields", 1,
       R"({"display_name":"dn","description":"de","about":"ab","name":"nm","website":"w","nip05":"n"})", {},
       "nm\nab\nde\ndn"},
      {"a note with a JSON object is searched by its fields alone", 1, R"({"name":"bob","note":"other words"})", {},
       "bob"},
      {"whitespace around the object", 1, " \n\t{\"name\":\"a\"}\r\n ", {}, "a"},
      {"escapes are read", 1, R"({"name":"line\nbreak \u00e9"})", {}, "line\nbreak \xc3\xa9"},
      {"a key given twice keeps its last value", 1, R"({"name":"first","name":"second"})", {}, "second"},
      {"not JSON: a note is words", 1, "{not json at all", {}, "{not json at all"},
      {"trailing text: not an object", 1, R"({"name":"a"} tail)", {}, R"({"name":"a"} tail)"},
      {"not JSON: a profile has no content part", 0, "{not json", {}, ""},
      {"a profile's plain text is not searched", 0, "just words", {}, ""},
      {"a media link with a query is dropped", 1, "look https://example.com/cat.JPG?size=large here", {},
       "look here"},
      {"an imeta url is dropped even without a media extension", 1, "see https://example.com/page here",
       {{"imeta", "url https://example.com/page", "m text/html"}}, "see here"},
      {"a word that only starts with the imeta url stays", 1, "https://example.com/page2",
       {{"imeta", "url https://example.com/page"}}, "https://example.com/page2"},
      {"words split at every separator and joined by one space", 1, "a\tb\n\nc\fd\re  f ", {}, "a b c d e f"},
      {"only media: no part", 1, "https://x.io/a.png", {{"title", "T"}}, "T"},
      {"binary of 21 bytes gives its base64", 1, "YWJjZGVmZ2hpamtsbW5vcHFyc3R1", {}, "YWJjZGVmZ2hpamtsbW5vcHFyc3R1"},
      {"a profile's binary content is not searched", 0, "YWJj", {}, ""},
      {"binary of 22 bytes gives nothing", 1, "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dg==", {}, ""},
      {"encrypted content gives nothing", 4, "c2VjcmV0IG1lc3NhZ2U=?iv=MDEyMzQ1Njc4OWFiY2RlZg==", {}, ""},
      {"content that is not UTF-8 counts as empty", 1, "caf\xe9 au lait", {{"title", "T"}}, "T"},
      {"tag parts in record order, an empty part later is an empty line", 1, "note",
       {{"subject", "S"}, {"t", "x"}, {"alt", ""}, {"title", "T"}, {"summary"}}, "note\nS\n\nT"},
      {"an empty part at the start adds nothing", 0, R"({"name":""})", {{"title", "T"}}, "T"},
      {"all eight tag names", 30023, "",
       {{"alt", "1"}, {"name", "2"}, {"title", "3"}, {"about", "4"}, {"summary", "5"}, {"subject", "6"},
        {"location", "7"}, {"description", "8"}, {"d", "no"}, {"content-warning", "no"}},
       "1\n2\n3\n4\n5\n6\n7\n8"},
      {"a compacted title adds nothing", 1, "", {{"title", hex64}, {"title", "30023:" + hex64 + ":d"}}, ""},
  };
  for (const auto& c : cases) {
    // The record is rebuilt for each row and lives to the end of the loop body, so the view passed
    // on below stays valid.
    TestRecord r(c.kind, c.content, c.tags);
    EXPECT_EQ(Record::search_text(r.view), c.expected) << c.what;
  }
}

// ---- names text ----

TEST(NamesText, Cases) {
  // A narrower choice than the search text. A profile gives name, display_name and nip05 in that
  // order, whatever their order in the JSON, and other kinds give the name field. Of the tags, d,
  // name, title and subject count, while alt and summary, which the search text does take, are
  // left out.
  const TextCase cases[] = {
      {"profile fields then tags", 0, R"({"about":"no","nip05":"a@x","display_name":"Al","name":"alice"})",
       {{"alt", "no"}, {"d", "D"}, {"name", "N"}, {"summary", "no"}, {"title", "T"}, {"subject", "S"}},
       "alice\nAl\na@x\nD\nN\nT\nS"},
      {"the profile of the search text edge case", 0, R"({"name":"alice","about":"hello","website":5})", {},
       "alice"},
      {"other kinds take only the name", 30023, R"({"display_name":"no","name":"n"})", {}, "n"},
      {"plain content gives nothing", 1, "Some Title words", {{"title", "T"}}, "T"},
  };
  for (const auto& c : cases) {
    TestRecord r(c.kind, c.content, c.tags);
    EXPECT_EQ(Record::names_text(r.view), c.expected) << c.what;
  }
}

// The limit is in bytes, but a character is kept whole or dropped whole. With 511 letters before a
// two-byte é the text is 513 bytes; cutting at 512 would leave half of é, so the cut moves back to
// 511. With 510 letters é fills bytes 511 and 512 and stays, and only the "z" goes.
TEST(NamesText, CutTo512BytesAtACharacterBoundary) {
  struct Case {
    std::string title;
    std::string expected;
  };
  const std::string e_acute = "\xc3\xa9";
  const Case cases[] = {
      {std::string(600, 'a'), std::string(512, 'a')},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(511, 'a') + e_acute, std::string(511, 'a')},           // byte 512 inside é
      {std::string(510, 'a') + e_acute + "z", std::string(510, 'a') + e_acute},  // é ends at 512
      {std::string(509, 'a') + "\xe6\x97\xa5" "x", std::string(509, 'a') + "\xe6\x97\xa5"},
      {std::string(510, 'a') + "\xe6\x97\xa5", std::string(510, 'a')},
  };
  for (const auto& c : cases) {
    // The empty content adds nothing, so the names text is the title alone and its length is
    // exactly that of the test string.
    TestRecord r(30023, "", {{"title", c.title}});
    EXPECT_EQ(Record::names_text(r.view), c.expected) << c.title.size();
  }
}

// ---- proof of work ----

TEST(ProofOfWork, Cases) {
  struct Case {
    const char* what;
    std::string id;
    TagList tags;
    // Needs more than a byte: an all-zero id has 32 * 8 = 256 leading zero bits.
    uint16_t expected;
  };
  // Without a nonce tag the result is 0, however many zeros the id has. With one it is the id's
  // count of leading zero bits, lowered to the tag's target when that is a smaller plain decimal
  // number: a count of 24 with target 20 gives 20, with target 30 it gives 24. A target that is
  // missing, empty, signed or not a number leaves the count as it is. For "0001ff..." the count is
  // 8 + 7 = 15.
  const Case cases[] = {
      {"no nonce tag", kId24, {{"t", "x"}}, 0},
      {"a counter only", kId24, {{"nonce", "12345"}}, 24},
      {"the name only", kId24, {{"nonce"}}, 24},
      {"a target below the count", kId24, {{"nonce", "1", "20"}}, 20},
      {"a target above the count", kId24, {{"nonce", "1", "30"}}, 24},
      {"a target over 65535", kId24, {{"nonce", "1", "99999"}}, 24},
      {"the largest target", kId24, {{"nonce", "1", "65535"}}, 24},
      {"a target of 0", kId24, {{"nonce", "1", "0"}}, 0},
      {"a non-numeric target", kId24, {{"nonce", "1", "2x"}}, 24},
      {"a signed target", kId24, {{"nonce", "1", "+8"}}, 24},
      {"an empty target", kId24, {{"nonce", "1", ""}}, 24},
      {"only the first nonce tag", kId24, {{"nonce", "1", "8"}, {"nonce", "1", "2"}}, 8},
      {"leading zeros inside the first non-zero byte", "0001" + std::string(60, 'f'), {{"nonce", "1"}}, 15},
      {"an id with no zero bits", "80" + std::string(62, '0'), {{"nonce", "1"}}, 0},
      {"an all-zero id", std::string(64, '0'), {{"nonce", "1"}}, 256},
  };
  for (const auto& c : cases) {
    TestRecord r(1, "", c.tags, c.id);
    EXPECT_EQ(Record::proof_of_work(r.view), c.expected) << c.what;
  }
}

// ---- media ----

TEST(Media, Cases) {
  struct Case {
    const char* what;
    uint16_t kind;
    std::string content;
    TagList tags;
    // The two flags differ in their rule: media needs one item, while video needs at least one
    // item and every item to be a video. A video beside an image therefore gives true and false.
    bool media, video;
  };
  const std::string hex64(64, 'd');
  // Items come from imeta tags first. A tag is an item when it has a non-empty url entry, and its
  // last m entry decides whether it is a video; the order of url and m doesn't matter. When no tag
  // gives an item, a kind 1 note's content is read for links, but a kind 30023 post's is not.
  const Case cases[] = {
      {"a video and an image", 1, "", {{"imeta", "url https://a/v", "m video/mp4"}, {"imeta", "url https://a/i", "m image/png"}},
       true, false},
      {"two videos", 1, "", {{"imeta", "url https://a/v", "m video/mp4"}, {"imeta", "m video/webm", "url https://a/w"}},
       true, true},
      {"a later m entry decides", 1, "", {{"imeta", "url https://a/v", "m video/mp4", "m image/png"}}, true, false},
      {"an m value shorter than video/", 1, "", {{"imeta", "url https://a/v", "m video"}}, true, false},
      {"no m entry", 1, "", {{"imeta", "url https://a/v"}}, true, false},
      {"an empty url is no item", 1, "", {{"imeta", "url ", "m video/mp4"}}, false, false},
      {"no url is no item", 1, "", {{"imeta", "m video/mp4", "dim 1x1"}}, false, false},
      {"hex strings are passed over", 1, "", {{"imeta", hex64, "url https://a/v", "m video/mp4"}}, true, true},
      {"an entry needs a space", 1, "", {{"imeta", "url", "m video/mp4"}}, false, false},
      {"a note's content link", 1, "watch https://x.io/clip.MP4 now", {}, true, true},
      {"the same link in a long-form post", 30023, "watch https://x.io/clip.MP4 now", {}, false, false},
      {"content links of mixed kinds", 1, "https://x.io/a.mp4 https://x.io/b.mp3", {}, true, false},
      {"imeta items keep the content from being read", 1, "https://x.io/a.mp4",
       {{"imeta", "url https://x.io/a.png", "m image/png"}}, true, false},
      {"an imeta tag with no item lets the content be read", 1, "https://x.io/a.mp4", {{"imeta", "m image/png"}},
       true, true},
      {"no links", 1, "just text", {}, false, false},
  };
  for (const auto& c : cases) {
    TestRecord r(c.kind, c.content, c.tags);
    const MediaFlags flags = Record::media(r.view);
    EXPECT_EQ(flags.media, c.media) << c.what;
    EXPECT_EQ(flags.video, c.video) << c.what;
  }
}

TEST(Media, ContentScanStopsAt32768Bytes) {
  const std::string link = " https://x.io/v.mp4";
  // The link is 19 bytes with its leading space, so for a limit of 32768 the filler is 32749
  // bytes. The space matters: without it the filler and the link would be one word that doesn't
  // start with a scheme.
  const size_t fits = kMediaScanLimit - link.size();  // the link ends on the last byte read
  {
    TestRecord r(1, std::string(fits, 'a') + link);
    EXPECT_TRUE(Record::media(r.view).video);
  }
  {
    TestRecord r(1, std::string(fits + 1, 'a') + link);  // read up to "v.mp"
    // One byte of filler more pushes the "4" out of the scan. The extension left is "mp", which is
    // no media type, so even the weaker media flag must stay false.
    EXPECT_FALSE(Record::media(r.view).media);
  }
}

TEST(MediaKindOfUrl, Cases) {
  struct Case {
    const char* url;
    const char* kind;  // nullptr: none
  };
  // The rows fix the order of the steps. The query and fragment are cut off first, so
  // "a.jpg?next=/b.txt" is still an image. Then the text after the last dot is the extension,
  // compared without regard to case, so "a.jpg.txt" has none that counts. The scheme, by contrast,
  // must be lowercase http or https.
  const Case cases[] = {
      {"https://x.com/a.jpg", "image"},
      {"http://x.com/a.PNG", "image"},
      {"https://x.com/a.Jpeg", "image"},
      {"https://x.com/p/a.tiff", "image"},
      {"https://x.com/a.mp4?x=1#y", "video"},
      {"https://x.com/a.m4v", "video"},
      {"https://x.com/a.ogg", "audio"},
      {"https://x.com/a.opus#t=3", "audio"},
      {"https://x.com/a.txt.jpg", "image"},
      {"https://x.com/a.jpg?next=/b.txt", "image"},
      {"https://x.com/a.jpg#part.mp4", "image"},
      {"https://x.com/a.jpg.txt", nullptr},
      {"https://example.com", nullptr},        // no path: the host's dot
      {"https://example.com/", nullptr},       // the last dot is followed by a slash
      {"https://x.com/a.b/c", nullptr},
      {"https://x.com/a.", nullptr},
      {"https://.jpg", nullptr},                // the dot comes first
      {"https://x.com/a.abcdefghijklmnop", nullptr},  // a 16-character extension
      {"https://x.com/a.j-g", nullptr},
      {"https://x.com/a.jpg/", nullptr},
      {"HTTPS://x.com/a.jpg", nullptr},
      {"ftp://x.com/a.jpg", nullptr},
      {"x.com/a.jpg", nullptr},
      {"https://x.com/a.jpg\xc3\xa9", nullptr},
  };
  for (const auto& c : cases) {
    auto kind = media_kind_of_url(c.url);
    if (c.kind == nullptr) {
      EXPECT_FALSE(kind.has_value()) << c.url;
    } else {
      // The fallback turns a missing kind into an ordinary mismatch with a readable message, where
      // reading the empty optional would not.
      EXPECT_EQ(kind.value_or("none"), c.kind) << c.url;
    }
  }
}

// ---- facets ----

std::string key(uint8_t type, std::string_view payload, uint16_t kind) {
  // Builds the expected keys independently of facet_key: type byte, length byte, payload, then the
  // kind with its high byte first. key(0x05, "t", 1) is 05 01 74 00 01. The length is cast to one
  // byte, so a payload here must not exceed 255 bytes.
  std::string k;
  k.push_back(static_cast<char>(type));
  k.push_back(static_cast<char>(payload.size()));
  k.append(payload);
  // High byte first makes keys that share a type and payload sort by kind number when compared as
  // bytes.
  k.push_back(static_cast<char>(kind >> 8));
  k.push_back(static_cast<char>(kind & 0xff));
  return k;
}

TEST(FacetKey, Layout) {
  // Both literals contain zero bytes, so their lengths are given; without them the strings would
  // end at the first zero. The payload 00 14 is 20 as two bytes.
  EXPECT_EQ(facet_key(FacetType::Pow, std::string_view("\x00\x14", 2), 1), std::string("\x00\x02\x00\x14\x00\x01", 6));
  // A facet with no payload still has its length byte, here 0, and 30023 is 0x7547.
  EXPECT_EQ(facet_key(FacetType::Media, "", 30023), std::string("\x01\x00\x75\x47", 4));
  EXPECT_EQ(facet_key(FacetType::Tag, "t", 0xff01), std::string("\x05\x01t\xff\x01", 5));
  // The longest payload a length byte can describe: 1 + 1 + 255 + 2 = 259 bytes. One byte more has
  // no key, which the next line sees as an empty string.
  EXPECT_EQ(facet_key(FacetType::Protocol, std::string(255, 'p'), 1).size(), 259u);
  EXPECT_EQ(facet_key(FacetType::Protocol, std::string(256, 'p'), 1), "");
}

TEST(FacetValues, EveryTypeSortedWithoutDuplicates) {
  const std::vector<std::string> indexed = {"emoji", "proxy"};
  // One record that has every facet type. The nonce target 20 lowers the id's 24 zero bits to 20,
  // the three t tags must merge into one key, and the valueless e tag still gives a key because
  // the name is what counts. The tag named "1" gives none, being neither a letter nor in the
  // indexed list.
  TestRecord r(1, "hello",
               {{"nonce", "7", "20"},
                {"imeta", "url https://a/v", "m video/mp4"},
                {"proxy", "https://mastodon.example/1", "activitypub"},
                {"client", "Damus"},  // no second value: passed over
                {"client", "Damus", "damus-ios"},
                {"t", "a"}, {"t", "b"}, {"t", "c"},
                {"e"},
                {"emoji", "x", "https://e/x.png"},
                {"expiration", "1"},
                {"1", "digit"},
                {"alt", "not indexed"}},
               kId24, analysis('e', 'n', 0));
  const uint16_t k = 1;
  const std::vector<std::string> expected = {
      key(0x00, std::string_view("\x00\x14", 2), k),
      key(0x01, "", k),
      key(0x02, "", k),
      key(0x03, "activitypub", k),
      key(0x04, "damus-ios", k),
      key(0x05, "e", k),  // the length byte sorts before the name
      key(0x05, "t", k),
      key(0x05, "emoji", k),
      key(0x05, "proxy", k),
      key(0x06, "en", k),
      key(0x07, "positive", k),
  };
  // Comparing whole vectors checks the order and the absence of repeats together with the
  // contents.
  EXPECT_EQ(Record::facet_values(r.view, indexed), expected);
}

TEST(FacetValues, Cases) {
  struct Case {
    const char* what;
    TagList tags;
    AnalysisWord analysis;
    std::vector<std::string> expected;
  };
  const std::string hex64(64, 'f');
  const std::string address = "31990:" + hex64 + ":handler";
  const uint16_t k = 7;
  // For proxy and client the third element is the value, and the first tag with a usable one wins.
  // A value over 255 bytes or of 64 hex digits gives no key, while an address comes back as its
  // full text. Clearing bit 0 of the analysis word removes the language but keeps the sentiment,
  // and a sentiment of 255 does the reverse.
  const Case cases[] = {
      {"nothing", {}, kNoAnalysis, {}},
      {"a proxy tag with two elements", {{"proxy", "https://x/1"}}, kNoAnalysis, {}},
      {"the first proxy tag with a protocol", {{"proxy", "id"}, {"proxy", "id", "nostr"}, {"proxy", "id", "rss"}},
       kNoAnalysis, {key(0x03, "nostr", k)}},
      {"a protocol of 255 bytes", {{"proxy", "id", std::string(255, 'p')}}, kNoAnalysis,
       {key(0x03, std::string(255, 'p'), k)}},
      {"a protocol of 256 bytes", {{"proxy", "id", std::string(256, 'p')}}, kNoAnalysis, {}},
      {"a hex protocol", {{"proxy", "id", hex64}}, kNoAnalysis, {}},
      {"a client address as text", {{"client", "Coracle", address}}, kNoAnalysis, {key(0x04, address, k)}},
      {"a hex client", {{"client", "X", hex64}}, kNoAnalysis, {}},
      {"a client of 255 bytes", {{"client", "X", std::string(255, 'c')}}, kNoAnalysis,
       {key(0x04, std::string(255, 'c'), k)}},
      {"a client of 256 bytes", {{"client", "X", std::string(256, 'c')}}, kNoAnalysis, {}},
      {"negative", {}, analysis(0, 0, 1) & ~1u, {key(0x07, "negative", k)}},
      {"neutral with a language", {}, analysis('d', 'e', 2), {key(0x06, "de", k), key(0x07, "neutral", k)}},
      {"a language without sentiment", {}, analysis('f', 'r', 255), {key(0x06, "fr", k)}},
  };
  for (const auto& c : cases) {
    // The indexed list is empty below and no row has a one-letter tag name, so no tag-name keys
    // get mixed into the expected lists.
    TestRecord r(k, "", c.tags, kId, c.analysis);
    EXPECT_EQ(Record::facet_values(r.view, {}), c.expected) << c.what;
  }
}

// ---- the "nostr" analyzer ----

struct Tok {
  std::string text;
  // The offsets are bytes of the source text, from inclusive and to exclusive; they don't measure
  // the folded text. position counts tokens from 0.
  size_t from, to, position;
  bool operator==(const Tok&) const = default;
  // Found by GoogleTest when a comparison fails, so a mismatch prints as text[from,to)@position.
  friend std::ostream& operator<<(std::ostream& os, const Tok& t) {
    return os << t.text << "[" << t.from << "," << t.to << ")@" << t.position;
  }
};

std::vector<Tok> analyze(std::string_view text) {
  NostrTokenStream stream(text);
  std::vector<Tok> out;
  while (stream.advance()) {
    const auto& t = stream.token();
    // Copied out before the next advance() moves the stream to another token.
    out.push_back({t.text, t.offset_from, t.offset_to, t.position});
  }
  return out;
}

TEST(NostrTokenStream, LowerCasesAndFoldsKeepingOffsets) {
  // Folding can shorten or lengthen a word, and the offsets must not follow it. "Café" is 5 bytes
  // in the source and "cafe" is 4, yet the token spans 0 to 5; "①②" spans 6 bytes and becomes
  // "12".
  EXPECT_EQ(analyze("Café ÆRØSKØBING straße ẞig ①② ⑽ 日本é GM!"),
            (std::vector<Tok>{{"cafe", 0, 5, 0},
                              {"aeroskobing", 6, 19, 1},
                              {"strasse", 20, 27, 2},
                              {"ssig", 28, 33, 3},  // lower-cased to ß first, then folded
                              {"12", 34, 40, 4},
                              {"(10)", 41, 44, 5},
                              {"日本e", 45, 53, 6},
                              {"gm", 54, 56, 7}}));
}

TEST(NostrTokenStream, TokensOf40BytesOrMoreAreDroppedButCounted) {
  const std::string x39(39, 'x'), x40(40, 'x');
  std::string e20, e19;
  for (int i = 0; i < 20; ++i) e20 += "\xc3\x89";  // É, two bytes each
  for (int i = 0; i < 19; ++i) e19 += "\xc3\x89";
  // The 40-byte word is left out but uses up position 1, so "b" is at position 2. Its offset 43 is
  // 2 for "a ", 40 for the dropped word and 1 for the space.
  EXPECT_EQ(analyze("a " + x40 + " b " + x39),
            (std::vector<Tok>{{"a", 0, 1, 0}, {"b", 43, 44, 2}, {x39, 45, 84, 3}}));
  // Bytes count, not characters: 20 É are 40 bytes.
  auto tokens = analyze(e20 + " " + e19 + "e");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].text, std::string(20, 'e'));
  EXPECT_EQ(tokens[0].position, 1u);
}

TEST(NostrTokenStream, NextProcessAndReset) {
  // The ways of reading share one cursor: next() takes the first token, process() consumes what
  // remains, and next() then returns null.
  NostrTokenStream stream("One two THREE");
  const skarvel::Token* first = stream.next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->text, "one");
  std::vector<std::string> rest;
  stream.process([&](const skarvel::Token& t) { rest.push_back(t.text + "@" + std::to_string(t.position)); });
  EXPECT_EQ(rest, (std::vector<std::string>{"two@1", "three@2"}));
  EXPECT_EQ(stream.next(), nullptr);

  stream.reset("Again");
  ASSERT_TRUE(stream.advance());
  EXPECT_EQ(stream.token().text, "again");
  // A reset starts the count again; carrying on from the old text would give 3.
  EXPECT_EQ(stream.token().position, 0u);
}

TEST(TokenizeWords, RepeatsKeptInOrder) {
  // Words that fold to the same token each stay in the list, and the dots and spaces at the end
  // add no empty token.
  EXPECT_EQ(tokenize_words("Hello, HÉLLO hello! ...  "), (std::vector<std::string>{"hello", "hello", "hello"}));
  EXPECT_TRUE(tokenize_words("").empty());
}

TEST(ForEachToken, StopsWhenTheSinkSaysSoAndMayNest) {
  std::vector<std::string> seen;
  for_each_token("Alpha Beta Gamma", [&](std::string_view word) {
    seen.emplace_back(word);
    // Tokenizing another text from inside the sink leaves this walk intact.
    for_each_token("Inner Words", [&](std::string_view inner) {
      seen.push_back("+" + std::string(inner));
      return false;
    });
    // The sink returns false on "beta" after recording it, so the token that stops the walk has
    // been delivered and "gamma" is not.
    return word != "beta";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"alpha", "+inner", "beta", "+inner"}));
  // Checks that walks stopped early, nested ones included, leave nothing behind that would show up
  // in the next tokenizing.
  EXPECT_EQ(tokenize_words("after Nesting"), (std::vector<std::string>{"after", "nesting"}));
}

}  // namespace
}  // namespace kavro
