#include "skarvel/tests/query/commit_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

#include "skarvel-common/thread_annotations.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/apply_deletes.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/src/indexer/merger.h"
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
// commit closes its queue, so each commit's documents are one segment
// until merges join them.
constexpr size_t kWorkers = 1;
constexpr size_t kBudget = size_t{48} << 20;

Schema history_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("body", FieldType::str({TextFieldIndexing{RecordOption::WithFreqs, true, "default"}})));
  b.add_field(
      FieldEntry("title", FieldType::str({TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "en_stem"}})));
  b.add_field(FieldEntry("note", FieldType::str({TextFieldIndexing{RecordOption::WithFreqs, false, "default"}})));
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
  // None or one value of 1 to 12 words.
  std::vector<std::string> note() {
    if (chance(0.5)) return {};
    return {sentence(words_, std::uniform_int_distribution<int>(1, 12)(rng_))};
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

std::vector<uint64_t> uids_of(const SegmentReader& segment) {
  const auto column = must(segment.fast_fields().column_of_types(std::nullopt, "uid"), "uid column");
  if (!column) {
    ADD_FAILURE() << "a segment without its uid column";
    std::abort();
  }
  std::vector<uint64_t> out;
  for (DocId d = 0; d < segment.max_doc(); ++d) {
    const std::vector<uint64_t> v = column->first.values_for_doc(d);
    EXPECT_EQ(v.size(), 1u) << "doc " << d;
    out.push_back(v.empty() ? 0 : v[0]);
  }
  return out;
}

HistorySegment segment_of(const SegmentReader& reader) { return {reader.segment_id().uuid_string(), uids_of(reader)}; }

// The merges of every writer of one history, as they end, with the
// documents of their inputs and outputs.
class MergeRecord {
 public:
  void add(HistoryMerge merge) {
    MutexLock lock(mu_);
    merges_.push_back(std::move(merge));
  }
  std::vector<HistoryMerge> all() const {
    MutexLock lock(mu_);
    return merges_;
  }

 private:
  mutable Mutex mu_;
  std::vector<HistoryMerge> merges_ SKARVEL_GUARDED_BY(mu_);
};

// The writer's own merger, recording. Only the updater sets a merger's kill
// flag, so this one looks before it starts the inner one.
class RecordingMerger final : public SegmentMerger {
 public:
  RecordingMerger(const Index& index, std::shared_ptr<MergeRecord> record)
      : index_(index), inner_(index, std::make_shared<SegmentDeletesAdvancer>(index)), record_(std::move(record)) {}
  Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>& inputs, Opstamp target) override {
    SKARVEL_TRY(cancel().check());
    SKARVEL_ASSIGN_OR_RETURN(std::optional<SegmentEntry> out, inner_.merge(inputs, target));
    if (out) {
      HistoryMerge m{.out = segment_of(must(SegmentReader::open(index_segment(index_, out->meta())), "open merged"))};
      for (const SegmentEntry& e : inputs)
        m.inputs.push_back(segment_of(must(SegmentReader::open(index_segment(index_, e.meta())), "open merge input")));
      record_->add(std::move(m));
    }
    return out;
  }

 private:
  const Index index_;
  IndexSegmentMerger inner_;
  const std::shared_ptr<MergeRecord> record_;
};

std::shared_ptr<const MergePolicy> policy_of(IndexShape::Merges merges) {
  auto policy = std::make_shared<LogMergePolicy>();
  switch (merges) {
    case IndexShape::Merges::kNone:
      return std::make_shared<const NoMergePolicy>();
    case IndexShape::Merges::kDefault:
      break;
    case IndexShape::Merges::kOften:
      // Levels of a few commits each, cascading; a third deleted is enough.
      policy->min_num_segments = 3;
      policy->min_layer_size = 10;
      policy->del_docs_ratio_before_merge = 0.3f;
      break;
    case IndexShape::Merges::kFull:
      // Every segment in one level, proposed however few: a lone one too
      // once it has deletes.
      policy->min_num_segments = 1;
      policy->min_layer_size = UINT32_MAX;
      break;
  }
  return policy;
}

