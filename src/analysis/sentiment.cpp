/*
 * Turns a text into one compound sentiment score from -1 to 1, in the manner of VADER. The case
 * tables and the word tables are each parsed from embedded text on first use, then shared
 * read-only for the life of the process, so scoring itself changes no shared state. Scoring runs
 * in a fixed order: emoji become their descriptions, the result is split into lower-cased tokens,
 * each token gets a valence adjusted by its neighbours, "but" shifts the weights, and the sum is
 * emphasised and normalised. Ill-formed bytes travel through the code point steps as lone
 * surrogates and are written back as the same bytes. Table rows that do not parse are skipped
 * without an error.
 */
#include "analysis/sentiment.h"

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include "analysis/sentiment_tables.h"
#include "base/unicode.h"

namespace kavro {

namespace {

// VADER's booster words and special-case phrases, as text the loader parses
// like the two lexicons. A special-case value written without a decimal point
// is of integer kind, which decides where the sum starts compensating.
constexpr std::string_view kBoosterAndSpecialText = R"(# booster TAB word or phrase TAB scalar
booster	absolutely	0.293
booster	amazingly	0.293
booster	awfully	0.293
booster	completely	0.293
booster	considerable	0.293
booster	considerably	0.293
booster	decidedly	0.293
booster	deeply	0.293
booster	effing	0.293
booster	enormous	0.293
booster	enormously	0.293
booster	entirely	0.293
booster	especially	0.293
booster	exceptional	0.293
booster	exceptionally	0.293
booster	extreme	0.293
booster	extremely	0.293
booster	fabulously	0.293
booster	flipping	0.293
booster	flippin	0.293
booster	frackin	0.293
booster	fracking	0.293
booster	fricking	0.293
booster	frickin	0.293
booster	frigging	0.293
booster	friggin	0.293
booster	fully	0.293
booster	fuckin	0.293
booster	fucking	0.293
booster	fuggin	0.293
booster	fugging	0.293
booster	greatly	0.293
booster	hella	0.293
booster	highly	0.293
booster	hugely	0.293
booster	incredible	0.293
booster	incredibly	0.293
booster	intensely	0.293
booster	major	0.293
booster	majorly	0.293
booster	more	0.293
booster	most	0.293
booster	particularly	0.293
booster	purely	0.293
booster	quite	0.293
booster	really	0.293
booster	remarkably	0.293
booster	so	0.293
booster	substantially	0.293
booster	thoroughly	0.293
booster	total	0.293
booster	totally	0.293
booster	tremendous	0.293
booster	tremendously	0.293
booster	uber	0.293
booster	unbelievably	0.293
booster	unusually	0.293
booster	utter	0.293
booster	utterly	0.293
booster	very	0.293
booster	almost	-0.293
booster	barely	-0.293
booster	hardly	-0.293
booster	just enough	-0.293
booster	kind of	-0.293
booster	kinda	-0.293
booster	kindof	-0.293
booster	kind-of	-0.293
booster	less	-0.293
booster	little	-0.293
booster	marginal	-0.293
booster	marginally	-0.293
booster	occasional	-0.293
booster	occasionally	-0.293
booster	partly	-0.293
booster	scarce	-0.293
booster	scarcely	-0.293
booster	slight	-0.293
booster	slightly	-0.293
booster	somewhat	-0.293
booster	sort of	-0.293
booster	sorta	-0.293
booster	sortof	-0.293
booster	sort-of	-0.293
# special TAB phrase TAB value
special	the shit	3
special	the bomb	3
special	bad ass	1.5
special	badass	1.5
special	bus stop	0.0
special	yeah right	-2
special	kiss of death	-1.5
special	to die for	3
special	beating heart	3.5
)";

// The included text has to expand to a string literal, since it is the whole initialiser.
constexpr std::string_view kCaseText =
#include "analysis/case_tables.inc"
    ;

// Compared with lower-cased tokens; a token holding "n't" is a negation too.
constexpr std::array<std::string_view, 59> kNegations = {
    "aint",     "arent",    "cannot",   "cant",     "couldnt",  "darent",   "didnt",    "doesnt",
    "ain't",    "aren't",   "can't",    "couldn't", "daren't",  "didn't",   "doesn't",  "dont",
    "hadnt",    "hasnt",    "havent",   "isnt",     "mightnt",  "mustnt",   "neither",  "don't",
    "hadn't",   "hasn't",   "haven't",  "isn't",    "mightn't", "mustn't",  "neednt",   "needn't",
    "never",    "none",     "nope",     "nor",      "not",      "nothing",  "nowhere",  "oughtnt",
    "shant",    "shouldnt", "uhuh",     "wasnt",    "werent",   "oughtn't", "shan't",   "shouldn't",
    "uh-uh",    "wasn't",   "weren't",  "without",  "wont",     "wouldnt",  "won't",    "wouldn't",
    "rarely",   "seldom",   "despite"};

constexpr double kBoosterAllCaps = 0.733;  // added to an all-caps word's or booster's weight
// A factor, not an addend: it flips the sign and weakens, so a valence of 2.0 becomes -1.48.
constexpr double kNegationScalar = -0.74;

constexpr char32_t kEscapeBase = 0xDC00;  // an ill-formed byte b reads as kEscapeBase + b

// White space: Unicode White_Space plus U+001C to U+001F.
bool is_space(char32_t c) {
  // ASCII is settled by these two lines, so common text does not reach the longer list below.
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// The 32 ASCII punctuation characters.
bool is_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

// One code point of well-formed UTF-8 at s[i], and its length; length 0 when
// the bytes there are ill-formed (or cut short).
struct Decoded {
  char32_t cp;
  size_t size;
};
// `i` must be below s.size(), as the lead byte is read before any length check. The lead's low
// bits start the value and each later byte adds six: E2 82 AC goes 0x2, 0x82, 0x20AC and returns
// size 3.
Decoded decode_one(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = byte(i);
  if (b < 0x80) return {b, 1};
  size_t size;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    size = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    size = 3, cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;  // overlong
    if (b == 0xED) hi = 0x9F;  // surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    size = 4, cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;  // overlong
    if (b == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    // 80 to C1 and F5 to FF cannot start a sequence: they are continuation bytes, leads of
    // overlong forms, or leads past U+10FFFF.
    return {0, 0};
  }
  // Has to come before the loop, which reads up to size - 1 bytes past the lead without a check of
  // its own.
  if (s.size() - i < size) return {0, 0};
  for (size_t k = 1; k < size; ++k) {
    const uint8_t c = byte(i + k);
    // Only the second byte has the narrowed range; the third and fourth take the full 80 to BF.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {0, 0};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, size};
}

// UTF-8, an escaped ill-formed byte written back as that byte.
void append_escaped_utf8(std::string& out, char32_t c) {
  // decode_one refuses encoded surrogates, so a value in U+DC80 to U+DCFF can only have come from
  // an escaped byte when the input was decoded here. Escapes start at 0x80 because a lower byte
  // decodes by itself.
  if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
    out += static_cast<char>(c - kEscapeBase);
  } else {
    append_utf8(out, c);
  }
}

// The line stripped of white space at both ends (UTF-8; ill-formed bytes stay).
std::string_view strip_spaces_utf8(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    const Decoded d = decode_one(s, a);
    if (d.size == 0 || !is_space(d.cp)) break;
    a += d.size;
  }
  size_t b = s.size();
  while (b > a) {
    // Steps back over at most three continuation bytes to reach a possible lead. The decoded size
    // must then span exactly to `b`: for E3 80 80 (U+3000) start ends at b - 3 and the size is 3,
    // so it is removed; stray continuation bytes fail the test and stay.
    size_t start = b - 1;
    while (start > a && b - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    const Decoded d = decode_one(s, start);
    if (d.size != b - start || !is_space(d.cp)) break;
    b = start;
  }
  return s.substr(a, b - a);
}

// Calls f on every line of the text: split at LF, one trailing CR removed.
template <typename F>
void for_each_line(std::string_view text, F f) {
  // The lines passed to `f` are views into the caller's text. A final LF yields no extra empty
  // line, but blank lines in between are passed on, so callers test for them.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
  }
}

// The field at index `n` of a TAB-separated line; false when the line has fewer.
bool field(std::string_view line, size_t n, std::string_view& out) {
  // Drops one field per round: for n = 2, "booster", "very" and "0.293" separated by TABs shrink
  // to "0.293". Fields after the wanted one are ignored.
  for (size_t i = 0; i < n; ++i) {
    const size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return false;
    line.remove_prefix(tab + 1);
  }
  // For the last field find returns npos, and substr then takes the rest of the line.
  out = line.substr(0, line.find('\t'));
  return true;
}

// The whole text must be a number: trailing characters, a leading space or a plus sign make it
// fail. After a failure such as "1.5x", `out` may already be overwritten, so callers must test the
// result before using it.
bool parse_decimal(std::string_view text, double& out) {
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Bare hexadecimal digits only: "0x41" stops at the "x" and is refused. `out` is left untouched on
// failure.
bool parse_hex(std::string_view text, char32_t& out) {
  uint32_t v = 0;
  if (text.empty()) return false;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size() || v > 0x10FFFF) return false;
  out = v;
  return true;
}

// The maps' heterogeneous lookup takes Abseil's own string_view.
absl::string_view key(std::string_view s) { return {s.data(), s.size()}; }

// The set is built on the first call and kept. Since it holds lower-case words, the caller must
// pass a lower-cased token.
bool is_negation(std::string_view w) {
  static const absl::flat_hash_set<std::string> words(kNegations.begin(), kNegations.end());
  return w.find("n't") != std::string_view::npos || words.contains(key(w));
}

// Raised inside the call_once blocks of the two instance() functions, so each reads 0 before the
// tables exist and 1 afterwards.
std::atomic<int> g_case_builds{0};
std::atomic<int> g_sentiment_builds{0};

// The text's code points; each byte of an ill-formed UTF-8 sequence becomes
// kEscapeBase + byte, a lone surrogate that equals no valid input and no key.
std::u32string decode_utf8_escaped(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes, i);
    // Only one byte is consumed, so the byte after a broken lead is decoded afresh: E2 41 gives
    // U+DCE2 and then "A".
    if (d.size == 0) {
      out.push_back(kEscapeBase + static_cast<uint8_t>(bytes[i]));
      ++i;
    } else {
      out.push_back(d.cp);
      i += d.size;
    }
  }
  return out;
}

}  // namespace

