// The analysis word as it lands in a record: what analyze_record stores for each
// kind of event and text with a detector whose answers the test sets, the prose
// test, the reaction classes, and CLD2 as linked.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/language.h"
#include "event/event.h"
#include "record/record.h"

namespace kavro {
namespace {

using namespace std::string_literals;

// A detector that gives one set answer and keeps every text it was asked about.
class FakeDetector final : public LanguageDetector {
 public:
  explicit FakeDetector(std::optional<LanguageGuess> answer) : answer_(answer) {}
  std::optional<LanguageGuess> detect(std::string_view text) const override {
    // Records the question before answering, so a test can tell whether the detector was asked,
    // and with what text, even when the set answer is nullopt.
    asked.emplace_back(text);
    return answer_;
  }
  // Mutable because detect is const. Each text is copied, as a string_view may not outlive the
  // call. Nothing guards the vector, so one FakeDetector must stay on one thread.
  mutable std::vector<std::string> asked;

 private:
  std::optional<LanguageGuess> answer_;
};

// An event as intake hands it over; analysis reads no signature.
Event event_of(uint16_t kind, std::string content, TagList tags = {}) {
  // The digits are lower-case hex, 64 of them for 32 bytes and 128 for 64. check compares the
  // event with the one decoded from its record, so these fields have to come through encoding
  // unchanged. All events share one id.
  Event e;
  e.id = std::string(64, 'a');
  e.pubkey = std::string(64, 'b');
  e.sig = std::string(128, 'c');
  e.created_at = 1700000000;
  e.kind = kind;
  e.tags = std::move(tags);
  e.content = std::move(content);
  return e;
}

// What a record holds of the analysis, read back through its header.
struct Stored {
  bool flag = false;              // record flag bit 2
  // The s suffix keeps both zero bytes; built from the plain literal, the string would end at the
  // first zero and be empty.
  std::string language{"\0\0"s};  // the two language bytes
  uint8_t sentiment = 0;          // the stored byte: class plus one, 0 for none
  bool operator==(const Stored&) const = default;
};

// gtest prints failed comparisons with this. Zero bytes are written out as \0 to be visible, and
// the sentiment is widened to int because a uint8_t would print as a character.
std::ostream& operator<<(std::ostream& os, const Stored& s) {
  os << "{flag " << s.flag << ", language ";
  for (char c : s.language) os << (c ? std::string(1, c) : "\\0");
  return os << ", sentiment byte " << int{s.sentiment} << "}";
}

Stored stored_in(const Bytes& record) {
  const std::optional<RecordView> view = Record::decode_header(record);
  if (!view) {
    // ADD_FAILURE records the failure without leaving the function. The value returned equals
    // kNothing, so a case that wants nothing passes its comparison, but the test fails all the
    // same.
    ADD_FAILURE() << "the record doesn't decode";
    return {};
  }
  // The view holds the class itself or none, so one is added to get back to the stored byte: class
  // 1 gives 2, which is kNegative, and no class gives 0.
  return {(view->flags & 0x04) != 0, std::string(view->language.begin(), view->language.end()),
          static_cast<uint8_t>(view->sentiment ? *view->sentiment + 1 : 0)};
}

const Stored kNothing{};
Stored english(uint8_t sentiment_byte) { return {true, "en", sentiment_byte}; }
// The flag is set with zero language bytes: there is an analysis, with a class, but the language
// wasn't reliable enough to name.
Stored language_unknown(uint8_t sentiment_byte) { return {true, "\0\0"s, sentiment_byte}; }
// The same value as language_unknown; the separate name marks cases where no language is looked
// for at all.
Stored reaction(uint8_t sentiment_byte) { return {true, "\0\0"s, sentiment_byte}; }

constexpr uint8_t kPositive = 1, kNegative = 2, kNeutral = 3;  // stored bytes
// NaN compares false with every number, so a limit written as "reject when below 0.1" would let it
// through. The cases with it hold the limit to the form that refuses it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::string kGoodNote = "What a good and lovely day it is today";
const std::string kHateNote = "I hate this awful and horrible weather";
const std::string kPlainNote = "The train leaves the station at nine";

// n counts repetitions and out grows in bytes, so tests with non-ASCII text must work out
// characters and bytes separately. Zero gives an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Case {
  std::string name;
  uint16_t kind;
  std::string content;
  std::optional<LanguageGuess> answer;  // the detector's
  Stored want;
  // Tells a text turned away before detection from one the detector had no usable answer for; both
  // store kNothing.
  bool asks_detector;
  // Last and with a default, so that rows without tags can leave it out.
  TagList tags = {};
};

// Runs one row: analyses the event with a detector set to the row's answer, then compares the
// stored analysis, whether the detector was asked, and the event decoded from the record.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const Event event = event_of(c.kind, c.content, c.tags);
  FakeDetector detector(c.answer);
  const Bytes record = analyze_record(event, detector);
  EXPECT_EQ(stored_in(record), c.want);
  EXPECT_EQ(!detector.asked.empty(), c.asks_detector);
  // However the text was put together from content and tags, the detector gets it in one call or
  // not at all.
  EXPECT_LE(detector.asked.size(), 1u);
  // The rest of the record is the event's, analysis or not.
  const std::optional<RecordView> view = Record::decode_header(record);
  // Needed before view is dereferenced. A failure here returns from check only, so the caller's
  // loop goes on with the next row.
  ASSERT_TRUE(view);
  EXPECT_EQ(Record::to_event(*view), event);
  // Stronger than comparing with kNothing: without the flag the whole record must match, byte for
  // byte, one encoded with no analysis, so nothing can be left behind elsewhere in it.
  if (!c.want.flag) {
    EXPECT_EQ(record, Record::encode(event, kNoAnalysis));
  }
}

