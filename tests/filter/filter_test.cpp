// Filter parsing and matching: the parse rules and their exact refusals, the search
// text, the matcher against encoded records, and agreement between matching and the
// tags index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "filter/filter.h"
#include "json/json.h"
#include "record/record.h"
#include "record/tag_value.h"
#include "support/seed.h"

namespace kavro {
namespace {

// The tag names longer than one letter that filters may ask for by default. Names of a single
// ASCII letter need no entry here.
const std::vector<std::string> kIndexed = {"client", "content-warning", "proxy"};
// All 64 bits set, the largest count there is, so no list in a test can exceed it.
constexpr uint64_t kNoCap = ~uint64_t{0};

const std::string kPkA(64, 'a');
const std::string kPkB(64, 'b');
const std::string kId(64, '1');
const std::string kSig(128, '2');
// As a tag value this is 32 bytes of 0xcc, and kHexY is 32 bytes of 0xdd. Having four different
// 64-digit strings keeps a match on the wrong field from passing unnoticed.
const std::string kHexX(64, 'c');
const std::string kHexY(64, 'd');

// Bad JSON in a case is reported as a failure of the test itself and then returned as an error, so
// that it isn't mistaken for a refusal by the filter rules. The message differs from each refusal
// text the cases expect.
Result<Filter> parse(std::string_view text, uint64_t cap = kNoCap, const std::vector<std::string>& indexed = kIndexed) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "bad JSON in test: " << text;
    return Error("bad test JSON");
  }
  return Filter::parse(*v, indexed, cap);
}

// For tests that need a working filter. A refusal is recorded as a failure, and the caller gets a
// filter marked never, so it has a valid object to go on with. The fatal ASSERT macros can't be
// used here because they return without a value.
Filter parsed(std::string_view text, const std::vector<std::string>& indexed = kIndexed) {
  auto f = parse(text, kNoCap, indexed);
  if (!f) {
    ADD_FAILURE() << text << " failed: " << f.error().message();
    Filter never;
    never.never = true;
    return never;
  }
  return std::move(f).value();
}

