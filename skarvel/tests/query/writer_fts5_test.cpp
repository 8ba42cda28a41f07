// After every commit of the seeded history (commit_history.h), on each
// shape of index, the live documents a written index's term query matches,
// and TermQuery::count, are those SQLite FTS5 matches when it is given the
// same operations: each token as the id "t<hex>" of its bytes, rows deleted
// by seq as the writer deletes, nothing of the batches the writer was
// dropped with.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel/tests/query/commit_history.h"

namespace skarvel {
namespace {

using test::CommitHistory;
using test::Mismatches;
using test::TermAnswer;

class WrittenIndexFts5Reference : public test::OnEachIndexShape {};

TEST_P(WrittenIndexFts5Reference, EveryCommitsLiveMatchesAndCountsAreFts5s) {
  const CommitHistory& history = test::commit_history(GetParam());
  const auto run = test::run_script(history, "sqlite3", "writer_fts5_reference.py");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  const auto commits = test::per_commit_lines(run, history);
  ASSERT_TRUE(commits.has_value());

  Mismatches matches, counts;
  size_t matched = 0;
  test::for_each_term(
      history, *commits, [&](const std::string& where, const TermAnswer& answer, const std::string& line) {
        std::vector<uint64_t> want;
        std::istringstream in(line);
        for (uint64_t rowid; in >> rowid;) want.push_back(rowid);
        if (!in.eof()) {
          ADD_FAILURE() << where << ": " << line;
          return;
        }
        std::vector<uint64_t> got;
        for (const test::ScoredMatch& m : answer.live) got.push_back(m.uid);
        std::sort(got.begin(), got.end());
        if (got != want)
          matches.add(fmt::format("{}: {}, FTS5's {}", where, fmt::join(got, " "), fmt::join(want, " ")));
        if (answer.count != want.size())
          counts.add(fmt::format("{}: count {}, FTS5 {}", where, answer.count, want.size()));
        matched += want.size();
      });
  matches.report("live match sets");
  counts.report("counts");
  EXPECT_GT(matched, 10000u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WrittenIndexFts5Reference, ::testing::ValuesIn(test::kIndexShapes), test::shape_name);

}  // namespace
}  // namespace skarvel
