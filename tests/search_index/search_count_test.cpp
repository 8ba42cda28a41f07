// Word searches counted: events stored by the writer and indexed by the
// indexer thread, counted by the COUNT closure through the search index,
// against the brute-force matches a search of the same filter reaches; the
// hit bound and what it leaves unread; events the index and the tail both
// hold; events replaced, expired and deleted since they were indexed; and
// an index the count can't read.
#include "search_index/search_count.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/endian.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "base/writer_thread.h"
#include "hll/hll.h"
#include "query/count_closure.h"
#include "search_index/search_index.h"
#include "search_index/search_run.h"
#include "store/record_reads.h"
#include "store/store.h"
#include "support/damaged_index.h"
#include "support/events.h"
#include "support/eventually.h"
#include "support/query_oracle.h"
#include "support/search_checks.h"
#include "support/search_index_fixture.h"
#include "support/search_oracle.h"
#include "support/test_store.h"
#include <skarvel/document.h>

namespace kavro {
namespace {

using test::SearchedStore;

// Its text isn't indexed (search_excluded_kinds); its names are.
constexpr uint16_t kExcludedKind = 1063;

// ---- the oracle ----

// What a COUNT of the filters must give: every event a search of one of
// them reaches (the tail and the index, not the gap between them) in its
// current version, each once; with distinct authors the number of their
// authors. Registers of those authors when there is one filter with a tag.
struct ExpectedCount {
  std::set<uint64_t> seqs;
  uint64_t count = 0;
  std::optional<Hll> hll;
};

ExpectedCount expected_count(const SearchIndex& index, const Store& store, const std::vector<Filter>& filters) {
  Txn txn = must(store.begin_read());
  const uint32_t now = unix_now();
  ExpectedCount out;
  bool distinct = false;
  for (const Filter& given : filters) {
    if (given.never) continue;
    Filter f = given.clone();
    // The order is no count's business: newest first needs no scores.
    distinct = distinct || f.search->distinct_author;
    f.search->sort = Sort::New;
    f.search->distinct_author = false;
    for (const test::ExpectedHit& h : test::expected_search(index, store, txn, f, UINT64_MAX, now).order) {
      const std::optional<RecordView> view = must(store.live_record_at(txn, h.seq, now));
      if (view && must(is_current_version(store.tables, txn, h.seq, *view))) out.seqs.insert(h.seq);
    }
  }
  std::set<std::array<uint8_t, 32>> authors;
  const bool registers = filters.size() == 1 && filters.front().first_tag;
  if (registers) out.hll.emplace();
  for (uint64_t seq : out.seqs) {
    const RecordView view = *must(store.live_record_at(txn, seq, now));
    std::array<uint8_t, 32> pk;
    std::copy_n(view.pubkey(), 32, pk.begin());
    if (authors.insert(pk).second && registers)
      out.hll->add(pk.data(), Hll::offset_of_value(*filters.front().first_tag));
  }
  out.count = distinct ? authors.size() : out.seqs.size();
  return out;
}

// The COUNT closure over the store with the index.
Result<CountResult> count_with(const SearchedStore& s, const std::vector<Filter>& filters, CountRoute* route = nullptr) {
  return count_closure(s.store, s.index.get(), filters, CancelToken(), std::nullopt, route);
}

// ---- the corpus ----

// What notes carry besides their words, each in turn: tags, a link, a
// detected language.
struct NoteExtras {
  TagList tags;
  std::string link;
  const char* language = nullptr;
};

constexpr const char* kWords[] = {"amber", "birch", "cedar", "dune", "ember", "fjord", "glade", "heath", "inlet", "jade"};

// Indexed: notes with every condition's facet, profiles and articles with
// replaced versions, an excluded kind with names, reactions, and notes
// expired since or expiring later. Then, with the index held, the tail:
// newer notes, old notes stored late, a replaced profile and article.
struct Corpus {
  std::mt19937_64 rng{65};
  const uint32_t now = unix_now();
  const uint32_t base = now - 50000;
  const uint32_t busy = base + 333;  // a second many notes share
  std::vector<Author> authors = std::vector<Author>(5);
  const std::vector<NoteExtras> extras = {
      {},
      {{{"t", "nostr"}}},
      {{}, " https://img.example/p.jpg"},
      {{{"t", "nsfw"}}, " https://img.example/n.png"},
      {{{"proxy", "https://fedi.example/1", "activitypub"}}},
      {{{"client", "kavro app", "kavroclient"}}},
      {{}, "", "en"},
      {{}, "", "de"},
      {{{"expiration", std::to_string(now + 86400)}}},
  };

