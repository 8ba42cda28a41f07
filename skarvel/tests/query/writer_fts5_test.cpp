// After every commit of the seeded history (commit_history.h), the live
// documents a written index's term query matches, and TermQuery::count,
// are those SQLite FTS5 matches when it is given the same operations: each
// token as the id "t<hex>" of its bytes, rows deleted by seq as the writer
// deletes, nothing of the batches the writer was dropped with.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel/tests/query/commit_history.h"
#include "support/python_script.h"

namespace skarvel {
namespace {

using test::commit_history;
using test::CommitHistory;
using test::Mismatches;

TEST(WrittenIndexFts5Reference, EveryCommitsLiveMatchesAndCountsAreFts5s) {
  const CommitHistory& history = commit_history();
  const auto run = kavro::test::run_python_script("sqlite3", "../skarvel/tests/query/writer_fts5_reference.py",
                                                  "'" + history.path + "'");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  ASSERT_EQ(run.status, 0) << run.out;
  const auto commits = test::per_commit_lines(run.out, history);
  ASSERT_TRUE(commits.has_value());

  Mismatches matches, counts;
  size_t matched = 0;
  for (size_t c = 0; c < commits->size(); ++c) {
    for (size_t t = 0; t < history.terms.size(); ++t) {
      const test::TermAnswer& answer = history.commits[c].terms[t];
      const std::string where = fmt::format("commit {} {}", c, test::describe(history.terms[t]));
      std::vector<uint64_t> want;
      std::istringstream in((*commits)[c].terms[t]);
      for (uint64_t rowid; in >> rowid;) want.push_back(rowid);
      ASSERT_TRUE(in.eof()) << where << ": " << (*commits)[c].terms[t];
      std::vector<uint64_t> got;
      for (const test::ScoredMatch& m : answer.live) got.push_back(m.uid);
      std::sort(got.begin(), got.end());
      if (got != want) matches.add(fmt::format("{}: {}, FTS5's {}", where, fmt::join(got, " "), fmt::join(want, " ")));
      if (answer.count != want.size()) counts.add(fmt::format("{}: count {}, FTS5 {}", where, answer.count, want.size()));
      matched += want.size();
    }
  }
  matches.report("live match sets");
  counts.report("counts");
  EXPECT_GT(matched, 10000u);
}

}  // namespace
}  // namespace skarvel
