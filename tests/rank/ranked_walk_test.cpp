// The ranked walk against brute force over a store whose ranking data the
// test wrote itself, and its edge cases.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "base/unix_now.h"
#include "filter/filter.h"
#include "headers/headers.h"
#include "rank/counters.h"
#include "rank/rank_kind.h"
#include "rank/ranked_walk.h"
#include "store/store.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/rank_fixture.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_access.h"
#include "support/test_store.h"

namespace kavro {
namespace {

// Hot keys and the hot cut-off are both computed here with a half-life of one day in seconds. The
// expected lists agree with the walk only while it uses the same value.
constexpr uint32_t kHalfLife = 86400;

// Recomputes from an event's raw counts the key its entry should carry under a rank kind. 0 means
// the event has no entry there, and the callers test for exactly that. Rising has no key of its
// own and falls to the default, so code dealing with rising asks for the hot key instead.
uint64_t key_of(const RankedEvent& e, RankKind kind) {
  switch (kind) {
    case RankKind::top:
      // A count of zero or less gives 0, so a negative count is never cast to a huge unsigned key.
      return e.engaged > 0 ? static_cast<uint64_t>(e.engaged) : 0;
    case RankKind::hot:
      return e.engaged > 0 ? score_key(hot_score(e.created_at, kHalfLife, static_cast<double>(e.engaged))) : 0;
    case RankKind::controversial:
      // Both sides must be present: an event with reactions but no replies has no controversial
      // entry.
      if (e.replied <= 0 || e.reacted <= 0) return 0;
      // The total is damped by the square root and multiplied by the smaller side. With 4 replies
      // and 12 reactions this is sqrt(16) * 4 = 16 before score_key.
      return score_key(std::sqrt(static_cast<double>(e.replied) + static_cast<double>(e.reacted)) *
                       static_cast<double>(std::min(e.replied, e.reacted)));
    default:
      return 0;
  }
}

// What a budgeted walk must return: the seqs in order, and whether a budget ended it before it was
// done.
struct Expected {
  std::vector<uint64_t> seqs;
  bool cut_short = false;
};

// Gives the event kinds a walk covers, sorted and without duplicates because they pass through a
// set; listed() depends on that order. A filter without kinds covers each kind that has at least
// one entry, while a present but empty list covers none.
std::vector<uint16_t> walked_kinds(const RankedStore& rs, const Filter& f, RankKind kind) {
  std::set<uint16_t> kinds;
  if (f.kinds) kinds.insert(f.kinds->begin(), f.kinds->end());
  else
    for (const RankedEvent& e : rs.events)
      if (key_of(e, kind == RankKind::rising ? RankKind::hot : kind) != 0) kinds.insert(e.kind);
  // Hiding wins over naming: kinds [1,7] with 7 hidden leaves only 1.
  for (uint16_t h : f.hidden_kinds) kinds.erase(h);
  return {kinds.begin(), kinds.end()};
}

// Needs a sorted list, which walked_kinds gives.
bool listed(const std::vector<uint16_t>& kinds, uint16_t k) { return std::binary_search(kinds.begin(), kinds.end(), k); }

// Every entry of the rank kind under the walked kinds, best first, taken
// through the same budgets and tests as a walk must.
Expected oracle_walk(const RankedStore& rs, const Filter& f, RankKind kind, const RankWalkParams& p) {
  const std::vector<uint16_t> kinds = walked_kinds(rs, f, kind);
  std::vector<const RankedEvent*> entries;
  for (const RankedEvent& e : rs.events)
    if (key_of(e, kind) != 0 && listed(kinds, e.kind)) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [&](const RankedEvent* a, const RankedEvent* b) {
    const uint64_t ka = key_of(*a, kind), kb = key_of(*b, kind);
    // Equal keys go by descending seq, across event kinds as well as within one.
    return ka != kb ? ka > kb : a->seq > b->seq;
  });
  // Only a hot walk has a cut-off: the key of an event created at the filter's since with a count
  // of 1000. The loop ends at the first entry below it, so even a matching event with a smaller
  // key is left out.
  const uint64_t cut_off = kind == RankKind::hot ? score_key(hot_score(f.since, kHalfLife, 1000)) : 0;
  Expected out;
  uint64_t steps = 0, reads = 0;
  std::set<std::array<uint8_t, 32>> authors;
  for (const RankedEvent* e : entries) {
    // Tested before any budget is charged, so a walk that already holds k hits ends with the flag
    // clear even if the next entry would have been over budget.
    if (out.seqs.size() >= p.k) break;
    // Entries are in descending key order, so nothing after this one can reach the cut-off either.
    // This is a normal end, not a cut.
    if (key_of(*e, kind) < cut_off) break;
    // Each entry looked at costs a step. A budget of 60 allows 60 entries; the 61st ends the walk
    // with the hits so far and the flag set.
    if (++steps > p.step_budget) return {out.seqs, true};
    // Sits between the two budgets on purpose: an entry outside the candidates has cost a step but
    // costs no read. The candidates must be sorted for the binary search.
    if (p.candidates && !std::binary_search(p.candidates->begin(), p.candidates->end(), e->seq)) continue;
    // The read is charged before the record is judged, so dead events, events the filter refuses
    // and repeated authors all use up the read budget.
    if (++reads > p.read_budget) return {out.seqs, true};
    if (e->dead || !f.matches(view_of(e->record))) continue;
    // An author is claimed only by an entry that passed the tests above. A dead or refused entry
    // therefore does not block the same author's next one.
    if (p.distinct && !authors.insert(e->pubkey).second) continue;
    out.seqs.push_back(e->seq);
  }
  return out;
}

// Every live matching event by its rising value at `now`, best first.
std::vector<uint64_t> oracle_rising(const RankedStore& rs, const Filter& f, const RankWalkParams& p, uint32_t now) {
  // Passing rising makes walked_kinds look at hot keys, since key_of gives 0 for rising itself.
  const std::vector<uint16_t> kinds = walked_kinds(rs, f, RankKind::rising);
  struct Scored {
    double value;
    const RankedEvent* e;
  };
  std::vector<Scored> scored;
  for (const RankedEvent& e : rs.events) {
    if (e.dead || e.engaged < 1 || !listed(kinds, e.kind)) continue;
    if (p.candidates && !std::binary_search(p.candidates->begin(), p.candidates->end(), e.seq)) continue;
    // The sum is widened to 64 bits so that it cannot wrap. An event exactly 604800 seconds old
    // still counts; one second more drops it.
    if (uint64_t{e.created_at} + 604800 < now || !f.matches(view_of(e.record))) continue;
    // The comparison keeps the unsigned subtraction from wrapping for an event newer than `now`,
    // which gets age 0. The floor of 360 then applies to it and to very young events: a count of
    // 3600 at age 10 gives 3600 / 360 = 10, not 360.
    const double age = std::max<double>(now > e.created_at ? now - e.created_at : 0, 360);
    scored.push_back({static_cast<double>(e.engaged) / age, &e});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    // Equal values go to the newer event, then to the smaller id. Unlike the other rank kinds, seq
    // plays no part.
    if (a.value != b.value) return a.value > b.value;
    if (a.e->created_at != b.e->created_at) return a.e->created_at > b.e->created_at;
    return a.e->id < b.e->id;
  });
  std::vector<uint64_t> out;
  std::set<std::array<uint8_t, 32>> authors;
  for (const Scored& s : scored) {
    if (out.size() >= p.k) break;
    // The list is sorted best first, so the first event seen of an author is the best one and the
    // rest are skipped without taking a place.
    if (p.distinct && !authors.insert(s.e->pubkey).second) continue;
    out.push_back(s.e->seq);
  }
  return out;
}

