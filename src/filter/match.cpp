// Matching a parsed filter against an encoded record. Indexes only narrow the
// candidates; this test has the last word, so its tag side walks tags exactly as the
// indexer does.
#include <algorithm>
#include <cstring>

#include "base/nsfw.h"
#include "base/unicode.h"
#include "facets/facets.h"
#include "filter/filter.h"
#include "search/text.h"

namespace kavro {

namespace {

template <typename T>
bool contains_sorted(const std::vector<T>& v, const T& x) {
  return std::binary_search(v.begin(), v.end(), x);
}

bool contains_key(const std::vector<std::array<uint8_t, 32>>& v, const uint8_t* key32) {
  auto it = std::lower_bound(v.begin(), v.end(), key32, [](const std::array<uint8_t, 32>& a, const uint8_t* k) {
    return std::memcmp(a.data(), k, 32) < 0;
  });
  return it != v.end() && std::memcmp(it->data(), key32, 32) == 0;
}

// The first string of a tag, when it is Text.
std::optional<std::string_view> text_name(TagValues& strings) {
  auto name = strings.next();
  if (!name || !name->is_text()) return std::nullopt;
  return name->text();
}

bool has_tag_named(const RecordView& view, std::string_view wanted) {
  RecordTags tags(view.tags_block);
  TagRef tag;
  while (tags.next(tag)) {
    TagValues strings(tag);
    auto name = text_name(strings);
    if (name && *name == wanted) return true;
  }
  return false;
}

// The hashtags are looked at first: most posts carry none, and media costs a content scan.
bool is_nsfw_post(const RecordView& view) {
  if (nsfw_hashtags().empty()) return false;
  RecordTags tags(view.tags_block);
  TagRef tag;
  bool flagged = false;
  while (!flagged && tags.next(tag)) {
    TagValues strings(tag);
    auto name = text_name(strings);
    if (!name || *name != "t") continue;
    auto value = strings.next();
    if (value && value->is_text()) flagged = is_nsfw_hashtag(unicode_lowercase(value->text()));
  }
  return flagged && Record::media(view).media;
}

bool condition_holds(const SearchCondition& c, const RecordView& view) {
  using V = SearchCondition::Variant;
  bool holds = false;
  switch (c.variant) {
    case V::Pow:
      holds = Record::proof_of_work(view) >= c.min;
      break;
    case V::Media:
      return Record::media(view).media == c.value;
    case V::Video:
      return Record::media(view).video == c.value;
    case V::Nsfw:
      // NSFW posts are included unless asked otherwise.
      return c.value || !is_nsfw_post(view);
    case V::Protocol: {
      auto proxy = Tags::second_value_of(view.tags_block, "proxy");
      std::string_view protocol = proxy && proxy->is_text() ? proxy->text() : std::string_view("nostr");
      holds = protocol == c.text;
      break;
    }
    case V::Client: {
      auto client = Tags::second_value_of(view.tags_block, "client");
      if (client && client->form() == TagValue::Form::Text) holds = client->text() == c.text;
      else if (client && client->form() == TagValue::Form::Address) holds = client->to_text() == c.text;
      break;
    }
    case V::Tag:
      holds = has_tag_named(view, c.text);
      break;
    case V::Language:
      holds = view.has_language && c.text.size() == 2 && c.text[0] == view.language[0] &&
              c.text[1] == view.language[1];
      break;
    case V::Sentiment:
      holds = view.sentiment && *view.sentiment == static_cast<uint8_t>(c.sentiment);
      break;
  }
  return holds != c.negated;
}

// Bisection over a condition's sorted key forms, comparing the decoded value in place.
bool value_among(const TagValue& value, const std::vector<std::string>& keys) {
  size_t lo = 0, hi = keys.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto c = value.cmp_key(keys[mid]);
    if (c == 0) return true;
    if (c < 0) hi = mid;
    else lo = mid + 1;
  }
  return false;
}

// The condition of that name, by bisection over the conditions sorted by name.
const TagCondition* condition_named(const std::vector<TagCondition>& conds, std::string_view name, size_t& index) {
  auto it = std::lower_bound(conds.begin(), conds.end(), name,
                             [](const TagCondition& c, std::string_view n) { return std::string_view(c.name) < n; });
  if (it == conds.end() || it->name != name) return nullptr;
  index = static_cast<size_t>(it - conds.begin());
  return &*it;
}

bool tags_match(const std::vector<TagCondition>& conds, const RecordView& view) {
  const TagWalk start = Record::reaction_target(view);
  IndexedTag tag{{}, TagValue::text({})};
  if (conds.size() <= 64) {
    const uint64_t all = conds.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << conds.size()) - 1;
    uint64_t satisfied = 0;
    TagWalk walk = start;
    while (walk.next(tag)) {
      size_t i = 0;
      const TagCondition* c = condition_named(conds, tag.name, i);
      if (!c || (satisfied >> i & 1)) continue;
      if (value_among(tag.value, c->values)) {
        satisfied |= uint64_t{1} << i;
        if (satisfied == all) return true;
      }
    }
    return false;
  }
  for (const auto& c : conds) {
    TagWalk walk = start;
    bool found = false;
    while (!found && walk.next(tag)) found = tag.name == c.name && value_among(tag.value, c.values);
    if (!found) return false;
  }
  return true;
}

