// Segment merges, each beside its same-run reference:
// - a full merge of N committed segments of the relay's documents
//   (skarvel_notes_bench.h), in documents per second, beside the same run's
//   single-worker indexing of them, and the text field alone beside SQLite
//   FTS5's 'optimize' of the same texts inserted in as many transactions;
// - the write amplification (/proc/self/io) of one commit of 100 documents
//   a second under the log merge policy, beside what merge_policy_sim.py
//   predicts for the same commits, with the segment and file counts over
//   the run;
// - the bytes a document of the fully merged segment takes per component,
//   the text field's beside FTS5's after its optimize;
// - Index::open and a reader's reload over about 50 segments.
// With --merge-index DIR it instead merges the committed index in DIR into
// one segment and prints its bytes a document by component, the last line
// "merged-bytes docs=D total=T text=X" for a benchmark that calls it (the
// relay's, whose index it can't reach through the public headers).
//
// The policy sees segment sizes alone, so the commits run as fast as they
// can on a simulated clock, one a second; before each the merges planned
// so far have ended, as they would within a real second at this rate.
//
//   skarvel-merge-bench [--docs N] [--runs N] [--seed N] [--segments N] [--minutes N]
//                       [--open-segments N] [--samples N] [--merge-only]
//   skarvel-merge-bench --merge-index DIR
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <skarvel/index.h>
#include <skarvel/index_writer.h>

#include "bench_args.h"
#include "bench_util.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/apply_deletes.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/indexer/merge_policy.h"
#include "skarvel/src/indexer/merger.h"
#include "skarvel/src/reader/index_reader.h"
#include "fts5_reference.h"
#include "skarvel_index_bench.h"
#include "skarvel_notes_bench.h"

#ifndef SKARVEL_MERGE_POLICY_SIM
#error "SKARVEL_MERGE_POLICY_SIM names bench/merge_policy_sim.py"
#endif

namespace {

using namespace skarvel;
using namespace kavro::bench;

constexpr uint64_t kPage = 4096;

// The bytes of a segment's files, its delete file aside; with `pages`, each
// rounded up to whole pages, as write_bytes counts them.
uint64_t files_bytes(const std::string& dir, const SegmentMeta& meta, bool pages) {
  uint64_t total = 0;
  for (SegmentComponent c : kSegmentComponents) {
    if (c == SegmentComponent::Delete) continue;
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(dir + "/" + meta.relative_path(c), ec);
    if (!ec) total += pages ? (size + kPage - 1) / kPage * kPage : size;
  }
  return total;
}

// The writer's own merger, watched: the time each merge took, the bytes it
// wrote, and the bytes of the flushed segments (those no merge made) it
// took in, read while the merge holds them. The inner merger never sees the
// writer's kill, so this one looks before it starts.
class WatchedMerger final : public SegmentMerger {
 public:
  WatchedMerger(const Index& index, std::string dir, bool pages)
      : inner_(index, std::make_shared<SegmentDeletesAdvancer>(index)), dir_(std::move(dir)), pages_(pages) {}

  Result<std::optional<SegmentEntry>> merge(const std::vector<SegmentEntry>& inputs, Opstamp target) override {
    SKARVEL_TRY(cancel().check());
    running_.fetch_add(1);
    uint64_t flushed_in = 0;
    {
      std::lock_guard lock(mu_);
      for (const SegmentEntry& e : inputs)
        if (!made_.count(e.segment_id())) flushed_in += files_bytes(dir_, e.meta(), pages_);
    }
    const auto start = Clock::now();
    Result<std::optional<SegmentEntry>> out = inner_.merge(inputs, target);
    const double seconds = seconds_since(start);
    {
      std::lock_guard lock(mu_);
      if (out.ok() && *out) {
        made_.insert((*out)->segment_id());
        written_ += files_bytes(dir_, (*out)->meta(), pages_);
        docs_ += (*out)->meta().max_doc();
      }
      flushed_in_ += flushed_in;
      seconds_ += seconds;
      ++merges_;
    }
    running_.fetch_sub(1);
    return out;
  }

