// The web of trust: parameters, nodes, follow lists, the moves of residual,
// the rebuild at open, and pushes that drain the queue, checked against a
// personalised PageRank computed here by power iteration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "base/text.h"
#include "event/event.h"
#include "key/key.h"
#include "log/log.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "store/wot_rebuild.h"
#include "support/events.h"
#include "support/scratch_dir.h"
#include "support/slowness_lines.h"
#include "support/test_store.h"
#include "wot/wot.h"

namespace kavro {
namespace {

using namespace std::string_literals;

// The static's initialiser runs once per process, so however many tests call this, the logger is
// set up a single time. At level info the store's warnings reach stdout, where the tests capture
// them.
void install_logger() {
  static bool done = [] {
    EXPECT_TRUE(log::setup("kavro_relay::store=info", false));
    return true;
  }();
  (void)done;
}

// Searches on from one character past each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A key of 32 equal bytes. Keys made this way sort by their fill byte, so the expected order of a
// list can be read off the numbers.
Pubkey pk_of(uint8_t fill) {
  Pubkey k;
  k.fill(fill);
  return k;
}

// The view points into `k`, so the key must outlive it. A temporary is fine within a single call,
// as in key_of(pk_of(2)).
std::string_view key_of(const Pubkey& k) { return {reinterpret_cast<const char*>(k.data()), 32}; }

// Needs at least one seed: from_settings gives nothing for an empty list, and the result is
// dereferenced here. The defaults give a threshold of 450359962 units.
WotParams params_for(std::vector<Pubkey> seeds, double damping = 0.85, uint64_t full_trust = 100000,
                     double min_weight = 0.01) {
  return *WotParams::from_settings(seeds, damping, full_trust, min_weight, 10000);
}

// ---- parameters, nodes, weights ----

TEST(WotParams, DerivesAndClampsTheSettings) {
  // The last four fields are the expected results. With the total of 2^52 units, a full trust of
  // 100000 gives 4503599627370496 / 100000 = 45035996273 units, fraction dropped, and a minimum
  // weight of 0.01 gives the threshold 450359962. A damping of 0.9999996 would round to 1000000
  // ppm and is held at 999999. A full trust or budget of 0 counts as 1.
  struct Case {
    double damping;
    uint64_t full_trust;
    double min_weight;
    uint64_t budget;
    uint64_t damping_ppm, full_units, threshold, want_budget;
  } cases[] = {
      {0.85, 100000, 0.01, 10000, 850000, 45035996273, 450359962, 10000},
      // halves round away from zero; the ends are clamped
      {0.0000015, 100000, 0.01, 10000, 2, 45035996273, 450359962, 10000},
      {1e-9, 1, 1.0, 0, 1, 4503599627370496, 4503599627370496, 1},
      {0.9999996, 0, 0.5, 7, 999999, 4503599627370496, 2251799813685248, 7},
      // more full trust than units: one unit counts as full
      {0.5, uint64_t{1} << 60, 0.01, 1, 500000, 1, 1, 1},
      // a subnormal minimum weight counts as the smallest normal one; the threshold stays 1
      {0.5, 100000, 1e-320, 1, 500000, 45035996273, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damping);
    auto p = WotParams::from_settings({pk_of(1)}, c.damping, c.full_trust, c.min_weight, c.budget);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->damping_ppm, c.damping_ppm);
    EXPECT_EQ(p->full_units, c.full_units);
    EXPECT_EQ(p->threshold, c.threshold);
    EXPECT_EQ(p->budget, c.want_budget);
    EXPECT_GE(p->min_weight, DBL_MIN);
  }
  auto p = WotParams::from_settings({pk_of(9), pk_of(2), pk_of(9), pk_of(5)}, 0.85, 100000, 0.01, 1);
  EXPECT_EQ(p->seeds, (PubkeyList{pk_of(2), pk_of(5), pk_of(9)}));
  // Damping and threshold are what the store remembers of the settings, each as 8 big-endian
  // bytes. A change of full trust or minimum weight is therefore noticed through the threshold,
  // and a change of budget isn't noticed at all.
  EXPECT_EQ(p->stored().encode(), u64be(850000) + u64be(450359962));
  EXPECT_FALSE(WotParams::from_settings({}, 0.85, 100000, 0.01, 1));
}

TEST(WotNode, IsTwentyBytesLittleEndian) {
  WotNode n{0x0102030405060708, -2, 3};
  // Estimate, residual and follow count, in 8, 8 and 4 bytes. The literals need the `s` suffix: as
  // plain C strings they would end at the first zero byte of the follow count.
  const std::string want = "\x08\x07\x06\x05\x04\x03\x02\x01"s + "\xfe\xff\xff\xff\xff\xff\xff\xff"s + "\x03\0\0\0"s;
  EXPECT_EQ(n.encode(), want);
  EXPECT_EQ(WotNode::decode(want), n);
  EXPECT_FALSE(WotNode::decode(want.substr(0, 19)));
  EXPECT_FALSE(WotNode::decode(want + "x"));
}

TEST(WotWeight, SeedsFullTrustAndTheMinimum) {
  // A seed weighs 1 even without a node. Another author weighs estimate / full_units, capped at 1,
  // and 0 once that falls under the minimum: full / 200 is 0.005, below 0.01. A negative estimate,
  // which corrections can leave for a while, weighs 0. Half of the odd full_units isn't a whole
  // number, hence the tolerance on 0.5.
  WotParams p = params_for({pk_of(1)}, 0.85, 100000, 0.01);
  const int64_t full = static_cast<int64_t>(p.full_units);
  EXPECT_EQ(wot_weight(p, pk_of(1).data(), std::nullopt), 1.0);
  EXPECT_EQ(wot_weight(p, pk_of(2).data(), std::nullopt), 0.0);
  EXPECT_EQ(wot_weight(p, pk_of(2).data(), WotNode{3 * full, 0, 1}), 1.0);
  EXPECT_NEAR(wot_weight(p, pk_of(2).data(), WotNode{full / 2, 0, 1}), 0.5, 1e-9);
  EXPECT_EQ(wot_weight(p, pk_of(2).data(), WotNode{full / 200, 0, 1}), 0.0);
  EXPECT_EQ(wot_weight(p, pk_of(2).data(), WotNode{-full, 0, 1}), 0.0);
}

TEST(FollowList, CountsOnlyOtherPubkeysInLowercaseHex) {
  Author me;
  // `c` stands only in tags that must not count, so a slip would put 0x0c at the head of the
  // result.
  const std::string a(64, 'a'), b(64, 'b'), c = to_hex(pk_of(0x0c));
  std::string upper(64, 'A');
  TagList tags = {
      {"p", b},
      {"p", me.hex()},                // the author's own
      {"p", a, "wss://relay", "pet"},  // extra strings don't matter
      {"p", b},                       // twice
      {"p", upper},                   // uppercase hex is text
      {"p", a.substr(0, 62)},         // short
      {"P", c},                       // another name
      {"pp", c},
      {"e", c},
      {"p"},                          // no value
      {"p", "3:" + c + ":x"},         // an address
  };
  PubkeyList got = Record::p_tag_pubkeys(view_of(make_record(me, 3, 1000, tags)));
  // The list comes out sorted by bytes and without repeats, though the tags name `b` first and
  // twice. The Wot calls in these tests are given lists in this form.
  EXPECT_EQ(got, (PubkeyList{pk_of(0xaa), pk_of(0xbb)}));
  EXPECT_TRUE(Record::p_tag_pubkeys(view_of(make_record(me, 3, 1000, {}))).empty());
}

// ---- a store with follow lists ----

class WotStore : public ::testing::Test {
 public:
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  // Numbers the events and also sets their created_at, so a list stored later is the newer version
  // as well.
  uint64_t next_seq = 1;
  // The two counters feed the rounding allowance in expect_matches: each push or update may round,
  // so the more of them ran, the further the integers may be from the reference.
  uint64_t pushes = 0;
  uint64_t updates = 0;

