// NIP-85 assertions made from a store's indexes: the counters of each kind
// with their exact tags, the "d" values a kind refuses, the conditions under
// which a filter asks for none, the room and the order, signatures checked
// by libsecp256k1 itself, the token's looks during a long list of subjects,
// and the counters against brute force over a seeded store.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/endian.h"
#include "base/fail_point.h"
#include "base/text.h"
#include "event/event.h"
#include "key/key.h"
#include "nip85/assertions.h"
#include "query/counts.h"
#include "record/tag_value.h"
#include "store/store.h"
#include "support/events.h"
#include "support/library_verify.h"
#include "support/query_oracle.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "support/store_access.h"
#include "support/test_store.h"
#include "wot/wot.h"

namespace kavro {
namespace {

// The time given to each call and expected as created_at of each assertion. The tests on since and
// until work around this value.
constexpr uint32_t kNow = 1'700'000'000;

// The event of an assertion's JSON, its id and signature checked by
// libsecp256k1 against the relay's key.
Event verified(const Assertion& a, const Keypair& relay) {
  Event e = must(Event::from_json(*a.json));
  // The id is computed again from the parsed fields, then compared with the one the answer carries
  // beside its JSON, so the two cannot drift apart.
  EXPECT_EQ(e.id, to_hex(e.compute_id()));
  EXPECT_EQ(e.id, to_hex(a.id));
  EXPECT_EQ(e.pubkey, to_hex(relay.pubkey()));
  EXPECT_EQ(e.created_at, kNow);
  EXPECT_EQ(e.content, "");
  EXPECT_TRUE(test::library_verifies(e, relay.pubkey())) << *a.json;
  return e;
}

class Nip85 : public ::testing::Test {
 protected:
  // Declared before the store, which is opened in it. Members are destroyed in reverse order, so
  // the fixture lets go of the store before the directory.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  Keypair relay = Keypair::generate();
  // Goes up by one with each put, so the records of a test have distinct times. They stay below
  // kNow for the first thousand puts.
  uint32_t at = kNow - 1000;

  std::string relay_hex() const { return to_hex(relay.pubkey()); }
  void put(const Author& a, uint16_t kind, TagList tags) {
    store_records(*store, {make_record(a, kind, at++, std::move(tags))}, kNow);
  }

