/*
 * Computes a small analysis word for an event, holding its sentiment, its language code and
 * whether the language guess is reliable, and encodes it into the event's record. The event is
 * first encoded without analysis, and the word is worked out from that decoded record. Reactions
 * are classed by symbol tables, with text sentiment as a fallback. Other text must be long enough
 * and look like prose before the language detector sees it, and sentiment is scored for English
 * alone.
 */
#include "analysis/analysis.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "analysis/sentiment.h"
#include "base/error.h"
#include "base/text.h"
#include "facets/facets.h"
#include "search/text.h"

namespace kavro {

// Entries in these three tables must be written without skin-tone modifiers and U+FE0F.
// reaction_key removes both before the lookup, so an entry that held one could not match. The
// tables are searched in the order positive, negative, neutral, so an entry added to two of them
// takes the earlier class.
constexpr std::array<std::string_view, 86> POSITIVE_REACTIONS = {
    "\u2764", "\U0001F9E1", "\U0001F49B", "\U0001F49A", "\U0001F499", "\U0001F49C", "\U0001F90D", "\U0001F90E",
    "\U0001F5A4", "\U0001F496", "\U0001F495", "\U0001F497", "\U0001F498", "\U0001F49D", "\U0001F49E",
    "\U0001F49F", "\u2665", "\u2764\u200D\U0001F525", "\U0001F44D", "\U0001F44F", "\U0001F64C", "\U0001F91D",
    "\U0001FAF6", "\U0001F919", "\U0001F44C", "\U0001F918", "\u270A", "\U0001F44A", "\U0001F64F", "\U0001F44B",
    "\U0001F4AA", "\U0001F91E", "\U0001FAE1", "\u270D", "\U0001F600", "\U0001F603", "\U0001F604", "\U0001F601",
    "\U0001F606", "\U0001F60A", "\U0001F642", "\U0001F607", "\U0001F970", "\U0001F60D", "\U0001F929",
    "\U0001F973", "\U0001F60E", "\U0001F917", "\U0001F618", "\U0001F617", "\U0001F619", "\U0001F61A",
    "\U0001F972", "\U0001F60B", "\U0001F60C", "\U0001F924", "\U0001F602", "\U0001F923", "\U0001F63A",
    "\U0001F638", "\U0001F639", "\U0001F63B", "\u2728", "\U0001F31F", "\u2B50", "\U0001F389", "\U0001F38A",
    "\U0001F525", "\U0001F4AF", "\u2705", "\u2611", "\u2714", "\U0001F680", "\U0001FAC2", "\U0001F942",
    "\U0001F37B", "\U0001F31E", "\u2600", "\U0001F3C6", "\U0001F4A5", "\U0001F340", "\U0001F451", "\U0001F985",
    "\U0001F99E", "\u20BF", "\u26A1"
};
constexpr std::array<std::string_view, 28> NEGATIVE_REACTIONS = {
    "\U0001F494", "\U0001F44E", "\U0001F595", "\U0001F622", "\U0001F62D", "\U0001F61E", "\U0001F614",
    "\U0001F61F", "\U0001F620", "\U0001F621", "\U0001F92C", "\U0001F624", "\U0001F629", "\U0001F62B",
    "\U0001F628", "\U0001F630", "\U0001F631", "\U0001F92E", "\U0001F922", "\U0001F480", "\u2620", "\U0001F97A",
    "\U0001F62C", "\U0001F4A9", "\u274C", "\U0001F6AB", "\u26D4", "\U0001F921"
};
constexpr std::array<std::string_view, 35> NEUTRAL_REACTIONS = {
    "\u261D", "\U0001F449", "\U0001F446", "\U0001F90C", "\U0001F914", "\U0001F937", "\U0001F937\u200D\u2642",
    "\U0001F937\u200D\u2640", "\U0001F610", "\U0001F611", "\U0001F62E", "\U0001F62F", "\U0001F632",
    "\U0001F928", "\U0001F9D0", "\U0001F644", "\U0001F60F", "\U0001F61C", "\U0001F608", "\U0001F92F",
    "\U0001F974", "\U0001F605", "\U0001F913", "\U0001F92D", "\U0001FAE0", "\U0001F633", "\U0001F441",
    "\U0001F440", "\U0001F4DC", "\u2615", "\U0001F3AF", "\U0001F36E", "\U0001FAE7", "\U0001F431", "\U0001F43E"
};

namespace {

// The detector and the scorer see at most this many characters of an event's text.
constexpr size_t kTextCut = 1024;
// Counted in code points after the cut; shorter text gets no analysis. Reactions are handled
// before this test.
constexpr size_t kMinTextChars = 10;
constexpr std::string_view kVariationSelector16 = "\uFE0F";

// Indexed by the numeric value of Language, so the order must match that enum. Moving an entry
// changes the code written into new records.
constexpr std::array<std::string_view, kLanguageCount> kLanguageCodes = {
    "eo", "en", "ru", "zh", "es", "pt", "it", "bn", "fr", "de", "uk", "ka", "ar", "hi", "ja", "he", "yi", "pl",
    "am", "jv", "ko", "no", "da", "sv", "fi", "tr", "nl", "hu", "cs", "el", "bg", "be", "mr", "kn", "ro", "sl",
    "hr", "sr", "mk", "lt", "lv", "et", "ta", "vi", "ur", "th", "gu", "uz", "pa", "az", "id", "te", "fa", "ml",
    "or", "my", "ne", "si", "km", "tk", "ak", "zu", "sn", "af", "la", "sk", "ca", "tl", "hy", "cy"};

// The longest table entry, in bytes: a longer key is in no table.
template <size_t N>
constexpr size_t longest(const std::array<std::string_view, N>& table) {
  size_t n = 0;
  for (std::string_view entry : table) n = std::max(n, entry.size());
  return n;
}
// 10 bytes at present: a heart, a joiner and a fire take 3 + 3 + 4. Worked out at compile time, so
// it follows the tables when they change.
constexpr size_t kLongestReaction =
    std::max({longest(POSITIVE_REACTIONS), longest(NEGATIVE_REACTIONS), longest(NEUTRAL_REACTIONS)});

// Kinds that get no analysis whatever their text. Both ranges include their ends.
bool never_analysed(uint16_t kind) {
  switch (kind) {
    case 3: case 4: case 6: case 13: case 16: case 1059: case 9735: case 21059:
    case 31234: case 31924: case 39089: case 39092:
      return true;
    default:
      return (kind >= 10000 && kind <= 10102) || (kind >= 30000 && kind <= 30030);
  }
}

// One code point of the text at `i`, moving past it; an invalid sequence gives a
// negative value and moves past its bytes.
UChar32 next_char(std::string_view text, size_t& i) {
  UChar32 c;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int64_t length = static_cast<int64_t>(text.size());
  int64_t at = static_cast<int64_t>(i);
  // U8_NEXT needs a signed index and must start before the end, so callers check i < text.size()
  // first. It sets c negative for an invalid sequence.
  U8_NEXT(s, at, length, c);
  i = static_cast<size_t>(at);
  return c;
}

bool is_white_space(UChar32 c) {
  // The negative value of an invalid sequence also takes this branch and matches nothing, so it is
  // not white space.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  return c >= 0 && u_isUWhiteSpace(c);
}

bool is_alphabetic(UChar32 c) {
  // Setting bit 0x20 turns A-Z into a-z, so one range covers both cases. '@' becomes 0x60 and '['
  // becomes 0x7B, just outside the range. Negative values fail the comparison.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return c >= 0 && u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool is_alphanumeric(UChar32 c) {
  if (is_alphabetic(c)) return true;
  if (c < 0) return false;
  // Decimal digits, letter numbers such as Ⅻ and other numbers such as ² all count.
  const int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The code point ending at `end`, moving `end` before it; a byte that ends no
// valid sequence gives a negative value and moves back one byte.
UChar32 previous_char(std::string_view text, size_t& end) {
  // Needs end > 0, or this would wrap. It steps back over continuation bytes, at most four bytes
  // in all, to where a sequence could start.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  const UChar32 c = next_char(text, i);
  // The sequence found must finish exactly at end. In "a\x80" the walk back reaches 'a', which
  // decodes to one byte and stops short, so the stray byte is given as invalid by itself.
  if (i == end) {
    end = start;
    return c;
  }
  --end;
  return -1;
}

// Reads only the white space it trims: reactions can be megabytes long.
std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  // begin moves up in the loop's step, which a break skips, so it stays in front of the first
  // character that isn't white space.
  for (size_t i = 0; i < text.size(); begin = i)
    if (!is_white_space(next_char(text, i))) break;
  size_t end = text.size();
  // Stopping at begin keeps previous_char away from position 0. Text that is all white space has
  // begin at its end already and gives an empty view.
  for (size_t i = end; i > begin; end = i)
    if (!is_white_space(previous_char(text, i))) break;
  return text.substr(begin, end - begin);
}

// The text's first `limit` characters; `count` gets how many there are.
std::string_view first_chars(std::string_view text, size_t limit, size_t& count) {
  size_t i = 0;
  count = 0;
  // Counts code points, so the cut can't split a character. The count stops at the limit and so
  // doesn't show whether more text follows. An invalid sequence counts as one.
  while (i < text.size() && count < limit) {
    next_char(text, i);
    ++count;
  }
  return text.substr(0, i);
}

// True for text like ":heart_eyes:": colons at both ends and, between them, letters, numbers, '-'
// or '_'. "::" is too short, and ":+1:" fails on the plus sign.
bool is_shortcode(std::string_view content) {
  if (content.size() < 3 || content.front() != ':' || content.back() != ':') return false;
  const std::string_view inner = content.substr(1, content.size() - 2);
  for (size_t i = 0; i < inner.size();) {
    const UChar32 c = next_char(inner, i);
    if (c != '-' && c != '_' && !is_alphanumeric(c)) return false;
  }
  return true;
}

// The content without skin-tone modifiers and U+FE0F; none once it grows past
// every table entry.
std::optional<std::string> reaction_key(std::string_view content) {
  std::string key;
  for (size_t i = 0; i < content.size();) {
    const size_t at = i;
    const UChar32 c = next_char(content, i);
    if (c == 0xFE0F || (c >= 0x1F3FB && c <= 0x1F3FF)) continue;
    // Tested before the append, so the key stays within the longest entry and a huge reaction is
    // given up early.
    if (key.size() + (i - at) > kLongestReaction) return std::nullopt;
    key.append(content.substr(at, i - at));
  }
  return key;
}

template <size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view key) {
  return std::find(table.begin(), table.end(), key) != table.end();
}

AnalysisWord word_of(SentimentClass sentiment, bool reliable = false, std::string_view code = {}) {
  // Sentiment goes from bit 24 up, the code's two letters in bits 8-15 and 16-23, and reliability
  // in bit 0. A reliable "en" gives 0x6E6501 plus the sentiment: 'e' is 0x65 and 'n' is 0x6E.
  AnalysisWord word = static_cast<AnalysisWord>(sentiment) << 24;
  if (reliable) word |= 1;
  if (code.size() == 2) {
    // The cast to uint8_t keeps a char with its high bit set from spreading into the bits above.
    word |= static_cast<AnalysisWord>(static_cast<uint8_t>(code[0])) << 8;
    word |= static_cast<AnalysisWord>(static_cast<uint8_t>(code[1])) << 16;
  }
  return word;
}

AnalysisWord analysis_word(const RecordView& view, const LanguageDetector& detector) {
  if (view.content_form != ContentForm::Text) return kNoAnalysis;
  const uint16_t kind = view.kind();
  if (never_analysed(kind)) return kNoAnalysis;
  // Reactions use their content alone, with no minimum length, and their word carries no language
  // code.
  if (kind == 7) return word_of(classify_reaction(trim_white_space(Record::content_text(view))));

  std::string text = Record::search_text(view);
  // Tag values are not checked for UTF-8 on this road; the detector reads only valid text.
  if (!is_valid_utf8(text)) text = lossy_utf8(text);
  size_t chars = 0;
  const std::string_view cut = first_chars(text, kTextCut, chars);
  // These tests come before the detector, so short text and text such as bare links or numbers
  // doesn't get a language guess.
  if (chars < kMinTextChars || !looks_like_prose(cut)) return kNoAnalysis;
  const std::optional<LanguageGuess> guess = detector.detect(cut);
  if (!guess) return kNoAnalysis;
  const std::string_view code = language_code(guess->language);
  if (code.empty()) return kNoAnalysis;
  const bool reliable = guess->confidence >= 0.1;  // false for NaN
  // The scorer is run for English alone. Other languages keep their code with a sentiment of None.
  const SentimentClass sentiment = code == "en" ? sentiment_class(cut) : SentimentClass::None;
  return word_of(sentiment, reliable, code);
}

RecordView decoded(const Bytes& record) {
  std::optional<RecordView> view = Record::decode_header(record);
  // The bytes come from the encoder just before, so a failure to decode is a broken invariant and
  // not bad input.
  if (!view) invariant_failed("a record just encoded doesn't decode");
  return *view;
}

}  // namespace

