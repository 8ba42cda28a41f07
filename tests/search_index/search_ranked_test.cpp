// The ranked sorts of word searches ("sort:top", "hot", "controversial",
// "rising", "zaps") over a store whose engagement comes from real
// reactions, replies, reposts and zaps, stored through the writer's insert
// with the ranking side on and indexed by the indexer thread: each answer
// against the word matches of the query oracle ranked by rank_candidates;
// the tail, the gap below it, and each route with its bounds.
#include "search_index/search_run.h"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/unix_now.h"
#include "base/writer_thread.h"
#include "filter/filter.h"
#include "rank/engagement.h"
#include "rank/order.h"
#include "rank/rank_kind.h"
#include "rank/score.h"
#include "record/record.h"
#include "search_index/search_index.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fail_at.h"
#include "support/indexed_store.h"
#include "support/query_oracle.h"
#include "support/seed.h"
#include "support/test_store.h"

namespace kavro {
namespace {

using Pubkey = std::array<uint8_t, 32>;

const char* const kSorts[] = {"top", "hot", "controversial", "rising", "zaps"};

// A store with the ranking side and its search index.
struct RankedIndex : IndexedStore {
  RankedIndex() : IndexedStore(std::make_shared<RankingData>()) {}

  std::vector<uint64_t> add(const std::vector<Bytes>& records, uint32_t at = unix_now()) {
    return add_at(records, at);
  }