  std::vector<Assertion> answer(const std::string& json, uint64_t room = 100, const AssertionIds& delivered = {},
                                const CancelToken& token = CancelToken()) {
    // A new read transaction for each call, so the answer sees what was put just before it.
    Txn txn = must(store->begin_read());
    return must(answer_assertions(*store, txn, filter_from_json(json), room, kNow, relay, delivered, token));
  }
  // The tags of each assertion, each verified.
  std::vector<TagList> tags_of(const std::vector<Assertion>& got) {
    std::vector<TagList> out;
    for (const Assertion& a : got) out.push_back(verified(a, relay).tags);
    return out;
  }
  // extra is spliced in before the closing brace, so it has to bring its own leading comma.
  std::string user_filter(const std::string& d_hex, const std::string& extra = "") {
    return R"({"kinds":[30382],"authors":[")" + relay_hex() + R"("],"#d":[")" + d_hex + "\"]" + extra + "}";
  }
};

TEST_F(Nip85, AUserGetsFollowersAndPostsAndWithAWebOfTrustARankThatIsKeptAtZero) {
  // user has two followers and three posts, quiet has one follower and no post. The f authors
  // exist to publish the contact lists of kind 3.
  Author user, quiet, f1, f2;
  put(f1, 3, {{"p", user.hex()}, {"p", quiet.hex()}});
  put(f2, 3, {{"p", user.hex()}});
  for (int i = 0; i < 3; ++i) put(user, 1, {});
  put(user, 7, {});  // not a post

  EXPECT_EQ(tags_of(answer(user_filter(user.hex()))),
            (std::vector<TagList>{{{"d", user.hex()}, {"followers", "2"}, {"post_cnt", "3"}}}));
  // quiet has no posts, and the tag is left out instead of being written with 0.
  EXPECT_EQ(tags_of(answer(user_filter(quiet.hex()))),
            (std::vector<TagList>{{{"d", quiet.hex()}, {"followers", "1"}}}));
  // No follower, no post, no web of trust: no assertion at all.
  Author nobody;
  EXPECT_TRUE(answer(user_filter(nobody.hex())).empty());

  // The seed weighs 1 (rank 100); a key without trust keeps rank 0.
  StoreTestAccess::settings(*store).wot = WotParams::from_settings({user.pk()}, 0.85, 1000, 0.01, 10000);
  // rank takes its place between followers and post_cnt. The tags are compared as a list, so their
  // order counts as much as their values.
  EXPECT_EQ(tags_of(answer(user_filter(user.hex()))),
            (std::vector<TagList>{{{"d", user.hex()}, {"followers", "2"}, {"rank", "100"}, {"post_cnt", "3"}}}));
  // The same key got no assertion above. With a web of trust its rank is written even at 0, and
  // that alone is enough for an assertion.
  EXPECT_EQ(tags_of(answer(user_filter(nobody.hex()))), (std::vector<TagList>{{{"d", nobody.hex()}, {"rank", "0"}}}));
}

TEST_F(Nip85, EventsAddressesAndExternalIdsGetTheirEngagementCountersInOrder) {
  Author a, b;
  // 64 times e is valid hex. No event with this id is stored: the counters come from the records
  // that point to it.
  const std::string event_id(64, 'e');
  const std::string address = "30023:" + a.hex() + ":my-article";
  const std::string url = "https://example.com/page";
  // Kinds 1 and 1111 with an "e" tag both count as comments, which makes the 2 expected below. The
  // kind 1 with a "q" tag counts as a quote and not as a comment.
  put(b, 1, {{"e", event_id}});
  put(b, 1111, {{"e", event_id}});
  put(b, 1, {{"q", event_id}});
  put(b, 6, {{"e", event_id}});
  put(b, 7, {{"e", event_id}});
  put(b, 7, {{"e", event_id}});
  put(b, 1, {{"a", address}});
  put(b, 7, {{"a", address}});
  // For an external id the upper case "I" of kind 1111 and the lower case "i" of kind 1 both
  // count, again as 2 comments. Kind 17 is its reaction and kind 16 its repost.
  put(b, 1111, {{"I", url}});
  put(b, 1, {{"i", url}});
  put(b, 17, {{"i", url}});
  put(b, 16, {{"i", url}});
  {
    // Two zaps of 5,500 msat in all: 5 sats.
    std::string totals(24, '\0');
    // The record has 24 bytes: the number of zaps in the first 8, the msat in the next 8, both
    // little-endian. The last 8 stay zero here.
    store_le(totals.data(), 2, 8);
    store_le(totals.data() + 8, 5500, 8);
    const auto id = *parse_hex32(event_id);
    Txn w = must(store->envs->begin_write());
    // The totals are written straight to the table, with no zap event behind them. They must be
    // committed before answer opens its read transaction, or it would not see them.
    must(w.put(store->tables.zaps, zap_target_key(id), totals));
    must(Txn::commit(std::move(w)));
  }
  const std::string head = R"({"authors":[")" + relay_hex() + R"("],)";
  // zap_amount is in whole sats, rounded down: 5500 / 1000 = 5. Both zap counters come after those
  // of the other kinds of engagement.
  EXPECT_EQ(tags_of(answer(head + R"("kinds":[30383],"#d":[")" + event_id + "\"]}")),
            (std::vector<TagList>{{{"d", event_id},
                                   {"comment_cnt", "2"},
                                   {"quote_cnt", "1"},
                                   {"repost_cnt", "1"},
                                   {"reaction_cnt", "2"},
                                   {"zap_cnt", "2"},
                                   {"zap_amount", "5"}}}));
  EXPECT_EQ(tags_of(answer(head + R"("kinds":[30384],"#d":[")" + address + "\"]}")),
            (std::vector<TagList>{{{"d", address}, {"comment_cnt", "1"}, {"reaction_cnt", "1"}}}));
  // Here the reactions come before the reposts, the other way round from an event's counters. The
  // list comparison pins this order down.
  EXPECT_EQ(tags_of(answer(head + R"("kinds":[30385],"#d":[")" + url + "\"]}")),
            (std::vector<TagList>{{{"d", url}, {"comment_cnt", "2"}, {"reaction_cnt", "1"}, {"repost_cnt", "1"}}}));
}

TEST_F(Nip85, SubjectsThatDoNotFitTheirKindGetNoAssertion) {
  Author a, b;
  // One digit short of a pubkey, to test the length check both alone and inside an address.
  const std::string pk63 = a.hex().substr(0, 63);
  // Each "d" text would be counted: a reaction by it sits in the store.
  const std::vector<std::pair<uint16_t, std::string>> refused = {
      {30382, "not-a-key"},
      {30382, pk63},
      {30383, "not-an-id"},
      {30384, "65536:" + a.hex() + ":x"},
      {30384, ":" + a.hex() + ":x"},
      {30384, "+:" + a.hex() + ":x"},
      {30384, "-1:" + a.hex() + ":x"},
      {30384, "30023:" + pk63 + ":x"},
      {30384, "30023:" + a.hex()},
  };
  // Among the addresses, 65536 is one past what a 16-bit kind can hold. Others have an empty kind,
  // a sign with no digits, a negative kind or a short key, and the last lacks the colon after the
  // key.
  for (const auto& [kind, d] : refused) {
    SCOPED_TRACE(d);
    put(b, 7, {{kind == 30384 ? "a" : "e", d}, {"p", d}});
    const std::string json = R"({"kinds":[)" + std::to_string(kind) + R"(],"authors":[")" + relay_hex() +
                             R"("],"#d":[")" + d + "\"]}";
    EXPECT_TRUE(answer(json).empty());
  }
  // The address form's own rules, where a text value passes on to the count.
  EXPECT_TRUE(is_address_subject("+30023:" + a.hex() + ":x"));
  // Leading zeros are let through, and the part after the second colon may be empty as long as the
  // colon is there.
  EXPECT_TRUE(is_address_subject("0030023:" + a.hex() + ":"));
  // 65535 is the largest kind. Colons after the second one belong to the last part.
  EXPECT_TRUE(is_address_subject("65535:" + a.hex() + ":any:thing"));
  // One plus sign is accepted, as shown above, but not two.
  EXPECT_FALSE(is_address_subject("++1:" + a.hex() + ":x"));
  // The key must be in lower case hex.
  EXPECT_FALSE(is_address_subject("1:" + std::string(64, 'A') + ":x"));
}

TEST_F(Nip85, SubjectKeyFormsDecodeOnlyWhenWellFormed) {
  const std::string pk(32, '\x11');
  // The first byte tells the form: 0 is followed by text, 1 by a key of 32 bytes, 2 by a kind, a
  // key and the rest of an address. The literal needs its length because it starts with a zero
  // byte.
  EXPECT_EQ(subject_text(std::string("\0abc", 4)), "abc");
  EXPECT_EQ(subject_text("\1" + pk), std::string(64, '1'));
  // The kind is two bytes, high byte first: 0x75 * 256 + 0x30 = 29952 + 48 = 30000.
  EXPECT_EQ(subject_text(std::string("\2\x75\x30", 3) + pk + "slug"), "30000:" + std::string(64, '1') + ":slug");
  EXPECT_EQ(subject_text(std::string("\2\x75\x30", 3) + pk), "30000:" + std::string(64, '1') + ":");
  // The refusals in turn: no form byte, text that is not UTF-8 (0xff cannot occur there), a key of
  // 31 bytes, an address cut short, a bad byte in the last part of an address, and a form byte
  // that is not known.
  EXPECT_FALSE(subject_text(""));
  EXPECT_FALSE(subject_text(std::string("\0\xff", 2)));
  EXPECT_FALSE(subject_text("\1" + pk.substr(1)));
  EXPECT_FALSE(subject_text(std::string("\2\x75", 2) + pk.substr(1)));
  EXPECT_FALSE(subject_text(std::string("\2\x75\x30", 3) + pk + "\xff"));
  EXPECT_FALSE(subject_text("\3" + pk));
}

TEST_F(Nip85, OnlyAFilterAskingTheRelaysKeyWithinItsTimeGetsAssertions) {
  Author user, f;
  put(f, 3, {{"p", user.hex()}});
  // Shows that this subject does get an assertion, so the empty answers below come from the
  // filters and not from a lack of counters.
  ASSERT_EQ(answer(user_filter(user.hex())).size(), 1u);
  const std::string other = Author().hex();
  // The first four miss one condition each: the relay's key as author, any author, a kind, a "d"
  // value. The times lie one second to either side of kNow.
  const std::vector<std::string> refused = {
      R"({"kinds":[30382],"authors":[")" + other + R"("],"#d":[")" + user.hex() + "\"]}",
      R"({"kinds":[30382],"#d":[")" + user.hex() + "\"]}",
      R"({"authors":[")" + relay_hex() + R"("],"#d":[")" + user.hex() + "\"]}",
      R"({"kinds":[30382],"authors":[")" + relay_hex() + "\"]}",
      user_filter(user.hex(), R"(,"search":"word")"),
      user_filter(user.hex(), R"(,"ids":[")" + std::string(64, 'a') + "\"]"),
      user_filter(user.hex(), R"(,"since":)" + std::to_string(kNow + 1)),
      user_filter(user.hex(), R"(,"until":)" + std::to_string(kNow - 1)),
      // Matched as a whole: a tag condition the assertion lacks.
      user_filter(user.hex(), R"(,"#p":[")" + user.hex() + "\"]"),
      // Kinds that are no assertion kind.
      R"({"kinds":[1,30381,30386],"authors":[")" + relay_hex() + R"("],"#d":[")" + user.hex() + "\"]}",
  };
  for (const std::string& json : refused) EXPECT_TRUE(answer(json).empty()) << json;
  // With no room left, even a filter that fits gets nothing.
  EXPECT_TRUE(answer(user_filter(user.hex()), 0).empty());
  // Both ends of the time range are inclusive, so a range of the single second kNow still matches.
  EXPECT_EQ(answer(user_filter(user.hex(), R"(,"since":)" + std::to_string(kNow) + R"(,"until":)" +
                                           std::to_string(kNow)))
                .size(),
            1u);
}

TEST_F(Nip85, KindsComeFirstThenValuesAndRoomCutsTheList) {
  Author u1, u2, f;
  put(f, 3, {{"p", u1.hex()}, {"p", u2.hex()}});
  // Ids and pubkeys name events and users alike: both kinds count for both.
  put(f, 7, {{"e", u1.hex()}});
  put(f, 7, {{"e", u2.hex()}});
  // The kinds stand here in falling order. The expected order is taken from the parsed filter
  // below and not from this text.
  const std::string json = R"({"kinds":[30383,30382],"authors":[")" + relay_hex() + R"("],"#d":[")" + u1.hex() +
                           R"(",")" + u2.hex() + "\"]}";
  const Filter g = filter_from_json(json);
  auto kinds_and_d = [&](const std::vector<Assertion>& got) {
    std::vector<std::pair<uint16_t, std::string>> out;
    for (const Assertion& a : got) {
      Event e = verified(a, relay);
      out.emplace_back(e.kind, e.tags[0][1]);
    }
    return out;
  };
  // The expected list walks the kinds outside and the values inside. Each value is turned back
  // from its stored form into the text that the "d" tag shows.
  std::vector<std::pair<uint16_t, std::string>> want;
  for (uint16_t kind : *g.kinds)
    for (const std::string& v : g.tags[0].values) want.emplace_back(kind, *subject_text(v));
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(kinds_and_d(answer(json)), want);
  // Room for 3 of the 4 drops the last one and leaves the order of the others as it was.
  want.pop_back();
  EXPECT_EQ(kinds_and_d(answer(json, 3)), want);

  // A repeat counts against the room but is neither signed nor returned.
  const std::vector<Assertion> all = answer(json);
  const AssertionIds first{all[0].id};
  // The delivered one uses up one of the two places, so just the second assertion comes back.
  const std::vector<Assertion> rest = answer(json, 2, first);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].id, all[1].id);
  // The same subject at the same time: the same id, another signature.
  const std::vector<Assertion> again = answer(json);
  // The id is a hash over the event without its signature, which is why signing again leaves it
  // unchanged. A caller can thus recognise a repeat by id alone.
  EXPECT_EQ(again[0].id, all[0].id);
  EXPECT_NE(verified(again[0], relay).sig, verified(all[0], relay).sig);
}

// The fail point of each subject: counts them, and cancels the token at the
// subject the test names.
std::atomic<uint64_t> subjects_seen{0};
// Subjects are numbered from 1, so 0 means that the hook does not cancel.
std::atomic<uint64_t> cancel_at{0};
// The hook is a plain function pointer and cannot capture the test's token, so the token is handed
// over here. It has to be set before the hook is installed.
CancelToken* cancel_token = nullptr;
int count_subjects(const char* where) {
  if (std::string_view(where) != "nip85.subject") return 0;
  // fetch_add returns the old value; adding 1 gives this subject's own number, so with cancel_at
  // at 100 the token fires on the hundredth.
  if (subjects_seen.fetch_add(1) + 1 == cancel_at.load()) cancel_token->cancel();
  return 0;
}

TEST_F(Nip85, ALongListOfSubjectsWithoutCountersStopsWithinOneStrideOfTheTokenFiring) {
  // A fixed seed is enough: the values merely have to be distinct and without records, so that no
  // signing slows or ends the walk.
  std::mt19937_64 rng(7);
  std::string json = R"({"kinds":[30382,30383,30384,30385],"authors":[")" + relay_hex() + R"("],"#d":[)";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) json += ",";
    std::array<uint8_t, 32> v;
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    json += "\"" + to_hex(v) + "\"";
  }
  json += "]}";
  const Filter g = filter_from_json(json, {});
  Txn txn = must(store->begin_read());

  CancelToken token;
  cancel_token = &token;
  subjects_seen = 0;
  cancel_at = 100;
  fail_point_hook().store(&count_subjects);
  // Four kinds times 3000 values make 12000 pairs, below the room of 20000, so the room cannot be
  // what ends the list.
  auto got = answer_assertions(*store, txn, g, 20000, kNow, relay, {}, token);
  // Taken out before the ASSERT, which leaves the test at once on failure. A hook left in place
  // would reach the token of this test after its end.
  fail_point_hook().store(nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Cancelled::is(got.error()));
  // Looked at before subject 128 (the third look), after the firing at 100.
  EXPECT_EQ(subjects_seen.load(), 128u);

  // A token fired before the step: nothing is counted.
  subjects_seen = 0;
  // The token is the one cancelled above and is not reset, so this call starts with it already
  // fired. The subject counter was set back to tell the two calls apart.
  fail_point_hook().store(&count_subjects);
  got = answer_assertions(*store, txn, g, 20000, kNow, relay, {}, token);
  fail_point_hook().store(nullptr);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Cancelled::is(got.error()));
  EXPECT_EQ(subjects_seen.load(), 0u);
}


// The counters as brute force over every stored record gives them: the
// indexed events (expired and queue-hidden ones too) that a filter of the
// counter's kinds and tag matches, and the zap totals as stored.
TEST(Nip85Seeded, CountersAgreeWithBruteForceInEveryStoreState) {
  const uint64_t seed = test::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (rerun with KAVRO_SEED)");
  const Keypair relay = Keypair::generate();
  const std::string relay_hex = to_hex(relay.pubkey());
  // The same seed in three layouts of the store. The counters must not depend on whether the
  // records are merged, layered or in the middle of a merge.
  for (StoreState state : {StoreState::merged, StoreState::layered, StoreState::mid_merge}) {
    SCOPED_TRACE(state_name(state));
    ScratchDir dir;
    SeededStore s = build_seeded_store(dir.path(), seed, state);
    Txn txn = must(s.store->begin_read());
    // The slow count to compare with: the number of stored records that match the filter, found
    // without the counters under test.
    const auto count = [&](const std::string& json) {
      return uint64_t(oracle_all_seqs(*s.store, txn, filter_from_json(json)).size());
    };
    std::vector<std::string> subjects;
    for (const Author& a : s.authors) subjects.push_back(a.hex());
    // Every seventh id keeps the list of subjects short. Each subject is asked under both kinds,
    // so pubkeys are also tried as event ids and the other way round.
    for (size_t i = 0; i < s.ids.size(); i += 7) subjects.push_back(to_hex(s.ids[i]));
    // Doubled braces are how fmt writes a single one. The join puts a quote, a comma and a quote
    // between the subjects, and the outer quotes stand in the format.
    const Filter g = filter_from_json(fmt::format(R"({{"kinds":[30383,30382],"authors":["{}"],"#d":["{}"]}})",
                                                  relay_hex, fmt::join(subjects, "\",\"")));
    std::vector<std::pair<uint16_t, TagList>> want;
    for (uint16_t kind : *g.kinds) {
      for (const std::string& v : g.tags[0].values) {
        const std::string d = *subject_text(v);
        std::vector<std::pair<std::string, uint64_t>> counters;
        if (kind == 30382) {
          counters = {{"followers", count(fmt::format(R"({{"kinds":[3],"#p":["{}"]}})", d))},
                      {"post_cnt", count(fmt::format(R"({{"kinds":[1],"authors":["{}"]}})", d))}};
        } else {
          const auto refs = [&](const char* tag, const char* kinds) {
            return count(fmt::format(R"({{"kinds":[{}],"#{}":["{}"]}})", kinds, tag, d));
          };
          uint64_t zap_cnt = 0, zap_amount = 0;
          // The first byte of the value is its form. Without it the 32 raw bytes of the id remain,
          // which are the key in the zaps table. A subject with no entry keeps both totals at 0.
          auto zaps = must(txn.get(s.store->tables.zaps, v.substr(1)));
          if (zaps && zaps->size() == 24) {
            zap_cnt = load_u64le(zaps->data());
            zap_amount = load_u64le(zaps->data() + 8) / 1000;  // amounts here stay below 2^64
          }
          // The order must be the one the assertion uses, because the tags are compared as lists.
          counters = {{"comment_cnt", refs("e", "1,1111")}, {"quote_cnt", refs("q", "1")},
                      {"repost_cnt", refs("e", "6,16")},     {"reaction_cnt", refs("e", "7")},
                      {"zap_cnt", zap_cnt},                  {"zap_amount", zap_amount}};
        }
        TagList tags = {{"d", d}};
        for (const auto& [name, n] : counters)
          if (n != 0) tags.push_back({name, std::to_string(n)});
        // The "d" tag is there from the start, so more than one tag means that some counter is not
        // zero. Subjects with nothing to tell are not expected at all.
        if (tags.size() > 1) want.emplace_back(kind, std::move(tags));
      }
    }
    const std::vector<Assertion> got =
        must(answer_assertions(*s.store, txn, g, 100000, kNow, relay, {}, CancelToken()));
    std::vector<std::pair<uint16_t, TagList>> seen;
    for (const Assertion& a : got) {
      Event e = must(Event::from_json(*a.json));
      EXPECT_TRUE(test::library_verifies(e, relay.pubkey()));
      seen.emplace_back(e.kind, e.tags);
    }
    EXPECT_EQ(seen, want);
    // Enough of both kinds to prove something.
    EXPECT_GT(std::count_if(want.begin(), want.end(), [](const auto& w) { return w.first == 30382; }), 2);
    // Without these two checks a seed that yields no counters would let the comparison pass on two
    // empty lists.
    EXPECT_GT(std::count_if(want.begin(), want.end(), [](const auto& w) { return w.first == 30383; }), 2);
  }
}

}  // namespace
}  // namespace kavro