  // Words drawn towards the first of kWords, some in capitals.
  std::string words(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng);
      std::string w = kWords[static_cast<size_t>(u * u * std::size(kWords))];
      if (rng() % 6 == 0) std::transform(w.begin(), w.end(), w.begin(), [](char c) { return c & ~0x20; });
      out += (i ? " " : "") + w;
    }
    return out;
  }
  uint32_t when() { return rng() % 7 == 0 ? busy : base + static_cast<uint32_t>(rng() % 1500); }

  Bytes note(uint32_t at, size_t i) {
    const NoteExtras& x = extras[i % extras.size()];
    const AnalysisWord analysis =
        x.language ? 1u | static_cast<AnalysisWord>(x.language[0]) << 8 | static_cast<AnalysisWord>(x.language[1]) << 16
                   : kNoAnalysis;
    const Author& a = authors[rng() % authors.size()];
    return Record::encode(make_event(a, 1, at, x.tags, words(2 + rng() % 12) + x.link), analysis);
  }

  void build(SearchedStore& s) {
    // Live when they were stored, expired since.
    const TagList expiry = {{"expiration", std::to_string(now - 500)}};
    s.store_direct({make_record(authors[0], 1, base + 100, expiry, "amber expired"),
                    make_record(authors[1], 1, base + 101, expiry, "amber birch expired")},
                   now - 1000);
    s.start_writer();

    for (size_t i = 0; i < 150; ++i) s.publish(note(when(), i));
    const char* names[] = {"oldamber", "birchold", "amberly", "ambrose", "birchard", "cedric", "supercalifragilisticexpia"};
    for (size_t i = 0; i < std::size(names); ++i) {
      const size_t a = i < 2 ? i : i - 2;  // the first two are replaced by the next two
      s.publish(make_record(authors[a], 0, base + 10 + i, {}, fmt::format(R"({{"name":"{}"}})", names[i])));
    }
    for (uint32_t v = 0; v < 2; ++v)
      for (size_t a = v; a < 3; ++a)
        s.publish(make_record(authors[a], 30023, base + 200 + 100 * v, {{"d", "post"}}, "amber draft " + words(6)));
    for (size_t i = 0; i < 4; ++i)
      s.publish(make_record(authors[i], kExcludedKind, when(), {{"name", "amber photo " + std::to_string(i)}},
                            "amber birch file"));
    for (size_t i = 0; i < 8; ++i) s.publish(make_record(authors[i % 5], 7, when(), {}, "+"));

    s.start_indexer();
    s.hold_index();

    for (size_t i = 0; i < 20; ++i) s.publish(note(base + 1700 + static_cast<uint32_t>(rng() % 300), i));
    for (size_t i = 0; i < 4; ++i) s.publish(note(base - 3000 + static_cast<uint32_t>(i), i));  // old, stored late
    for (size_t i = 0; i < 3; ++i) s.publish(note(busy, i));
    s.publish(make_record(authors[0], 0, base + 1800, {}, R"({"name":"amberlynn"})"));
    s.publish(make_record(authors[2], 30023, base + 1800, {{"d", "post"}}, "amber draft three"));
  }
};

struct Case {
  std::string name;
  std::vector<Filter> filters;
};