Bytes analyze_record(const Event& event) { return analyze_record(event, cld2_detector()); }

Bytes analyze_record(const Event& event, const LanguageDetector& detector) {
  // Encoded without analysis first, because the analysis reads its text from a record. If there
  // turns out to be none, these bytes are already the result.
  Bytes record = Record::encode(event, kNoAnalysis);
  const AnalysisWord word = analysis_word(decoded(record), detector);
  if (is_no_analysis(word)) return record;
  record = Record::encode(event, word);
  // The view is dropped; the call is here for its check that the final bytes decode.
  decoded(record);
  return record;
}

// Tests run from the most exact to the loosest: the bare signs, shortcodes, the tables, then text
// sentiment. The content is not trimmed here, so " +" is not the plus sign; analysis_word trims
// first.
SentimentClass classify_reaction(std::string_view content) {
  if (content.empty() || content == "+") return SentimentClass::Positive;
  if (content == "-") return SentimentClass::Negative;
  // A shortcode's name is not scored as text, so ":love:" gives None and not a sentiment.
  if (is_shortcode(content)) return SentimentClass::None;
  // No key means the content is longer than any table entry, and it goes straight to text
  // sentiment.
  if (const std::optional<std::string> key = reaction_key(content)) {
    if (in_table(POSITIVE_REACTIONS, *key)) return SentimentClass::Positive;
    if (in_table(NEGATIVE_REACTIONS, *key)) return SentimentClass::Negative;
    if (in_table(NEUTRAL_REACTIONS, *key)) return SentimentClass::Neutral;
  }
  return sentiment_class(content);
}

