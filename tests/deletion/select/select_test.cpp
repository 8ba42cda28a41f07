// Deletion requests by filter, age or ids: the filter a request builds, what
// it is queued as, the events a filter or a list of ids selects now.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "deletion/select/select.h"
#include "store/store.h"
#include "support/events.h"
#include "support/query_oracle.h"
#include "support/seq_members.h"
#include "support/store_fixture.h"

namespace kavro {
namespace {

// Copies out the 32 bytes that the record view's id() points at, so a test can ask for an event by
// the id its record holds. The array starts unset, but the copy fills it whole.
Bytes32 id_of(const Bytes& record) {
  Bytes32 id;
  std::copy_n(view_of(record).id(), 32, id.begin());
  return id;
}

// ---- the request's filter ----

TEST(DeletionSpecFromArgs, RefusesWhatCantBeDeletedAndAppliesTheAge) {
  // A small clock keeps the sums readable: an age of 100 gives an until of 1000 - 100 = 900.
  const uint32_t now = 1000;
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<uint64_t> age;
    std::string error;  // empty: the filter is built
    // The defaults span the whole 32-bit range, so a case names only the bounds it narrows.
    uint32_t since = 0, until = 0xFFFFFFFFu;
    bool never = false;
  };
  // An age becomes until = now - age and stops at 0: ages 1000, 1001 and 2^32 all give 0. The last
  // would give 1000 if the age were first cut to 32 bits, where it becomes 0. An age of 600 with
  // since 500 gives until 400, a range that holds nothing, so never is set; 500 with 500 still
  // holds one second.
  const Case cases[] = {
      {"neither", {}, {}, "delete needs --filter, --age, or both"},
      {"not JSON", "{\"kinds\":", {}, "the filter isn't JSON"},
      {"JSON but not an object", "[1]", 10, "the filter isn't JSON"},
      {"the filter's own error comes first", R"({"#xx":["a"],"until":5})", 10, "unsupported: #xx is not indexed"},
      {"until and an age", R"({"until":5})", 10, "--age and a filter with until can't be used together"},
      {"an age alone", {}, 100, "", 0, 900},
      {"an age of now", {}, 1000, "", 0, 0},
      {"an age past now", {}, 1001, "", 0, 0},
      {"an age beyond 32 bits", {}, uint64_t{1} << 32, "", 0, 0},
      {"since above the age's until", R"({"since":500})", 600, "", 500, 400, true},
      {"since at the age's until", R"({"since":500})", 500, "", 500, 500},
      {"a filter alone keeps its until", R"({"since":5,"until":7})", {}, "", 5, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> text;
    // A view into the case's own string, which outlives the call. With no text the optional stays
    // empty, which is a different input from an empty string.
    if (c.text) text = *c.text;
    auto f = deletion_spec_from_args(text, c.age, now, {});
    if (!c.error.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->since, c.since);
    EXPECT_EQ(f->until, c.until);
    EXPECT_EQ(f->never, c.never);
  }
}

TEST(DeletionSpecFromArgs, TextThatIsntJsonCarriesTheReadersError) {
  // The text stops after the colon, so the reader fails on its first line. The position goes into
  // the causes, while the message itself stays the short one.
  auto f = deletion_spec_from_args(std::string_view("{\"kinds\":"), std::nullopt, 1000, {});
  ASSERT_FALSE(f);
  ASSERT_EQ(f.error().causes().size(), 1u);
  EXPECT_NE(f.error().causes()[0].find("line 1"), std::string::npos) << f.error().one_line();
  // A string is valid JSON, so here the refusal comes from the type. one_line() puts the message
  // and its cause together with a colon.
  auto g = deletion_spec_from_args(std::string_view("\"x\""), std::nullopt, 1000, {});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().one_line(), "the filter isn't JSON: invalid type: string \"x\", expected a map");
}

// ---- ids ----

TEST(ParseEventIdLine, TakesEitherCaseAndQuotesWhatItRefuses) {
  // 31 bytes of 0xaa and a last byte 0x09: the odd last byte shows up a swapped digit pair or a
  // lost leading zero.
  const std::string lower = std::string(62, 'a') + "09";
  Bytes32 want{};
  want.fill(0xaa);
  want[31] = 0x09;
  for (const std::string& line : {lower, std::string(62, 'A') + "09", "aA" + std::string(60, 'a') + "09"}) {
    auto id = parse_event_id_line(line);
    ASSERT_TRUE(id) << line;
    EXPECT_EQ(*id, want);
  }
  // One digit short, one too many, a non-hex digit at the right length, a trailing space, nothing
  // at all, and 64 characters with a line feed among them. The length alone therefore doesn't
  // decide.
  for (const std::string& line : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g", lower + " ",
                                  std::string(""), std::string(62, 'a') + "\n9"}) {
    auto id = parse_event_id_line(line);
    ASSERT_FALSE(id) << line;
    EXPECT_EQ(id.error().message(), kavro::quoted(line) + " isn't an event id: 64 hex digits");
  }
}

// Runs filters given as JSON against the fixture's store and compares the sequence numbers
// selected, on events in the memtable or, after merge(), in the tables.
class Select : public StoreTest {
 protected:
  void merge() { must(store->memtable().merge_all(*store->envs, store->tables)); }
  std::vector<uint64_t> select(const std::string& json) {
    return members(must(select_events(*store, filter_from_json(json))));
  }
};

TEST_F(Select, ByIdsTakesTheStoredEventsOnly) {
  const Bytes a = quick_record(alice, 1, 100, {}, "a"), b = quick_record(alice, 1, 101, {}, "b"),
              gone = quick_record(alice, 1, 102, {}, "unlinked"), never = quick_record(bob, 1, 103, {}, "not stored");
  // put() gives the sequence numbers in the order of its records, so s[0] is a and s[1] is b. The
  // record called never is left out on purpose: its id is well formed but unknown to the store.
  const std::vector<uint64_t> s = put({a, b, gone});
  unlink(s[2]);
  // The memtable round has to come first, since the merge isn't undone within the test.
  for (bool merged : {false, true}) {
    SCOPED_TRACE(merged ? "merged" : "in the memtable");
    if (merged) merge();
    // The ids come out of order, with b twice, one never stored and one unlinked. The answer is a
    // set, so b counts once, and the two missing ids are passed over without an error.
    SeqSet got = must(select_by_ids(*store, {id_of(never), id_of(b), id_of(gone), id_of(a), id_of(b)}));
    EXPECT_EQ(members(got), (std::vector<uint64_t>{s[0], s[1]}));
  }
  EXPECT_TRUE(must(select_by_ids(*store, {})).empty());
}

// ---- selecting by filter ----

TEST_F(Select, APlainScanTakesHiddenAndExpiredEventsAndALimitTheNewest) {
  const uint32_t now = unix_now();
  // The expiration, now - 10, lies after the time given to put(), now - 100, but before the clock
  // read above, so the third event has run out by the time of the query.
  const std::vector<uint64_t> s =
      put({quick_record(alice, 1, 300, {}, "one"), quick_record(alice, 1, 100, {}, "two"),
           quick_record(alice, 1, 200, {{"expiration", std::to_string(now - 10)}}, "three"),
           quick_record(bob, 1, 300, {}, "other kind's author"), quick_record(alice, 7, 400, {}, "+")},
          now - 100);
  hide(s[0]);
  EXPECT_EQ(select(fmt::format(R"({{"authors":["{}"],"kinds":[1]}})", alice)),
            (std::vector<uint64_t>{s[0], s[1], s[2]}));
  // Of the times 300, 100 and 200 the limit keeps 300 and 200. Those are the hidden and the
  // expired event, so both use up places in the limit.
  EXPECT_EQ(select(fmt::format(R"({{"authors":["{}"],"kinds":[1],"limit":2}})", alice)),
            (std::vector<uint64_t>{s[0], s[2]}));
  // A ranked sort without a limit is a plain scan; with one the ranked search
  // answers (tests/deletion/select/ranked_select_test.cpp).
  EXPECT_EQ(select(R"({"kinds":[7],"search":"sort:top"})"), std::vector<uint64_t>{s[4]});
  EXPECT_TRUE(select_events(*store, filter_from_json(R"({"kinds":[7],"search":"sort:top","limit":1})")));
}

TEST_F(Select, DistinctAuthorTakesEachAuthorsNewestLiveEventNewestFirst) {
  const uint32_t now = unix_now();
  // With no search word the newest live events are alice's at 500, bob's at 450 and carol's at
  // 350, because her 600 is hidden and her 650 expired. With "hello" bob falls back to 400.
  const std::vector<uint64_t> s = put(
      {
          quick_record(alice, 1, 300, {}, "hello alice old"),       // 0
          quick_record(alice, 1, 500, {}, "hello alice tie first"),  // 1
          quick_record(alice, 1, 500, {}, "hello alice tie later"),  // 2: the tie's later stored
          quick_record(bob, 1, 400, {}, "hello bob"),                // 3
          quick_record(bob, 1, 450, {}, "goodbye bob"),              // 4: no "hello"
          quick_record(carol, 1, 350, {}, "hello carol"),            // 5
          quick_record(carol, 1, 600, {}, "hello carol hidden"),     // 6
          quick_record(carol, 1, 650, {{"expiration", std::to_string(now - 10)}}, "hello carol expired"),  // 7
      },
      now - 100);
  hide(s[6]);
  struct Case {
    const char* search;
    std::optional<uint64_t> limit;
    std::vector<uint64_t> want;
  };
  // The limit counts authors, after each has been cut to one event: 2 drops carol, not a second
  // event of alice. A limit of 0 selects nothing, unlike no limit.
  const Case cases[] = {
      {"distinct:author", {}, {s[2], s[4], s[5]}},
      {"distinct:author", 2, {s[2], s[4]}},
      {"hello distinct:author", 2, {s[2], s[3]}},
      {"hello distinct:author", 3, {s[2], s[3], s[5]}},
      {"hello distinct:author", 0, {}},
      {"distinct:author sort:new", 1, {s[2]}},
  };
  for (bool merged : {false, true}) {
    if (merged) merge();
    for (const Case& c : cases) {
      std::string json = fmt::format(R"({{"kinds":[1],"search":"{}")", c.search);
      if (c.limit) json += fmt::format(R"(,"limit":{})", *c.limit);
      json += "}";
      SCOPED_TRACE(json + (merged ? ", merged" : ", in the memtable"));
      auto got = members(must(select_events(*store, filter_from_json(json))));
      std::vector<uint64_t> want = c.want;
      // The cases list events newest first, while the answer is a set compared by sequence number.
      // Sorting makes the check one of which events were picked, not of their order.
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want);
    }
  }
}

