// One round's computation on small stores: the hashtags and their order, the
// notes with their scores and references, the label events' exact tags with
// signatures checked by libsecp256k1, and the token's looks.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/endian.h"
#include "base/text.h"
#include "key/key.h"
#include "query/query.h"
#include "query/ranked.h"
#include "rank/rank_kind.h"
#include "store/store.h"
#include "support/events.h"
#include "support/library_verify.h"
#include "support/rank_fixture.h"
#include "support/scratch_dir.h"
#include "support/store_access.h"
#include "support/test_store.h"
#include "trends/find.h"
#include "wot/wot.h"

namespace kavro {
namespace {

// Rounds in these tests run at this fixed second, so windows and expirations can be written as
// exact offsets from it: an expiration of 691200 s gives the tag 1700691200.
constexpr uint32_t kNow = 1'700'000'000;

// The id is recomputed from the event's present fields, so a tag or content changed after signing
// shows as a mismatch. The signature is then checked by the library rather than by the code that
// made it. A failure prints the event.
void expect_signed_by(const Event& e, const Keypair& key) {
  EXPECT_EQ(e.pubkey, to_hex(key.pubkey()));
  EXPECT_EQ(e.id, to_hex(e.compute_id()));
  EXPECT_TRUE(test::library_verifies(e, key.pubkey())) << e.to_json();
}

// Packs the tags into a record first, because next_hashtag walks a record's tag block and not a
// TagList. The record stays in a local for the length of the walk, which reads its bytes.
std::vector<std::string> hashtags_of(const TagList& tags) {
  const Bytes record = quick_record(std::string(64, 'a'), 1, 1, tags);
  RecordTags walk(view_of(record).tags_block);
  std::vector<std::string> out;
  while (std::optional<std::string> h = next_hashtag(walk)) out.push_back(*h);
  return out;
}

TEST(NextHashtag, TakesTTagsLowerCasedOfOneTo255Bytes) {
  // The two sides of the length limit: 255 bytes is the longest value taken, 256 the first one
  // dropped.
  const std::string b255(255, 'b'), b256(256, 'b');
  // The walk lowers the case but does not remove repeats, so three spellings give three equal
  // entries. Counting a hashtag once per note is left to find_trends.
  EXPECT_EQ(hashtags_of({{"t", "Nostr"}, {"t", "nostr"}, {"t", "NOSTR"}}),
            (std::vector<std::string>{"nostr", "nostr", "nostr"}));
  // One tag of the seven passes. The others fail on an empty value, a value one byte too long, no
  // value, or a name that isn't exactly a lower-case "t".
  EXPECT_EQ(hashtags_of({{"t", ""}, {"t", b256}, {"t", b255}, {"t"}, {"T", "x"}, {"e", "y"}, {"tt", "z"}}),
            std::vector<std::string>{b255});
  // Each code point's full lower case: İ becomes i and a combining dot, and
  // every capital sigma the same small sigma, as the relay's search does.
  EXPECT_EQ(hashtags_of({{"t", "ÉTÉ"}, {"t", "İstanbul"}, {"t", "ΣΑΣ"}}),
            (std::vector<std::string>{"été", "i\xcc\x87stanbul", "σασ"}));
  // A value stored compacted is rendered as its text.
  EXPECT_EQ(hashtags_of({{"t", std::string(64, 'a')}}), std::vector<std::string>{std::string(64, 'a')});
}

class Trends : public ::testing::Test {
 protected:
  // Declared before the store: members are destroyed in reverse order, so the directory is still
  // there while the fixture lets go of the store.
  ScratchDir dir;
  std::shared_ptr<Store> store = open_test_store(dir.path());
  Keypair key = Keypair::generate();
  std::vector<StoredMatch> hits;  // what the ranked search gives, best first
  // Counts the calls so that a test can tell a round that ended before its search from one whose
  // search found nothing.
  uint64_t ranked_calls = 0;
  Filter ranked_filter;
  uint32_t ranked_now = 0;

