// run_ranked_filter and run_search_filter: every route of a ranked sort
// against brute force, and the edge cases of the dispatch.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <random>
#include <set>

#include "base/cancel.h"
#include "base/text.h"
#include "base/unix_now.h"
#include "query/counters.h"
#include "query/ranked.h"
#include "rank/rank_kind.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fake_search_port.h"
#include "support/query_oracle.h"
#include "support/rank_fixture.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_access.h"
#include "support/test_store.h"

namespace kavro {
namespace {

// Fills scratch stores with signed-off records, engagement scores and ranked rows, runs ranked and
// worded filters on them, and compares the seqs that come back, order included. Expected answers
// come from a brute-force ranking over the notes kept in memory, or from short lists written by
// hand. Records go in first, because the scores are keyed by their ids and the rows by the seqs
// the store hands out. A read transaction is opened only after that, and the clock is read once
// per test, so that ages and week bounds mean the same to the data, the query and the expectation.
constexpr uint32_t kHalfLife = 86400;
constexpr uint32_t kDay = 86400;

// Pairs a stored record with the seq the store gave it, so that the oracle can rank from memory
// and still answer in seqs.
struct Note {
  uint64_t seq = 0;
  Bytes record;
  // Zero means the event has a score record but no ranked row, and the oracle never lists it.
  int64_t engaged = 0;
};

// Notes of four authors over the last ten days and a year back, each with an
// engagement count of its own, so that every order is strict.
class RankedFilter : public ::testing::Test {
 protected:
  // Builds the records and the counts first, stores the records, then writes a score for each id
  // and two rows for each note with engagement. Randomness comes from the seed alone, apart from
  // the authors' keys and the clock.
  void SetUp() override {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 4; ++i) authors.push_back(Author{}.hex());
    std::vector<Bytes> recs;
    std::vector<int64_t> counts;
    for (int i = 0; i < 400; ++i) {
      const bool year_back = i % 20 == 0;
      // A second of its own within the ten days, so that no two notes are one event.
      const uint32_t back = static_cast<uint32_t>(rng() % (10 * kDay / 400) * 400 + i);
      // The step is 400 seconds and i is the remainder, so each note has its own second: 10 days /
      // 400 is 2160 steps, and the largest offset is 2159 * 400 + 399 = 863999, one second short
      // of ten days. The 20 notes with i divisible by 20 move back by 365 days more.
      const uint32_t created = (year_back ? now - 365 * kDay : now) - back;
      TagList tags;
      if (rng() % 3 == 0) tags.push_back({"t", "x"});
      const uint16_t kind = rng() % 4 == 0 ? 7 : 1;
      recs.push_back(quick_record(authors[rng() % 4], kind, created, tags, i % 5 == 0 ? "hello world" : "note"));
      // 45 notes get 0, the others a count of their own between 1017 (i = 1) and 7783 (i = 399).
      // Equal counts would leave the order by engagement open.
      counts.push_back(i % 9 == 0 ? 0 : 1000 + 17 * i);
    }
    // Without the shuffle a count would follow from i, which also decides the text and which notes
    // are a year old.
    std::shuffle(counts.begin(), counts.end(), rng);
    // The seqs are read by the index of the record from here on, so recs and counts must keep
    // their order after this line.
    const auto seqs = store_records(*store, recs, now);
    std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
    std::vector<RankedRow> rows;
    for (size_t i = 0; i < recs.size(); ++i) {
      notes.push_back(Note{seqs[i], recs[i], counts[i]});
      const RecordView v = view_of(recs[i]);
      std::array<uint8_t, 32> id;
      std::copy_n(v.id(), 32, id.begin());
      scores.emplace_back(id, score_record(counts[i]));
      // The first field of a row picks the ranking: 0 is keyed by the plain count, 1 by the hot
      // score. A note with no engagement is in neither.
      if (counts[i] > 0) {
        rows.push_back({0, v.kind(), static_cast<uint64_t>(counts[i]), seqs[i]});
        rows.push_back({1, v.kind(), score_key(hot_score(v.created_at(), kHalfLife, static_cast<double>(counts[i]))),
                        seqs[i]});
      }
    }
    put_scores(*store, scores);
    put_ranked(*store, rows);
  }

