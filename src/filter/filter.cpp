// Filter parsing: everything a per-event test needs is prepared here, once.
#include "filter/filter.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "search/text.h"

namespace kavro {

namespace {

// Times are held in 32 bits; parse_time clamps larger ones to this instead of failing.
constexpr uint64_t kMaxTime = 0xFFFFFFFFu;
constexpr size_t kMaxSearchTerms = 32;
// No tags-index key can hold a value key form longer than this.
constexpr size_t kMaxKeyForm = 255;

// Equal items must be adjacent before unique runs, hence the sort. The element type's < and ==
// have to agree, which matters for SearchCondition with its own operators.
template <typename T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

Error too_many_values(std::string_view key, uint64_t cap) {
  return Error(fmt::format("invalid: filter field \"{}\" exceeds max_filter_values ({})", key, cap));
}

// Expects a digit or a to f; parse_keys checks the whole string before calling. '7' gives 7 and
// 'c' gives 12.
uint8_t hex_nibble(char c) { return c <= '9' ? static_cast<uint8_t>(c - '0') : static_cast<uint8_t>(c - 'a' + 10); }

using Key32 = std::array<uint8_t, 32>;

// The cap applies to the array as written, before duplicates are removed. An empty array is
// accepted and gives an empty list, which Filter::parse later turns into a filter that matches
// nothing.
Result<std::vector<Key32>> parse_keys(std::string_view key, const json::Value& v, uint64_t cap) {
  if (v.type() != json::Type::Array) return Error(fmt::format("invalid: {} must be an array", key));
  const auto& items = v.as_array();
  if (items.size() > cap) return too_many_values(key, cap);
  std::vector<Key32> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    // The length and alphabet check must precede the decoding loop, which reads 64 characters
    // unconditionally. Each pair makes one byte: "a3" is 10 << 4 | 3 = 163.
    if (item.type() != json::Type::String || !is_lower_hex64(item.as_string()))
      return Error(fmt::format("invalid: {} must be 64-character lowercase hex", key));
    const std::string& hex = item.as_string();
    Key32 k;
    for (size_t i = 0; i < 32; ++i)
      k[i] = static_cast<uint8_t>(hex_nibble(hex[2 * i]) << 4 | hex_nibble(hex[2 * i + 1]));
    out.push_back(k);
  }
  sort_unique(out);
  return out;
}

// Fractions and negative numbers fail the whole filter, while [1, 70000] becomes [1]. If every
// kind is dropped, as in [70000], the list is present but empty and the filter matches nothing.
Result<std::vector<uint16_t>> parse_kinds(std::string_view key, const json::Value& v, uint64_t cap) {
  if (v.type() != json::Type::Array) return Error(fmt::format("invalid: {} must be an array", key));
  const auto& items = v.as_array();
  if (items.size() > cap) return too_many_values(key, cap);
  std::vector<uint16_t> out;
  out.reserve(items.size());
  for (const auto& item : items) {
    if (item.type() != json::Type::Number || item.as_number().kind != json::Number::Kind::Uint)
      return Error(fmt::format("invalid: {} must be integers", key));
    // Kinds beyond u16 name no storable event; they vanish rather than fail.
    if (item.as_number().u < 65536) out.push_back(static_cast<uint16_t>(item.as_number().u));
  }
  sort_unique(out);
  return out;
}

// Out-of-range integers are moved to the nearest bound: -5 becomes 0 and 5000000000 becomes
// 4294967295. Any other number form or JSON type is an error.
Result<uint32_t> parse_time(std::string_view key, const json::Value& v) {
  if (v.type() == json::Type::Number) {
    const auto& n = v.as_number();
    if (n.kind == json::Number::Kind::Uint) return static_cast<uint32_t>(std::min<uint64_t>(n.u, kMaxTime));
    if (n.kind == json::Number::Kind::Int) return n.i < 0 ? 0u : static_cast<uint32_t>(std::min<int64_t>(n.i, kMaxTime));
  }
  return Error(fmt::format("invalid: {} must be an integer", key));
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The same names the indexer files keys for: an ASCII letter, or an indexed name.
bool tag_name_acceptable(const std::vector<std::string>& indexed, std::string_view name) {
  // One-character names are settled here without consulting the list, so "#1" is refused even if
  // "1" were in it. Longer names and the empty one go to the binary search, which needs `indexed`
  // in ascending order.
  if (name.size() == 1) return is_ascii_letter(name[0]);
  return std::binary_search(indexed.begin(), indexed.end(), name, std::less<>());
}

// ---- search text ----

// Decodes one UTF-8 character at `i` (the JSON reader has checked the text); advances `i`.
char32_t next_char(std::string_view s, size_t& i) {
  // Needs i below s.size(). The lead byte gives the length and how many of its low bits count,
  // then each following byte adds six bits: C2 A0 is 02 << 6 | 20, which is A0, a no-break space.
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t c = b & (len == 4 ? 0x07 : len == 3 ? 0x0F : 0x1F);
  // Bounds the read when fewer bytes remain than the lead byte announces; i still advances, so
  // callers' loops end.
  size_t end = std::min(s.size(), i + len);
  for (size_t j = i + 1; j < end; ++j) c = c << 6 | (static_cast<unsigned char>(s[j]) & 0x3F);
  i = end;
  return c;
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The words are views into `text`, which must outlive them. Runs of spaces give no empty words,
// and leading or trailing spaces give nothing.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    // next_char moves i past the character, so its start is kept here to mark where a word begins
    // or ends.
    size_t at = i;
    bool space = is_unicode_space(next_char(text, i));
    if (space && in_word) {
      words.push_back(text.substr(start, at - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = at;
      in_word = true;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

// Capitals and digits are left out, so "Sort:top" is handled as an ordinary search word. The
// hyphen is let in so that a negated key such as "-tag" is still recognised as a key.
bool is_key_byte(char c) { return (c >= 'a' && c <= 'z') || c == '-' || c == '_'; }

// Splits key:value when the word is an extension word. A value beginning with "//"
// keeps links such as https://... plain words.
bool split_extension(std::string_view word, std::string_view& key, std::string_view& value) {
  // Splits at the first colon: "tag:a:b" has key "tag" and value "a:b". The outputs may be written
  // even when the result is false, so callers use them only on success.
  size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  key = word.substr(0, colon);
  value = word.substr(colon + 1);
  if (value.empty() || value.starts_with("//")) return false;
  return std::all_of(key.begin(), key.end(), is_key_byte);
}

std::optional<Sort> sort_from(std::string_view v) {
  if (v == "new") return Sort::New;
  if (v == "top") return Sort::Top;
  if (v == "hot") return Sort::Hot;
  if (v == "controversial") return Sort::Controversial;
  if (v == "rising") return Sort::Rising;
  if (v == "zaps") return Sort::Zaps;
  return std::nullopt;
}

// What parse_search learns beyond the search itself; Filter::parse uses the last two fields to
// decide whether the filter can match at all.
struct ParsedSearch {
  std::optional<Search> search;
  size_t sort_words = 0;
  // Words were asked for and none yields a token: nothing can hold them.
  bool unmatchable = false;
};

// Sorts each word into one of three groups: extensions, excluded words starting with a hyphen, and
// plain words. `kinds` must already be parsed, since it sets the autocomplete default.
Result<ParsedSearch> parse_search(std::string_view text, const std::optional<std::vector<uint16_t>>& kinds) {
  ParsedSearch out;
  Search s;
  std::optional<Sort> sort;
  std::optional<bool> autocomplete;
  std::string plain;
  for (std::string_view word : split_words(text)) {
    std::string_view key, value;
    if (split_extension(word, key, value)) {
      if (key == "sort") {
        // Counted even when the value is unknown, because two or more sort words make the filter
        // match nothing. A single unknown value leaves the order at relevance.
        ++out.sort_words;
        sort = sort_from(value);
      } else if (key == "distinct" && value == "author") {
        s.distinct_author = true;
      } else if (key == "autocomplete" && (value == "true" || value == "false")) {
        // The first valid autocomplete word wins, and later ones are ignored.
        if (!autocomplete) autocomplete = value == "true";
      } else if (auto c = SearchCondition::parse(key, value)) {
        s.conditions.push_back(std::move(*c));
      }
      // Unsupported extensions are ignored: neither conditions nor terms.
      continue;
    }
    // Reached after the extension test, so "-tag:x" has already become a negated condition. The
    // tokens of one excluded word stay together as a group, sorted so that equal groups can be
    // recognised as duplicates below. A word that yields no token is dropped.
    if (word.starts_with("-")) {
      auto group = tokenize_words(word.substr(1));
      sort_unique(group);
      if (!group.empty()) s.excluded.push_back(std::move(group));
      continue;
    }
    // Plain words are joined by single spaces and tokenized once as a whole, in their written
    // order.
    if (!plain.empty()) plain += ' ';
    plain += word;
  }
  s.terms = tokenize_words(plain);
  // Looks at plain words alone: a search holding nothing but exclusions or conditions is not
  // unmatchable.
  out.unmatchable = !plain.empty() && s.terms.empty();
  sort_unique(s.terms);
  sort_unique(s.excluded);
  sort_unique(s.conditions);

  // Counted after duplicates are removed, and by token rather than by group: 30 terms with groups
  // of 2 and 1 make 33 and fail. Conditions are not counted.
  size_t count = s.terms.size();
  for (const auto& g : s.excluded) count += g.size();
  if (count > kMaxSearchTerms) return Error(fmt::format("invalid: search has more than {} terms", kMaxSearchTerms));

  // True for a list that is just kind 0. As parse_kinds has removed duplicates, [0, 0] qualifies
  // too. An explicit autocomplete word overrides this default.
  const bool profile_search = kinds && kinds->size() == 1 && (*kinds)[0] == 0;
  s.autocomplete = autocomplete.value_or(profile_search);
  s.sort = sort.value_or(Sort::Relevance);

  if (s.terms.empty() && s.excluded.empty() && s.conditions.empty() && !s.distinct_author) {
    // Only an order is asked for; relevance and recency are what a plain REQ gives anyway.
    if (s.sort != Sort::Relevance && s.sort != Sort::New) {
      Search only;
      only.sort = s.sort;
      only.autocomplete = s.autocomplete;
      out.search = std::move(only);
    }
  } else {
    // distinct:author alone is enough to get here, with no terms, exclusions or conditions.
    out.search = std::move(s);
  }
  return out;
}

// The member that stands for each key: a key given twice is taken at its first
// position with the value of its last occurrence, as an insertion-ordered map keeps it.
std::vector<const json::Value*> effective_values(const std::vector<json::Member>& members) {
  // Runs parallel to `members`; a null marks a repeat of an earlier key. For keys a, b, a the
  // result is the third value, the second value, null. The pointers refer into `members`, which
  // must stay unchanged while they are used.
  std::vector<const json::Value*> out(members.size(), nullptr);
  // With at most 16 members, pairwise comparison is enough and no map is built.
  if (members.size() <= 16) {
    for (size_t i = 0; i < members.size(); ++i) {
      bool seen = false;
      for (size_t j = 0; j < i && !seen; ++j) seen = members[j].key == members[i].key;
      if (seen) continue;
      const json::Value* v = &members[i].value;
      for (size_t j = i + 1; j < members.size(); ++j)
        if (members[j].key == members[i].key) v = &members[j].value;
      out[i] = v;
    }
    return out;
  }
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(members.size());
  for (size_t i = 0; i < members.size(); ++i) {
    // emplace keeps the first index when the key is already there, so a repeat overwrites the
    // value at the first position and leaves its own slot null.
    auto [it, inserted] = first.emplace(members[i].key, i);
    out[it->second] = &members[i].value;
  }
  return out;
}

}  // namespace

// ---- SearchCondition ----

std::optional<SearchCondition> SearchCondition::parse(std::string_view key, std::string_view value) {
  // Strips a single leading hyphen. With two, the remaining key still starts with one, matches no
  // name below and gives none.
  SearchCondition c;
  if (key.starts_with("-")) {
    c.negated = true;
    key.remove_prefix(1);
  }
  // Folding the negation into the value makes "-media:true" and "media:false" the same condition,
  // so one of them is removed as a duplicate. "-nsfw:false" likewise ends with value true.
  auto flag = [&](Variant v) -> std::optional<SearchCondition> {
    if (value != "true" && value != "false") return std::nullopt;
    c.variant = v;
    // These variants carry no negated flag: the wanted value is stored inverted.
    c.value = (value == "true") != c.negated;
    c.negated = false;
    return c;
  };
  if (key == "pow") {
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      return std::nullopt;
    uint32_t n = 0;
    for (char ch : value) {
      n = n * 10 + static_cast<uint32_t>(ch - '0');
      // Saturates instead of failing, unlike the error given for malformed digits, and stops at
      // once so that n cannot overflow: "99999" becomes 65535.
      if (n > 65535) {
        n = 65535;
        break;
      }
    }
    c.variant = Variant::Pow;
    c.min = static_cast<uint16_t>(n);
    return c;
  }
  if (key == "media") return flag(Variant::Media);
  if (key == "video") return flag(Variant::Video);
  if (key == "nsfw") return flag(Variant::Nsfw);
  if (key == "tag" || key == "client" || key == "protocol") {
    // The three variants share the text field, kept exactly as written, case included.
    c.variant = key == "tag" ? Variant::Tag : key == "client" ? Variant::Client : Variant::Protocol;
    c.text = std::string(value);
    return c;
  }
  if (key == "language") {
    c.variant = Variant::Language;
    c.text = std::string(value);
    // Only ASCII capitals change, so "EN" and "en" give equal conditions.
    for (char& ch : c.text)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return c;
  }
  if (key == "sentiment") {
    // An unknown class gives none, and parse_search then ignores the word.
    if (value == "positive") c.sentiment = SentimentClass::Positive;
    else if (value == "negative") c.sentiment = SentimentClass::Negative;
    else if (value == "neutral") c.sentiment = SentimentClass::Neutral;
    else return std::nullopt;
    c.variant = Variant::Sentiment;
    return c;
  }
  return std::nullopt;
}

// Compares the variant first, then just the fields that variant uses, so the rest cannot make two
// equal conditions differ. A new variant needs its fields added here, or sort_unique will merge
// distinct conditions.
std::strong_ordering SearchCondition::operator<=>(const SearchCondition& o) const {
  if (auto c = variant <=> o.variant; c != 0) return c;
  switch (variant) {
    case Variant::Pow:
      if (auto c = min <=> o.min; c != 0) return c;
      return negated <=> o.negated;
    case Variant::Media:
    case Variant::Video:
    case Variant::Nsfw:
      return value <=> o.value;
    case Variant::Protocol:
    case Variant::Client:
    case Variant::Tag:
    case Variant::Language:
      // string::compare gives an int whose sign alone matters; comparing it with 0 turns it into
      // an ordering.
      if (auto c = text.compare(o.text) <=> 0; c != 0) return c;
      return negated <=> o.negated;
    case Variant::Sentiment:
      if (auto c = sentiment <=> o.sentiment; c != 0) return c;
      return negated <=> o.negated;
  }
  return std::strong_ordering::equal;
}

// Built on the ordering so that unique drops exactly the conditions that sort treats as equal.
bool SearchCondition::operator==(const SearchCondition& o) const { return (*this <=> o) == 0; }

// ---- Filter::parse ----

Result<Filter> Filter::parse(const json::Value& value, const std::vector<std::string>& indexed_tag_names,
                             uint64_t max_values) {
  // Members are handled in their written order and the first faulty one ends the parse with its
  // error. The search text is the exception: it is checked after all the others.
  if (value.type() != json::Type::Object) return Error("invalid: a filter must be an object");
  const auto& members = value.as_object();
  const auto values = effective_values(members);

  Filter f;
  // Kept for after the loop, because parse_search needs f.kinds and "kinds" may follow "search" in
  // the object.
  const json::Value* search = nullptr;
  bool tag_added = false;
  for (size_t i = 0; i < members.size(); ++i) {
    // A repeated key was already handled at its first position with its last value, so an
    // overridden value is not even checked.
    if (!values[i]) continue;
    const std::string& key = members[i].key;
    const json::Value& v = *values[i];
    if (key == "ids" || key == "authors") {
      auto keys = parse_keys(key, v, max_values);
      if (!keys) return std::move(keys).error();
      (key == "ids" ? f.ids : f.authors) = std::move(keys).value();
    } else if (key == "kinds") {
      auto kinds = parse_kinds(key, v, max_values);
      if (!kinds) return std::move(kinds).error();
      f.kinds = std::move(kinds).value();
    } else if (key == "since" || key == "until") {
      auto t = parse_time(key, v);
      if (!t) return std::move(t).error();
      (key == "since" ? f.since : f.until) = *t;
    } else if (key == "limit") {
      // Zero is accepted, but a negative limit is an error, where a negative since or until
      // becomes 0.
      if (v.type() != json::Type::Number || v.as_number().kind != json::Number::Kind::Uint)
        return Error("invalid: limit must be a non-negative integer");
      f.limit = v.as_number().u;
    } else if (key == "search") {
      search = &v;
    } else if (key.starts_with("#")) {
      std::string_view name = std::string_view(key).substr(1);
      // The name is tested before the value, so an unindexed name is reported as unsupported even
      // when its value is malformed too.
      if (!tag_name_acceptable(indexed_tag_names, name))
        return Error(fmt::format("unsupported: {} is not indexed", key));
      if (v.type() != json::Type::Array) return Error(fmt::format("invalid: {} must be an array", key));
      const auto& items = v.as_array();
      if (items.size() > max_values) return too_many_values(key, max_values);
      TagCondition cond;
      cond.name = std::string(name);
      cond.values.reserve(items.size());
      for (const auto& item : items) {
        if (item.type() != json::Type::String) return Error(fmt::format("invalid: {} must be strings", key));
        // Values are stored in key form, so that different spellings with one key form collapse in
        // sort_unique. A form that is too long is skipped without an error; if that leaves no
        // values, the condition cannot be met.
        std::string k = TagValue::key_from_text(item.as_string());
        if (k.size() <= kMaxKeyForm) cond.values.push_back(std::move(k));
      }
      // The COUNT estimate keys on the first value of the first tag key, as written.
      if (!tag_added && !items.empty()) f.first_tag = items.front().as_string();
      // Set even for an empty array, so a later tag does not take its place: with "#e": [] before
      // "#p": ["x"], first_tag stays unset.
      tag_added = true;
      sort_unique(cond.values);
      f.tags.push_back(std::move(cond));
    }
    // Any other key, the empty one included, is not ours to judge.
  }

  size_t sort_words = 0;
  bool unmatchable = false;
  if (search) {
    if (search->type() != json::Type::String) return Error("invalid: search must be a string");
    auto parsed = parse_search(search->as_string(), f.kinds);
    if (!parsed) return std::move(parsed).error();
    f.search = std::move(parsed->search);
    sort_words = parsed->sort_words;
    unmatchable = parsed->unmatchable;
  }

  // Gives one order however the filter was written. Names are distinct by now, since
  // effective_values has merged repeated keys, and first_tag was taken earlier from the written
  // order.
  std::sort(f.tags.begin(), f.tags.end(), [](const TagCondition& a, const TagCondition& b) { return a.name < b.name; });

  // An absent list sets no restriction, but a present and empty one can match nothing. The same
  // holds for a tag without values and for a time range such as since 10, until 5. Such filters
  // parse successfully and carry the flag instead of an error.
  f.never = sort_words >= 2 || unmatchable || (f.ids && f.ids->empty()) || (f.authors && f.authors->empty()) ||
            (f.kinds && f.kinds->empty()) ||
            std::any_of(f.tags.begin(), f.tags.end(), [](const TagCondition& t) { return t.values.empty(); }) ||
            f.since > f.until;
  return f;
}

// ---- debug forms ----

namespace {

void put_str(std::string& out, std::string_view s) { out += quoted(s); }

template <typename Seq>
void put_bytes(std::string& out, const Seq& bytes) {
  out += '[';
  bool first = true;
  for (auto b : bytes) {
    if (!first) out += ", ";
    first = false;
    // The step through uint8_t matters when the elements are char: where char is signed, byte FF
    // would otherwise print as 4294967295 instead of 255.
    out += std::to_string(static_cast<unsigned>(static_cast<uint8_t>(b)));
  }
  out += ']';
}

// Writes the brackets and separators and leaves each item to the callback, which must append to
// the same `out`. Nested calls print lists of lists, as for the excluded groups.
template <typename T, typename F>
void put_list(std::string& out, const std::vector<T>& items, F&& each) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    each(items[i]);
  }
  out += ']';
}

// Keeps an absent value apart from an empty one: an unset list prints None, an empty list prints
// Some([]).
template <typename T, typename F>
void put_opt(std::string& out, const std::optional<T>& v, F&& each) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  each(*v);
  out += ')';
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

const char* sort_name(Sort s) {
  switch (s) {
    case Sort::Relevance: return "Relevance";
    case Sort::New: return "New";
    case Sort::Top: return "Top";
    case Sort::Hot: return "Hot";
    case Sort::Controversial: return "Controversial";
    case Sort::Rising: return "Rising";
    case Sort::Zaps: return "Zaps";
  }
  // Reached only for a value outside the enumerators above.
  return "?";
}

const char* sentiment_name(SentimentClass s) {
  switch (s) {
    case SentimentClass::Positive: return "Positive";
    case SentimentClass::Negative: return "Negative";
    case SentimentClass::Neutral: return "Neutral";
    // SearchCondition::parse sets one of the other three classes on each sentiment condition it
    // returns, so "?" marks a condition built elsewhere.
    case SentimentClass::None: break;
  }
  return "?";
}

void put_condition(std::string& out, const SearchCondition& c) {
  using V = SearchCondition::Variant;
  // Shared by the variants that hold text; the field label differs for each. Doubled braces in the
  // format strings print as single ones.
  auto text_variant = [&](const char* variant, const char* field) {
    out += fmt::format("{} {{ {}: ", variant, field);
    put_str(out, c.text);
    out += fmt::format(", negated: {} }}", bool_text(c.negated));
  };
  switch (c.variant) {
    case V::Pow: out += fmt::format("Pow {{ min: {}, negated: {} }}", c.min, bool_text(c.negated)); break;
    // Media, Video and Nsfw print no negated flag, as the negation is already part of the value.
    case V::Media: out += fmt::format("Media({})", bool_text(c.value)); break;
    case V::Video: out += fmt::format("Video({})", bool_text(c.value)); break;
    case V::Nsfw: out += fmt::format("Nsfw({})", bool_text(c.value)); break;
    case V::Protocol: text_variant("Protocol", "protocol"); break;
    case V::Client: text_variant("Client", "address"); break;
    case V::Tag: text_variant("Tag", "name"); break;
    case V::Language: text_variant("Language", "code"); break;
    case V::Sentiment:
      out += fmt::format("Sentiment {{ sentiment: {}, negated: {} }}", sentiment_name(c.sentiment),
                         bool_text(c.negated));
      break;
  }
}

void put_search(std::string& out, const Search& s) {
  auto str = [&](const std::string& t) { put_str(out, t); };
  out += "Search { terms: ";
  put_list(out, s.terms, str);
  out += ", excluded: ";
  put_list(out, s.excluded, [&](const std::vector<std::string>& g) { put_list(out, g, str); });
  out += fmt::format(", sort: {}, autocomplete: {}, conditions: ", sort_name(s.sort), bool_text(s.autocomplete));
  put_list(out, s.conditions, [&](const SearchCondition& c) { put_condition(out, c); });
  out += fmt::format(", distinct_author: {} }}", bool_text(s.distinct_author));
}

}  // namespace

std::string Search::debug() const {
  std::string out;
  put_search(out, *this);
  return out;
}

std::string Filter::debug() const {
  std::string out;
  // These helpers append to `out` by reference, so each must be called at the point where its text
  // belongs.
  auto keys = [&](const std::vector<Key32>& ks) { put_list(out, ks, [&](const Key32& k) { put_bytes(out, k); }); };
  auto nums = [&](const std::vector<uint16_t>& ks) {
    put_list(out, ks, [&](uint16_t k) { out += std::to_string(k); });
  };
  out += "Filter { ids: ";
  put_opt(out, ids, keys);
  out += ", authors: ";
  put_opt(out, authors, keys);
  out += ", kinds: ";
  put_opt(out, kinds, nums);
  out += ", tags: ";
  // Names are printed as quoted text, but values as byte lists, because they hold key forms rather
  // than the strings the client sent.
  put_list(out, tags, [&](const TagCondition& t) {
    out += '(';
    put_str(out, t.name);
    out += ", ";
    put_list(out, t.values, [&](const std::string& v) { put_bytes(out, v); });
    out += ')';
  });
  out += ", first_tag: ";
  put_opt(out, first_tag, [&](const std::string& t) { put_str(out, t); });
  out += fmt::format(", since: {}, until: {}, limit: ", since, until);
  put_opt(out, limit, [&](uint64_t l) { out += std::to_string(l); });
  out += ", search: ";
  put_opt(out, search, [&](const Search& s) { put_search(out, s); });
  out += ", hidden_kinds: ";
  // Filter::parse does not fill hidden_kinds, so a freshly parsed filter shows its default here.
  nums(hidden_kinds);
  out += fmt::format(", never: {} }}", bool_text(never));
  return out;
}

}  // namespace kavro
