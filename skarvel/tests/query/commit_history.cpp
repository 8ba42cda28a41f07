#include "skarvel/tests/query/commit_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include <skarvel/document.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include "skarvel/src/index/index.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/src/reader/searcher.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "support/scratch_dir.h"

namespace skarvel::test {
namespace {

constexpr uint32_t kSeed = 20240658;
constexpr uint32_t kCommits = 18;
// One worker with room for far more than a batch: it flushes only when a
// commit closes its queue, so each commit's documents are one segment.
constexpr size_t kWorkers = 1;
constexpr size_t kBudget = size_t{48} << 20;

Schema history_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("body", FieldType::str({TextFieldIndexing{RecordOption::WithFreqs, true, "default"}})));
  b.add_field(
      FieldEntry("title", FieldType::str({TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "en_stem"}})));
  b.add_field(FieldEntry("seq", FieldType::u64({.indexed = true, .fast = true})));
  b.add_field(FieldEntry("uid", FieldType::u64({.fast = true})));
  return std::move(b).build();
}

std::string hex(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// Texts that the analyzers cut, fold and drop in every way they do.
class TextMaker {
 public:
  explicit TextMaker(std::mt19937& rng) : rng_(rng) {
    std::uniform_int_distribution<int> len(2, 9), letter('a', 'z');
    std::set<std::string> seen;
    while (words_.size() < 160) {
      std::string w;
      for (int i = len(rng_); i > 0; --i) w += static_cast<char>(letter(rng_));
      if (seen.insert(w).second) words_.push_back(std::move(w));
    }
    for (const char* w : {"caf\xC3\xA9", "\xC3\x86r\xC3\xB8", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "na\xC3\xAFve",
                          "stra\303\237e", "x1", "42", "don't", "e-mail", "O'Neil"}) {
      words_.emplace_back(w);
    }
    words_.push_back(std::string(39, 'k'));  // the longest token kept
    words_.push_back(std::string(40, 'l'));  // dropped
    words_.push_back(std::string(45, 'm'));  // dropped
  }

  // 1 to 3 values of 0 to 30 words; one document in ten has a value of 50 to
  // 120, whose length the field norm keeps only roughly.
  std::vector<std::string> body() {
    std::vector<std::string> values(std::uniform_int_distribution<int>(1, 3)(rng_));
    for (std::string& v : values) {
      const int n = chance(0.1) ? std::uniform_int_distribution<int>(50, 120)(rng_)
                                : std::uniform_int_distribution<int>(0, 30)(rng_);
      v = sentence(words_, n);
    }
    return values;
  }
  // None or one value of 1 to 6 words that stem together.
  std::vector<std::string> title() {
    static const std::vector<std::string> kStems = {
        "running",  "runs",     "run",        "Runner",    "connection", "connected", "connecting", "connects",
        "happily",  "happy",    "happiness",  "cats",      "cat",        "catlike",   "indexing",   "indexed",
        "indexes",  "index",    "searches",   "Searching", "searched",   "search",    "relay",      "relays",
        "relaying", "generous", "generosity", "The",       "and",        "of"};
    if (chance(0.3)) return {};
    return {sentence(kStems, std::uniform_int_distribution<int>(1, 6)(rng_))};
  }

 private:
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // Skewed: the first words are in most documents, most are rare.
  std::string sentence(const std::vector<std::string>& words, int n) {
    static const char* const kSeparators[] = {" ", "  ", ", ", ". ", " - ", "\n", "!", "/"};
    std::uniform_real_distribution<double> unit(0, 1);
    std::uniform_int_distribution<size_t> sep(0, std::size(kSeparators) - 1);
    std::string out;
    for (int i = 0; i < n; ++i) {
      std::string w = words[static_cast<size_t>(static_cast<double>(words.size()) * std::pow(unit(rng_), 2.5))];
      if (chance(0.1)) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      if (i > 0) out += kSeparators[sep(rng_)];
      out += w;
    }
    return out;
  }

  std::mt19937& rng_;
  std::vector<std::string> words_;
};

struct Opened {
  Index index;
  IndexWriter writer;
  IndexReader reader;
};

std::unique_ptr<Opened> open_all(const std::string& path) {
  Index index = must(Index::open_at(path), "open the index");
  IndexWriter writer = must(index.writer_with_num_threads(kWorkers, kBudget), "create the writer");
  IndexReader reader =
      must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "open the reader");
  return std::make_unique<Opened>(Opened{std::move(index), std::move(writer), std::move(reader)});
}