  // The live notes the filter matches, by the sort's score, best first.
  std::vector<uint64_t> oracle(const Filter& f, uint64_t limit) const {
    struct Scored {
      double score;
      const Note* note;
    };
    // The filter must have a search part: it is read here without a check.
    const Sort sort = f.search->sort;
    uint32_t since = f.since;
    if (sort == Sort::Hot) {
      // The week ends at the earlier of the clock and until. With until a year back, t is now -
      // 365 days and the search starts at now - 372 days, unless the filter's own since is later.
      const uint32_t t = std::min(now, f.until);
      since = std::max(since, t - 604800);
    }
    std::vector<Scored> scored;
    for (const Note& n : notes) {
      const RecordView v = view_of(n.record);
      // The since tested here is the narrowed one, while f.matches judges the rest of the filter.
      // Words such as hello are left to f.matches too, as nothing else in the oracle looks at
      // them.
      if (n.engaged < 1 || v.created_at() < since || !f.matches(v)) continue;
      double score = static_cast<double>(n.engaged);
      if (sort == Sort::Hot) score = hot_score(v.created_at(), kHalfLife, score);
      if (sort == Sort::Rising) {
        // Widened to 64 bits so that adding a week to a late timestamp can't wrap around and make
        // it look old.
        if (uint64_t{v.created_at()} + 604800 < now) continue;
        // Engagement per second of age, with the age held to at least 360 seconds, so a brand-new
        // note can't divide by zero or win by its age alone. A note of 9000 an hour old scores
        // 9000 / 3600 = 2.5. A time ahead of the clock counts as age 0, as the unsigned difference
        // would wrap.
        score /= std::max<double>(now > v.created_at() ? now - v.created_at() : 0, 360);
      }
      scored.push_back({score, &n});
    }
    // std::sort leaves equal scores in no set order, so the comparison with the query relies on
    // scores that differ.
    std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
    std::vector<uint64_t> out;
    std::set<std::string> seen;
    for (const Scored& s : scored) {
      // The limit counts the events kept, not those looked at: an author's later event is skipped
      // below without using up a place.
      if (out.size() >= limit) break;
      // The length is given because a key is 32 raw bytes and may hold a zero byte.
      const std::string author(reinterpret_cast<const char*>(view_of(s.note->record).pubkey()), 32);
      if (f.search->distinct_author && !seen.insert(author).second) continue;
      out.push_back(s.note->seq);
    }
    return out;
  }

  // Reads in a transaction of its own and keeps the order of the answer. An error fails the test
  // with its message and comes back as an empty list, so the caller goes on to its own comparison.
  std::vector<uint64_t> run(const Filter& f, uint64_t limit) {
    Txn txn = must(store->begin_read());
    auto got = run_ranked_filter(*store, txn, f, limit, now, CancelToken());
    EXPECT_TRUE(got) << (got ? "" : got.error().message());
    std::vector<uint64_t> out;
    if (got) {
      for (const StoredMatch& m : *got) out.push_back(m.seq);
    }
    return out;
  }

  std::string id_hex(size_t i) const { return to_hex(view_of(notes[i].record).id(), 32); }

