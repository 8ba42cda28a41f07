// After every commit of the seeded history (commit_history.h), on each
// shape of index, a written index's term queries match the live documents
// Xapian matches when it is given the same operations, and their top 10
// share at least 8 documents with Xapian's BM25 (k1 1.2, b 0.75) ranking.
// Not more: Xapian counts only live documents in N, n and the average, and
// keeps exact lengths where the field norm rounds those past 40 down. Both
// sides break ties by uid.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "skarvel/tests/query/commit_history.h"

namespace skarvel {
namespace {

using test::CommitHistory;
using test::Mismatches;
using test::TermAnswer;

constexpr size_t kTop = 10;
constexpr double kMinOverlap = 0.8;

// The first uids of a ranking, best first, ties by uid.
template <typename S>
std::vector<uint64_t> top_uids(std::vector<std::pair<S, uint64_t>> scored) {
  std::sort(scored.begin(), scored.end(),
            [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
  std::vector<uint64_t> out;
  for (size_t i = 0; i < std::min(kTop, scored.size()); ++i) out.push_back(scored[i].second);
  return out;
}

class WrittenIndexXapianReference : public test::OnEachIndexShape {};

TEST_P(WrittenIndexXapianReference, EveryCommitsMatchesAreXapiansAndEachTopTenSharesEightWithItsBm25) {
  const CommitHistory& history = test::commit_history(GetParam());
  const auto run = test::run_script(history, "xapian", "writer_xapian_reference.py");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  const auto commits = test::per_commit_lines(run, history);
  ASSERT_TRUE(commits.has_value());

  Mismatches matches, overlaps;
  size_t ranked = 0;
  test::for_each_term(
      history, *commits, [&](const std::string& where, const TermAnswer& answer, const std::string& line) {
        std::istringstream in(line);
        uint64_t freq = 0;
        std::vector<std::pair<double, uint64_t>> theirs;
        bool parsed = static_cast<bool>(in >> freq);
        for (std::string pair; parsed && in >> pair;) {
          const size_t colon = pair.find(':');
          parsed = colon != std::string::npos;
          if (parsed) theirs.emplace_back(std::stod(pair.substr(colon + 1)), std::stoull(pair.substr(0, colon)));
        }
        if (!parsed) {
          ADD_FAILURE() << where << ": " << line;
          return;
        }
        std::vector<std::pair<Score, uint64_t>> ours;
        for (const test::ScoredMatch& m : answer.live) ours.emplace_back(m.score, m.uid);

        std::set<uint64_t> our_set, their_set;
        for (const auto& [s, uid] : ours) our_set.insert(uid);
        for (const auto& [s, uid] : theirs) their_set.insert(uid);
        if (our_set != their_set || freq != their_set.size()) {
          matches.add(fmt::format("{}: {}, Xapian's {} (its frequency {})", where, fmt::join(our_set, " "),
                                  fmt::join(their_set, " "), freq));
          return;
        }
        if (ours.empty()) return;
        const std::vector<uint64_t> our_top = top_uids(std::move(ours)), their_top = top_uids(std::move(theirs));
        const std::set<uint64_t> their_top_set(their_top.begin(), their_top.end());
        size_t shared = 0;
        for (const uint64_t uid : our_top) shared += their_top_set.count(uid);
        ++ranked;
        if (static_cast<double>(shared) < kMinOverlap * static_cast<double>(our_top.size())) {
          overlaps.add(fmt::format("{}: top {} shares {} with Xapian's: ours {}, Xapian's {}", where, our_top.size(),
                                   shared, fmt::join(our_top, " "), fmt::join(their_top, " ")));
        }
      });
  matches.report("match sets");
  overlaps.report("top-10 overlaps");
  EXPECT_GT(ranked, 1000u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WrittenIndexXapianReference, ::testing::ValuesIn(test::kIndexShapes),
                         test::shape_name);

}  // namespace
}  // namespace skarvel
