// The search document of an event, indexed into a real index of the search
// schema and found (or not) by the terms a search asks for.
#include "search_index/document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "facets/facets.h"
#include "search/text.h"
#include "search/tokenizer.h"
#include "search_index/search_index.h"
#include "support/engine_result.h"
#include "support/events.h"
#include "support/search_index_fixture.h"
#include <skarvel/boolean_query.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/reader.h>
#include <skarvel/searcher.h>
#include <skarvel/segment_view.h>
#include <skarvel/term.h>
#include <skarvel/term_query.h>

namespace kavro {
namespace {

// Builds search documents from event records and checks, in a real index, which terms find them.
// The first test runs a table: rows become records, records become documents, and the documents
// are indexed together before any term is counted. A row's position in the table sets its seq and
// creation time, which ties an indexed document back to its row. The later tests cover the largest
// 16-bit kind, the cutting of a facet value out of a key, and the exact tokens made from names,
// the last two by calling the static functions without an index.
const std::string kPubkey = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr uint64_t kBaseTime = 1'700'000'000;

// Turns two hex digits at a time into one byte, so the 64 digits give 32 bytes. The first pair,
// "79", becomes the byte 0x79.
std::string raw_pubkey() {
  std::string out;
  for (size_t i = 0; i < kPubkey.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(kPubkey.substr(i, 2), nullptr, 16)));
  return out;
}

// Input for facet_key; the kind it also takes comes from the row that holds the facet.
struct Facet {
  FacetType type;
  std::string payload;
};

// One row of the table. When document is false the test stops after checking that the seq is
// absent, so the term lists after it are not read. Rows may leave out trailing members, which are
// then empty and check nothing.
struct Case {
  const char* claim;
  uint16_t kind;
  TagList tags;
  std::string content;
  // Whether from_record must give a document for this record.
  bool document;
  // Words that must, or must not, match in the text field and in the names field. The two are
  // looked up apart, so a word such as "sailor" can be required in one and forbidden in the other.
  std::vector<std::string> text, not_text, names, not_names;
  std::vector<Facet> facets;
};

std::vector<Case> cases() {
  const std::string word25 = "abcdefghijklmnopqrstuvwxy";
  // The letters a to t, exactly as long as the longest prefix the rows expect.
  const std::string word20 = word25.substr(0, 20);
  std::vector<std::string> prefixes25;
  // Lengths 1 to 20, from "a" to the prefix ending in "t". The row using them also requires that
  // 21 and 25 characters find nothing in names.
  for (size_t n = 1; n <= 20; ++n) prefixes25.push_back(word25.substr(0, n));
  return {
      {"punctuation, spaces and emoji only: no document", 1, {}, " ... !!! ?? 😀🎉 -- ", false},
      {"an excluded kind with a name: names, and an empty text", 30023, {{"title", "Rust notes"}},
       "long article words", true, {}, {"long", "article", "rust"}, {"r", "ru", "rust", "n", "notes"}, {"article"}},
      {"an excluded kind without names: no document", 3, {}, "hello friends", false},
      {"an excluded kind whose names are punctuation only: no document", 30023, {{"title", "!!! ???"}},
       "long article words", false},
      {"digits only pass the gate", 1, {}, "12345 -- 678", true, {"12345", "678"}},
      {"a letter outside ASCII alone passes the gate", 1, {}, "(é)", true, {"e"}},
      {"an ideograph alone passes the gate", 1, {}, "「日本」", true, {"日本"}},
      {"a name word gives every prefix", 1, {{"title", "Alice"}}, "", true, {"alice"}, {},
       {"a", "al", "ali", "alic", "alice"}, {"alicea", "lice"}},
      {"a word of 25 characters gives its prefixes of 1 to 20 characters", 1, {{"title", word25}}, "", true,
       {word25}, {}, prefixes25, {word25.substr(0, 21), word25}},
      {"a word of 20 characters gives itself as its last prefix", 1, {{"title", word20}}, "", true, {}, {},
       {word20.substr(0, 1), word20}},
      {"a name outside ASCII is cut after whole characters, as the analyzer folds it", 1,
       {{"title", "Élan 日本語"}}, "", true, {}, {}, {"e", "el", "ela", "elan", "日", "日本", "日本語"}},
      {"every word of several names gives prefixes", 0, {},
       R"({"name":"Bob Smith","display_name":"Carl","about":"sailor"})", true, {"bob", "smith", "carl", "sailor"}, {},
       {"b", "bob", "s", "smith", "c", "carl"}, {"sailor", "sa"}},
      {"facets without the kind", 1,
       {{"client", "Damus", "damus"}, {"proxy", "https://x.example/1", "activitypub"}, {"topic", "rust"}},
       "with facets", true, {"with", "facets"}, {}, {}, {},
       {{FacetType::Client, "damus"}, {FacetType::Protocol, "activitypub"}, {FacetType::Tag, "topic"}}},
  };
}

TEST(SearchDocument, IndexedDocumentsAreFoundByTheirTermsAsTheTableSays) {
  SearchIndexFixture ix;
  const std::vector<Case> table = cases();
  std::vector<Bytes> records;
  std::vector<skarvel::IndexDocument> docs;
  // Row i gets seq 100 + i and time kBaseTime + i: row 4, the digits, is seq 104 at 1700000004.
  // The second loop computes the same numbers, so both must change together.
  for (size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    records.push_back(quick_record(kPubkey, c.kind, kBaseTime + i, c.tags, c.content));
    std::optional<skarvel::IndexDocument> doc =
        SearchDocument::from_record(*ix.handle, 100 + i, view_of(records.back()));
    EXPECT_EQ(doc.has_value(), c.document) << c.claim;
    // A row without a document leaves a gap in the seqs; the rows after it keep their own numbers.
    if (doc) docs.push_back(std::move(*doc));
  }
  ix.index_all(std::move(docs));

  const std::map<uint64_t, uint64_t> created = ix.created_at_by_seq();
  for (size_t i = 0; i < table.size(); ++i) {
    const Case& c = table[i];
    const uint64_t seq = 100 + i;
    SCOPED_TRACE(c.claim);
    // Fatal because created.at(seq) below would throw for a missing seq. It also shows that rows
    // without a document left nothing in the index.
    ASSERT_EQ(created.contains(seq), c.document);
    if (!c.document) continue;
    EXPECT_EQ(created.at(seq), kBaseTime + i);
    const SearchFields& f = ix.handle->fields;
    EXPECT_EQ(ix.count(seq, skarvel::Term::from_u64(f.kind, c.kind)), 1u);
    EXPECT_EQ(ix.count(seq, skarvel::Term::from_bytes(f.pubkey, raw_pubkey())), 1u) << "the raw 32 bytes";
    // The hex spelling must not match, which pins the term to the raw bytes.
    EXPECT_EQ(ix.count(seq, skarvel::Term::from_bytes(f.pubkey, kPubkey)), 0u);
    for (const std::string& w : c.text) EXPECT_EQ(ix.text(seq, w), 1u) << "text " << w;
    for (const std::string& w : c.not_text) EXPECT_EQ(ix.text(seq, w), 0u) << "text " << w;
    // Counts are asked per seq because rows share terms: the prefix "a" belongs to the names of
    // three rows and must still count once here.
    for (const std::string& w : c.names) EXPECT_EQ(ix.names(seq, w), 1u) << "names " << w;
    for (const std::string& w : c.not_names) EXPECT_EQ(ix.names(seq, w), 0u) << "names " << w;
    for (const Facet& facet : c.facets) {
      const std::string key = facet_key(facet.type, facet.payload, c.kind);
      // The indexed term is the key without its last two bytes, so one term finds the facet value
      // whatever the kind. The full key must find nothing.
      EXPECT_EQ(ix.count(seq, skarvel::Term::from_bytes(f.facets, key.substr(0, key.size() - 2))), 1u) << facet.payload;
      EXPECT_EQ(ix.count(seq, skarvel::Term::from_bytes(f.facets, key)), 0u) << facet.payload;
    }
  }
}

TEST(SearchDocument, AKindOfSixteenBitsIsIndexedAsItsU64) {
  SearchIndexFixture ix;
  const Bytes record = quick_record(kPubkey, 65535, kBaseTime, {}, "words");
  std::vector<skarvel::IndexDocument> docs;
  docs.push_back(*SearchDocument::from_record(*ix.handle, 1, view_of(record)));
  ix.index_all(std::move(docs));
  EXPECT_EQ(ix.count(1, skarvel::Term::from_u64(ix.handle->fields.kind, 65535)), 1u);
  // Comparing the whole map also proves that seq 1 is the only document.
  EXPECT_EQ(ix.created_at_by_seq(), (std::map<uint64_t, uint64_t>{{1, kBaseTime}}));
}

TEST(SearchDocument, AFacetValueIsTheWholeValueAKeyBeginsWith) {
  using namespace std::literals;
  // Kept in a named string because the last row holds views into it, which must stay valid until
  // the loop ends.
  const std::string tagged = facet_key(FacetType::Tag, "topic", 30023);
  struct Row {
    std::string_view key;
    std::optional<std::string_view> value;
  };
  // The second byte is the payload's length, and the value is those two bytes plus the payload. In
  // "\x05\x03ab" three bytes are promised and two follow, so there is no value; with length 2 the
  // value ends after "ab" and the trailing two bytes are dropped. The sv suffix keeps embedded
  // zero bytes, and the split literals stop "ab" from being read as part of the hex escape.
  const Row table[] = {
      {""sv, std::nullopt},
      {"\x01"sv, std::nullopt},
      {"\x01\x00"sv, "\x01\x00"sv},
      {"\x01\x00\x00\x01"sv, "\x01\x00"sv},
      {"\x05\x03" "ab"sv, std::nullopt},
      {"\x05\x02" "ab\x75\x30"sv, "\x05\x02" "ab"sv},
      {tagged, std::string_view(tagged).substr(0, tagged.size() - 2)},
  };
  for (const Row& row : table) EXPECT_EQ(SearchDocument::facet_value(row.key), row.value) << row.key.size();
}

struct Tok {
  size_t position;
  std::string text;
  bool operator==(const Tok&) const = default;
};

// Checks the offsets and position length that are the same for all name tokens, and keeps position
// and text for the caller to compare.
std::vector<Tok> tokens_of(std::string_view names) {
  std::vector<Tok> out;
  for (const skarvel::Token& t : SearchDocument::name_tokens(names)) {
    EXPECT_EQ(t.offset_from, 0u);
    EXPECT_EQ(t.offset_to, 0u);
    EXPECT_EQ(t.position_length, 1u);
    out.push_back({t.position, t.text});
  }
  return out;
}

TEST(SearchDocument, NameTokensArePrefixesShortestFirstAtTheIndexOfTheirWord) {
  const std::string word25 = "abcdefghijklmnopqrstuvwxy";
  std::vector<Tok> of25;
  // All twenty have position 0, since a position counts words and not tokens. In "one two\nthree"
  // the prefixes of "two" are at 1 and those of "three" at 2, the newline parting words as the
  // space does.
  for (size_t n = 1; n <= 20; ++n) of25.push_back({0, word25.substr(0, n)});
  struct NamesCase {
    std::string names;
    std::vector<Tok> tokens;
  };
  const NamesCase table[] = {
      {"alice", {{0, "a"}, {0, "al"}, {0, "ali"}, {0, "alic"}, {0, "alice"}}},
      {"x", {{0, "x"}}},
      {word25, of25},
      {"one two\nthree", {{0, "o"}, {0, "on"}, {0, "one"}, {1, "t"}, {1, "tw"}, {1, "two"}, {2, "t"}, {2, "th"},
                          {2, "thr"}, {2, "thre"}, {2, "three"}}},
      {"日本", {{0, "日"}, {0, "日本"}}},
      {"Élan", {{0, "e"}, {0, "el"}, {0, "ela"}, {0, "elan"}}},
      {"!!! ?", {}},
      {"", {}},
  };
  for (const NamesCase& c : table) EXPECT_EQ(tokens_of(c.names), c.tokens) << c.names;
}

}  // namespace
}  // namespace kavro