  // Stands in for the relay's ranked search. It captures the fixture, so hits added after this
  // call are still returned, and it keeps the filter and clock it was given for the test to look
  // at. The filter is cloned because the reference lasts no longer than the call. A round has to
  // ask for exactly 40 hits.
  RankedRun ranked() {
    return [this](const Store&, Txn&, const Filter& f, uint64_t limit, uint32_t now, const CancelToken&)
               -> Result<std::vector<StoredMatch>> {
      ++ranked_calls;
      ranked_filter = f.clone();
      ranked_now = now;
      EXPECT_EQ(limit, 40u);
      return hits;
    };
  }
  std::vector<uint64_t> put(std::vector<Bytes> records) { return store_records(*store, records, kNow); }
  Result<std::vector<Event>> find(uint32_t expiration = 691200, const CancelToken& stop = CancelToken()) {
    return find_trends(*store, "wss://relay.example/", key, expiration, kNow, ranked(), stop);
  }
  // Writes a score record under the note's 32-byte id: the thousandths in the first 8 bytes,
  // little-endian, and zeros up to `size`. A negative score goes through its two's complement
  // bits. Another `size` than 87 makes a record of the wrong length, and the check for 8 keeps the
  // number from being written past a shorter one.
  void set_score(const Bytes& record, int64_t thousandths, size_t size = 87) {
    std::string value(size, '\0');
    if (size >= 8) store_le(value.data(), static_cast<uint64_t>(thousandths), 8);
    Txn w = must(store->envs->begin_write());
    must(w.put(store->tables.scores, std::string_view(reinterpret_cast<const char*>(view_of(record).id()), 32), value));
    must(Txn::commit(std::move(w)));
  }
  // The stored record as a ranked hit.
  StoredMatch hit(uint64_t seq) {
    hit_txn_ = must(store->begin_read());
    return {seq, *must(store->live_record(*hit_txn_, seq))};
  }
  std::optional<Txn> hit_txn_;
};

TEST_F(Trends, HashtagsOfTheLastDayAreCountedOncePerNoteAndWeighedOncePerAuthor) {
  // The day includes both its ends: the notes at kNow - 86400 and at kNow count, those one second
  // further out on either side don't. A note with a "proxy" tag is left out as well, though its
  // kind and time fit.
  Author a, b, c, proxied;
  put({
      make_record(a, 1, kNow - 10, {{"t", "Nostr"}, {"t", "nostr"}, {"t", "NOSTR"}}),
      make_record(a, 1, kNow - 20, {{"t", "nostr"}, {"t", "bitcoin"}}),
      make_record(b, 1, kNow - 86400, {{"t", "bitcoin"}}),
      make_record(c, 1, kNow, {{"t", "nostr"}}),
      // Outside the day, or no note: not counted.
      make_record(b, 1, kNow - 86401, {{"t", "nostr"}, {"t", "late"}}),
      make_record(b, 1, kNow + 1, {{"t", "early"}}),
      make_record(b, 7, kNow - 5, {{"t", "reaction"}}),
      make_record(proxied, 1, kNow - 5, {{"t", "proxied"}, {"proxy", "https://x.example/1", "web"}}),
  });
  std::vector<Event> events = must(find());
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  expect_signed_by(e, key);
  EXPECT_EQ(e.kind, 1985);
  EXPECT_EQ(e.created_at, kNow);
  EXPECT_EQ(e.content, "");
  // Without a web of trust every author weighs 1: nostr has a and c
  // (3 notes), bitcoin a and b (2 notes).
  EXPECT_EQ(e.tags, (TagList{{"L", "pub.kavro.trends"},
                             {"l", "#t", "pub.kavro.trends"},
                             {"t", "nostr", "", "2", "3"},
                             {"t", "bitcoin", "", "2", "2"},
                             {"expiration", std::to_string(kNow + 691200)}}));
  // The ranked search asked for the week before now.
  EXPECT_EQ(ranked_calls, 1u);
  ASSERT_TRUE(ranked_filter.search);
  EXPECT_EQ(ranked_filter.search->sort, Sort::Hot);
  EXPECT_TRUE(ranked_filter.search->distinct_author);
  EXPECT_EQ(ranked_now, kNow);
  const std::optional<Filter> week = ranked_filter_since(*store, ranked_filter, ranked_now);
  ASSERT_TRUE(week);
  EXPECT_EQ(week->since, kNow - 604800);

  // With a web of trust: c weighs nothing, a is the seed.
  StoreTestAccess::settings(*store).wot = WotParams::from_settings({a.pk()}, 0.85, 1000, 0.01, 10000);
  events = must(find(0));
  ASSERT_EQ(events.size(), 1u);
  // The notes of authors who weigh 0 drop out of both numbers. For nostr a's two notes remain,
  // giving weight 1 and 2 notes; for bitcoin a's single note remains, giving 1 and 1.
  EXPECT_EQ(events[0].tags, (TagList{{"L", "pub.kavro.trends"},
                                     {"l", "#t", "pub.kavro.trends"},
                                     {"t", "nostr", "", "1", "2"},
                                     {"t", "bitcoin", "", "1", "1"}}));
}

TEST_F(Trends, TiesGoByTextAndOnlyTwentyHashtagsAreKept) {
  Author a;
  TagList tags;
  // Builds 25 hashtags, "aaa" to "yyy", in one note. With nostr and bitcoin there are 27
  // candidates for 20 places.
  for (char ch = 'a'; ch < 'a' + 25; ++ch) tags.push_back({"t", std::string(3, ch)});
  // The two notes name nostr and bitcoin in opposite orders, so neither the tags' order nor the
  // notes' order can settle the tie.
  put({make_record(a, 1, kNow - 1, tags), make_record(a, 1, kNow - 2, {{"t", "nostr"}, {"t", "bitcoin"}}),
       make_record(a, 1, kNow - 3, {{"t", "bitcoin"}, {"t", "nostr"}})});
  const std::vector<Event> events = must(find());
  ASSERT_EQ(events.size(), 1u);
  const TagList& got = events[0].tags;
  ASSERT_EQ(got.size(), 2u + 20u + 1u);
  // Equal totals; two notes first, then the text: bitcoin before nostr.
  EXPECT_EQ(got[2], (std::vector<std::string>{"t", "bitcoin", "", "1", "2"}));
  EXPECT_EQ(got[3], (std::vector<std::string>{"t", "nostr", "", "1", "2"}));
  EXPECT_EQ(got[4], (std::vector<std::string>{"t", "aaa", "", "1", "1"}));
  // The last place: bitcoin and nostr take two of the twenty, which leaves 18 for the single-note
  // tags, "aaa" to "rrr". Index 21 is the two head tags plus 19.
  EXPECT_EQ(got[21], (std::vector<std::string>{"t", "rrr", "", "1", "1"}));
}

TEST_F(Trends, NotesWithAPositiveScoreAreLabeledWithTheirRoundedScoreAndReferences) {
  Author a, b;
  const std::vector<Bytes> notes = {make_record(a, 1, kNow - 50, {}, "point three"),
                                    make_record(b, 1, kNow - 60, {}, "two and a half"),
                                    make_record(a, 1, kNow - 70, {}, "zero"),
                                    make_record(b, 1, kNow - 80, {}, "negative"),
                                    make_record(a, 1, kNow - 90, {}, "short record"),
                                    make_record(b, 1, kNow - 100, {}, "no record")};
  const std::vector<uint64_t> seqs = put(notes);
  // A score of 0.3 is shown as 1 rather than 0, and 2.5 as 3. Zero and negative scores keep a note
  // out of the label, as does having no score record.
  set_score(notes[0], 300);
  set_score(notes[1], 2500);
  set_score(notes[2], 0);
  set_score(notes[3], -4000);
  // One byte short of a full record. The score in it is the highest here, so the note would show
  // up at once if the length weren't checked.
  set_score(notes[4], 9000, 86);
  const std::string id1 = to_hex(view_of(notes[1]).id(), 32);
  // Six of these count: kinds 1, 6, 7, 16 and 1111 by their "e" tag, and kind 1 by its "q" tag.
  // They share one author, so references are counted by event and not by author.
  put({make_record(a, 1, kNow - 5, {{"e", id1}}), make_record(a, 6, kNow - 5, {{"e", id1}}),
       make_record(a, 7, kNow - 5, {{"e", id1}}), make_record(a, 16, kNow - 5, {{"e", id1}}),
       make_record(a, 1111, kNow - 5, {{"e", id1}}), make_record(a, 1, kNow - 6, {{"q", id1}}),
       // Not counted: other kinds, or "q" from another kind.
       make_record(a, 3, kNow - 5, {{"e", id1}}), make_record(a, 7, kNow - 6, {{"q", id1}})});
  for (uint64_t seq : seqs) hits.push_back(hit(seq));
  const std::vector<Event> events = must(find(0));
  ASSERT_EQ(events.size(), 1u);
  expect_signed_by(events[0], key);
  // The notes keep the order of the ranked hits: the one scored 0.3 stays ahead of the one scored
  // 2.5. After the relay's address come the rounded score and the number of references.
  EXPECT_EQ(events[0].tags, (TagList{{"L", "pub.kavro.trends"},
                                     {"l", "#e", "pub.kavro.trends"},
                                     {"e", to_hex(view_of(notes[0]).id(), 32), "wss://relay.example/", "1", "0"},
                                     {"e", id1, "wss://relay.example/", "3", "6"}}));
}

TEST_F(Trends, TheHashtagLabelComesFirstAndNothingGivesNoEvent) {
  // With no hashtags and no hits the result is an empty list, not labels without entries.
  EXPECT_TRUE(must(find()).empty());
  Author a;
  const std::vector<Bytes> notes = {make_record(a, 1, kNow - 50, {{"t", "x"}})};
  const std::vector<uint64_t> seqs = put(notes);
  set_score(notes[0], 1000);
  hits.push_back(hit(seqs[0]));
  const std::vector<Event> events = must(find());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].tags[1], (std::vector<std::string>{"l", "#t", "pub.kavro.trends"}));
  EXPECT_EQ(events[1].tags[1], (std::vector<std::string>{"l", "#e", "pub.kavro.trends"}));
}

