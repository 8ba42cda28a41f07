// The search benchmarks' references (FTS5, Xapian, the chosen words) are
// given the text the relay's index takes in of each event: a word of an
// event the index leaves out would make them find what no search can.
#include "search_corpus.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/unix_now.h"
#include "config/config.h"
#include "search/text.h"
#include "search_index/search_index.h"
#include "support/events.h"
#include "support/indexed_store.h"
#include <skarvel/term.h>

namespace kavro {
namespace {

TEST(SearchCorpusReference, EveryWordIsInExactlyTheEventsTheIndexFindsItIn) {
  // The corpus's settings keep the default excluded kinds.
  IndexedStore s(nullptr, default_search_excluded_kinds());
  Author author, zapper;
  // A zap receipt's description is its request's JSON: "created", "pubkey",
  // "content" and "tags" in every one, and its kind's text isn't indexed.
  const Event request = make_event(zapper, 9734, 1'700'000'000, {{"p", author.hex()}});
  const std::vector<Bytes> records = {
      make_record(author, 1, 1'700'000'001, {{"t", "walrus"}}, "a note created at noon"),
      make_record(author, 0, 1'700'000'002, {}, R"({"name":"created","about":"walrus keeper"})"),
      make_record(zapper, 9735, 1'700'000'003,
                  {{"p", author.hex()}, {"description", request.to_json()}, {"bolt11", "lnbc10n1x"}}),
      make_record(author, 30023, 1'700'000'004, {{"d", "x"}, {"title", "walrus pubkey"}}, "long form content"),
  };
  s.add_at(records, unix_now());
  s.index_stored();

  std::map<std::string, uint64_t> holding;  // word: the reference texts that hold it
  std::set<std::string> words;              // every word of the events' texts, indexed or not
  for (const Bytes& record : records) {
    const RecordView view = view_of(record);
    std::set<std::string> seen;
    for_each_token(bench::indexed_text(view), [&](std::string_view w) {
      seen.emplace(w);
      return true;
    });
    for (const std::string& w : seen) ++holding[w];
    for_each_token(Record::search_text(view), [&](std::string_view w) {
      words.emplace(w);
      return true;
    });
  }
  ASSERT_TRUE(words.contains("created") && words.contains("pubkey"));
  const auto searcher = s.index->reader.searcher();
  for (const std::string& w : words)
    EXPECT_EQ(holding[w], must(searcher->doc_freq(skarvel::Term::from_text(s.index->fields.text, w)))) << w;
}

}  // namespace
}  // namespace kavro
