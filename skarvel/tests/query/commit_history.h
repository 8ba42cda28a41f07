// A seeded history of small commits, deletes by seq, discarded batches and
// reopens, made through the real IndexWriter and IndexReader, with what the
// engine answered for every term after each commit. The reference tests
// (BM25 oracle, FTS5, Xapian) hand the same operations to their scripts in
// one file (commit_history.py reads it) and check the answers against theirs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <skarvel/term.h>

#include "skarvel/src/docset/docset.h"
#include "skarvel/src/query/query.h"
#include "support/python_script.h"

namespace skarvel::test {

// The text fields, which the scripts number the same way; then seq (u64,
// indexed and fast: what deletes name) and uid (u64, fast: one number per
// added document, also when it re-adds a seq).
constexpr Field kHistoryBody = 0;   // "default" analyzer, 1 to 3 values, some past 40 tokens
constexpr Field kHistoryTitle = 1;  // "en_stem" analyzer, with positions
constexpr size_t kHistoryTextFields = 2;
constexpr Field kHistorySeq = 2;
constexpr Field kHistoryUid = 3;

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

struct CommitAnswers {
  uint64_t total_num_docs = 0;
  std::array<uint64_t, kHistoryTextFields> total_num_tokens{};
  std::vector<TermAnswer> terms;  // in CommitHistory::terms' order
};

struct HistoryTerm {
  Field field = 0;
  std::string token;  // the analyzer's bytes
};

struct CommitHistory {
  std::string path;                // the scripts' input
  std::vector<HistoryTerm> terms;  // every token of every document in its field, a few in the other, absent ones
  std::vector<CommitAnswers> commits;
};

// Made once per process, for all the tests that read it; an engine error
// on the way stops the program, naming the step.
const CommitHistory& commit_history();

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