  std::vector<uint64_t> tail_seqs(const std::vector<uint64_t>& seqs) const {
    std::vector<uint64_t> out;
    for (uint64_t s : seqs)
      if (s >= index->indexed_up_to()) out.push_back(s);
    return out;
  }
};

// One hit of the reference order, with the score it ranks by.
struct RankedHit {
  uint64_t seq = 0;
  uint64_t score = 0;
  Pubkey author{};
};

// What the run must answer, by brute force.
struct Expected {
  // Every word match that has a score, ranked, by seq.
  absl::flat_hash_map<uint64_t, RankedHit> scored;
  // The first of each author's best score, with distinct authors.
  absl::flat_hash_map<Pubkey, uint64_t> best_of_author;
  // The answer: distinct authors and the cut applied.
  std::vector<RankedHit> answer;
};

// Every live, current event that matches the filter and its words (the
// query oracle's matches), but those the run can't see by design: between
// the index's indexed_up_to and the tail's start (next_seq - 10000), and,
// with `newest_indexed`, the indexed ones older than the newest that many
// (distinct created_at assumed). Ranked by rank_candidates, the order of
// src/rank, each hit with its score (a profile search by controversial or
// rising: its author's place among the best authors of that kind).
// REQUIRES: the wall clock reads the same second throughout, as for the run.
Expected expected_ranked(const RankedIndex& ri, const Filter& filter, uint64_t limit, uint32_t now,
                         std::optional<size_t> newest_indexed = std::nullopt) {
  const Store& store = *ri.store;
  Txn txn = must(store.begin_read());
  const uint64_t next = must(current_next_seq(store));
  const uint64_t indexed = ri.index->indexed_up_to();
  const uint64_t tail_start = std::max(indexed, next > kTailDepth ? next - kTailDepth : 0);
  std::vector<SearchHit> hits, index_hits;
  for (uint64_t seq : oracle_seqs(store, txn, filter, UINT64_MAX, now)) {
    if (seq >= indexed && seq < tail_start) continue;
    const std::optional<RecordView> view = must(store.live_record_at(txn, seq, now));
    EXPECT_TRUE(view) << "an oracle match is live";
    if (view) (seq < indexed ? index_hits : hits).push_back(SearchHit{seq, *view});
  }
  if (newest_indexed && index_hits.size() > *newest_indexed) {
    sort_hits_by_time(index_hits);
    index_hits.resize(*newest_indexed);
  }
  hits.insert(hits.end(), index_hits.begin(), index_hits.end());
  must(rank_candidates(store, txn, filter, filter.search->sort, hits));

  const RankKind kind = rank_kind_of(filter.search->sort, filter, store.settings().wot.has_value());
  absl::flat_hash_map<Pubkey, uint64_t> place;
  if (ranks_profiles_by_authors(filter, kind)) {
    const std::vector<Pubkey> authors = must(top_ranked_entries(store, txn, kind));
    for (size_t i = 0; i < authors.size(); ++i) place.try_emplace(authors[i], authors.size() - i);
  }
  Expected e;
  std::vector<RankedHit> order;
  for (const SearchHit& h : hits) {
    RankedHit r{h.seq, 0, author_of(h.record)};
    r.score = ranks_profiles_by_authors(filter, kind)
                  ? place[r.author]
                  : must(candidate_score(store, txn, kind, h.record.id(), h.record.pubkey(), h.record.created_at(),
                                         unix_now()));
    EXPECT_NE(r.score, 0u) << "rank_candidates keeps only scored hits";
    e.scored[r.seq] = r;
    order.push_back(r);
  }
  absl::flat_hash_set<Pubkey> authors;
  for (const RankedHit& r : order) {
    if (filter.search->distinct_author && !authors.insert(r.author).second) continue;
    e.best_of_author.try_emplace(r.author, r.score);
    if (e.answer.size() < limit) e.answer.push_back(r);
  }
  return e;
}

// Empty when `got` answers as expected: the expected scores place by place,
// each hit a scored match, none twice; with distinct authors each author
// once, with its best score. Equal scores may come in any order, and the
// limit may cut a group of them at any member.
std::string compare_ranked(const Expected& e, const std::vector<uint64_t>& got, bool distinct) {
  std::string out;
  std::vector<uint64_t> want_scores, got_scores;
  for (const RankedHit& r : e.answer) want_scores.push_back(r.score);
  absl::flat_hash_set<uint64_t> seen;
  absl::flat_hash_set<Pubkey> authors;
  for (uint64_t seq : got) {
    const auto it = e.scored.find(seq);
    if (it == e.scored.end()) {
      out += fmt::format("seq {} is no scored match; ", seq);
      got_scores.push_back(0);
      continue;
    }
    got_scores.push_back(it->second.score);
    if (!seen.insert(seq).second) out += fmt::format("seq {} twice; ", seq);
    if (distinct) {
      if (!authors.insert(it->second.author).second) out += fmt::format("seq {}: its author twice; ", seq);
      if (e.best_of_author.at(it->second.author) != it->second.score)
        out += fmt::format("seq {}: not its author's best; ", seq);
    }
  }
  if (got_scores != want_scores) {
    out += "scores differ:\n  want";
    for (const RankedHit& r : e.answer) out += fmt::format(" {}:{}", r.seq, r.score);
    out += "\n  got ";
    for (size_t i = 0; i < got.size(); ++i) out += fmt::format(" {}:{}", got[i], got_scores[i]);
  }
  return out;
}

struct RankedRun {
  std::vector<uint64_t> seqs;
  SearchRunStats stats;
  Expected expected;
};

// The run and the oracle within one second of the wall clock, which rising
// and expiry read.
RankedRun run_and_expect(const RankedIndex& ri, const Filter& filter, uint64_t limit, const RankedBounds& bounds = {},
                   std::optional<size_t> newest_indexed = std::nullopt) {
  for (int attempt = 0;; ++attempt) {
    const uint32_t now = unix_now();
    RankedRun r;
    {
      Txn txn = must(ri.store->begin_read());
      auto hits = run_search(*ri.index, *ri.store, txn, filter, limit, now, r.stats, bounds);
      EXPECT_TRUE(hits.ok()) << hits.error().one_line();
      if (hits.ok())
        for (const SearchHit& h : *hits) r.seqs.push_back(h.seq);
    }
    r.expected = expected_ranked(ri, filter, limit, now, newest_indexed);
    if (unix_now() == now || attempt == 5) return r;
  }
}

void expect_ranked_as_oracle(const RankedIndex& ri, const std::string& json, uint64_t limit,
                             const RankedBounds& bounds = {}) {
  SCOPED_TRACE(fmt::format("{} limit {}", json, limit));
  const Filter filter = filter_from_json(json);
  const RankedRun r = run_and_expect(ri, filter, limit, bounds);
  EXPECT_EQ(compare_ranked(r.expected, r.seqs, filter.search->distinct_author), "");
}

// ---- the corpus ----

Bytes note(const std::string& author, uint32_t at, std::string content, TagList tags = {}, uint16_t kind = 1) {
  return quick_record(author, kind, at, std::move(tags), std::move(content));
}

struct Target {
  std::string id;  // hex
  std::string author;
  uint32_t created_at = 0;
};

// Notes, replies, two versions of articles and profiles of eight authors,
// over the two weeks before now, some expiring, with words from a small
// vocabulary ("apple" in most, "zygote" in two); then reactions, replies,
// reposts and zaps (of events and of profiles) from a crowd, a random few
// each. Some notes are removed or hidden afterwards.
struct Corpus {
  std::vector<Author> authors{8};
  std::vector<Author> crowd{24};
  std::vector<Target> targets;
  std::vector<uint64_t> word_seqs;  // the events stored with vocabulary words
};

Target target_of(const Bytes& record) {
  const RecordView v = view_of(record);
  return Target{to_hex(v.id(), 32), to_hex(v.pubkey(), 32), v.created_at()};
}

std::string words(std::mt19937_64& rng) {
  static const char* const kWords[] = {"apple", "birch", "cedar", "delta"};
  std::string out = "filler";
  for (const char* w : kWords)
    if (rng() % 100 < (w == kWords[0] ? 80u : 35u)) out += std::string(" ") + w;
  return out;
}

// The engagement of a random few of the crowd with each target.
std::vector<Bytes> engagement(Corpus& c, std::mt19937_64& rng, uint32_t now, const std::vector<Target>& targets) {
  std::vector<Bytes> out;
  std::set<std::string> ids;
  for (const Target& t : targets) {
    const uint32_t after = std::min(now, t.created_at + 60);
    const size_t n = rng() % 7;
    for (size_t i = 0; i < n; ++i) {
      const Author& who = c.crowd[rng() % c.crowd.size()];
      const uint32_t at = after + static_cast<uint32_t>(rng() % (now - after + 1));
      switch (rng() % 5) {
        case 0:
        case 1: out.push_back(note(who.hex(), at, "+", {{"e", t.id}, {"p", t.author}}, 7)); break;
        case 2: out.push_back(note(who.hex(), at, "a reply " + words(rng), {{"e", t.id, "", "reply"}, {"p", t.author}})); break;
        case 3: out.push_back(note(who.hex(), at, "", {{"e", t.id}, {"p", t.author}}, 6)); break;
        default: {
          static const char* const kInvoices[] = {"lnbc10n1x", "lnbc25n1x", "lnbc100n1x", "lnbc500n1x"};
          TagList request_tags = {{"p", t.author}};
          if (rng() % 4 != 0) request_tags.push_back({"e", t.id});  // else a zap of the profile alone
          const Event request = make_event(who, 9734, at - 1, request_tags);
          out.push_back(note(c.crowd[0].hex(), at,
                             "", {{"description", request.to_json()}, {"bolt11", kInvoices[rng() % 4]}}, 9735));
        }
      }
      // The same reaction by the same author in the same second is one event.
      if (!ids.insert(target_of(out.back()).id).second) out.pop_back();
    }
  }
  return out;
}

Corpus build_corpus(RankedIndex& ri, uint64_t seed) {
  Corpus c;
  std::mt19937_64 rng(seed);
  const uint32_t now = unix_now();
  const uint32_t two_weeks = 2 * 604800;
  const auto when = [&] { return now - two_weeks + static_cast<uint32_t>(rng() % two_weeks); };
  const auto author = [&] { return c.authors[rng() % c.authors.size()].hex(); };

  std::vector<Bytes> events, expiring;
  for (int i = 0; i < 260; ++i) events.push_back(note(author(), when(), words(rng)));
  events.push_back(note(author(), when(), "a rare zygote"));
  events.push_back(note(author(), when(), "another zygote"));
  for (int i = 0; i < 15; ++i) {
    const std::string a = author();
    const std::string d = "article " + std::to_string(i);
    const uint32_t at = when();
    events.push_back(note(a, at, "an article " + words(rng), {{"d", d}}, 30023));
    events.push_back(note(a, std::min(now, at + 3600), "the article again " + words(rng), {{"d", d}}, 30023));
  }
  for (size_t i = 0; i < c.authors.size(); ++i)
    events.push_back(note(c.authors[i].hex(), when(),
                          fmt::format(R"({{"name":"{} person{}"}})", i % 2 ? "apple" : "birch", i), {}, 0));
  for (int i = 0; i < 12; ++i)
    expiring.push_back(note(author(), when(), words(rng), {{"expiration", std::to_string(now - 30)}}));

  const std::vector<uint64_t> seqs = ri.add(events, now);
  const std::vector<uint64_t> expiring_seqs = ri.add(expiring, now - 3600);
  c.word_seqs = seqs;
  c.word_seqs.insert(c.word_seqs.end(), expiring_seqs.begin(), expiring_seqs.end());
  for (const Bytes& e : events) c.targets.push_back(target_of(e));
  for (const Bytes& e : expiring) c.targets.push_back(target_of(e));
  const std::vector<Bytes> first = engagement(c, rng, now, c.targets);
  ri.add(first, now);
  // Then some of the crowd's replies engaged with in turn.
  std::vector<Target> replies;
  for (const Bytes& e : first)
    if (view_of(e).kind() == 1 && rng() % 3 == 0) replies.push_back(target_of(e));
  ri.add(engagement(c, rng, now, replies), now);

  // Some removed, one hidden by a queued deletion; their engagement stays.
  {
    ActingWriter acting;
    for (size_t i = 0; i < seqs.size(); i += 37) unlink_event(*ri.store, seqs[i]);
  }
  hide_event(*ri.store, seqs[5]);
  return c;
}

class RankedWordSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    seed_ = test::test_seed();
    ri_ = new RankedIndex;
    corpus_ = new Corpus(build_corpus(*ri_, seed_));
    ri_->index_stored();
  }
  static void TearDownTestSuite() {
    delete corpus_;
    delete ri_;
  }
  void SetUp() override { trace_.emplace(__FILE__, __LINE__, fmt::format("KAVRO_SEED={}", seed_)); }