std::vector<uint64_t> seqs_of(const WalkResult& w) {
  std::vector<uint64_t> out;
  for (const SearchHit& h : w.hits) out.push_back(h.seq);
  return out;
}

class RankedWalk : public RankedStoreTest {
 protected:

  // The filters both oracle tests run, each paired with a name for the failure trace. They cover
  // no kinds, unsorted kinds, an empty list, a tag, authors, both time bounds and hidden kinds.
  std::vector<std::pair<std::string, Filter>> filters() const {
    const RankedStore& rs = *rs_;
    std::vector<std::pair<std::string, Filter>> out;
    const auto add = [&](const std::string& json) { out.emplace_back(json, filter_from_json(json)); };
    add("{}");
    add(R"({"kinds":[1]})");
    add(R"({"kinds":[7,1]})");
    add(R"({"kinds":[]})");
    add(R"({"kinds":[6],"#t":["x"]})");
    add(fmt::format(R"({{"authors":["{}","{}"]}})", rs.authors[0], rs.authors[1]));
    add(fmt::format(R"({{"since":{}}})", rs.now - 3 * 86400));
    add(fmt::format(R"({{"kinds":[1],"until":{}}})", rs.now - 5 * 86400));
    Filter hidden = filter_from_json("{}");
    // Set on the filter directly, so the name given below has to mention it for the trace to tell
    // this case from the plain filter.
    hidden.hidden_kinds = {7};
    out.emplace_back("{} hiding 7", hidden);
    Filter named = filter_from_json(R"({"kinds":[1,7]})");
    named.hidden_kinds = {7};
    out.emplace_back(R"({"kinds":[1,7]} hiding 7)", named);
    return out;
  }

  // A random third of the events' seqs, sorted.
  std::vector<uint64_t> some_candidates(std::mt19937_64& rng) const {
    std::vector<uint64_t> out;
    // One draw per event on the caller's generator: successive calls pick different subsets, yet
    // the same seed repeats the whole series.
    for (const RankedEvent& e : rs_->events)
      if (rng() % 3 == 0) out.push_back(e.seq);
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Runs 1440 combinations (3 rank kinds, 10 filters, 4 values of k, distinct or not, candidates or
// not, 3 budgets) in one read transaction and compares both the hits and the flag.
TEST_F(RankedWalk, EveryKindFilterAndBudgetAgreesWithTheOracle) {
  SCOPED_TRACE(fmt::format("KAVRO_SEED={}", seed_));
  std::mt19937_64 rng(seed_);
  Store& store = *rs_->store;
  Txn txn = must(store.begin_read());
  struct Budget {
    uint64_t reads, steps;
  };
  // The first budget leaves steps open and reads wide, the second limits reads to 40, the third
  // limits steps to 60, so each limit is tried without the other being tight.
  const Budget budgets[] = {{100000, UINT64_MAX}, {40, UINT64_MAX}, {100000, 60}};
  for (RankKind kind : {RankKind::top, RankKind::hot, RankKind::controversial})
    for (const auto& [name, filter] : filters())
      for (uint64_t k : {uint64_t{1}, uint64_t{7}, uint64_t{50}, uint64_t{2000}})
        for (bool distinct : {false, true})
          for (bool with_candidates : {false, true})
            for (const Budget& b : budgets) {
              RankWalkParams p;
              p.k = k;
              p.distinct = distinct;
              p.read_budget = b.reads;
              p.step_budget = b.steps;
              if (with_candidates) p.candidates = some_candidates(rng);
              // The trace carries every parameter of the combination; together with the seed
              // above, a failure can be repeated.
              SCOPED_TRACE(fmt::format("kind {} filter {} k {} distinct {} candidates {} reads {} steps {}",
                                       static_cast<int>(kind), name, k, distinct, with_candidates, b.reads,
                                       b.steps));
              const Expected want = oracle_walk(*rs_, filter, kind, p);
              const WalkResult got = must(walk_ranked_entries(store, txn, filter, kind, p));
              ASSERT_EQ(seqs_of(got), want.seqs);
              ASSERT_EQ(got.cut_short, want.cut_short);
            }
}

TEST_F(RankedWalk, RisingAgreesWithBruteForceAtAFixedClock) {
  SCOPED_TRACE(fmt::format("KAVRO_SEED={}", seed_));
  // A different seed from the previous test's, so the candidate subsets differ too.
  std::mt19937_64 rng(seed_ + 1);
  Store& store = *rs_->store;
  // Holding this pointer keeps the headers file alive while the store is switched to run without
  // it, so it can be given back at the end.
  const std::shared_ptr<HeadersFile> headers = store.side_files().headers();
  ASSERT_TRUE(headers);
  Txn txn = must(store.begin_read());
  // With the headers file the walk passes most entries without their
  // records; without it, it reads every one.
  for (bool with_headers : {true, false}) {
    StoreTestAccess::set_headers(store, with_headers ? headers : nullptr);
    // Moving the clock back a day and ten days changes the ages: events later than the chosen
    // `now` count as age 0 and get the floor, and the week's limit falls elsewhere.
    for (uint32_t now : {rs_->now, rs_->now - 86400, rs_->now - 10 * 86400})
      for (const auto& [name, filter] : filters())
        for (uint64_t k : {uint64_t{1}, uint64_t{5}, uint64_t{64}, uint64_t{3000}})
          for (bool distinct : {false, true})
            for (bool with_candidates : {false, true}) {
              RankWalkParams p;
              p.k = k;
              p.distinct = distinct;
              // oracle_rising knows no budgets, so the walk gets one large enough not to run out;
              // the check that the flag is clear confirms it.
              p.read_budget = 1000000;
              p.now = now;
              if (with_candidates) p.candidates = some_candidates(rng);
              SCOPED_TRACE(fmt::format("headers {} now {} filter {} k {} distinct {} candidates {}", with_headers,
                                       now, name, k, distinct, with_candidates));
              const WalkResult got = must(walk_ranked_entries(store, txn, filter, RankKind::rising, p));
              ASSERT_EQ(seqs_of(got), oracle_rising(*rs_, filter, p, now));
              ASSERT_FALSE(got.cut_short);
            }
  }
  // Gives the store its headers file back, since the last round ran without it.
  StoreTestAccess::set_headers(store, headers);
}

// top_ranked_entries takes no limits from its caller, so the expected list is built from an oracle
// walk with distinct authors, k 1000 and 100000 reads, then turned from seqs into public keys.
TEST_F(RankedWalk, TopRankedEntriesListsEachBestAuthorOnce) {
  Store& store = *rs_->store;
  Txn txn = must(store.begin_read());
  RankWalkParams p;
  p.k = 1000;
  p.read_budget = 100000;
  p.distinct = true;
  const Expected want = oracle_walk(*rs_, Filter{}, RankKind::top, p);
  std::vector<std::array<uint8_t, 32>> authors;
  // The outer loop runs over the oracle's seqs, which keeps the authors best first; the comparison
  // below depends on the order.
  for (uint64_t seq : want.seqs)
    for (const RankedEvent& e : rs_->events)
      if (e.seq == seq) authors.push_back(e.pubkey);
  EXPECT_EQ(must(top_ranked_entries(store, txn, RankKind::top)), authors);
  // Guards the test data: each author of the fixture must have an entry that counts, or the
  // comparison above would cover less than it seems to.
  EXPECT_EQ(authors.size(), rs_->authors.size());
}

// ---- edge cases on small stores ----

class WalkEdges : public ::testing::Test {
 protected:
  // Declared before the store so that it is destroyed after it: the store lives in this directory.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  std::string alice = Author{}.hex(), bob = Author{}.hex();
  // Read once per test, so record times, filters and walk clocks are all measured from the same
  // second.
  uint32_t now = unix_now();

  // Stores the records and gives their seqs.
  std::vector<uint64_t> put(const std::vector<Bytes>& records) { return store_records(*store, records, now); }

  // Opens a new read transaction for each call, so a walk sees what the test stored before it.
  WalkResult walk(const Filter& f, RankKind kind, RankWalkParams p) {
    Txn txn = must(store->begin_read());
    return must(walk_ranked_entries(*store, txn, f, kind, std::move(p)));
  }

  // Leaves the clock unset; rising tests that depend on ages set p.now themselves.
  static RankWalkParams params(uint64_t k, uint64_t reads = 100000) {
    RankWalkParams p;
    p.k = k;
    p.read_budget = reads;
    return p;
  }

  // Stores the records with their engagement counts, as score records and hot
  // entries, and gives their seqs.
  std::vector<uint64_t> put_engaged(const std::vector<Bytes>& records, const std::vector<int64_t>& counts) {
    const auto seqs = put(records);
    std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
    std::vector<RankedRow> rows;
    for (size_t i = 0; i < records.size(); ++i) {
      const RecordView v = view_of(records[i]);
      std::array<uint8_t, 32> id;
      std::copy_n(v.id(), 32, id.begin());
      scores.emplace_back(id, score_record(counts[i]));
      // The leading 1 marks a hot entry; the tests write 0 there for top entries.
      rows.push_back({1, v.kind(), score_key(hot_score(v.created_at(), kHalfLife, static_cast<double>(counts[i]))),
                      seqs[i]});
    }
    put_scores(*store, scores);
    put_ranked(*store, rows);
    return seqs;
  }
};

TEST_F(WalkEdges, KZeroAndEmptyListsGiveNothingWithAClearFlag) {
  const auto s = put({quick_record(alice, 1, now - 10)});
  put_ranked(*store, {{0, 1, 5, s[0]}});
  const Filter all = filter_from_json("{}");
  for (RankKind kind : {RankKind::top, RankKind::rising}) {
    const WalkResult zero = walk(all, kind, params(0));
    EXPECT_TRUE(zero.hits.empty());
    EXPECT_FALSE(zero.cut_short);
  }
  EXPECT_TRUE(walk(filter_from_json(R"({"kinds":[]})"), RankKind::top, params(10)).hits.empty());
  RankWalkParams none = params(10);
  none.candidates = std::vector<uint64_t>{};
  EXPECT_TRUE(walk(all, RankKind::top, none).hits.empty());
  // The same entry is found with ordinary parameters, so the empty results above come from k, the
  // kinds and the candidates, not from an empty store.
  EXPECT_EQ(seqs_of(walk(all, RankKind::top, params(10))), s);
}

TEST_F(WalkEdges, EntriesOutsideTheCandidatesCostStepsButNoReads) {
  std::vector<Bytes> recs;
  // Differing content and times give each record its own id.
  for (int i = 0; i < 20; ++i) recs.push_back(quick_record(alice, 1, now - 100 + i, {}, std::to_string(i)));
  const auto s = put(recs);
  std::vector<RankedRow> rows;
  // Keys run from 100 to 119, so the walk goes from s[19] down and meets the candidates s[1] and
  // s[0] last, as steps 19 and 20.
  for (int i = 0; i < 20; ++i) rows.push_back({0, 1, static_cast<uint64_t>(100 + i), s[i]});
  put_ranked(*store, rows);
  // Only the two lowest are candidates: 20 steps, 2 reads.
  RankWalkParams p = params(5, 2);
  p.candidates = std::vector<uint64_t>{s[0], s[1]};
  WalkResult w = walk(filter_from_json("{}"), RankKind::top, p);
  EXPECT_EQ(seqs_of(w), (std::vector<uint64_t>{s[1], s[0]}));
  EXPECT_FALSE(w.cut_short);
  // The twentieth step is past the budget.
  p.step_budget = 19;
  w = walk(filter_from_json("{}"), RankKind::top, p);
  // s[1] is step 19 and still fits; s[0] would be step 20.
  EXPECT_EQ(seqs_of(w), std::vector<uint64_t>{s[1]});
  EXPECT_TRUE(w.cut_short);
}

TEST_F(WalkEdges, EqualKeysComeOutByDescendingSeqAndDistinctSkipsStillCountAsReads) {
  const auto s = put({quick_record(alice, 1, now - 3, {}, "a"), quick_record(alice, 1, now - 2, {}, "b"),
                      quick_record(bob, 7, now - 1, {}, "c")});
  // All three keys are 9, under two event kinds, so the order has to come from seq across the
  // kinds and not from one kind after the other.
  put_ranked(*store, {{0, 1, 9, s[0]}, {0, 1, 9, s[1]}, {0, 7, 9, s[2]}});
  EXPECT_EQ(seqs_of(walk(filter_from_json("{}"), RankKind::top, params(10))),
            (std::vector<uint64_t>{s[2], s[1], s[0]}));
  RankWalkParams p = params(10, 2);
  p.distinct = true;
  // bob's, alice's newer; alice's older is the third read, past the budget.
  WalkResult w = walk(filter_from_json(R"({"kinds":[1,7]})"), RankKind::top, p);
  EXPECT_EQ(seqs_of(w), (std::vector<uint64_t>{s[2], s[1]}));
  EXPECT_TRUE(w.cut_short);
  p.read_budget = 3;
  w = walk(filter_from_json(R"({"kinds":[1,7]})"), RankKind::top, p);
  EXPECT_EQ(seqs_of(w), (std::vector<uint64_t>{s[2], s[1]}));
  // With a third read allowed, alice's older event is read and skipped as a repeat. The entries
  // then run out, which is not a cut.
  EXPECT_FALSE(w.cut_short);
}

TEST_F(WalkEdges, TheHotWalkStopsAtTheCutOffWithAClearFlag) {
  const auto s = put({quick_record(alice, 1, now - 100, {}, "new"), quick_record(alice, 1, now - 900000, {}, "old")});
  // Both entries are scored with a count of 1000, the count the cut-off uses. The first is newer
  // than the filter's since and lies above it; the second, 900000 seconds old against 604800, lies
  // below.
  put_ranked(*store, {{1, 1, score_key(hot_score(now - 100, kHalfLife, 1000)), s[0]},
                      {1, 1, score_key(hot_score(now - 900000, kHalfLife, 1000)), s[1]}});
  const Filter week = filter_from_json(fmt::format(R"({{"since":{}}})", now - 604800));
  // With a single read allowed, reading the old entry would go over budget and set the flag. A
  // clear flag shows the walk stopped at the key, before that read.
  const WalkResult w = walk(week, RankKind::hot, params(10, 1));
  EXPECT_EQ(seqs_of(w), std::vector<uint64_t>{s[0]});
  EXPECT_FALSE(w.cut_short);
}

TEST_F(WalkEdges, RisingSkipsWhatHasNoUsableCountAndOrdersTiesByTimeThenId) {
  // One event per case; all of them get a hot entry, and only the score record and the age differ
  // in what makes them usable.
  struct Case {
    std::string name;
    uint32_t created_at;
    std::optional<std::string> record;  // none: no score record
    bool listed;
  };
  const Case cases[] = {
      {"no score record", now - 100, std::nullopt, false},
      {"86 bytes", now - 100, score_record(5000).substr(0, 86), false},
      {"count 0", now - 100, score_record(0), false},
      {"eight days old", now - 8 * 86400, score_record(5000), false},
      {"in the future: age 360", now + 500, score_record(3600), true},
      {"360 s old", now - 360, score_record(3600), true},
      {"3600 s old", now - 3600, score_record(36000), true},
  };
  std::vector<Bytes> recs;
  for (const Case& c : cases) recs.push_back(quick_record(alice, 1, c.created_at, {}, c.name));
  const auto s = put(recs);
  std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
  std::vector<RankedRow> rows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::array<uint8_t, 32> id;
    std::copy_n(view_of(recs[i]).id(), 32, id.begin());
    if (cases[i].record) scores.emplace_back(id, *cases[i].record);
    // The key is computed from 5000 whatever the score record holds, so even the cases with a
    // missing, short or zero record have an entry the walk must reject by itself.
    rows.push_back({1, 1, score_key(hot_score(cases[i].created_at, kHalfLife, 5000)), s[i]});
  }
  put_scores(*store, scores);
  put_ranked(*store, rows);
  RankWalkParams p = params(10);
  p.now = now;
  // All three score 10: the newest first, the two of one second by id.
  std::vector<uint64_t> want = {s[4], s[5], s[6]};
  std::sort(want.begin(), want.end(), [&](uint64_t a, uint64_t b) {
    // Turns a seq back into an index into recs, which relies on the records having been given
    // consecutive seqs in order.
    const RecordView va = view_of(recs[a - s[0]]), vb = view_of(recs[b - s[0]]);
    if (va.created_at() != vb.created_at()) return va.created_at() > vb.created_at();
    return std::memcmp(va.id(), vb.id(), 32) < 0;
  });
  EXPECT_EQ(seqs_of(walk(filter_from_json("{}"), RankKind::rising, p)), want);
}

TEST_F(WalkEdges, ARisingWalkHoldingKHitsWhenItsBudgetEndsHasAClearFlag) {
  std::vector<Bytes> recs;
  for (int i = 0; i < 6; ++i) recs.push_back(quick_record(alice, 1, now - 1000, {}, std::to_string(i)));
  const auto s = put(recs);
  std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
  std::vector<RankedRow> rows;
  for (int i = 0; i < 6; ++i) {
    std::array<uint8_t, 32> id;
    std::copy_n(view_of(recs[i]).id(), 32, id.begin());
    // All events are 1000 seconds old, so counts of 1000 to 6000 give rising values 1 to 6, and
    // hot order agrees with rising order: s[5] comes first.
    scores.emplace_back(id, score_record(1000 * (i + 1)));
    rows.push_back({1, 1, score_key(hot_score(now - 1000, kHalfLife, 1000.0 * (i + 1))), s[i]});
  }
  put_scores(*store, scores);
  put_ranked(*store, rows);
  // Two hits wanted, three reads allowed: the walk holds its k hits by the time the reads are
  // gone, so the result is whole.
  RankWalkParams p = params(2, 3);
  p.now = now;
  WalkResult w = walk(filter_from_json("{}"), RankKind::rising, p);
  EXPECT_EQ(seqs_of(w), (std::vector<uint64_t>{s[5], s[4]}));
  EXPECT_FALSE(w.cut_short);
  // Now the three reads give only three of the four hits while entries remain, so the flag must be
  // set.
  p.k = 4;
  w = walk(filter_from_json("{}"), RankKind::rising, p);
  EXPECT_EQ(seqs_of(w), (std::vector<uint64_t>{s[5], s[4], s[3]}));
  EXPECT_TRUE(w.cut_short);
}

// An event exactly 360 s old is where the rising bound is tight: its bound,
// a sum of rounded terms, may land just below log2 of its own value. At a tie
// with the k-th value held the walk must still read it, since the newer
// event ranks first. Many clocks, so that the rounding falls both ways.
TEST_F(WalkEdges, RisingReadsAnEntryTiedWithTheKthValueWhereItsBoundIsTight) {
  struct Pair {
    uint32_t now;
    uint16_t kind;
    uint64_t older, newer;
  };
  std::vector<Pair> pairs;
  std::vector<Bytes> recs;
  std::vector<int64_t> counts;
  for (uint16_t i = 0; i < 64; ++i) {
    // Each pair has its own clock, 1009 seconds after the previous one. The last is now - 200000 +
    // 63567, so every clock and record stays in the past.
    const uint32_t at = now - 200000 + 1009u * i;
    // A kind of its own for each pair lets the filter below pick out just those two events.
    const uint16_t kind = 1000 + i;
    // 36000 / 3600 and 3600 / 360 both score 10; the older one walks first.
    recs.push_back(quick_record(alice, kind, at - 3600, {}, "older"));
    recs.push_back(quick_record(bob, kind, at - 360, {}, "newer"));
    counts.insert(counts.end(), {36000, 3600});
    pairs.push_back({at, kind, 0, 0});
  }
  const auto s = put_engaged(recs, counts);
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Pair& c = pairs[i];
    const Filter f = filter_from_json(fmt::format(R"({{"kinds":[{}]}})", c.kind));
    for (bool distinct : {false, true}) {
      SCOPED_TRACE(fmt::format("now {} distinct {}", c.now, distinct));
      RankWalkParams p = params(1);
      p.now = c.now;
      p.distinct = distinct;
      // Records were added older first, so the newer of pair i is at 2 * i + 1. With k 1 the older
      // event is already held at value 10 when the newer one, also 10, comes up; stopping there
      // would return the wrong one.
      EXPECT_EQ(seqs_of(walk(f, RankKind::rising, p)), std::vector<uint64_t>{s[2 * i + 1]});
      p.k = 2;
      // With room for both, the tie still has to put the newer first. The authors differ, so
      // distinct changes nothing in either result.
      EXPECT_EQ(seqs_of(walk(f, RankKind::rising, p)), (std::vector<uint64_t>{s[2 * i + 1], s[2 * i]}));
    }
  }
}

// Distinct authors whose best values are equal: the k-th value is shared, and
// which authors make the cut is decided by created_at, then id; an author's
// lower entries never take a place.
TEST_F(WalkEdges, RisingWithDistinctAuthorsOfEqualValuesBreaksTiesByTimeThenId) {
  std::vector<std::string> authors;
  for (int i = 0; i < 6; ++i) authors.push_back(Author{}.hex());
  std::vector<Bytes> recs;
  std::vector<int64_t> counts;
  for (int i = 0; i < 6; ++i) {
    // Each author: a best of 20 (the ages differ, the value does not) and a
    // lower one newer than every best.
    const uint32_t age = 3600 * static_cast<uint32_t>(1 + i % 3);
    recs.push_back(quick_record(authors[i], 1, now - age, {}, "best"));
    // For age 7200 the count is 144000, and 144000 / 7200 = 20, the same as for the other ages.
    counts.push_back(20 * static_cast<int64_t>(age));
    recs.push_back(quick_record(authors[i], 1, now - 400, {}, "lower"));
    // 4000 / 400 = 10, half of the best value. Being newer must not help it, since time only
    // decides between equal values.
    counts.push_back(4000);
  }
  const auto s = put_engaged(recs, counts);
  struct Held {
    uint64_t seq;
    RecordView view;
  };
  std::vector<Held> best;
  for (int i = 0; i < 6; ++i) best.push_back({s[2 * i], view_of(recs[2 * i])});
  std::sort(best.begin(), best.end(), [](const Held& a, const Held& b) {
    if (a.view.created_at() != b.view.created_at()) return a.view.created_at() > b.view.created_at();
    return std::memcmp(a.view.id(), b.view.id(), 32) < 0;
  });
  // 1, 3 and 5 cut through a pair of the same second, so the id decides who gets in; 2 falls
  // between groups, and 6 takes all the authors without any of their lower entries.
  for (uint64_t k : {1, 2, 3, 5, 6}) {
    SCOPED_TRACE(fmt::format("k {}", k));
    RankWalkParams p = params(k);
    p.now = now;
    p.distinct = true;
    std::vector<uint64_t> want;
    for (uint64_t i = 0; i < k; ++i) want.push_back(best[i].seq);
    EXPECT_EQ(seqs_of(walk(filter_from_json("{}"), RankKind::rising, p)), want);
  }
}

TEST_F(WalkEdges, AnAuthorListCutShortByItsReadsIsCounted) {
  const auto s = put({quick_record(alice, 1, now - 10)});
  // Entries of events that are gone cost reads and give no author.
  std::vector<RankedRow> rows = {{0, 1, 1, s[0]}};
  // The keys run from 2 to 100001, all above alice's 1, so the walk has to get through 100000
  // entries without an event before reaching hers.
  for (uint64_t i = 0; i < 100000; ++i) rows.push_back({0, 1, 2 + i, 1000000 + i});
  put_ranked(*store, rows);
  Txn txn = must(store->begin_read());
  // The counter may already hold cuts from earlier walks, so the test compares against its value
  // here and not against zero.
  const uint64_t before = ranked_walks_cut_short().load();
  EXPECT_TRUE(must(top_ranked_entries(*store, txn, RankKind::top)).empty());
  EXPECT_EQ(ranked_walks_cut_short().load(), before + 1);
  // Within its reads: alice, not counted.
  EXPECT_EQ(must(top_ranked_entries(*store, txn, RankKind::hot)).size(), 0u);
  EXPECT_EQ(ranked_walks_cut_short().load(), before + 1);
}

}  // namespace
}  // namespace kavro