// One add or delete, with the line the scripts read.
struct Op {
  std::optional<IndexDocument> add;  // none for a delete
  uint64_t seq = 0;
  std::string line;
};

// What happens before a commit: a batch the writer is dropped with (then
// the index, writer and reader are opened anew), and the committed batch.
struct Round {
  std::vector<Op> discarded;
  std::vector<Op> committed;
};

// The rounds, all planned before the first runs, so that every term is
// known when the first commit is answered.
class Planner {
 public:
  explicit Planner(const Index& index)
      : rng_(kSeed), texts_(rng_), body_(must_analyzer(index, "default")), title_(must_analyzer(index, "en_stem")) {}

  std::vector<Round> rounds() {
    std::vector<Round> out(kCommits);
    for (uint32_t c = 0; c < kCommits; ++c) {
      if (c % 6 == 4) out[c].discarded = random_ops(12, 4, true);
      // The first commit is of an empty index.
      if (c > 0) out[c].committed = random_ops(60, 12, false);
    }
    return out;
  }
  // Every token of every document, committed or not, per text field.
  const std::array<std::set<std::string>, kHistoryTextFields>& tokens() const { return tokens_; }

 private:
  static TextAnalyzer must_analyzer(const Index& index, std::string_view name) {
    std::optional<TextAnalyzer> a = index.tokenizers().get(name);
    if (!a) {
      ADD_FAILURE() << "no analyzer " << name;
      std::abort();
    }
    return std::move(*a);
  }

  // Every value's tokens, in the order the segment writer indexes them.
  std::string tokens_of(Field field, TextAnalyzer& analyzer, const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values) {
      analyzer.token_stream(v)->for_each([&](const Token& t) {
        tokens_[field].insert(t.text);
        out += (out.empty() ? "" : " ") + hex(t.text);
      });
    }
    return out;
  }

  Op add(bool discarded) {
    // One re-add in seven: a seq deleted or alive gets a new document, half
    // of them one this batch deleted before (the delete must spare it).
    const bool again = !seqs_.empty() && one_in(7);
    const uint64_t seq = !again                                 ? next_seq_++
                         : !batch_deleted_.empty() && one_in(2) ? pick(batch_deleted_)
                                                                : pick(seqs_);
    const uint64_t uid = next_uid_++;
    std::vector<std::string> body = texts_.body();
    const std::vector<std::string> title = texts_.title();
    // A word only documents that are never committed hold.
    if (discarded) body.push_back(fmt::format("phantom{}", uid));
    IndexDocument doc;
    for (const std::string& v : body) must(doc.add_text(kHistoryBody, v), "add body");
    for (const std::string& v : title) must(doc.add_text(kHistoryTitle, v), "add title");
    must(doc.add_u64(kHistorySeq, seq), "add seq");
    must(doc.add_u64(kHistoryUid, uid), "add uid");
    seqs_.push_back(seq);
    batch_added_.push_back(seq);
    return Op{std::move(doc), seq,
              fmt::format("add\t{}\t{}\t{}\t{}\n", uid, seq, tokens_of(kHistoryBody, body_, body),
                          tokens_of(kHistoryTitle, title_, title))};
  }

  Op remove() {
    // One in ten names a seq no document has; one in three one this batch
    // added (deleted before its segment is written).
    const bool unknown = seqs_.empty() || one_in(10);
    const uint64_t seq = unknown                              ? 1'000'000 + next_uid_
                         : !batch_added_.empty() && one_in(3) ? pick(batch_added_)
                                                              : pick(seqs_);
    batch_deleted_.push_back(seq);
    return Op{std::nullopt, seq, fmt::format("del\t{}\n", seq)};
  }

  // Up to `adds` adds and `deletes` deletes, interleaved.
  std::vector<Op> random_ops(int adds, int deletes, bool discarded) {
    std::vector<bool> is_add(std::uniform_int_distribution<int>(0, adds)(rng_), true);
    is_add.resize(is_add.size() + std::uniform_int_distribution<int>(0, deletes)(rng_), false);
    std::shuffle(is_add.begin(), is_add.end(), rng_);
    batch_added_.clear();
    batch_deleted_.clear();
    std::vector<Op> out;
    for (const bool a : is_add) out.push_back(a ? add(discarded) : remove());
    return out;
  }

  bool one_in(int n) { return std::uniform_int_distribution<int>(1, n)(rng_) == 1; }
  uint64_t pick(const std::vector<uint64_t>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }

  std::mt19937 rng_;
  TextMaker texts_;
  TextAnalyzer body_, title_;
  uint64_t next_seq_ = 1;
  uint64_t next_uid_ = 0;
  std::vector<uint64_t> seqs_;                         // every seq added, for deletes and re-adds to pick from
  std::vector<uint64_t> batch_added_, batch_deleted_;  // the current batch's
  std::array<std::set<std::string>, kHistoryTextFields> tokens_;
};