  bool running() const { return running_.load() > 0; }
  bool made(const SegmentId& id) const {
    std::lock_guard lock(mu_);
    return made_.count(id) > 0;
  }
  struct Totals {
    size_t merges = 0;
    uint64_t docs = 0;        // documents the merges wrote
    double seconds = 0;       // in the merger, summed over the merges
    uint64_t written = 0;     // bytes of the merged segments
    uint64_t flushed_in = 0;  // bytes of the flushed segments merged
  };
  Totals totals() const {
    std::lock_guard lock(mu_);
    return {merges_, docs_, seconds_, written_, flushed_in_};
  }

 private:
  IndexSegmentMerger inner_;
  const std::string dir_;
  const bool pages_;
  std::atomic<int> running_{0};

  mutable std::mutex mu_;
  std::set<SegmentId> made_;  // the merges' outputs
  size_t merges_ = 0;
  uint64_t docs_ = 0;
  double seconds_ = 0;
  uint64_t written_ = 0;
  uint64_t flushed_in_ = 0;
};

IndexWriter merging_writer(const Index& index, std::shared_ptr<SegmentMerger> merger,
                           std::shared_ptr<const MergePolicy> policy) {
  return must(IndexWriter::State::open(index, 1, kWorkerBudget, {std::move(merger), std::move(policy)}),
              "create the writer");
}

// --- The full merge -------------------------------------------------------

struct FullMerge {
  double index_docs_per_s = 0;  // one worker, `segments` commits
  size_t segments = 0;          // committed before the merge
  double merge_docs_per_s = 0;
  SegmentBytes merged;
  size_t docs = 0;
};

// The notes indexed by one worker in `segments` commits of equal shares
// (more segments where a share overflows the worker's budget), then merged
// into one by a writer whose policy proposes them all, on the commit that
// opens it.
FullMerge run_full_merge(const std::vector<Note>& notes, size_t segments, bool text_only) {
  const std::string dir = scratch_dir_removed_at_exit();
  FullMerge run;
  run.docs = notes.size();
  {
    Index index = new_index(dir, text_only ? text_schema() : relay_schema());
    {
      IndexWriter writer = must(index.writer_with_num_threads(1, kWorkerBudget), "create the writer");
      const auto start = Clock::now();
      for (size_t s = 0; s < segments; ++s) {
        for (size_t i = notes.size() * s / segments; i < notes.size() * (s + 1) / segments; ++i)
          must(writer.add_document(text_only ? text_index_document(notes[i]) : index_document(notes[i], notes[i].seq)),
               "add a document");
        commit(writer);
      }
      run.index_docs_per_s = static_cast<double>(notes.size()) / seconds_since(start);
    }
    run.segments = must(searchable_segment_ids(index), "list the segments").size();
    const auto merger = std::make_shared<WatchedMerger>(index, dir, false);
    IndexWriter writer = merging_writer(index, merger, std::make_shared<FullMergePolicy>());
    commit(writer);
    must(std::move(writer).wait_merging_threads(), "wait for the merge");
    const WatchedMerger::Totals t = merger->totals();
    const std::vector<SegmentMeta> metas = must(searchable_segment_metas(index), "list the segments");
    if (t.merges != 1 || metas.size() != 1 || metas[0].max_doc() != notes.size()) {
      std::fprintf(stderr, "%s: the full merge ran %zu merges and left %zu segments\n", program_invocation_short_name,
                   t.merges, metas.size());
      std::exit(1);
    }
    run.merge_docs_per_s = static_cast<double>(t.docs) / t.seconds;
    run.merged = segment_bytes(dir, index_segment(index, metas[0]));
  }
  std::filesystem::remove_all(dir);
  return run;
}

struct Fts5Optimize {
  double docs_per_s = 0;
  int64_t segments = 0;  // before the optimize
  uint64_t index_bytes = 0;  // after it
};

// The texts in `transactions` transactions, FTS5's own merging off so that
// their segments wait for the optimize.
Fts5Optimize run_fts5_optimize(const std::vector<Note>& notes, size_t transactions) {
  sqlite3* db = open_fts5();
  sqlite_exec(db, "INSERT INTO notes(notes, rank) VALUES('automerge', 0)");
  for (size_t t = 0; t < transactions; ++t)
    insert_fts5(db, notes, notes.size() * t / transactions, notes.size() * (t + 1) / transactions);
  Fts5Optimize run;
  run.segments = sqlite_int(db, "SELECT count(DISTINCT segid) FROM notes_idx");
  const auto start = Clock::now();
  sqlite_exec(db, "INSERT INTO notes(notes) VALUES('optimize')");
  run.docs_per_s = static_cast<double>(notes.size()) / seconds_since(start);
  run.index_bytes = fts5_index_bytes(db);
  sqlite3_close(db);
  return run;
}

// --- Write amplification --------------------------------------------------

struct Sample {
  size_t minute = 0;
  size_t segments = 0;
  size_t files = 0;
};

struct Amplification {
  bool write_bytes = false;  // else wchar
  uint64_t written = 0;      // by the process over the commits
  uint64_t flushed = 0;      // the flushed segments' files
  WatchedMerger::Totals merges;
  std::vector<Sample> samples;
};

size_t files_in(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// Whether write_bytes sees a synced write in `dir`: some file systems (and
// some containers' accounting) leave it at 0, and wchar must stand in.
bool write_bytes_counted(const std::string& dir) {
  const IoCounters before = read_io();
  if (!before.write_bytes_known) return false;
  const std::string path = dir + "/io-probe";
  std::vector<char> block(4 * kPage, 'x');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const bool wrote = fd >= 0 && ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size()) &&
                     ::fdatasync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
  return wrote && read_io().write_bytes > before.write_bytes;
}

uint64_t written_so_far(bool write_bytes) {
  const IoCounters io = read_io();
  return write_bytes ? io.write_bytes : io.wchar;
}

// Returns once no merge runs and the committed segments give the policy
// nothing to propose. An ending merge saves meta.json before it plans the
// next, and plans it from what it saved: while a merge is due, the
// committed segments read here propose it.
void settle(const Index& index, const WatchedMerger& merger, const MergePolicy& policy) {
  for (;;) {
    if (!merger.running() &&
        policy.compute_merge_candidates(must(searchable_segment_metas(index), "list the segments")).empty())
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// `commits` commits of `per_commit` new notes each under the default log
// policy, one a simulated second, the merges settled before each.
Amplification run_amplification(const std::vector<Note>& notes, size_t commits, size_t per_commit) {
  const std::string dir = scratch_dir_removed_at_exit();
  Amplification run;
  run.write_bytes = write_bytes_counted(dir);
  {
    Index index = new_index(dir, relay_schema());
    const auto merger = std::make_shared<WatchedMerger>(index, dir, run.write_bytes);
    const auto policy = std::make_shared<const LogMergePolicy>();
    IndexWriter writer = merging_writer(index, merger, policy);
    const uint64_t start = written_so_far(run.write_bytes);
    size_t next = 0;
    for (size_t c = 1; c <= commits; ++c) {
      for (size_t i = 0; i < per_commit; ++i, ++next)
        must(writer.add_document(index_document(notes[next % notes.size()], next + 1)), "add a document");
      commit(writer);
      settle(index, *merger, *policy);
      if (c % 60 == 0)
        run.samples.push_back(
            {c, must(searchable_segment_ids(index), "list the segments").size(), files_in(dir)});
    }
    run.written = written_so_far(run.write_bytes) - start;
    run.merges = merger->totals();
    run.flushed = run.merges.flushed_in;
    for (const SegmentMeta& m : must(searchable_segment_metas(index), "list the segments"))
      if (!merger->made(m.id())) run.flushed += files_bytes(dir, m, run.write_bytes);
    must(std::move(writer).wait_merging_threads(), "wait for the merges");
  }
  std::filesystem::remove_all(dir);
  return run;
}

struct Simulated {
  bool ran = false;
  double amplification = 0;
  size_t merges = 0, segments = 0;
};

// merge_policy_sim.py over the same commits with the policy's defaults.
Simulated simulate(size_t commits, size_t per_commit) {
  const std::string command = "python3 " SKARVEL_MERGE_POLICY_SIM " --commits " + std::to_string(commits) +
                              " --docs " + std::to_string(per_commit);
  Simulated sim;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return sim;
  sim.ran = std::fscanf(p, "amplification %lf merges %zu segments %zu", &sim.amplification, &sim.merges,
                        &sim.segments) == 3;
  sim.ran = ::pclose(p) == 0 && sim.ran;
  return sim;
}

// --- Opening ---------------------------------------------------------------

struct OpenTimes {
  size_t segments = 0;
  std::vector<double> open_ms, reload_ms;
};

// The notes in `segments` commits, then Index::open of the directory and a
// manual reader's reload (meta.json read, every segment opened) `samples`
// times each.
OpenTimes run_open(const std::vector<Note>& notes, size_t segments, size_t samples) {
  const std::string dir = scratch_dir_removed_at_exit();
  OpenTimes run;
  {
    Index index = new_index(dir, relay_schema());
    {
      // Unmerged, so that the index holds the segments asked for.
      IndexWriter writer = merging_writer(index, nullptr, std::make_shared<const NoMergePolicy>());
      for (size_t s = 0; s < segments; ++s) {
        for (size_t i = notes.size() * s / segments; i < notes.size() * (s + 1) / segments; ++i)
          must(writer.add_document(index_document(notes[i], notes[i].seq)), "add a document");
        commit(writer);
      }
    }
    run.segments = must(searchable_segment_ids(index), "list the segments").size();
    for (size_t i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      const Index opened = must(Index::open_at(dir), "open the index");
      run.open_ms.push_back(ms_since(start));
    }
    IndexReader reader = must(index.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "reader");
    for (size_t i = 0; i < samples; ++i) {
      const auto start = Clock::now();
      must(reader.reload(), "reload the reader");
      run.reload_ms.push_back(ms_since(start));
    }
  }
  std::filesystem::remove_all(dir);
  return run;
}

// --- Report ---------------------------------------------------------------

void print_latency(const char* name, const std::vector<double>& ms, size_t segments) {
  std::printf("%-46s p50 %8.3f ms  p99 %8.3f ms  (%zu samples, %zu segments)\n", name, quantile(ms, 0.5),
              quantile(ms, 0.99), ms.size(), segments);
}

double per_doc(uint64_t bytes, size_t docs) { return static_cast<double>(bytes) / static_cast<double>(docs); }

// The index in `dir` (its text field "text") merged into one segment, its
// bytes a document printed.
int merge_index(const std::string& dir) {
  Index index = must(Index::open_at(dir), "open the index");
  index.register_tokenizer("nostr", std::make_unique<RelayLikeTokenizer>());
  const size_t segments = must(searchable_segment_ids(index), "list the segments").size();
  {
    IndexWriter writer = merging_writer(index, std::make_shared<WatchedMerger>(index, dir, false),
                                        std::make_shared<FullMergePolicy>());
    commit(writer);
    must(std::move(writer).wait_merging_threads(), "wait for the merge");
  }
  const std::vector<SegmentMeta> metas = must(searchable_segment_metas(index), "list the segments");
  if (metas.size() > 1) {
    std::fprintf(stderr, "%s: the full merge left %zu segments\n", program_invocation_short_name, metas.size());
    return 1;
  }
  const size_t docs = metas.empty() ? 0 : metas[0].num_docs();
  SegmentBytes merged;
  if (!metas.empty()) {
    const Field text = must(index.schema().get_field("text"), "find the text field");
    merged = segment_bytes(dir, index_segment(index, metas[0]), text);
  }
  const size_t per = std::max<size_t>(docs, 1);
  std::printf("bytes a document after the full merge (%zu segments into one of %zu documents)\n", segments, docs);
  for (const auto& [suffix, bytes] : merged.components)
    std::printf("  %-44s %10.2f\n", suffix.c_str(), per_doc(bytes, per));
  std::printf("  %-44s %10.2f\n", "whole segment", per_doc(merged.total, per));
  std::printf("  %-44s %10.2f\n", "text field: .term + .idx", per_doc(merged.text_index, per));
  std::printf("merged-bytes docs=%zu total=%llu text=%llu\n", docs, static_cast<unsigned long long>(merged.total),
              static_cast<unsigned long long>(merged.text_index));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t docs = 300'000;
  size_t runs = 3;
  uint64_t seed = 7;
  size_t segments = 10;
  size_t minutes = 10;
  size_t open_segments = 50;
  size_t samples = 100;
  bool merge_only = false;
  std::string merge_dir;
  Args args("skarvel-merge-bench",
            "a full merge beside indexing and FTS5's optimize, write amplification under the log merge policy "
            "beside its simulation, merged bytes per document, Index::open and reload over many segments");
  args.integer("--docs", &docs, "notes merged by each full merge, and indexed for the open and reload", 1000)
      .integer("--runs", &runs, "runs of each full merge; the medians are shown", 1, 99)
      .integer("--seed", &seed, "the notes' seed")
      .integer("--segments", &segments, "segments committed before the full merge", 2, 1000)
      .integer("--minutes", &minutes, "simulated minutes of one commit of 100 notes a second", 1, 1440)
      .integer("--open-segments", &open_segments, "segments of the index opened and reloaded", 1, 1000)
      .integer("--samples", &samples, "opens and reloads timed", 1, 100000)
      .flag("--merge-only", &merge_only, "the full merge of the relay documents alone (for profiling it)")
      .text("--merge-index", &merge_dir, "merge the committed index in this directory into one segment, and no more");
  args.parse(argc, argv);
  if (!merge_dir.empty()) return merge_index(merge_dir);

  std::fprintf(stderr, "generating %zu notes...\n", docs);
  const std::vector<Note> notes = make_notes(docs, seed);
  std::vector<double> index_rate, merge_rate, text_merge_rate, fts_rate;
  FullMerge last;
  Fts5Optimize fts_last;
  for (size_t r = 0; r < runs; ++r) {
    std::fprintf(stderr, "full merges, run %zu of %zu\n", r + 1, runs);
    last = run_full_merge(notes, segments, false);
    index_rate.push_back(last.index_docs_per_s);
    merge_rate.push_back(last.merge_docs_per_s);
    if (merge_only) continue;
    text_merge_rate.push_back(run_full_merge(notes, segments, true).merge_docs_per_s);
    fts_last = run_fts5_optimize(notes, segments);
    fts_rate.push_back(fts_last.docs_per_s);
  }
  if (merge_only) {
    print_rate("full merge, relay documents", merge_rate, printed("%.0f segments", last.segments));
    return 0;
  }

  constexpr size_t kPerCommit = 100;
  const size_t commits = minutes * 60;
  std::fprintf(stderr, "%zu commits of %zu notes...\n", commits, kPerCommit);
  const Amplification amp = run_amplification(notes, commits, kPerCommit);
  const Simulated sim = simulate(commits, kPerCommit);
  std::fprintf(stderr, "opening %zu segments...\n", open_segments);
  const OpenTimes open = run_open(notes, open_segments, samples);

  const double ri = median(index_rate), rm = median(merge_rate);
  std::printf("%zu notes; full merges of %zu segments (FTS5: %lld before its optimize)\n", docs, last.segments,
              static_cast<long long>(fts_last.segments));
  print_rate("indexing, 1 worker, relay documents", index_rate, printed("%.0f commits", static_cast<double>(segments)));
  print_rate("full merge, relay documents", merge_rate,
             printed("%.2fx indexing, target >= 3x: ", rm / ri) + verdict(rm >= 3 * ri));
  print_rate("full merge, the text field alone", text_merge_rate,
             printed("beside FTS5's optimize %.2fx", median(text_merge_rate) / median(fts_rate)));
  print_rate("FTS5 optimize, the same texts", fts_rate, "");

  std::printf("\nbytes a document after the full merge (%zu documents)\n", last.docs);
  for (const auto& [suffix, bytes] : last.merged.components)
    std::printf("  %-44s %10.2f\n", suffix.c_str(), per_doc(bytes, last.docs));
  std::printf("  %-44s %10.2f\n", "whole segment", per_doc(last.merged.total, last.docs));
  std::printf("  %-44s %10.2f\n", "text field: .term + .idx", per_doc(last.merged.text_index, last.docs));
  std::printf("  %-44s %10.2f  target: text <= FTS5: %s\n", "FTS5 detail=column shadow tables, optimized",
              per_doc(fts_last.index_bytes, last.docs), verdict(last.merged.text_index <= fts_last.index_bytes).c_str());

  const char* counter = amp.write_bytes ? "write_bytes" : "wchar (write_bytes stays 0 here)";
  const double measured = static_cast<double>(amp.written) / static_cast<double>(amp.flushed);
  const double files = static_cast<double>(amp.flushed + amp.merges.written) / static_cast<double>(amp.flushed);
  std::printf("\n%zu commits of %zu notes, one a simulated second, merges settled before each; %s on %s\n", commits,
              kPerCommit, counter, file_system_of(scratch_dir_removed_at_exit()).c_str());
  std::printf("  %-44s %10.2f MiB\n", "written by the process", static_cast<double>(amp.written) / (1 << 20));
  std::printf("  %-44s %10.2f MiB\n", "flushed segments' files", static_cast<double>(amp.flushed) / (1 << 20));
  std::printf("  %-44s %10.2f MiB  (%zu merges)\n", "merged segments' files",
              static_cast<double>(amp.merges.written) / (1 << 20), amp.merges.merges);
  std::printf("  %-44s %10.2fx  (segment files alone %.2fx)\n", "write amplification, written / flushed", measured,
              files);
  // The simulation counts documents; a small segment's term dictionary
  // costs more a document than a merged one's, so bytes come out lower.
  const double flushed_docs = static_cast<double>(commits * kPerCommit);
  std::printf("  %-44s %10.2fx  (%zu segments at the end)\n", "documents written / flushed",
              (flushed_docs + static_cast<double>(amp.merges.docs)) / flushed_docs, amp.samples.back().segments);
  if (sim.ran) {
    // The target bounds what the writer costs beyond the policy's own
    // rewrites: the bytes written at most 1.2x the predicted amplification.
    std::printf("  %-44s %10.2fx  (%zu merges, %zu segments at the end)  target measured <= 1.2x: %s\n",
                "simulation of the policy", sim.amplification, sim.merges, sim.segments,
                verdict(measured <= 1.2 * sim.amplification).c_str());
  } else {
    std::printf("  %-44s not run (python3 %s failed)\n", "simulation of the policy", SKARVEL_MERGE_POLICY_SIM);
  }
  std::printf("  %-44s", "segments / files at simulated minutes");
  for (const Sample& s : amp.samples) std::printf("  %zu: %zu/%zu", s.minute / 60, s.segments, s.files);
  std::printf("\n\n");

  print_latency("Index::open", open.open_ms, open.segments);
  print_latency("reader reload", open.reload_ms, open.segments);
  return 0;
}
