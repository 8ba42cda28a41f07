// The index writer fed the relay's documents (skarvel_notes_bench.h) through
// add_document and one commit, with 1 and 4 workers at 64 MiB each, beside
// the same run's references on the same texts: SQLite FTS5
// (fts5_reference.h) and Xapian (glass, one transaction) given the relay
// analyzer's own tokens as terms without positions, its rate including that
// tokenizing; the writer indexing the text field alone stands beside them
// like for like. Every rate includes tokenizing. Then commit latencies (1
// and 100 documents, 1,000 deletes over 30 segments) beside their floor: the
// fdatasync calls the commit made, counted at the directory's fail points,
// times the fdatasync latency measured on the same file system. And each
// rate run's peak resident set above its start, against its budget.
//
//   skarvel-writer-bench [--docs N] [--runs N] [--seed N] [--commits N] [--writer-only]
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <xapian.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <skarvel/document.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/term.h>

#include "bench_args.h"
#include "bench_util.h"
#include "skarvel-common/fail_point.h"
#include "skarvel/src/document/index_document.h"
#include "skarvel/src/index/index_access.h"
#include "skarvel/src/index/segment_id.h"
#include "fts5_reference.h"
#include "skarvel_index_bench.h"
#include "skarvel_notes_bench.h"
#include "skarvel_xapian_bench.h"

namespace {

using namespace skarvel;
using namespace kavro::bench;

// --- What a commit costs the disk ----------------------------------------

// Every fdatasync the memory-mapped directory makes (a file's terminate,
// atomic_write's temporary file, sync_directory) passes its fail point
// first: the hook counts them and lets each go on.
std::atomic<uint64_t> g_syncs{0};

int count_syncs(const char* where) {
  const std::string_view w(where);
  if (w.ends_with(".fdatasync") || w.ends_with(".sync_directory")) g_syncs.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// The latency of one fdatasync of a new 4 KiB file in `dir`, as a commit
// syncs each new file it writes, in milliseconds.
std::vector<double> fdatasync_latencies(const std::string& dir, size_t n) {
  std::vector<char> block(4096, 'x');
  std::vector<double> ms;
  for (size_t i = 0; i < n; ++i) {
    const std::string path = dir + "/sync-probe-" + std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
      std::fprintf(stderr, "%s: cannot write %s\n", program_invocation_short_name, path.c_str());
      std::exit(1);
    }
    const auto start = Clock::now();
    if (::fdatasync(fd) != 0) {
      std::fprintf(stderr, "%s: fdatasync of %s failed\n", program_invocation_short_name, path.c_str());
      std::exit(1);
    }
    ms.push_back(ms_since(start));
    ::close(fd);
    ::unlink(path.c_str());
  }
  return ms;
}

// The processors this process may run on.
size_t cpus_available() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return static_cast<size_t>(CPU_COUNT(&set));
}

// --- The writer's side ----------------------------------------------------

struct RateRun {
  double docs_per_s = 0;
  size_t peak_above_start = 0;  // bytes of resident set the run added at its peak
  size_t segments = 0;
  bool peak_reset = false;  // else the peak is the process's so far
};

// Every note through add_document, then one commit: the writer's rate from
// the first add to the commit's return. As many threads add as there are
// workers, each a share of the notes in order, as the relay's catch-up
// scans do: one thread building documents cannot feed four workers.
RateRun run_writer(const std::vector<Note>& notes, size_t workers, bool text_only) {
  const std::string dir = scratch_dir_removed_at_exit();
  RateRun run;
  {
    Index index = new_index(dir, text_only ? text_schema() : relay_schema());
    IndexWriter writer = must(index.writer_with_num_threads(workers, workers * kWorkerBudget), "create the writer");
    run.peak_reset = reset_peak_rss();
    const size_t start_rss = resident_bytes();
    const auto start = Clock::now();
    const auto add_share = [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        const Note& note = notes[i];
        must(writer.add_document(text_only ? text_index_document(note) : index_document(note, note.seq)),
             "add a document");
      }
    };
    std::vector<std::thread> adders;
    for (size_t t = 0; t < workers; ++t)
      adders.emplace_back(add_share, notes.size() * t / workers, notes.size() * (t + 1) / workers);
    for (std::thread& t : adders) t.join();
    commit(writer);
    run.docs_per_s = static_cast<double>(notes.size()) / seconds_since(start);
    const size_t peak = peak_rss();
    run.peak_above_start = peak > start_rss ? peak - start_rss : 0;
    run.segments = must(searchable_segment_ids(index), "list the segments").size();
  }
  std::filesystem::remove_all(dir);
  return run;
}