const LanguageGuess kEnglish50{Language::English, 0.5};

// The confidence limit is 0.1, itself included. Below it English and the others part ways: English
// loses its language bytes but keeps its class, while French, which has no class to keep, stores
// nothing and leaves the flag clear.
TEST(AnalyzeRecord, StoresTheLanguageWhenReliableAndTheSentimentOnlyForEnglish) {
  const Case cases[] = {
      {"English at 0.5", 1, kGoodNote, kEnglish50, english(kPositive), true},
      {"English, negative", 1, kHateNote, kEnglish50, english(kNegative), true},
      {"English, neutral", 1, kPlainNote, kEnglish50, english(kNeutral), true},
      {"English at exactly 0.1 is reliable", 1, kGoodNote, LanguageGuess{Language::English, 0.1}, english(kPositive),
       true},
      {"English at 0.05: no language, still its class", 1, kGoodNote, LanguageGuess{Language::English, 0.05},
       language_unknown(kPositive), true},
      {"English with a NaN confidence: unreliable", 1, kHateNote, LanguageGuess{Language::English, kNaN},
       language_unknown(kNegative), true},
      {"French at 0.5: the language, no class", 1, "Une bonne et belle journée aujourd'hui",
       LanguageGuess{Language::French, 0.5}, {true, "fr", 0}, true},
      {"French at 0.05 stores nothing", 1, "Une bonne et belle journée aujourd'hui",
       LanguageGuess{Language::French, 0.05}, kNothing, true},
      {"French with a NaN confidence stores nothing", 1, "Une bonne et belle journée aujourd'hui",
       LanguageGuess{Language::French, kNaN}, kNothing, true},
      {"Welsh, the last code", 1, "Bore da i chi gyd heddiw", LanguageGuess{Language::Welsh, 0.9}, {true, "cy", 0},
       true},
      {"no answer from the detector", 1, kGoodNote, std::nullopt, kNothing, true},
      {"a language outside the seventy is no answer", 1, kGoodNote, LanguageGuess{static_cast<Language>(70), 0.9},
       kNothing, true},
      {"the analysis comes after an expiration", 1, kGoodNote, kEnglish50, english(kPositive), true,
       {{"expiration", "1800000000"}}},
      {"profile fields are the text", 0, R"({"name":"alice","about":"I hate this awful and horrible weather"})",
       kEnglish50, english(kNegative), true},
      {"a title tag is text too", 1, "", kEnglish50, english(kPositive), true, {{"title", kGoodNote}}},
  };
  for (const Case& c : cases) check(c);
}

