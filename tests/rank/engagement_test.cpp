// What events contribute to the ranked sorts: the items of each kind of
// engagement, and what the store keeps of them as events come and go.
#include "rank/engagement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "record/record.h"
#include "support/events.h"
#include "support/ranking_store.h"
#include "support/scratch_dir.h"

namespace kavro {
namespace {

// Repeats one hex digit 64 times, so hex_of(0xA) stands for 32 bytes of 0xAA and not of 0x0A. Only
// the low four bits count: 1 and 17 give the same text.
std::string hex_of(uint8_t fill) { return std::string(64, "0123456789abcdef"[fill & 0xF]); }
// The optional can be dereferenced unchecked, since hex_of gives 64 valid hex digits for any fill.
Key32 key_from(uint8_t fill) { return *parse_hex32(hex_of(fill)); }

// One expected item without its engager, which is the same for all items of an event and is passed
// to expect_items separately.
struct Want {
  Key32 target;
  TargetKind kind;
  uint32_t engaged, replied, reacted;
  u128 amount;
};

// Compares position by position, so the order of the items is part of what is expected.
void expect_items(const std::vector<EngagementItem>& got, const Key32& engager, std::vector<Want> want) {
  // Guards the indexing below. A failing ASSERT leaves this helper and not the test that called
  // it, so the caller's remaining cases still run.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].engager, engager);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].target_kind, want[i].kind);
    EXPECT_EQ(got[i].engaged, want[i].engaged);
    EXPECT_EQ(got[i].replied, want[i].replied);
    EXPECT_EQ(got[i].reacted, want[i].reacted);
    // Compared inside EXPECT_TRUE, which doesn't need to print a u128 when it fails.
    EXPECT_TRUE(got[i].amount == want[i].amount);
  }
}

TEST(EngagementItems, EachKindOfEngagement) {
  Author a;
  const std::string e1 = hex_of(1), e2 = hex_of(2), e3 = hex_of(3);
  const Key32 k1 = key_from(1), k2 = key_from(2), k3 = key_from(3);
  using T = TargetKind;
  struct Case {
    const char* name;
    uint16_t kind;
    TagList tags;
    std::vector<Want> want;
  };
  // The numbers after the target kind are engaged, replied, reacted and amount. A reply or comment
  // is 1, 1, 0, 0; a repost or quote just engages; a reaction engages and reacts. The "q" tags on
  // the kinds in the last four cases would give an item if the kind were not ruled out first.
  const std::vector<Case> cases = {
      {"root and mention: the root", 1, {{"e", e1, "", "root"}, {"e", e2, "", "mention"}}, {{k1, T::event, 1, 1, 0, 0}}},
      {"reply after root", 1, {{"e", e1, "", "root"}, {"e", e2, "", "reply"}}, {{k2, T::event, 1, 1, 0, 0}}},
      {"reply before root", 1, {{"e", e2, "", "reply"}, {"e", e1, "", "root"}}, {{k2, T::event, 1, 1, 0, 0}}},
      {"unmarked: the last", 1, {{"e", e1}, {"e", e2, "wss://r"}, {"e", e3}}, {{k3, T::event, 1, 1, 0, 0}}},
      {"an unknown marker is positional", 1, {{"e", e1, "", "root"}, {"e", e2, "", "other"}}, {{k1, T::event, 1, 1, 0, 0}}},
      {"only mentions: nothing", 1, {{"e", e1, "", "mention"}}, {}},
      {"a reply that quotes its parent counts once", 1, {{"e", e1, "", "reply"}, {"q", e1}},
       {{k1, T::event, 1, 1, 0, 0}}},
      {"a quote beside a reply", 1, {{"e", e1, "", "reply"}, {"q", e2}},
       {{k1, T::event, 1, 1, 0, 0}, {k2, T::event, 1, 0, 0, 0}}},
      {"repost: the first e", 6, {{"e", e2}, {"e", e1}}, {{k2, T::event, 1, 0, 0, 0}}},
      {"generic repost", 16, {{"e", e3}}, {{k3, T::event, 1, 0, 0, 0}}},
      {"reaction: the last e", 7, {{"e", e2}, {"e", e1}}, {{k1, T::event, 1, 0, 1, 0}}},
      {"comment: the first e", 1111, {{"e", e3}, {"e", e1}}, {{k3, T::event, 1, 1, 0, 0}}},
      {"an e that is no id", 6, {{"e", "nothex"}}, {}},
      {"no target tag", 7, {}, {}},
      {"profiles contribute nothing", 0, {{"q", e1}}, {}},
      {"contact lists contribute nothing", 3, {{"q", e1}}, {}},
      {"replaceable kinds contribute nothing", 10002, {{"q", e1}}, {}},
      {"addressable kinds contribute nothing", 30023, {{"q", e1}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes rec = make_record(a, c.kind, 100, c.tags);
    // No zap is passed, so each wanted amount is 0.
    expect_items(engagement_items(view_of(rec), std::nullopt), a.pk(), c.want);
  }
}

TEST(EngagementItems, ANegativeReactionReactsWithoutEngaging) {
  Author a;
  const Event e = make_event(a, 7, 100, {{"e", hex_of(1)}}, "-");
  // The sentiment class sits above the low 24 bits of the analysis word, hence the shift.
  const AnalysisWord negative = static_cast<AnalysisWord>(SentimentClass::Negative) << 24;
  const AnalysisWord positive = static_cast<AnalysisWord>(SentimentClass::Positive) << 24;
  // Both records encode the same event with the content "-", and just the analysis word differs.
  // The second one engages, so the outcome follows the stored word and not the text.
  expect_items(engagement_items(view_of(Record::encode(e, negative)), std::nullopt), a.pk(),
               {{key_from(1), TargetKind::event, 0, 0, 1, 0}});
  expect_items(engagement_items(view_of(Record::encode(e, positive)), std::nullopt), a.pk(),
               {{key_from(1), TargetKind::event, 1, 0, 1, 0}});
}

TEST(EngagementItems, AZapGoesToItsEventAndSharesAmongItsRecipients) {
  Author sender, wallet, r1, r2, r3;
  auto zap = [&](u128 amount) {
    Zap z;
    z.sender = sender.pk();
    z.amount = amount;
    z.event = key_from(9);
    z.recipients = {r1.pk(), r2.pk(), r3.pk()};
    // In ascending order like the wanted items below, whose keys are random for each run.
    std::sort(z.recipients.begin(), z.recipients.end());
    return z;
  };
  // Signed by the wallet, while the items name the sender given in the zap as their engager.
  const Bytes receipt = make_record(wallet, 9735, 100, {{"q", hex_of(1)}});
  // The event gets the whole 1000 and each of the three recipients 1000 / 3 = 333; the 1 left over
  // goes to nobody. A zap adds to the amount alone and doesn't count as engaged.
  std::vector<Want> want{{key_from(9), TargetKind::event, 0, 0, 0, 1000}};
  for (const Key32& r : zap(1000).recipients) want.push_back({r, TargetKind::profile, 0, 0, 0, 333});
  // Sorts from the second item on: the event stays first and the recipients follow by key.
  std::sort(want.begin() + 1, want.end(), [](const Want& a, const Want& b) { return a.target < b.target; });
  // A receipt's own "q" tags count nothing.
  expect_items(engagement_items(view_of(receipt), zap(1000)), sender.pk(), want);
  // 2 / 3 rounds down to 0, and a recipient whose share is 0 gets no item at all.
  expect_items(engagement_items(view_of(receipt), zap(2)), sender.pk(), {{key_from(9), TargetKind::event, 0, 0, 0, 2}});
}

// The digests come from outside the program, so a change in what goes into them shows here. Score
// and zap rows are found by these keys, and rows stored under a former digest would no longer be
// reached.
TEST(ScoreKeys, ProfileAndAddressKeysAreDigestsOfTheirPrefixes) {
  // SHA-256 as Python's hashlib gives it.
  EXPECT_EQ(to_hex(profile_score_key(key_from(0xA).data())),
            "3a9f3607370b725f5c918dc3405afe39a8bbcb59e3302c229c936693db04c8f1");
  EXPECT_EQ(to_hex(zap_target_key("1:ab:c")), "509cbeadac373b3a9c5f1c5e87f992708f0e5ab5a3d6d4e2eddf821d292cf2dc");
}

// ---- in a store ----

class EngagementStore : public ::testing::Test {
 protected:
  // Has to stand before rs, which is built from its path: members are initialised in the order of
  // their declaration.
  ScratchDir dir;
  RankingStore rs{dir.path()};
  Author alice, bob, carol;
  // A fixed second, so the created_at values and the ranks derived from them don't depend on when
  // the test runs.
  const uint32_t now = 1700000000;

  Bytes note(const Author& a, uint32_t at, TagList tags = {}) { return make_record(a, 1, at, std::move(tags)); }
  // The single "e" tag is marked as a reply, so the note counts as both engaged and replied for
  // its target.
  Bytes reply_to(const Author& a, const Bytes& target, uint32_t at) {
    return note(a, at, {{"e", to_hex(id_of(target)), "", "reply"}});
  }
};

TEST_F(EngagementStore, TwoRepliesByOneAuthorCountTheirWeightOnce) {
  const Bytes target = note(alice, now - 100);
  const uint64_t target_seq = rs.insert(target);
  const uint64_t r1 = rs.insert(reply_to(bob, target, now - 50));
  const uint64_t r2 = rs.insert(reply_to(bob, target, now - 40));
  // The engagement row counts events for one author and target, here 2, while the score adds the
  // author's weight of 1000 once for as long as that count is above zero.
  EXPECT_EQ(rs.engagement(bob.pk(), id_of(target))->replied, 2u);
  std::optional<ScoreRecord> s = rs.score(id_of(target));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->replied, 1000);
  EXPECT_EQ(s->engaged, 1000);
  EXPECT_EQ(s->seq, target_seq);
  EXPECT_TRUE(s->authored_by(alice.pk().data()));

  rs.remove(r1);
  // The count went from 2 to 1 and is not yet zero, so the author's weight stays in the score.
  EXPECT_EQ(rs.score(id_of(target))->replied, 1000);
  EXPECT_EQ(rs.engagement(bob.pk(), id_of(target))->replied, 1u);
  rs.remove(r2);
  EXPECT_EQ(rs.score(id_of(target))->replied, 0);
  EXPECT_EQ(rs.score(id_of(target))->engaged, 0);
  // At a count of zero the engagement row itself is gone. The score record stays with its sums at
  // 0, and with nothing to rank by the target has no ranked row, though it is still stored.
  EXPECT_FALSE(rs.engagement(bob.pk(), id_of(target)));
  EXPECT_TRUE(rs.dump(rs.store->tables.ranked).empty());
}

TEST_F(EngagementStore, RepliesToOnesOwnEventWeighNothingButAreKept) {
  const Bytes target = note(alice, now - 100);
  rs.insert(target);
  rs.insert(reply_to(alice, target, now - 50));
  EXPECT_EQ(rs.score(id_of(target))->replied, 0);
  // The count is kept although it weighs nothing, so removing the reply later finds the row it
  // belongs to.
  EXPECT_EQ(rs.engagement(alice.pk(), id_of(target))->replied, 1u);
}

TEST_F(EngagementStore, EngagementBeforeItsTargetWaitsForIt) {
  const Bytes target = note(alice, now - 100);
  // The target isn't stored yet, so the score record made here knows neither its author nor its
  // seq.
  rs.insert(reply_to(bob, target, now - 50));
  rs.insert(reply_to(alice, target, now - 40));  // the author's own, weighted like anyone's for now
  std::optional<ScoreRecord> early = rs.score(id_of(target));
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_author());
  EXPECT_EQ(early->seq, 0u);
  // Bob's 1000 and alice's 1000. Her reply can't be told from anyone else's while the author of
  // the target is unknown.
  EXPECT_EQ(early->replied, 2000);
  // A ranked row points to a seq, and there is none to point to yet.
  EXPECT_TRUE(rs.dump(rs.store->tables.ranked).empty());

  // The target's arrival fills in author, seq, time and kind, takes alice's own weight back out,
  // 2000 - 1000, and ranks the event for the first time.
  const uint64_t seq = rs.insert(target);
  std::optional<ScoreRecord> s = rs.score(id_of(target));
  EXPECT_EQ(s->seq, seq);
  EXPECT_TRUE(s->authored_by(alice.pk().data()));
  EXPECT_EQ(s->created_at, now - 100);
  EXPECT_EQ(s->kind, 1);
  EXPECT_EQ(s->replied, 1000);  // alice's own reply is taken out
  // One ranked row for each rank the score yields, no more and no less; the next check rules out
  // that both sides are merely zero.
  EXPECT_EQ(rs.dump(rs.store->tables.ranked).size(), s->ranks(rs.store->settings().hot_half_life).size());
  EXPECT_FALSE(rs.dump(rs.store->tables.ranked).empty());
}

TEST_F(EngagementStore, AnOlderVersionIsScoredWithoutASeq) {
  const Bytes old_version = make_record(alice, 30023, now - 100, {{"d", "post"}});
  rs.insert(old_version);
  // The same "d" value makes this the current version of the address, and the one before it an
  // older version.
  rs.insert(make_record(alice, 30023, now - 90, {{"d", "post"}}));
  rs.insert(make_record(bob, 7, now - 80, {{"e", to_hex(id_of(old_version))}}));
  std::optional<ScoreRecord> s = rs.score(id_of(old_version));
  ASSERT_TRUE(s);
  // The old version's record still tells its author, so the reaction is weighed as usual, but
  // without a seq it doesn't appear among the ranked.
  EXPECT_EQ(s->seq, 0u);
  EXPECT_TRUE(s->has_author());
  EXPECT_EQ(s->engaged, 1000);
  EXPECT_TRUE(rs.dump(rs.store->tables.ranked).empty());
}

TEST_F(EngagementStore, RemovingATargetUnranksItAndKeepsItsSums) {
  const Bytes target = note(alice, now - 100);
  const uint64_t seq = rs.insert(target);
  rs.insert(make_record(bob, 6, now - 50, {{"e", to_hex(id_of(target))}}));
  EXPECT_FALSE(rs.dump(rs.store->tables.ranked).empty());
  rs.remove(seq);
  // Only the link to the stored event is cut: bob's repost is still there, and so is its 1000.
  // Were the target to be stored again, its sums would not have to be gathered anew.
  EXPECT_EQ(rs.score(id_of(target))->seq, 0u);
  EXPECT_EQ(rs.score(id_of(target))->engaged, 1000);
  EXPECT_TRUE(rs.dump(rs.store->tables.ranked).empty());
}

TEST_F(EngagementStore, ANewProfileVersionTakesOverItsZapsRecord) {
  Author wallet;
  rs.insert(make_record(alice, 0, now - 100));
  // The request names a profile and no event, so the whole amount goes to alice's profile.
  const Event request = make_event(bob, 9734, now - 60, {{"p", alice.hex()}});
  rs.insert(make_record(wallet, 9735, now - 50, {{"description", request.to_json()}, {"bolt11", "lnbc10n1x"}}));
  // The key is made from the pubkey and not from an event id, so all versions of the profile share
  // one score record.
  const Key32 key = profile_score_key(alice.pk().data());
  std::optional<ScoreRecord> before = rs.score(key);
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->is_profile());
  // 10n in the invoice is 10 billionths of a bitcoin, or 1000 millisatoshi. That amount times
  // bob's weight of 1000 is the 1e6 ranked below.
  EXPECT_TRUE(before->zapped == 1000 * 1000);
  const uint64_t seq = rs.insert(make_record(alice, 0, now - 10));
  std::optional<ScoreRecord> after = rs.score(key);
  EXPECT_EQ(after->seq, seq);
  EXPECT_EQ(after->created_at, now - 10);
  EXPECT_TRUE(after->zapped == before->zapped);
  // Exactly one row, with the new seq: the row of the former version was taken out and not left
  // beside it.
  EXPECT_EQ(rs.dump(rs.store->tables.ranked),
            (TableRows{{rank_entry_key(RankKind::profile_zaps, 0), rank_entry_value(f64_sort_key(1e6), seq)}}));
}