// Per-call marks: one 64-bit word when it can hold them, else a vector.
class Marks {
 public:
  explicit Marks(size_t n) {
    if (n > 64) big_.assign(n, false);
  }
  void set(size_t i) {
    if (big_.empty()) small_ |= uint64_t{1} << i;
    else big_[i] = true;
  }
  bool get(size_t i) const { return big_.empty() ? (small_ >> i & 1) : big_[i]; }

 private:
  uint64_t small_ = 0;
  std::vector<bool> big_;
};

bool sorted_has(const std::vector<std::string>& v, std::string_view x, size_t& index) {
  auto it = std::lower_bound(v.begin(), v.end(), x, std::less<>());
  if (it == v.end() || *it != x) return false;
  index = static_cast<size_t>(it - v.begin());
  return true;
}

// Whether some token of the sorted list begins with `prefix`: the smallest token not
// below the prefix is the only candidate.
bool prefixes_some(const std::vector<std::string>& sorted_tokens, std::string_view prefix) {
  auto it = std::lower_bound(sorted_tokens.begin(), sorted_tokens.end(), prefix, std::less<>());
  return it != sorted_tokens.end() && std::string_view(*it).starts_with(prefix);
}

// Whether the text is ASCII and some term is no piece of it, case aside: the
// tokens of an ASCII text are lower-cased pieces of it, so the text then
// can't hold every term, and needn't be tokenized to tell.
bool lacks_a_term(std::string_view text, const std::vector<std::string>& terms) {
  if (terms.empty()) return false;
  thread_local std::string lower;
  lower.resize(text.size());
  if (!lower_ascii(text, lower.data())) return false;
  return std::any_of(terms.begin(), terms.end(),
                     [](const std::string& term) { return lower.find(term) == std::string::npos; });
}

}  // namespace

bool Filter::matches_record(const RecordView& view) const {
  if (never) return false;
  const uint32_t at = view.created_at();
  if (at < since || at > until) return false;
  if (search)
    for (const auto& c : search->conditions)
      if (!condition_holds(c, view)) return false;
  if (ids && !contains_key(*ids, view.id())) return false;
  if (authors && !contains_key(*authors, view.pubkey())) return false;
  const uint16_t kind = view.kind();
  if (kinds && !contains_sorted(*kinds, kind)) return false;
  if (!hidden_kinds.empty() && contains_sorted(hidden_kinds, kind)) return false;
  return tags.empty() || tags_match(tags, view);
}

bool Filter::matches(const RecordView& view) const { return matches_record(view) && matches_words(view); }

bool Filter::matches_words(const RecordView& view) const {
  if (!search) return true;
  return search->autocomplete ? Search::matches_names(search->terms, search->excluded, view)
                              : Search::matches_text(search->terms, search->excluded, view);
}

bool Search::matches_text(const std::vector<std::string>& terms, const std::vector<std::vector<std::string>>& excluded,
                          const RecordView& view) {
  if (terms.empty() && excluded.empty()) return true;
  // Marks: the terms first, then every group's tokens one after the other.
  std::vector<size_t> group_start;
  group_start.reserve(excluded.size());
  size_t total = terms.size();
  for (const auto& g : excluded) {
    group_start.push_back(total);
    total += g.size();
  }
  Marks marks(total);
  size_t unseen = terms.size();
  const bool can_stop = excluded.empty();

  if (!Record::search_text_may_hold(view, terms)) return false;
  const std::string text = Record::search_text(view);
  if (lacks_a_term(text, terms)) return false;
  for_each_token(text, [&](std::string_view token) {
    size_t i = 0;
    if (sorted_has(terms, token, i) && !marks.get(i)) {
      marks.set(i);
      --unseen;
    }
    for (size_t g = 0; g < excluded.size(); ++g)
      if (sorted_has(excluded[g], token, i)) marks.set(group_start[g] + i);
    return !(can_stop && unseen == 0);
  });

  if (unseen != 0) return false;
  for (size_t g = 0; g < excluded.size(); ++g) {
    bool all = true;
    for (size_t i = 0; i < excluded[g].size() && all; ++i) all = marks.get(group_start[g] + i);
    if (all) return false;
  }
  return true;
}

bool Search::matches_names(const std::vector<std::string>& terms, const std::vector<std::vector<std::string>>& excluded,
                           const RecordView& view) {
  if (terms.empty() && excluded.empty()) return true;
  std::vector<std::string> tokens = tokenize_words(Record::names_text(view));
  std::sort(tokens.begin(), tokens.end());
  for (const auto& t : terms)
    if (!prefixes_some(tokens, t)) return false;
  for (const auto& g : excluded)
    if (std::all_of(g.begin(), g.end(), [&](const std::string& t) { return prefixes_some(tokens, t); }))
      return false;
  return true;
}

namespace Record {

bool vanish_covers(const uint8_t* pubkey32, const RecordView& view) {
  const uint16_t kind = view.kind();
  if (kind == 5 || kind == 62) return false;
  if (std::memcmp(view.pubkey(), pubkey32, 32) == 0) return true;
  if (kind != 1059) return false;
  // A gift wrap's author is a throwaway key; its recipient is the p tag.
  return any_p_tag_key(view, [&](const uint8_t* key) { return std::memcmp(key, pubkey32, 32) == 0; });
}

}  // namespace Record

}  // namespace kavro