  const Tables& t() const { return store->tables; }

  // Stores a kind-3 event as the author's current version; its follow list.
  PubkeyList store_follows(const Author& a, const TagList& tags) {
    // Writes the event and its address straight to the tables and leaves the web of trust alone,
    // so a test decides when, or whether, update() tells it. On a second call for an author the
    // address moves to the new sequence number, while the older event stays in the events table.
    const std::string rec = make_record(a, 3, 1000 + next_seq, tags);
    const uint64_t seq = next_seq++;
    auto w = must(store->begin_write());
    must(w.txn().put(t().events, key_view(native_key(seq)), rec));
    must(w.txn().put(t().replaceable, *Record::replaceable_address(view_of(rec)), u64be(seq)));
    must(w.commit());
    return Record::p_tag_pubkeys(view_of(rec));
  }

  // Keeps order, repeats and the author itself as given, so that a test can feed in lists that
  // still have to be cleaned up.
  static TagList p_tags(const std::vector<const Author*>& to) {
    TagList tags;
    for (const Author* a : to) tags.push_back({"p", a->hex()});
    return tags;
  }

  // Insert's call for a new current version.
  void update(const WotParams& p, const Author& a, const PubkeyList& old_list, const PubkeyList& new_list) {
    // Both lists are needed because a node holds only the number of follows, not who they are.
    // Without the old list the trust passed to those authors couldn't be taken back.
    auto w = must(store->begin_write());
    must(Wot::update_follows(w.txn(), t(), p.damping_ppm, p.threshold, a.pk().data(), old_list, new_list));
    must(w.commit());
    ++updates;
  }

  // What the background walk does: pushes queued nodes, a budget's worth a transaction.
  void drain(const WotParams& p) {
    // The bound turns a queue that keeps refilling into a test failure instead of a hang.
    for (int txns = 0; txns < 100000; ++txns) {
      auto w = must(store->begin_write());
      uint64_t spent = 0;
      bool empty = false;
      while (spent < p.budget) {
        auto next = must(Wot::next_queued(w.txn(), t()));
        if (!next) {
          empty = true;
          break;
        }
        // A push is charged after it ran, so a transaction may go over the budget by part of its
        // last push. Its cost is at least 1 in the cases tested here, even for a missing node.
        spent += must(Wot::push_node(w.txn(), t(), p, next->data())).cost;
        ++pushes;
      }
      // Commits before looking at `empty`, so the pushes of the last, partly filled transaction
      // are kept.
      must(w.commit());
      if (empty) return;
    }
    ADD_FAILURE() << "the queue never drained";
  }

  std::map<Pubkey, WotNode> nodes() {
    std::map<Pubkey, WotNode> out;
    Txn r = must(store->begin_read());
    auto c = must(r.open_cursor(t().wot));
    for (auto e = must(c.first()); e; e = must(c.next())) {
      Pubkey k;
      // Copies key and node out while the read transaction is open. The node is dereferenced as
      // decoded, so the table must hold well-formed nodes when this is called.
      std::memcpy(k.data(), e->key.data(), 32);
      out[k] = *WotNode::decode(e->value);
    }
    return out;
  }