  static inline uint64_t seed_ = 0;
  static inline RankedIndex* ri_ = nullptr;
  static inline Corpus* corpus_ = nullptr;
  std::optional<::testing::ScopedTrace> trace_;
};

TEST_F(RankedWordSearch, EverySortRanksTheWordMatchesAsTheOracle) {
  const uint32_t since = unix_now() - 604800;
  for (const char* sort : kSorts) {
    for (uint64_t limit : {5, 20, 1000}) {
      expect_ranked_as_oracle(*ri_, fmt::format(R"({{"search":"apple sort:{}"}})", sort), limit);
      expect_ranked_as_oracle(*ri_, fmt::format(R"({{"search":"apple sort:{} distinct:author"}})", sort), limit);
    }
    expect_ranked_as_oracle(*ri_, fmt::format(R"({{"search":"birch cedar sort:{}"}})", sort), 20);
    expect_ranked_as_oracle(*ri_, fmt::format(R"({{"search":"apple -delta sort:{}"}})", sort), 20);
    expect_ranked_as_oracle(*ri_, fmt::format(R"({{"search":"apple sort:{}","since":{}}})", sort, since), 20);
    expect_ranked_as_oracle(*ri_, fmt::format(R"({{"search":"apple sort:{}","until":{}}})", sort, since), 20);
  }
}

