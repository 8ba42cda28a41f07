// Where an index sweep stands: its stored form and its progress text.
#include <gtest/gtest.h>

#include "deletion/purge/stage.h"

namespace kavro {
namespace {

using namespace std::string_literals;

using Kind = Stage::Kind;

// Checks the two outward forms of a sweep's position: the Progress it is stored as, and the text
// shown for it. A Stage goes through to_progress and comes back through from_progress, so a
// stopped sweep can resume where it stood. Stored pairs that can't be decoded fall back to the
// start of their table, and the texts are worked out from the stage together with the plan and the
// count of entries examined.
TEST(SweepStage, EachStageIsStoredAndReadBack) {
  const SeqSet plan{4, 9, 16, 25};
  struct Case {
    Stage stage;
    Progress stored;
  };
  const Case cases[] = {
      {Stage::undoing_from(std::nullopt), Progress::records(std::nullopt)},
      {Stage::undoing_from(9), Progress::records(9)},
      {{Kind::sweeping_table, std::nullopt, 0, std::nullopt}, Progress::in_table(0, std::nullopt)},
      // Key and value bytes as lowercase hex, whatever bytes they are.
      {{Kind::sweeping_table, std::nullopt, 5, std::pair("\x01\x65\xff"s, "\x00\xAB"s)},
       Progress::in_table(5, std::pair("0165ff"s, "00ab"s))},
      {{Kind::sweeping_table, std::nullopt, 7, std::nullopt}, Progress::in_table(7, std::nullopt)},
      {{Kind::removing_records, std::nullopt, 0, std::nullopt}, Progress::forget(std::nullopt)},
      {{Kind::removing_records, 16, 0, std::nullopt}, Progress::forget(16)},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].stage.to_progress(plan), cases[i].stored) << "case " << i;
    EXPECT_EQ(Stage::from_progress(cases[i].stored), cases[i].stage) << "case " << i;
  }
  // Done is stored as removing after the plan's last seq (none for an empty plan).
  const Stage done{Kind::done, std::nullopt, 0, std::nullopt};
  // Kept out of the table above because it doesn't round-trip: removing after 25 has the same
  // stored form, so reading it back can't yield done.
  EXPECT_EQ(done.to_progress(plan), Progress::forget(25));
  EXPECT_EQ(done.to_progress(SeqSet{}), Progress::forget(std::nullopt));
}

TEST(SweepStage, ProgressThatIsNoSweepPositionStartsAtTheBeginning) {
  // One-by-one progress: the sweep hasn't begun.
  EXPECT_TRUE(Stage::from_progress(Progress::each(40)).not_begun());
  // A pair that isn't hex: the table from its start.
  for (const auto& [key, value] : {std::pair("0g"s, "00"s), std::pair("00"s, "abc"s), std::pair("00"s, "-1"s)}) {
    // The three pairs fail on a non-hex digit, an odd length and a sign. One bad half is enough to
    // drop the whole pair, but table 3 is kept, so earlier tables aren't swept again.
    const Stage s = Stage::from_progress(Progress::in_table(3, std::pair(key, value)));
    EXPECT_EQ(s, (Stage{Kind::sweeping_table, std::nullopt, 3, std::nullopt})) << key << " " << value;
  }
}

TEST(SweepStage, ProgressTexts) {
  auto plan = std::make_shared<const SeqSet>(SeqSet{4, 9, 16, 25});
  SweepState state(Stage::undoing_from(std::nullopt), plan, nullptr);
  EXPECT_EQ(state.progress_text(), "undoing what 0 of 4 events counted toward");
  // 10 isn't in the plan; the count is of planned seqs up to it, here 4 and 9.
  state.stage = Stage::undoing_from(10);
  EXPECT_EQ(state.progress_text(), "undoing what 2 of 4 events counted toward");
  // The count belongs to the state, not the stage, so it survives the stage changes below.
  state.examined = 1234;
  state.stage = Stage{Kind::sweeping_table, std::nullopt, 5, std::nullopt};
  EXPECT_EQ(state.progress_text(), "sweeping tags, 1234 index entries looked at so far");
  state.stage.table = 0;
  EXPECT_EQ(state.progress_text(), "sweeping ids, 1234 index entries looked at so far");
  state.stage.table = 7;
  EXPECT_EQ(state.progress_text(), "sweeping ?, 1234 index entries looked at so far");
  // The position itself counts as removed: 25 is the last seq, which gives 4 of 4.
  state.stage = Stage{Kind::removing_records, 25, 0, std::nullopt};
  EXPECT_EQ(state.progress_text(), "removing records, 4 of 4");
  state.stage = Stage{Kind::done, std::nullopt, 0, std::nullopt};
  EXPECT_EQ(state.progress_text(), "done");
}

}  // namespace
}  // namespace kavro