// Builds key bytes that start with or contain zero, which a plain string literal would lose at the
// first zero byte when converted. bytes_of({0, 'b'}) is two bytes long.
std::string bytes_of(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// ---- records ----

struct Ev {
  // The tests name just the fields they care about and take these defaults for the rest.
  // Designated initialisers must follow the order of declaration, so moving a field breaks the
  // cases that set it together with a neighbour.
  uint16_t kind = 1;
  TagList tags = {};
  std::string content = "";
  uint64_t created_at = 1000;
  std::string pubkey = kPkA;
  std::string id = kId;
  AnalysisWord analysis = kNoAnalysis;
};

// A null lang leaves bit 0 clear, meaning no language, and a negative sentiment is stored as 255,
// meaning none. analysis("en", -1) is 0xff6e6501 and analysis(nullptr, 1) is 0x01000000.
AnalysisWord analysis(const char* lang, int sentiment) {
  uint32_t w = lang ? (1u | uint32_t(uint8_t(lang[0])) << 8 | uint32_t(uint8_t(lang[1])) << 16) : 0u;
  return w | uint32_t(sentiment < 0 ? 255 : sentiment) << 24;
}

// Owns the encoded bytes of one test record. The view is decoded afresh on each call and not
// stored, so a Rec can be returned and moved without leaving a view that points into another
// object's bytes.
class Rec {
 public:
  explicit Rec(const Ev& e) {
    Event ev;
    ev.id = e.id;
    ev.pubkey = e.pubkey;
    ev.created_at = e.created_at;
    ev.kind = e.kind;
    ev.tags = e.tags;
    ev.content = e.content;
    ev.sig = kSig;
    bytes_ = Record::encode(ev, e.analysis);
  }
  // The view borrows from bytes_, so the Rec must outlive it. A temporary such as Rec(ev).view()
  // is fine as an argument, because the temporary lasts until the whole expression has been
  // evaluated.
  RecordView view() const {
    auto v = Record::decode_header(bytes_);
    if (!v) {
      std::fprintf(stderr, "test record does not decode\n");
      // A record that doesn't decode leaves no view to return, so the run ends here instead of
      // going on with an empty one.
      std::abort();
    }
    return *v;
  }

 private:
  Bytes bytes_;
};

// ---- parsing: refusals ----

struct ErrorCase {
  std::string json;
  std::string error;
  // Left at no limit except in the rows that test the cap, which set it to 2 and give three
  // values.
  uint64_t cap = kNoCap;
};

TEST(FilterParse, RefusalsCarryTheExactReason) {
  // The right length with a single uppercase digit, so only the rule on case can refuse it.
  const std::string upper = std::string(63, 'a') + "A";
  // The messages are compared in full, so these rows also fix which rule speaks first when several
  // are broken. Keys are examined in the order written, with the search left to the end. Within a
  // key the tag name comes first, then the array type, the cap and the elements. In the term limit
  // rows, 26 letters and 7 pairs make 33 tokens; in the last one they are 26 + 4 plain and 3
  // excluded.
  const std::vector<ErrorCase> cases = {
      {"[]", "invalid: a filter must be an object"},
      {"\"x\"", "invalid: a filter must be an object"},
      {"null", "invalid: a filter must be an object"},
      // The first bad key in text order decides.
      {R"({"kinds":"1","ids":5})", "invalid: kinds must be an array"},
      {R"({"ids":5,"kinds":"1"})", "invalid: ids must be an array"},
      // The search is examined last, whatever its position.
      {R"({"search":5,"kinds":"x"})", "invalid: kinds must be an array"},
      {R"({"search":5})", "invalid: search must be a string"},
      {R"({"ids":[")" + upper + "\"]}", "invalid: ids must be 64-character lowercase hex"},
      {R"({"authors":[")" + std::string(63, 'a') + "\"]}", "invalid: authors must be 64-character lowercase hex"},
      {R"({"authors":[")" + std::string(65, 'a') + "\"]}", "invalid: authors must be 64-character lowercase hex"},
      {R"({"authors":[1]})", "invalid: authors must be 64-character lowercase hex"},
      {R"({"authors":[")" + kPkA + R"(",")" + kPkB + R"(",")" + kHexX + "\"]}",
       "invalid: filter field \"authors\" exceeds max_filter_values (2)", 2},
      // The cap is tested before the elements.
      {R"({"kinds":[1,"x",3]})", "invalid: filter field \"kinds\" exceeds max_filter_values (2)", 2},
      {R"({"#e":["a","b","c"]})", "invalid: filter field \"#e\" exceeds max_filter_values (2)", 2},
      {R"({"kinds":[1.5]})", "invalid: kinds must be integers"},
      {R"({"kinds":[-1]})", "invalid: kinds must be integers"},
      {R"({"kinds":[1.0]})", "invalid: kinds must be integers"},
      {R"({"kinds":["1"]})", "invalid: kinds must be integers"},
      {R"({"kinds":[null]})", "invalid: kinds must be integers"},
      {R"({"since":1.0})", "invalid: since must be an integer"},
      {R"({"since":1e3})", "invalid: since must be an integer"},
      {R"({"until":"5"})", "invalid: until must be an integer"},
      {R"({"until":null})", "invalid: until must be an integer"},
      {R"({"limit":-1})", "invalid: limit must be a non-negative integer"},
      {R"({"limit":2.5})", "invalid: limit must be a non-negative integer"},
      {R"({"limit":"5"})", "invalid: limit must be a non-negative integer"},
      {R"({"#1":["a"]})", "unsupported: #1 is not indexed"},
      {R"({"#":["a"]})", "unsupported: # is not indexed"},
      {R"({"#Proxy":["a"]})", "unsupported: #Proxy is not indexed"},
      {R"({"#title":["a"]})", "unsupported: #title is not indexed"},
      {R"({"#é":["a"]})", "unsupported: #é is not indexed"},
      // The name is tested before the value.
      {R"({"#1":5})", "unsupported: #1 is not indexed"},
      {R"({"#e":"a"})", "invalid: #e must be an array"},
      {R"({"#e":["a",1]})", "invalid: #e must be strings"},
      {R"({"#e":["a"],"#t":[null]})", "invalid: #t must be strings"},
      // A later failure still discards everything parsed before it.
      {R"({"kinds":[1],"limit":-1})", "invalid: limit must be a non-negative integer"},
      {R"({"search":"a b c d e f g h i j k l m n o p q r s t u v w x y z aa bb cc dd ee ff gg"})",
       "invalid: search has more than 32 terms"},
      // Excluded tokens count toward the same limit.
      {R"({"search":"a b c d e f g h i j k l m n o p q r s t u v w x y z aa bb cc dd -ee_ff_gg"})",
       "invalid: search has more than 32 terms"},
  };
  for (const auto& c : cases) {
    auto f = parse(c.json, c.cap);
    // Fatal, because the next line reads the error, which an accepted filter doesn't have.
    ASSERT_FALSE(f.ok()) << c.json;
    EXPECT_EQ(f.error().message(), c.error) << c.json;
  }
}

// ---- parsing: accepted filters ----

struct Accepted {
  std::string json;
  // Each row brings its own checks, since accepted filters differ in which fields matter. An
  // ASSERT inside one returns from that function alone, and the loop goes on with the next row.
  std::function<void(const Filter&)> check;
};

TEST(FilterParse, AcceptedFiltersAreNormalised) {
  const std::string hex_e = R"({"#e":[")" + kHexX + "\"]}";
  // The key form of kHexX: form byte 1, then the 32 bytes that the 64 digits spell, each 0xcc.
  // That is 33 bytes in place of 65 as text.
  std::string key_x = bytes_of({1});
  for (int i = 0; i < 32; ++i) key_x += static_cast<char>(0xcc);
  // Chosen around the longest key form of 255 bytes. The form byte, the kind and the pubkey take
  // 35 bytes, so a d part of 220 bytes just fits and one of 221 does not.
  const std::string addr220 = "30023:" + kPkA + ":" + std::string(220, 'd');
  const std::string addr221 = "30023:" + kPkA + ":" + std::string(221, 'd');

  const std::vector<Accepted> cases = {
      {"{}",
       [](const Filter& f) {
         // One expression covers the optional fields: each is false when unset, which is different
         // from being set to an empty list.
         EXPECT_FALSE(f.ids || f.authors || f.kinds || f.first_tag || f.limit || f.search);
         EXPECT_TRUE(f.tags.empty() && f.hidden_kinds.empty());
         EXPECT_EQ(f.since, 0u);
         // The defaults span the whole 32-bit range of times, so an absent since or until excludes
         // no record.
         EXPECT_EQ(f.until, 4294967295u);
         EXPECT_FALSE(f.never);
       }},
      {R"({"":1,"foo":{"x":1},"Kinds":"no"})", [](const Filter& f) { EXPECT_FALSE(f.kinds || f.never); }},
      {R"({"ids":[")" + kHexX + R"(",")" + kHexX + "\"]}",
       [](const Filter& f) {
         ASSERT_TRUE(f.ids);
         // The same id twice leaves one entry.
         ASSERT_EQ(f.ids->size(), 1u);
         EXPECT_EQ((*f.ids)[0][0], 0xcc);
       }},
      {R"({"authors":[")" + kPkB + R"(",")" + kPkA + "\"]}",
       [](const Filter& f) {
         ASSERT_EQ(f.authors->size(), 2u);
         // Written as b, a and expected as a, b: the list is sorted by bytes.
         EXPECT_EQ((*f.authors)[0][0], 0xaa);
         EXPECT_EQ((*f.authors)[1][0], 0xbb);
       }},
      {R"({"kinds":[1,1,70000,0]})",
       [](const Filter& f) {
         // 70000 doesn't fit a 16-bit kind and no record can have it, so it is dropped without an
         // error. What is left is sorted and has no repeats, and since something is left the
         // filter can still match.
         EXPECT_EQ(*f.kinds, (std::vector<uint16_t>{0, 1}));
         EXPECT_FALSE(f.never);
       }},
      {R"({"kinds":[70000]})",
       [](const Filter& f) {
         ASSERT_TRUE(f.kinds);
         // Here dropping 70000 leaves nothing. The list stays set but empty, and never is raised:
         // treating it like an absent list would turn a filter for an impossible kind into one for
         // every kind.
         EXPECT_TRUE(f.kinds->empty());
         EXPECT_TRUE(f.never);
       }},
      {R"({"kinds":[65535,65536]})", [](const Filter& f) { EXPECT_EQ(*f.kinds, (std::vector<uint16_t>{65535})); }},
      {R"({"ids":[]})", [](const Filter& f) { EXPECT_TRUE(f.ids && f.never); }},
      {R"({"authors":[]})", [](const Filter& f) { EXPECT_TRUE(f.never); }},
      {R"({"since":-5})", [](const Filter& f) { EXPECT_EQ(f.since, 0u); }},
      {R"({"since":5000000000})", [](const Filter& f) { EXPECT_EQ(f.since, 4294967295u); }},
      {R"({"until":4294967295})", [](const Filter& f) { EXPECT_EQ(f.until, 4294967295u); }},
      {R"({"since":10,"until":9})", [](const Filter& f) { EXPECT_TRUE(f.never); }},
      {R"({"since":10,"until":10})",
       [](const Filter& f) {
         EXPECT_EQ(f.since, 10u);
         EXPECT_EQ(f.until, 10u);
         EXPECT_FALSE(f.never);
       }},
      {R"({"limit":0})", [](const Filter& f) { EXPECT_EQ(f.limit, 0u); }},
      {R"({"limit":18446744073709551615})", [](const Filter& f) { EXPECT_EQ(f.limit, ~uint64_t{0}); }},
      {hex_e,
       [key_x](const Filter& f) {
         ASSERT_EQ(f.tags.size(), 1u);
         EXPECT_EQ(f.tags[0].name, "e");
         EXPECT_EQ(f.tags[0].values, std::vector<std::string>{key_x});
       }},
      {R"({"#t":["nostr","Nostr","nostr"]})",
       [](const Filter& f) {
         // Values are compared as bytes, so "Nostr" (0x4e) sorts before "nostr" (0x6e), and the
         // two are separate values. The leading 0 is the form byte of plain text.
         EXPECT_EQ(f.tags[0].values, (std::vector<std::string>{bytes_of({0, 'N'}) + "ostr", bytes_of({0, 'n'}) + "ostr"}));
       }},
      // Values keep byte order across forms: Text (0x00) before Hex32 (0x01).
      {R"({"#e":[")" + kHexX + R"(","zz"]})",
       [key_x](const Filter& f) {
         EXPECT_EQ(f.tags[0].values, (std::vector<std::string>{bytes_of({0, 'z', 'z'}), key_x}));
       }},
      {R"({"#t":[")" + std::string(300, 'x') + "\"]}",
       [](const Filter& f) {
         ASSERT_EQ(f.tags.size(), 1u);
         // A 300-byte value is too long to be a key, so no record can be found by it. It is
         // removed but its condition stays, now with no value that could hold, which makes the
         // filter never match.
         EXPECT_TRUE(f.tags[0].values.empty());
         EXPECT_TRUE(f.never);
       }},
      // The longest values a one-byte key length can hold are kept; one byte more is not.
      {R"({"#t":[")" + std::string(254, 'x') + R"(",")" + std::string(255, 'y') + "\"]}",
       [](const Filter& f) {
         ASSERT_EQ(f.tags[0].values.size(), 1u);
         // The form byte counts: 254 characters make 255 bytes and stay, while 255 make 256 and
         // go. Index 1 below is the first character after the form byte.
         EXPECT_EQ(f.tags[0].values[0].size(), 255u);
         EXPECT_EQ(f.tags[0].values[0][1], 'x');
       }},
      {R"({"#a":[")" + addr220 + R"(",")" + addr221 + "\"]}",
       [](const Filter& f) {
         ASSERT_EQ(f.tags[0].values.size(), 1u);
         EXPECT_EQ(f.tags[0].values[0].size(), 255u);
         // Form byte 2 marks an address, beside 0 for text and 1 for 64 hex digits.
         EXPECT_EQ(f.tags[0].values[0][0], 2);
       }},
      {R"({"#proxy":["x"],"#T":["y"]})",
       [](const Filter& f) {
         ASSERT_EQ(f.tags.size(), 2u);
         // Conditions are sorted by name as bytes, where uppercase letters come before lowercase
         // ones, so "T" precedes "proxy" although it was written later.
         EXPECT_EQ(f.tags[0].name, "T");
         EXPECT_EQ(f.tags[1].name, "proxy");
       }},
      {R"({"#p":["x","y"],"#e":["z"]})",
       [](const Filter& f) {
         EXPECT_EQ(f.first_tag, "x");
         ASSERT_EQ(f.tags.size(), 2u);
         EXPECT_EQ(f.tags[0].name, "e");  // sorted by name, first_tag unaffected
       }},
      {R"({"#p":[],"#e":["z"]})",
       [](const Filter& f) {
         // The first tag condition written decides, even when its list is empty: first_tag stays
         // unset and doesn't pass on to the "z" of the next condition.
         EXPECT_FALSE(f.first_tag);
         EXPECT_TRUE(f.never);
       }},
      // first_tag is the text as written, not its key form.
      {R"({"#e":[")" + kHexX + "\"]}", [](const Filter& f) { EXPECT_EQ(f.first_tag, kHexX); }},
      // A key given twice: its later value stands, at the key's first position.
      {R"({"kinds":"x","kinds":[1]})", [](const Filter& f) { EXPECT_EQ(*f.kinds, std::vector<uint16_t>{1}); }},
      {R"({"#t":["a"],"#t":["b"]})",
       [](const Filter& f) {
         ASSERT_EQ(f.tags.size(), 1u);
         EXPECT_EQ(f.tags[0].values, std::vector<std::string>{bytes_of({0, 'b'})});
         // The replaced value must leave no trace here either; "a" would mean first_tag had been
         // taken before the repeated key was settled.
         EXPECT_EQ(f.first_tag, "b");
       }},
      {R"({"#p":["x"],"#e":["z"],"#p":["y"]})", [](const Filter& f) { EXPECT_EQ(f.first_tag, "y"); }},
      {R"({"since":1,"until":5,"since":7})", [](const Filter& f) { EXPECT_TRUE(f.never); }},
  };
  for (const auto& c : cases) {
    // Names the case in each failure reported from inside its check function, which has no access
    // to the JSON text.
    SCOPED_TRACE(c.json);
    auto f = parse(c.json);
    ASSERT_TRUE(f.ok()) << f.error().message();
    c.check(*f);
    // Hidden kinds can't be asked for in the filter text. They are set on the filter afterwards,
    // as the matching tests do.
    EXPECT_TRUE(f->hidden_kinds.empty());
  }
}

TEST(FilterParse, RepeatedKeyLaterInvalidValueRefuses) {
  // The counterpart of the accepted row where a bad kinds value is replaced by a good one: the
  // last value of a repeated key is the one judged, for better or worse.
  auto f = parse(R"({"kinds":[1],"kinds":"x"})");
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "invalid: kinds must be an array");
}

TEST(FilterParse, TagNamesFollowTheIndexedList) {
  EXPECT_TRUE(parse(R"({"#proxy":["x"]})").ok());
  // The same filter is accepted or refused depending on the list passed in, so no long name is
  // built into the parser, not even one of the default list.
  EXPECT_FALSE(parse(R"({"#proxy":["x"]})", kNoCap, {"client"}).ok());
  EXPECT_TRUE(parse(R"({"#zz":["x"]})", kNoCap, {"zz"}).ok());
  // A prefix of an indexed name is another name.
  EXPECT_FALSE(parse(R"({"#prox":["x"]})").ok());
  EXPECT_FALSE(parse(R"({"#proxyy":["x"]})").ok());
}

// ---- search text ----

SearchCondition cond_pow(uint16_t min, bool neg) {
  SearchCondition c;
  c.variant = SearchCondition::Variant::Pow;
  c.min = min;
  c.negated = neg;
  return c;
}
// Takes no negated argument, because for media, video and nsfw a leading "-" is folded into the
// value: "-media:true" becomes Media(false), and "-video:false" becomes Video(true). The other
// variants keep negated as a field of its own.
SearchCondition cond_flag(SearchCondition::Variant v, bool value) {
  SearchCondition c;
  c.variant = v;
  c.value = value;
  return c;
}
SearchCondition cond_text(SearchCondition::Variant v, std::string text, bool neg) {
  SearchCondition c;
  c.variant = v;
  c.text = std::move(text);
  c.negated = neg;
  return c;
}
SearchCondition cond_sentiment(SentimentClass s, bool neg) {
  SearchCondition c;
  c.variant = SearchCondition::Variant::Sentiment;
  c.sentiment = s;
  c.negated = neg;
  return c;
}

using V = SearchCondition::Variant;
using Words = std::vector<std::string>;

struct SearchCase {
  std::string text;
  // Empty means the filter ends up with no search at all, which is expected when each word of the
  // text was ignored or changed nothing. It is independent of never: "sort:top sort:bogus" leaves
  // no search and yet matches nothing.
  std::optional<Search> expected;
  bool never = false;
  std::string kinds = "";  // a "kinds" member to put before the search, when given
};

// Compares field by field, so a failure names the field that differs. The first check is fatal
// because the ones after it read both values; it ends this helper, not the calling test.
void expect_search(const std::optional<Search>& got, const std::optional<Search>& want) {
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? got->debug() : "no search");
  if (!got) return;
  EXPECT_EQ(got->terms, want->terms);
  EXPECT_EQ(got->excluded, want->excluded);
  EXPECT_EQ(got->sort, want->sort);
  EXPECT_EQ(got->autocomplete, want->autocomplete);
  EXPECT_EQ(got->conditions, want->conditions) << got->debug();
  EXPECT_EQ(got->distinct_author, want->distinct_author);
}

TEST(FilterParse, SearchText) {
  // The same 32 words, once each and twice each. Both must be accepted, which shows that the limit
  // of 32 applies to distinct terms: the second text holds 64 words.
  std::string thirty_two, thirty_two_twice;
  for (int i = 0; i < 32; ++i) {
    std::string w = "w" + std::to_string(i);
    thirty_two += w + " ";
    thirty_two_twice += w + " " + w + " ";
  }
  Words thirty_two_terms;
  for (int i = 0; i < 32; ++i) thirty_two_terms.push_back("w" + std::to_string(i));
  // Terms are kept in byte order, not in number order, so "w10" comes before "w2" and the expected
  // list has to be sorted the same way.
  std::sort(thirty_two_terms.begin(), thirty_two_terms.end());

  // A word is an operator only when a lowercase key and a non-empty value surround the colon, and
  // the value doesn't start with "//". Known keys with a bad value and unknown lowercase keys are
  // ignored, while "Key:val" or "k2:v" falls back to plain words. Two sort words make the filter
  // never match, even if one is unknown. Autocomplete turns itself on when kinds is exactly [0]
  // and there is a term, unless the text says otherwise. Terms, excluded groups and conditions
  // come out sorted, without repeats.
  const std::vector<SearchCase> cases = {
      {"hello world", Search{.terms = {"hello", "world"}}},
      {"Hello HELLO hello", Search{.terms = {"hello"}}},
      {"world  \t hello\nworld", Search{.terms = {"hello", "world"}}},
      {"sort:hot", Search{.sort = Sort::Hot}},
      {"sort:new", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"cats sort:top sort:hot", Search{.terms = {"cats"}, .sort = Sort::Hot}, true},
      {"sort:bogus cats", Search{.terms = {"cats"}}},
      {"sort:top sort:bogus", std::nullopt, true},
      {"sort:zaps cats", Search{.terms = {"cats"}, .sort = Sort::Zaps}},
      {"-media:true cats", Search{.terms = {"cats"}, .conditions = {cond_flag(V::Media, false)}}},
      {"media:maybe cats", Search{.terms = {"cats"}}},
      {"note:anything cats", Search{.terms = {"cats"}}},
      // A link's value begins with "//": a plain word.
      {"https://example.com/Cat", Search{.terms = {"cat", "com", "example", "https"}}},
      // "-sort" is not the sort key: ignored, and not counted as a sort word.
      {"-sort:hot", std::nullopt},
      {"-sort:hot sort:top cats", Search{.terms = {"cats"}, .sort = Sort::Top}},
      {":cat dog: Key:val k2:v", Search{.terms = {"cat", "dog", "k2", "key", "v", "val"}}},
      {"-spam -spam eggs", Search{.terms = {"eggs"}, .excluded = {{"spam"}}}},
      {"-", std::nullopt},
      {"- -- cats", Search{.terms = {"cats"}}},
      // Words that yield no token (40 bytes or more, no letter or digit) can't
      // be found: nothing matches, where dropping them would match everything.
      {std::string(40, 'x'), std::nullopt, true},
      {"!!! " + std::string(41, 'y') + " sort:new", std::nullopt, true},
      {"!!! -spam", Search{.excluded = {{"spam"}}}, true},
      {"!!! cats " + std::string(40, 'x'), Search{.terms = {"cats"}}},
      {"nostr:npub1abc", std::nullopt},
      // Groups sort token by token, a prefix first.
      {"-b -a_b -a -b_a", Search{.excluded = {{"a"}, {"a", "b"}, {"b"}}}},
      {thirty_two_twice, Search{.terms = thirty_two_terms}},
      {thirty_two, Search{.terms = thirty_two_terms}},
      {"ali", Search{.terms = {"ali"}, .autocomplete = true}, false, "[0]"},
      {"ali", Search{.terms = {"ali"}}, false, "[0,1]"},
      {"ali autocomplete:false", Search{.terms = {"ali"}}, false, "[0]"},
      {"autocomplete:true autocomplete:false ali", Search{.terms = {"ali"}, .autocomplete = true}},
      {"autocomplete:maybe ali", Search{.terms = {"ali"}}},
      {"autocomplete:true sort:top", Search{.sort = Sort::Top, .autocomplete = true}},
      {"autocomplete:true", std::nullopt},
      {"distinct:author", Search{.distinct_author = true}},
      {"distinct:other", std::nullopt},
      // Unicode white space separates words too.
      {"sort:hot\u00a0cats", Search{.terms = {"cats"}, .sort = Sort::Hot}},
      {"sort:hot\u3000-dogs", Search{.excluded = {{"dogs"}}, .sort = Sort::Hot}},
      {"pow:20 -pow:5 language:EN -sentiment:negative client:x protocol:activitypub tag:title nsfw:false "
       "video:true pow:20",
       Search{.conditions = {cond_pow(5, true), cond_pow(20, false), cond_flag(V::Video, true),
                             cond_flag(V::Nsfw, false), cond_text(V::Protocol, "activitypub", false),
                             cond_text(V::Client, "x", false), cond_text(V::Tag, "title", false),
                             cond_text(V::Language, "en", false), cond_sentiment(SentimentClass::Negative, true)}}},
      {"pow:99999", Search{.conditions = {cond_pow(65535, false)}}},
      {"pow: pow:abc", Search{.terms = {"pow"}}},
      {"client:31990:" + kPkA + ":x", Search{.conditions = {cond_text(V::Client, "31990:" + kPkA + ":x", false)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<json::Member> members;
    // Goes in before the search, though the position doesn't matter to the parser, which reads the
    // search last.
    if (!c.kinds.empty()) members.push_back({"kinds", *json::parse(c.kinds)});
    // The filter is built from JSON values and not from text, so a search with tabs, line breaks
    // or quotes needs no escaping.
    members.push_back({"search", json::Value::string(c.text)});
    auto f = Filter::parse(json::Value::object(std::move(members)), kIndexed, kNoCap);
    ASSERT_TRUE(f.ok()) << f.error().message();
    expect_search(f->search, c.expected);
    EXPECT_EQ(f->never, c.never);
  }
}

struct ConditionCase {
  // The two sides of the first colon, as the search text parser would hand them over; a leading
  // "-" belongs to the key.
  std::string key, value;
  std::optional<SearchCondition> expected;
};

void expect_conditions(const std::vector<ConditionCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + ":" + c.value);
    auto got = SearchCondition::parse(c.key, c.value);
    // Fatal for this helper, so that the expected value is read below only when there is one.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(SearchCondition, Parse) {
  // A pow value is digits only. Anything above 65535 is lowered to it, including a number too long
  // for 64 bits, where a plain conversion would overflow. Flag and sentiment words must be written
  // exactly, and the language is the one text value that gets lower-cased. sort and distinct are
  // words of the search text but no conditions, so they give nothing here.
  const std::vector<ConditionCase> cases = {
      {"pow", "0", cond_pow(0, false)},
      {"pow", "012", cond_pow(12, false)},
      {"-pow", "12", cond_pow(12, true)},
      {"pow", "65535", cond_pow(65535, false)},
      {"pow", "65536", cond_pow(65535, false)},
      {"pow", "99999999999999999999999", cond_pow(65535, false)},
      {"pow", "", std::nullopt},
      {"pow", "-1", std::nullopt},
      {"pow", "1a", std::nullopt},
      {"Pow", "5", std::nullopt},
      {"--pow", "5", std::nullopt},
      {"media", "true", cond_flag(V::Media, true)},
      {"-media", "true", cond_flag(V::Media, false)},
      {"-video", "false", cond_flag(V::Video, true)},
      {"-nsfw", "false", cond_flag(V::Nsfw, true)},
      {"nsfw", "false", cond_flag(V::Nsfw, false)},
      {"media", "TRUE", std::nullopt},
      {"media", "maybe", std::nullopt},
      {"tag", "Title", cond_text(V::Tag, "Title", false)},
      {"-client", "x:y", cond_text(V::Client, "x:y", true)},
      {"protocol", "ActivityPub", cond_text(V::Protocol, "ActivityPub", false)},
      {"language", "PT-br", cond_text(V::Language, "pt-br", false)},
      {"-language", "EN", cond_text(V::Language, "en", true)},
      {"sentiment", "positive", cond_sentiment(SentimentClass::Positive, false)},
      {"-sentiment", "neutral", cond_sentiment(SentimentClass::Neutral, true)},
      {"sentiment", "happy", std::nullopt},
      {"sentiment", "Positive", std::nullopt},
      {"sort", "hot", std::nullopt},
      {"distinct", "author", std::nullopt},
  };
  expect_conditions(cases);
}

TEST(SearchCondition, KeysAreExactAndValuesKeptAsGiven) {
  // Empty text values are accepted at this level, in contrast to the search text, where a word
  // with nothing after the colon is a plain word and doesn't become a condition.
  const std::vector<ConditionCase> cases = {
      {"pow", "20", cond_pow(20, false)},
      {"pow", "70000", cond_pow(65535, false)},
      {"pow", "+5", std::nullopt},
      {"-pow", "8", cond_pow(8, true)},
      {"nsfw", "TRUE", std::nullopt},
      {"nsfw", "true", cond_flag(V::Nsfw, true)},
      {"-nsfw", "true", cond_flag(V::Nsfw, false)},
      {"media", "false", cond_flag(V::Media, false)},
      {"-media", "false", cond_flag(V::Media, true)},
      {"video", "false", cond_flag(V::Video, false)},
      {"language", "EN", cond_text(V::Language, "en", false)},
      {"sentiment", "neutral", cond_sentiment(SentimentClass::Neutral, false)},
      {"-sentiment", "positive", cond_sentiment(SentimentClass::Positive, true)},
      {"Tag", "x", std::nullopt},
      {"tag", "", cond_text(V::Tag, "", false)},
      {"-client", "", cond_text(V::Client, "", true)},
      {"protocol", "", cond_text(V::Protocol, "", false)},
      {"language", "", cond_text(V::Language, "", false)},
      // The key's length after one "-" is 3 to 9 bytes.
      {"", "x", std::nullopt},
      {"-", "x", std::nullopt},
      {"po", "1", std::nullopt},
      {"-ta", "x", std::nullopt},
      {"languages", "en", std::nullopt},
      {"sentiments", "neutral", std::nullopt},
      {"-sentimentx", "neutral", std::nullopt},
  };
  expect_conditions(cases);
}

TEST(SearchCondition, OrderIsVariantThenFields) {
  // Listed in strictly rising order, with neighbours chosen to show which field decides. Protocol
  // "z" comes before client "a", so the variant outranks the text. A negated Positive comes before
  // a plain Negative, so the sentiment outranks the negation. Pow 3 comes before pow 10, so
  // minimums compare as numbers, not as text.
  const std::vector<SearchCondition> ordered = {
      cond_pow(3, false),
      cond_pow(3, true),
      cond_pow(10, false),
      cond_flag(V::Media, false),
      cond_flag(V::Media, true),
      cond_flag(V::Video, true),
      cond_flag(V::Nsfw, false),
      cond_text(V::Protocol, "z", false),
      cond_text(V::Client, "a", false),
      cond_text(V::Client, "a", true),
      cond_text(V::Client, "ab", false),
      cond_text(V::Client, "b", false),
      cond_text(V::Tag, "z", false),
      cond_text(V::Tag, "\xc3\xa9", false),  // bytes above 0x7F sort after ASCII
      cond_text(V::Language, "en", false),
      cond_sentiment(SentimentClass::Positive, true),
      cond_sentiment(SentimentClass::Negative, false),
      cond_sentiment(SentimentClass::Neutral, false),
  };
  // Tests each ordered pair, 18 * 18 = 324 in all, so both directions and the comparison of a
  // condition with itself are covered. A comparison that ignored a field would make two neighbours
  // equal and fail.
  for (size_t i = 0; i < ordered.size(); ++i)
    for (size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
      EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
    }
}

TEST(FilterDebug, NamesEveryFieldInOrder) {
  Filter f = parsed(R"({"kinds":[1],"#e":["ab"],"since":5,"limit":3,
      "search":"cat -dogs -media:true -sentiment:positive language:en sort:hot distinct:author"})");
  // Set by hand so that the output shows a non-empty list; parsing would leave it empty.
  f.hidden_kinds = {4};
  // Byte strings are printed as lists of decimal numbers: the tag value "ab" appears as 0, 97, 98,
  // where 0 is the form byte. Media(false) is what "-media:true" was turned into.
  EXPECT_EQ(f.debug(),
            "Filter { ids: None, authors: None, kinds: Some([1]), tags: [(\"e\", [[0, 97, 98]])], "
            "first_tag: Some(\"ab\"), since: 5, until: 4294967295, limit: Some(3), "
            "search: Some(Search { terms: [\"cat\"], excluded: [[\"dogs\"]], sort: Hot, autocomplete: false, "
            "conditions: [Media(false), Language { code: \"en\", negated: false }, "
            "Sentiment { sentiment: Positive, negated: true }], distinct_author: true }), "
            "hidden_kinds: [4], never: false }");
  // 62 zero digits and "ff" make 31 zero bytes and a last byte of 255, so the start and the end of
  // the list can be recognised without writing it out in full.
  Filter ids = parsed(R"({"ids":[")" + std::string(62, '0') + "ff\"]}");
  EXPECT_NE(ids.debug().find("ids: Some([[0, 0, 0, "), std::string::npos) << ids.debug();
  EXPECT_NE(ids.debug().find(", 255]])"), std::string::npos) << ids.debug();
  // The conditions are written as pow, video, tag, protocol, client but printed in the order of
  // their variants, with the tag last.
  EXPECT_EQ(parsed(R"({"search":"pow:5 video:true tag:t protocol:p client:c"})").search->debug(),
            "Search { terms: [], excluded: [], sort: Relevance, autocomplete: false, conditions: ["
            "Pow { min: 5, negated: false }, Video(true), Protocol { protocol: \"p\", negated: false }, "
            "Client { address: \"c\", negated: false }, Tag { name: \"t\", negated: false }], "
            "distinct_author: false }");
}

TEST(FilterClone, IsDeep) {
  Filter f = parsed(R"({"#t":["a"],"search":"cat"})");
  // The copy is then changed inside a nested list and inside the optional search, the two places
  // where sharing storage with the original would show.
  Filter g = f.clone();
  g.tags[0].values.clear();
  g.search->terms.push_back("dog");
  EXPECT_EQ(f.tags[0].values.size(), 1u);
  EXPECT_EQ(f.search->terms.size(), 1u);
}

// ---- matching ----

struct MatchCase {
  std::string what;
  Ev ev;
  std::string filter;
  bool expected;
};

// Goes through the whole path for each row: encode the event, parse the filter, then match. The
// record is a named variable, so its bytes outlast the view. A filter refused by mistake is
// reported even when the row expects no match, because parsed() records a failure of its own.
void run_matches(const std::vector<MatchCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + ": " + c.filter);
    Rec rec(c.ev);
    Filter f = parsed(c.filter);
    EXPECT_EQ(f.matches(rec.view()), c.expected);
  }
}

// Builds a filter with one tag condition: for "t" with a and b it is {"#t":["a","b"]}. Values go
// in as they are, so they must not contain quotes, backslashes or control characters.
std::string tag_filter(const std::string& name, const std::vector<std::string>& values) {
  std::string s = "{\"#" + name + "\":[";
  for (size_t i = 0; i < values.size(); ++i) s += (i ? ",\"" : "\"") + values[i] + "\"";
  return s + "]}";
}

TEST(FilterMatch, FixedFields) {
  // Each field must hold by itself, and both time bounds are inclusive. The first five rows meet a
  // filter marked never; there the record would satisfy the remaining conditions, such as the id,
  // and must still be refused.
  run_matches({
      {"never", Ev{}, R"({"kinds":[]})", false},
      {"never by time", Ev{}, R"({"since":10,"until":9})", false},
      {"never by kinds beyond u16, though ids match", Ev{}, R"({"ids":[")" + kId + R"("],"kinds":[70000]})", false},
      {"never by tag", Ev{.tags = {{"t", "x"}}}, R"({"#t":[")" + std::string(300, 'x') + "\"]}", false},
      {"never by sort words", Ev{.content = "cats"}, R"({"search":"cats sort:top sort:hot"})", false},
      {"empty filter", Ev{.created_at = 0}, "{}", true},
      {"at since=until", Ev{.created_at = 100}, R"({"since":100,"until":100})", true},
      {"before", Ev{.created_at = 99}, R"({"since":100,"until":100})", false},
      {"after", Ev{.created_at = 101}, R"({"since":100,"until":100})", false},
      {"top of time", Ev{.created_at = 4294967295u}, R"({"since":4294967295})", true},
      {"id", Ev{}, R"({"ids":[")" + kHexX + R"(",")" + kId + "\"]}", true},
      {"other id", Ev{}, R"({"ids":[")" + kHexX + "\"]}", false},
      {"author", Ev{.pubkey = kPkB}, R"({"authors":[")" + kPkA + R"(",")" + kPkB + "\"]}", true},
      {"other author", Ev{}, R"({"authors":[")" + kPkB + "\"]}", false},
      {"kind", Ev{.kind = 4}, R"({"kinds":[1,4,7]})", true},
      {"other kind", Ev{.kind = 5}, R"({"kinds":[1,4,7]})", false},
      {"all at once", Ev{.kind = 4, .created_at = 50},
       R"({"ids":[")" + kId + R"("],"authors":[")" + kPkA + R"("],"kinds":[4],"since":50,"until":50})", true},
  });
}

TEST(FilterMatch, HiddenKinds) {
  Rec dm(Ev{.kind = 4});
  Filter f = parsed("{}");
  f.hidden_kinds = {4, 1059};
  EXPECT_FALSE(f.matches(dm.view()));
  EXPECT_TRUE(f.matches(Rec(Ev{.kind = 1}).view()));
  // Hidden kinds win over kinds the filter names.
  Filter g = parsed(R"({"kinds":[4]})");
  // Matches first without hidden kinds, which proves that the refusal two lines below comes from
  // the hidden list and not from the record.
  EXPECT_TRUE(g.matches(dm.view()));
  g.hidden_kinds = {4};
  EXPECT_FALSE(g.matches(dm.view()));
}

TEST(FilterMatch, TagConditions) {
  const std::string addr = "30023:" + kPkB + ":post";
  const std::string upper = std::string(63, 'c') + "C";
  // The same tags as the note below, with a different kind. For a reaction only the last p tag
  // that has a value counts, so kHexX, the earlier one, finds the note but not the reaction. Its
  // other tags follow the usual rule.
  const Ev reaction{.kind = 7, .tags = {{"p", kHexX}, {"e", kHexY}, {"p", kHexY}}};
  const Ev note{.kind = 1, .tags = {{"p", kHexX}, {"e", kHexY}, {"p", kHexY}}};
  const Ev eat{.tags = {{"e", "a"}, {"t", "b"}}};
  // Names are joined by "and", the values of one name by "or". A value must be equal as a whole,
  // with the same case, and is taken from the tag's first value alone. A tag without a value
  // differs from one with an empty value: only the second is found by "". Uppercase hex remains
  // text, so it doesn't equal the same digits in lowercase.
  run_matches({
      {"reaction, last p", reaction, tag_filter("p", {kHexY}), true},
      {"reaction, earlier p", reaction, tag_filter("p", {kHexX}), false},
      {"reaction, e unaffected", reaction, tag_filter("e", {kHexY}), true},
      {"note, first p", note, tag_filter("p", {kHexX}), true},
      {"note, last p", note, tag_filter("p", {kHexY}), true},
      // A reaction's last p is the last one with a value.
      {"reaction, valueless last p", Ev{.kind = 7, .tags = {{"p", kHexX}, {"p"}}}, tag_filter("p", {kHexX}), true},
      {"e and t", eat, R"({"#e":["a"],"#t":["b"]})", true},
      {"e but not t", eat, R"({"#e":["a"],"#t":["c"]})", false},
      {"alternatives", eat, tag_filter("e", {"z", "a"}), true},
      {"no alternative", eat, tag_filter("e", {"z", "y"}), false},
      {"absent name", eat, tag_filter("p", {"a"}), false},
      {"valueless tag", Ev{.tags = {{"e"}}}, tag_filter("e", {""}), false},
      {"empty value", Ev{.tags = {{"e", ""}}}, tag_filter("e", {""}), true},
      {"compacted id", Ev{.tags = {{"e", kHexX}}}, tag_filter("e", {kHexX}), true},
      {"compacted id, other", Ev{.tags = {{"e", kHexX}}}, tag_filter("e", {kHexY}), false},
      {"uppercase hex is text", Ev{.tags = {{"e", upper}}}, tag_filter("e", {upper}), true},
      {"uppercase against lowercase", Ev{.tags = {{"e", upper}}}, tag_filter("e", {std::string(64, 'c')}), false},
      {"address", Ev{.tags = {{"a", addr}}}, tag_filter("a", {addr}), true},
      {"address, other d", Ev{.tags = {{"a", addr}}}, tag_filter("a", {addr + "x"}), false},
      {"address, prefix d", Ev{.tags = {{"a", addr + "x"}}}, tag_filter("a", {addr}), false},
      {"text prefix", Ev{.tags = {{"t", "nostrich"}}}, tag_filter("t", {"nostr"}), false},
      {"values keep case", Ev{.tags = {{"t", "nsfw"}}}, tag_filter("t", {"NSFW"}), false},
      {"names keep case", Ev{.tags = {{"T", "x"}}}, tag_filter("t", {"x"}), false},
      {"only the first value", Ev{.tags = {{"t", "a", "b"}}}, tag_filter("t", {"b"}), false},
      {"indexed long name", Ev{.tags = {{"proxy", "https://x", "activitypub"}}}, tag_filter("proxy", {"https://x"}),
       true},
      {"same tag can't satisfy two names", Ev{.tags = {{"t", "x"}}}, R"({"#t":["x"],"#T":["x"]})", false},
      {"satisfied by later tag", Ev{.tags = {{"t", "x"}, {"t", "y"}, {"e", "z"}}}, R"({"#t":["y"],"#e":["z"]})",
       true},
      {"long value indexed", Ev{.tags = {{"t", std::string(254, 'v')}}}, tag_filter("t", {std::string(254, 'v')}),
       true},
  });
}

TEST(FilterMatch, ManyTagConditionsAgreeWithFewerWalks) {
  // 52 letters and 20 indexed names: more conditions than one 64-bit word tracks.
  std::vector<std::string> indexed;
  // Gives n10 to n29, twenty names of more than one letter, which need the indexed list to be
  // accepted.
  for (int i = 0; i < 20; ++i) indexed.push_back("n" + std::to_string(10 + i));
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'z'; ++c) names.push_back(std::string(1, c));
  for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string(1, c));
  names.insert(names.end(), indexed.begin(), indexed.end());
  // Keeps the test meaningful if the lists change: with 64 names or fewer the filter would never
  // go past one 64-bit word.
  ASSERT_GT(names.size(), 64u);

  auto filter_of = [&](size_t n) {
    std::string s = "{";
    // Each condition asks for a value of its own, "v" and the name, so a tag can't satisfy the
    // condition of another name. The std::string in the middle makes the + join text rather than
    // add to a pointer.
    for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::string("\"#") + names[i] + "\":[\"v" + names[i] + "\"]";
    return parsed(s + "}", indexed);
  };
  // Leaves out the tag at index skip. Passing names.size() leaves out nothing, as no index reaches
  // it.
  auto record_of = [&](size_t skip) {
    Ev ev;
    // Reverse order, so a single pass must keep track of them all.
    for (size_t i = names.size(); i-- > 0;)
      if (i != skip) ev.tags.push_back({names[i], "v" + names[i]});
    return Rec(ev);
  };
  Rec all = record_of(names.size());
  // The sizes lie on both sides of 64, where tracking satisfied conditions in a single word would
  // stop being enough, along with the smallest and the largest filter.
  for (size_t n : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, names.size()}) {
    SCOPED_TRACE(n);
    Filter f = filter_of(n);
    ASSERT_EQ(f.tags.size(), n);
    EXPECT_TRUE(f.matches_record(all.view()));
    // The last condition written, then the first, has no tag to satisfy it. A condition lost at a
    // word boundary would let one of these records through.
    EXPECT_FALSE(f.matches_record(record_of(n - 1).view()));
    EXPECT_FALSE(f.matches_record(record_of(0).view()));
    // For n below 72 the missing tag is the first one the filter doesn't ask for, so it must make
    // no difference. For n of 72 nothing is missing.
    EXPECT_TRUE(f.matches_record(record_of(n).view()));
  }
}

TEST(FilterMatch, SearchConditions) {
  const std::string pow_id = "000000" + std::string(58, 'f');  // 24 leading zero bits
  const std::string image = "look https://example.com/a.jpg";
  const std::string handler = "31990:" + kPkB + ":app";
  // A plain and a negated condition are meant to be opposites on the same record, so many rows
  // come in pairs. Two defaults stand out: a record with no usable proxy tag counts as protocol
  // "nostr", and one without a nonce has pow 0. nsfw:false refuses a record only when it has both
  // media and a marked t tag, while nsfw:true refuses none of them. pow:300 fails even for an
  // all-zero id, whose count is 256.
  run_matches({
      {"pow 0 without nonce", Ev{}, R"({"search":"pow:0"})", true},
      {"-pow 0", Ev{}, R"({"search":"-pow:0"})", false},
      {"pow 300", Ev{.tags = {{"nonce", "1"}}, .id = std::string(64, '0')}, R"({"search":"pow:300"})", false},
      {"pow at target", Ev{.tags = {{"nonce", "1", "20"}}, .id = pow_id}, R"({"search":"pow:20"})", true},
      {"pow above target", Ev{.tags = {{"nonce", "1", "20"}}, .id = pow_id}, R"({"search":"pow:21"})", false},
      {"pow, full count", Ev{.tags = {{"nonce", "1"}}, .id = pow_id}, R"({"search":"pow:24"})", true},
      {"-pow below", Ev{.tags = {{"nonce", "1"}}, .id = pow_id}, R"({"search":"-pow:25"})", true},
      {"no proxy is nostr", Ev{}, R"({"search":"protocol:nostr"})", true},
      {"no proxy is not activitypub", Ev{}, R"({"search":"protocol:activitypub"})", false},
      {"proxy", Ev{.tags = {{"proxy", "https://x"}, {"proxy", "https://y", "activitypub"}}},
       R"({"search":"protocol:activitypub"})", true},
      {"proxy, negated", Ev{.tags = {{"proxy", "https://y", "activitypub"}}},
       R"({"search":"-protocol:activitypub"})", false},
      {"proxy is case-sensitive", Ev{.tags = {{"proxy", "https://y", "activitypub"}}},
       R"({"search":"protocol:ActivityPub"})", false},
      {"compacted proxy value is nostr", Ev{.tags = {{"proxy", "x", kHexX}}}, R"({"search":"protocol:nostr"})", true},
      {"no client", Ev{}, R"({"search":"client:app"})", false},
      {"no client, negated", Ev{}, R"({"search":"-client:app"})", true},
      {"text client", Ev{.tags = {{"client", "Damus", "app"}}}, R"({"search":"client:app"})", true},
      {"address client", Ev{.tags = {{"client", "Damus", handler}}}, R"({"search":"client:)" + handler + "\"}",
       true},
      {"other client, negated", Ev{.tags = {{"client", "Damus", handler}}}, R"({"search":"-client:app"})", true},
      {"hex client is none", Ev{.tags = {{"client", "x", kHexX}}}, R"({"search":"client:)" + kHexX + "\"}", false},
      {"valueless tag", Ev{.tags = {{"title"}}}, R"({"search":"tag:title"})", true},
      {"valueless tag, negated", Ev{.tags = {{"title"}}}, R"({"search":"-tag:title"})", false},
      {"absent tag", Ev{.tags = {{"titles", "x"}}}, R"({"search":"tag:title"})", false},
      {"absent tag, negated", Ev{}, R"({"search":"-tag:title"})", true},
      {"language", Ev{.analysis = analysis("en", -1)}, R"({"search":"language:EN"})", true},
      {"other language", Ev{.analysis = analysis("de", -1)}, R"({"search":"language:en"})", false},
      {"no analysis", Ev{}, R"({"search":"language:en"})", false},
      {"three letters", Ev{.analysis = analysis("en", -1)}, R"({"search":"language:eng"})", false},
      {"three letters, negated", Ev{.analysis = analysis("en", -1)}, R"({"search":"-language:eng"})", true},
      {"sentiment", Ev{.analysis = analysis(nullptr, 1)}, R"({"search":"sentiment:negative"})", true},
      {"other sentiment", Ev{.analysis = analysis(nullptr, 1)}, R"({"search":"sentiment:positive"})", false},
      {"other sentiment, negated", Ev{.analysis = analysis(nullptr, 1)}, R"({"search":"-sentiment:positive"})",
       true},
      {"no sentiment", Ev{.analysis = analysis("en", -1)}, R"({"search":"sentiment:neutral"})", false},
      {"no sentiment, negated", Ev{}, R"({"search":"-sentiment:neutral"})", true},
      {"media", Ev{.content = image}, R"({"search":"media:true"})", true},
      {"media, wanted absent", Ev{.content = image}, R"({"search":"media:false"})", false},
      {"no media", Ev{.content = "look"}, R"({"search":"-media:true"})", true},
      {"video", Ev{.content = "https://x.com/v.MP4"}, R"({"search":"video:true"})", true},
      {"image is not video", Ev{.content = image}, R"({"search":"video:true"})", false},
      {"nsfw image", Ev{.tags = {{"t", "NSFW"}}, .content = image}, R"({"search":"nsfw:false"})", false},
      {"nsfw, negated true", Ev{.tags = {{"t", "NSFW"}}, .content = image}, R"({"search":"-nsfw:true"})", false},
      {"nsfw without media", Ev{.tags = {{"t", "NSFW"}}, .content = "look"}, R"({"search":"nsfw:false"})", true},
      {"nsfw allowed", Ev{.tags = {{"t", "NSFW"}}, .content = image}, R"({"search":"nsfw:true"})", true},
      {"nsfw allowed, no media", Ev{.tags = {{"t", "NSFW"}}, .content = "look"}, R"({"search":"nsfw:true"})", true},
      {"later hashtag", Ev{.tags = {{"t", "art"}, {"T", "nsfw"}, {"t", "Porn"}}, .content = image},
       R"({"search":"nsfw:false"})", false},
      {"harmless hashtag", Ev{.tags = {{"t", "art"}, {"T", "nsfw"}}, .content = image},
       R"({"search":"nsfw:false"})", true},
      {"all conditions must hold", Ev{.tags = {{"title"}}, .content = image}, R"({"search":"tag:title media:false"})",
       false},
      {"conditions before ids", Ev{.tags = {{"title"}}}, R"({"ids":[")" + kId + R"("],"search":"tag:title"})", true},
  });
}

TEST(FilterMatch, SearchWords) {
  // The name and the about field hold different words, which separates a search of the names from
  // one of the full text: "dogs" is found by the second but not by the first.
  const Ev profile{.kind = 0, .content = R"({"name":"Catherine","about":"dogs"})"};
  // Terms match whole tokens, so "cat" doesn't find "cats". With autocomplete they match the start
  // of a token in the names text, and excluded words do the same: "ca -cat" refuses Catherine
  // because "cat" is a prefix too. An excluded group refuses a record only when each of its tokens
  // is present, so "-spam_eggs" lets "spam only" through.
  run_matches({
      {"both terms, any order", Ev{.content = "dog and cat, cat again"}, R"({"search":"cat dog"})", true},
      {"one term missing", Ev{.content = "dog only"}, R"({"search":"cat dog"})", false},
      {"whole tokens", Ev{.content = "cats"}, R"({"search":"cat"})", false},
      {"case folds", Ev{.content = "CAT"}, R"({"search":"Cat"})", true},
      {"case folds in long texts, A and Z too", Ev{.content = "[ZEBRAS@ZZZZZZZZ `AAAAAAAA{ About]"},
       R"({"search":"aaaaaaaa zebras about zzzzzzzz"})", true},
      {"accents fold in a text that isn't ASCII", Ev{.content = "Café CRÈME"}, R"({"search":"creme cafe"})", true},
      {"a term escaped in a JSON object's field", Ev{.content = R"({"name":"\u0063at"})"}, R"({"search":"cat"})",
       true},
      {"a profile's content that isn't JSON isn't searched", Ev{.kind = 0, .content = "cat"},
       R"({"kinds":[0],"search":"cat autocomplete:false"})", false},
      {"no term across the content and a tag", Ev{.tags = {{"title", "t"}}, .content = "ca"}, R"({"search":"cat"})",
       false},
      {"from a tag", Ev{.tags = {{"title", "Cat stories"}}}, R"({"search":"stories"})", true},
      {"autocomplete prefix", profile, R"({"kinds":[0],"search":"ca"})", true},
      {"autocomplete whole word", profile, R"({"kinds":[0],"search":"catherine"})", true},
      {"autocomplete reads names only", profile, R"({"kinds":[0],"search":"dogs"})", false},
      {"autocomplete, not a prefix", profile, R"({"kinds":[0],"search":"at"})", false},
      {"autocomplete excluded", profile, R"({"kinds":[0],"search":"ca -cat"})", false},
      {"autocomplete excluded absent", profile, R"({"kinds":[0],"search":"ca -dog"})", true},
      {"text search of a profile", profile, R"({"kinds":[0],"search":"dogs autocomplete:false"})", true},
      {"autocomplete without names", Ev{.content = "ca"}, R"({"search":"ca autocomplete:true"})", false},
      {"excluded group all present", Ev{.content = "spam and eggs"}, R"({"search":"-spam_eggs"})", false},
      {"excluded group part present", Ev{.content = "spam only"}, R"({"search":"-spam_eggs"})", true},
      {"excluded with terms", Ev{.content = "cat spam"}, R"({"search":"cat -spam"})", false},
      {"term and excluded, token present", Ev{.content = "cats"}, R"({"search":"cats -cats"})", false},
      {"term and excluded, token absent", Ev{.content = "dogs"}, R"({"search":"cats -cats"})", false},
      {"excluded after the terms were seen", Ev{.content = "cat dog spam"}, R"({"search":"cat -spam"})", false},
      {"only conditions", Ev{.content = "anything"}, R"({"search":"-tag:x"})", true},
      {"only a sort", Ev{.content = ""}, R"({"search":"sort:hot"})", true},
  });
}

TEST(FilterMatch, SearchFunctionsWithoutWordsPass) {
  // The record is a note without a JSON object or a name tag, so its names text is empty. With no
  // terms and no excluded groups that still passes, but any term fails.
  Rec rec(Ev{.content = "words"});
  EXPECT_TRUE(Search::matches_text({}, {}, rec.view()));
  EXPECT_TRUE(Search::matches_names({}, {}, rec.view()));
  EXPECT_FALSE(Search::matches_names({"w"}, {}, rec.view()));
  EXPECT_TRUE(Search::matches_text({"words"}, {}, rec.view()));
}

TEST(FilterMatch, MatchesRecordIgnoresSearchWords) {
  Rec rec(Ev{.content = "dogs"});
  Filter f = parsed(R"({"search":"cats"})");
  // matches_record answers for the fields, tags and conditions and leaves the words out, so the
  // two calls differ on the same filter. A caller that uses it has to check the words by other
  // means.
  EXPECT_TRUE(f.matches_record(rec.view()));
  EXPECT_FALSE(f.matches(rec.view()));
}

struct VanishCase {
  std::string what;
  Ev ev;
  bool covered;
};

TEST(VanishCovers, AuthorityOfADeletion) {
  const std::string upper = std::string(63, 'b') + "B";
  // The pubkey asked about is kPkB, while the records without a pubkey of their own belong to
  // kPkA. Its own records are covered except kinds 5 and 62. From others only a gift wrap, kind
  // 1059, is covered, and only if one of its p tags, not necessarily the first, names the pubkey
  // in lowercase hex.
  const std::vector<VanishCase> cases = {
      {"own note", Ev{.kind = 1, .pubkey = kPkB}, true},
      {"own deletion", Ev{.kind = 5, .pubkey = kPkB}, false},
      {"own vanish request", Ev{.kind = 62, .pubkey = kPkB}, false},
      {"another's note", Ev{.kind = 1}, false},
      {"gift wrap to the pubkey", Ev{.kind = 1059, .tags = {{"e", kPkB}, {"p", kHexX}, {"p", kPkB}}}, true},
      {"gift wrap to another", Ev{.kind = 1059, .tags = {{"p", kHexX}}}, false},
      {"gift wrap naming the pubkey elsewhere", Ev{.kind = 1059, .tags = {{"e", kPkB}, {"P", kPkB}}}, false},
      {"gift wrap, valueless p", Ev{.kind = 1059, .tags = {{"p"}}}, false},
      {"gift wrap, p as text", Ev{.kind = 1059, .tags = {{"p", upper}}}, false},
      {"direct message to the pubkey", Ev{.kind = 4, .tags = {{"p", kPkB}}}, false},
  };
  std::array<uint8_t, 32> pk;
  // The raw form of kPkB: 64 times the digit b is 32 bytes of 0xbb.
  pk.fill(0xbb);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Record::vanish_covers(pk.data(), Rec(c.ev).view()), c.covered);
  }
}

// ---- matching agrees with the tags index ----

class Gen {
 public:
  // The whole sequence follows from the seed, so a failing run can be repeated exactly as long as
  // the order of the calls stays the same.
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // Gives 0 to n - 1. n must be at least 1, since 0 - 1 wraps round to the largest size_t.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool coin() { return below(2) == 0; }
  std::string hex(size_t n, bool upper_one = false) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += digits[below(16)];
    // Puts one letter from A to F at a random place. The length stays right, but the string no
    // longer has the lowercase form that gets compacted, and must be handled as text.
    if (upper_one) s[below(n)] = 'A' + static_cast<char>(below(6));
    return s;
  }
  std::string word(size_t len) {
    std::string s;
    // Three letters only, so short words repeat often: there are 3 + 9 + 27 = 39 words of one to
    // three letters. Repeats are what makes random probes hit.
    for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + below(3));
    return s;
  }
  std::string name() {
    // Mixes names that a filter may ask for with names it may not, such as "1", "é", "title" and
    // "xx". The repeated use of a dozen names makes tags share a name often.
    static const std::vector<std::string> names = {"p", "e", "t", "T", "a", "d", "1", "é", "proxy", "client",
                                                   "content-warning", "title", "xx"};
    if (below(30) == 0) return hex(64);  // stored compacted, never indexed
    return names[below(names.size())];
  }
  std::string value() {
    // Eight of the twelve outcomes aim at the edges of the value forms, and the other four give
    // short words.
    switch (below(12)) {
      case 0: return hex(64);
      case 1: return hex(64, true);
      // Gives 63 or 65 digits, one too few or one too many for the 64-digit form.
      case 2: return hex(63 + 2 * below(2));
      // Kinds run up to 69999, so some lie above 65535 and don't fit 16 bits, though the text
      // looks like an address.
      case 3: return std::to_string(below(3) == 0 ? 30023 : below(70000)) + ":" + hex(64) + ":" + word(below(4));
      // d parts of 219 to 222 bytes, on both sides of the 220 that still fit in a key.
      case 4: return "30023:" + hex(64) + ":" + std::string(219 + below(4), 'd');
      // Texts of 252 to 256 bytes, on both sides of the 254 that fit with the form byte.
      case 5: return std::string(252 + below(5), 'v');
      case 6: return "";
      // A kind with a leading zero, such as "07:". Written back from a number it would lose the
      // zero, so it tests that the text and the key form stay in step.
      case 7: return "0" + std::to_string(below(10)) + ":" + hex(64) + ":";
      default: return word(1 + below(3));
    }
  }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// The reference answer: is there an index key for this name, value and kind? It does the lookup
// without touching the matcher, so the two can be held against each other. The keys must be
// sorted, as the binary search relies on it.
bool has_key(const std::vector<std::string>& keys, const std::string& name, const std::string& text, uint16_t kind) {
  std::string form = TagValue::key_from_text(text);
  // A filter drops such a value, and a record has no key for it, so false is the right answer on
  // both sides.
  if (form.size() > 255) return false;  // no index key holds it
  return std::binary_search(keys.begin(), keys.end(), tags_key(name, form, kind));
}

// The result is left for the caller to check, because a random name may be one that no filter can
// ask for. Two conditions with the same name don't combine: they are a repeated key, and the later
// one replaces the earlier.
Result<Filter> filter_of(const std::vector<std::pair<std::string, std::string>>& conds) {
  std::vector<json::Member> members;
  for (const auto& [name, value] : conds)
    members.push_back({"#" + name, json::Value::array({json::Value::string(value)})});
  return Filter::parse(json::Value::object(std::move(members)), kIndexed, kNoCap);
}

TEST(FilterMatch, AgreesWithTheTagsIndex) {
  const uint64_t seed = test::test_seed();
  // Attached to each failure, since the random data can't be rebuilt without the seed.
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  Gen g(seed);
  size_t matched = 0, checked = 0;
  for (int round = 0; round < 400; ++round) {
    Ev ev;
    // Kind 7 appears twice, so about two rounds in five test reactions, whose p tags follow a rule
    // of their own.
    const uint16_t kinds[] = {1, 7, 7, 30023, 1059};
    ev.kind = kinds[g.below(5)];
    const size_t n = g.below(8);
    for (size_t i = 0; i < n; ++i) {
      // Half of a reaction's tags are forced to be p tags, which makes several p tags in one
      // record common. Only then do the last one and the earlier ones give different answers.
      std::vector<std::string> tag{ev.kind == 7 && g.coin() ? "p" : g.name()};
      // One tag in six gets no value here. The next line may still add one, which then becomes the
      // tag's first value; otherwise it is a second value, which must not be searchable.
      if (g.below(6) != 0) tag.push_back(g.value());
      if (g.below(4) == 0) tag.push_back(g.value());
      ev.tags.push_back(std::move(tag));
    }
    Rec rec(ev);
    const RecordView view = rec.view();
    // Computed once per record; each expected answer below is read from these keys.
    const auto keys = Record::tag_keys(kIndexed, view);

    std::vector<std::pair<std::string, std::string>> probes;
    for (const auto& tag : ev.tags)
      if (tag.size() >= 2) probes.emplace_back(tag[0], tag[1]);
    // Probes unrelated to the record, mostly expected to miss. They also guarantee that the list
    // is not empty, which the random picks from it below depend on.
    for (int i = 0; i < 6; ++i) probes.emplace_back(g.name(), g.value());
    // A p probe for each p value, so reactions' earlier p tags are tried too.
    for (const auto& tag : ev.tags)
      if (tag.size() >= 2 && tag[0] == "p") probes.emplace_back("p", tag[1]);

    for (const auto& [name, value] : probes) {
      auto f = filter_of({{name, value}});
      if (!f) continue;  // a name no filter may ask for
      ++checked;
      // Present in the index must mean matched by the filter, and absent must mean refused. A
      // difference in either direction would make an indexed lookup and a direct match disagree on
      // the same filter.
      const bool expected = has_key(keys, name, value, ev.kind);
      // A bool adds 0 or 1, so this counts the expected matches for the check at the end.
      matched += expected;
      ASSERT_EQ(f->matches_record(view), expected)
          << "kind " << ev.kind << " #" << name << " " << value << "\n" << f->debug();
    }
    // A condition's values are alternatives: it holds when any of their keys is there.
    for (const auto& [name, value] : probes) {
      std::vector<json::Value> values{json::Value::string(value)};
      bool expected = has_key(keys, name, value, ev.kind);
      for (int i = 0; i < 3; ++i) {
        // The first extra value comes from another probe, so it has a fair chance to hit, and the
        // other two are new. The conditional yields a temporary string in either case, and binding
        // it to a const reference keeps it alive for the rest of the loop body.
        const auto& other = i == 0 ? probes[g.below(probes.size())].second : g.value();
        values.push_back(json::Value::string(other));
        expected = expected || has_key(keys, name, other, ev.kind);
      }
      std::vector<json::Member> members;
      members.push_back({"#" + name, json::Value::array(std::move(values))});
      auto f = Filter::parse(json::Value::object(std::move(members)), kIndexed, kNoCap);
      // Skips names that a filter may not ask for, as in the loop above.
      if (!f) continue;
      ASSERT_EQ(f->matches_record(view), expected) << "kind " << ev.kind << "\n" << f->debug();
    }
    // Two conditions hold exactly when both keys are there.
    if (probes.size() >= 2) {
      const auto& a = probes[g.below(probes.size())];
      const auto& b = probes[g.below(probes.size())];
      auto f = filter_of({a, b});
      // With equal names the second condition would replace the first, and "both keys are there"
      // would be the wrong expectation. The picks may also be the same probe, which this rules out
      // as well.
      if (f && a.first != b.first) {
        const bool expected = has_key(keys, a.first, a.second, ev.kind) && has_key(keys, b.first, b.second, ev.kind);
        ASSERT_EQ(f->matches_record(view), expected) << "#" << a.first << " " << a.second << " #" << b.first << " "
                                                     << b.second;
      }
    }
  }
  // The generator must reach both answers often enough to mean something.
  EXPECT_GT(matched, checked / 10);
  // Guards the other side: if each probe matched, a matcher that always says yes would pass the
  // single-condition checks.
  EXPECT_LT(matched, checked);
}

}  // namespace
}  // namespace kavro