// The lower limit is 10 characters, not bytes: the nine-character Japanese row is already 27 bytes
// long and is refused, the ten-character one is taken. The link, hashtag and one-letter rows are
// long enough and fail on the prose test instead. What is refused never reaches the detector.
TEST(AnalyzeRecord, ShortTextsAndTextsThatAreNotProseGetNoAnalysis) {
  const Case cases[] = {
      {"9 characters", 1, "こんにちは世界です", kEnglish50, kNothing, false},
      {"10 characters", 1, "こんにちは世界ですね", kEnglish50, english(kNeutral), true},
      {"a link", 1, "https://example.com/some/long/path/to/a/page?with=query&and=more", kEnglish50, kNothing, false},
      {"hashtags and numbers", 1, "#1 #2 #3 #4 #5", kEnglish50, kNothing, false},
      {"one-letter words", 1, "a b c d e f g", kEnglish50, kNothing, false},
      {"two-letter words", 1, "ok ok ok ok", kEnglish50, english(kPositive), true},
      {"empty", 1, "", kEnglish50, kNothing, false},
  };
  for (const Case& c : cases) check(c);
}

TEST(AnalyzeRecord, LongTextsAreDetectedAndScoredOnTheirFirst1024Characters) {
  // 10 characters, 11 bytes: the cut falls inside no character.
  const std::string spanish = repeat("día bueno ", 300);
  FakeDetector detector(LanguageGuess{Language::Spanish, 0.9});
  // The parentheses around Stored{...} are needed: the preprocessor doesn't see braces as grouping
  // and would split the macro's arguments at the commas.
  EXPECT_EQ(stored_in(analyze_record(event_of(1, spanish), detector)), (Stored{true, "es", 0}));
  ASSERT_EQ(detector.asked.size(), 1u);
  // 1024 characters are 102 whole repeats (1020 characters, 1122 bytes) and the four characters
  // "día ", which take 5 bytes: 1127 bytes in all. A cut counted in bytes would come out shorter.
  EXPECT_EQ(detector.asked[0], spanish.substr(0, 102 * 11 + 5));  // 1024 characters
  EXPECT_EQ(detector.asked[0].size(), 1127u);

  // Positive within the cut, negative as a whole.
  const std::string text = repeat("good day ", 114) + repeat("I hate this awful horrible thing ", 60);
  ASSERT_EQ(sentiment_class(text), SentimentClass::Negative);
  ASSERT_EQ(sentiment_class(text.substr(0, 1024)), SentimentClass::Positive);
  FakeDetector english_detector(kEnglish50);
  EXPECT_EQ(stored_in(analyze_record(event_of(1, text), english_detector)), english(kPositive));
  ASSERT_EQ(english_detector.asked.size(), 1u);
  EXPECT_EQ(english_detector.asked[0], text.substr(0, 1024));
}