void run_ops(const IndexWriter& writer, std::vector<Op>& ops) {
  for (Op& op : ops) {
    if (op.add) {
      must(writer.add_document(std::move(*op.add)), "add_document");
    } else {
      must(writer.delete_term(Term::from_u64(kHistorySeq, op.seq)), "delete_term");
    }
  }
}

CommitAnswers answer(const Searcher& searcher, const std::vector<HistoryTerm>& terms) {
  CommitAnswers a;
  a.total_num_docs = must(searcher.total_num_docs(), "total_num_docs");
  for (Field f = 0; f < kHistoryTextFields; ++f) a.total_num_tokens[f] = must(searcher.total_num_tokens(f), "tokens");
  // The uid of every document of every segment.
  std::vector<std::vector<uint64_t>> uids;
  for (const SegmentReader& segment : searcher.segment_readers()) {
    const auto column = must(segment.fast_fields().column_of_types(std::nullopt, "uid"), "uid column");
    if (!column) {
      ADD_FAILURE() << "a segment without its uid column";
      std::abort();
    }
    std::vector<uint64_t>& of = uids.emplace_back();
    for (DocId d = 0; d < segment.max_doc(); ++d) {
      const std::vector<uint64_t> v = column->first.values_for_doc(d);
      EXPECT_EQ(v.size(), 1u) << "doc " << d;
      of.push_back(v.empty() ? 0 : v[0]);
    }
  }
  for (const HistoryTerm& t : terms) {
    const Term term = Term::from_text(t.field, t.token);
    const TermQuery query(term, RecordOption::WithFreqs);
    const std::unique_ptr<Weight> weight = must(query.weight(ScoringMode::enabled(searcher)), "weight");
    TermAnswer& answer = a.terms.emplace_back();
    for (uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
      const SegmentReader& segment = searcher.segment_readers()[ord];
      const AliveBitSet* alive = segment.alive_bitset();
      must(weight->for_each(segment,
                            [&](DocId d, Score s) {
                              if (!alive || alive->contains(d)) answer.live.push_back({uids[ord][d], {ord, d}, s});
                            }),
           "for_each");
    }
    answer.count = must(query.count(searcher), "count");
    answer.doc_freq = must(searcher.doc_freq(term), "doc_freq");
    if (!answer.live.empty()) {
      answer.explained = must(query.explain(searcher, answer.live.front().address), "explain").value();
    }
  }
  return a;
}