// Two ways to pass: at least three word-like words that hold half or more of the characters
// outside white space, or non-ASCII letters making up over half of all characters. The second
// serves scripts written without spaces: 12 ideographs in a row are one word, but 24 > 12.
bool looks_like_prose(std::string_view text) {
  uint64_t word_like = 0, word_like_chars = 0, word_chars = 0;
  uint64_t chars = 0, non_ascii_letters = 0;
  uint64_t n = 0, letters = 0;  // of the word being read
  auto end_word = [&] {
    // Word-like means up to 24 characters, two or more letters, and at least 80% letters. "don't"
    // has 4 of 5 and passes with 20 >= 20; "(ok)" has 2 of 4 and fails with 10 < 16.
    if (n > 0 && n <= 24 && letters >= 2 && 5 * letters >= 4 * n) {
      ++word_like;
      word_like_chars += n;
    }
    // Words that fail the test still count here, so long links or hex strings weigh against the
    // text.
    word_chars += n;
    n = letters = 0;
  };
  for (size_t i = 0; i < text.size();) {
    const UChar32 c = next_char(text, i);
    ++chars;
    if (is_white_space(c)) {
      end_word();
      continue;
    }
    ++n;
    if (is_alphabetic(c)) {
      ++letters;
      if (c >= 0x80) ++non_ascii_letters;
    }
  }
  // The last word has no white space after it to close it. If the text ended in white space, n is
  // 0 and this adds nothing.
  end_word();
  if (word_like >= 3 && 2 * word_like_chars >= word_chars) return true;
  return chars > 0 && 2 * non_ascii_letters > chars;
}