// kNow lies years before the wall clock: the relay's ranked search must take
// the week before the round's own clock, not the week before today.
TEST_F(Trends, ARoundAtItsOwnClockRanksTheNotesOfTheWeekBeforeIt) {
  Author a, b;
  // The second note is 8 days old, one day past the edge of the 7-day week, so the real search has
  // to leave it out.
  const std::vector<Bytes> notes = {make_record(a, 1, kNow - 3600, {}, "this week"),
                                    make_record(b, 1, kNow - 8 * 86400, {}, "the week before")};
  const std::vector<uint64_t> seqs = put(notes);
  std::vector<std::pair<std::array<uint8_t, 32>, std::string>> scores;
  std::vector<RankedRow> rows;
  for (size_t i = 0; i < notes.size(); ++i) {
    const RecordView v = view_of(notes[i]);
    std::array<uint8_t, 32> id;
    std::copy_n(v.id(), id.size(), id.begin());
    // The older note engaged far more, so that it would outrank the other were it looked at.
    const int64_t engaged = i == 0 ? 2000 : 900000;
    // The same engagement goes into the score record, which the label's number is read from, and
    // into the ranked row, which sets the order. For the first note 2000 thousandths become the
    // "2" in the label.
    scores.emplace_back(id, score_record(engaged));
    rows.push_back({1, 1, score_key(hot_score(v.created_at(), 86400, static_cast<double>(engaged))), seqs[i]});
  }
  put_scores(*store, scores);
  put_ranked(*store, rows);
  const std::vector<Event> events =
      must(find_trends(*store, "wss://relay.example/", key, 0, kNow, &run_ranked_filter, CancelToken()));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].tags, (TagList{{"L", "pub.kavro.trends"},
                                     {"l", "#e", "pub.kavro.trends"},
                                     {"e", to_hex(view_of(notes[0]).id(), 32), "wss://relay.example/", "2", "0"}}));
}