  std::vector<std::string> keys(Table table) {
    std::vector<std::string> out;
    Txn r = must(store->begin_read());
    auto c = must(r.open_cursor(table));
    for (auto e = must(c.first()); e; e = must(c.next())) out.emplace_back(e->key);
    return out;
  }

  std::optional<std::string> meta(std::string_view key) {
    Txn r = must(store->begin_read());
    auto v = must(r.get(t().meta, key));
    if (!v) return std::nullopt;
    return std::string(*v);
  }

  // The leak has no entry until something leaked, so a missing one reads as 0.
  int64_t leaked() { return meta(meta_key::wot_leaked) ? *read_wot_leaked(*meta(meta_key::wot_leaked)) : 0; }

  Status check() {
    Txn r = must(store->begin_read());
    return Wot::check_total(r, t());
  }

  // The whole state, for comparing before and after.
  std::string snapshot() {
    // Takes in the rank queue along with the nodes, so a rebuild that left the trust alone but
    // queued authors again would still show. A missing meta entry is written as "-".
    std::string out;
    for (Table table : {t().wot, t().wot_queue, t().rank_queue}) {
      Txn r = must(store->begin_read());
      auto c = must(r.open_cursor(table));
      for (auto e = must(c.first()); e; e = must(c.next())) out += std::string(e->key) + "=" + std::string(e->value) + ";";
      out += "|";
    }
    for (auto k : {meta_key::wot_params, meta_key::wot_seeds, meta_key::wot_leaked}) out += meta(k).value_or("-") + "|";
    return out;
  }

  void rebuild(const std::optional<WotParams>& p) { must(rebuild_wot(*store, p)); }
};

// The personalised PageRank the pushes converge to: the seeds' shares walk the
// graph, each step keeping 1 - d where they are and passing d on evenly;
// what reaches a node that follows nobody leaks.
struct Reference {
  // Amounts in the same units as the stored nodes, out of kWotTotal, but as fractions without the
  // integer rounding.
  std::map<Pubkey, long double> estimate;
  long double leaked = 0;
};

// `x` is the trust still on the move. Each step settles 1 - d of it where it stands and sends d
// on, so the moving part shrinks by at least the factor d. At 0.85 it falls from 2^52 to under a
// millionth of a unit in about 307 steps, far below the limit of 5000.
Reference personalised_pagerank(const std::map<Pubkey, PubkeyList>& graph, const PubkeyList& seeds, uint64_t damping_ppm) {
  const long double d = static_cast<long double>(damping_ppm) / 1000000.0L;
  const long double total = static_cast<long double>(kWotTotal);
  std::map<Pubkey, long double> x;
  const long double r = static_cast<long double>(seeds.size());
  for (const Pubkey& s : seeds) x[s] += total / r;
  Reference out;
  for (int step = 0; step < 5000; ++step) {
    std::map<Pubkey, long double> next;
    long double moving = 0;
    for (const auto& [v, mass] : x) {
      out.estimate[v] += (1 - d) * mass;
      auto it = graph.find(v);
      // An author with no list and one with an empty list are the same here: the damped part leaks
      // and leaves the walk. Skipping the rest also avoids dividing by a length of 0.
      if (it == graph.end() || it->second.empty()) {
        out.leaked += d * mass;
        continue;
      }
      for (const Pubkey& w : it->second) next[w] += d * mass / static_cast<long double>(it->second.size());
      moving += d * mass;
    }
    x = std::move(next);
    if (moving < 1e-6L) break;
  }
  return out;
}

// Checks the stored state against the reference: every estimate and the
// leaked trust within what the remaining residuals and the integer rounding
// can account for, and the total exact.
void expect_matches(WotStore& s, const Reference& ref, uint64_t damping_ppm) {
  // The total has no tolerance: shares may round, but what rounding leaves over has to stay
  // somewhere in the state.
  EXPECT_TRUE(s.check());
  std::map<Pubkey, WotNode> nodes = s.nodes();
  // Residual not yet pushed is trust the reference has already spread, so its whole magnitude goes
  // into the allowance. Each push or update adds 1 + d / (1 - d) units, since a unit misplaced
  // once is passed on again and again; at 0.85 that is about 6.7 units.
  long double slack = 0;
  for (const auto& [k, n] : nodes) slack += std::fabs(static_cast<long double>(n.residual));
  const long double d = static_cast<long double>(damping_ppm) / 1000000.0L;
  slack += static_cast<long double>(s.pushes + s.updates) * (1 + d / (1 - d)) + 4;
  for (const auto& [k, want] : ref.estimate) {
    const long double got = nodes.count(k) ? static_cast<long double>(nodes[k].estimate) : 0;
    EXPECT_LE(std::fabs(got - want), slack) << to_hex(k) << " got " << static_cast<double>(got) << " want "
                                            << static_cast<double>(want);
  }
  // The other direction: a node the reference never reached may hold no more than the allowance,
  // so trust sent to the wrong author is caught.
  for (const auto& [k, n] : nodes) {
    if (!ref.estimate.count(k)) {
      EXPECT_LE(std::fabs(static_cast<long double>(n.estimate)), slack) << to_hex(k);
    }
  }
  EXPECT_LE(std::fabs(static_cast<long double>(s.leaked()) - ref.leaked), slack);
  // The slack is tiny beside the amounts compared, so a wrong share shows.
  EXPECT_LT(slack, static_cast<long double>(kWotTotal) * 1e-5L);
}

// ---- seeding ----

TEST_F(WotStore, SeedsShareTheTotalExactly) {
  // Row n - 1 holds the shares for n seeds. 2^52 / 3 is 1501199875790165 with 1 left over, and the
  // first seed gets that unit, so the shares still add up exactly.
  const int64_t want[][3] = {
      {4503599627370496, 0, 0},
      {2251799813685248, 2251799813685248, 0},
      {1501199875790166, 1501199875790165, 1501199875790165},
  };
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    // Given out of order: the first by bytes takes the remainder.
    PubkeyList seeds;
    for (size_t i = n; i >= 1; --i) seeds.push_back(pk_of(static_cast<uint8_t>(0x10 * i)));
    WotParams p = params_for(seeds);
    rebuild(std::nullopt);  // off: clears what the previous round left
    rebuild(p);
    std::map<Pubkey, WotNode> got = nodes();
    ASSERT_EQ(got.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const WotNode& node = got[pk_of(static_cast<uint8_t>(0x10 * (i + 1)))];
      // A seed's share starts as residual, with nothing settled in the estimate; the pushes move
      // it from there. Its follow count stays unseen until an update or a push reads the list.
      EXPECT_EQ(node.residual, want[n - 1][i]);
      EXPECT_EQ(node.estimate, 0);
      EXPECT_EQ(node.follows, kFollowsUnseen);
    }
    std::string joined;
    for (const Pubkey& k : p.seeds) joined += key_of(k);
    EXPECT_EQ(meta(meta_key::wot_seeds), joined);
    EXPECT_EQ(meta(meta_key::wot_params), p.stored().encode());
    EXPECT_EQ(keys(t().wot_queue).size(), n);
    EXPECT_EQ(keys(t().rank_queue).size(), n);
    EXPECT_TRUE(check());
  }
}