// Every row sets the detector to answer English and expects it not to be asked, so the language
// bytes stay zero. Empty content, white space and "+" count as positive and "-" as negative. A
// shortcode between two colons stores nothing, but "::" and ":a:b:" don't qualify and come out
// neutral.
TEST(AnalyzeRecord, ReactionsStoreAClassAndNeverALanguage) {
  const Case cases[] = {
      {"empty", 7, "", kEnglish50, reaction(kPositive), false},
      {"white space only", 7, " \t\u3000\u00a0 ", kEnglish50, reaction(kPositive), false},
      {"plus with spaces around it", 7, "  +\n", kEnglish50, reaction(kPositive), false},
      {"minus", 7, "-", kEnglish50, reaction(kNegative), false},
      {"minus within wide white space", 7, "\u3000-\u2029\u00a0", kEnglish50, reaction(kNegative), false},
      {"custom emoji", 7, ":custom_emoji:", kEnglish50, kNothing, false},
      {"custom emoji with a hyphen and a digit", 7, ":party-parrot2:", kEnglish50, kNothing, false},
      {"custom emoji with other letters and numbers", 7, " :ÿé_Ⅻ½٣: ", kEnglish50, kNothing, false},
      {"two colons are no shortcode", 7, "::", kEnglish50, reaction(kNeutral), false},
      {"a colon inside is no shortcode", 7, ":a:b:", kEnglish50, reaction(kNeutral), false},
      {"thumbs up, skin tone", 7, "\U0001F44D\U0001F3FD", kEnglish50, reaction(kPositive), false},
      {"red heart with U+FE0F", 7, "\u2764\uFE0F", kEnglish50, reaction(kPositive), false},
      {"heart on fire, joiner kept", 7, "\u2764\uFE0F\u200D\U0001F525", kEnglish50, reaction(kPositive), false},
      {"man shrugging", 7, "\U0001F937\u200D\u2642\uFE0F", kEnglish50, reaction(kNeutral), false},
      {"man shrugging, skin tone", 7, "\U0001F937\U0001F3FB\u200D\u2642\uFE0F", kEnglish50, reaction(kNeutral),
       false},
      // The scorer alone would call it positive.
      {"broken heart", 7, "\U0001F494", kEnglish50, reaction(kNegative), false},
      {"the last neutral entry", 7, "\U0001F43E", kEnglish50, reaction(kNeutral), false},
      {"words go to the scorer", 7, "I hate this", kEnglish50, reaction(kNegative), false},
      {"two emoji go to the scorer", 7, "\U0001F642\U0001F642", kEnglish50, reaction(kPositive), false},
      {"binary content", 7, "abcd", kEnglish50, kNothing, false},
  };
  for (const Case& c : cases) check(c);
}

TEST(AnalyzeRecord, ListedKindsAndBinaryOrEncryptedContentAreNeverAnalysed) {
  // The shape of NIP-04 content: base64, then "?iv=" and more base64.
  const std::string nip04 = "bm90IGEgc2VjcmV0IG5vdGU=?iv=AAECAwQFBgcICQoLDA0ODw==";
  std::vector<Case> cases;
  for (uint16_t kind : {3, 4, 6, 13, 16, 1059, 9735, 21059, 31234, 31924, 39089, 39092, 10000, 10002, 10102, 30000,
                        30023, 30030})
    cases.push_back({"kind " + std::to_string(kind), kind, kGoodNote, kEnglish50, kNothing, false});
  // Several of these sit right beside a listed kind: 9999 and 10103 around 10000 to 10102, 29999
  // and 30031 around 30000 to 30030, and 39093 after 39092. An end moved by one in either
  // direction fails one of the two loops.
  for (uint16_t kind : {1, 2, 5, 9999, 10103, 20000, 29999, 30031, 39093})
    cases.push_back({"kind " + std::to_string(kind), kind, kGoodNote, kEnglish50, english(kPositive), true});
  // The title alone would be analysed as positive English, as a title row in the first test shows.
  // Storing nothing therefore means that such content rules out the whole event, tags included.
  cases.push_back({"binary content", 1, "aGVsbG8gd29ybGQsIGhvdyBhcmUgeW91IHRvZGF5Pw==", kEnglish50, kNothing, false,
                   {{"title", kGoodNote}}});
  cases.push_back({"NIP-04 ciphertext", 1, nip04, kEnglish50, kNothing, false, {{"title", kGoodNote}}});
  cases.push_back({"NIP-04 ciphertext in a reaction", 7, nip04, kEnglish50, kNothing, false});
  for (const Case& c : cases) check(c);
}