// --- Xapian ---------------------------------------------------------------

struct XapianRun {
  double docs_per_s = 0;
  uint64_t distinct_terms = 0;
};

// The notes' texts as skarvel_xapian_bench.h gives them.
XapianRun run_xapian(const std::vector<Note>& notes) {
  const std::string dir = scratch_dir_removed_at_exit();
  XapianRun run;
  try {
    Xapian::WritableDatabase db(dir + "/xapian", Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
    const auto start = Clock::now();
    add_to_xapian(db, notes);
    run.docs_per_s = static_cast<double>(notes.size()) / seconds_since(start);
    for (auto t = db.allterms_begin(); t != db.allterms_end(); ++t) ++run.distinct_terms;
    db.close();
  } catch (const Xapian::Error& e) {
    std::fprintf(stderr, "%s: xapian: %s\n", program_invocation_short_name, e.get_description().c_str());
    std::exit(1);
  }
  std::filesystem::remove_all(dir);
  return run;
}

// The relay analyzer's distinct tokens over the texts: what Xapian is
// given, and what FTS5's own tokenizer should find too.
size_t distinct_tokens(const std::vector<Note>& notes) {
  RelayLikeTokenizer analyzer;
  std::unordered_set<std::string> seen;
  for (const Note& note : notes) {
    std::unique_ptr<TokenStream> tokens = analyzer.token_stream(note.text);
    while (tokens->advance()) seen.insert(tokens->token().text);
  }
  return seen.size();
}

// --- Commit latency -------------------------------------------------------

struct CommitSeries {
  std::vector<double> ms;        // prepare_commit to the commit's return
  std::vector<double> syncs;     // fdatasync calls in that span
  size_t segments_at_end = 0;
};

void time_commit(IndexWriter& writer, CommitSeries& series) {
  const uint64_t syncs = g_syncs.load();
  const auto start = Clock::now();
  commit(writer);
  series.ms.push_back(ms_since(start));
  series.syncs.push_back(static_cast<double>(g_syncs.load() - syncs));
}

// `samples` commits of `batch` new documents each on a fresh index with one
// worker, after one commit not counted. The worker gets a moment to index
// the batch before the commit, as the relay's commits come at an interval
// after their documents; the commit then flushes the segment and makes it
// durable. No merge runs: each commit adds a segment.
CommitSeries commits_of_documents(const std::vector<Note>& notes, size_t batch, size_t samples) {
  const std::string dir = scratch_dir_removed_at_exit();
  CommitSeries series;
  {
    Index index = new_index(dir, relay_schema());
    IndexWriter writer = must(index.writer_with_num_threads(1, kWorkerBudget), "create the writer");
    size_t next = 0;
    for (size_t s = 0; s <= samples; ++s) {
      for (size_t i = 0; i < batch; ++i, ++next)
        must(writer.add_document(index_document(notes[next % notes.size()], next + 1)), "add a document");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (s == 0) {
        commit(writer);
        continue;
      }
      time_commit(writer, series);
    }
    series.segments_at_end = must(searchable_segment_ids(index), "list the segments").size();
  }
  std::filesystem::remove_all(dir);
  return series;
}

constexpr size_t kDeleteSegments = 30;
constexpr size_t kDeletesPerCommit = 1000;

// An index of 30 committed segments holding samples x 2,000 notes, then
// `samples` commits of 1,000 delete_term each by seq, every commit's seqs
// spread evenly over all the segments (each commit writes a new delete file
// for every segment); half the documents are left at the end, so that no
// segment empties and drops out of the series.
CommitSeries commits_of_deletes(const std::vector<Note>& notes, size_t samples) {
  const std::string dir = scratch_dir_removed_at_exit();
  const size_t total = 2 * samples * kDeletesPerCommit;
  CommitSeries series;
  {
    Index index = new_index(dir, relay_schema());
    IndexWriter writer = must(index.writer_with_num_threads(1, kWorkerBudget), "create the writer");
    for (size_t seg = 0; seg < kDeleteSegments; ++seg) {
      // Seqs 1 to total whatever the corpus's size, so that each delete removes one document.
      for (size_t i = seg * total / kDeleteSegments; i < (seg + 1) * total / kDeleteSegments; ++i)
        must(writer.add_document(index_document(notes[i % notes.size()], i + 1)), "add a document");
      commit(writer);
    }
    for (size_t s = 0; s < samples; ++s) {
      for (size_t k = 0; k < kDeletesPerCommit; ++k)
        must(writer.delete_term(Term::from_u64(kSeq, 1 + s + 2 * k * samples)), "delete a document");
      time_commit(writer, series);
    }
    series.segments_at_end = must(searchable_segment_ids(index), "list the segments").size();
  }
  std::filesystem::remove_all(dir);
  return series;
}

// --- Report ---------------------------------------------------------------

void print_commits(const char* name, const CommitSeries& series, double sync_ms, bool small) {
  const double p50 = quantile(series.ms, 0.5), p99 = quantile(series.ms, 0.99);
  const double syncs = median(series.syncs);
  const double lo = *std::min_element(series.syncs.begin(), series.syncs.end());
  const double hi = *std::max_element(series.syncs.begin(), series.syncs.end());
  if (lo == 0) {
    std::fprintf(stderr, "%s: a commit counted no fdatasync: the directory's fail point names changed\n",
                 program_invocation_short_name);
    std::exit(1);
  }
  const double floor = syncs * sync_ms;
  std::printf("%-46s p50 %8.3f ms  p99 %8.3f ms  fdatasyncs %.0f", name, p50, p99, syncs);
  if (lo != hi) std::printf(" (%.0f to %.0f)", lo, hi);
  std::printf("  floor %.3f ms", floor);
  if (small) std::printf("  target p50 <= floor + 2 ms: %s", verdict(p50 <= floor + 2).c_str());
  std::printf("  (%zu commits, %zu segments at the end)\n", series.ms.size(), series.segments_at_end);
}

}  // namespace