// ---- spreading, against the reference ----

struct GraphCase {
  const char* name;
  int size;
  std::vector<std::vector<int>> follows;  // by author index; may list itself or repeat
  std::vector<int> seeds;
  double damping;
};

TEST_F(WotStore, PushesConvergeToThePersonalisedPageRank) {
  // In the chain the seed settles 0.15 of the total and the next three 0.1275, 0.108375 and
  // 0.09211875. The last one follows nobody, so 0.85^4 = 0.52200625 leaks, and together they make
  // 1.
  const GraphCase cases[] = {
      {"chain", 4, {{1}, {2}, {3}, {}}, {0}, 0.85},
      {"cycle", 3, {{1}, {2}, {0}}, {0}, 0.85},
      {"cycle with a self-follow and repeats", 3, {{1, 0, 1}, {2, 2}, {0}}, {1}, 0.5},
      {"two seeds", 6, {{2, 3}, {3, 4}, {5}, {0, 5}, {}, {1, 2, 3}}, {0, 1}, 0.85},
  };
  for (const GraphCase& c : cases) {
    SCOPED_TRACE(c.name);
    WotStore& s = *this;
    // The cases share one store, so the state of the case before is cleared first. Its events stay
    // behind, but under the keys of other authors.
    s.rebuild(std::nullopt);
    std::vector<Author> authors(static_cast<size_t>(c.size));
    PubkeyList seeds;
    for (int i : c.seeds) seeds.push_back(authors[static_cast<size_t>(i)].pk());
    WotParams p = params_for(seeds, c.damping);
    std::map<Pubkey, PubkeyList> graph;
    std::vector<PubkeyList> lists;
    for (size_t i = 0; i < authors.size(); ++i) {
      std::vector<const Author*> to;
      for (int j : c.follows[i]) to.push_back(&authors[static_cast<size_t>(j)]);
      lists.push_back(store_follows(authors[i], p_tags(to)));
      // The graph as the test reads it: others only, once each.
      PubkeyList& g = graph[authors[i].pk()];
      // Builds the expected list from the indices, without the record code, so the comparison
      // below checks how that code drops self-follows and repeats.
      for (int j : c.follows[i])
        if (static_cast<size_t>(j) != i) g.push_back(authors[static_cast<size_t>(j)].pk());
      std::sort(g.begin(), g.end());
      g.erase(std::unique(g.begin(), g.end()), g.end());
      EXPECT_EQ(lists.back(), g);
    }
    // Starts the rounding allowance afresh, so that the pushes of earlier cases don't loosen the
    // check of this one.
    pushes = updates = 0;
    rebuild(p);
    // Nothing has been pushed yet, so the seeds are the only nodes and their estimates are 0:
    // these calls record the seeds' follow counts and do nothing for the others. The others' lists
    // are read from the store once trust reaches them.
    for (size_t i = 0; i < authors.size(); ++i) update(p, authors[i], {}, lists[i]);
    drain(p);
    expect_matches(s, personalised_pagerank(graph, p.seeds, p.damping_ppm), p.damping_ppm);
    EXPECT_TRUE(keys(t().wot_queue).empty());
  }
}

