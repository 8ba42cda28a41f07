// A seeded history of small commits, deletes by seq, discarded batches and
// reopens, made through the real IndexWriter and IndexReader, with what the
// engine answered for every term after each commit. The same history runs
// on indexes of several shapes: one segment per commit, or merged as it
// goes. The reference tests (BM25 oracle, FTS5, Xapian) hand the same
// operations, with the segments each commit left and the merges that made
// them, to their scripts in one file (commit_history.py reads it) and check
// the answers against theirs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <skarvel/term.h>

#include <gtest/gtest.h>

#include "skarvel/src/docset/docset.h"
#include "skarvel/src/query/query.h"
#include "support/python_script.h"

namespace skarvel::test {

// The text fields, which the scripts number the same way; then seq (u64,
// indexed and fast: what deletes name) and uid (u64, fast: one number per
// added document, also when it re-adds a seq).
constexpr Field kHistoryBody = 0;   // "default" analyzer, 1 to 3 values, some past 40 tokens
constexpr Field kHistoryTitle = 1;  // "en_stem" analyzer, with positions
// "default" analyzer, no field norms: a merge can only estimate its token
// total pro rata. Counted in the statistics, its terms are not asked.
constexpr Field kHistoryNote = 2;
constexpr size_t kHistoryTextFields = 3;
constexpr size_t kHistoryAskedFields = 2;  // body and title
constexpr Field kHistorySeq = 3;
constexpr Field kHistoryUid = 4;

// How the writers of a history merge.
struct IndexShape {
  enum class Merges {
    kNone,     // one segment per commit
    kDefault,  // the writer's default policy, merges landing while the reader reloads
    kOften,    // a lowered log policy, its merges waited for before each reload
    kFull,     // a policy that merges everything, waited for: one segment
  };
  const char* name;
  Merges merges;
};
inline constexpr IndexShape kIndexShapes[] = {
    {"OneSegmentPerCommit", IndexShape::Merges::kNone},
    {"DefaultPolicy", IndexShape::Merges::kDefault},
    {"MergedOften", IndexShape::Merges::kOften},
    {"FullyMerged", IndexShape::Merges::kFull},
};
// Failures name the shape.
inline void PrintTo(const IndexShape& shape, std::ostream* os) { *os << shape.name; }
// The reference tests run over kIndexShapes.
class OnEachIndexShape : public ::testing::TestWithParam<IndexShape> {};
inline std::string shape_name(const ::testing::TestParamInfo<IndexShape>& info) { return info.param.name; }

// A live document holding a term, as the engine scored it.
struct ScoredMatch {
  uint64_t uid = 0;
  DocAddress address;
  Score score = 0;
};

struct TermAnswer {
  // Weight::for_each with scoring on, over every segment in the searcher's
  // order, deleted documents left out.
  std::vector<ScoredMatch> live;
  uint64_t count = 0;     // TermQuery::count
  uint64_t doc_freq = 0;  // Searcher::doc_freq
  // TermQuery::explain's value for the first live match.
  std::optional<Score> explained;
};

// A segment of the written index, named by the hex of its id.
struct HistorySegment {
  std::string id;
  std::vector<uint64_t> uids;  // of every document, deleted ones too, in doc-id order
};

// A merge a writer made, whether it was published or not.
struct HistoryMerge {
  HistorySegment out;
  std::vector<HistorySegment> inputs;  // in the merger's order
};

struct CommitAnswers {
  uint64_t total_num_docs = 0;
  std::array<uint64_t, kHistoryTextFields> total_num_tokens{};
  // The tokens of the segments' documents counted one by one: what a merge
  // does not do.
  std::array<uint64_t, kHistoryTextFields> recounted_tokens{};
  std::vector<HistorySegment> segments;  // the searcher's, in its order
  std::vector<TermAnswer> terms;         // in CommitHistory::terms' order
};

struct HistoryTerm {
  Field field = 0;
  std::string token;  // the analyzer's bytes
};

struct CommitHistory {
  std::string path;                // the scripts' input
  std::vector<HistoryTerm> terms;  // every body and title token in its field, a few in the other, absent ones
  std::vector<CommitAnswers> commits;
  std::vector<HistoryMerge> merges;  // in the order they ended
};

// Made once per process and shape, for all the tests that read it; an
// engine error on the way stops the program, naming the step.
const CommitHistory& commit_history(const IndexShape& shape);

// Runs `python3 skarvel/tests/query/<script> <history file>` with a python3
// that has `module`.
kavro::test::ScriptRun run_script(const CommitHistory& history, const std::string& module, const std::string& script);

// One commit's answers of a script: the rest of its "commit" line, and its
// line per term.
struct CommitLines {
  std::string header;
  std::vector<std::string> terms;
};
// The script's output cut at its "commit" lines. Adds a failure and gives
// none when the script failed or its output is not of that shape.
std::optional<std::vector<CommitLines>> per_commit_lines(const kavro::test::ScriptRun& run,
                                                         const CommitHistory& history);

// Calls `check` for every commit and term with the engine's answer and the
// script's line; `where` names the commit and the term.
using TermCheck = std::function<void(const std::string& where, const TermAnswer& ours, const std::string& theirs)>;
void for_each_term(const CommitHistory& history, const std::vector<CommitLines>& commits, const TermCheck& check);

// The differences a comparison finds, shown as one failure with the first
// few and their number, in place of a failure each.
class Mismatches {
 public:
  void add(std::string what);
  // Adds the failure, when there is a difference.
  void report(std::string_view of) const;

 private:
  std::vector<std::string> shown_;
  size_t count_ = 0;
};

// "body:\"abc\" (t616263)", for failure messages.
std::string describe(const HistoryTerm& term);

}  // namespace skarvel::test
