// Query planning: which index a filter's scan walks, under which keys, and
// whether its entries need a record test; the cheapest candidate by exact
// counts, the earlier one among equals; the facet keys of search conditions.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "base/endian.h"
#include "base/unix_now.h"
#include "query/plan.h"
#include "query/query.h"
#include "record/tag_value.h"
#include "store/index_entries.h"
#include "store/store.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/test_store.h"

namespace kavro {
namespace {

// The decoder's result isn't looked at, so the hex given here must be well formed. The 64 digits
// of a test pubkey come out as 32 bytes.
std::string raw(const std::string& hex) {
  std::string out;
  hex_decode_into(out, hex);
  return out;
}
// Zero padding makes byte order follow n: 0xa gives 63 zeros and an "a", and sorts before 0x1000.
// Author lists built with rising n are therefore already in key order.
std::string pubkey_hex(int n) { return fmt::format("{:064x}", n); }
std::string ak(const std::string& hex, uint16_t kind) {
  // The decoded string is a temporary that lives until the end of this return statement, so the
  // pointer into it holds just for the call. Don't store the pointer.
  return author_kind_key(reinterpret_cast<const uint8_t*>(raw(hex).data()), kind);
}
std::string tk(std::string_view name, std::string_view text, uint16_t kind) {
  return tags_key(name, TagValue::key_from_text(text), kind);
}
std::string addr(const std::string& hex, uint16_t kind, std::string_view d) {
  return address_key(reinterpret_cast<const uint8_t*>(raw(hex).data()), kind, TagValue::key_from_text(d));
}
// The length is passed because the key starts with a zero byte, at which a plain C string would
// end. Both numbers are big-endian, so keys sort by difficulty first and kind second: difficulty
// 20 under kind 1 is 00 02 00 14 00 01, ahead of 21 under kind 7.
std::string pow_key(uint16_t difficulty, uint16_t kind) {
  std::string k("\x00\x02", 2);
  append_u16be(k, difficulty);
  append_u16be(k, kind);
  return k;
}

class Planning : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the directory has to be declared before the store
  // that keeps its files in it.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  // This refers into the store made on the line above. A test that replaced the store would leave
  // it dangling.
  const Tables& t = store->tables;
  const std::string a = pubkey_hex(0xa), b = pubkey_hex(0xb), c = pubkey_hex(0xc);

  // The expected costs rest on these counts. By author, a has 13 events, b 1 and c 22; by kind,
  // there are 12 of kind 1, 20 of kind 7, 3 of kind 0 and 1 of kind 30023. Adding a record here
  // can change which candidate wins a case below.
  void SetUp() override {
    std::vector<Bytes> records;
    // a: ten notes and nothing else, and three profiles; b: one note.
    for (int i = 0; i < 10; ++i) records.push_back(quick_record(a, 1, 1000 + i, {}, std::to_string(i)));
    for (int i = 0; i < 3; ++i) records.push_back(quick_record(a, 0, 2000 + i, {}, std::to_string(i)));
    // The one p tag in the store: it names a, under kind 1. Filters for p values b or c find no
    // tag key.
    records.push_back(quick_record(b, 1, 1000, {{"p", a}}));
    // c: "nostr" under kinds 1, 7 and 30023; many reactions.
    records.push_back(quick_record(c, 1, 1100, {{"t", "nostr"}}));
    records.push_back(quick_record(c, 30023, 1100, {{"d", "x"}, {"t", "nostr"}}));
    for (int i = 0; i < 20; ++i) records.push_back(quick_record(c, 7, 1200 + i, {{"t", "nostr"}}, std::to_string(i)));
    // Proof of work is looked for only where a nonce tag says so: these ids
    // are whatever they hash to, so the facets come from the tests' own keys.
    WriteTxn w = must(store->begin_write());
    std::vector<uint64_t> removed;
    // A record that wasn't stored would shift the counts, and plans would then fail for no visible
    // reason.
    for (const Bytes& r : records) EXPECT_EQ(store->insert(w, r, nullptr, unix_now(), removed).code, InsertOutcome::stored);
    must(w.commit());
  }