// A profile's score key is public: an "e" tag can name it as if it were an
// event, before the profile has any zaps. The profile's zaps are still
// ranked as a profile's, and its owner's own reference to the key weighs
// nothing once the key is known to be hers.
TEST_F(EngagementStore, AnETagNamingAProfilesScoreKeyLeavesItAProfile) {
  Author wallet;
  const uint64_t profile_seq = rs.insert(make_record(alice, 0, now - 200));
  const Key32 key = profile_score_key(alice.pk().data());
  // To the code this is a reaction to an unknown event, as the digest used as a key has the same
  // form as an event id.
  rs.insert(make_record(bob, 7, now - 100, {{"e", to_hex(key.data(), 32)}}));
  rs.insert(make_record(alice, 7, now - 90, {{"e", to_hex(key.data(), 32)}}));
  const Event request = make_event(carol, 9734, now - 60, {{"p", alice.hex()}});
  rs.insert(make_record(wallet, 9735, now - 50, {{"description", request.to_json()}, {"bolt11", "lnbc10n1x"}}));

  std::optional<ScoreRecord> s = rs.score(key);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->is_profile());
  EXPECT_TRUE(s->authored_by(alice.pk().data()));
  EXPECT_EQ(s->seq, profile_seq);
  // Alice's reaction was stored before the zap made the key known as her profile's, and her weight
  // is taken out again as for any reference to one's own.
  EXPECT_EQ(s->engaged, 1000);  // bob's alone
  EXPECT_TRUE(s->zapped == 1000 * 1000);
  // The 1000 engaged yields no rank of its own: a profile's score is ranked by its zaps alone.
  EXPECT_EQ(rs.dump(rs.store->tables.ranked),
            (TableRows{{rank_entry_key(RankKind::profile_zaps, 0), rank_entry_value(f64_sort_key(1e6), profile_seq)}}));

  // A new version of the profile ranks where the old one did.
  const uint64_t next = rs.insert(make_record(alice, 0, now - 10));
  // The comparison is with the whole table, so a row left over from the former seq would fail it.
  EXPECT_EQ(rs.dump(rs.store->tables.ranked),
            (TableRows{{rank_entry_key(RankKind::profile_zaps, 0), rank_entry_value(f64_sort_key(1e6), next)}}));
}