struct Opened {
  Index index;
  IndexWriter writer;
  IndexReader reader;
};

// Opens the index, a writer of the shape and a manual reader, as often as
// the history reopens them; the merges of all its writers go to one record.
class Opener {
 public:
  Opener(std::string path, IndexShape shape) : path_(std::move(path)), shape_(shape) {}

  std::unique_ptr<Opened> open_all() const {
    Index index = must(Index::open_at(path_), "open the index");
    IndexWriter writer = open_writer(index);
    IndexReader reader =
        must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "open the reader");
    return std::make_unique<Opened>(Opened{std::move(index), std::move(writer), std::move(reader)});
  }
  // As Index::writer_with_num_threads, with the shape's policy and the
  // recording merger.
  IndexWriter open_writer(const Index& index) const {
    return must(IndexWriter::State::open(index, kWorkers, kBudget,
                                         {std::make_shared<RecordingMerger>(index, record_), policy_of(shape_.merges)}),
                "create the writer");
  }
  // Once the commit is made: the shapes that wait for their merges let the
  // writer end them, and open another.
  void after_commit(Opened& opened) const {
    if (shape_.merges != IndexShape::Merges::kOften && shape_.merges != IndexShape::Merges::kFull) return;
    must(std::move(opened.writer).wait_merging_threads(), "wait_merging_threads");
    opened.writer = open_writer(opened.index);
  }
  std::vector<HistoryMerge> merges() const { return record_->all(); }

 private:
  const std::string path_;
  const IndexShape shape_;
  const std::shared_ptr<MergeRecord> record_ = std::make_shared<MergeRecord>();
};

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
  // Every token of every document, committed or not, per asked field.
  const std::array<std::set<std::string>, kHistoryAskedFields>& tokens() const { return tokens_; }
  // Each document's tokens per text field, by uid.
  const std::vector<std::array<uint64_t, kHistoryTextFields>>& lengths() const { return lengths_; }

 private:
  static TextAnalyzer must_analyzer(const Index& index, std::string_view name) {
    std::optional<TextAnalyzer> a = index_tokenizers(index).get(name);
    if (!a) {
      ADD_FAILURE() << "no analyzer " << name;
      std::abort();
    }
    return std::move(*a);
  }

  // Every value's tokens, in the order the segment writer indexes them,
  // counted in `lengths`.
  std::string tokens_of(Field field, TextAnalyzer& analyzer, const std::vector<std::string>& values,
                        std::array<uint64_t, kHistoryTextFields>& lengths) {
    std::string out;
    for (const std::string& v : values) {
      analyzer.token_stream(v)->for_each([&](const Token& t) {
        if (field < kHistoryAskedFields) tokens_[field].insert(t.text);
        ++lengths[field];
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
    const std::vector<std::string> note = texts_.note();
    // A word only documents that are never committed hold.
    if (discarded) body.push_back(fmt::format("phantom{}", uid));
    IndexDocument doc;
    for (const std::string& v : body) must(doc.add_text(kHistoryBody, v), "add body");
    for (const std::string& v : title) must(doc.add_text(kHistoryTitle, v), "add title");
    for (const std::string& v : note) must(doc.add_text(kHistoryNote, v), "add note");
    must(doc.add_u64(kHistorySeq, seq), "add seq");
    must(doc.add_u64(kHistoryUid, uid), "add uid");
    seqs_.push_back(seq);
    batch_added_.push_back(seq);
    std::array<uint64_t, kHistoryTextFields>& lengths = lengths_.emplace_back();
    const std::string line =
        fmt::format("add\t{}\t{}\t{}\t{}\t{}\n", uid, seq, tokens_of(kHistoryBody, body_, body, lengths),
                    tokens_of(kHistoryTitle, title_, title, lengths), tokens_of(kHistoryNote, body_, note, lengths));
    return Op{std::move(doc), seq, line};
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
  std::array<std::set<std::string>, kHistoryAskedFields> tokens_;
  std::vector<std::array<uint64_t, kHistoryTextFields>> lengths_;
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

CommitAnswers answer(const Searcher& searcher, const std::vector<HistoryTerm>& terms,
                     const std::vector<std::array<uint64_t, kHistoryTextFields>>& lengths) {
  CommitAnswers a;
  a.total_num_docs = must(searcher.total_num_docs(), "total_num_docs");
  for (Field f = 0; f < kHistoryTextFields; ++f) a.total_num_tokens[f] = must(searcher.total_num_tokens(f), "tokens");
  for (const SegmentReader& segment : segment_readers(searcher)) {
    a.segments.push_back(segment_of(segment));
    for (const uint64_t uid : a.segments.back().uids)
      for (Field f = 0; f < kHistoryTextFields; ++f) a.recounted_tokens[f] += lengths.at(uid)[f];
  }
  for (const HistoryTerm& t : terms) {
    const Term term = Term::from_text(t.field, t.token);
    const TermQuery query(term, RecordOption::WithFreqs);
    const std::unique_ptr<Weight> weight = must(query.weight(ScoringMode::enabled(searcher)), "weight");
    TermAnswer& answer = a.terms.emplace_back();
    for (uint32_t ord = 0; ord < segment_readers(searcher).size(); ++ord) {
      const SegmentReader& segment = segment_readers(searcher)[ord];
      const AliveBitSet* alive = segment.alive_bitset();
      must(weight->for_each(segment,
                            [&](DocId d, Score s) {
                              if (!alive || alive->contains(d))
                                answer.live.push_back({a.segments[ord].uids[d], {ord, d}, s});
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

// The records of the segments and merges not yet in the history file.
class LayoutLines {
 public:
  // A segment's docs record, once per segment.
  void docs(const HistorySegment& segment, std::string& out) {
    if (!named_.insert(segment.id).second) return;
    out += "docs\t" + segment.id;
    for (const uint64_t uid : segment.uids) out += fmt::format("\t{}", uid);
    out += "\n";
  }
  // The merges that ended since the last call, then the segments listed.
  void commit(const std::vector<HistoryMerge>& merges, const std::vector<HistorySegment>& listed, std::string& out) {
    for (; written_ < merges.size(); ++written_) {
      const HistoryMerge& m = merges[written_];
      docs(m.out, out);
      for (const HistorySegment& in : m.inputs) docs(in, out);
      out += "merge\t" + m.out.id;
      for (const HistorySegment& in : m.inputs) out += "\t" + in.id;
      out += "\n";
    }
    for (const HistorySegment& s : listed) docs(s, out);
    for (const HistorySegment& s : listed) out += "segment\t" + s.id + "\n";
  }

 private:
  std::set<std::string> named_;
  size_t written_ = 0;
};

// In `dir`, made: the index and the scripts' input.
void make_history(const std::filesystem::path& dir, const IndexShape& shape, CommitHistory& out) {
  const std::string path = (dir / "index").string();
  std::filesystem::create_directories(path);
  std::vector<Round> rounds;
  std::vector<std::array<uint64_t, kHistoryTextFields>> lengths;
  {
    Planner planner(must(IndexBuilder().schema(history_schema()).create_at(path), "create the index"));
    rounds = planner.rounds();
    lengths = planner.lengths();
    // Each field's own tokens, a few of the other field's only, and one
    // that no document has.
    const auto& tokens = planner.tokens();
    for (Field f = 0; f < kHistoryAskedFields; ++f) {
      for (const std::string& token : tokens[f]) out.terms.push_back({f, token});
      std::vector<std::string> elsewhere;
      std::set_difference(tokens[1 - f].begin(), tokens[1 - f].end(), tokens[f].begin(), tokens[f].end(),
                          std::back_inserter(elsewhere));
      elsewhere.resize(std::min<size_t>(elsewhere.size(), 8));
      for (std::string& token : elsewhere) out.terms.push_back({f, std::move(token)});
      out.terms.push_back({f, "q0q0absent"});
    }
  }

  // The committed batches' lines, each ended by the segments the reader
  // saw and "commit".
  std::string committed;
  LayoutLines layout;
  const Opener opener(path, shape);
  std::unique_ptr<Opened> opened = opener.open_all();
  for (uint32_t c = 0; c < kCommits; ++c) {
    Round& round = rounds[c];
    if (!round.discarded.empty()) {
      run_ops(opened->writer, round.discarded);
      opened.reset();
      opened = opener.open_all();
    }
    run_ops(opened->writer, round.committed);
    PreparedCommit commit = must(opened->writer.prepare_commit(), "prepare_commit");
    must(std::move(commit).commit(), "commit");
    opener.after_commit(*opened);
    for (const Op& op : round.committed) committed += op.line;
    must(opened->reader.reload(), "reload");
    out.commits.push_back(answer(*opened->reader.searcher(), out.terms, lengths));
    // Every merge the reader's segments came from ended before they were
    // published, so before the reload.
    layout.commit(opener.merges(), out.commits.back().segments, committed);
    committed += "commit\n";
  }
  opened.reset();
  out.merges = opener.merges();

  out.path = (dir / "history.tsv").string();
  std::ofstream file(out.path, std::ios::binary);
  file << "fields\t" << kHistoryTextFields << "\n";
  file << "norms";
  for (Field f = 0; f < kHistoryTextFields; ++f) file << "\t" << (f == kHistoryNote ? 0 : 1);
  file << "\n";
  for (const HistoryTerm& t : out.terms) file << "term\t" << t.field << "\t" << hex(t.token) << "\n";
  file << committed;
  file.close();
  EXPECT_TRUE(file.good()) << out.path;
}

}  // namespace

const CommitHistory& commit_history(const IndexShape& shape) {
  // Kept, with the indexes and the scripts' inputs, to the end of the
  // process; made on the test thread only.
  static const kavro::ScratchDir dir;
  static std::map<std::string, CommitHistory> histories;
  const auto [it, made] = histories.try_emplace(shape.name);
  if (made) make_history(dir.sub(shape.name), shape, it->second);
  return it->second;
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

class WrittenIndexShapes : public OnEachIndexShape {};

// Each shape reaches the layout it stands for, so that the references
// compare what it is about: merges, of inputs with deletes, whose token
// totals are estimates that a recount would not give.
TEST_P(WrittenIndexShapes, ReachTheLayoutTheyStandFor) {
  const CommitHistory& history = commit_history(GetParam());
  std::set<std::string> merged;
  size_t merges_dropping_deleted = 0;
  for (const HistoryMerge& m : history.merges) {
    merged.insert(m.out.id);
    size_t in = 0;
    for (const HistorySegment& s : m.inputs) in += s.uids.size();
    merges_dropping_deleted += m.out.uids.size() < in ? 1 : 0;
  }
  size_t listed_merged = 0, most_segments = 0;
  std::array<size_t, kHistoryTextFields> estimated{};  // commits whose total is no recount
  for (const CommitAnswers& c : history.commits) {
    for (const HistorySegment& s : c.segments) listed_merged += merged.count(s.id);
    most_segments = std::max(most_segments, c.segments.size());
    for (Field f = 0; f < kHistoryTextFields; ++f) estimated[f] += c.total_num_tokens[f] != c.recounted_tokens[f];
  }
  switch (GetParam().merges) {
    case IndexShape::Merges::kNone:
      EXPECT_TRUE(history.merges.empty());
      EXPECT_GT(most_segments, 8u);
      EXPECT_EQ(estimated, (std::array<size_t, kHistoryTextFields>{}));
      break;
    case IndexShape::Merges::kDefault:
      // Eight segments of one level, merged while the history goes on.
      EXPECT_FALSE(history.merges.empty());
      break;
    case IndexShape::Merges::kOften:
    case IndexShape::Merges::kFull:
      EXPECT_GT(listed_merged, 0u);
      EXPECT_GT(merges_dropping_deleted, 0u);
      // From the norms past 40 tokens, and pro rata without them.
      EXPECT_GT(estimated[kHistoryBody], 0u);
      EXPECT_GT(estimated[kHistoryNote], 0u);
      if (GetParam().merges == IndexShape::Merges::kFull) {
        EXPECT_LE(most_segments, 1u);
      } else {
        EXPECT_GT(most_segments, 1u);
      }
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, WrittenIndexShapes, ::testing::ValuesIn(kIndexShapes), shape_name);

}  // namespace skarvel::test