  // The read transaction ends on return, while the plan goes on being used. Each call sees what
  // was committed before it, so a test can write first and plan afterwards.
  QueryPlan plan(const Filter& f) {
    Txn txn = must(store->begin_read());
    return must(run_filter_plan(*store, txn, f));
  }
};

// What a plan must look like for one filter. Absent kinds mean that the plan carries no kind list
// of its own, which differs from an empty list.
struct PlanCase {
  std::string name;
  Filter filter;
  Table table;
  std::vector<std::string> keys;
  std::optional<std::vector<uint16_t>> kinds;
  bool exact;
  // False where one event may lie under several of the scan's keys. It comes last with a default
  // so that a case names it only when it differs.
  bool disjoint = true;
};

TEST_F(Planning, EachFilterGetsItsScan) {
  auto f = [](const std::string& json) { return filter_from_json(json); };
  // One stored author followed by 99 without events, in rising order, which is also the order the
  // plan's keys are compared in.
  std::vector<std::string> many_authors = {a};
  for (int i = 1; i < 100; ++i) many_authors.push_back(pubkey_hex(0x1000 + i));
  std::string authors_json;
  for (const auto& x : many_authors) authors_json += (authors_json.empty() ? "\"" : ",\"") + x + "\"";
  std::string kinds_json;
  std::vector<uint16_t> kinds41;
  for (uint16_t k = 0; k < 41; ++k) {
    kinds_json += (k ? "," : "") + std::to_string(k);
    kinds41.push_back(k);
  }
  std::vector<std::string> raw_many;
  for (const auto& x : many_authors) raw_many.push_back(raw(x));

  Filter empty_authors = f(R"({"authors":[]})"), empty_kinds = f(R"({"kinds":[]})");
  // Cleared by hand so that the planner has to deal with the empty list itself: it gives a scan of
  // that list's table with no keys.
  empty_authors.never = empty_kinds.never = false;
  // With no tag or kind in the scan's key, a hidden kind can be told only from the record, so this
  // created scan isn't exact.
  Filter hidden = f(R"({"since":5})");
  hidden.hidden_kinds = {7};
  // Tag keys end in the kind, so leaving out the key of kind 7 is enough and the scan stays exact.
  Filter tag_hidden = f(R"({"#t":["nostr"]})");
  tag_hidden.hidden_kinds = {7};

  // Tag keys are those found in the index, while author and kind keys are built from the filter.
  // So b's kinds 1 and 7 give two keys although b has no kind 7, but the tag "art" gives none.
  // That empty tag scan costs 0 against c's 22 events and wins. Two p values make the scan not
  // disjoint even though only one has a key: the filter decides that, not the keys found.
  std::vector<PlanCase> cases = {
      {"one replaceable address", f(fmt::format(R"({{"authors":["{}"],"kinds":[0]}})", a)), t.history,
       {addr(a, 0, "")}, std::nullopt, true},
      {"one addressable address", f(fmt::format(R"({{"authors":["{}"],"kinds":[30023],"#d":["x"]}})", c)), t.history,
       {addr(c, 30023, "x")}, std::nullopt, true},
      {"one addressable address with an empty d", f(fmt::format(R"({{"authors":["{}"],"kinds":[30023],"#d":[""]}})", c)),
       t.history, {addr(c, 30023, "")}, std::nullopt, false},
      {"two d values", f(fmt::format(R"({{"authors":["{}"],"kinds":[30023],"#d":["x","y"]}})", c)), t.author_kinds,
       {ak(c, 30023)}, std::nullopt, false},
      {"a d value and another tag", f(fmt::format(R"({{"authors":["{}"],"kinds":[30023],"#d":["x"],"#t":["nostr"]}})", c)),
       t.author_kinds, {ak(c, 30023)}, std::nullopt, false},
      {"an addressable and another kind", f(fmt::format(R"({{"authors":["{}"],"kinds":[1,30023],"#d":["x"]}})", c)),
       t.tags, {tk("d", "x", 30023)}, std::nullopt, false},
      {"a replaceable kind and a tag", f(fmt::format(R"({{"authors":["{}"],"kinds":[0],"#p":["{}"]}})", a, b)), t.tags,
       {}, std::nullopt, false},
      {"ids keep off the address", f(fmt::format(R"({{"ids":["{}"],"authors":["{}"],"kinds":[0]}})", c, a)),
       t.author_kinds, {ak(a, 0)}, std::nullopt, true},
      {"100 authors x 41 kinds", f(fmt::format(R"({{"authors":[{}],"kinds":[{}]}})", authors_json, kinds_json)),
       t.authors, raw_many, kinds41, true},
      {"a tag value's kinds cut to the filter's", f(R"({"#t":["nostr"],"kinds":[1]})"), t.tags, {tk("t", "nostr", 1)},
       std::nullopt, true},
      {"a tag value under every kind", f(R"({"#t":["nostr"]})"), t.tags,
       {tk("t", "nostr", 1), tk("t", "nostr", 7), tk("t", "nostr", 30023)}, std::nullopt, true},
      {"a hidden kind's tag keys dropped", tag_hidden, t.tags, {tk("t", "nostr", 1), tk("t", "nostr", 30023)},
       std::nullopt, true},
      {"two values of a tag", f(fmt::format(R"({{"#p":["{}","{}"]}})", a, c)), t.tags,
       {tags_key("p", TagValue::key_from_text(a), uint16_t{1})}, std::nullopt, true, false},
      {"equal costs keep the earlier", f(fmt::format(R"({{"authors":["{}"],"kinds":[1,7]}})", b)), t.author_kinds,
       {ak(b, 1), ak(b, 7)}, std::nullopt, true},
      {"a later, cheaper candidate wins", f(fmt::format(R"({{"authors":["{}"],"#t":["art"]}})", c)), t.tags, {},
       std::nullopt, false},
      {"an empty authors list", empty_authors, t.authors, {}, std::nullopt, true},
      {"an empty kinds list", empty_kinds, t.kinds, {}, std::nullopt, true},
      {"only since and until", f(R"({"since":5,"until":6})"), t.created, {std::string(kListKey)}, std::nullopt, true},
      {"hidden kinds and nothing else", hidden, t.created, {std::string(kListKey)}, std::nullopt, false},
      {"search words only", f(R"({"search":"hello"})"), t.created, {std::string(kListKey)}, std::nullopt, false},
      {"a negated proof of work", f(R"({"search":"-pow:20"})"), t.created, {std::string(kListKey)}, std::nullopt,
       false},
      {"nsfw", f(R"({"search":"nsfw:false"})"), t.created, {std::string(kListKey)}, std::nullopt, false},
      {"the nostr protocol", f(R"({"search":"protocol:nostr"})"), t.created, {std::string(kListKey)}, std::nullopt,
       false},
  };
  for (const PlanCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    QueryPlan p = plan(pc.filter);
    EXPECT_EQ(p.table, pc.table);
    // Order counts here, not only which keys there are.
    EXPECT_EQ(p.keys, pc.keys);
    EXPECT_EQ(p.kinds, pc.kinds);
    EXPECT_EQ(p.exact, pc.exact);
    EXPECT_EQ(p.disjoint, pc.disjoint);
  }
}

// None of these authors has an event, yet each gets a key. The 100 authors by 41 kinds above make
// only 4100 pairs and still fall back to the authors scan, so the number of pairs alone doesn't
// decide.
TEST_F(Planning, FiveThousandAuthorsOfOneKindGetAKeyEach) {
  std::string authors;
  for (int i = 0; i < 5000; ++i) authors += (i ? ",\"" : "\"") + pubkey_hex(0x1000 + i) + "\"";
  QueryPlan p = plan(filter_from_json(fmt::format(R"({{"authors":[{}],"kinds":[1]}})", authors)));
  EXPECT_EQ(p.table, t.author_kinds);
  EXPECT_EQ(p.keys.size(), 5000u);
  EXPECT_EQ(p.keys.front(), ak(pubkey_hex(0x1000), 1));
}

// The versions of one address, as history keeps them, newest first.
TEST_F(Planning, TheAddressPlanWalksEveryKeptVersion) {
  Filter f = filter_from_json(fmt::format(R"({{"authors":["{}"],"kinds":[0]}})", a));
  // Kept open while the matches' records are read below.
  Txn txn = must(store->begin_read());
  std::vector<StoredMatch> versions = must(run_filter_query(*store, txn, f, 10, CancelToken()));
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].record.created_at(), 2002u);
  EXPECT_EQ(versions[1].record.created_at(), 2001u);
  EXPECT_EQ(versions[2].record.created_at(), 2000u);
}

TEST_F(Planning, AProofOfWorkMinimumScansEveryDifficultyFromIt) {
  // Facet keys of difficulties around the minimum, in LMDB and in the memtable.
  {
    Txn w = must(store->envs->begin_write());
    // One difficulty below the minimum of 20, one equal to it and one above.
    for (uint16_t d : {19, 20, 33}) must(w.put(t.facets, pow_key(d, 1), IndexValue{d, d}.encode()));
    must(Txn::commit(std::move(w)));
  }
  WriteTxn w = must(store->begin_write());
  // This key sorts between the LMDB keys of 20 and 33, so the expected list comes out right only
  // if both sources are merged in key order.
  must(put_index_value(*store, w, t.facets, pow_key(21, 7), IndexValue{21, 21}.encode()));
  must(w.commit());
  QueryPlan p = plan(filter_from_json(R"({"search":"pow:20"})"));
  EXPECT_EQ(p.table, t.facets);
  EXPECT_EQ(p.keys, (std::vector<std::string>{pow_key(20, 1), pow_key(21, 7), pow_key(33, 1)}));
  EXPECT_TRUE(p.exact);
  // With words beside it the records are tested.
  EXPECT_FALSE(plan(filter_from_json(R"({"search":"pow:20 hello"})")).exact);
}

// Kind 1 lists 12 events and kind 7 20; with search words the kinds scan
// isn't exact.
TEST_F(Planning, APlansCostIsItsKeysValuesCountedUntilPastTheBudgetAndAnExactOnesAtMostItsLimit) {
  const QueryPlan checked = plan(filter_from_json(R"({"kinds":[1,7],"search":"hello"})"));
  const QueryPlan exact = plan(filter_from_json(R"({"kinds":[1,7]})"));
  // The two plans must share their keys, kind 1 first, so that the costs below differ only through
  // exactness, limit and budget.
  ASSERT_EQ(checked.keys, (std::vector<std::string>{kind_key(1), kind_key(7)}));
  ASSERT_FALSE(checked.exact);
  ASSERT_EQ(exact.keys, checked.keys);
  ASSERT_TRUE(exact.exact);
  Txn txn = must(store->begin_read());
  auto cost = [&](const QueryPlan& p, uint64_t limit, uint64_t budget) {
    return must(estimate_plan_cost(txn, p, limit, budget));
  };
  // 12 + 20. The limit of 5 doesn't lower it, since a scan that tests records may have to pass
  // many entries to find 5 matches.
  EXPECT_EQ(cost(checked, 5, 100), 32u);
  // Reaching the budget is not passing it: the next key is counted too.
  EXPECT_EQ(cost(checked, 5, 12), 32u);
  // Past it, no further key is counted.
  EXPECT_EQ(cost(checked, 5, 11), 12u);
  // Even with no budget the first key is counted in full.
  EXPECT_EQ(cost(checked, 5, 0), 12u);
  // The 32 entries are capped at the limit, because each entry of an exact scan is an answer.
  EXPECT_EQ(cost(exact, 5, 100), 5u);
  EXPECT_EQ(cost(exact, 100, 100), 32u);
  // Counting stops after kind 1, as 12 is past 11, and 12 is under the limit.
  EXPECT_EQ(cost(exact, 100, 11), 12u);
  // The largest budget must not overflow: a sum such as budget + 1 would wrap to 0 and end the
  // count after the first key.
  EXPECT_EQ(cost(checked, 5, UINT64_MAX), 32u);
}

TEST(FacetKeys, EachSearchConditionHasItsKeysOrNone) {
  const std::vector<std::string> indexed = {"client", "proxy"};
  // The parse result is dereferenced unchecked, so a case must use a key and value that parse. A
  // leading "-" on the key negates the condition.
  auto cond = [](std::string_view key, std::string_view value) { return *SearchCondition::parse(key, value); };
  // Both fields are set or neither is, as the loop checks only start before it reads prefix. They
  // differ for pow alone: the scan starts at difficulty 20 but runs on through the higher ones, so
  // its prefix is just the facet's byte. Literals holding a zero byte need an explicit length, and
  // "activitypub" is split off because its "a" would otherwise be read as part of the hex escape.
  struct Case {
    const char* name;
    SearchCondition condition;
    std::optional<std::string> start, prefix;
  } cases[] = {
      {"pow", cond("pow", "20"), std::string("\x00\x02\x00\x14", 4), std::string(1, '\0')},
      {"pow 0", cond("pow", "0"), std::nullopt, std::nullopt},
      {"negated pow", cond("-pow", "20"), std::nullopt, std::nullopt},
      {"media", cond("media", "true"), std::string("\x01\x00", 2), std::string("\x01\x00", 2)},
      {"no media", cond("media", "false"), std::nullopt, std::nullopt},
      {"video", cond("video", "true"), std::string("\x02\x00", 2), std::string("\x02\x00", 2)},
      {"nsfw", cond("nsfw", "true"), std::nullopt, std::nullopt},
      {"protocol", cond("protocol", "activitypub"), std::string("\x03\x0b" "activitypub"),
       std::string("\x03\x0b" "activitypub")},
      {"nostr protocol", cond("protocol", "nostr"), std::nullopt, std::nullopt},
      {"not the nostr protocol", cond("-protocol", "nostr"), std::string("\x03"), std::string("\x03")},
      {"not another protocol", cond("-protocol", "rss"), std::nullopt, std::nullopt},
      {"client", cond("client", "app"), std::string("\x04\x03" "app"), std::string("\x04\x03" "app")},
      {"negated client", cond("-client", "app"), std::nullopt, std::nullopt},
      {"one-letter tag", cond("tag", "t"), std::string("\x05\x01t"), std::string("\x05\x01t")},
      {"indexed tag name", cond("tag", "proxy"), std::string("\x05\x05proxy"), std::string("\x05\x05proxy")},
      {"unindexed tag name", cond("tag", "emoji"), std::nullopt, std::nullopt},
      {"a one-byte name not a letter", cond("tag", "1"), std::nullopt, std::nullopt},
      {"negated tag", cond("-tag", "t"), std::nullopt, std::nullopt},
      {"language", cond("language", "EN"), std::string("\x06\x02" "en"), std::string("\x06\x02" "en")},
      {"negated language", cond("-language", "en"), std::nullopt, std::nullopt},
      {"sentiment", cond("sentiment", "neutral"), std::string("\x07\x07neutral"), std::string("\x07\x07neutral")},
      {"negated sentiment", cond("-sentiment", "positive"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<FacetKeyRange> got = encode_filter_value_key(c.condition, indexed);
    // An ASSERT, since going on with a range where none was expected would dereference an empty
    // start.
    ASSERT_EQ(got.has_value(), c.start.has_value());
    if (got) {
      EXPECT_EQ(got->start, *c.start);
      EXPECT_EQ(got->prefix, *c.prefix);
    }
  }
  SearchCondition empty_tag = cond("tag", "t");
  // Emptied after parsing, so that the encoder's own handling of an empty text is tested whatever
  // the parser accepts.
  empty_tag.text.clear();
  EXPECT_FALSE(encode_filter_value_key(empty_tag, indexed));
  SearchCondition long_client = cond("client", "app");
  // The text's length takes one byte of the key, which holds at most 255. At 256 there must be no
  // key rather than one with a wrapped length.
  long_client.text.assign(256, 'x');
  EXPECT_FALSE(encode_filter_value_key(long_client, indexed));
}

}  // namespace
}  // namespace kavro