// A zap whose event is its recipient's score key counts once there.
TEST_F(EngagementStore, AZapNamingItsRecipientsScoreKeyAsItsEventCountsOnce) {
  Author wallet;
  const Key32 key = profile_score_key(alice.pk().data());
  // The "p" tag leads to the same key as the "e" tag. Counted for both, the zap of 1000 would show
  // up as 2000.
  const Event request = make_event(bob, 9734, now - 60, {{"p", alice.hex()}, {"e", to_hex(key.data(), 32)}});
  const uint64_t seq =
      rs.insert(make_record(wallet, 9735, now - 50, {{"description", request.to_json()}, {"bolt11", "lnbc10n1x"}}));
  EXPECT_TRUE(rs.engagement(bob.pk(), key)->zapped == 1000);
  EXPECT_TRUE(rs.score(key)->zapped == 1000 * 1000);
  EXPECT_TRUE(rs.score(key)->is_profile());
  // Removing must take out just what storing put in: once too often would drive the sums below
  // zero, and too little would leave the engagement row.
  rs.remove(seq);
  EXPECT_FALSE(rs.engagement(bob.pk(), key));
  EXPECT_TRUE(rs.score(key)->zapped == 0);
}

// Before any zap, a new profile version does not rank the key as an event.
TEST_F(EngagementStore, AProfileVersionDoesNotRankAKeyOnlyETagsNamed) {
  const Key32 key = profile_score_key(alice.pk().data());
  // Creates a score record under the profile's key that isn't marked as a profile, as no zap has
  // reached it yet.
  rs.insert(make_record(bob, 7, now - 100, {{"e", to_hex(key.data(), 32)}}));
  rs.insert(make_record(alice, 0, now - 10));
  EXPECT_TRUE(rs.dump(rs.store->tables.ranked).empty());
}