// ---- what is queued ----

TEST_F(Select, ALimitOrDistinctAuthorIsFrozenIntoTheEventsPickedNow) {
  const std::vector<uint64_t> s =
      put({quick_record(alice, 1, 100, {}, "a"), quick_record(alice, 1, 200, {}, "b"),
           quick_record(bob, 1, 150, {}, "c")});
  const char* const jsons[] = {R"({"kinds":[1],"limit":2})", R"({"kinds":[1],"search":"distinct:author"})"};
  std::vector<SpecTarget> targets;
  // The targets are built before the next put(), and that order is the point of the test. The
  // final false says that no age was given.
  for (const char* json : jsons) targets.push_back(must(deletion_target_from_filter(*store, filter_from_json(json), json, false)));
  // Newer than all of them: the filters would take it now, the picked sets don't.
  put({quick_record(carol, 1, 900, {}, "later")});
  for (size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(jsons[i]);
    // Both filters pick the same two events: the newest two are at 200 and 150, which are also the
    // newest of alice and of bob.
    const auto* picked = std::get_if<SeqsTarget>(&targets[i]);
    ASSERT_NE(picked, nullptr);
    EXPECT_EQ(members(*picked->seqs), (std::vector<uint64_t>{s[1], s[2]}));
  }
}

TEST_F(Select, AnyOtherFilterIsQueuedAsItsTextWithTheAgesUntil) {
  const uint32_t now = 10000;
  struct Case {
    std::optional<std::string> text;
    std::optional<uint64_t> age;
    std::string stored_text;
    std::optional<uint32_t> until;
  };
  // The until is kept beside the text, not written into it: now 10000 less 500 gives 9500 while
  // the text stays as typed. The space in the second text would be lost if the filter were written
  // out afresh, and a missing text is stored as "{}".
  const Case cases[] = {
      {{}, 1000, "{}", 9000},
      {R"({"kinds": [1]})", {}, R"({"kinds": [1]})", {}},
      {R"({"kinds":[1]})", 500, R"({"kinds":[1]})", 9500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored_text);
    std::optional<std::string_view> text;
    if (c.text) text = *c.text;
    Filter f = must(deletion_spec_from_args(text, c.age, now, {}));
    SpecTarget target = must(deletion_target_from_filter(*store, std::move(f), text, c.age.has_value()));
    const auto* filter = std::get_if<FilterTarget>(&target);
    ASSERT_NE(filter, nullptr);
    EXPECT_EQ(filter->text, c.stored_text);
    EXPECT_EQ(filter->until, c.until);
    // Without an age the target's until is empty, while the filter's own stays at the 32-bit
    // maximum, its value for no upper bound.
    EXPECT_EQ(filter->filter.until, c.until.value_or(0xFFFFFFFFu));
  }
}

}  // namespace
}  // namespace kavro
