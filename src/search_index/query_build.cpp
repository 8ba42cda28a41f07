#include "search_index/query_build.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "filter/filter.h"
#include "query/plan.h"
#include "search_index/document.h"
#include "search_index/search_index.h"
#include <skarvel/boolean_query.h>
#include <skarvel/const_score_query.h>
#include <skarvel/range_query.h>
#include <skarvel/term_query.h>
#include <skarvel/term_set_query.h>

namespace kavro {

namespace {

// Up to this many terms stay a boolean union; a term set from one more.
constexpr size_t kMaxShouldUnionTerms = 16;

std::unique_ptr<skarvel::Query> new_term_query(skarvel::Term term, skarvel::RecordOption option) {
  return std::make_unique<skarvel::TermQuery>(std::move(term), option);
}

std::unique_ptr<skarvel::Query> zero_score(std::unique_ptr<skarvel::Query> query) {
  return std::make_unique<skarvel::ConstScoreQuery>(std::move(query), 0.0f);
}

std::vector<skarvel::Term> kind_term_list(skarvel::Field field, std::span<const uint16_t> kinds) {
  std::vector<skarvel::Term> terms;
  terms.reserve(kinds.size());
  for (uint16_t kind : kinds) terms.push_back(skarvel::Term::from_u64(field, kind));
  return terms;
}

// A group of excluded words: a document holding all of them is dropped.
std::unique_ptr<skarvel::Query> excluded_group_query(skarvel::Field field, const std::vector<std::string>& words) {
  if (words.size() == 1)
    return new_term_query(skarvel::Term::from_text(field, words.front()), skarvel::RecordOption::Basic);
  std::vector<skarvel::QueryClause> clauses;
  clauses.reserve(words.size());
  for (const std::string& word : words)
    clauses.emplace_back(skarvel::Occur::Must,
                         new_term_query(skarvel::Term::from_text(field, word), skarvel::RecordOption::Basic));
  return std::make_unique<skarvel::BooleanQuery>(std::move(clauses));
}

bool longer_than_name_prefix(std::string_view word) { return autocomplete_prefix(word).size() < word.size(); }

// The facets value the range's keys share when they differ only by kind:
// the keys of one facet value. None for a range over several values (a
// minimum proof of work, any protocol).
std::optional<std::string_view> single_facet_value(const FacetKeyRange& range) {
  if (range.start != range.prefix) return std::nullopt;
  const std::optional<std::string_view> value = SearchDocument::facet_value(range.prefix);
  if (!value || value->size() != range.prefix.size()) return std::nullopt;
  return value;
}

}  // namespace

QueryScope QueryScope::of(const SearchIndex& index) {
  return QueryScope{index.fields, index.excluded_kinds, index.tag_names};
}

std::unique_ptr<skarvel::Query> any_term_query(std::vector<skarvel::Term> terms) {
  if (terms.size() > kMaxShouldUnionTerms) return std::make_unique<skarvel::TermSetQuery>(std::move(terms));
  if (terms.size() == 1) return zero_score(new_term_query(std::move(terms.front()), skarvel::RecordOption::Basic));
  std::vector<skarvel::QueryClause> clauses;
  clauses.reserve(terms.size());
  for (skarvel::Term& term : terms)
    clauses.emplace_back(skarvel::Occur::Should, new_term_query(std::move(term), skarvel::RecordOption::Basic));
  return zero_score(std::make_unique<skarvel::BooleanQuery>(std::move(clauses)));
}

// Lead bytes tell a character's length, so the walk never decodes.
std::string_view autocomplete_prefix(std::string_view word) {
  size_t at = 0;
  for (size_t chars = 0; at < word.size(); ++chars) {
    if (chars == SearchDocument::kMaxNamePrefixChars) return word.substr(0, at);
    const auto lead = static_cast<uint8_t>(word[at]);
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return word;
}

BuiltQuery build_query(const QueryScope& scope, const Filter& filter, const Search& search, bool kinds_in_query) {
  const SearchFields& f = scope.fields;
  const skarvel::Field words_field = search.autocomplete ? f.names : f.text;
  std::vector<skarvel::QueryClause> clauses;

  for (const std::string& word : search.terms) {
    const std::string_view looked_up = search.autocomplete ? autocomplete_prefix(word) : std::string_view(word);
    clauses.emplace_back(skarvel::Occur::Must, new_term_query(skarvel::Term::from_text(words_field, looked_up),
                                                              skarvel::RecordOption::WithFreqs));
  }

  for (const std::vector<std::string>& group : search.excluded) {
    // names holds no longer prefix: such a group could never match there.
    if (search.autocomplete && std::any_of(group.begin(), group.end(), longer_than_name_prefix)) continue;
    clauses.emplace_back(skarvel::Occur::MustNot, excluded_group_query(words_field, group));
  }

  if (kinds_in_query && filter.kinds)
    clauses.emplace_back(skarvel::Occur::Must, any_term_query(kind_term_list(f.kind, *filter.kinds)));

  // A plain search matches text alone, which events of the kinds left out
  // of it lack anyway; names is indexed for every kind.
  std::vector<uint16_t> hidden;
  for (uint16_t kind : filter.hidden_kinds)
    if (search.autocomplete || !std::binary_search(scope.excluded_kinds.begin(), scope.excluded_kinds.end(), kind))
      hidden.push_back(kind);
  if (!hidden.empty()) clauses.emplace_back(skarvel::Occur::MustNot, any_term_query(kind_term_list(f.kind, hidden)));

  // Only narrows: every condition is tested on each hit's record as well.
  for (const SearchCondition& condition : search.conditions) {
    const std::optional<FacetKeyRange> range = encode_filter_value_key(condition, scope.tag_names);
    if (!range) continue;
    const std::optional<std::string_view> value = single_facet_value(*range);
    if (!value) continue;
    clauses.emplace_back(skarvel::Occur::Must,
                         zero_score(new_term_query(skarvel::Term::from_bytes(f.facets, *value),
                                                    skarvel::RecordOption::Basic)));
  }

  if (filter.authors) {
    std::vector<skarvel::Term> terms;
    terms.reserve(filter.authors->size());
    for (const std::array<uint8_t, 32>& author : *filter.authors)
      terms.push_back(
          skarvel::Term::from_bytes(f.pubkey, std::string_view(reinterpret_cast<const char*>(author.data()), 32)));
    clauses.emplace_back(skarvel::Occur::Must, any_term_query(std::move(terms)));
  }

  BuiltQuery built;
  if (filter.since != 0 || filter.until != UINT32_MAX) {
    const bool narrowed = std::any_of(clauses.begin(), clauses.end(),
                                      [](const skarvel::QueryClause& c) { return c.first == skarvel::Occur::Must; });
    if (narrowed) {
      // Collectors test the window on the candidates the clauses leave.
      built.window = TimeWindow{filter.since, filter.until};
    } else {
      skarvel::BoundsRange bounds{
          skarvel::Bound<skarvel::Term>::included(skarvel::Term::from_u64(f.created_at, filter.since)),
          skarvel::Bound<skarvel::Term>::included(skarvel::Term::from_u64(f.created_at, filter.until))};
      clauses.emplace_back(skarvel::Occur::Must, std::make_unique<skarvel::RangeQuery>(std::move(bounds)));
    }
  }

  if (clauses.size() == 1 && clauses.front().first == skarvel::Occur::Must)
    built.query = std::move(clauses.front().second);
  else
    built.query = std::make_unique<skarvel::BooleanQuery>(std::move(clauses));
  return built;
}

}  // namespace kavro