TEST_F(EngagementStore, AZapRequestInFiveReceiptsCountsOnce) {
  Author wallet;
  const Bytes target = note(alice, now - 100);
  rs.insert(target);
  const Event request = make_event(bob, 9734, now - 60, {{"p", alice.hex()}, {"e", to_hex(id_of(target))}});
  std::vector<uint64_t> seqs;
  // Anyone may wrap the published request, with any amount.
  const char* invoices[] = {"lnbc10n1a", "lnbc1m1b", "lnbc2m1c", "lnbc3m1d", "lnbc4m1e"};
  for (const char* invoice : invoices)
    seqs.push_back(rs.insert(make_record(wallet, 9735, now - 50, {{"description", request.to_json()}, {"bolt11", invoice}})));
  // The receipt stored first decides: 10n is 1000, and the far larger amounts of the other four
  // add nothing.
  EXPECT_TRUE(rs.score(id_of(target))->zapped == 1000 * 1000);
  EXPECT_TRUE(rs.engagement(bob.pk(), id_of(target))->zapped == 1000);
  EXPECT_EQ(rs.zaps(id_of(target))->count, 1u);
  EXPECT_TRUE(rs.zaps(id_of(target))->amount == 1000);
  // The table holds one row for a request, from its id to the seq of the receipt that counted. It
  // is what tells a counting receipt from the others on storing and on removing.
  EXPECT_EQ(rs.dump(rs.store->tables.zap_requests),
            (TableRows{{std::string(bytes_of(*parse_hex32(request.id))), u64be(seqs[0])}}));

  // A receipt that didn't count takes nothing out.
  rs.remove(seqs[3]);
  EXPECT_EQ(rs.zaps(id_of(target))->count, 1u);
  EXPECT_TRUE(rs.score(id_of(target))->zapped == 1000 * 1000);
  // The counting one takes its zap with it.
  rs.remove(seqs[0]);
  // Three of the other receipts are still stored, but none of them steps into the place of the one
  // removed.
  EXPECT_FALSE(rs.zaps(id_of(target)));
  EXPECT_TRUE(rs.score(id_of(target))->zapped == 0);
  // Alice was also paid as the recipient named in the "p" tag, so her profile's score has to go
  // back to zero too.
  EXPECT_TRUE(rs.score(profile_score_key(alice.pk().data()))->zapped == 0);
  EXPECT_FALSE(rs.engagement(bob.pk(), id_of(target)));
  EXPECT_TRUE(rs.dump(rs.store->tables.zap_requests).empty());
}