// A filter's JSON: the scope's members, then the search text (which a
// scope may have opened itself).
std::string scoped(std::string_view scope, std::string_view text) {
  const bool opens = scope.find("\"search\"") != std::string_view::npos;
  return fmt::format("{{{}{}{}\"}}", scope, opens ? "" : "\"search\":\"", text);
}

// The corpus in its store, built once for the suite.
struct CountWorld {
  SearchedStore store{{kExcludedKind}};
  Corpus corpus;
  CountWorld() { corpus.build(store); }
};

class SearchCountOracle : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world_ = std::make_unique<CountWorld>(); }
  static void TearDownTestSuite() { world_.reset(); }

  // As the relay's filter checks hand it to the index.
  static Filter filter(const std::string& json) {
    return test::as_relay_checks(filter_from_json(json, world_->store.index->tag_names), {kExcludedKind});
  }

  static std::vector<Case> table() {
    const Corpus& k = world_->corpus;
    const std::string a0 = k.authors[0].hex(), a1 = k.authors[1].hex();
    const std::vector<std::string> texts = {
        "amber", "birch cedar", "jade", "AMBER Birch", "zulu", "amber zulu", "expired", "draft",
        // excluded words, single and a group
        "amber -birch", "amber -birch-cedar", "amber -zulu",
        // conditions
        "amber media:true", "amber -media:true", "amber nsfw:false", "amber protocol:activitypub",
        "amber client:kavroclient", "amber tag:t", "amber -tag:t", "amber language:en", "amber -language:de",
        // sorts count what they order
        "amber sort:new", "amber sort:top", "birch sort:hot",
        // distinct authors
        "amber distinct:author", "birch -cedar distinct:author", "draft distinct:author"};
    const std::vector<std::string> scopes = {
        "",
        R"("kinds":[1],)",
        R"("kinds":[30023],)",
        R"("kinds":[1,30023],)",
        R"("kinds":[0],"search":"autocomplete:false )",  // a profile's text
        fmt::format(R"("authors":["{}","{}"],)", a0, a1),
        R"("#t":["nostr"],)",
        fmt::format(R"("since":{0},"until":{0},)", k.busy),
        fmt::format(R"("since":{},)", k.busy),
        fmt::format(R"("since":{},"until":{},)", k.base - 3000, k.base + 250),
        R"("limit":3,)",  // no limit on a count
    };
    std::vector<Case> out;
    for (const std::string& scope : scopes)
      for (const std::string& text : texts) out.push_back({scoped(scope, text), {filter(scoped(scope, text))}});
    // Autocomplete on names: profiles alone, with the excluded kind, on every kind.
    for (const char* n : {"amb", "amber", "amb -amberly", "bir", "AMBR", "supercalifragilistice",
                          "supercalifragilisticexpialidocious", "amb distinct:author", "amb sort:new", "photo"}) {
      for (const char* scope : {R"("kinds":[0],)", R"("kinds":[0,1063],"search":"autocomplete:true )",
                                R"("search":"autocomplete:true )"})
        out.push_back({scoped(scope, n), {filter(scoped(scope, n))}});
    }
    // Hidden kinds, as the filter checks set them on broad filters.
    Filter hidden = filter(R"({"search":"amber"})");
    hidden.hidden_kinds.push_back(30023);
    std::sort(hidden.hidden_kinds.begin(), hidden.hidden_kinds.end());
    out.push_back({"kind 30023 hidden", {std::move(hidden)}});
    // Several filters: one set.
    out.push_back({"two words' union", {filter(R"({"search":"amber"})"), filter(R"({"search":"birch"})")}});
    out.push_back({"a filter and a narrower one", {filter(R"({"search":"amber","kinds":[1]})"),
                                                   filter(R"({"search":"amber"})")}});
    out.push_back({"distinct over two filters",
                   {filter(R"({"search":"amber distinct:author","kinds":[1]})"), filter(R"({"search":"draft"})")}});
    return out;
  }

  // Every case's COUNT equals the oracle's.
  static void expect_oracle(const char* state) {
    size_t nonempty = 0;
    for (const Case& c : table()) {
      SCOPED_TRACE(fmt::format("{}: {}", state, c.name));
      CountRoute route{};
      auto got = count_with(world_->store, c.filters, &route);
      ASSERT_TRUE(got.ok()) << got.error().message();
      const ExpectedCount want = expected_count(*world_->store.index, *world_->store.store, c.filters);
      EXPECT_EQ(got->count, want.count);
      EXPECT_EQ(got->hll, want.hll);
      const bool distinct = std::any_of(c.filters.begin(), c.filters.end(),
                                        [](const Filter& f) { return f.search->distinct_author; });
      EXPECT_EQ(route, distinct                ? CountRoute::distinct_authors
                       : c.filters.size() == 1 ? CountRoute::matched_seqs
                                               : CountRoute::union_of_filters);
      nonempty += want.count > 0;
    }
    EXPECT_GT(nonempty, 150u) << "the table counts something";
  }

  static inline std::unique_ptr<CountWorld> world_;
};