// A follow list that changes after the trust has spread: the correction
// leaves the state that of the new graph once the queue drains again.
TEST_F(WotStore, ChangedFollowListsMoveTheTrustTheyPassed) {
  std::vector<Author> a(5);
  WotParams p = params_for({a[0].pk()});
  std::map<Pubkey, PubkeyList> graph;
  // Stores a new list and, if asked, announces it with the one it replaces. The old list is copied
  // before the graph is overwritten; read afterwards it would equal the new one and nothing would
  // be corrected.
  auto set = [&](int who, std::vector<int> to, bool announce) {
    std::vector<const Author*> ptrs;
    for (int j : to) ptrs.push_back(&a[static_cast<size_t>(j)]);
    PubkeyList old_list = graph[a[static_cast<size_t>(who)].pk()];
    PubkeyList list = store_follows(a[static_cast<size_t>(who)], p_tags(ptrs));
    graph[a[static_cast<size_t>(who)].pk()] = list;
    if (announce) update(p, a[static_cast<size_t>(who)], old_list, list);
  };
  set(0, {1, 2}, false);
  set(1, {3}, false);
  set(2, {}, false);
  rebuild(p);
  // The first lists were stored before the state existed, so they are announced after the rebuild,
  // each against an empty old list.
  for (int i = 0; i < 3; ++i) update(p, a[static_cast<size_t>(i)], {}, graph[a[static_cast<size_t>(i)].pk()]);
  drain(p);
  expect_matches(*this, personalised_pagerank(graph, p.seeds, p.damping_ppm), p.damping_ppm);

  const char* steps[] = {"a dangling node starts following", "a node never seen starts following",
                         "a list is replaced", "a list is emptied", "the seed follows more"};
  // Applied one after another, each on the state the last one left. The counters aren't reset
  // between them, because the rounding errors add up as well.
  std::vector<std::pair<int, std::vector<int>>> changes = {
      {2, {3, 4}}, {3, {1}}, {1, {4, 0}}, {2, {}}, {0, {1, 2, 3, 4}}};
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(steps[i]);
    set(changes[i].first, changes[i].second, true);
    drain(p);
    expect_matches(*this, personalised_pagerank(graph, p.seeds, p.damping_ppm), p.damping_ppm);
  }
}

// ---- the rebuild at open ----

TEST_F(WotStore, ReopeningWithTheSameSettingsChangesNothing) {
  install_logger();
  std::vector<Author> a(3);
  WotParams p = params_for({a[0].pk(), a[1].pk()});
  PubkeyList l0 = store_follows(a[0], p_tags({&a[1], &a[2]}));
  PubkeyList l2 = store_follows(a[2], p_tags({&a[0]}));
  testing::internal::CaptureStdout();
  rebuild(p);  // the very first: no warning
  update(p, a[0], {}, l0);
  update(p, a[2], {}, l2);
  drain(p);
  // Taken once the queue has drained, so the two rebuilds below have to leave nodes, queues and
  // meta entries byte for byte alike.
  const std::string before = snapshot();
  rebuild(p);
  rebuild(params_for({a[1].pk(), a[0].pk(), a[1].pk()}));  // the same seeds given otherwise
  // Reports of slow operations depend on the machine and are taken out first, so that what remains
  // can be compared with nothing at all.
  const std::string out = test::without_slowness_reports(testing::internal::GetCapturedStdout());
  EXPECT_EQ(snapshot(), before);
  EXPECT_TRUE(check());
  EXPECT_EQ(out, "");
}

TEST_F(WotStore, NewSeedsKeepTheNodesAndMoveTheShares) {
  std::vector<Author> a(4);
  std::map<Pubkey, PubkeyList> graph;
  graph[a[0].pk()] = store_follows(a[0], p_tags({&a[1], &a[2]}));
  graph[a[1].pk()] = store_follows(a[1], p_tags({&a[3]}));
  graph[a[3].pk()] = store_follows(a[3], p_tags({&a[0], &a[1]}));
  WotParams first = params_for({a[0].pk()});
  rebuild(first);
  for (const auto& [k, list] : graph) {
    for (const Author& x : a)
      if (x.pk() == k) update(first, x, {}, list);
  }
  drain(first);
  std::map<Pubkey, WotNode> before = nodes();
  {
    // Empties the rank queue, so that what it holds at the end is what the change of seeds put
    // there.
    auto w = must(store->begin_write());
    must(w.txn().clear_table(t().rank_queue));
    must(w.commit());
  }

  WotParams second = params_for({a[2].pk()});
  rebuild(second);
  std::map<Pubkey, WotNode> after = nodes();
  EXPECT_TRUE(check());
  EXPECT_EQ(after.size(), before.size() + (before.count(a[2].pk()) ? 0 : 1));
  for (auto& [k, n] : before) {
    // Changing seeds moves residual and nothing else: the old seed loses the whole total and the
    // new one gains it. Estimates and follow counts stay, so the spread so far is corrected rather
    // than computed again from nothing.
    WotNode want = n;
    if (k == a[0].pk()) want.residual -= kWotTotal;
    if (k == a[2].pk()) want.residual += kWotTotal;
    EXPECT_EQ(after[k], want) << to_hex(k);
  }
  // The old seed's residual is negative and big: queued on its magnitude.
  EXPECT_LT(after[a[0].pk()].residual, 0);
  std::vector<std::string> queued = keys(t().wot_queue);
  EXPECT_NE(std::find(queued.begin(), queued.end(), std::string(key_of(a[0].pk()))), queued.end());
  std::vector<std::string> rank = keys(t().rank_queue);
  // The two authors whose standing as a seed changed, and no others, are queued to be ranked
  // again.
  std::vector<std::string> want_rank = {std::string(key_of(a[0].pk())), std::string(key_of(a[2].pk()))};
  std::sort(want_rank.begin(), want_rank.end());
  EXPECT_EQ(rank, want_rank);

  // The negative trust spreads as the positive did: the new seed's PageRank.
  drain(second);
  expect_matches(*this, personalised_pagerank(graph, second.seeds, second.damping_ppm), second.damping_ppm);
}