void make_history(const kavro::ScratchDir& dir, CommitHistory& out) {
  const std::string path = dir.sub("index").string();
  std::vector<Round> rounds;
  {
    Planner planner(must(IndexBuilder().schema(history_schema()).create_at(path), "create the index"));
    rounds = planner.rounds();
    // Each field's own tokens, a few of the other field's only, and one
    // that no document has.
    const auto& tokens = planner.tokens();
    for (Field f = 0; f < kHistoryTextFields; ++f) {
      for (const std::string& token : tokens[f]) out.terms.push_back({f, token});
      std::vector<std::string> elsewhere;
      std::set_difference(tokens[1 - f].begin(), tokens[1 - f].end(), tokens[f].begin(), tokens[f].end(),
                          std::back_inserter(elsewhere));
      elsewhere.resize(std::min<size_t>(elsewhere.size(), 8));
      for (std::string& token : elsewhere) out.terms.push_back({f, std::move(token)});
      out.terms.push_back({f, "q0q0absent"});
    }
  }

  std::string committed;  // the committed batches' lines, each ended by "commit"
  std::unique_ptr<Opened> opened = open_all(path);
  for (uint32_t c = 0; c < kCommits; ++c) {
    Round& round = rounds[c];
    if (!round.discarded.empty()) {
      run_ops(opened->writer, round.discarded);
      opened.reset();
      opened = open_all(path);
    }
    run_ops(opened->writer, round.committed);
    PreparedCommit commit = must(opened->writer.prepare_commit(), "prepare_commit");
    must(std::move(commit).commit(), "commit");
    for (const Op& op : round.committed) committed += op.line;
    committed += "commit\n";
    must(opened->reader.reload(), "reload");
    out.commits.push_back(answer(*opened->reader.searcher(), out.terms));
  }

  out.path = (dir.path() / "history.tsv").string();
  std::ofstream file(out.path, std::ios::binary);
  file << "fields\t" << kHistoryTextFields << "\n";
  for (const HistoryTerm& t : out.terms) file << "term\t" << t.field << "\t" << hex(t.token) << "\n";
  file << committed;
  file.close();
  EXPECT_TRUE(file.good()) << out.path;
}

}  // namespace

const CommitHistory& commit_history() {
  // Kept, with the index and the scripts' input, to the end of the process.
  static const kavro::ScratchDir dir;
  static const CommitHistory history = [] {
    CommitHistory h;
    make_history(dir, h);
    return h;
  }();
  return history;
}

kavro::test::ScriptRun run_script(const CommitHistory& history, const std::string& module, const std::string& script) {
  return kavro::test::run_python_script(module, "../skarvel/tests/query/" + script, "'" + history.path + "'");
}

std::optional<std::vector<CommitLines>> per_commit_lines(const kavro::test::ScriptRun& run,
                                                         const CommitHistory& history) {
  if (run.status != 0) {
    ADD_FAILURE() << "the script ended with status " << run.status << ":\n" << run.out;
    return std::nullopt;
  }
  std::vector<CommitLines> commits;
  std::istringstream in(run.out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("commit", 0) == 0) {
      commits.push_back({line.substr(std::min<size_t>(line.size(), 7)), {}});
    } else if (commits.empty()) {
      ADD_FAILURE() << "an answer before the first commit: " << line;
      return std::nullopt;
    } else {
      commits.back().terms.push_back(std::move(line));
    }
  }
  if (commits.size() != history.commits.size()) {
    ADD_FAILURE() << commits.size() << " commits answered, not " << history.commits.size();
    return std::nullopt;
  }
  for (size_t c = 0; c < commits.size(); ++c) {
    if (commits[c].terms.size() != history.terms.size()) {
      ADD_FAILURE() << "commit " << c << ": " << commits[c].terms.size() << " terms answered, not "
                    << history.terms.size();
      return std::nullopt;
    }
  }
  return commits;
}

void for_each_term(const CommitHistory& history, const std::vector<CommitLines>& commits, const TermCheck& check) {
  for (size_t c = 0; c < commits.size(); ++c) {
    for (size_t t = 0; t < history.terms.size(); ++t) {
      check(fmt::format("commit {} {}", c, describe(history.terms[t])), history.commits[c].terms[t],
            commits[c].terms[t]);
    }
  }
}

void Mismatches::add(std::string what) {
  if (shown_.size() < 12) shown_.push_back(std::move(what));
  ++count_;
}

void Mismatches::report(std::string_view of) const {
  if (count_ == 0) return;
  std::string all;
  for (const std::string& s : shown_) all += "\n  " + s;
  ADD_FAILURE() << count_ << " " << of << " differ, the first:" << all;
}

std::string describe(const HistoryTerm& term) {
  return fmt::format("{}:\"{}\" (t{})", term.field == kHistoryBody ? "body" : "title", term.token, hex(term.token));
}

}  // namespace skarvel::test