int main(int argc, char** argv) {
  size_t docs = 300'000;
  size_t runs = 3;
  uint64_t seed = 7;
  size_t commits = 200;
  bool writer_only = false;
  Args args("skarvel-writer-bench",
            "the index writer through add_document and commit with 1 and 4 workers at 64 MiB each, beside "
            "SQLite FTS5 and Xapian; commit latencies beside their fdatasync floor");
  args.integer("--docs", &docs, "notes indexed by each rate run", 1000)
      .integer("--runs", &runs, "runs of each rate; the medians are shown", 1, 99)
      .integer("--seed", &seed, "the notes' seed")
      .integer("--commits", &commits, "commits timed in each latency series", 10, 1000)
      .flag("--writer-only", &writer_only, "the 1-worker rate alone, no references or commits (for profiling it)");
  args.parse(argc, argv);

  fail_point_hook().store(&count_syncs);
  std::fprintf(stderr, "generating %zu notes...\n", docs);
  const std::vector<Note> notes = make_notes(docs, seed);

  std::vector<double> one, four, text_only, fts, xapian;
  std::vector<RateRun> one_runs, four_runs;
  Fts5Run fts_last;
  XapianRun xapian_last;
  for (size_t r = 0; r < runs; ++r) {
    std::fprintf(stderr, "run %zu of %zu\n", r + 1, runs);
    one_runs.push_back(run_writer(notes, 1, false));
    one.push_back(one_runs.back().docs_per_s);
    if (writer_only) continue;
    four_runs.push_back(run_writer(notes, 4, false));
    four.push_back(four_runs.back().docs_per_s);
    text_only.push_back(run_writer(notes, 1, true).docs_per_s);
    fts_last = run_fts5(notes, docs);
    fts.push_back(fts_last.docs_per_s);
    xapian_last = run_xapian(notes);
    xapian.push_back(xapian_last.docs_per_s);
  }
  if (writer_only) {
    print_rate("writer, 1 worker, relay documents", one, "");
    return 0;
  }

  std::fprintf(stderr, "commit latencies...\n");
  const std::string probe_dir = scratch_dir_removed_at_exit();
  const std::vector<double> sync_ms = fdatasync_latencies(probe_dir, 200);
  const CommitSeries single = commits_of_documents(notes, 1, commits);
  const CommitSeries hundred = commits_of_documents(notes, 100, commits);
  const CommitSeries deletes = commits_of_deletes(notes, commits);

  const size_t cpus = cpus_available();
  const double r1 = median(one), r4 = median(four), rf = median(fts), rx = median(xapian);
  std::printf("%zu notes a run; %zu CPUs available; indexes on %s\n", docs, cpus, file_system_of(probe_dir).c_str());
  print_rate("writer, 1 worker, relay documents", one, "target >= 80000: " + verdict(r1 >= 80000));
  print_rate("writer, 4 workers, relay documents", four,
             cpus >= 4 ? printed("%.2fx of 1 worker", r4 / r1) + ", target >= 2.5x: " + verdict(r4 >= 2.5 * r1)
                       : printed("%.2fx of 1 worker", r4 / r1) + ", target n/a with fewer than 4 CPUs");
  print_rate("writer, 1 worker, the text field alone", text_only,
             printed("beside FTS5 %.2fx, beside Xapian %.2fx", median(text_only) / rf, median(text_only) / rx));
  print_rate("FTS5, the same texts", fts, "");
  print_rate("Xapian, the same tokens", xapian, "");
  std::printf("%-46s %10.2fx         target >= 1.5x: %s\n", "writer (1 worker) / FTS5", r1 / rf,
              verdict(r1 >= 1.5 * rf).c_str());
  std::printf("%-46s %10.2fx         target >= 1.5x: %s\n", "writer (1 worker) / Xapian", r1 / rx,
              verdict(r1 >= 1.5 * rx).c_str());
  std::printf("%-46s %10.0f s       target < 180 s: %s\n", "10M-document rebuild at the 4-worker rate", 1e7 / r4,
              verdict(1e7 / r4 < 180).c_str());
  std::printf("%-46s analyzer %zu, FTS5 %llu, Xapian %llu\n", "distinct terms of the texts", distinct_tokens(notes),
              (unsigned long long)fts_last.distinct_terms, (unsigned long long)xapian_last.distinct_terms);
  const auto print_peak = [](const char* name, const std::vector<RateRun>& rs, size_t workers) {
    std::vector<double> v;
    bool reset = true;
    for (const RateRun& r : rs) {
      v.push_back(static_cast<double>(r.peak_above_start) / (1 << 20));
      reset = reset && r.peak_reset;
    }
    std::printf("%-46s %10.1f MiB     budget %zu MiB, %zu segments%s\n", name, median(v),
                workers * kWorkerBudget >> 20, rs.back().segments,
                reset ? "" : " (VmHWM could not be reset: the process's peak)");
  };
  print_peak("peak RSS above the start, 1 worker", one_runs, 1);
  print_peak("peak RSS above the start, 4 workers", four_runs, 4);
  std::printf("%-46s p50 %8.3f ms  p99 %8.3f ms  (new 4 KiB files)\n", "fdatasync", quantile(sync_ms, 0.5),
              quantile(sync_ms, 0.99));
  const double sync_p50 = quantile(sync_ms, 0.5);
  print_commits("commit of 1 document", single, sync_p50, true);
  print_commits("commit of 100 documents", hundred, sync_p50, true);
  print_commits("commit of 1000 deletes over 30 segments", deletes, sync_p50, false);
  return 0;
}