TEST_F(EngagementStore, AZapRequestCheckedBeforeQueueingIsNotCheckedAgain) {
  Author wallet;
  const Event good = make_event(bob, 9734, now - 60, {{"p", alice.hex()}, {"e", hex_of(7)}});
  Event forged = make_event(carol, 9734, now - 60, {{"p", alice.hex()}, {"e", hex_of(8)}});
  // Replaces the first hex digit by one that is certain to differ, so the signature stays well
  // formed but no longer fits the event.
  forged.sig[0] = forged.sig[0] == 'a' ? 'b' : 'a';
  auto receipt = [&](const Event& request) {
    return make_record(wallet, 9735, now - 50, {{"description", request.to_json()}, {"bolt11", "lnbc10n1x"}});
  };
  const Bytes good_receipt = receipt(good), forged_receipt = receipt(forged);
  RankingData ranking;
  EXPECT_EQ(ranking.prepare(view_of(good_receipt)).zap_request_valid, true);
  EXPECT_EQ(ranking.prepare(view_of(forged_receipt)).zap_request_valid, false);
  // An event that is no receipt gives no verdict at all, which is something other than false.
  EXPECT_EQ(ranking.prepare(view_of(note(bob, now))).zap_request_valid, std::nullopt);

  // The writer takes the sender's word either way: here the opposite of the
  // truth, to show that it checks nothing itself.
  auto insert = [&](const Bytes& rec, bool valid) {
    WriteTxn w = must(rs.store->begin_write());
    std::vector<uint64_t> removed;
    // Sets the verdict alone, without the parsed zap.
    const DerivedPrep prep{valid};
    EXPECT_EQ(rs.store->insert(w, rec, nullptr, now, removed, nullptr, &prep).code, InsertOutcome::stored);
    must(w.commit());
  };
  // The valid request is passed as invalid and leaves no zap, and the forged one is passed as
  // valid and counts: the verdict handed in decides, so whoever prepares a write must have done
  // the check.
  insert(good_receipt, false);
  insert(forged_receipt, true);
  EXPECT_FALSE(rs.zaps(key_from(7)));
  ASSERT_TRUE(rs.zaps(key_from(8)));
  EXPECT_EQ(rs.zaps(key_from(8))->count, 1u);
}