SentimentClass sentiment_class(std::string_view text) {
  double compound;
  // The scorer gets the text without U+FE0F. Text that has none is scored directly, without a
  // copy.
  if (text.find(kVariationSelector16) == std::string_view::npos) {
    compound = SentimentAnalyzer::compound_score(text);
  } else {
    std::string plain;
    plain.reserve(text.size());
    for (size_t at = 0;;) {
      const size_t found = text.find(kVariationSelector16, at);
      // When nothing more is found, the length is far past the end and substr cuts it to the rest
      // of the text, so the tail is copied before the loop ends.
      plain.append(text.substr(at, found - at));
      if (found == std::string_view::npos) break;
      at = found + kVariationSelector16.size();
    }
    compound = SentimentAnalyzer::compound_score(plain);
  }
  // Both limits belong to the classes: 0.05 is already Positive and -0.05 Negative, with Neutral
  // strictly between.
  if (compound >= 0.05) return SentimentClass::Positive;
  if (compound <= -0.05) return SentimentClass::Negative;
  return SentimentClass::Neutral;  // NaN too
}

std::string_view language_code(Language language) {
  const auto i = static_cast<size_t>(language);
  // A value outside the table gives an empty code, which analysis_word takes as no analysis.
  return i < kLanguageCodes.size() ? kLanguageCodes[i] : std::string_view{};
}

// The inverse of language_code, by a linear search. The match is exact, so "EN" is not found.
std::optional<Language> language_of_code(std::string_view code) {
  const auto found = std::find(kLanguageCodes.begin(), kLanguageCodes.end(), code);
  if (found == kLanguageCodes.end()) return std::nullopt;
  return static_cast<Language>(found - kLanguageCodes.begin());
}

}  // namespace kavro
