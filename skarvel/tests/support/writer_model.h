// What the index-writer tests share: a schema of a sequence-number field
// and a text field, its documents, and the checks of a committed index
// against the documents a model says are alive.
#pragma once

#include <skarvel/document.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/term.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/reader/searcher.h"
#include "skarvel/tests/reader/last_commit.h"

namespace skarvel::test {

inline constexpr Field kSeqField{0};
inline constexpr Field kTextField{1};

// "seq" as the relay's indexer keys its documents (indexed, fast, stored),
// and a stored text of a few words.
inline Schema seq_text_schema() {
  SchemaBuilder b;
  b.add_field(FieldEntry("seq", FieldType::u64({true, false, true, true, false})));
  const TextOptions text{TextFieldIndexing{RecordOption::WithFreqs, true, "default"}, true, {}, false};
  b.add_field(FieldEntry("text", FieldType::str(text)));
  return std::move(b).build();
}

// The text of document `seq`: words of a small vocabulary, so that terms
// repeat across documents and segments.
inline std::string seq_doc_text(uint64_t seq) { return fmt::format("w{} w{} common", seq % 7, seq % 13); }

inline IndexDocument seq_doc(uint64_t seq) {
  IndexDocument doc;
  (void)doc.add_u64(kSeqField, seq);
  (void)doc.add_text(kTextField, seq_doc_text(seq));
  return doc;
}

inline Term seq_term(uint64_t seq) { return Term::from_u64(kSeqField, seq); }

// The documents alive after a commit: how many of each sequence number.
using AliveModel = std::map<uint64_t, uint32_t>;

inline uint64_t total_of(const AliveModel& model) {
  uint64_t n = 0;
  for (const auto& [seq, count] : model) n += count;
  return n;
}

// Where the documents `searcher` shows differ from `model` (empty when they
// do not): each sequence number of `seqs` counted, and the alive documents
// in all.
inline std::vector<std::string> differences_in(const Searcher& searcher, const AliveModel& model,
                                               const std::vector<uint64_t>& seqs) {
  std::vector<std::string> out;
  uint64_t alive = 0;
  for (const SegmentReader& r : segment_readers(searcher)) alive += r.num_docs();
  if (alive != total_of(model)) out.push_back(fmt::format("{} documents alive, the model has {}", alive, total_of(model)));
  for (const uint64_t seq : seqs) {
    const auto it = model.find(seq);
    const uint64_t want = it == model.end() ? 0 : it->second;
    Result<uint64_t> got = TermQuery(seq_term(seq), RecordOption::Basic).count(searcher);
    if (!got.ok()) {
      out.push_back(fmt::format("count of seq {}: {}", seq, got.error().to_string()));
    } else if (*got != want) {
      out.push_back(fmt::format("seq {}: {} alive, the model has {}", seq, *got, want));
    }
  }
  return out;
}

// Where `index`'s last commit differs from `model`, through a searcher of
// the committed segments.
inline std::vector<std::string> differences_from(const Index& index, const AliveModel& model,
                                                 const std::vector<uint64_t>& seqs) {
  Result<std::shared_ptr<const Searcher>> searcher = last_commit_searcher(index);
  if (!searcher.ok()) return {"searcher: " + searcher.error().to_string()};
  return differences_in(**searcher, model, seqs);
}

// Every sequence number the model names (for differences_from).
inline std::vector<uint64_t> seqs_of(const AliveModel& model) {
  std::vector<uint64_t> out;
  for (const auto& [seq, count] : model) out.push_back(seq);
  return out;
}

inline constexpr size_t kFlushMargin = 1'000'000;
inline constexpr size_t kDocsPerSegment = 300;

// The per-worker budget at which a worker flushes once its segment holds
// a few hundred documents: a fresh segment writer already holds its term
// table and arenas (about 13 MiB), and its buffers then grow in steps as
// documents come. The flush threshold lies between what a writer holding
// kDocsPerSegment / 2 documents reports and what one holding
// kDocsPerSegment does, clear of the steps' small differences between
// documents; the budget is that plus the flush margin. Measured once.
inline size_t budget_per_worker() {
  static const size_t budget = [] {
    const size_t large = 64 << 20;
    RamDirectory ram;
    Result<Index> index = EngineIndexBuilder().schema(seq_text_schema()).create(ram.clone_box());
    if (!index.ok()) std::abort();
    Result<SegmentWriter> w = SegmentWriter::for_segment(large, new_segment(*index));
    if (!w.ok()) std::abort();
    size_t half = 0;
    for (uint64_t seq = 0; seq < kDocsPerSegment; ++seq) {
      if (seq == kDocsPerSegment / 2) half = w->mem_usage();
      Document doc;
      (void)doc.add_leaf(kSeqField, LeafValue::u64(seq));
      const std::string text = seq_doc_text(seq);
      (void)doc.add_leaf(kTextField, LeafValue::str(text));
      if (!w->add_document(AddOperation{seq, std::move(doc)}).ok()) std::abort();
    }
    const size_t b = half + (w->mem_usage() - half) / 2 + kFlushMargin;
    // The table's size follows the budget: the measure holds only if the
    // smaller budget still gets the table measured.
    const Result<size_t> small_table = initial_table_size(b), large_table = initial_table_size(large);
    if (!small_table.ok() || !large_table.ok() || *small_table != *large_table) std::abort();
    return b;
  }();
  return budget;
}

}  // namespace skarvel::test