TEST(AnalyzeRecord, InvalidUtf8IsSafe) {
  // An event from JSON is always UTF-8; one built otherwise still gets a record.
  const Case cases[] = {
      {"a reaction's invalid content counts as empty", 7, "\xff\xfe", kEnglish50, reaction(kPositive), false},
      {"so does a note's", 1, kGoodNote + " \xc3", kEnglish50, kNothing, false},
  };
  // In the second row \xc3 opens a two-byte character that never ends, and that one byte discards
  // the good text before it too. check also compares the decoded event, so the invalid bytes must
  // come back from the record as they went in.
  for (const Case& c : cases) check(c);
}

// Two rules, either of which is enough. By words, at least three must be word-like and hold half
// the words' characters: in "ok ok ok 12345 1" that is 6 of 12, with 123456 it is 6 of 13. By
// letters, spaces count in the total: "日本語 a" has 3 non-ASCII letters in 5 characters and passes,
// "日本語 ab" has 3 in 6, which isn't more than half.
TEST(LooksLikeProse, WordLikeWordsOrMostlyNonAsciiLetters) {
  const struct {
    std::string text;
    bool prose;
  } cases[] = {
      {"ok ok ok ok", true},
      {"a b c d e f g", false},
      {"#1 #2 #3 #4 #5", false},
      {"https://example.com/some/long/path/to/a/page?with=query&and=more", false},
      {"ok ok", false},
      {"ok ok ok", true},
      // 24 letters are word-like, 25 are not.
      {"ok ok ok abcdefghijklmnopqrstuvwx", true},
      {"ok ok ok abcdefghijklmnopqrstuvwxy", false},
      // Four fifths letters: 4 of 5 is word-like, 3 of 5 is not.
      {"ab1cd ab1cd ab1cd", true},
      {"ab12c ab12c ab12c", false},
      // Word-like words make up at least half of the words' characters.
      {"ok ok ok 12345 1", true},
      {"ok ok ok 123456 1", false},
      {"ok ok ok                               12", true},
      // Unicode White_Space splits words; U+200B is not White_Space.
      {"ok\u3000ok\u00a0ok\u2029ok", true},
      {"ok\u200bok\u200bok\u200bok", false},
      {"día über naïve", true},
      // Without spaces: more than half the characters are non-ASCII letters.
      {"今日はとても良い天気です", true},
      {"我们今天去公园散步吧", true},
      {"日本語 a", true},
      {"日本語 ab", false},
      {"日本 ab", false},
      {"😀😀😀😀😀", false},
      {"", false},
      {"   ", false},
      {"\xff\xfe ok ok ok", true},
      {"\xe6\x97", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_prose(c.text), c.prose) << c.text;
}

TEST(SentimentClass, FollowsTheCompoundScoreWithoutVariationSelectors) {
  EXPECT_EQ(sentiment_class("good"), SentimentClass::Positive);
  EXPECT_EQ(sentiment_class("hate"), SentimentClass::Negative);
  EXPECT_EQ(sentiment_class("table"), SentimentClass::Neutral);
  EXPECT_EQ(sentiment_class(""), SentimentClass::Neutral);
  // The scorer alone takes "good" and U+FE0F as one unknown word.
  EXPECT_EQ(sentiment_class("good\uFE0F"), SentimentClass::Positive);
  // Compared with the same words without selectors rather than with a fixed class, so the check
  // doesn't depend on how the scorer weighs "good" against "hate".
  EXPECT_EQ(sentiment_class("\uFE0Fgood\uFE0F\uFE0F is \uFE0Fhate"), sentiment_class("good is hate"));
}

TEST(ReactionTables, HoldNoVariationSelectorOrSkinToneAndNoEntryTwice) {
  // Shared by the three check_table calls, so an entry that stands in two different tables fails
  // as well as one repeated within a table.
  std::set<std::string_view> seen;
  auto check_table = [&](const auto& table, SentimentClass sentiment) {
    for (std::string_view entry : table) {
      EXPECT_EQ(entry.find("\uFE0F"), std::string_view::npos) << entry;
      // U+1F3FB to U+1F3FF are F0 9F 8F BB to F0 9F 8F BF.
      for (char last = '\xbb'; last != '\xc0'; ++last)
        EXPECT_EQ(entry.find("\xf0\x9f\x8f"s + last), std::string_view::npos) << entry;
      EXPECT_TRUE(seen.insert(entry).second) << entry;
      // Goes through the full classification, so an entry that another rule takes first, with a
      // different result, shows up here.
      EXPECT_EQ(classify_reaction(entry), sentiment) << entry;
    }
  };
  check_table(POSITIVE_REACTIONS, SentimentClass::Positive);
  check_table(NEGATIVE_REACTIONS, SentimentClass::Negative);
  check_table(NEUTRAL_REACTIONS, SentimentClass::Neutral);
}

TEST(LanguageCode, SeventyDistinctPairsOfLowerCaseLetters) {
  std::set<std::string_view> codes;
  for (size_t i = 0; i < kLanguageCount; ++i) {
    const std::string_view code = language_code(static_cast<Language>(i));
    // An assert, because the next check reads code[0] and code[1].
    ASSERT_EQ(code.size(), 2u);
    EXPECT_TRUE(code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z') << code;
    EXPECT_EQ(language_of_code(code), static_cast<Language>(i));
    codes.insert(code);
  }
  // The set drops duplicates, so its size equals the count only when all codes differ.
  EXPECT_EQ(codes.size(), kLanguageCount);
  EXPECT_EQ(language_code(Language::Esperanto), "eo");
  EXPECT_EQ(language_code(Language::Welsh), "cy");
  // The lookup knows the stored codes only: Hebrew is "he" here, and "iw" is a name the CLD2
  // adapter translates. The match is exact, so the trailing space in the next line isn't trimmed.
  EXPECT_EQ(language_of_code("iw"), std::nullopt);
  EXPECT_EQ(language_of_code("en "), std::nullopt);
}

// ---- CLD2 as linked ----

struct Sample {
  // The code as stored, after the adapter's renaming, not the one CLD2 reports. A later test takes
  // entries 0 (eo) and 7 (en) by index, so new samples belong at the end.
  std::string_view code;
  std::string text;
};

// Languages its default tables miss (they read as hr, en and ny), and the codes the
// adapter renames (iw, jw, zh-Hant, nn).
const Sample kSamples[] = {
    {"eo", "La internacia lingvo Esperanto estas planlingvo kreita de Ludoviko Zamenhof por faciligi la "
           "komunikadon inter homoj de diversaj landoj kaj kulturoj."},
    {"la", "Gallia est omnis divisa in partes tres, quarum unam incolunt Belgae, aliam Aquitani, tertiam qui "
           "ipsorum lingua Celtae, nostra Galli appellantur."},
    {"zu", "Abantu bonke bazalwa bekhululekile belingana ngesithunzi nangamalungelo. Banesipho sokucabanga "
           "nesikanembeza futhi kufanele baphathane ngomoya wobunye."},
    {"he", "כל בני האדם נולדו בני חורין ושווים בערכם ובזכויותיהם. כולם חוננו בתבונה ובמצפון, לפיכך חובה עליהם "
           "לנהוג איש ברעהו ברוח של אחווה."},
    {"jv", "Kabeh manungsa kalairake kanthi mardika lan darbe martabat lan hak-hak kang padha. Kabeh pinaringan "
           "akal lan kalbu sarta kaajab pasrawungan siji lan sijine ing jiwa paseduluran."},
    {"zh", "人人生而自由，在尊嚴和權利上一律平等。他們賦有理性和良心，並應以兄弟關係的精神相對待。"},
    {"no", "Alle menneske er fødde til fridom og med same menneskeverd og menneskerettar. Dei har fått fornuft og "
           "samvit og skal leve med kvarandre som brør."},
    {"en", "All human beings are born free and equal in dignity and rights. They are endowed with reason and "
           "conscience and should act towards one another in a spirit of brotherhood."},
};

TEST(Cld2Detector, FindsLanguagesOfTheFullTablesAndRenamesCodesToTheStoredOnes) {
  for (const Sample& s : kSamples) {
    SCOPED_TRACE(s.code);
    const std::optional<LanguageGuess> guess = cld2_detector().detect(s.text);
    ASSERT_TRUE(guess);
    EXPECT_EQ(language_code(guess->language), s.code);
    // 0.1 is the limit for storing a language, so a lower confidence would mean that
    // analyze_record left this one out.
    EXPECT_GE(guess->confidence, 0.1);
    EXPECT_LE(guess->confidence, 1.0);
  }
}

TEST(Cld2Detector, NoAnswerWhenItRanksNoLanguageOrOneOutsideTheSeventy) {
  const std::string texts[] = {
      "ok ok ok ok",        // CLD2 says English, its default, ranking nothing
      "12345 67890 12345",  //
      "",
      // Cherokee is a CLD2 language, not one of the seventy.
      "ᏣᎳᎩ ᎦᏬᏂᎯᏍᏗ ᎠᏓᏅᏖᏗ ᏣᎳᎩ ᎦᏬᏂᎯᏍᏗ ᎠᏓᏅᏖᏗ",
      "\xff\xfe not UTF-8 at all, though most of it reads as English words here",
  };
  // The last text shows that invalid UTF-8 gets no answer whatever the readable rest looks like.
  for (const std::string& t : texts) EXPECT_FALSE(cld2_detector().detect(t).has_value()) << t;
}

TEST(AnalyzeRecord, WithCld2StoresEnglishWithItsClassAndOtherLanguagesAlone) {
  EXPECT_EQ(stored_in(analyze_record(event_of(1, std::string(kSamples[7].text)))), english(kPositive));
  EXPECT_EQ(stored_in(analyze_record(event_of(1, std::string(kSamples[0].text)))), (Stored{true, "eo", 0}));
  // With the fake detector answering English this text is stored as positive. It passes the prose
  // test, but here the detector gives no answer, and without one no class is stored either.
  EXPECT_EQ(stored_in(analyze_record(event_of(1, "ok ok ok ok"))), kNothing);
  EXPECT_EQ(stored_in(analyze_record(event_of(7, "\U0001F494"))), reaction(kNegative));
}

TEST(AnalyzeRecord, ConcurrentCallersGetTheRecordsOfASingleCaller) {
  std::vector<Event> events;
  for (const Sample& s : kSamples) events.push_back(event_of(1, s.text));
  events.push_back(event_of(7, "\U0001F44D\U0001F3FD"));
  events.push_back(event_of(7, "I hate this"));
  std::vector<Bytes> want;
  // The expected records are made on this thread before any other starts.
  for (const Event& e : events) want.push_back(analyze_record(e));

  // Sized before the threads start and never resized, so the references they hold stay valid. Each
  // thread appends to its own vector, which needs no lock.
  std::vector<std::vector<Bytes>> got(8);
  {
    // The jthreads join when this vector is destroyed at the end of the block, so all of them have
    // finished before got is read below.
    std::vector<std::jthread> threads;
    for (auto& out : got)
      threads.emplace_back([&events, &out] {
        for (int round = 0; round < 5; ++round)
          for (const Event& e : events) out.push_back(analyze_record(e));
      });
  }
  for (const auto& out : got) {
    ASSERT_EQ(out.size(), 5 * events.size());
    // Every round appends the events in order, so record i belongs to event i modulo their number:
    // with 10 events, record 23 is event 3 in the third round.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], want[i % events.size()]);
  }
}

}  // namespace
}  // namespace kavro