// Kinds [1] hold most documents and are tested per hit; [30023] go into the
// query; [0] is an autocomplete of profiles, whose candidates are matched
// on their names again.
TEST_F(RankedWordSearch, EverySortRanksTheWordMatchesOfItsKindsAsTheOracleOnBothKindRoutes) {
  for (const char* sort : kSorts) {
    for (const char* kinds : {"[1]", "[30023]", "[1,30023]", "[0]"}) {
      for (const char* distinct : {"", " distinct:author"}) {
        const std::string json = fmt::format(R"({{"search":"apple sort:{}{}","kinds":{}}})", sort, distinct, kinds);
        expect_ranked_as_oracle(*ri_, json, 10);
        expect_ranked_as_oracle(*ri_, json, 1000);
      }
    }
  }
  Txn txn = must(ri_->store->begin_read());
  SearchRunStats per_hit, in_query;
  must(run_search(*ri_->index, *ri_->store, txn, filter_from_json(R"({"search":"apple sort:top","kinds":[1]})"), 10,
                  unix_now(), per_hit));
  must(run_search(*ri_->index, *ri_->store, txn,
                  filter_from_json(R"({"search":"apple sort:top","kinds":[30023]})"), 10, unix_now(), in_query));
  EXPECT_TRUE(per_hit.kinds_per_hit);
  EXPECT_FALSE(in_query.kinds_per_hit);
  // Tested per hit, the kinds still narrow the candidates.
  SearchRunStats any_kind;
  must(run_search(*ri_->index, *ri_->store, txn, filter_from_json(R"({"search":"apple sort:top"})"), 10, unix_now(),
                  any_kind));
  EXPECT_LT(per_hit.candidates, any_kind.candidates);
  EXPECT_LT(in_query.candidates, per_hit.candidates);
}