std::string_view booster_and_special_text() { return kBoosterAndSpecialText; }
std::string_view case_tables_text() { return kCaseText; }


// The decimal nearest to the exact binary value (ties to even), read back:
// rounding once, where multiplying by 1e4 first would round twice.
double round_to_four_decimals(double x) {
  // Neither conversion's error is checked, so x must print within 64 characters; a compound needs
  // at most seven, as in "-1.0000". A tiny negative such as -0.00001 prints as "-0.0000" and reads
  // back as negative zero.
  char buf[64];
  const auto w = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 4);
  double out = 0.0;
  std::from_chars(buf, w.ptr, out);
  return out;
}

// ---------------------------------------------------------------------------
// Case tables

const CaseTables& CaseTables::instance() {
  // Concurrent first callers wait until one of them has finished building. The object is not
  // deleted, so references to it stay valid even during static destruction at exit.
  static std::once_flag once;
  static const CaseTables* tables = nullptr;  // kept for the life of the process
  std::call_once(once, [] {
    tables = new CaseTables(load_case_tables(kCaseText));
    g_case_builds.fetch_add(1, std::memory_order_relaxed);
  });
  return *tables;
}

int CaseTables::builds() { return g_case_builds.load(std::memory_order_relaxed); }

const std::vector<CodeRange>& CaseTables::ranges(Kind kind) const { return ranges_[static_cast<int>(kind)]; }