TEST_F(WotStore, ChangedParametersClearAndReseedWithAWarning) {
  install_logger();
  Author a, b;
  PubkeyList la = store_follows(a, p_tags({&b}));
  WotParams p = params_for({a.pk()});
  testing::internal::CaptureStdout();
  rebuild(p);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "rebuilding the web of trust"), 0u) << out;
  update(p, a, {}, la);
  drain(p);
  ASSERT_EQ(nodes().size(), 2u);

  // Each entry differs from the one before in a single setting, so each rebuild has one cause:
  // damping to 0.5, then the minimum weight to 0.5, then the full trust to 1000. The last two show
  // up as a new threshold.
  struct Change {
    const char* name;
    WotParams params;
  } changes[] = {
      {"damping", params_for({a.pk()}, 0.5)},
      {"min weight", params_for({a.pk()}, 0.5, 100000, 0.5)},
      {"full trust", params_for({a.pk()}, 0.5, 1000, 0.5)},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    rebuild(c.params);
    out = test::without_slowness_reports(testing::internal::GetCapturedStdout());
    EXPECT_EQ(count_of(out, "WARN"), 1u) << out;
    EXPECT_EQ(count_of(out, "rebuilding the web of trust"), 1u) << out;
    // The state starts over: the seed has the whole total as residual, b's node is gone, and the
    // follow count is unseen again though a's list is still stored.
    EXPECT_EQ(nodes(), (std::map<Pubkey, WotNode>{{a.pk(), WotNode{0, kWotTotal, kFollowsUnseen}}}));
    EXPECT_EQ(meta(meta_key::wot_params), c.params.stored().encode());
    EXPECT_FALSE(meta(meta_key::wot_leaked));
    EXPECT_TRUE(check());
  }
  // The budget is no parameter of the state.
  WotParams more = changes[2].params;
  // The budget sets how much work goes into a transaction, not where the trust ends up, so a new
  // one must not throw the state away.
  more.budget = 3;
  const std::string before = snapshot();
  rebuild(more);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(WotStore, TurningItOffClearsEverything) {
  Author a, b;
  PubkeyList la = store_follows(a, p_tags({&b}));
  WotParams p = params_for({a.pk()});
  rebuild(p);
  update(p, a, {}, la);
  drain(p);
  must(rebuild_wot(*store, std::nullopt));  // the state holds a leak meanwhile: b follows nobody
  EXPECT_TRUE(keys(t().wot).empty());
  EXPECT_TRUE(keys(t().wot_queue).empty());
  for (auto k : {meta_key::wot_params, meta_key::wot_seeds, meta_key::wot_leaked}) EXPECT_FALSE(meta(k)) << k;
  // An empty state passes the check too: with the web of trust off there is no total to reach.
  EXPECT_TRUE(check());
  // Turning it off a second time has to succeed with nothing left to clear.
  rebuild(std::nullopt);
  EXPECT_TRUE(keys(t().wot).empty());
}

TEST_F(WotStore, AFailedCheckIsLoggedAndTheOpenGoesOn) {
  install_logger();
  WotParams p = params_for({pk_of(1)});
  rebuild(p);
  {
    auto w = must(store->begin_write());
    // Adds 5 units to the leak without taking them from a node, so the sum becomes
    // 4503599627370496 + 5.
    must(w.txn().put(t().meta, meta_key::wot_leaked, wot_leaked_value(5)));
    must(w.commit());
  }
  testing::internal::CaptureStdout();
  // With unchanged settings the rebuild keeps the state and checks it. It still returns success,
  // since the helper would fail the test otherwise; the mismatch is told by the log alone.
  rebuild(p);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count_of(out, "the web of trust doesn't add up: 4503599627370501 rather than 4503599627370496"), 1u)
      << out;

  {
    auto w = must(store->begin_write());
    // Five bytes where a node takes 20. The check reports this as an error of its own instead of
    // adding up a garbled node.
    must(w.txn().put(t().wot, key_of(pk_of(2)), "short"));
    must(w.commit());
  }
  Status st = check();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a malformed node");
}

// ---- moving residual ----