  uint64_t seed = test::test_seed();
  ScratchDir dir;
  // Must stay below dir: members are initialised in the order they are declared, and destroyed in
  // reverse, so the store is released before its directory object.
  std::shared_ptr<Store> store = open_test_store(dir.path());
  // Read once, so that SetUp, run and oracle agree on every age even if the test takes seconds.
  uint32_t now = unix_now();
  std::vector<std::string> authors;
  std::vector<Note> notes;
};

// Eight shapes by three sorts by three limits, 72 queries in all, each compared with the oracle in
// order and not just as a set.
TEST_F(RankedFilter, EveryRouteAgreesWithBruteForce) {
  SCOPED_TRACE(fmt::format("KAVRO_SEED={}", seed));
  std::vector<std::string> shapes = {
      // The walk of the whole table.
      R"({"search":"sort:%SORT%"})",
      R"({"kinds":[1],"search":"sort:%SORT% distinct:author"})",
      R"({"kinds":[7,1],"since":%SINCE%,"search":"sort:%SORT%"})",
      // Candidates from authors and tags.
      R"({"authors":["%A0%"],"search":"sort:%SORT%"})",
      R"({"authors":["%A0%","%A1%"],"kinds":[1],"search":"sort:%SORT% distinct:author"})",
      R"({"#t":["x"],"search":"sort:%SORT%"})",
      // ids: the plain query ranked afterwards, its words tested on the records.
      R"({"ids":[%IDS%],"search":"sort:%SORT%"})",
      R"({"ids":[%IDS%],"search":"hello sort:%SORT%"})",
  };
  std::string ids;
  // Every third note, 134 of them, with notes of no engagement and of a year back possible or
  // certain among them. The ranking has to drop those itself, since ids name them outright.
  for (size_t i = 0; i < notes.size(); i += 3) ids += (ids.empty() ? "\"" : ",\"") + id_hex(i) + "\"";
  for (std::string shape : shapes) {
    const auto replace = [&](const std::string& from, const std::string& to) {
      // Replaces until nothing is found, so the new text must not contain the placeholder, or the
      // loop would not end.
      for (size_t at; (at = shape.find(from)) != std::string::npos;) shape.replace(at, from.size(), to);
    };
    replace("%A0%", authors[0]);
    replace("%A1%", authors[1]);
    replace("%IDS%", ids);
    replace("%SINCE%", std::to_string(now - 4 * kDay));
    // Limit 1 takes the best alone, 7 cuts within the ranking, and 500 is more than the 400 notes
    // and so asks for the whole of it.
    for (const char* sort : {"top", "hot", "rising"})
      for (uint64_t limit : {uint64_t{1}, uint64_t{7}, uint64_t{500}}) {
        // Works on a copy, because the shape still needs its placeholder for the next sort. The 6
        // below is the length of %SORT%, which stands once in each shape.
        std::string json = shape;
        json.replace(json.find("%SORT%"), 6, sort);
        SCOPED_TRACE(fmt::format("{} limit {}", json, limit));
        const Filter f = filter_from_json(json);
        EXPECT_EQ(run(f, limit), oracle(f, limit));
      }
  }
}

TEST_F(RankedFilter, HotLooksOnlyAtTheWeekBeforeItsUpperTime) {
  // A since of 14 days is wider than the week, so any tighter bound in the answer comes from the
  // sort.
  const Filter recent = filter_from_json(fmt::format(R"({{"since":{},"search":"sort:hot"}})", now - 14 * kDay));
  const Filter year_back =
      filter_from_json(fmt::format(R"({{"until":{},"search":"sort:hot"}})", now - 365 * kDay));
  const std::vector<uint64_t> got_recent = run(recent, 1000), got_year = run(year_back, 1000);
  // The loop below checks only notes that were returned, and would pass on an empty answer without
  // these two lines.
  ASSERT_FALSE(got_recent.empty());
  ASSERT_FALSE(got_year.empty());
  for (const Note& n : notes) {
    const uint32_t t = view_of(n.record).created_at();
    if (std::find(got_recent.begin(), got_recent.end(), n.seq) != got_recent.end()) {
      EXPECT_GE(t, now - 7 * kDay);
    }
    if (std::find(got_year.begin(), got_year.end(), n.seq) != got_year.end()) {
      EXPECT_LE(t, now - 365 * kDay);
      // 365 days back to until and 7 more for the week gives 372.
      EXPECT_GE(t, now - 372 * kDay);
    }
  }
  // The bounds above show that nothing outside the week came back; this shows that nothing inside
  // it is missing.
  EXPECT_EQ(got_year, oracle(year_back, 1000));
}

TEST_F(RankedFilter, DistinctAuthorsDropALaterEventOfAnAuthorAlreadyRanked) {
  const Filter all = filter_from_json(R"({"search":"sort:top"})");
  const Filter distinct = filter_from_json(R"({"search":"sort:top distinct:author"})");
  // 500 is above the 400 notes, so neither list is cut and the second can be worked out in full
  // from the first.
  const std::vector<uint64_t> ranked = run(all, 500), firsts = run(distinct, 500);
  std::vector<uint64_t> want;
  std::set<std::string> seen;
  for (uint64_t seq : ranked) {
    const Note& n = *std::find_if(notes.begin(), notes.end(), [&](const Note& x) { return x.seq == seq; });
    // insert reports true only for an author not seen before, which keeps the best-ranked event of
    // each.
    if (seen.insert(std::string(reinterpret_cast<const char*>(view_of(n.record).pubkey()), 32)).second)
      want.push_back(seq);
  }
  EXPECT_EQ(firsts, want);
  // Holds because each author has at least one engaged note among the 355, and top is not bound to
  // a week.
  EXPECT_EQ(firsts.size(), authors.size());
}

// The candidates of a ranked sort: what the filter's plan lists within since
// and until, each seq once, or none once the plan's keys hold more values
// than the budget (counted before any is read), and always for ids.
TEST_F(RankedFilter, CandidatesAreThePlansSeqsOrNoneOverTheBudget) {
  Txn txn = must(store->begin_read());
  const auto brute = [&](const Filter& f) {
    std::vector<uint64_t> out;
    for (const Note& n : notes)
      if (f.matches_record(view_of(n.record))) out.push_back(n.seq);
    // The candidates are expected in ascending seq order, not by rank or time.
    std::sort(out.begin(), out.end());
    return out;
  };
  // The author's events: the values under its one key of the authors index.
  uint64_t values = 0;
  // Counts notes[0] itself, so values is at least 1 and the budget of values - 1 in the second
  // case can't wrap.
  for (const Note& note : notes) values += std::memcmp(view_of(note.record).pubkey(), view_of(notes[0].record).pubkey(), 32) == 0;
  const std::string author = to_hex(view_of(notes[0].record).pubkey(), 32);
  struct Case {
    std::string json;
    uint64_t budget;
    bool answers;
  };
  // The first two cases stand on either side of the budget: exactly as many values as allowed
  // answers, one fewer allowed gives none. The others have a budget far above the 400 notes, so
  // that only the filter decides, and ids give none even then.
  const Case cases[] = {
      {fmt::format(R"({{"authors":["{}"]}})", author), values, true},
      {fmt::format(R"({{"authors":["{}"]}})", author), values - 1, false},
      {fmt::format(R"({{"authors":["{}"],"kinds":[7]}})", author), 2000000, true},
      {fmt::format(R"({{"authors":["{}"],"since":{},"until":{}}})", author, now - 5 * kDay, now - 2 * kDay), 2000000,
       true},
      {R"({"#t":["x"],"kinds":[1,7]})", 2000000, true},
      {fmt::format(R"({{"ids":["{}"]}})", id_hex(0)), 2000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json + " budget " + std::to_string(c.budget));
    const Filter f = filter_from_json(c.json);
    const auto got = must(scan_candidate_seqs(*store, txn, f, c.budget));
    ASSERT_EQ(got.has_value(), c.answers);
    if (got) {
      EXPECT_EQ(*got, brute(f));
    }
  }
}

// An empty store and three authors; each test writes the few profiles, notes, scores and rows it
// needs and lists the expected order by hand.
class RankedProfiles : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  Author alice, bob, carol;
  uint32_t now = unix_now();

  // Asks for at most 10, more than any test here stores, so the limit never shapes the answer.
  std::vector<uint64_t> run(const std::string& json) {
    Txn txn = must(store->begin_read());
    auto got = run_ranked_filter(*store, txn, filter_from_json(json), 10, now, CancelToken());
    EXPECT_TRUE(got);
    std::vector<uint64_t> out;
    if (got) {
      for (const StoredMatch& m : *got) out.push_back(m.seq);
    }
    return out;
  }
};

TEST_F(RankedProfiles, TopRanksProfilesByTrustWithTheWebOfTrustAndByEngagementWithout) {
  const Bytes pa = quick_record(alice.hex(), 0, now - 50, {}, "{}");
  const Bytes pb = quick_record(bob.hex(), 0, now - 50, {}, "{}");
  const auto s = store_records(*store, {pa, pb}, now);
  std::array<uint8_t, 32> ia, ib;
  std::copy_n(view_of(pa).id(), 32, ia.begin());
  std::copy_n(view_of(pb).id(), 32, ib.begin());
  put_scores(*store, {{ia, score_record(9000)}, {ib, score_record(1000)}});
  // The two rankings disagree on purpose: by engagement (0) alice leads with 9000 to 1000, by
  // trust (2) bob leads with 50 to 5. The order returned therefore tells which rows were read.
  put_ranked(*store, {{0, 0, 9000, s[0]}, {0, 0, 1000, s[1]}, {2, 0, 5, s[0]}, {2, 0, 50, s[1]}});
  EXPECT_EQ(run(R"({"kinds":[0],"search":"sort:top"})"), (std::vector<uint64_t>{s[0], s[1]}));
  WotParams p;
  p.seeds = {Pubkey{}};
  // Changes the settings of the open store between two runs on the same data, so the seed list is
  // all that differs.
  StoreTestAccess::settings(*store).wot = p;
  EXPECT_EQ(run(R"({"kinds":[0],"search":"sort:top"})"), (std::vector<uint64_t>{s[1], s[0]}));
  // With another kind beside profiles the order is by engagement again, although the seeds are
  // still set.
  EXPECT_EQ(run(R"({"kinds":[0,1],"search":"sort:top"})"), (std::vector<uint64_t>{s[0], s[1]}));
}

TEST_F(RankedProfiles, RisingProfilesAreTheProfilesOfTheBestRisingAuthors) {
  const Bytes pa = quick_record(alice.hex(), 0, now - 50, {}, "{}");
  const Bytes pb = quick_record(bob.hex(), 0, now - 50, {}, "{}");
  const Bytes pc = quick_record(carol.hex(), 0, now - 50, {}, "{}");
  const Bytes na = quick_record(alice.hex(), 1, now - 3600, {}, "a");
  const Bytes nb = quick_record(bob.hex(), 1, now - 3600, {}, "b");
  const auto s = store_records(*store, {pa, pb, pc, na, nb}, now);
  std::array<uint8_t, 32> ia, ib;
  std::copy_n(view_of(na).id(), 32, ia.begin());
  std::copy_n(view_of(nb).id(), 32, ib.begin());
  put_scores(*store, {{ia, score_record(2000)}, {ib, score_record(9000)}});
  // Both notes are an hour old, so their counts decide: 9000 / 3600 = 2.5 for bob against 2000 /
  // 3600, about 0.56, for alice. The rows name the notes, s[3] and s[4], yet the answer must be
  // the profiles s[1] and s[0]. Carol has no note and so no place.
  put_ranked(*store, {{1, 1, score_key(hot_score(now - 3600, kHalfLife, 2000)), s[3]},
                      {1, 1, score_key(hot_score(now - 3600, kHalfLife, 9000)), s[4]}});
  EXPECT_EQ(run(R"({"kinds":[0],"search":"sort:rising"})"), (std::vector<uint64_t>{s[1], s[0]}));
  // Narrowed by authors: the same order from the candidates, carol's dropped.
  EXPECT_EQ(run(fmt::format(R"({{"kinds":[0],"authors":["{}","{}","{}"],"search":"sort:rising"}})", alice.hex(),
                            bob.hex(), carol.hex())),
            (std::vector<uint64_t>{s[1], s[0]}));
}

// Which filters reach the search index, with what, and what comes back.
TEST(SearchDispatch, OnlyWordsWithoutIdsGoToTheIndexAndWithoutOneAnswerNothing) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  const Author alice;
  const uint32_t now = unix_now();
  // Listed newest first, so s[0], s[1], s[2] is also the order a plain query is expected to answer
  // in.
  const std::vector<Bytes> notes = {quick_record(alice.hex(), 1, now - 10, {}, "hello there"),
                                    quick_record(alice.hex(), 1, now - 20, {}, "hello again"),
                                    quick_record(alice.hex(), 1, now - 30, {}, "goodbye")};
  const auto s = store_records(*store, notes, now);
  // Only the first note has a score, and no ranked rows are written at all: the case of ids with
  // sort:top has to be ranked from the score record.
  put_scores(*store, {{[&] {
                         std::array<uint8_t, 32> id;
                         std::copy_n(view_of(notes[0]).id(), 32, id.begin());
                         return id;
                       }(),
                       score_record(5000)}});
  const std::string id = to_hex(view_of(notes[0]).id(), 32);
  Txn txn = must(store->begin_read());
  const test::FakeSearchPort index;
  // Unwraps the answer with must, so a null port has to give an empty list and not an error.
  const auto seqs = [&](const SearchPort* port, const std::string& json, uint64_t limit = 10) {
    std::vector<uint64_t> out;
    for (const StoredMatch& m : must(run_search_filter(*store, port, txn, filter_from_json(json), limit, now,
                                                       CancelToken())))
      out.push_back(m.seq);
    return out;
  };
  struct Case {
    std::string filter;
    std::vector<uint64_t> seqs;
    bool searched;  // the index was asked
  };
  const std::vector<Case> cases = {
      {R"({"kinds":[1],"search":"hello"})", {s[0], s[1]}, true},
      {R"({"kinds":[1],"search":"hello sort:new pow:0"})", {s[0], s[1]}, true},
      {R"({"kinds":[1],"search":"hello -again"})", {s[0]}, true},
      // Ids with words: the records are tested, the ranked sorts rank them.
      {fmt::format(R"({{"ids":["{}"],"search":"hello"}})", id), {s[0]}, false},
      {fmt::format(R"({{"ids":["{}"],"search":"goodbye sort:top"}})", id), {}, false},
      {fmt::format(R"({{"ids":["{}"],"search":"hello sort:top"}})", id), {s[0]}, false},
      // Excluded words or conditions alone: the plain query tests them.
      {R"({"kinds":[1],"search":"-again"})", {s[0], s[2]}, false},
      {R"({"kinds":[1],"search":"pow:0"})", {s[0], s[1], s[2]}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // The fake keeps its calls across cases, so each case compares with the count just before it.
    const size_t asked = index.calls().size();
    EXPECT_EQ(seqs(&index, c.filter), c.seqs);
    EXPECT_EQ(index.calls().size(), asked + (c.searched ? 1 : 0));
    // Search off: words answer nothing, the rest is answered the same.
    EXPECT_EQ(seqs(nullptr, c.filter), c.searched ? std::vector<uint64_t>{} : c.seqs);
  }
  // The index is given the filter as it is, the limit and the caller's clock.
  EXPECT_EQ(seqs(&index, R"({"kinds":[1],"search":"hello","until":12345})", 7), std::vector<uint64_t>{});
  // The query before this used until 12345, long before the notes, so it finds nothing but is
  // still passed on. Its limit of 7 differs from the helper's 10 and so can be told apart.
  const test::FakeSearchPort::Call last = index.calls().back();
  EXPECT_EQ(last.limit, 7u);
  EXPECT_EQ(last.now, now);
  EXPECT_EQ(last.filter.debug(), filter_from_json(R"({"kinds":[1],"search":"hello","until":12345})").debug());
}

TEST(SearchDispatch, AnIndexAnsweringPastTheLimitIsCutAndItsErrorIsTheFiltersError) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  const Author alice;
  std::vector<Bytes> notes;
  // The times rise with i, so s[4] is the newest and s[3] the next.
  for (int i = 0; i < 5; ++i) notes.push_back(quick_record(alice.hex(), 1, 1000 + i, {}, "word"));
  const auto s = store_records(*store, notes, unix_now());
  Txn txn = must(store->begin_read());
  const Filter words = filter_from_json(R"({"kinds":[1],"search":"word"})");
  // Every match, whatever the limit.
  const test::FakeSearchPort generous({}, [](const Store& st, Txn& t, const Filter& f, uint64_t) {
    // Takes 100 in place of the limit it is handed, so all five matches come back to a caller that
    // asked for 2.
    return test::FakeSearchPort::newest_matches(st, t, f, 100);
  });
  auto cut = must(run_search_filter(*store, &generous, txn, words, 2, unix_now(), CancelToken()));
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0].seq, s[4]);
  EXPECT_EQ(cut[1].seq, s[3]);

  const test::FakeSearchPort failing({}, [](const Store&, Txn&, const Filter&, uint64_t) {
    return Result<std::vector<SearchHit>>(Error("a segment could not be read"));
  });
  auto failed = run_search_filter(*store, &failing, txn, words, 2, unix_now(), CancelToken());
  ASSERT_FALSE(failed);
  // The chain runs from the outer context to the cause: the dispatch adds its own message and
  // keeps the index's beneath it.
  EXPECT_EQ(failed.error().chain(), (std::vector<std::string>{"the search failed", "a segment could not be read"}));
  EXPECT_EQ(failed.error().kind(), ErrorKind::other);
}