TEST_F(SearchCountOracle, EveryCountEqualsTheOracleWithTheIndexBehindAndAfterItCatchesUp) {
  SearchedStore& s = world_->store;
  EXPECT_LT(s.index->indexed_up_to(), s.next_seq()) << "the tail holds events";
  expect_oracle("index behind");
  s.release_index();
  expect_oracle("index caught up");
}

// ---- more than the tail reaches ----

TEST(SearchCountVolume, AnIndexBehindByMoreThanTheTailsDepthCountsNeitherGapNorRepeats) {
  SearchedStore s;
  const std::string pk = Author().hex();
  const uint32_t now = unix_now();
  auto notes = [&](size_t n, const char* word) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i)
      out.push_back(quick_record(pk, 1, now - 20000 + i % 5000, {}, fmt::format("volume {} {}", word, i % 97)));
    return out;
  };
  // Past the 10000 documents a search run reads: a count takes them all.
  s.store_direct(notes(60, "alpha"), now);
  s.store_direct(notes(kTailDepth + 300, "bravo"), now);
  s.start_indexer();
  s.hold_index();
  // What is stored from here on stays out of the searched index: the newest
  // 10000 are the tail, the 300 below them in neither.
  const uint64_t up_to = s.index->indexed_up_to();
  s.store_direct(notes(kTailDepth + 300, "charlie"), now);
  ASSERT_EQ(s.next_seq() - up_to, kTailDepth + 300);

  struct Case {
    const char* text;
    uint64_t behind, caught_up;
  };
  const std::vector<Case> cases = {{"volume", 60 + 2 * kTailDepth + 300, 60 + 2 * (kTailDepth + 300)},
                                   {"bravo", kTailDepth + 300, kTailDepth + 300},
                                   {"charlie", kTailDepth, kTailDepth + 300},
                                   {"alpha", 60, 60},
                                   {"volume -alpha", 2 * kTailDepth + 300, 2 * (kTailDepth + 300)},
                                   {"charlie 42", 103, 106}};
  for (bool caught_up : {false, true}) {
    if (caught_up) s.release_index();
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", caught_up ? "caught up" : "behind", c.text));
      const std::vector<Filter> filters = {filter_from_json(fmt::format(R"({{"search":"{}"}})", c.text))};
      auto got = count_with(s, filters);
      ASSERT_TRUE(got.ok()) << got.error().message();
      const uint64_t want = expected_count(*s.index, *s.store, filters).count;
      EXPECT_EQ(got->count, want);
      EXPECT_EQ(want, caught_up ? c.caught_up : c.behind);
    }
  }
}

// ---- the hit bound ----