// Needs ranges sorted by `first` and without overlap, as load_case_tables leaves them: then only
// the last range starting at or before cp can hold it. With 41-5A and 61-7A, 5B lands on 41-5A and
// fails the test against its end.
bool CaseTables::search(Kind kind, char32_t cp) const {
  const auto& rs = ranges(kind);
  auto it = std::upper_bound(rs.begin(), rs.end(), cp, [](char32_t c, const CodeRange& r) { return c < r.first; });
  return it != rs.begin() && cp <= std::prev(it)->last;
}

// An empty result means the code point has no row and stands for itself. The view points into
// mapped_ and lives as long as the tables.
std::u32string_view CaseTables::search_lower(char32_t cp) const {
  auto it = std::lower_bound(lower_.begin(), lower_.end(), cp, [](const LowerRow& r, char32_t c) { return r.cp < c; });
  if (it == lower_.end() || it->cp != cp) return {};
  return std::u32string_view(mapped_).substr(it->offset, it->size);
}

// Below kDirect one bit per kind answers without a search. The bits were filled in by search()
// itself, so both paths agree.
bool CaseTables::contains(Kind kind, char32_t cp) const {
  if (cp < kDirect) return (direct_[cp].kinds >> static_cast<int>(kind)) & 1;
  return search(kind, cp);
}

// Empty when cp has no row; below kDirect also when it maps to itself. A mapping to several code
// points does not fit in Direct::lower and is fetched by search.
std::u32string_view CaseTables::lower_row(char32_t cp) const {
  if (cp >= kDirect || direct_[cp].several) return search_lower(cp);
  const Direct& d = direct_[cp];
  return d.lower == cp ? std::u32string_view() : std::u32string_view(&d.lower, 1);
}