// Many candidates among few events: a walk of `ranked` kept to them. Few
// among many (E = limit x events / candidates + 1 above 200 x candidates),
// and every profile search by controversial or rising: each scored.
TEST_F(RankedWordSearch, ManyCandidatesAreWalkedAndFewOrProfilesByTheirAuthorsAreScored) {
  struct Case {
    std::string json;
    RankedRoute route;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"search":"apple sort:top"})", RankedRoute::walk},
           {R"({"search":"apple sort:zaps distinct:author"})", RankedRoute::walk},
           {R"({"search":"zygote sort:top"})", RankedRoute::scored},
           {R"({"search":"zygote sort:rising"})", RankedRoute::scored},
           {R"({"search":"apple sort:controversial","kinds":[0]})", RankedRoute::scored},
           {R"({"search":"apple sort:rising","kinds":[0]})", RankedRoute::scored},
       }) {
    SCOPED_TRACE(c.json);
    const Filter filter = filter_from_json(c.json);
    const RankedRun r = run_and_expect(*ri_, filter, 10);
    EXPECT_EQ(r.stats.ranked, c.route);
    EXPECT_FALSE(r.stats.shortcut);
    EXPECT_EQ(r.stats.pages, 0u);
    EXPECT_EQ(compare_ranked(r.expected, r.seqs, filter.search->distinct_author), "");
  }
}

// Past either bound the newest 10000 index matches and the tail are ranked
// in one page (here all of them); at the bound the candidates still are.
TEST_F(RankedWordSearch, PastTheMatchOrCandidateBoundTheNewestMatchesAreRankedInOnePage) {
  const Filter apple = filter_from_json(R"({"search":"apple sort:hot"})");
  const RankedRun counted = run_and_expect(*ri_, apple, 10);
  ASSERT_EQ(counted.stats.ranked, RankedRoute::walk);
  const uint64_t matches = counted.stats.matches;
  ASSERT_GT(matches, 100u);
  EXPECT_EQ(counted.stats.candidates, matches);  // no tail here

  const RankedRun at_bound = run_and_expect(*ri_, apple, 10, RankedBounds{matches, 100000});
  EXPECT_EQ(at_bound.stats.ranked, RankedRoute::walk);
  const RankedRun past = run_and_expect(*ri_, apple, 10, RankedBounds{matches - 1, 100000});
  EXPECT_EQ(past.stats.ranked, RankedRoute::newest);
  EXPECT_EQ(past.stats.candidates, 0u);  // none collected
  EXPECT_EQ(past.stats.pages, 1u);
  EXPECT_EQ(past.stats.documents, matches);
  EXPECT_EQ(compare_ranked(past.expected, past.seqs, false), "");

  // The walk declines the rare word; then the candidates' number decides.
  const Filter zygote = filter_from_json(R"({"search":"zygote sort:top"})");
  const RankedRun scored = run_and_expect(*ri_, zygote, 10, RankedBounds{2000000, 2});
  EXPECT_EQ(scored.stats.candidates, 2u);
  EXPECT_EQ(scored.stats.ranked, RankedRoute::scored);
  const RankedRun newest = run_and_expect(*ri_, zygote, 10, RankedBounds{2000000, 1});
  EXPECT_EQ(newest.stats.ranked, RankedRoute::newest);
  EXPECT_EQ(newest.stats.pages, 1u);
  EXPECT_EQ(compare_ranked(newest.expected, newest.seqs, false), "");
}