TEST_F(EngagementStore, AReceiptParsedBeforeQueueingCountsAsOneTheWriterParsesItself) {
  Author wallet;
  // The receipts differ in sender, event and address, so each leaves rows of its own and the two
  // can be compared after both are stored.
  auto receipt = [&](const Author& sender, int target, const std::string& d) {
    const Event request = make_event(sender, 9734, now - 60,
                                     {{"p", alice.hex()}, {"e", hex_of(target)}, {"a", "30023:" + alice.hex() + ":" + d}});
    return make_record(wallet, 9735, now - 50, {{"description", request.to_json()}, {"bolt11", "lnbc25n1x"}});
  };
  const Bytes ahead = receipt(bob, 7, "post"), here = receipt(carol, 8, "page");
  const DerivedPrep prep = RankingData().prepare(view_of(ahead));
  ASSERT_TRUE(prep.parsed) << "the sending thread's parse travels with the write";
  {
    WriteTxn w = must(rs.store->begin_write());
    std::vector<uint64_t> removed;
    // prep is passed by pointer and so has to live until the insert returns.
    EXPECT_EQ(rs.store->insert(w, ahead, nullptr, now, removed, nullptr, &prep).code, InsertOutcome::stored);
    must(w.commit());
  }
  // Stored without a prep, so the writer parses this one itself.
  rs.insert(here);
  for (const auto& [event, address, sender] : {std::tuple{7, "post", &bob}, std::tuple{8, "page", &carol}}) {
    SCOPED_TRACE(address);
    for (const Key32& k : {key_from(event), zap_target_key("30023:" + alice.hex() + ":" + address)}) {
      ASSERT_TRUE(rs.zaps(k));
      EXPECT_EQ(rs.zaps(k)->count, 1u);
      // 25n in the invoice is 2500 millisatoshi. The event and the address each get the full
      // amount; it is not split between them.
      EXPECT_TRUE(rs.zaps(k)->amount == 2500);
    }
    ASSERT_TRUE(rs.engagement(sender->pk(), key_from(event)));
    EXPECT_TRUE(rs.engagement(sender->pk(), key_from(event))->zapped == 2500);
  }
  // Both receipts pay alice, so her profile adds up two senders of weight 1000 with 2500 each,
  // which makes 5000000.
  EXPECT_TRUE(rs.score(profile_score_key(alice.pk().data()))->zapped == 2 * 2500 * 1000);
}