// The walk of a filter narrowed by neither authors nor tags stops after
// 100000 entries and answers what it found, counted as cut short.
TEST(SearchDispatch, AWalkPastItsBudgetAnswersWhatItFoundAndIsCounted) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  const Author alice;
  const uint32_t now = unix_now();
  const auto s = store_records(*store, {quick_record(alice.hex(), 1, now - 10, {}, "best")}, now);
  // Above 100000 entries of events that are gone, the one live event ranks first.
  std::vector<RankedRow> rows = {{0, 1, 1000000, s[0]}};
  // These keys run from 10 to 100009, all below the live event's 1000000, and their seqs belong to
  // no stored record. With the live row that makes 100001 entries, one more than the walk may
  // read.
  for (uint64_t i = 0; i < 100000; ++i) rows.push_back({0, 1, 10 + i, 5000000 + i});
  put_ranked(*store, rows);
  Txn txn = must(store->begin_read());
  // The counter is shared by the whole process, so only the difference is tested.
  const uint64_t before = query_counters().filters_cut_short.load();
  // One live event can't fill a limit of 5, so the walk goes on through the dead entries until its
  // budget stops it.
  const auto got = must(run_ranked_filter(*store, txn, filter_from_json(R"({"search":"sort:top"})"), 5, now, CancelToken()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, s[0]);
  EXPECT_EQ(query_counters().filters_cut_short.load(), before + 1);
}

TEST(SearchDispatch, ARankedSearchWithoutASearchPartIsABrokenInvariant) {
  ScratchDir dir;
  auto store = open_test_store(dir.path());
  Txn txn = must(store->begin_read());
  // EXPECT_DEATH runs the call in a child process and matches the text against what it wrote to
  // stderr, so the test itself goes on to the second call.
  EXPECT_DEATH((void)run_ranked_filter(*store, txn, filter_from_json("{}"), 10, unix_now(), CancelToken()), "a ranked search");
  EXPECT_DEATH((void)ranked_base_filter(filter_from_json("{}")), "a ranked search");
}

}  // namespace
}  // namespace kavro
