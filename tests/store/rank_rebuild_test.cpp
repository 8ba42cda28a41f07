// The rebuild of the ranked sorts' data at open: when it runs, the weights it
// applies with and without the web of trust, the reset of the score records,
// the sort and trust-ranking entries it puts back, and walks longer than one
// batch. Engagement, scores and wot entries are built by hand; the sort values are
// the score records' own.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "store/rank_rebuild.h"
#include "store/store.h"
#include "support/events.h"
#include "support/fake_host.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/test_store.h"
#include "tables/score_record.h"
#include "wot/wot.h"

namespace kavro {
namespace {

using i128 = __int128;
using Rows = std::vector<std::pair<std::string, std::string>>;

// The static initialiser runs the setup once per process, however many tests call this. Info level
// for the store is needed because the tests read the rebuild's log line from stdout to learn
// whether it ran.
void install_logger() {
  static bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::store=info", false));
    return true;
  }();
  (void)done;
}

// The tests' only direct sign that a rebuild took place, so it must match the text the store logs.
constexpr std::string_view kLogLine = "rebuilding scores for ranked sorts";

// Serves for engagers' pubkeys and for the targets of score records alike: both are 32-byte keys
// here.
std::string pk(uint8_t fill) { return std::string(32, static_cast<char>(fill)); }
// Distinct pubkeys that sort by n.
std::string pk_n(uint32_t n, uint8_t fill = 0x40) {
  std::string k(32, static_cast<char>(fill));
  // The number goes big-endian into bytes 28 to 31, so byte order equals numeric order: n = 258
  // ends in 00 00 01 02. The long-walk test relies on this when it takes row i of a dump for
  // record i.
  for (int i = 0; i < 4; ++i) k[28 + i] = static_cast<char>(n >> (24 - 8 * i));
  return k;
}
// The string must hold at least 32 bytes; nothing here checks it.
Pubkey as_pubkey(const std::string& k) {
  Pubkey p;
  std::memcpy(p.data(), k.data(), 32);
  return p;
}

// Appends the low n bytes, lowest first. Signed values are cast to unsigned by the callers, which
// keeps two's complement: -5 in 16 bytes is FB followed by fifteen FF.
void put_le(std::string& out, unsigned __int128 v, size_t n) {
  for (size_t i = 0; i < n; ++i, v >>= 8) out.push_back(static_cast<char>(v & 0xFF));
}
// Starts at the highest byte and shifts down to the lowest. The result is zero-extended, so
// callers cast it back to the signed type of the field's width to recover a negative. There is no
// bounds check: ScoreRec::decode tests the length first.
unsigned __int128 get_le(std::string_view s, size_t at, size_t n) {
  unsigned __int128 v = 0;
  for (size_t i = n; i-- > 0;) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
// Highest byte first, for n up to 8, and bytes above n are dropped: be(30023, 2) is 75 47.
std::string be(uint64_t v, size_t n) {
  std::string out;
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// A score record of `scores`, 87 bytes little-endian.
struct ScoreRec {
  // Fields are packed without padding: counters at 0, 8 and 16, amount at 24, seq at 40,
  // created_at at 48, kind at 52, flags at 54 and author at 55, 87 bytes in all. encode and decode
  // must change together.
  int64_t counters[3] = {0, 0, 0};
  i128 amount = 0;
  uint64_t seq = 0;
  uint32_t created_at = 0;
  uint16_t kind = 1;
  // Bit 0 says that the author bytes count. The rebuild keeps bits 0 and 1 at most.
  uint8_t flags = 0;
  std::string author = std::string(32, '\0');

  // The size check catches an author that isn't 32 bytes long, the only field of variable width.
  std::string encode() const {
    std::string out;
    for (int64_t c : counters) put_le(out, static_cast<uint64_t>(c), 8);
    put_le(out, static_cast<unsigned __int128>(amount), 16);
    put_le(out, seq, 8);
    put_le(out, created_at, 4);
    put_le(out, kind, 2);
    out.push_back(static_cast<char>(flags));
    out += author;
    EXPECT_EQ(out.size(), 87u);
    return out;
  }
  static ScoreRec decode(std::string_view s) {
    EXPECT_EQ(s.size(), 87u);
    ScoreRec r;
    // A record of the wrong size has already failed the test; returning a default one keeps the
    // reads below inside the string.
    if (s.size() != 87) return r;
    for (int i = 0; i < 3; ++i) r.counters[i] = static_cast<int64_t>(get_le(s, 8 * i, 8));
    r.amount = static_cast<i128>(get_le(s, 24, 16));
    r.seq = static_cast<uint64_t>(get_le(s, 40, 8));
    r.created_at = static_cast<uint32_t>(get_le(s, 48, 4));
    r.kind = static_cast<uint16_t>(get_le(s, 52, 2));
    r.flags = static_cast<uint8_t>(s[54]);
    r.author = std::string(s.substr(55, 32));
    return r;
  }
};

// The time follows from the sequence number, so seq 11 gives created_at 1011. Without an author,
// flag bit 0 stays clear and the author bytes stay zero.
ScoreRec score(uint64_t seq, std::optional<std::string> author = std::nullopt) {
  ScoreRec r;
  r.seq = seq;
  r.created_at = 1000 + static_cast<uint32_t>(seq);
  r.kind = 1;
  if (author) {
    r.flags = 0x01;
    r.author = *author;
  }
  // Left over from before the rebuild: must not survive it.
  r.counters[0] = 77;
  r.counters[1] = -5;
  r.counters[2] = 9;
  r.amount = 123;
  return r;
}

// An engagement record: three markers, then the amount.
std::string engagement(uint32_t m0, uint32_t m1, uint32_t m2, i128 amount = 0) {
  // 4 + 4 + 4 + 16 makes 28 bytes, which is why a 27-byte value serves below as a malformed
  // record.
  std::string out;
  put_le(out, m0, 4);
  put_le(out, m1, 4);
  put_le(out, m2, 4);
  put_le(out, static_cast<unsigned __int128>(amount), 16);
  return out;
}

// One byte of rank kind, then the event kind big-endian. Records of one kind share a key, so the
// table holds many values under it.
std::string ranked_key(uint8_t rank_kind, uint16_t kind) {
  return std::string(1, static_cast<char>(rank_kind)) + be(kind, 2);
}
// Both numbers are big-endian, so values under one key sort by sort value first and by sequence
// number on a tie.
std::string ranked_value(uint64_t sort, uint64_t seq) { return be(sort, 8) + be(seq, 6); }
// The length is given explicitly because a plain literal would end at its first zero byte.
std::string profile_key(const std::string& pubkey) { return pubkey + std::string("\x00\x00\x00", 3); }

// The "rank_params" bytes, written out here by their layout.
std::string rank_params(uint32_t half_life, uint64_t step, const std::optional<WotParams>& wot) {
  // 12 bytes without the web of trust, 28 with it. Seeds and budget don't appear, so changing
  // those alone leaves the bytes equal and triggers no rebuild.
  std::string out = be(half_life, 4) + be(step, 8);
  if (wot) out += be(wot->damping_ppm, 8) + be(wot->threshold, 8);
  return out;
}

// full_trust 2^42 makes full_units 1024, so weights are estimate / 1024.
WotParams wot_params(std::vector<Pubkey> seeds, double damping = 0.85, double min_weight = 0.01,
                     uint64_t budget = 10000) {
  // The result is dereferenced unchecked, so the arguments must be settings that from_settings
  // accepts.
  return *WotParams::from_settings(seeds, damping, uint64_t{1} << 42, min_weight, budget);
}

// Gives each test a store in its own directory. Tests that loop over cases replace the store with
// one in a directory of the loop's own, then reset it before that directory goes out of scope.
class RankRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    install_logger();
    store = open_test_store(dir.path());
  }

  template <typename F>
  void write(F&& f) {
    // All that f puts goes into one commit, so the rebuild finds the test's data complete.
    WriteTxn w = must(store->begin_write());
    f(w.txn());
    must(w.commit());
  }
  void put(Table t, std::string_view k, std::string_view v) {
    write([&](Txn& txn) { must(txn.put(t, k, v)); });
  }
  Rows dump(Table t) {
    // Keys and values are copied into strings because the rows outlive the transaction. They come
    // in cursor order, which the tests comparing whole tables depend on.
    Txn txn = must(store->begin_read());
    Cursor c = must(txn.open_cursor(t));
    Rows out;
    for (auto at = must(c.first()); at; at = must(c.next())) out.emplace_back(at->key, at->value);
    return out;
  }
  // Keeps one value per key, so it suits a table such as applied but not ranked, where keys
  // repeat.
  std::map<std::string, std::string> map_of(Table t) {
    Rows rows = dump(t);
    return {rows.begin(), rows.end()};
  }
  // An absent key gives nullopt, which the tests tell apart from an empty value.
  std::optional<std::string> meta(std::string_view key) {
    Txn txn = must(store->begin_read());
    auto v = must(txn.get(store->tables.meta, key));
    if (!v) return std::nullopt;
    return std::string(*v);
  }
  ScoreRec score_of(const std::string& target) {
    Txn txn = must(store->begin_read());
    auto v = must(txn.get(store->tables.scores, target));
    // Without this check a missing record would decode as all zeros and pass for one whose
    // engagers weigh nothing.
    EXPECT_TRUE(v) << "no score";
    return v ? ScoreRec::decode(*v) : ScoreRec{};
  }
  // Runs the rebuild; the log lines it wrote.
  std::string rebuild() {
    // The capture ends before the status is checked, since gtest prints failures to stdout and the
    // message would otherwise be swallowed with the log.
    testing::internal::CaptureStdout();
    auto st = rebuild_rank_scores(*store);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(st) << st.error().message();
    return out;
  }
  bool rebuilt(const std::string& log) { return log.find(kLogLine) != std::string::npos; }
  // Everything the rebuild writes.
  std::vector<Rows> state() {
    const Tables& t = store->tables;
    return {dump(t.scores), dump(t.applied), dump(t.rank_queue), dump(t.ranked), dump(t.meta)};
  }

  ScratchDir dir;
  std::shared_ptr<Store> store;
};

// ---- when it runs ----

TEST_F(RankRebuild, FirstRunOverEmptyTablesRecordsTheParameters) {
  struct Case {
    const char* name;
    uint32_t half_life;
    uint64_t step;
    std::optional<WotParams> wot;
    std::string expected;
  };
  const WotParams w = wot_params({as_pubkey(pk(1))}, 0.5);
  const Case cases[] = {
      {"web of trust off", 86400, 50, std::nullopt, rank_params(86400, 50, std::nullopt)},
      {"web of trust on", 3600, 7, w, rank_params(3600, 7, w)},
      {"a half-life of 0 counts as 1", 0, 50, std::nullopt, rank_params(1, 50, std::nullopt)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    // A new store for each case: the parameters recorded by the previous one would otherwise
    // decide whether this one rebuilds.
    store = open_test_store(d.path());
    StoreTestAccess::settings(*store).hot_half_life = c.half_life;
    StoreTestAccess::settings(*store).rank_step_thousandths = c.step;
    StoreTestAccess::settings(*store).wot = c.wot;
    EXPECT_TRUE(rebuilt(rebuild()));
    EXPECT_EQ(meta(meta_key::rank_params), c.expected);
    EXPECT_EQ(c.expected.size(), c.wot ? 28u : 12u);
    // With no engagements and no wot nodes, even the configured seed gets no applied entry.
    for (Table t : {store->tables.scores, store->tables.applied, store->tables.ranked, store->tables.rank_queue})
      EXPECT_TRUE(dump(t).empty());
    // The store is a fixture member and would outlive d, which is destroyed at the end of this
    // pass.
    store.reset();
  }
}

TEST_F(RankRebuild, UnchangedParametersChangeNothing) {
  StoreTestAccess::settings(*store).wot = wot_params({as_pubkey(pk(1))});
  rebuild();
  // State the rebuild would replace: it must all stay.
  put(store->tables.scores, pk(0xA0), score(5).encode());
  // The engager is the seed, so a rebuild would put a weight of 1000 in place of the left-over
  // counters 77, -5 and 9.
  put(store->tables.engagement, pk(1) + pk(0xA0), engagement(1, 0, 0));
  put(store->tables.applied, pk(9), u64le(3));
  put(store->tables.rank_queue, pk(9), "");
  put(store->tables.meta, meta_key::rank_walk, std::string(81, 'w'));
  const std::vector<Rows> before = state();
  EXPECT_FALSE(rebuilt(rebuild()));
  EXPECT_EQ(state(), before);
}

TEST_F(RankRebuild, OnlyParametersOfTheDerivedDataRebuild) {
  const Pubkey s1 = as_pubkey(pk(1)), s2 = as_pubkey(pk(2));
  struct Case {
    const char* name;
    std::optional<WotParams> before, after;
    uint32_t half_life_after = 86400;
    uint64_t step_after = 50;
    bool rebuilds;
  };
  const Case cases[] = {
      {"hot half-life", std::nullopt, std::nullopt, 3600, 50, true},
      {"rank step", std::nullopt, std::nullopt, 86400, 51, true},
      {"web of trust turned on", std::nullopt, wot_params({s1}), 86400, 50, true},
      {"web of trust turned off", wot_params({s1}), std::nullopt, 86400, 50, true},
      {"damping", wot_params({s1}), wot_params({s1}, 0.5), 86400, 50, true},
      {"threshold", wot_params({s1}), wot_params({s1}, 0.85, 0.5), 86400, 50, true},
      {"seeds alone", wot_params({s1}), wot_params({s1, s2}), 86400, 50, false},
      {"budget alone", wot_params({s1}), wot_params({s1}, 0.85, 0.01, 3), 86400, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir d;
    store = open_test_store(d.path());
    StoreTestAccess::settings(*store).wot = c.before;
    rebuild();
    // Planted after the first rebuild, which would have dropped it. Its survival then tells
    // whether the second call rebuilt.
    put(store->tables.meta, meta_key::rank_walk, std::string(81, 'w'));
    StoreTestAccess::settings(*store).wot = c.after;
    StoreTestAccess::settings(*store).hot_half_life = c.half_life_after;
    StoreTestAccess::settings(*store).rank_step_thousandths = c.step_after;
    EXPECT_EQ(rebuilt(rebuild()), c.rebuilds);
    // The walk under way is dropped only by a rebuild.
    EXPECT_EQ(meta(meta_key::rank_walk).has_value(), !c.rebuilds);
    // Where nothing was rebuilt, the recorded bytes are still those of the earlier settings.
    EXPECT_EQ(meta(meta_key::rank_params),
              rank_params(c.half_life_after, c.step_after, c.rebuilds ? c.after : c.before));
    store.reset();
  }
}

TEST(RankRebuildAtOpen, OpeningRebuildsOnlyWhenTheParametersChanged) {
  install_logger();
  ScratchDir d;
  const std::string db = (d.path() / "db").string();
  FakeHost host{"boot-A"};
  // Opens the same database with the given half-life, hands the log of the opening to the caller
  // and returns the recorded parameters. The database is closed again each time, so the next call
  // is a true reopening.
  auto open = [&](uint32_t half_life, std::string* log) {
    StoreSettings s;
    s.hot_half_life = half_life;
    testing::internal::CaptureStdout();
    auto store = Store::open(db, uint64_t{64} << 20, s, Store::OpenMode::writable, host);
    *log = testing::internal::GetCapturedStdout();
    std::shared_ptr<Store> opened = must(std::move(store));
    std::string bytes;
    {
      // The inner block ends the read transaction before the store is closed.
      Txn txn = must(opened->begin_read());
      auto v = must(txn.get(opened->tables.meta, meta_key::rank_params));
      EXPECT_TRUE(v);
      if (v) bytes = std::string(*v);
    }
    must(opened->close());
    return bytes;
  };
  std::string log;
  // Three openings in turn: a new database rebuilds, the same half-life doesn't, and a half-life
  // of 600 does.
  EXPECT_EQ(open(86400, &log), rank_params(86400, 50, std::nullopt));
  EXPECT_NE(log.find(kLogLine), std::string::npos) << log;
  EXPECT_EQ(open(86400, &log), rank_params(86400, 50, std::nullopt));
  EXPECT_EQ(log.find(kLogLine), std::string::npos) << log;
  EXPECT_EQ(open(600, &log), rank_params(600, 50, std::nullopt));
  EXPECT_NE(log.find(kLogLine), std::string::npos) << log;
}

// ---- scores ----

TEST_F(RankRebuild, WithoutTheWebOfTrustEveryEngagerWeighsAThousand) {
  const std::string a = pk(0x0A), b = pk(0x0B), c = pk(0x0C);
  const std::string t1 = pk(0xA1), t2 = pk(0xA2), odd = pk(0xA3), absent = pk(0xA4);
  ScoreRec s1 = score(11, a);
  s1.flags = 0xFF;  // bits 2-7 aren't the record's to keep
  ScoreRec s2 = score(12);
  s2.flags = 0xFE;  // no author, though bytes are there
  s2.author = pk(0x5A);
  put(store->tables.scores, t1, s1.encode());
  put(store->tables.scores, t2, s2.encode());
  put(store->tables.scores, odd, std::string(50, 'x'));
  // Too large for 64 bits, so the sum is right only if the amount is carried in full width; 1000
  // times it still fits in a signed 128-bit integer.
  const i128 big = i128{1} << 100;
  write([&](Txn& txn) {
    must(txn.put(store->tables.engagement, b + t1, engagement(1, 0, 7, -5)));
    must(txn.put(store->tables.engagement, c + t1, engagement(0, 2, 1, big)));
    must(txn.put(store->tables.engagement, b + t2, engagement(3, 3, 3)));
    must(txn.put(store->tables.engagement, c + t2, std::string(27, '\x01')));  // adds nothing
    must(txn.put(store->tables.engagement, b + odd, engagement(1, 1, 1)));
    // The target has no score record, and the rebuild must not create one.
    must(txn.put(store->tables.engagement, b + absent, engagement(1, 1, 1)));
    // This entry and the next three are left-overs of an earlier state, put there to see the
    // rebuild replace them.
    must(txn.put(store->tables.applied, a, u64le(400)));
    must(txn.put(store->tables.rank_queue, a, ""));
    must(txn.put(store->tables.ranked, ranked_key(1, 1), ranked_value(5, 99)));
    must(txn.put(store->tables.meta, meta_key::rank_walk, std::string(81, 'w')));
  });

  EXPECT_TRUE(rebuilt(rebuild()));

  ScoreRec r1 = score_of(t1);
  // A marker counts once when it isn't zero, whatever its value. The first has 1 and 0, the second
  // 0 and 2, the third 7 and 1: one, one and two engagers at 1000 each.
  EXPECT_EQ(r1.counters[0], 1000);
  EXPECT_EQ(r1.counters[1], 1000);
  EXPECT_EQ(r1.counters[2], 2000);
  EXPECT_TRUE(r1.amount == -5000 + 1000 * big);
  EXPECT_EQ(r1.flags, 0x03);
  EXPECT_EQ(r1.author, a);
  EXPECT_EQ(r1.seq, 11u);
  EXPECT_EQ(r1.created_at, 1011u);
  EXPECT_EQ(r1.kind, 1);

  ScoreRec r2 = score_of(t2);
  // Only one engager counts here, as the other's record is a byte short.
  EXPECT_EQ(r2.counters[0], 1000);
  EXPECT_EQ(r2.counters[1], 1000);
  EXPECT_EQ(r2.counters[2], 1000);
  EXPECT_TRUE(r2.amount == 0);
  EXPECT_EQ(r2.flags, 0x02);
  // With bit 0 clear, the stale author bytes are zeroed too.
  EXPECT_EQ(r2.author, std::string(32, '\0'));

  Txn txn = must(store->begin_read());
  EXPECT_EQ(std::string(*must(txn.get(store->tables.scores, odd))), std::string(50, 'x'));
  EXPECT_FALSE(must(txn.get(store->tables.scores, absent)));
  EXPECT_TRUE(dump(store->tables.applied).empty());
  EXPECT_TRUE(dump(store->tables.rank_queue).empty());
  EXPECT_FALSE(meta(meta_key::rank_walk));

  // A rebuild cut short leaves no "rank_params"; running again ends the same.
  const std::vector<Rows> after = state();
  // Removing the parameters forces a second run over finished scores. Counters that weren't reset
  // first would come out doubled.
  write([&](Txn& t) { must(t.del(store->tables.meta, meta_key::rank_params)); });
  EXPECT_TRUE(rebuilt(rebuild()));
  EXPECT_EQ(state(), after);
}

TEST_F(RankRebuild, WithTheWebOfTrustEngagersWeighTheirTrust) {
  const std::string seed = pk(0x01);
  struct Engager {
    const char* name;
    std::string pubkey;
    std::optional<int64_t> estimate;  // none: no wot node
    uint64_t weight;                  // 0: no applied entry
  };
  // The weight is estimate * 1000 / 1024, rounded and capped at 1000: 512 gives 500, 64 gives 62.5
  // and so 63, 13 gives 12.7 and so 13. An estimate of 3 gives 2.9, under the minimum of 0.01, or
  // 10 thousandths, and counts as 0. A seed has full weight even without a node.
  const Engager engagers[] = {
      {"seed without a node", seed, std::nullopt, 1000},
      {"half trust", pk(0x11), 512, 500},
      {"above full trust", pk(0x12), 4096, 1000},
      {"62.5 rounds away from zero", pk(0x13), 64, 63},
      {"just above the minimum", pk(0x14), 13, 13},
      {"below the minimum", pk(0x15), 3, 0},
      {"no node", pk(0x16), std::nullopt, 0},
  };
  StoreTestAccess::settings(*store).wot = wot_params({as_pubkey(seed)});
  std::map<std::string, std::string> targets;
  write([&](Txn& txn) {
    uint8_t n = 0;
    for (const Engager& e : engagers) {
      // Each engager has a target to itself, so the target's counters show that one weight.
      const std::string target = pk(0xB0 + n);
      targets[e.name] = target;
      must(txn.put(store->tables.scores, target, score(20 + n).encode()));
      must(txn.put(store->tables.engagement, e.pubkey + target, engagement(1, 0, 1, 2)));
      if (e.estimate) must(txn.put(store->tables.wot, e.pubkey, WotNode{*e.estimate, 0, 0}.encode()));
      ++n;
    }
    // Belongs to a pubkey with no trust, so it must be gone afterwards.
    must(txn.put(store->tables.applied, pk(0x77), u64le(5)));
    must(txn.put(store->tables.rank_queue, pk(0x11), ""));
    // Trusted, and no engagement yet.
    must(txn.put(store->tables.wot, pk(0x17), WotNode{512, 0, 0}.encode()));
  });

  rebuild();

  // What a later engagement of the trusted pubkey will weigh.
  std::map<std::string, std::string> expected_applied{{pk(0x17), u64le(500)}};
  for (const Engager& e : engagers) {
    SCOPED_TRACE(e.name);
    ScoreRec r = score_of(targets[e.name]);
    const auto w = static_cast<int64_t>(e.weight);
    EXPECT_EQ(r.counters[0], w);
    EXPECT_EQ(r.counters[1], 0);
    EXPECT_EQ(r.counters[2], w);
    EXPECT_TRUE(r.amount == 2 * w);
    if (e.weight > 0) expected_applied[e.pubkey] = u64le(e.weight);
  }
  // Comparing the whole table also catches left-over entries and entries written for a weight of
  // 0.
  EXPECT_EQ(map_of(store->tables.applied), expected_applied);
  EXPECT_TRUE(dump(store->tables.rank_queue).empty());
}

TEST_F(RankRebuild, EngagingWithOnesOwnEventCountsNothing) {
  const std::string author = pk(0x0A), other = pk(0x0B);
  const std::string own = pk(0xC1), unclaimed = pk(0xC2);
  ScoreRec claimed = score(1, author);
  // The author bytes name the engager, but bit 0 says there is no author.
  ScoreRec not_present = score(2);
  not_present.author = author;
  for (bool wot_on : {false, true}) {
    SCOPED_TRACE(wot_on ? "web of trust on" : "web of trust off");
    ScratchDir d;
    store = open_test_store(d.path());
    write([&](Txn& txn) {
      must(txn.put(store->tables.scores, own, claimed.encode()));
      must(txn.put(store->tables.scores, unclaimed, not_present.encode()));
      for (const std::string* e : {&author, &other})
        for (const std::string* t : {&own, &unclaimed})
          must(txn.put(store->tables.engagement, *e + *t, engagement(1, 1, 1, 10)));
    });
    // An authorless record's author bytes are zero: they name no engager.
    put(store->tables.engagement, std::string(32, '\0') + unclaimed, engagement(1, 0, 0));
    // All three engagers are seeds, so each weighs 1000 as it does with the web of trust off, and
    // one set of expected numbers fits both passes.
    if (wot_on) StoreTestAccess::settings(*store).wot = wot_params({as_pubkey(author), as_pubkey(other), Pubkey{}});
    rebuild();
    ScoreRec r = score_of(own);
    // The author's own engagement is skipped and the other's counts: 1000 per marker, and 10 *
    // 1000 for the amount.
    EXPECT_EQ(r.counters[0], 1000);
    EXPECT_EQ(r.counters[1], 1000);
    EXPECT_EQ(r.counters[2], 1000);
    EXPECT_TRUE(r.amount == 10000);
    // The author, the other and the all-zero pubkey all count, as the record claims no author.
    EXPECT_EQ(score_of(unclaimed).counters[0], 3000);
    store.reset();
  }
}

// ---- sort entries ----

TEST_F(RankRebuild, SortEntriesComeFromTheRebuiltScores) {
  StoreTestAccess::settings(*store).hot_half_life = 100;
  ScoreRec note = score(7);
  note.kind = 30023;
  note.created_at = 5050;
  // A sequence number of 0 must yield no sort entries, so only the other record appears in the
  // table below.
  ScoreRec none = score(0);  // names no event
  write([&](Txn& txn) {
    must(txn.put(store->tables.scores, pk(0xD1), note.encode()));
    must(txn.put(store->tables.scores, pk(0xD2), none.encode()));
    must(txn.put(store->tables.engagement, pk(0x0B) + pk(0xD1), engagement(1, 0, 0)));
    must(txn.put(store->tables.engagement, pk(0x0C) + pk(0xD1), engagement(1, 0, 0)));
  });
  rebuild();
  // Two engagers weigh 2000: top is the sum itself, hot log2(2) + 5050 / 100.
  ScoreRecord expected;
  expected.engaged = 2000;
  expected.seq = 7;
  expected.created_at = 5050;
  expected.kind = 30023;
  const uint64_t hot = f64_sort_key(1.0 + 50.5);
  // Checks the record's own ranks against the hand-worked values first, 2000 and 1 + 50.5 = 51.5,
  // before using them to judge the table.
  EXPECT_EQ(expected.ranks(100), (std::vector<std::pair<RankKind, uint64_t>>{{RankKind::top, 2000}, {RankKind::hot, hot}}));
  EXPECT_EQ(dump(store->tables.ranked), (Rows{
                                            {ranked_key(0, 30023), ranked_value(2000, 7)},
                                            {ranked_key(1, 30023), ranked_value(hot, 7)},
                                        }));
}

TEST_F(RankRebuild, ProfilesAreRankedByTrustWhileTheWebOfTrustIsOn) {
  const std::string trusted = pk(0x21), zero = pk(0x22), no_profile = pk(0x23), odd_node = pk(0x24);
  write([&](Txn& txn) {
    must(txn.put(store->tables.wot, trusted, WotNode{100, 5, 0}.encode()));
    must(txn.put(store->tables.wot, zero, WotNode{0, 5, 0}.encode()));
    must(txn.put(store->tables.wot, no_profile, WotNode{50, 0, 0}.encode()));
    // A node of the wrong length is passed over, although its pubkey has a profile.
    must(txn.put(store->tables.wot, odd_node, std::string(19, '\x7f')));
    must(txn.put(store->tables.replaceable, profile_key(trusted), u64be(77)));
    must(txn.put(store->tables.replaceable, profile_key(zero), u64be(78)));
    must(txn.put(store->tables.replaceable, profile_key(odd_node), u64be(79)));
    // Another kind of the same author is no profile.
    must(txn.put(store->tables.replaceable, no_profile + std::string("\x00\x03\x00", 3), u64be(80)));
  });
  StoreTestAccess::settings(*store).wot = wot_params({as_pubkey(pk(1))});
  rebuild();
  // One entry is left, with the trust of 100 as its sort value and the profile's sequence number
  // 77. Zero trust, a missing profile and a malformed node each keep a pubkey out.
  EXPECT_EQ(dump(store->tables.ranked), (Rows{{std::string(kProfileRankKey), ranked_value(100, 77)}}));

  // Turning the web of trust off changes the parameters, so the next call rebuilds and clears the
  // trust ranking.
  StoreTestAccess::settings(*store).wot.reset();
  rebuild();
  EXPECT_TRUE(dump(store->tables.ranked).empty());
}

// ---- walks of more than one batch ----

TEST_F(RankRebuild, WalksLongerThanABatchSeeEveryEntryOnce) {
  // 25,000 engagements over three targets, 20,000 score records (two full
  // batches, then an empty one) and, with the web of trust, 25,000 nodes with
  // profiles.
  constexpr uint32_t kEngagers = 25000, kScores = 20000;
  for (bool wot_on : {false, true}) {
    SCOPED_TRACE(wot_on ? "web of trust on" : "web of trust off");
    ScratchDir d;
    store = open_test_store(d.path());
    if (wot_on) StoreTestAccess::settings(*store).wot = wot_params({as_pubkey(pk(1))});
    write([&](Txn& txn) {
      // Sequence numbers start at 1, because a record with 0 would get no sort entries and upset
      // the count at the end.
      for (uint32_t i = 0; i < kScores; ++i)
        must(txn.put(store->tables.scores, pk_n(i, 0x90), score(i + 1).encode()));
      for (uint32_t i = 0; i < kEngagers; ++i) {
        const std::string engager = pk_n(i);
        // The remainder wraps round: engagers 20,000 to 24,999 land on records 0 to 4,999 again,
        // giving those a second engager.
        must(txn.put(store->tables.engagement, engager + pk_n(i % kScores, 0x90), engagement(1, 0, 0)));
        if (wot_on) {
          // 1024 is full trust.
          must(txn.put(store->tables.wot, engager, WotNode{1024, 0, 0}.encode()));
          must(txn.put(store->tables.replaceable, profile_key(engager), u64be(100000 + i)));
        }
      }
    });
    rebuild();

    // Every record has one engager, the first 5,000 two.
    Rows scores = dump(store->tables.scores);
    // Must stop the test on a mismatch, since the loop below indexes the rows up to kScores.
    ASSERT_EQ(scores.size(), kScores);
    for (uint32_t i = 0; i < kScores; ++i) {
      ScoreRec r = ScoreRec::decode(scores[i].second);
      const int64_t want = i < kEngagers - kScores ? 2000 : 1000;
      // Compared by hand and left at the first mismatch, so that one fault doesn't print thousands
      // of failures.
      if (r.counters[0] != want || r.counters[1] != 0 || r.counters[2] != 0 || r.amount != 0) {
        ADD_FAILURE() << "score " << i << " has " << r.counters[0] << " " << r.counters[1] << " "
                      << r.counters[2];
        break;
      }
    }
    // The seed has neither a node nor an engagement and adds no entry, so the count is exactly
    // that of the engagers.
    EXPECT_EQ(dump(store->tables.applied).size(), wot_on ? kEngagers : 0u);

    size_t sort_entries = 0, trust_entries = 0;
    for (const auto& [key, value] : dump(store->tables.ranked)) {
      if (key == kProfileRankKey) ++trust_entries;
      else ++sort_entries;
    }
    // Two entries per record: top and hot.
    EXPECT_EQ(sort_entries, 2u * kScores);
    EXPECT_EQ(trust_entries, wot_on ? kEngagers : 0u);
    store.reset();
  }
}

}  // namespace
}  // namespace kavro
