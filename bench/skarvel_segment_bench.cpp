// One segment writer fed the relay's documents (seq, kind, pubkey,
// created_at, text, names, facets) until its 64 MiB budget is spent, then
// serialised, beside the same run's reference: SQLite FTS5 (a contentless
// table, detail=column, unicode61 with remove_diacritics 2, one
// transaction) fed the same raw texts; a second writer indexing the text
// field alone stands beside it like for like. Both rates include tokenizing. The
// index size compares the text field's term dictionary and postings with
// FTS5's shadow tables; the whole segment's bytes stand beside it.
//
//   skarvel-segment-bench [--docs N] [--runs N] [--seed N] [--writer-only]
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bench_args.h"
#include "bench_util.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "fts5_reference.h"
#include "skarvel_index_bench.h"
#include "skarvel_notes_bench.h"

namespace {

using namespace skarvel;
using namespace kavro::bench;

constexpr size_t kFlushMargin = 1'000'000;

struct OursRun {
  size_t docs = 0;
  double docs_per_s = 0;
  double serialize_s = 0;
  SegmentBytes bytes;
};

// With `text_only`, the documents hold the text field alone and the segment
// takes `limit` of them (the relay documents' count, so both index the same texts).
OursRun run_ours(const std::vector<Note>& notes, bool text_only = false, size_t limit = SIZE_MAX) {
  const std::string dir = scratch_dir_removed_at_exit();
  Index index = new_index(dir, text_only ? text_schema() : relay_schema());
  Segment segment = new_segment(index);
  SegmentWriter writer = must(SegmentWriter::for_segment(kWorkerBudget, segment), "create the segment writer");
  OursRun run;
  const auto start = Clock::now();
  for (const Note& note : notes) {
    if (run.docs == limit) break;
    must(writer.add_document(AddOperation{note.seq, text_only ? text_document(note) : to_document(note)}),
         "add a document");
    ++run.docs;
    // The worker's check after each batch, here after each document.
    if (writer.mem_usage() >= kWorkerBudget - kFlushMargin) break;
  }
  const double index_s = seconds_since(start);
  run.docs_per_s = static_cast<double>(run.docs) / index_s;
  const auto ser = Clock::now();
  must(std::move(writer).finalize(), "finalize the segment");
  run.serialize_s = seconds_since(ser);

  run.bytes = segment_bytes(dir, segment);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  size_t docs = 300'000;
  size_t runs = 3;
  uint64_t seed = 7;
  bool writer_only = false;
  kavro::bench::Args args("skarvel-segment-bench",
                          "one segment writer filled to its 64 MiB budget and serialised, beside SQLite FTS5");
  args.integer("--docs", &docs, "notes generated (the segment takes those that fit its budget)", 1000)
      .integer("--runs", &runs, "runs of each side; the medians are shown", 1, 99)
      .integer("--seed", &seed, "the notes' seed")
      .flag("--writer-only", &writer_only, "the segment writer alone, no FTS5 (for profiling it)");
  args.parse(argc, argv);

  std::fprintf(stderr, "generating %zu notes...\n", docs);
  const std::vector<Note> notes = make_notes(docs, seed);
  std::vector<double> ours_rate, ours_ser, fts_rate, text_rate;
  OursRun last;
  Fts5Run fts_last;
  for (size_t r = 0; r < runs; ++r) {
    std::fprintf(stderr, "run %zu of %zu\n", r + 1, runs);
    last = run_ours(notes);
    ours_rate.push_back(last.docs_per_s);
    ours_ser.push_back(last.serialize_s);
    if (writer_only) continue;
    text_rate.push_back(run_ours(notes, true, last.docs).docs_per_s);
    fts_last = run_fts5(notes, last.docs);
    fts_rate.push_back(fts_last.docs_per_s);
  }
  if (writer_only) {
    std::printf("segment writer: %zu documents, %.0f docs/s, serialised in %.3f s\n", last.docs, median(ours_rate),
                median(ours_ser));
    return 0;
  }
  const double rate = median(ours_rate), fts = median(fts_rate), ser = median(ours_ser);
  std::printf("documents in the segment: %zu (budget %zu bytes)\n", last.docs, kWorkerBudget);
  std::printf("%-44s %12.0f docs/s  (runs:", "segment writer, relay documents", rate);
  for (double v : ours_rate) std::printf(" %.0f", v);
  std::printf(")  target >= 80000: %s\n", rate >= 80000 ? "met" : "missed");
  std::printf("%-44s %12.0f docs/s  (runs:", "segment writer, the text field alone", median(text_rate));
  for (double v : text_rate) std::printf(" %.0f", v);
  std::printf(")  beside FTS5: %.2fx\n", median(text_rate) / fts);
  std::printf("%-44s %12.0f docs/s  (runs:", "FTS5, the same texts", fts);
  for (double v : fts_rate) std::printf(" %.0f", v);
  std::printf(")\n");
  std::printf("%-44s %12.2fx          target >= 1.5x: %s\n", "segment writer / FTS5", rate / fts,
              rate / fts >= 1.5 ? "met" : "missed");
  std::printf("%-44s %12.3f s       (runs:", "serialisation of the segment", ser);
  for (double v : ours_ser) std::printf(" %.3f", v);
  std::printf(")  target < 2 s: %s\n", ser < 2 ? "met" : "missed");
  std::printf("%-44s %12llu bytes  (%.1f a doc)\n", "text field: .term + .idx", (unsigned long long)last.bytes.text_index,
              static_cast<double>(last.bytes.text_index) / static_cast<double>(last.docs));
  std::printf("%-44s %12llu bytes  (%.1f a doc)  target: text <= FTS5: %s\n", "FTS5 shadow tables",
              (unsigned long long)fts_last.index_bytes,
              static_cast<double>(fts_last.index_bytes) / static_cast<double>(last.docs),
              last.bytes.text_index <= fts_last.index_bytes ? "met" : "missed");
  std::printf("%-44s %12llu bytes  (%.1f a doc)\n", "whole segment", (unsigned long long)last.bytes.total,
              static_cast<double>(last.bytes.total) / static_cast<double>(last.docs));
  for (const auto& [suffix, bytes] : last.bytes.components)
    std::printf("  %-42s %12llu bytes  (%.2f a doc)\n", suffix.c_str(), (unsigned long long)bytes,
                static_cast<double>(bytes) / static_cast<double>(last.docs));
  return 0;
}