// This thread's reads of the events table, by seq.
class EventReads {
 public:
  explicit EventReads(const Store& store) {
    const Table& events = store.tables.events;
    env_ = (*store.envs->load_list())[events.env]->handle();
    dbi_ = events.dbi;
    current_ = this;
    read_probe().store(&probe);
  }
  ~EventReads() {
    read_probe().store(nullptr);
    current_ = nullptr;
  }
  std::set<uint64_t> seqs;

 private:
  static void probe(const MDB_env* env, MDB_dbi dbi, std::string_view key) {
    if (current_ == nullptr || env != current_->env_ || dbi != current_->dbi_ || key.size() != 8) return;
    uint64_t seq = 0;
    std::memcpy(&seq, key.data(), 8);
    current_->seqs.insert(seq);
  }
  static inline thread_local EventReads* current_ = nullptr;
  const MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

// The index holds seven documents with the word, one of them gone from the
// store since; the tail holds an eighth event.
TEST(SearchCountBound, MoreHitsThanTheBoundAreRefusedBeforeAnyIndexHitIsRead) {
  SearchedStore s;
  const std::string pk = Author().hex();
  const uint32_t now = unix_now();
  std::vector<Bytes> indexed;
  for (int i = 0; i < 7; ++i) indexed.push_back(quick_record(pk, 1, now - 100 + i, {}, "quokka " + std::to_string(i)));
  const std::vector<uint64_t> seqs = s.store_direct(indexed, now);
  s.start_indexer();
  s.hold_index();
  const uint64_t tail = s.store_direct({quick_record(pk, 1, now - 10, {}, "quokka in the tail")}, now).front();
  {
    ActingWriter acting;
    unlink_event(*s.store, seqs.back());
  }

  const Filter filter = filter_from_json(R"({"search":"quokka"})");
  std::set<uint64_t> want(seqs.begin(), seqs.end() - 1);
  want.insert(tail);
  struct Case {
    uint64_t bound;
    bool refused;
  };
  for (const Case& c : {Case{7, false}, Case{6, true}, Case{0, true}}) {
    SCOPED_TRACE(c.bound);
    Txn txn = must(s.store->begin_read());
    absl::flat_hash_set<uint64_t> got;
    Status st;
    std::set<uint64_t> read;
    {
      EventReads reads(*s.store);
      st = add_search_matches(*s.index, *s.store, txn, filter, got, c.bound);
      read = reads.seqs;
    }
    if (c.refused) {
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(TooExpensive::is(st.error())) << st.error().message();
      for (uint64_t seq : seqs) EXPECT_FALSE(read.contains(seq)) << "index hit " << seq << " was read";
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), want);
    for (uint64_t seq : seqs) EXPECT_TRUE(read.contains(seq)) << "index hit " << seq << " was not read";
  }
  // The COUNT, with the relay's bound.
  auto counted = count_with(s, {filter});
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(counted->count, want.size());
}

// ---- what counts once, and what not at all ----

TEST(SearchCountOnce, AnEventBothTheTailAndTheIndexHoldCountsOnce) {
  SearchedStore s;
  s.start_writer();
  const std::string pk = Author().hex();
  const uint32_t at = unix_now() - 100;
  const std::vector<uint64_t> seqs = s.publish_all({quick_record(pk, 1, at, {}, "heron one"),
                                                    quick_record(pk, 1, at + 1, {}, "heron two heron"),
                                                    quick_record(pk, 1, at + 2, {}, "heron three")});
  s.start_indexer();
  // The searcher holds them all, but the published seq lags: as between a
  // commit's reload and its publication.
  s.index->next_seq.store(seqs[0]);
  const Filter filter = filter_from_json(R"({"search":"heron"})");
  {
    Txn txn = must(s.store->begin_read());
    auto tail = must(scan_unindexed_tail(*s.store, txn, filter, s.index->indexed_up_to()));
    EXPECT_EQ(tail.size(), 3u);
  }
  auto counted = count_with(s, {filter});
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  EXPECT_EQ(counted->count, 3u);
  auto distinct = count_with(s, {filter_from_json(R"({"search":"heron distinct:author"})")});
  ASSERT_TRUE(distinct.ok()) << distinct.error().message();
  EXPECT_EQ(distinct->count, 1u);
}