// Hands `emit` the lower-case code points in order, so one loop serves both the UTF-32 and the
// UTF-8 output. It needs the whole piece at once, because the form of a capital sigma depends on
// its neighbours.
template <typename Emit>
void CaseTables::lower_each(std::u32string_view t, Emit emit) const {
  const auto final_sigma = [&](size_t i) {
    // A sigma is final when the nearest code point before it that is not case-ignorable is cased,
    // and the nearest such one after it is not. In "ΣΑΣ" the first has nothing before it and
    // becomes σ, while the last becomes ς.
    size_t j = i;
    while (j > 0 && contains(Kind::kCaseIgnorable, t[j - 1])) --j;
    if (j == 0 || !contains(Kind::kCased, t[j - 1])) return false;
    for (j = i + 1; j < t.size(); ++j) {
      if (!contains(Kind::kCaseIgnorable, t[j])) return !contains(Kind::kCased, t[j]);
    }
    // Nothing but case-ignorable code points follow, so the sigma ends its word.
    return true;
  };
  for (size_t i = 0; i < t.size(); ++i) {
    const char32_t c = t[i];
    if (c == 0x03A3) {
      emit(final_sigma(i) ? char32_t{0x03C2} : char32_t{0x03C3});
    } else if (c < kDirect && !direct_[c].several) {
      emit(direct_[c].lower);
    } else {
      // Reached for code points from kDirect up and for those with several lower-case code points;
      // the rest were answered from the direct table.
      const std::u32string_view m = search_lower(c);
      if (m.empty()) {
        emit(c);
      } else {
        for (char32_t x : m) emit(x);
      }
    }
  }
}

std::u32string CaseTables::lower(std::u32string_view t) const {
  std::u32string out;
  out.reserve(t.size());
  lower_each(t, [&](char32_t c) { out.push_back(c); });
  return out;
}

void CaseTables::append_lower_utf8(std::u32string_view t, std::string& out) const {
  lower_each(t, [&](char32_t c) { append_escaped_utf8(out, c); });
}

// One code point of the "isupper_false" kind rules the text out, so the loop must go on after the
// first cased one. Text without a cased code point, the empty text included, is not upper-case.
bool CaseTables::is_upper(std::u32string_view t) const {
  bool cased = false;
  for (char32_t c : t) {
    if (contains(Kind::kIsUpperFalse, c)) return false;
    if (!cased && contains(Kind::kIsUpperCased, c)) cased = true;
  }
  return cased;
}