TEST_F(WotStore, ResidualsQueueOnTheirMagnitude) {
  // A node is due when its residual's magnitude reaches the threshold times its follows, because
  // pushing it costs that much more. No follows and unseen follows count as one, so with 100 here
  // three follows need 300, and 299 isn't enough.
  const uint64_t threshold = 100;
  struct Case {
    const char* name;
    std::optional<WotNode> start;
    int64_t amount;
    std::optional<WotNode> want;
    bool queued;
  } cases[] = {
      {"new node below", std::nullopt, 99, WotNode{0, 99, kFollowsUnseen}, false},
      {"new node at", std::nullopt, 100, WotNode{0, 100, kFollowsUnseen}, true},
      {"negative at", std::nullopt, -100, WotNode{0, -100, kFollowsUnseen}, true},
      {"negative below", std::nullopt, -99, WotNode{0, -99, kFollowsUnseen}, false},
      {"three follows need three times", WotNode{5, 0, 3}, 299, WotNode{5, 299, 3}, false},
      {"three follows at", WotNode{5, 0, 3}, -300, WotNode{5, -300, 3}, true},
      {"no follows count as one", WotNode{5, 0, 0}, 100, WotNode{5, 100, 0}, true},
      {"back to zero deletes", WotNode{0, 40, 2}, -40, std::nullopt, false},
      {"zero does nothing", WotNode{0, 4000, 2}, 0, WotNode{0, 4000, 2}, false},
      {"a malformed node reads as absent", std::nullopt, 7, WotNode{0, 7, kFollowsUnseen}, false},
  };
  // Two of the cases are easy to misread. A node with estimate and residual both 0 is deleted,
  // even if it had a follow count. An amount of 0 returns before the queue is looked at, so a
  // residual of 4000 with only 200 due isn't queued.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pubkey k = pk_of(7);
    auto w = must(store->begin_write());
    must(w.txn().clear_table(t().wot));
    must(w.txn().clear_table(t().wot_queue));
    if (c.start) must(w.txn().put(t().wot, key_of(k), c.start->encode()));
    // A WotNode can't express a broken value, so this case writes two raw bytes and expects the
    // new residual to replace them.
    if (std::string_view(c.name).find("malformed") != std::string_view::npos)
      must(w.txn().put(t().wot, key_of(k), "\x01\x02"));
    must(Wot::add_residual(w.txn(), t(), threshold, k.data(), c.amount));
    EXPECT_EQ(must(Wot::read_node(w.txn(), t(), k.data())), c.want);
    EXPECT_EQ(must(w.txn().get(t().wot_queue, key_of(k))).has_value(), c.queued);
    w.abort();
  }
  // A threshold so big that the product overflows is never met.
  auto w = must(store->begin_write());
  // The residual's magnitude becomes 2^63 - 1, exactly one threshold, but four follows make four
  // of them due, which 64 bits can't hold.
  must(w.txn().put(t().wot, key_of(pk_of(8)), WotNode{1, 0, 4}.encode()));
  must(Wot::add_residual(w.txn(), t(), UINT64_MAX / 2, pk_of(8).data(), INT64_MIN + 1));
  EXPECT_FALSE(must(w.txn().get(t().wot_queue, key_of(pk_of(8)))).has_value());
}

TEST_F(WotStore, PassingTrustSplitsAndLeaks) {
  auto w = must(store->begin_write());
  const PubkeyList three = {pk_of(1), pk_of(2), pk_of(3)};
  // Each of the three gets 101 / 3 = 33 and the 2 left over are returned for the caller to keep;
  // dropped, they would break the total. Division goes towards zero, so -8 gives -2 each and
  // returns -2, and every node ends at 31.
  EXPECT_EQ(must(Wot::pass_trust(w.txn(), t(), 1, three, 101)), 2);
  EXPECT_EQ(must(Wot::pass_trust(w.txn(), t(), 1, three, -8)), -2);
  for (const Pubkey& k : three) EXPECT_EQ(must(Wot::read_node(w.txn(), t(), k.data()))->residual, 33 - 2);
  // With nobody to pass to, the whole amount goes to the leak and nothing is returned. A negative
  // amount takes back from it: 50 - 8 = 42.
  EXPECT_EQ(must(Wot::pass_trust(w.txn(), t(), 1, {}, 50)), 0);
  EXPECT_EQ(must(Wot::pass_trust(w.txn(), t(), 1, {}, -8)), 0);
  EXPECT_EQ(read_wot_leaked(*must(w.txn().get(t().meta, meta_key::wot_leaked))), 42);
}

TEST_F(WotStore, FollowUpdatesOfAuthorsWithoutTrust) {
  const WotParams p = params_for({pk_of(1)});
  Author a;
  const PubkeyList list = {pk_of(5), pk_of(6)};
  // No node: nothing at all.
  update(p, a, {}, list);
  EXPECT_TRUE(nodes().empty());
  EXPECT_FALSE(meta(meta_key::wot_leaked));
  // Estimate 0: only the follows count is recorded.
  {
    auto w = must(store->begin_write());
    must(w.txn().put(t().wot, key_of(a.pk()), WotNode{0, 12345, kFollowsUnseen}.encode()));
    must(w.commit());
  }
  update(p, a, {}, list);
  // A residual is trust that hasn't been passed on yet, so a new list has nothing to correct. The
  // 12345 units will go to the new follows when the node is pushed.
  EXPECT_EQ(nodes(), (std::map<Pubkey, WotNode>{{a.pk(), WotNode{0, 12345, 2}}}));
  EXPECT_FALSE(meta(meta_key::wot_leaked));
}

TEST_F(WotStore, FollowingFromNobodyTakesBackFromTheLeak) {
  const WotParams p = params_for({pk_of(1)});  // damping 850000
  Author a;
  const int64_t e = 3000001;
  // What the author has passed on can be worked out from the estimate: each push keeps 1 - d and
  // passes d, so an estimate of e means e * d / (1 - d) went out. Here 850000 * 3000001 / 150000
  // is 17000005, fraction dropped.
  const int64_t o = 850000LL * e / 150000;  // 17000005
  {
    auto w = must(store->begin_write());
    must(w.txn().put(t().wot, key_of(a.pk()), WotNode{e, 10, 0}.encode()));
    // The extra 1000 stand for what others leaked, and the update must leave them where they are.
    must(w.txn().put(t().meta, meta_key::wot_leaked, wot_leaked_value(o + 1000)));
    must(w.commit());
  }
  const PubkeyList to = {pk_of(5), pk_of(6), pk_of(7)};
  update(p, a, {}, to);
  EXPECT_EQ(leaked(), 1000);
  std::map<Pubkey, WotNode> got = nodes();
  // 17000005 split three ways is 5666668 each with 1 left over, which stays with the author: the
  // residual goes from 10 to 11. The estimate doesn't move, as the trust kept doesn't depend on
  // whom the author follows.
  EXPECT_EQ(got[a.pk()], (WotNode{e, 10 + o % 3, 3}));
  for (const Pubkey& k : to) EXPECT_EQ(got[k], (WotNode{0, o / 3, kFollowsUnseen}));
  // And back: the follows give it up again, to the leak.
  update(p, a, to, {});
  // The same amount is worked out again from the unchanged estimate, so the way back is exact: the
  // leak is restored, the odd unit is taken back, and the three follows fall to zero and are
  // deleted.
  EXPECT_EQ(leaked(), o + 1000);
  got = nodes();
  EXPECT_EQ(got[a.pk()], (WotNode{e, 10 + o % 3 - o % 3, 0}));
  for (const Pubkey& k : to) EXPECT_FALSE(got.count(k));
}

