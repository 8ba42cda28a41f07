// The live subscription index: which keys a filter is filed under, the
// registration, replacement and removal of subscriptions, and the matching of a
// new event, checked against a brute-force match over every registered filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "filter/filter.h"
#include "json/json.h"
#include "record/tag_value.h"
#include "relay/live/live_index.h"
#include "support/events.h"
#include "support/seed.h"

namespace kavro {
namespace {

const std::vector<std::string> kIndexed = {"client"};
// All 64 bits set, the largest value the type holds, so no limit in a test filter can exceed it.
constexpr uint64_t kNoCap = ~uint64_t{0};

// Returns a value, so the ASSERT macros can't be used here. A text that doesn't parse is recorded
// as a failure, and the test goes on with an empty Filter.
Filter filter_of(std::string_view text) {
  auto v = json::parse(text);
  if (!v) {
    ADD_FAILURE() << "bad JSON in test: " << text;
    return Filter{};
  }
  auto f = Filter::parse(*v, kIndexed, kNoCap);
  if (!f) {
    ADD_FAILURE() << text << ": " << f.error().message();
    return Filter{};
  }
  return std::move(f).value();
}

std::vector<Filter> filters_of(std::initializer_list<std::string_view> texts) {
  std::vector<Filter> out;
  for (auto t : texts) out.push_back(filter_of(t));
  return out;
}

// Writes the high half of each byte first, in lower case: 0x1f becomes "1f". The result can be put
// straight into a filter's JSON.
std::string hex_of(const uint8_t* bytes, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(d[bytes[i] >> 4]);
    s.push_back(d[bytes[i] & 15]);
  }
  return s;
}

// Each call makes a separate string object. Two ids with the same text are still told apart by
// address, which is how the tests know an earlier request from the one that replaced it.
std::shared_ptr<const std::string> sub_id(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

ConnectionEntry entry() { return ConnectionEntry{std::make_shared<LiveInbox>(), kLiveInboxLimit, nullptr, {}}; }

// Built by the same functions that make the index's keys, so the expectations don't depend on how
// a key is laid out.
std::string tag_key(std::string_view name, std::string_view value_text) {
  return tags_key(name, TagValue::key_from_text(value_text), std::nullopt);
}

// 64 hex digits, which is 32 bytes of 0xaa; kPk2 is 32 bytes of 0xbb.
const std::string kPk1(64, 'a');
const std::string kPk2(64, 'b');

// Who received the event: (conn, subscription id identity).
using Receipts = std::vector<std::pair<uint64_t, const std::string*>>;

// Adds one receipt for each callback and removes no repeats, so a request that was given the same
// event twice shows up as two receipts.
Receipts matches_of(const ShardIndex& idx, const Bytes& record) {
  Receipts got;
  MatchScratch scratch;
  idx.for_each_match(view_of(record), scratch, [&](const LiveFilter& f, const ConnectionEntry&) {
    got.emplace_back(f.conn_id, f.subscription_id.get());
  });
  return got;
}

TEST(LiveKeys, AFilterIsFiledUnderItsMostSelectiveSingleCondition) {
  struct Case {
    const char* filter;
    std::vector<LiveKey> fixed;
    std::vector<std::string> tags;
  };
  const std::string id_hex(64, '1');
  std::array<uint8_t, 32> id{}, pk1{};
  // 0x11 in every byte is the binary form of the 64 ones in the first case's text, as 0xaa is of
  // its 64 letters "a".
  id.fill(0x11);
  pk1.fill(0xaa);
  const std::vector<Case> cases = {
      // ids win over everything else
      {R"({"ids":["1111111111111111111111111111111111111111111111111111111111111111"],"authors":[")" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"("],"kinds":[1]})",
       {LiveKey::id(id.data())},
       {}},
      {R"({"authors":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"],"kinds":[1],"#t":["x"]})",
       {LiveKey::author(pk1.data())},
       {}},
      // the shortest tag list, "p" with one value, over "t" with two
      {R"({"kinds":[1],"#t":["x","y"],"#p":["aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"]})",
       {},
       {tag_key("p", kPk1)}},
      // equally short: the first condition of the filter's list
      {R"({"#t":["y"],"#e":["z"]})", {}, {tag_key("e", "z")}},
      {R"({"#t":["x","y"]})", {}, {tag_key("t", "x"), tag_key("t", "y")}},
      {R"({"since":5,"until":10,"limit":3})", {LiveKey::all()}, {}},
      {R"({})", {LiveKey::all()}, {}},
      {R"({"kinds":[1,7]})", {LiveKey::of_kind(1), LiveKey::of_kind(7)}, {}},
      // present but empty: no key at all
      {R"({"ids":[],"kinds":[1]})", {}, {}},
      {R"({"authors":[]})", {}, {}},
      {R"({"kinds":[]})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const LiveKeys keys = live_keys_of(filter_of(c.filter));
    std::vector<LiveKey> fixed = keys.fixed;
    // The order counts as well: kinds [1,7] must give the key of kind 1 before that of kind 7.
    EXPECT_EQ(fixed, c.fixed);
    EXPECT_EQ(keys.tags, c.tags);
  }
}

TEST(LiveKeys, SubscribersHoldEachNumberOnceWhateverTheirForm) {
  // Through every form: in place (2), spilled (3 to 16), set (17 on).
  for (uint64_t count : {1u, 2u, 3u, 16u, 17u, 40u}) {
    SCOPED_TRACE(count);
    Subscribers s;
    for (uint64_t n = 1; n <= count; ++n) {
      s.insert(n);
      // Inserts 1 again after each new number, so the check for repeats runs in every form the
      // container passes through.
      s.insert(1);
    }
    EXPECT_EQ(s.size(), count);
    s.erase(1);
    // Was never inserted, so the size must drop by one for the two erasures and not by two.
    s.erase(999);
    EXPECT_EQ(s.size(), count - 1);
    std::vector<uint64_t> all;
    s.append_to(all);
    // Sorted because the order in which append_to gives the numbers is not part of what is tested.
    std::sort(all.begin(), all.end());
    std::vector<uint64_t> want;
    // For a count of 1 the loop doesn't run, and the container is expected to be empty already.
    for (uint64_t n = 2; n <= count; ++n) want.push_back(n);
    EXPECT_EQ(all, want);
    for (uint64_t n = 2; n <= count; ++n) s.erase(n);
    EXPECT_TRUE(s.empty());
  }
}

TEST(LiveKeys, SubscribersTurnIntoASetAtTheSeventeenthNumberAndLoseNothing) {
  Subscribers s;
  for (uint64_t n = 1; n <= 16; ++n) s.insert(n);
  // At 16 numbers one more insertion would bring the change to a set, but a repeat adds nothing
  // and so must not cause it.
  s.insert(5);  // present already
  EXPECT_FALSE(s.is_set());
  EXPECT_EQ(s.size(), 16u);
  s.insert(17);
  EXPECT_TRUE(s.is_set());
  std::vector<uint64_t> all;
  s.append_to(all);
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> want(17);
  for (uint64_t n = 0; n < 17; ++n) want[n] = n + 1;
  EXPECT_EQ(all, want);
  for (uint64_t n = 1; n <= 16; ++n) s.erase(n);
  EXPECT_TRUE(s.is_set());  // never back
  EXPECT_EQ(s.size(), 1u);
}

class ShardIndexTest : public ::testing::Test {
 protected:
  // Every test starts with connection 1 known, because subscriptions for a connection without an
  // entry are ignored.
  void SetUp() override { ASSERT_TRUE(idx.add_connection(1, entry())); }
  ShardIndex idx;
  Visibility open;  // no protected kinds
};

TEST_F(ShardIndexTest, ARequestReusingAnIdReplacesTheEarlierOneAndItsLateMarkChangesNothing) {
  const Bytes note = quick_record(kPk1, 1, 100);
  const Bytes reaction = quick_record(kPk1, 7, 100);
  auto first = sub_id("s");
  idx.register_subscription(1, first, filters_of({R"({"kinds":[1]})"}), open);
  ASSERT_EQ(matches_of(idx, note).size(), 1u);
  auto second = sub_id("s");
  idx.register_subscription(1, second, filters_of({R"({"kinds":[7]})"}), open);
  EXPECT_TRUE(matches_of(idx, note).empty());  // the earlier filters stop at once
  // Compared by address: both ids read "s", so the text alone couldn't show which of the two
  // requests was given the event.
  EXPECT_EQ(matches_of(idx, reaction), (Receipts{{1, second.get()}}));
  EXPECT_EQ(idx.filters().size(), 1u);
  // One key means that the entry under kind 1 went away together with the filter it pointed to.
  EXPECT_EQ(idx.fixed_keys().size(), 1u);

  // `first` has the right text but belongs to the replaced request. If the mark went by text, the
  // new request would turn live too early and with the wrong boundary.
  idx.mark_subscription_live(1, first, 50);
  for (const auto& [n, f] : idx.filters()) EXPECT_FALSE(f.live);
  idx.mark_subscription_live(1, second, 50);
  for (const auto& [n, f] : idx.filters()) {
    EXPECT_TRUE(f.live);
    EXPECT_EQ(f.boundary, 50u);
  }
}

TEST_F(ShardIndexTest, AFilterThatCanMatchNothingIsNotFiledAndAnEmptyListIsFiledNowhere) {
  // since > until and, as the parser marks them, empty lists: not registered.
  idx.register_subscription(1, sub_id("s"), filters_of({R"({"since":10,"until":5})", R"({"ids":[]})"}), open);
  EXPECT_TRUE(idx.filters().empty());
  // An empty list the parser left unmarked still is filed under no key.
  std::vector<Filter> fs(1);
  // Makes the list present but empty by hand. It doesn't pass through the parser, so `never` isn't
  // set and the filter is registered, though it yields no key.
  fs[0].ids.emplace();
  idx.register_subscription(1, sub_id("s"), std::move(fs), open);
  EXPECT_EQ(idx.filters().size(), 1u);
  EXPECT_TRUE(idx.fixed_keys().empty());
  EXPECT_TRUE(idx.tag_keys().empty());
  EXPECT_TRUE(matches_of(idx, quick_record(kPk1, 1, 7)).empty());
  idx.unregister_subscription(1, "s");
  EXPECT_TRUE(idx.filters().empty());
  // Removing the last subscription leaves the connection's own entry in place.
  EXPECT_TRUE(idx.connections().at(1).subscriptions.empty());
}

TEST_F(ShardIndexTest, SeventeenFiltersUnderOneKeyMakeASetAndRemovingThemRemovesTheKey) {
  for (int i = 0; i < 17; ++i) {
    idx.register_subscription(1, sub_id("s" + std::to_string(i)), filters_of({R"({"kinds":[1]})"}), open);
  }
  ASSERT_EQ(idx.fixed_keys().size(), 1u);
  // 17 is the first count that is held as a set, so the removals below also go through that form.
  EXPECT_TRUE(idx.fixed_keys().begin()->second.is_set());
  EXPECT_EQ(matches_of(idx, quick_record(kPk1, 1, 7)).size(), 17u);
  for (int i = 0; i < 17; ++i) idx.unregister_subscription(1, "s" + std::to_string(i));
  // The key must go with its last subscriber; otherwise empty entries would pile up as
  // subscriptions come and go.
  EXPECT_TRUE(idx.fixed_keys().empty());
  EXPECT_TRUE(idx.filters().empty());
}

TEST_F(ShardIndexTest, UnknownConnectionsAndSubscriptionsChangeNothing) {
  idx.register_subscription(1, sub_id("s"), filters_of({R"({"kinds":[1]})"}), open);
  idx.register_subscription(2, sub_id("s"), filters_of({R"({"kinds":[1]})", R"({})"}), open);  // no entry
  idx.unregister_subscription(1, "other");
  idx.unregister_subscription(2, "s");
  idx.mark_subscription_live(2, sub_id("s"), 9);
  EXPECT_EQ(idx.filters().size(), 1u);
  EXPECT_EQ(idx.fixed_keys().size(), 1u);
  EXPECT_EQ(idx.connections().at(1).subscriptions.size(), 1u);
}

TEST_F(ShardIndexTest, ARequestWhoseFiltersBothMatchReceivesTheEventOnce) {
  auto s = sub_id("s");
  // The two filters are filed under different keys, kind 1 and the author, and the event hits
  // both. The index has to notice that they belong to one request.
  idx.register_subscription(1, s, filters_of({R"({"kinds":[1]})", R"({"authors":[")" + kPk1 + R"("]})"}), open);
  EXPECT_EQ(matches_of(idx, quick_record(kPk1, 1, 7)), (Receipts{{1, s.get()}}));
}

TEST_F(ShardIndexTest, ConnectionRemovalTakesEveryFilterAndKeyWithIt) {
  ASSERT_TRUE(idx.add_connection(2, entry()));
  idx.register_subscription(1, sub_id("a"), filters_of({R"({"#t":["x","y"]})", R"({"kinds":[1]})"}), open);
  idx.register_subscription(1, sub_id("b"), filters_of({R"({"authors":[")" + kPk2 + R"("]})"}), open);
  // Has the same text as a subscription of connection 1, so removing that connection must not take
  // this one along.
  auto keep = sub_id("a");
  idx.register_subscription(2, keep, filters_of({R"({"#t":["x"]})"}), open);
  // A second add for a known connection is refused, and the match at the end shows that its
  // subscription was left alone.
  EXPECT_FALSE(idx.add_connection(2, entry()));
  ASSERT_TRUE(idx.remove_connection(1).has_value());
  EXPECT_FALSE(idx.remove_connection(1).has_value());
  EXPECT_EQ(idx.filters().size(), 1u);
  EXPECT_TRUE(idx.fixed_keys().empty());
  // Of the keys for "x" and "y" only "x" stays, as connection 2 still has a filter under it.
  EXPECT_EQ(idx.tag_keys().size(), 1u);
  // The author is kPk2, so this event would also have reached subscription "b" if anything of it
  // had been left behind.
  EXPECT_EQ(matches_of(idx, quick_record(kPk2, 1, 7, {{"t", "x"}})), (Receipts{{2, keep.get()}}));
}

TEST_F(ShardIndexTest, AReactionReachesNoFilterThroughItsOtherPTags) {
  auto s = sub_id("s");
  idx.register_subscription(1, s, filters_of({R"({"#p":[")" + kPk2 + R"("]})"}), open);
  const std::string target(64, 'c');
  // kPk2 is named, but only the last "p" of a reaction counts.
  EXPECT_TRUE(matches_of(idx, quick_record(kPk1, 7, 7, {{"p", kPk2}, {"p", target}})).empty());
  EXPECT_EQ(matches_of(idx, quick_record(kPk1, 7, 7, {{"p", target}, {"p", kPk2}})).size(), 1u);
  // With kind 1 the same tags do match: the rule of the last "p" is for reactions only.
  EXPECT_EQ(matches_of(idx, quick_record(kPk1, 1, 7, {{"p", kPk2}, {"p", target}})).size(), 1u);
}

// ---- the oracle ----

struct Registered {
  uint64_t conn;
  std::shared_ptr<const std::string> id;
  std::vector<Filter> filters;
  Visibility vis;
};

TEST(LiveMatchingOracle, EveryEventReachesExactlyTheRequestsABruteForceMatchFinds) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("KAVRO_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Gives 0 to n - 1, so `n` must not be zero.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto coin = [&](int pct) { return static_cast<int>(rng() % 100) < pct; };

  const std::vector<std::string> pks = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'),
                                        std::string(64, 'd')};
  // 4 and 5 are the kinds protected further down, and 7 brings in the special rule for "p" tags.
  const std::vector<uint16_t> kinds = {1, 4, 7, 5, 20001, 30023};
  const std::vector<std::string> words = {"x", "y", "z", "w"};

  // Events first: filters name their ids.
  std::vector<Bytes> events;
  std::vector<std::string> ids;
  for (int i = 0; i < 150; ++i) {
    const uint16_t kind = kinds[pick(kinds.size())];
    TagList tags;
    const size_t nt = pick(4);
    for (size_t t = 0; t < nt; ++t) tags.push_back({"t", words[pick(words.size())]});
    // A reaction gets up to three "p" tags and other kinds up to two, so there are often several
    // to choose the last from.
    const size_t np = pick(kind == 7 ? 4 : 3);
    for (size_t p = 0; p < np; ++p) tags.push_back({"p", pks[pick(pks.size())]});
    if (coin(30)) tags.push_back({"e", ids.empty() ? std::string(64, '9') : ids[pick(ids.size())]});
    if (coin(10)) tags.push_back({"t"});  // one string only: takes no part
    // Timestamps run from 100 to 149, the same span `since` and `until` are drawn from, so the
    // bounds really divide the events.
    events.push_back(quick_record(pks[pick(pks.size())], kind, 100 + pick(50), tags, "hello world"));
    ids.push_back(hex_of(view_of(events.back()).id(), 32));
  }

  auto list_of = [&](const std::vector<std::string>& from, size_t max) {
    std::string s = "[";
    // 0 to `max` values, with repeats possible. An empty list is wanted too, since a condition
    // that is present but empty matches nothing.
    const size_t n = pick(max + 1);
    for (size_t i = 0; i < n; ++i) s += (i ? ",\"" : "\"") + from[pick(from.size())] + "\"";
    return s + "]";
  };
  auto random_filter = [&] {
    std::string f = "{";
    // At first `f` holds only the opening brace, so a length above 1 means a member is already
    // there and a comma is needed.
    auto member = [&](const std::string& m) { f += (f.size() > 1 ? "," : "") + m; };
    if (coin(15)) member("\"ids\":" + list_of(ids, 3));
    if (coin(25)) member("\"authors\":" + list_of(pks, 2));
    if (coin(40)) {
      std::string k = "[";
      const size_t n = pick(3);
      for (size_t i = 0; i < n; ++i) k += (i ? "," : "") + std::to_string(kinds[pick(kinds.size())]);
      member("\"kinds\":" + k + "]");
    }
    if (coin(30)) member("\"#t\":" + list_of(words, 3));
    if (coin(25)) member("\"#p\":" + list_of(pks, 2));
    if (coin(20)) member("\"since\":" + std::to_string(100 + pick(50)));
    if (coin(20)) member("\"until\":" + std::to_string(100 + pick(50)));  // sometimes below since
    if (coin(5)) member("\"search\":\"hello\"");
    if (coin(5)) member("\"search\":\"absent\"");
    f += "}";
    Filter parsed = filter_of(f);
    // Set on the parsed filter directly, since the generated JSON has no member for it.
    if (coin(10)) parsed.hidden_kinds = {7};
    return parsed;
  };

  auto protected_kinds = std::make_shared<const std::vector<uint16_t>>(std::vector<uint16_t>{4, 5});
  ShardIndex idx;
  for (uint64_t c = 1; c <= 4; ++c) ASSERT_TRUE(idx.add_connection(c, entry()));
  std::vector<Registered> model;
  for (int r = 0; r < 300; ++r) {
    const uint64_t conn = 1 + pick(5);  // 5 has no entry
    // Twenty names on five connections over 300 rounds make reuse frequent, so replacement and
    // closing are tested as much as first registration.
    auto id = sub_id("sub" + std::to_string(pick(20)));
    std::vector<Filter> fs;
    const size_t nf = 1 + pick(3);
    for (size_t i = 0; i < nf; ++i) fs.push_back(random_filter());
    Visibility vis;
    if (coin(40)) {
      vis.protected_kinds = protected_kinds;
      if (coin(50)) {
        std::array<uint8_t, 32> pk;
        // Gives 0xaa, 0xbb, 0xcc or 0xdd, the same four keys as in `pks`, so an authenticated key
        // may belong to an event's author or to someone it names.
        pk.fill(static_cast<uint8_t>(0xaa + pick(4) * 0x11));
        vis.authenticated.push_back(pk);
      }
    }
    // Done before the choice below, because a close and a new request with the same id both end
    // the earlier one.
    std::erase_if(model, [&](const Registered& m) { return m.conn == conn && *m.id == *id; });
    if (coin(10)) {  // a CLOSE instead
      idx.unregister_subscription(conn, *id);
      continue;
    }
    if (conn <= 4) {
      std::vector<Filter> copy;
      // Cloned because the filters themselves are moved into the index a few lines on.
      for (const Filter& f : fs) copy.push_back(f.clone());
      model.push_back({conn, id, std::move(copy), vis});
    }
    idx.register_subscription(conn, id, std::move(fs), vis);
  }
  ASSERT_FALSE(model.empty());

  size_t deliveries = 0;
  for (const Bytes& ev : events) {
    const RecordView view = view_of(ev);
    Receipts want;
    for (const Registered& m : model) {
      const bool hit = std::any_of(m.filters.begin(), m.filters.end(), [&](const Filter& f) {
        // Filters marked `never` are left out, just as the index doesn't register them.
        return !f.never && f.matches(view);
      });
      // Visibility is a matter of the whole request, so it is asked once, after any of its filters
      // has matched.
      if (hit && may_see_record(m.vis, view)) want.emplace_back(m.conn, m.id.get());
    }
    Receipts got = matches_of(idx, ev);
    deliveries += got.size();
    // Looked for before the comparison, so that a double delivery is reported as such and not
    // merely as a difference between two lists.
    std::set<std::pair<uint64_t, const std::string*>> unique(got.begin(), got.end());
    EXPECT_EQ(unique.size(), got.size()) << "a request received an event twice";
    // The index promises no order of delivery, so both lists are sorted before they are compared.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << "event kind " << view.kind();
  }
  // Two empty lists are equal as well, so without this floor the test could pass with filters that
  // never match.
  EXPECT_GT(deliveries, 50u);  // the generator reaches the matcher at all
}

}  // namespace
}  // namespace kavro