TEST_F(EngagementStore, ZapTotalsCountEventAndAddress) {
  Author wallet;
  const std::string address = "30023:" + alice.hex() + ":post";
  const Event request = make_event(bob, 9734, now - 60, {{"p", alice.hex()}, {"e", hex_of(7)}, {"a", address}});
  const uint64_t seq =
      rs.insert(make_record(wallet, 9735, now - 50, {{"description", request.to_json()}, {"bolt11", "lnbc25n1x"}}));
  // The request names both an event and an address, and the same zap is entered under either key,
  // so a total can be looked up by whichever is known.
  for (const Key32& k : {key_from(7), zap_target_key(address)}) {
    ASSERT_TRUE(rs.zaps(k));
    EXPECT_EQ(rs.zaps(k)->count, 1u);
    EXPECT_TRUE(rs.zaps(k)->amount == 2500);
  }
  rs.remove(seq);
  // A total whose count falls to zero is deleted and not kept as a row of zeros.
  EXPECT_TRUE(rs.dump(rs.store->tables.zaps).empty());
}

// The address's key is public too: a zap naming it as its event counts once.
TEST_F(EngagementStore, AZapWhoseEventIsItsAddressKeyCountsOnce) {
  Author wallet;
  const std::string address = "30023:" + alice.hex() + ":post";
  const Key32 key = zap_target_key(address);
  // The "e" and the "a" tag come down to the same key here. Taken one by one they would give a
  // count of 2 and an amount of 5000.
  const Event request = make_event(bob, 9734, now - 60, {{"p", alice.hex()}, {"e", to_hex(key.data(), 32)}, {"a", address}});
  const uint64_t seq =
      rs.insert(make_record(wallet, 9735, now - 50, {{"description", request.to_json()}, {"bolt11", "lnbc25n1x"}}));
  ASSERT_TRUE(rs.zaps(key));
  EXPECT_EQ(rs.zaps(key)->count, 1u);
  EXPECT_TRUE(rs.zaps(key)->amount == 2500);
  rs.remove(seq);
  // The removal, too, has to treat the two as one key, or it would take the zap out twice.
  EXPECT_TRUE(rs.dump(rs.store->tables.zaps).empty());
}

TEST(EngagementWithWebOfTrust, AnAuthorWithoutAnAppliedWeightLiftsNothing) {
  ScratchDir dir;
  Author seed, other;
  // With web of trust parameters an author's weight has to be applied before it counts, unlike in
  // the tests above, where any author weighs 1000.
  RankingStore rs(dir.path(), WotParams::from_settings({seed.pk()}, 0.85, 1, 0.01, 10000));
  const Bytes target = make_record(seed, 1, 100);
  rs.insert(target);
  // By another author than the target's, so a weight of zero can't come from the rule on one's own
  // events.
  rs.insert(make_record(other, 7, 200, {{"e", to_hex(id_of(target))}}));
  EXPECT_EQ(rs.score(id_of(target))->engaged, 0);
  // The reaction is counted all the same: the row tells what the author did, and the score what it
  // weighs.
  EXPECT_EQ(rs.engagement(other.pk(), id_of(target))->engaged, 1u);
}

}  // namespace
}  // namespace kavro