TEST_F(WotStore, PushingOneNode) {
  const WotParams p = params_for({pk_of(1)}, 0.5, 100000, 0.01);
  Author a, b, c;
  // One hundred thresholds, far above what two follows need, plus 1 to make it odd: 45035996201.
  // Half of it, 22517998100, is passed on, and the estimate keeps 22517998101, so the halving
  // loses nothing.
  const int64_t r = 100 * static_cast<int64_t>(p.threshold) + 1;
  auto put = [&](const Author& x, WotNode n) {
    auto w = must(store->begin_write());
    must(w.txn().put(t().wot, key_of(x.pk()), n.encode()));
    must(w.commit());
  };
  // Puts the node on the queue by hand, since writing it directly bypasses add_residual. That way
  // the test can see that the push takes it off again.
  auto push = [&](const Author& x) {
    auto w = must(store->begin_write());
    must(w.txn().put(t().wot_queue, key_of(x.pk()), ""));
    auto out = must(Wot::push_node(w.txn(), t(), p, x.pk().data()));
    must(w.commit());
    return out;
  };

  // No kind-3 event: follows 0, the damped half leaks.
  put(a, WotNode{7, r, kFollowsUnseen});
  Wot::PushOutcome out = push(a);
  EXPECT_EQ(out.cost, 1u);
  EXPECT_EQ(out.old_estimate, 7);
  EXPECT_EQ(out.new_estimate, 7 + r - r / 2);
  EXPECT_EQ(nodes()[a.pk()], (WotNode{7 + r - r / 2, 0, 0}));
  EXPECT_EQ(leaked(), r / 2);

  // Two follows: the damped half shared, the odd unit kept.
  store_follows(b, p_tags({&a, &c}));
  put(b, WotNode{0, r, kFollowsUnseen});
  out = push(b);
  // One for the node and one for each follow. The budget of a transaction is counted in this cost,
  // so authors with long lists use it up faster.
  EXPECT_EQ(out.cost, 3u);
  EXPECT_TRUE(out.estimate_changed());
  const int64_t half = r / 2;
  EXPECT_EQ(nodes()[b.pk()], (WotNode{r - half, half % 2, 2}));
  EXPECT_EQ(nodes()[c.pk()], (WotNode{0, half / 2, kFollowsUnseen}));

  // Below its due amount: only the follows count changes; off the queue all the same.
  store_follows(c, p_tags({&a, &b, &c}));
  // One threshold is enough while the follows are unseen and count as one. The push reads the
  // list, finds two others besides c itself, and now needs two thresholds, so it spreads nothing.
  // The cost is 3 all the same, because the list was read.
  put(c, WotNode{0, static_cast<int64_t>(p.threshold), kFollowsUnseen});
  out = push(c);
  EXPECT_FALSE(out.estimate_changed());
  EXPECT_EQ(out.cost, 3u);
  EXPECT_EQ(nodes()[c.pk()], (WotNode{0, static_cast<int64_t>(p.threshold), 2}));
  auto queued = [&](const Author& x) {
    std::vector<std::string> q = keys(t().wot_queue);
    return std::find(q.begin(), q.end(), std::string(key_of(x.pk()))) != q.end();
  };
  EXPECT_FALSE(queued(c));

  // A missing node is only taken off the queue.
  Author none;
  // A queue entry can outlive its node, as nodes are deleted at zero. The push must drop such an
  // entry without creating a node, or the queue would never drain.
  out = push(none);
  EXPECT_EQ(out.cost, 1u);
  EXPECT_FALSE(nodes().count(none.pk()));
  EXPECT_FALSE(queued(none));
}

}  // namespace
}  // namespace kavro

namespace kavro {
namespace {

TEST(WeightThousandths, RoundsTheDoubleItselfHalfAwayFromZero) {
  struct Case {
    double weight;
    int64_t thousandths;
  };
  // 0.0625 is exact in binary, so 62.5 is a true half and goes up to 63, where rounding to even
  // would give 62. NaN and values beyond int64 need results of their own, because converting such
  // a double to an integer is undefined in C++: NaN gives 0 and the others stop at the ends of the
  // range.
  const Case cases[] = {
      {1.0, 1000},
      {0.0625, 63},
      // Narrowed to f32 first, this would give 123: the walk and the rebuild
      // would then apply different weights for good.
      {0.1235, 124},
      {0.0, 0},
      {std::nan(""), 0},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
  };
  for (const Case& c : cases) EXPECT_EQ(weight_thousandths(c.weight), c.thousandths) << c.weight;
}

}  // namespace
}  // namespace kavro
