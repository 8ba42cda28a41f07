// What a queued deletion covers: each kind of target against stored records,
// and the matcher that hides what any spec covers below its watermark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "deletion/pending/pending_deletion.h"
#include "record/record.h"
#include "support/events.h"

namespace kavro {
namespace {

// Builds one set of records by three authors, dated on both sides of a cutoff, and checks deletion
// coverage against them at two levels. The table test runs one target at a time through
// PendingSpec::matches, first with the record's sequence number below the watermark and then equal
// to it. The matcher test combines two specs with different watermarks and probes hides around
// each one. Table rows and record views refer to strings held by the fixture, so it has to outlive
// them.
struct Fixture {
  Author a, b, c;
  std::string a_note, a_deletion, a_vanish, b_note, wrap_to_a, wrap_to_b, a_late, wrap_late;
  std::string a_article_old, a_article_edge, a_article_new, b_article, hello, goodbye;
  static constexpr uint32_t kUntil = 2000;
  Fixture() {
    a_note = make_record(a, 1, 1000);
    a_deletion = make_record(a, 5, 1000);
    a_vanish = make_record(a, 62, 1000);
    b_note = make_record(b, 1, 1000);
    wrap_to_a = make_record(c, 1059, 1000, {{"p", a.hex()}});
    wrap_to_b = make_record(c, 1059, 1000, {{"p", b.hex()}});
    // One second past kUntil, so this record differs from a_note only in its date; the articles
    // below go further and also test the cutoff itself.
    a_late = make_record(a, 1, kUntil + 1);
    wrap_late = make_record(c, 1059, kUntil + 1, {{"p", a.hex()}});
    a_article_old = make_record(a, 30023, 1000, {{"d", "x"}});
    a_article_edge = make_record(a, 30023, kUntil, {{"d", "x"}});
    a_article_new = make_record(a, 30023, kUntil + 1, {{"d", "x"}});
    b_article = make_record(b, 30023, 1000, {{"d", "x"}});
    hello = make_record(b, 1, 1000, {}, "hello world");
    goodbye = make_record(b, 1, 1000, {}, "goodbye world");
  }
};

Bytes32 id_of(const std::string& rec) {
  Bytes32 id;
  std::memcpy(id.data(), view_of(rec).id(), 32);
  return id;
}

Bytes32 pk_of(const Author& a) { return a.key.pubkey(); }

// A filter deletion's target as a requester writes it.
FilterTarget filter_of(std::string_view json) {
  auto t = FilterTarget::parse(std::string(json), std::nullopt, {});
  // ADD_FAILURE records the error but lets execution continue, and this helper must return a
  // value, so a bad filter ends the whole run instead of reaching value() without one.
  if (!t) {
    ADD_FAILURE() << t.error().message();
    std::abort();
  }
  return std::move(t).value();
}

TEST(PendingSpec, CoversWhatEachTargetNames) {
  Fixture f;
  // The list deliberately includes ids the target must not cover, such as b's note and a's own
  // deletion request. Their false results therefore come from the author and kind rules, not from
  // a missing id.
  DeletionTarget by_ids{pk_of(f.a),
                        {id_of(f.a_note), id_of(f.a_deletion), id_of(f.wrap_to_a), id_of(f.b_note), id_of(f.wrap_to_b)},
                        {},
                        Fixture::kUntil};
  std::sort(by_ids.ids.begin(), by_ids.ids.end());
  DeletionTarget by_address{pk_of(f.a), {}, {}, Fixture::kUntil};
  // The three articles by a share kind, author and d tag, so this one address stands for all of
  // them and only the date separates them: 1000 and 2000 are covered, 2001 is not.
  by_address.addresses = {*Record::replaceable_address(view_of(f.a_article_old)),
                          *Record::replaceable_address(view_of(f.b_article))};
  std::sort(by_address.addresses.begin(), by_address.addresses.end());
  VanishTarget vanish{pk_of(f.a), Fixture::kUntil};

  struct Case {
    const char* name;
    SpecTarget target;
    const std::string* record;
    bool covered;
  };
  // The same record can differ by target: a's deletion request survives being listed by id but
  // falls to a vanish. Gift wraps are written by c, so their coverage depends on the p tag and not
  // on the author.
  const std::vector<Case> cases = {
      {"ids: own note", by_ids, &f.a_note, true},
      {"ids: own deletion request", by_ids, &f.a_deletion, false},
      {"ids: gift wrap naming the author", by_ids, &f.wrap_to_a, true},
      {"ids: gift wrap naming another", by_ids, &f.wrap_to_b, false},
      {"ids: another author's note", by_ids, &f.b_note, false},
      {"ids: not listed", by_ids, &f.a_late, false},
      {"address: older version", by_address, &f.a_article_old, true},
      {"address: version at until", by_address, &f.a_article_edge, true},
      {"address: later version", by_address, &f.a_article_new, false},
      {"address: another author's address", by_address, &f.b_article, false},
      {"address: own note", by_address, &f.a_note, false},
      {"vanish: own note", vanish, &f.a_note, true},
      {"vanish: own deletion request", vanish, &f.a_deletion, true},
      {"vanish: own request to vanish", vanish, &f.a_vanish, true},
      {"vanish: own article", vanish, &f.a_article_edge, true},
      {"vanish: own note after until", vanish, &f.a_late, false},
      {"vanish: gift wrap to the author", vanish, &f.wrap_to_a, true},
      {"vanish: gift wrap to the author after until", vanish, &f.wrap_late, false},
      {"vanish: gift wrap to another", vanish, &f.wrap_to_b, false},
      {"vanish: another author", vanish, &f.b_note, false},
      {"filter: kind", filter_of(R"({"kinds":[1]})"), &f.a_note, true},
      {"filter: other kind", filter_of(R"({"kinds":[1]})"), &f.a_deletion, false},
      {"filter: search matches", filter_of(R"({"kinds":[1],"search":"hello"})"), &f.hello, true},
      {"filter: search misses", filter_of(R"({"kinds":[1],"search":"hello"})"), &f.goodbye, false},
      {"seqs: listed", SeqsTarget{{3, 5}}, &f.b_note, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sequence number 5 is below watermark 10 and also appears in the SeqsTarget row, so the
    // target alone decides the first check.
    Spec spec{1, 10, c.target};
    RecordView v = view_of(*c.record);
    EXPECT_EQ(PendingSpec::matches(spec, 5, v), c.covered);
    // At or above the watermark nothing is covered.
    spec.watermark = 5;
    EXPECT_FALSE(PendingSpec::matches(spec, 5, v));
  }
  // Number 4 is below the watermark and lies between the listed 3 and 5, which shows that the list
  // names separate numbers and not a range.
  Spec seqs{1, 10, SeqsTarget{{3, 5}}};
  EXPECT_FALSE(PendingSpec::matches(seqs, 4, view_of(f.b_note)));
}

TEST(PendingMatcher, HidesBelowTheHighestWatermarkWhatAnySpecCovers) {
  Fixture f;
  RecordView note = view_of(f.a_note);
  EXPECT_FALSE(PendingMatcher::empty()->hides(0, note));
  // Lists 7 although its watermark is 5, so that entry can only take effect if a matcher wrongly
  // applies another spec's higher watermark to it.
  auto low = std::make_shared<const Spec>(Spec{1, 5, SeqsTarget{{3, 7}}});
  auto high = std::make_shared<const Spec>(Spec{2, 10, VanishTarget{pk_of(f.a), Fixture::kUntil}});
  auto m = PendingMatcher::build({low, high});
  EXPECT_EQ(m->watermark(), 10u);
  EXPECT_TRUE(m->hides(3, view_of(f.b_note)));   // low's seqs
  // 7 is below the combined watermark of 10, so that bound alone cannot rule it out; high does not
  // cover it either, since its vanish names a and this note is by b.
  EXPECT_FALSE(m->hides(7, view_of(f.b_note)));  // in low's seqs, at or above its watermark
  EXPECT_TRUE(m->hides(9, note));                // high's vanish
  EXPECT_FALSE(m->hides(10, note));
  // 4 is below both watermarks, yet low does not list it and high names another author, so no spec
  // covers it.
  EXPECT_FALSE(m->hides(4, view_of(f.b_note)));
}

}  // namespace
}  // namespace kavro
