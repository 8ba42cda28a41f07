// Turning a filter with search words into one query over the search schema:
// the words (scored), the excluded groups, kinds, hidden kinds, facet
// conditions and authors (selecting, scoring nothing), and the time bound,
// as a clause or as a window every collector applies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <skarvel/query.h>
#include <skarvel/term.h>

namespace kavro {

struct Filter;
struct Search;
struct SearchFields;
class SearchIndex;

// created_at from since to until, both included.
struct TimeWindow {
  uint64_t since = 0;
  uint64_t until = 0;
  bool contains(uint64_t created_at) const { return since <= created_at && created_at <= until; }
  bool operator==(const TimeWindow&) const = default;
};

// What the query is built against: the schema's fields, the kinds left out
// of text (sorted) and the store's indexed tag names (sorted).
struct QueryScope {
  const SearchFields& fields;
  std::span<const uint16_t> excluded_kinds;
  const std::vector<std::string>& tag_names;

  static QueryScope of(const SearchIndex& index);
};

struct BuiltQuery {
  std::shared_ptr<const skarvel::Query> query;
  // Present: the query has no time clause, and every collector drops the
  // documents whose created_at lies outside it.
  std::optional<TimeWindow> window;
};

// A query matching the documents that hold any of the terms, each scoring
// 0: one term, a constant-score term query; none or 2 to 16, a constant-score
// boolean query of Should clauses; 17 or more, a term set.
std::unique_ptr<skarvel::Query> any_term_query(std::vector<skarvel::Term> terms);

// The word's first 20 characters (the longest name prefix the index holds),
// each as long as its UTF-8 lead byte says; a shorter word whole.
std::string_view autocomplete_prefix(std::string_view word);

// The query of the filter's search, its clauses in this order: each word
// (Must, scored; on names as its prefix with autocomplete, else on text),
// each excluded group (MustNot; with autocomplete a group with a word too
// long for names is left out), the kinds (with `kinds_in_query`; else the
// caller tests them per hit), the hidden kinds the field could hold
// (MustNot), each condition that names one facet value (Must, scoring 0),
// the authors. A time bound is the window when some clause is Must, else a
// created_at range clause. A lone Must clause is the query itself. Never
// fails.
BuiltQuery build_query(const QueryScope& scope, const Filter& filter, const Search& search, bool kinds_in_query);

}  // namespace kavro
