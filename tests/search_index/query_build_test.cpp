// The query of a search: the built queries' debug forms as goldens, the
// any-term union at its thresholds, the autocomplete prefix, and built
// queries run on a real index against the relay's own per-record match.
#include "search_index/query_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "filter/filter.h"
#include "json/json.h"
#include "search_index/document.h"
#include "search_index/search_index.h"
#include "support/events.h"
#include "support/search_index_fixture.h"
#include <skarvel/boolean_query.h>
#include <skarvel/const_score_query.h>
#include <skarvel/range_query.h>
#include <skarvel/term_query.h>
#include <skarvel/term_set_query.h>

namespace kavro {
namespace {

using namespace std::literals;

// The search schema's field ids, as the goldens name them.
constexpr SearchFields kFields{0, 1, 2, 3, 4, 5, 6};
// Kinds that a plain search is told text does not hold. The goldens show the effect: hidden kinds
// {4, 30023} give a MustNot for 4 alone, and {3, 30023} give no clause.
const std::vector<uint16_t> kTextExcluded = {3, 30023};
// Also the default tag list of parse_filter, so the parser and kScope agree on which tags are
// indexed: tag:topic becomes a facet clause, while tag:other adds nothing to the query.
const std::vector<std::string> kTagNames = {"topic"};
const QueryScope kScope{kFields, kTextExcluded, kTagNames};

const std::string kAuthorA(64, '1');  // raw bytes 0x11
const std::string kAuthorB(64, '2');  // raw bytes 0x22

// Bad JSON or a rejected filter is recorded as a non-fatal failure and yields an empty Filter, so
// the test goes on. A caller must then not dereference search, which is why the table loops skip a
// row without one.
Filter parse_filter(std::string_view json_text, const std::vector<std::string>& tag_names = kTagNames) {
  const Result<json::Value> value = json::parse(json_text);
  if (!value) {
    ADD_FAILURE() << "bad JSON in test: " << json_text;
    return Filter{};
  }
  Result<Filter> filter = Filter::parse(*value, tag_names, ~uint64_t{0});
  if (!filter) {
    ADD_FAILURE() << json_text << ": " << filter.error().message();
    return Filter{};
  }
  // The filter is still returned here, with search empty. The failure is already on record, so a
  // loop that skips the row does not hide it.
  if (!filter->search) ADD_FAILURE() << json_text << " has no search";
  return std::move(*filter);
}

// ---- the debug forms' pieces, as the engine's scheme writes them ----

std::string term_query(skarvel::Field field, std::string_view type, std::string_view value) {
  return fmt::format("TermQuery(Term(field={}, type={}, {}))", field, type, value);
}
// The inner quotes belong to the debug form: a string value prints quoted, while numbers and byte
// lists print bare.
std::string text(std::string_view word) { return term_query(kFields.text, "Str", fmt::format("\"{}\"", word)); }
std::string names(std::string_view word) { return term_query(kFields.names, "Str", fmt::format("\"{}\"", word)); }
std::string kind(uint64_t k) { return term_query(kFields.kind, "U64", std::to_string(k)); }
std::string byte_list(std::string_view bytes) {
  std::vector<unsigned> values(bytes.begin(), bytes.end());
  // Where char is signed, a byte above 0x7F widens to a huge unsigned value. 0xE6 is -26 as a char
  // and becomes 4294967270; the mask brings it back to 230.
  for (unsigned& v : values) v &= 0xFF;
  return fmt::format("[{}]", fmt::join(values, ", "));
}
// Values holding a zero byte must come in as an sv literal, since a plain literal converted to
// string_view ends at the first zero: "\x01\x00" without the suffix would arrive as one byte, not
// two.
std::string facet(std::string_view bytes) { return term_query(kFields.facets, "Bytes", byte_list(bytes)); }
// Repeats one byte 32 times, the raw form of a 64-digit hex key of one repeated digit:
// pubkey('\x11') is what kAuthorA must turn into.
std::string pubkey(char byte) { return term_query(kFields.pubkey, "Bytes", byte_list(std::string(32, byte))); }
std::string const0(std::string_view inner) { return fmt::format("Const(score=0, query={})", inner); }
// Clauses print in the order given, so a golden pins the order in which the builder adds them. The
// goldens expect a minimum of 0 for lists of Must and MustNot, and 1 for a union of Should
// clauses, where one hit is enough. Doubled braces are fmt's escape for a literal brace.
std::string boolean(const std::vector<std::pair<std::string, std::string>>& clauses, int minimum) {
  std::vector<std::string> shown;
  for (const auto& [occur, query] : clauses) shown.push_back(fmt::format("({}, {})", occur, query));
  return fmt::format("BooleanQuery {{ subqueries: [{}], minimum_number_should_match: {} }}",
                     fmt::join(shown, ", "), minimum);
}
// Both bounds are inclusive, so created_range(5, 10) takes seconds 5 and 10 themselves. The field
// id is argument 0 and is printed twice.
std::string created_range(uint64_t since, uint64_t until) {
  return fmt::format(
      "RangeQuery {{ bounds: BoundsRange {{ lower_bound: Included(Term(field={0}, type=U64, {1})), "
      "upper_bound: Included(Term(field={0}, type=U64, {2})) }} }}",
      kFields.created_at, since, until);
}

// The letters a to y. The two words below are cut from it at 21 and 20 characters, one past the
// autocomplete limit and right at it. Objects at namespace scope in one source file are
// initialized from top to bottom, so this one has to stay above them.
const std::string kWord25 = "abcdefghijklmnopqrstuvwxy";
const std::string kWord21 = kWord25.substr(0, 21);
const std::string kWord20 = kWord25.substr(0, 20);

// One row of the golden table: the JSON text and the two settings go into build_query, and the
// debug form and the window must come out exactly. The claim is only the trace label shown on
// failure.
struct GoldenCase {
  std::string claim;
  std::string filter;
  // Not part of the JSON. The test sets it on the filter after parsing.
  std::vector<uint16_t> hidden_kinds;
  // When false, the caller takes care of the filter's kinds, and the expected query has no clause
  // for them.
  bool kinds_in_query;
  std::string debug;
  // Empty means that no window may be returned. A time bound shows up either here or as a range
  // inside the query, and no case expects both.
  std::optional<TimeWindow> window;
};

std::vector<GoldenCase> golden_cases() {
  // A bare JSON member without outer braces, to be spliced into larger filters. In those format
  // strings the doubled brace opens the JSON object and the single pair after it takes this text.
  const std::string authors = fmt::format(R"("authors":["{}"])", kAuthorA);
  // Filters with kinds [0] run as autocomplete and look words up on names by their first 20
  // characters. Such a cut cannot show that a longer word is really there, so an excluded group
  // containing one is left out whole. A bound with no wanted word beside it becomes a range
  // clause, and an open end is filled with 4294967295, the largest 32-bit value. The language
  // facet's literal is split before "en" because e is a hex digit and would be read into the
  // escape \x02.
  return {
      {"one word is a bare term query on text", R"({"search":"cats"})", {}, true, text("cats"), {}},
      {"words are Must clauses in the parser's order", R"({"search":"dogs cats"})", {}, true,
       boolean({{"Must", text("cats")}, {"Must", text("dogs")}}, 0), {}},
      {"autocomplete looks a 25-character word up on names as its first 20",
       fmt::format(R"({{"kinds":[0],"search":"{}"}})", kWord25), {}, false, names(kWord20), {}},
      {"autocomplete looks a 20-character word up whole", fmt::format(R"({{"kinds":[0],"search":"{}"}})", kWord20),
       {}, false, names(kWord20), {}},
      {"an excluded group of one word is a MustNot term query", R"({"search":"cats -dogs"})", {}, true,
       boolean({{"Must", text("cats")}, {"MustNot", text("dogs")}}, 0), {}},
      {"an excluded group of two words is a MustNot of both as Must", R"({"search":"cats -dogs_birds"})", {}, true,
       boolean({{"Must", text("cats")},
                {"MustNot", boolean({{"Must", text("birds")}, {"Must", text("dogs")}}, 0)}},
               0),
       {}},
      {"autocomplete leaves out a group with a 21-character word and keeps one of 20",
       fmt::format(R"({{"kinds":[0],"search":"ali -{} -{}"}})", kWord21, kWord20), {}, false,
       boolean({{"Must", names("ali")}, {"MustNot", names(kWord20)}}, 0), {}},
      {"autocomplete leaves out a whole group when one of its words is too long",
       fmt::format(R"({{"kinds":[0],"search":"ali -bob_{}"}})", kWord21), {}, false, names("ali"), {}},
      {"without autocomplete the 21-character group is excluded on text",
       fmt::format(R"({{"search":"ali -{}"}})", kWord21), {}, true,
       boolean({{"Must", text("ali")}, {"MustNot", text(kWord21)}}, 0), {}},
      {"a plain search excludes only the hidden kinds that text holds", R"({"search":"cats"})", {4, 30023}, true,
       boolean({{"Must", text("cats")}, {"MustNot", const0(kind(4))}}, 0), {}},
      {"a plain search adds nothing for hidden kinds text leaves out", R"({"search":"cats"})", {3, 30023}, true,
       text("cats"), {}},
      {"an autocomplete search excludes every hidden kind", R"({"kinds":[0],"search":"ali"})", {4, 30023}, false,
       boolean({{"Must", names("ali")},
                {"MustNot", const0(boolean({{"Should", kind(4)}, {"Should", kind(30023)}}, 1))}},
               0),
       {}},
      {"a condition of one facet value is a zero-score term on facets", R"({"search":"cats media:true"})", {}, true,
       boolean({{"Must", text("cats")}, {"Must", const0(facet("\x01\x00"sv))}}, 0), {}},
      {"an indexed tag's condition names the tag's facet value", R"({"search":"cats tag:topic"})", {}, true,
       boolean({{"Must", text("cats")}, {"Must", const0(facet("\x05\x05topic"))}}, 0), {}},
      {"a language condition names its lower-cased code", R"({"search":"cats language:EN"})", {}, true,
       boolean({{"Must", text("cats")}, {"Must", const0(facet("\x06\x02" "en"))}}, 0), {}},
      {"conditions without a single facet value add nothing",
       R"({"search":"cats pow:20 nsfw:true -protocol:nostr tag:other -media:true -language:en -client:x"})", {},
       true, text("cats"), {}},
      {"one author is a zero-score term on pubkey", fmt::format(R"({{{},"search":"cats"}})", authors), {}, true,
       boolean({{"Must", text("cats")}, {"Must", const0(pubkey('\x11'))}}, 0), {}},
      {"two authors are a zero-score union",
       fmt::format(R"({{"authors":["{}","{}"],"search":"cats"}})", kAuthorA, kAuthorB), {}, true,
       boolean({{"Must", text("cats")},
                {"Must", const0(boolean({{"Should", pubkey('\x11')}, {"Should", pubkey('\x22')}}, 1))}},
               0),
       {}},
      {"kinds in the query are a zero-score union", R"({"kinds":[7,1],"search":"cats"})", {}, true,
       boolean({{"Must", text("cats")}, {"Must", const0(boolean({{"Should", kind(1)}, {"Should", kind(7)}}, 1))}},
               0),
       {}},
      {"kinds left to the caller add nothing", R"({"kinds":[7,1],"search":"cats"})", {}, false, text("cats"), {}},
      {"since alone is a window up to the last second", R"({"since":100,"search":"cats"})", {}, true, text("cats"),
       TimeWindow{100, 4294967295}},
      {"until alone is a window from 0", R"({"until":200,"search":"cats"})", {}, true, text("cats"),
       TimeWindow{0, 200}},
      {"a search of conditions alone gets its time bound as a range", R"({"since":5,"until":10,"search":"pow:20"})",
       {}, true, created_range(5, 10), {}},
      {"a search of excluded words alone gets its time bound as a range", R"({"since":5,"search":"-dogs"})", {},
       true, boolean({{"MustNot", text("dogs")}, {"Must", created_range(5, 4294967295)}}, 0), {}},
      {"a search of excluded words alone without a bound", R"({"search":"-dogs"})", {}, true,
       boolean({{"MustNot", text("dogs")}}, 0), {}},
      {"every clause in its order, the bound as a window",
       fmt::format(R"({{"kinds":[1],{},"since":5,"search":"cats -dogs media:true"}})", authors), {4}, true,
       boolean({{"Must", text("cats")},
                {"MustNot", text("dogs")},
                {"Must", const0(kind(1))},
                {"MustNot", const0(kind(4))},
                {"Must", const0(facet("\x01\x00"sv))},
                {"Must", const0(pubkey('\x11'))}},
               0),
       TimeWindow{5, 4294967295}},
  };
}

TEST(BuildQuery, DebugFormsOfBuiltQueriesAreTheGoldens) {
  const skarvel::Schema schema = search_schema();
  const std::vector<std::pair<std::string, skarvel::Field>> ids = {
      {"seq", kFields.seq},   {"kind", kFields.kind},   {"pubkey", kFields.pubkey}, {"created_at", kFields.created_at},
      {"text", kFields.text}, {"names", kFields.names}, {"facets", kFields.facets}};
  // The goldens print field ids as numbers, so they mean something only if the real schema hands
  // out the ids in kFields. A field that moved is named here, before the goldens that depend on it
  // are compared.
  for (const auto& [name, id] : ids) EXPECT_EQ(engine(schema.get_field(name)), id) << name;

  for (const GoldenCase& c : golden_cases()) {
    SCOPED_TRACE(c.claim);
    Filter filter = parse_filter(c.filter);
    // parse_filter has already recorded the failure. Going on would dereference an empty search.
    if (!filter.search) continue;
    filter.hidden_kinds = c.hidden_kinds;
    const BuiltQuery built = build_query(kScope, filter, *filter.search, c.kinds_in_query);
    // Compares the whole string, so a change in clause order, nesting or minimum fails as surely
    // as a wrong term does.
    EXPECT_EQ(built.query->debug(), c.debug);
    EXPECT_EQ(built.window, c.window);
  }
}

// Every term query of the tree with its field and record option, in order.
void term_options(const skarvel::Query& query, std::vector<std::pair<skarvel::Field, skarvel::RecordOption>>& out) {
  // Walks depth first, so terms come out in clause order. A query of a type not tested for here,
  // such as a range, adds nothing and raises no failure, so a new wrapper type needs its own
  // branch or its terms go missing from the list.
  if (const auto* t = dynamic_cast<const skarvel::TermQuery*>(&query)) {
    out.emplace_back(t->term().field(), t->index_record_option());
  } else if (const auto* c = dynamic_cast<const skarvel::ConstScoreQuery*>(&query)) {
    term_options(c->query(), out);
  } else if (const auto* b = dynamic_cast<const skarvel::BooleanQuery*>(&query)) {
    for (const skarvel::QueryClause& clause : b->subqueries()) term_options(*clause.second, out);
  }
}

// Frequencies are needed only where a term adds to the score. Excluded words and the zero-score
// clauses just decide whether a document is in, so they are expected to ask for Basic. The debug
// form does not show the option, hence the walk with term_options.
TEST(BuildQuery, OnlySearchWordsReadFrequenciesEveryOtherTermOnlySelects) {
  using Option = skarvel::RecordOption;
  // Every filter names an author, so a pubkey term closes both expected lists.
  const auto filter_of = [](std::string_view kinds, std::string_view search) {
    return parse_filter(
        fmt::format(R"({{"kinds":{},"authors":["{}"],"search":"{}"}})", kinds, kAuthorA, search));
  };
  struct Row {
    Filter filter;
    std::vector<std::pair<skarvel::Field, Option>> want;
  };
  // In the first row two wanted words give WithFreqs. Then eggs and the two words of spam_ham give
  // three Basic terms on text, followed by kind, facet and pubkey: eight in all. The second row
  // has kind 0, which moves its words to names.
  const std::vector<Row> rows = {
      {filter_of("[1]", "cats dogs -eggs -spam_ham media:true"),
       {{kFields.text, Option::WithFreqs},
        {kFields.text, Option::WithFreqs},
        {kFields.text, Option::Basic},
        {kFields.text, Option::Basic},
        {kFields.text, Option::Basic},
        {kFields.kind, Option::Basic},
        {kFields.facets, Option::Basic},
        {kFields.pubkey, Option::Basic}}},
      {filter_of("[0]", "ali -bob"),
       {{kFields.names, Option::WithFreqs},
        {kFields.names, Option::Basic},
        {kFields.kind, Option::Basic},
        {kFields.pubkey, Option::Basic}}},
  };
  for (const Row& row : rows) {
    const BuiltQuery built = build_query(kScope, row.filter, *row.filter.search, true);
    std::vector<std::pair<skarvel::Field, Option>> got;
    term_options(*built.query, got);
    EXPECT_EQ(got, row.want) << built.query->debug();
  }
}

TEST(BuildQuery, BoxCloneKeepsEveryClauseInOrderWithItsOccur) {
  Filter filter = parse_filter(fmt::format(R"({{"kinds":[1],"authors":["{}"],"search":"cats -dogs"}})", kAuthorA));
  // Adds a second MustNot, so the clone has both occurs in alternation and a swapped or regrouped
  // clause would show.
  filter.hidden_kinds = {4};
  const BuiltQuery built = build_query(kScope, filter, *filter.search, true);
  const std::unique_ptr<skarvel::Query> clone = built.query->box_clone();
  const auto* original = dynamic_cast<const skarvel::BooleanQuery*>(built.query.get());
  const auto* copy = dynamic_cast<const skarvel::BooleanQuery*>(clone.get());
  // Fatal, since both pointers are dereferenced below and a failed cast gives null.
  ASSERT_NE(original, nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->debug(), original->debug());
  EXPECT_EQ(copy->minimum_number_should_match(), original->minimum_number_should_match());
  // In order: the word cats, the excluded dogs, kind 1, the hidden kind 4, the author.
  const std::vector<skarvel::Occur> occurs = {skarvel::Occur::Must, skarvel::Occur::MustNot, skarvel::Occur::Must,
                                              skarvel::Occur::MustNot, skarvel::Occur::Must};
  // Must hold before the loop, which indexes subqueries by the positions of occurs.
  ASSERT_EQ(copy->subqueries().size(), occurs.size());
  for (size_t i = 0; i < occurs.size(); ++i) {
    EXPECT_EQ(copy->subqueries()[i].first, occurs[i]) << i;
    EXPECT_EQ(copy->subqueries()[i].second->debug(), original->subqueries()[i].second->debug()) << i;
    EXPECT_NE(copy->subqueries()[i].second.get(), original->subqueries()[i].second.get()) << "a copy, not a share";
  }
}

// ---- any_term_query ----

std::vector<skarvel::Term> kind_terms(const std::vector<uint64_t>& kinds) {
  // Keeps the order and the repeats of its input. The tests below rely on that to tell whether
  // any_term_query sorts or drops repeats.
  std::vector<skarvel::Term> terms;
  for (uint64_t k : kinds) terms.push_back(skarvel::Term::from_u64(kFields.kind, k));
  return terms;
}

// Prints fields and terms exactly as passed, without sorting. The caller has to write them in the
// order the engine is expected to show.
std::string term_set(const std::vector<std::pair<skarvel::Field, std::vector<std::string>>>& fields) {
  std::vector<std::string> entries;
  for (const auto& [field, terms] : fields)
    entries.push_back(fmt::format("Field({}): [{}]", field, fmt::join(terms, ", ")));
  return fmt::format("TermSetQuery {{ terms_map: {{{}}} }}", fmt::join(entries, ", "));
}
std::string kind_term(uint64_t k) { return fmt::format("Term(field={}, type=U64, {})", kFields.kind, k); }
// Unlike pubkey(), takes a value of any length, so the term set test can use an empty value and
// one value that is a prefix of another.
std::string pubkey_term(std::string_view bytes) {
  return fmt::format("Term(field={}, type=Bytes, {})", kFields.pubkey, byte_list(bytes));
}

TEST(AnyTermQuery, OneTermIsAZeroScoreBasicTermQuery) {
  // A single term needs no union: the expected form is the term query directly inside the
  // zero-score wrapper.
  const std::unique_ptr<skarvel::Query> q = any_term_query(kind_terms({7}));
  EXPECT_EQ(q->debug(), const0(kind(7)));
  const auto* c = dynamic_cast<const skarvel::ConstScoreQuery*>(q.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->score(), 0.0f);
  const auto* t = dynamic_cast<const skarvel::TermQuery*>(&c->query());
  ASSERT_NE(t, nullptr);
  // Checked on the object because the debug form leaves the record option out.
  EXPECT_EQ(t->index_record_option(), skarvel::RecordOption::Basic);
}

TEST(AnyTermQuery, NoTermsAndUpToSixteenAreAZeroScoreUnionInTheGivenOrder) {
  // The empty list and both ends of the union's range. One term has its own form, tested above,
  // and seventeen turns into a term set, tested below.
  for (size_t n : {size_t{0}, size_t{2}, size_t{16}}) {
    SCOPED_TRACE(n);
    std::vector<uint64_t> kinds;
    // For 16 terms this runs from 1000 down to 985. Had the list been ascending, a builder that
    // sorts its terms would pass unnoticed.
    for (size_t i = 0; i < n; ++i) kinds.push_back(1000 - i);  // given in descending order
    const std::unique_ptr<skarvel::Query> q = any_term_query(kind_terms(kinds));
    std::vector<std::pair<std::string, std::string>> clauses;
    for (uint64_t k : kinds) clauses.emplace_back("Should", kind(k));
    // With no terms the union is empty and its minimum is 0; otherwise one Should clause has to
    // match.
    EXPECT_EQ(q->debug(), const0(boolean(clauses, n == 0 ? 0 : 1)));
    const auto* c = dynamic_cast<const skarvel::ConstScoreQuery*>(q.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->score(), 0.0f);
    const auto* b = dynamic_cast<const skarvel::BooleanQuery*>(&c->query());
    ASSERT_NE(b, nullptr);
    // Without this check an empty clause list would let the loop below pass without testing
    // anything.
    ASSERT_EQ(b->subqueries().size(), n);
    for (const skarvel::QueryClause& clause : b->subqueries()) {
      EXPECT_EQ(clause.first, skarvel::Occur::Should);
      const auto* t = dynamic_cast<const skarvel::TermQuery*>(clause.second.get());
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->index_record_option(), skarvel::RecordOption::Basic);
    }
  }
}

TEST(AnyTermQuery, SeventeenTermsAreATermSetSortedWithoutRepeats) {
  struct Row {
    std::string claim;
    std::vector<skarvel::Term> terms;
    std::string debug;
  };
  std::vector<uint64_t> distinct17;
  // 1700 down to 100, the reverse of the expected output, so the set has to sort.
  for (uint64_t k = 17; k >= 1; --k) distinct17.push_back(k * 100);
  std::vector<std::string> distinct17_sorted;
  for (uint64_t k = 1; k <= 17; ++k) distinct17_sorted.push_back(kind_term(k * 100));

  // One kind ten times among seven others; 256 and 1 differ in their last
  // two big-endian bytes, 70000 in a third.
  const std::vector<uint64_t> repeated = {5, 300, 5, 2, 5, 70000, 5, 1, 5, 256, 5, 9, 5, 65536, 5, 5, 5};
  // Four pubkey terms come first, then kinds from 1700 down to 500 fill the list to 17. That puts
  // the two fields in the opposite order to the one expected, and the values within them out of
  // order as well.
  std::vector<skarvel::Term> two_fields;
  for (std::string_view bytes : {"b", "ab", "", "a"})
    two_fields.push_back(skarvel::Term::from_bytes(kFields.pubkey, bytes));
  for (uint64_t k : distinct17) {
    if (two_fields.size() == 17) break;
    two_fields.push_back(skarvel::Term::from_u64(kFields.kind, k));
  }
  // The 13 kinds that fitted beside the four pubkey terms, 500 to 1700, now ascending.
  std::vector<std::string> two_fields_kinds;
  for (uint64_t k = 5; k <= 17; ++k) two_fields_kinds.push_back(kind_term(k * 100));

  std::vector<Row> rows;
  rows.push_back({"17 distinct", kind_terms(distinct17), term_set({{kFields.kind, distinct17_sorted}})});
  // The ten fives count towards the threshold: the 17 given terms hold only 8 distinct ones, yet a
  // term set is expected. The choice of form therefore comes before repeats are dropped.
  rows.push_back({"one of them ten times",
                  kind_terms(repeated),
                  term_set({{kFields.kind,
                             {kind_term(1), kind_term(2), kind_term(5), kind_term(9), kind_term(256), kind_term(300),
                              kind_term(65536), kind_term(70000)}}})});
  // kind is expected ahead of pubkey although the pubkey terms were given first. Within pubkey the
  // empty value leads, and "a" comes before "ab".
  rows.push_back({"two fields, each list by value bytes, a prefix first", std::move(two_fields),
                  term_set({{kFields.kind, two_fields_kinds},
                            {kFields.pubkey, {pubkey_term(""), pubkey_term("a"), pubkey_term("ab"), pubkey_term("b")}}})});
  for (Row& row : rows) {
    SCOPED_TRACE(row.claim);
    // Seventeen is the smallest count that gives a term set, so a row edited to another length
    // would no longer test the threshold. It has to be checked before the terms are moved out on
    // the next line.
    ASSERT_EQ(row.terms.size(), 17u);
    const std::unique_ptr<skarvel::Query> q = any_term_query(std::move(row.terms));
    // Up to sixteen terms come inside a ConstScoreQuery. Here the term set itself must be the
    // outermost query.
    ASSERT_NE(dynamic_cast<const skarvel::TermSetQuery*>(q.get()), nullptr) << "not wrapped";
    EXPECT_EQ(q->debug(), row.debug);
    EXPECT_EQ(q->box_clone()->debug(), row.debug);
  }
}

// ---- autocomplete_prefix ----

std::string times(std::string_view s, size_t n) {
  // n counts copies of s, not bytes: times("é", 20) is 40 bytes long.
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(AutocompletePrefix, KeepsTheFirstTwentyCharactersByTheirLeadBytes) {
  struct Row {
    std::string word, prefix;
  };
  // The limit is in characters, whatever their width: 20 of "é" are 40 bytes and 20 of "😀" are 80,
  // and both stay whole. The mixed row has 1 + 9 + 5 + 5 = 20 characters in 54 bytes before "zzz",
  // so just the "zzz" goes. In the cut-short rows the broken character counts by its lead byte:
  // after 19 letters it is the 20th and is kept as it stands, after 20 it is dropped.
  const std::vector<Row> rows = {
      {"", ""},
      {"a", "a"},
      {kWord20, kWord20},
      {kWord21, kWord20},
      {kWord25, kWord20},
      {times("é", 20), times("é", 20)},
      {times("é", 21), times("é", 20)},
      {times("日", 25), times("日", 20)},
      {times("😀", 21), times("😀", 20)},
      {"a" + times("é", 9) + times("日", 5) + times("😀", 5) + "zzz", "a" + times("é", 9) + times("日", 5) + times("😀", 5)},
      // A character cut short at the end is not walked past.
      {times("a", 19) + "\xE6\x97", times("a", 19) + "\xE6\x97"},
      {times("a", 20) + "\xF0\x9F", times("a", 20)},
  };
  for (const Row& row : rows) EXPECT_EQ(autocomplete_prefix(row.word), row.prefix) << row.word;
}

// ---- on a real index ----

const std::string kPub = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The creation time of the first note. Later notes follow one second apart, so a bound of kT0 + 2
// starts at seq 3.
constexpr uint64_t kT0 = 1'700'000'000;

struct Note {
  uint16_t kind;
  TagList tags;
  std::string content;
};

// Notes indexed into one segment, seq i + 1 created at kT0 + i.
struct NotesIndex {
  SearchIndexFixture ix;
  // The record at position i belongs to seq i + 1. matching() counts on this to name its hits by
  // the same seqs as the index.
  std::vector<Bytes> records;

  explicit NotesIndex(const std::vector<Note>& notes) {
    std::vector<skarvel::IndexDocument> docs;
    for (size_t i = 0; i < notes.size(); ++i) {
      records.push_back(quick_record(kPub, notes[i].kind, kT0 + i, notes[i].tags, notes[i].content));
      std::optional<skarvel::IndexDocument> doc = SearchDocument::from_record(*ix.handle, i + 1, view_of(records[i]));
      EXPECT_TRUE(doc) << notes[i].content;
      // A note that gives no document has failed the test already. It stays in records, so the
      // numbering of the notes after it does not shift.
      if (doc) docs.push_back(std::move(*doc));
    }
    ix.index_all(std::move(docs));
  }

  // Every match of the built query by seq with its score; a window drops
  // what lies outside it, as the collectors do.
  std::map<uint64_t, float> run(const BuiltQuery& built) const {
    std::map<uint64_t, float> out;
    const std::shared_ptr<const skarvel::Searcher> searcher = ix.handle->reader.searcher();
    // Scoring is enabled because callers compare the scores, not only the hits.
    const std::unique_ptr<skarvel::Weight> weight =
        engine(built.query->weight(skarvel::ScoringMode::enabled(*searcher)));
    for (size_t ord = 0; ord < searcher->num_segments(); ++ord) {
      const skarvel::SegmentView& segment = searcher->segment(ord);
      // Document ids start over in each segment, so the columns are read per segment and indexed
      // with that segment's own ids.
      const std::vector<std::optional<uint64_t>> seqs = SearchIndexFixture::column_values(segment, "seq");
      const std::vector<std::optional<uint64_t>> created = SearchIndexFixture::column_values(segment, "created_at");
      engine(weight->for_each(segment, [&](skarvel::DocId doc, skarvel::Score score) {
        // A document without a created_at value counts as second 0 and so falls outside any window
        // that starts later.
        if (built.window && !built.window->contains(created[doc].value_or(0))) return;
        // A missing seq would land under key 0. Seqs start at 1, so such an entry shows up as a
        // mismatch and cannot pass for a real note.
        out[seqs[doc].value_or(0)] = score;
      }));
    }
    return out;
  }

  // The seqs the relay's own per-record match takes.
  std::set<uint64_t> matching(const Filter& filter) const {
    // The reference result. It evaluates the filter on the raw records and never touches the
    // index, so an error in the built query cannot hide in both sides of a comparison.
    std::set<uint64_t> out;
    for (size_t i = 0; i < records.size(); ++i)
      if (filter.matches(view_of(records[i]))) out.insert(i + 1);
    return out;
  }
};

std::set<uint64_t> seqs_of(const std::map<uint64_t, float>& hits) {
  std::set<uint64_t> out;
  for (const auto& [seq, score] : hits) out.insert(seq);
  return out;
}

std::vector<Note> notes() {
  // Position matters: it sets both the seq and the creation time, and the tests below count on it.
  // "cats" is in seven of the eight notes, all but the sixth. Adding or moving a note means
  // working out the expected counts again.
  return {
      {1, {}, "cats dogs"},                                    // 1
      {1, {}, "cats birds"},                                   // 2
      {1, {}, "cats dogs birds"},                              // 3
      {1, {}, "cats cats cats"},                               // 4
      {1, {}, "cats with a picture https://x.example/a.jpg"},  // 5
      {1, {}, "dogs birds"},                                   // 6
      {1111, {{"topic", "pets"}}, "cats dogs and a topic"},    // 7
      {1, {{"topic", "pets"}}, "cats alone"},                  // 8
  };
}

TEST(BuildQueryOnAnIndex, BuiltQueriesMatchWhatThePerRecordTestTakes) {
  const NotesIndex index(notes());
  struct Row {
    std::string filter;
    size_t matches;  // a guard against a reference that takes nothing or everything
  };
  // Starting from the seven notes with "cats": -dogs_birds drops only note 3 and leaves 6, while
  // -dogs -birds drops 1, 2, 3 and 7 and leaves 4, 5 and 8. The last row takes seconds kT0 + 1 to
  // kT0 + 5, which are notes 2 to 6, and loses 3 and 6 to -dogs, leaving 3.
  const std::vector<Row> rows = {
      // Only the documents holding every word of a group drop.
      {R"({"search":"cats -dogs_birds"})", 6},
      {R"({"search":"cats -birds_dogs -birds_cats"})", 5},
      {R"({"search":"cats -dogs"})", 4},
      {R"({"search":"cats -dogs -birds"})", 3},
      {R"({"search":"cats media:true"})", 1},
      {R"({"search":"cats tag:topic"})", 2},
      {R"({"kinds":[1111],"search":"cats"})", 1},
      {fmt::format(R"({{"authors":["{}"],"search":"birds"}})", kPub), 3},
      {fmt::format(R"({{"since":{},"search":"cats"}})", kT0 + 2), 5},
      {fmt::format(R"({{"since":{},"until":{},"search":"-dogs"}})", kT0 + 1, kT0 + 5), 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.filter);
    const Filter filter = parse_filter(row.filter);
    if (!filter.search) continue;
    // The scope is taken from the live index here, not from kScope, so the query uses that index's
    // own fields and settings.
    const BuiltQuery built = build_query(QueryScope::of(*index.ix.handle), filter, *filter.search, true);
    const std::set<uint64_t> want = index.matching(filter);
    // First the reference is held to the count worked out by hand, then the index is held to the
    // reference.
    EXPECT_EQ(want.size(), row.matches);
    EXPECT_EQ(seqs_of(index.run(built)), want) << built.query->debug();
  }
}

TEST(BuildQueryOnAnIndex, SelectingClausesLeaveTheWordsScoresUnchanged) {
  const NotesIndex index(notes());
  const QueryScope scope = QueryScope::of(*index.ix.handle);
  const Filter words = parse_filter(R"({"search":"cats"})");
  // The scores of the bare word, the baseline for all the narrowed searches below.
  const std::map<uint64_t, float> scored = index.run(build_query(scope, words, *words.search, true));
  ASSERT_EQ(scored.size(), 7u);
  // Shows that the scores really differ between notes. If all were equal, the comparisons below
  // would prove little.
  ASSERT_GT(scored.at(4), scored.at(1)) << "BM25 scores: three times the word outweighs once";

  for (const std::string& json :
       {std::string(R"({"search":"cats media:true"})"), std::string(R"({"search":"cats tag:topic"})"),
        std::string(R"({"kinds":[1,1111],"search":"cats"})"),
        fmt::format(R"({{"authors":["{}"],"search":"cats"}})", kPub)}) {
    SCOPED_TRACE(json);
    const Filter filter = parse_filter(json);
    if (!filter.search) continue;
    const std::map<uint64_t, float> narrowed = index.run(build_query(scope, filter, *filter.search, true));
    // An empty result would make the loop after it pass without comparing a single score.
    ASSERT_FALSE(narrowed.empty());
    // Exact float equality is intended: a selecting clause scores 0, and adding 0 leaves the
    // word's score as it was. at() throws if narrowing brought in a note that the bare word did
    // not find.
    for (const auto& [seq, score] : narrowed) EXPECT_EQ(score, scored.at(seq)) << "seq " << seq;
  }
}

TEST(BuildQueryOnAnIndex, CountOverASearcherWithoutSegmentsIsZero) {
  const SearchIndexFixture ix;
  const std::shared_ptr<const skarvel::Searcher> searcher = ix.handle->reader.searcher();
  // Nothing has been indexed. The test means something only while the searcher really has no
  // segments, so that is asserted first.
  ASSERT_EQ(searcher->num_segments(), 0u);
  std::vector<std::string> kinds17;
  // Seventeen kinds, the count at which any_term_query goes over to a term set. The other filters
  // below cover a bare term, excluded words with a facet, and a time range.
  for (int k = 1; k <= 17; ++k) kinds17.push_back(std::to_string(k));
  for (const std::string& json :
       {std::string(R"({"search":"cats"})"), std::string(R"({"search":"cats -dogs media:true"})"),
        std::string(R"({"since":5,"search":"-dogs"})"),
        fmt::format(R"({{"kinds":[{}],"search":"cats"}})", fmt::join(kinds17, ","))}) {
    const Filter filter = parse_filter(json);
    if (!filter.search) continue;
    const BuiltQuery built = build_query(QueryScope::of(*ix.handle), filter, *filter.search, true);
    // Counting has to succeed and give 0 for every query shape, even with no segment to visit.
    EXPECT_EQ(engine(built.query->count(*searcher)), 0u) << built.query->debug();
  }
}

}  // namespace
}  // namespace kavro