// Works in stages that depend on each other: rows are collected, ranges sorted and joined,
// lower-case rows sorted and packed, and the direct table filled last, because it is computed by
// searching the finished ranges and rows.
CaseTables load_case_tables(std::string_view text) {
  CaseTables t;
  struct Pending {
    char32_t cp;
    std::u32string mapped;
  };
  std::vector<Pending> lower;
  constexpr std::pair<std::string_view, CaseTables::Kind> kKinds[] = {
      {"isupper_false", CaseTables::Kind::kIsUpperFalse},
      {"isupper_cased", CaseTables::Kind::kIsUpperCased},
      {"cased", CaseTables::Kind::kCased},
      {"case_ignorable", CaseTables::Kind::kCaseIgnorable},
  };
  for_each_line(text, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    std::string_view kind, a, b;
    if (!field(line, 0, kind) || !field(line, 1, a) || !field(line, 2, b)) return;
    char32_t first = 0, last = 0;
    if (!parse_hex(a, first)) return;
    if (kind == "lower") {
      std::u32string mapped;
      while (true) {
        const size_t sp = b.find(' ');
        char32_t c = 0;
        // Nothing is stored until the last code is read, so one bad code drops the whole row. A
        // double space counts as bad, since it leaves an empty code.
        if (!parse_hex(b.substr(0, sp), c)) return;
        mapped.push_back(c);
        if (sp == std::string_view::npos) break;
        b.remove_prefix(sp + 1);
      }
      lower.push_back({first, std::move(mapped)});
      return;
    }
    // A reversed range is dropped, because the search relies on first <= last.
    if (!parse_hex(b, last) || last < first) return;
    for (const auto& [name, k] : kKinds) {
      if (kind == name) t.ranges_[static_cast<int>(k)].push_back({first, last});
    }
  });
  for (auto& rs : t.ranges_) {
    std::sort(rs.begin(), rs.end(), [](const CodeRange& x, const CodeRange& y) {
      return x.first != y.first ? x.first < y.first : x.last < y.last;
    });
    // Overlapping rows would hide each other from the binary search: join them.
    std::vector<CodeRange> joined;
    for (const CodeRange& r : rs) {
      // With 10-20, 15-18 and 30-40, the second falls inside the first, and the maximum keeps 20
      // as the end, leaving 10-20 and 30-40. Ranges that merely touch stay separate, which the
      // search handles.
      if (!joined.empty() && r.first <= joined.back().last) {
        joined.back().last = std::max(joined.back().last, r.last);
      } else {
        joined.push_back(r);
      }
    }
    rs = std::move(joined);
  }
  // A repeated code point keeps its last row.
  std::stable_sort(lower.begin(), lower.end(), [](const Pending& x, const Pending& y) { return x.cp < y.cp; });
  for (size_t i = 0; i < lower.size(); ++i) {
    // Equal code points are now neighbours in the order of the text, thanks to the stable sort, so
    // a row is passed over when the next one has the same code point.
    if (i + 1 < lower.size() && lower[i + 1].cp == lower[i].cp) continue;
    // The offset is the length of mapped_ before this row's codes are appended, so the append has
    // to stay after this statement.
    t.lower_.push_back({lower[i].cp, static_cast<uint32_t>(t.mapped_.size()),
                        static_cast<uint32_t>(lower[i].mapped.size())});
    t.mapped_ += lower[i].mapped;
  }
  t.direct_.resize(CaseTables::kDirect);
  for (char32_t cp = 0; cp < CaseTables::kDirect; ++cp) {
    CaseTables::Direct& d = t.direct_[cp];
    // Bit k stands for the Kind whose value is k, the same layout contains() reads.
    for (int k = 0; k < 4; ++k) d.kinds |= static_cast<uint8_t>(t.search(static_cast<CaseTables::Kind>(k), cp) << k);
    const std::u32string_view m = t.search_lower(cp);
    // One slot cannot hold a longer mapping, so this flag sends such code points to search_lower.
    // Without a row, `lower` is the code point itself.
    d.several = m.size() > 1;
    d.lower = m.size() == 1 ? m[0] : cp;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Tokens

SentimentTokens sentiment_tokens(std::string_view text, const CaseTables& cases) {
  // A text of n bytes has at most (n + 1) / 2 tokens: reserved so that the list
  // never moves as it grows (the pages it does not reach are never touched).
  SentimentTokens out;
  out.tokens.reserve((text.size() + 1) / 2);
  // Only a starting size: a lower-case form can take more bytes than its capital, so the text may
  // still move. Tokens hold offsets, which survive that.
  out.text.reserve(text.size());
  const auto next = [&](size_t i) {
    const Decoded d = decode_one(text, i);
    // An ill-formed byte counts as size 1, so the loops below advance on any input. Its escape is
    // neither white space nor punctuation, so it stays inside its token.
    return d.size == 0 ? Decoded{kEscapeBase + static_cast<uint8_t>(text[i]), 1} : d;
  };
  std::u32string piece;
  size_t i = 0;
  while (i < text.size()) {
    Decoded d = next(i);
    if (is_space(d.cp)) {
      i += d.size;
      continue;
    }
    piece.clear();
    // The space that ends a token is decoded but not consumed; the outer loop meets it again and
    // skips it.
    while (i < text.size() && !is_space((d = next(i)).cp)) {
      piece.push_back(d.cp);
      i += d.size;
    }
    const std::u32string_view p = piece;
    // Punctuation comes off both ends only if at least three code points remain. "(good)!" becomes
    // "good", but "ok!" would leave two and is kept whole, so it is looked up as "ok!".
    size_t a = 0, b = p.size();
    while (a < b && is_punct(p[a])) ++a;
    while (b > a && is_punct(p[b - 1])) --b;
    // Stripping an emoticon such as ":)" would leave almost nothing of it.
    const std::u32string_view chosen = b - a >= 3 ? p.substr(a, b - a) : p;
    SentimentToken& token = out.tokens.emplace_back();
    // Tokens lie back to back in one shared text with no separator, so begin and end are the only
    // record of where each one stops.
    token.begin = out.text.size();
    cases.append_lower_utf8(chosen, out.text);
    token.end = out.text.size();
    // Judged on the code points as written, because the stored text is already lower-cased.
    token.all_caps = cases.is_upper(chosen);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Loading

SentimentAnalyzer load_sentiment_tables(std::string_view boosters_and_specials, std::string_view lexicon,
                                        std::string_view emoji_lexicon) {
  // In the three sources alike, a repeated key keeps its last row.
  auto t = std::make_shared<SentimentTables>();
  for_each_line(boosters_and_specials, [&](std::string_view line) {
    if (line.empty() || line[0] == '#') return;
    std::string_view kind, key, value;
    double v = 0;
    if (!field(line, 0, kind) || !field(line, 1, key) || !field(line, 2, value) || !parse_decimal(value, v)) return;
    if (kind == "special") {
      // The kind comes from the spelling, not the value: "3" is integer and "0.0" is real.
      const auto k = value.find('.') == std::string_view::npos ? ValenceKind::kInteger : ValenceKind::kReal;
      t->specials.insert_or_assign(std::string(key), SpecialCase{v, k});
    } else if (kind == "booster") {
      t->boosters.insert_or_assign(std::string(key), v);
    }
  });
  for_each_line(lexicon, [&](std::string_view line) {
    line = strip_spaces_utf8(line);
    std::string_view word, mean;
    double v = 0;
    if (line.empty() || !field(line, 1, mean) || !field(line, 0, word) || !parse_decimal(mean, v)) return;
    // Stored as spelled. Look-ups use lower-cased tokens, so an entry with capitals would not be
    // found.
    t->lexicon.insert_or_assign(std::string(word), v);
  });
  for_each_line(emoji_lexicon, [&](std::string_view line) {
    line = strip_spaces_utf8(line);
    std::string_view emoji, description;
    if (line.empty() || !field(line, 1, description) || !field(line, 0, emoji) || emoji.empty()) return;
    const Decoded d = decode_one(emoji, 0);
    if (d.size == 0 || d.size != emoji.size()) return;  // several code points, or ill-formed
    t->emoji.insert_or_assign(d.cp, decode_utf8_escaped(description));
  });
  // Starts one above the highest code point, so with an empty table score() skips the look-up for
  // all input. Otherwise, text below the smallest emoji avoids the hash table.
  t->least_emoji = U'\U0010FFFF' + 1;
  for (const auto& [cp, description] : t->emoji) t->least_emoji = std::min(t->least_emoji, cp);
  return SentimentAnalyzer(std::move(t));
}

const SentimentAnalyzer& SentimentAnalyzer::instance() {
  static std::once_flag once;
  static const SentimentAnalyzer* analyzer = nullptr;  // kept for the life of the process
  std::call_once(once, [] {
    analyzer = new SentimentAnalyzer(load_sentiment_tables(kBoosterAndSpecialText, embedded::vader_lexicon(),
                                                           embedded::emoji_utf8_lexicon()));
    g_sentiment_builds.fetch_add(1, std::memory_order_relaxed);
  });
  return *analyzer;
}

int SentimentAnalyzer::builds() { return g_sentiment_builds.load(std::memory_order_relaxed); }

// The first call also pays for parsing the tables.
double SentimentAnalyzer::compound_score(std::string_view text) { return instance().score(text); }

// ---------------------------------------------------------------------------
// Scoring

namespace {

// What the rules ask of a token, looked up once, and its valence.
struct Word {
  // `lex` and `boost` point at values inside the analyzer's tables, so null tells a missing word
  // from one whose entry is 0.
  const double* lex = nullptr;    // its lexicon valence, when in lexicon
  const double* boost = nullptr;  // its booster scalar, when a booster
  double v = 0;                   // its valence
  // Tokens that step 4 passes over keep valence 0 and this kind, and so do not switch on
  // compensation in step 7.
  ValenceKind kind = ValenceKind::kInteger;
  bool caps = false;
  bool negation = false;
};

// Negating a zero valence gives -0.0; both zeros have to share one key in step 5.
double fold_zero(double v) { return v == 0 ? 0.0 : v; }


}  // namespace

double SentimentAnalyzer::score(std::string_view bytes) const {
  const SentimentTables& tb = *tables_;
  const CaseTables& cases = CaseTables::instance();

  // 1. Emoji to their descriptions (UTF-8; an ill-formed byte is copied as it is).
  std::string replaced;
  replaced.reserve(bytes.size());
  // True at the start, so an emoji that opens the text gets no space before it.
  bool prev_space = true;
  for (size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes, i);
    const size_t size = d.size == 0 ? 1 : d.size;
    const auto it = d.size == 0 || d.cp < tb.least_emoji ? tb.emoji.end() : tb.emoji.find(d.cp);
    if (it != tb.emoji.end()) {
      // Separates the description from what precedes it, another emoji's description included.
      // Nothing is added after it, so a letter directly following the emoji joins the
      // description's last word.
      if (!prev_space) replaced += ' ';
      for (char32_t c : it->second) append_escaped_utf8(replaced, c);
      prev_space = false;
    } else {
      replaced.append(bytes.substr(i, size));
      prev_space = d.size == 1 && d.cp == U' ';
    }
    i += size;
  }
  // 2, 3. Tokens.
  const std::string_view t = strip_spaces_utf8(replaced);
  size_t marks = 0, questions = 0;  // for step 8
  // Counted on the text before tokens are cut, since stripping removes most of these marks.
  for (char ch : t) {
    marks += ch == '!';
    questions += ch == '?';
  }
  const SentimentTokens tokens = sentiment_tokens(t, cases);
  // `t` is a view into this buffer and must not be read from here on; the tokens own a copy of
  // their text.
  replaced = std::string();  // a long text's largest buffer, no longer needed
  const size_t n = tokens.size();
  // 6. Nothing to score.
  if (n == 0) return 0.0;

  std::vector<Word> words(n);
  size_t caps = 0;
  for (size_t i = 0; i < n; ++i) {
    Word& wd = words[i];
    const absl::string_view k = key(tokens[i]);
    if (auto it = tb.lexicon.find(k); it != tb.lexicon.end()) wd.lex = &it->second;
    if (auto it = tb.boosters.find(k); it != tb.boosters.end()) wd.boost = &it->second;
    wd.caps = tokens.tokens[i].all_caps;
    wd.negation = is_negation(tokens[i]);
    caps += wd.caps;
  }
  // Capitals carry weight only by contrast: "GREAT day" qualifies, "GREAT DAY" does not.
  const bool cap_diff = caps > 0 && caps < n;
  const auto w = [&](size_t k) { return tokens[k]; };

  // The scalar of a booster before a word of valence v.
  const auto booster_scalar = [&](const Word& u, double v) {
    // Turned to the sign of v, so that "very" (0.293) strengthens either way: +0.293 for a
    // positive word, -0.293 for a negative one. In contrasting capitals it gives 1.026 instead.
    if (u.boost == nullptr) return 0.0;
    double b = v < 0 ? -*u.boost : *u.boost;
    if (u.caps && cap_diff) b += v > 0 ? kBoosterAllCaps : -kBoosterAllCaps;
    return b;
  };
  std::string phrase;
  // The view points into `phrase`, which the next call overwrites, so use each result before
  // asking for another.
  const auto joined = [&](size_t p, size_t m) -> std::string_view {
    phrase.clear();
    for (size_t k = p; k < p + m; ++k) {
      if (k > p) phrase += ' ';
      phrase += w(k);
    }
    return phrase;
  };

  // 4. Each token's valence.
  for (size_t i = 0; i < n; ++i) {
    // A booster acts on the words after it and keeps valence 0 itself, even if the lexicon lists
    // it.
    if (words[i].boost != nullptr) continue;
    if (w(i) == "kind" && i + 1 < n && w(i + 1) == "of") continue;
    if (words[i].lex == nullptr) continue;
    const double lex = *words[i].lex;
    double v = lex;
    ValenceKind kind = ValenceKind::kReal;
    // Before a lexicon word, "no" gives up its own valence and acts on that word instead.
    if (w(i) == "no" && i + 1 < n && words[i + 1].lex != nullptr) v = 0.0;
    // Covers "no" one or two tokens back, and three back in the pattern "no X or Y". "no" is not
    // in kNegations, so the steps below do not negate for it a second time.
    if ((i >= 1 && w(i - 1) == "no") || (i >= 2 && w(i - 2) == "no") ||
        (i >= 3 && w(i - 3) == "no" && (w(i - 1) == "or" || w(i - 1) == "nor"))) {
      v = lex * kNegationScalar;
    }
    if (words[i].caps && cap_diff) v += v > 0 ? kBoosterAllCaps : -kBoosterAllCaps;

    for (size_t d = 1; d <= 3; ++d) {
      // A neighbour with a lexicon valence of its own neither boosts nor negates. At d = 3 this
      // also skips the special cases and booster phrases below.
      if (i < d || words[i - d].lex != nullptr) continue;
      // Uses v as the nearer words have left it. For "very not" before a word of 2.0, "not" gives
      // -1.48 first, then "very" at distance two adds -0.293 * 0.95, making -1.75835.
      double s = booster_scalar(words[i - d], v);
      if (d == 2 && s != 0) s *= 0.95;
      if (d == 3 && s != 0) s *= 0.9;
      v = v + s;
      if (d == 1) {
        if (words[i - 1].negation) v *= kNegationScalar;
      } else if (d == 2) {
        // "never so" and "never this" strengthen the word instead of negating it, so they must be
        // tested before the plain negation.
        if (w(i - 2) == "never" && (w(i - 1) == "so" || w(i - 1) == "this")) {
          v *= 1.25;
        } else if (w(i - 2) == "without" && w(i - 1) == "doubt") {
          // "without doubt" does not negate
        } else if (words[i - 2].negation) {
          v *= kNegationScalar;
        }
      } else {
        if ((w(i - 3) == "never" && (w(i - 2) == "so" || w(i - 2) == "this")) ||
            (w(i - 1) == "so" || w(i - 1) == "this")) {
          v *= 1.25;
        } else if (w(i - 3) == "without" && (w(i - 2) == "doubt" || w(i - 1) == "doubt")) {
          // unchanged
        } else if (words[i - 3].negation) {
          v *= kNegationScalar;
        }
        // Special cases around the word, then booster phrases before it.
        const auto special = [&](size_t p, size_t m) {
          // A match replaces v outright, discarding the boosts and negations applied so far. i is
          // at least 3 here, so i - 3 cannot wrap around.
          const auto it = tb.specials.find(key(joined(p, m)));
          if (it == tb.specials.end()) return false;
          v = it->second.value;
          kind = it->second.kind;
          return true;
        };
        (void)(special(i - 1, 2) || special(i - 2, 3) || special(i - 2, 2) || special(i - 3, 3) ||
               special(i - 3, 2));
        // Tried whether or not an earlier phrase matched, so a phrase that starts at the word
        // wins, the three-word one last. The bounds keep joined() within the tokens.
        if (i + 1 < n) special(i, 2);
        if (i + 2 < n) special(i, 3);
        for (const auto& [p, m] : {std::pair{i - 3, size_t{3}}, std::pair{i - 3, size_t{2}}, std::pair{i - 2, size_t{2}}}) {
          if (const auto it = tb.boosters.find(key(joined(p, m))); it != tb.boosters.end()) {
            // Added with its own sign, unlike booster_scalar: "kind of" takes 0.293 off a negative
            // valence too. More than one of the three phrases may count.
            v = v + it->second;
            kind = ValenceKind::kReal;
          }
        }
      }
    }
    // "least" before the word negates it, but not "at least" or "very least".
    if (i >= 2 && words[i - 1].lex == nullptr && w(i - 1) == "least") {
      // With a token before "least", only "at" and "very" prevent the negation; the branch below
      // handles "least" as the first token.
      if (w(i - 2) != "at" && w(i - 2) != "very") {
        v *= kNegationScalar;
        kind = ValenceKind::kReal;
      }
    } else if (i == 1 && words[0].lex == nullptr && w(0) == "least") {
      v *= kNegationScalar;
      kind = ValenceKind::kReal;
    }
    words[i].v = v;
    words[i].kind = kind;
  }

  // 5. "but": each valence in turn halves (before the first "but") or raises
  // by half (after it) the first position holding an equal value, found
  // through an index from value to its positions.
  size_t but = n;
  // `but` stays n when the word does not occur, and step 5 is then skipped.
  for (size_t k = 0; k < n && but == n; ++k) {
    if (w(k) == "but") but = k;
  }
  if (but < n) {
    absl::flat_hash_map<double, absl::btree_set<size_t>> at;
    // Has to mirror the current valences throughout, because later rounds look up values that
    // earlier rounds changed.
    for (size_t k = 0; k < n; ++k) at[fold_zero(words[k].v)].insert(k);
    for (size_t k = 0; k < n; ++k) {
      // Read afresh each round, so a position can change twice. For 2.0, 1.0, "but": the first
      // round makes position 0 1.0; the second looks for 1.0, finds position 0 first and makes it
      // 0.5, while position 1 stays 1.0.
      const double x = words[k].v;
      const auto it = at.find(fold_zero(x));
      const size_t o = *it->second.begin();
      if (o == but) continue;
      const double nv = o < but ? x * 0.5 : x * 1.5;
      // Must precede the insertion below, which may rehash the map and invalidate `it`. Dropping
      // emptied sets keeps the begin() above valid.
      it->second.erase(it->second.begin());
      if (it->second.empty()) at.erase(it);
      at[fold_zero(nv)].insert(o);
      words[o].v = nv;
      // Holds for a valence of zero as well, so compensation can start at such a token.
      words[o].kind = ValenceKind::kReal;
    }
  }

  // 7. Sum: plain addition up to the first real valence, Neumaier after it.
  double s = 0.0, c = 0.0;
  bool compensate = false;
  for (const Word& x : words) {
    // The first real valence is itself still added plainly; compensation begins with the token
    // after it.
    if (!compensate) {
      s += x.v;
      compensate = x.kind == ValenceKind::kReal;
      continue;
    }
    const double u = s + x.v;
    // `c` collects what rounding drops from the smaller operand. With s = 1e16 and a valence of 1,
    // u stays 1e16 and c gains 1.
    if (std::fabs(x.v) > std::fabs(s)) {
      c += (x.v - u) + s;
    } else {
      c += (s - u) + x.v;
    }
    s = u;
  }
  // The finite test keeps an overflowed sum from being turned into NaN by its correction.
  if (std::isfinite(c) && c != 0) s = s + c;

  // 8. Emphasis by "!" (at most four count) and "?" (two or more).
  const double q = questions > 3 ? 0.96 : questions >= 2 ? static_cast<double>(questions) * 0.18 : 0.0;
  // Five "!" count as four and give 1.168; two "?" give 0.36, three 0.54, and four or more 0.96.
  const double amp = static_cast<double>(std::min<size_t>(marks, 4)) * 0.292 + q;
  // Pushes the sum away from zero on its own side. A sum of exactly zero stays zero, so
  // punctuation alone expresses no sentiment.
  if (s > 0) {
    s += amp;
  } else if (s < 0) {
    s -= amp;
  }
  // 9, 10. Normalised, clamped and rounded.
  const double compound = std::clamp(s / std::sqrt(s * s + 15), -1.0, 1.0);
  // A sum of 1.9 gives 1.9 / sqrt(18.61), about 0.44043, and returns 0.4404.
  return round_to_four_decimals(compound);
}

}  // namespace kavro