// A scoring thread's storage error ends the run with it; nothing partial.
TEST_F(RankedWordSearch, AStorageErrorWhileScoringEndsTheRunWithoutAList) {
  test::FailAt fail("rank.score_chunk", {1});
  Txn txn = must(ri_->store->begin_read());
  SearchRunStats stats;
  auto hits = run_search(*ri_->index, *ri_->store, txn, filter_from_json(R"({"search":"zygote sort:top"})"), 10,
                         unix_now(), stats);
  EXPECT_FALSE(hits.ok());
  EXPECT_EQ(stats.ranked, RankedRoute::none);
}

// ---- the index behind the store ----

// Notes with the words and engagement stored after the index's last commit
// (and engagement of indexed notes since) rank with the indexed ones.
TEST(RankedWordSearchTail, TheTailRanksWithTheIndexWhileItLagsByLessThanTenThousand) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE(fmt::format("KAVRO_SEED={}", seed));
  RankedIndex ri;
  Corpus c = build_corpus(ri, seed);
  ri.index_stored();
  std::mt19937_64 rng(seed + 1);
  const uint32_t now = unix_now();
  std::vector<Bytes> late;
  for (int i = 0; i < 40; ++i)
    // A second of its own each: two equal notes would be one event.
    late.push_back(note(c.authors[rng() % c.authors.size()].hex(),
                        now - static_cast<uint32_t>(i * 10000 + rng() % 10000), words(rng)));
  const std::vector<uint64_t> late_seqs = ri.add(late, now);
  ASSERT_EQ(ri.tail_seqs(late_seqs).size(), late.size());
  std::vector<Target> engaged;
  for (const Bytes& e : late) engaged.push_back(target_of(e));
  for (size_t i = 0; i < c.targets.size(); i += 9) engaged.push_back(c.targets[i]);
  ri.add(engagement(c, rng, now, engaged), now);

  for (const char* sort : kSorts) {
    for (const char* extra : {"", " distinct:author"}) {
      const Filter filter = filter_from_json(fmt::format(R"({{"search":"apple sort:{}{}"}})", sort, extra));
      SCOPED_TRACE(filter.search->debug());
      const RankedRun r = run_and_expect(ri, filter, 1000);
      EXPECT_EQ(compare_ranked(r.expected, r.seqs, filter.search->distinct_author), "");
      if (!filter.search->distinct_author) {
        size_t from_tail = 0;
        for (uint64_t s : r.seqs) from_tail += s >= ri.index->indexed_up_to();
        EXPECT_GT(from_tail, 0u) << "the tail takes part";
      }
      expect_ranked_as_oracle(ri, fmt::format(R"({{"search":"apple sort:{}{}","kinds":[1]}})", sort, extra), 10);
    }
  }
}