TEST(SearchCountOnce, EventsReplacedExpiredOrDeletedSinceTheyWereIndexedDontCount) {
  SearchedStore s;
  const uint32_t now = unix_now();
  const std::string alice = Author().hex(), bob = Author().hex();
  // Stored and indexed while they lived.
  const std::vector<uint64_t> first = s.store_direct(
      {
          quick_record(alice, 1, now - 950, {}, "walrus kept"),
          quick_record(alice, 1, now - 940, {{"expiration", std::to_string(now - 100)}}, "walrus expired"),
          quick_record(alice, 1, now - 930, {}, "walrus deleted"),
          quick_record(alice, 0, now - 920, {}, R"({"name":"walrus one","about":"walrus profile"})"),
          quick_record(bob, 30023, now - 910, {{"d", "tusks"}}, "walrus article first"),
      },
      now - 900);
  s.start_indexer();
  for (uint64_t seq : first) ASSERT_TRUE(holds(*s.index, seq)) << seq;
  s.hold_index();
  // Replaced and deleted while the index still holds them.
  const std::vector<uint64_t> later = s.store_direct(
      {
          quick_record(alice, 0, now - 500, {}, R"({"name":"walrus two","about":"walrus"})"),
          quick_record(bob, 30023, now - 500, {{"d", "tusks"}}, "walrus article second"),
      },
      now);
  {
    ActingWriter acting;
    unlink_event(*s.store, first[2]);
  }

  struct Want {
    const char* json;
    std::set<uint64_t> seqs;
  };
  const std::vector<Want> wants = {
      {R"({"search":"walrus"})", {first[0], later[0], later[1]}},
      {R"({"search":"walrus","kinds":[0]})", {later[0]}},  // autocomplete on names
      {R"({"search":"walrus","kinds":[30023]})", {later[1]}},
      {R"({"search":"expired"})", {}},
      {R"({"search":"deleted"})", {}},
      {R"({"search":"first"})", {}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.json);
    const Filter filter = filter_from_json(w.json);
    Txn txn = must(s.store->begin_read());
    absl::flat_hash_set<uint64_t> got;
    Status st = add_search_matches(*s.index, *s.store, txn, filter, got);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(std::set<uint64_t>(got.begin(), got.end()), w.seqs);
  }
}

// ---- an index the count can't read ----

// A damaged fast-field file: the word's documents are counted, but their
// seqs can't be read.
TEST(SearchCountErrors, AnIndexWhoseSeqsCantBeReadFailsTheCountWithTheEnginesError) {
  SearchIndexFixture f;
  std::vector<skarvel::IndexDocument> docs;
  for (uint64_t seq : {1, 2, 3}) {
    skarvel::IndexDocument doc;
    ASSERT_TRUE(doc.add_u64(f.handle->fields.seq, seq).ok());
    ASSERT_TRUE(doc.add_u64(f.handle->fields.kind, 1).ok());
    ASSERT_TRUE(doc.add_u64(f.handle->fields.created_at, 1000).ok());
    ASSERT_TRUE(doc.add_text(f.handle->fields.text, "orphan").ok());
    docs.push_back(std::move(doc));
  }
  f.index_all(std::move(docs));
  test::damage_fast_fields(f.scratch.path());
  ScratchDir dir;
  const std::shared_ptr<Store> store = open_test_store(dir.path());

  Txn txn = must(store->begin_read());
  absl::flat_hash_set<uint64_t> got;
  Status st = add_search_matches(*f.handle, *store, txn, filter_from_json(R"({"search":"orphan"})"), got);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(TooExpensive::is(st.error()));
  EXPECT_EQ(st.error().one_line(), "An IO error occurred: 'failed to read block content'");
}

}  // namespace
}  // namespace kavro