// The token is cancelled before the round starts. The round has to end with the Cancelled error,
// which callers can tell from a failure, and the count of 0 shows that it never got to the ranked
// search.
TEST_F(Trends, AStoppedRoundEndsCancelledBeforeItsSearch) {
  put({make_record(Author(), 1, kNow - 50, {{"t", "x"}})});
  CancelToken stop;
  stop.cancel();
  auto got = find(691200, stop);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Cancelled::is(got.error()));
  EXPECT_EQ(ranked_calls, 0u);
}

TEST(LabelEvent, ExpirationIsSaturatedOrLeftOut) {
  const Keypair key = Keypair::generate();
  // The entry's weight of 3.5 isn't written to the tag; the 2 and the 3 after it are.
  const TrendLabel label{"#t", "t", "", {{"nostr", 3.5, 2, 3}}};
  const TagList head = {{"L", "pub.kavro.trends"}, {"l", "#t", "pub.kavro.trends"}, {"t", "nostr", "", "2", "3"}};
  // 4294967000 + 1000 is 4294968000, more than 32 bits hold. Wrapped round it would be 704, an
  // event long expired, so the sum stops at 4294967295.
  std::optional<Event> e = label_event(label, 4294967000u, 1000, key);
  ASSERT_TRUE(e);
  TagList want = head;
  want.push_back({"expiration", "4294967295"});
  EXPECT_EQ(e->tags, want);
  expect_signed_by(*e, key);
  // One changed hex digit has to make the library's check fail; otherwise its successes in these
  // tests would prove nothing.
  Event tampered = *e;
  tampered.sig[5] = tampered.sig[5] == '0' ? '1' : '0';
  EXPECT_FALSE(test::library_verifies(tampered, key.pubkey()));
  e = label_event(label, 4294967000u, 0, key);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->tags, head);
  // A label without entries gives no event, even with a valid key and expiration.
  EXPECT_FALSE(label_event(TrendLabel{"#e", "e", "wss://x/", {}}, 1, 1, key));
}

}  // namespace
}  // namespace kavro