// Lagging by more: the events between the index's last seq and the tail's
// start (10000 below the store's next seq) are missing by design, however
// well they rank; those in the tail rank.
TEST(RankedWordSearchTail, EventsBetweenTheIndexAndATailOfTenThousandAreMissingByDesign) {
  RankedIndex ri;
  Author alice, bob;
  const uint32_t now = unix_now();
  const std::vector<uint64_t> indexed = ri.add({note(alice.hex(), now - 900, "quokka indexed")});
  ri.index_stored();
  const std::vector<uint64_t> gap = ri.add({note(alice.hex(), now - 800, "quokka in the gap")});
  std::vector<Bytes> filler;
  for (uint32_t i = 0; i < kTailDepth; ++i) filler.push_back(note(bob.hex(), now - 20000 + i, "filler"));
  ri.add(filler);
  const Bytes late = note(bob.hex(), now - 700, "quokka in the tail");
  const std::vector<uint64_t> tail = ri.add({late});
  Corpus c;
  std::vector<Bytes> likes;
  for (const uint64_t seq : {indexed[0], gap[0], tail[0]}) {
    Txn txn = must(ri.store->begin_read());
    const RecordView v = *must(ri.store->live_record_at(txn, seq, now));
    // More likes the older: the gap's note would rank above the tail's.
    for (size_t i = 0; i < (seq == tail[0] ? 1u : 3u); ++i)
      likes.push_back(note(c.crowd[i].hex(), now - 10, "+", {{"e", to_hex(v.id(), 32)}}, 7));
  }
  ri.add(likes);
  for (const char* json : {R"({"search":"quokka sort:top"})", R"({"search":"quokka sort:hot distinct:author"})"}) {
    SCOPED_TRACE(json);
    const Filter filter = filter_from_json(json);
    const RankedRun r = run_and_expect(ri, filter, 10);
    EXPECT_EQ(compare_ranked(r.expected, r.seqs, filter.search->distinct_author), "");
    EXPECT_EQ(std::find(r.seqs.begin(), r.seqs.end(), gap[0]), r.seqs.end());
  }
  Txn txn = must(ri.store->begin_read());
  auto hits = must(run_search(*ri.index, *ri.store, txn, filter_from_json(R"({"search":"quokka sort:top"})"), 10, now));
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].seq, indexed[0]);
  EXPECT_EQ(hits[1].seq, tail[0]);
}

// ---- more matches than one page ----

// Over 10000 matches the oldest, best-liked ones rank first from the
// candidates; past the match bound only the newest 10000 are ranked and
// they drop out.
TEST(RankedWordSearchBounds, PastTheMatchBoundOnlyTheNewestTenThousandMatchesAreRanked) {
  RankedIndex ri;
  Corpus c;
  const uint32_t now = unix_now();
  std::vector<Bytes> notes;
  const uint32_t n = kMaxSearchDocs + 100;
  for (uint32_t i = 0; i < n; ++i)
    notes.push_back(note(c.authors[i % c.authors.size()].hex(), now - 3 * n + 3 * i, "vole " + std::to_string(i)));
  ri.add(notes, now);
  std::vector<Bytes> likes;
  for (uint32_t i = 0; i < n; i += 50) {
    // The oldest 100 liked by three, some of the rest by one or two.
    const size_t by = i < 100 ? 3 : 1 + (i / 50) % 2;
    for (size_t k = 0; k < by; ++k)
      likes.push_back(note(c.crowd[k].hex(), now - 5, "+", {{"e", to_hex(view_of(notes[i]).id(), 32)}}, 7));
  }
  for (uint32_t i = 0; i < 100; i += 7)
    likes.push_back(note(c.crowd[3].hex(), now - 5, "+", {{"e", to_hex(view_of(notes[i]).id(), 32)}}, 7));
  ri.add(likes, now);
  ri.index_stored();

  // A limit the store shortcut doesn't take: 30 x 500 is more than all the
  // documents.
  const Filter filter = filter_from_json(R"({"search":"vole sort:top"})");
  const RankedRun all = run_and_expect(ri, filter, 30);
  EXPECT_FALSE(all.stats.shortcut);
  EXPECT_EQ(all.stats.ranked, RankedRoute::walk);
  EXPECT_EQ(all.stats.candidates, n);
  EXPECT_EQ(compare_ranked(all.expected, all.seqs, false), "");
  ASSERT_FALSE(all.seqs.empty());
  EXPECT_EQ(all.expected.scored.at(all.seqs[0]).score, 4000u);

  const RankedRun newest = run_and_expect(ri, filter, 30, RankedBounds{kMaxSearchDocs, 100000}, kMaxSearchDocs);
  EXPECT_EQ(newest.stats.ranked, RankedRoute::newest);
  EXPECT_EQ(newest.stats.matches, n);
  EXPECT_EQ(newest.stats.documents, kMaxSearchDocs);
  EXPECT_EQ(compare_ranked(newest.expected, newest.seqs, false), "");
  ASSERT_FALSE(newest.seqs.empty());
  EXPECT_EQ(newest.expected.scored.at(newest.seqs[0]).score, 2000u);
}

}  // namespace
}  // namespace kavro
