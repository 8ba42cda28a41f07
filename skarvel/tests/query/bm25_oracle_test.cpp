// After every commit of a seeded history (small commits, deletes by seq,
// re-added seqs, discarded batches, reopens), on each shape of index, the
// written index's term queries answer what an oracle computes on its own
// from the analyzer's tokens and the segments' documents alone
// (bm25_oracle.py, in f32 step by step, merged token totals estimated as
// the merger does): the searcher's statistics exactly, the live matches
// exactly, and the top 20 of each term (for_each and a sort, ties by
// address) within 1e-5 relative.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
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
using test::ScoredMatch;
using test::TermAnswer;

constexpr size_t kTop = 20;
constexpr double kRelative = 1e-5;

bool close(double got, double want) { return std::abs(got - want) <= kRelative * std::abs(want); }

// A term's line of the oracle: n, then its live matches (uid -> score).
struct OracleTerm {
  uint64_t doc_freq = 0;
  std::map<uint64_t, Score> live;
};

bool parse_oracle_term(const std::string& line, OracleTerm& out) {
  std::istringstream in(line);
  if (!(in >> out.doc_freq)) return false;
  for (std::string pair; in >> pair;) {
    const size_t colon = pair.find(':');
    if (colon == std::string::npos) return false;
    const auto bits = static_cast<uint32_t>(std::stoul(pair.substr(colon + 1), nullptr, 16));
    out.live[std::stoull(pair.substr(0, colon))] = std::bit_cast<Score>(bits);
  }
  return true;
}

// Best first, ties by address: what the collector will give.
bool ranks_before(const std::pair<Score, DocAddress>& a, const std::pair<Score, DocAddress>& b) {
  if (a.first != b.first) return a.first > b.first;
  return a.second.segment_ord != b.second.segment_ord ? a.second.segment_ord < b.second.segment_ord
                                                      : a.second.doc_id < b.second.doc_id;
}

class WrittenIndexBm25Oracle : public test::OnEachIndexShape {};

TEST_P(WrittenIndexBm25Oracle, EveryCommitsStatisticsMatchesAndTopScoresAreTheOracles) {
  const CommitHistory& history = test::commit_history(GetParam());
  const auto run = test::run_script(history, "struct", "bm25_oracle.py");
  KAVRO_REQUIRE_SCRIPT_RAN(run);
  const auto commits = test::per_commit_lines(run, history);
  ASSERT_TRUE(commits.has_value());

  Mismatches statistics, matches, tops;
  for (size_t c = 0; c < commits->size(); ++c) {
    const test::CommitAnswers& ours = history.commits[c];
    std::istringstream header((*commits)[c].header);
    uint64_t num_docs = 0;
    std::array<uint64_t, test::kHistoryTextFields> tokens{};
    header >> num_docs;
    for (uint64_t& t : tokens) header >> t;
    ASSERT_FALSE(header.fail()) << "commit " << c << ": " << (*commits)[c].header;
    if (num_docs != ours.total_num_docs || tokens != ours.total_num_tokens) {
      statistics.add(fmt::format("commit {}: N {} tokens {}, the oracle's N {} tokens {}", c, ours.total_num_docs,
                                 fmt::join(ours.total_num_tokens, " "), num_docs, fmt::join(tokens, " ")));
    }
  }

  size_t deleted_counted = 0, cut_at_top = 0, ties_at_top = 0;
  test::for_each_term(
      history, *commits, [&](const std::string& where, const TermAnswer& answer, const std::string& line) {
        OracleTerm want;
        if (!parse_oracle_term(line, want)) {
          ADD_FAILURE() << where << ": " << line;
          return;
        }
        if (answer.doc_freq != want.doc_freq) {
          statistics.add(fmt::format("{}: n {}, the oracle's {}", where, answer.doc_freq, want.doc_freq));
        }
        std::map<uint64_t, const ScoredMatch*> got;
        for (const ScoredMatch& m : answer.live) got[m.uid] = &m;
        std::vector<uint64_t> got_uids, want_uids;
        for (const auto& [uid, m] : got) got_uids.push_back(uid);
        for (const auto& [uid, s] : want.live) want_uids.push_back(uid);
        if (got.size() != answer.live.size() || got_uids != want_uids) {
          matches.add(
              fmt::format("{}: live {}, the oracle's {}", where, fmt::join(got_uids, " "), fmt::join(want_uids, " ")));
          return;
        }
        deleted_counted += answer.doc_freq > answer.live.size() ? 1 : 0;
        if (answer.live.empty()) return;

        // Both rankings in the collector's order; the oracle's docs are ours,
        // so they have our addresses.
        std::vector<std::pair<Score, DocAddress>> got_rank, want_rank;
        for (const ScoredMatch& m : answer.live) {
          got_rank.emplace_back(m.score, m.address);
          want_rank.emplace_back(want.live.at(m.uid), m.address);
        }
        std::sort(got_rank.begin(), got_rank.end(), ranks_before);
        std::sort(want_rank.begin(), want_rank.end(), ranks_before);
        cut_at_top += got_rank.size() > kTop ? 1 : 0;
        ties_at_top += got_rank.size() > kTop && got_rank[kTop - 1].first == got_rank[kTop].first ? 1 : 0;
        for (size_t i = 0; i < std::min(kTop, got_rank.size()); ++i) {
          const auto& [gs, ga] = got_rank[i];
          const auto& [ws, wa] = want_rank[i];
          if (!(ga == wa) || !close(gs, ws)) {
            tops.add(fmt::format("{}: rank {} is ({}, {}) scoring {}, the oracle's ({}, {}) scoring {}", where, i,
                                 ga.segment_ord, ga.doc_id, gs, wa.segment_ord, wa.doc_id, ws));
            break;
          }
        }
        const ScoredMatch& first = answer.live.front();
        if (!answer.explained || !close(*answer.explained, want.live.at(first.uid))) {
          tops.add(fmt::format("{}: explain of ({}, {}) gives {}, the oracle's score {}", where,
                               first.address.segment_ord, first.address.doc_id, answer.explained.value_or(-1),
                               want.live.at(first.uid)));
        }
      });
  statistics.report("statistics");
  matches.report("live match sets");
  tops.report("top scores");
  // The history must have reached what the comparison is about: deleted
  // documents that still count (none once everything is merged), and
  // rankings cut at 20 inside a tie.
  if (GetParam().merges == test::IndexShape::Merges::kFull) {
    EXPECT_EQ(deleted_counted, 0u);
  } else {
    EXPECT_GT(deleted_counted, 0u);
  }
  EXPECT_GT(cut_at_top, 0u);
  EXPECT_GT(ties_at_top, 0u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, WrittenIndexBm25Oracle, ::testing::ValuesIn(test::kIndexShapes), test::shape_name);

}  // namespace
}  // namespace skarvel
