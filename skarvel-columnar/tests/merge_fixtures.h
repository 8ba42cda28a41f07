// Small inputs for the merge tests: files of one column "x" (values per doc
// or strings per doc), an input's column index, alive sets from a pattern
// of live docs, sorted-string tables, and a merge of files in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel-columnar/merge/merge.h"
#include "skarvel-columnar/merge/term_merger.h"
#include "skarvel-columnar/tests/columnar_files.h"
#include "skarvel-common/bitset.h"
#include "skarvel-sstable/writer.h"

namespace skarvel::columnar::test {

// A column "x" with per doc that many values, 0, 1, 2, ...
inline std::vector<uint8_t> counts_file(const std::vector<int>& per_doc) {
  ColumnarWriter w;
  for (uint32_t d = 0; d < per_doc.size(); ++d) {
    for (int k = 0; k < per_doc[d]; ++k) EXPECT_TRUE(w.record_numerical(d, "x", NumericalValue::u64(k)).ok());
  }
  return serialize(w, static_cast<uint32_t>(per_doc.size()));
}

// A Str column "x" with per doc its strings.
inline std::vector<uint8_t> strings_file(const std::vector<std::vector<std::string>>& per_doc) {
  ColumnarWriter w;
  for (uint32_t d = 0; d < per_doc.size(); ++d) {
    for (const std::string& s : per_doc[d]) EXPECT_TRUE(w.record_str(d, "x", s).ok());
  }
  return serialize(w, static_cast<uint32_t>(per_doc.size()));
}

// The index of column "x", or an Empty one over the file's rows.
inline ColumnIndex index_of_file(const std::vector<uint8_t>& file) {
  const ColumnarReader r = open_file(file);
  const auto handles = r.read_columns("x").value();
  if (handles.empty()) return ColumnIndex::empty(r.num_rows());
  return handles[0].open_u64_lenient().value()->index();
}

// The alive sets of inputs of `counts` docs: pattern[s] gives input s's
// live docs, or is empty for an input without deletes (no set).
struct Deletes {
  std::vector<std::optional<ReadOnlyBitSet>> sets;
  std::vector<const ReadOnlyBitSet*> alive;
  std::vector<OldRow> old_rows;  // the live docs, input by input

  Deletes(const std::vector<uint32_t>& counts, const std::vector<std::vector<bool>>& pattern)
      : sets(counts.size()), alive(counts.size()) {
    for (uint32_t s = 0; s < counts.size(); ++s) {
      BitSet set = BitSet::with_max_value(counts[s]);
      for (uint32_t r = 0; r < counts[s]; ++r) {
        if (!pattern[s].empty() && !pattern[s][r]) continue;
        set.insert(r);
        old_rows.push_back({s, r});
      }
      if (pattern[s].empty()) continue;
      std::vector<uint8_t> bytes;
      set.serialize(bytes);
      sets[s] = ReadOnlyBitSet::open(OwnedBytes(std::move(bytes))).value();
      alive[s] = &*sets[s];
    }
  }
  Deletes(const Deletes&) = delete;
  Deletes& operator=(const Deletes&) = delete;
};

// A sorted-string table of `keys` without values.
inline std::vector<uint8_t> table_of(const std::vector<std::string>& keys) {
  VecSink sink;
  sstable::SSTableWriter w(sink, sstable::ValueKind::kVoid);
  for (const std::string& k : keys) EXPECT_TRUE(w.insert(k).ok());
  EXPECT_TRUE(w.finish().ok());
  return sink.bytes;
}

// Walks a TermMerger over tables of keys, segment s reading table s: one
// line per distinct key, "key s:ord" for each segment holding it. `at_end`
// sees the merger after its advance gave false.
inline std::vector<std::string> merge_tables(const std::vector<std::vector<std::string>>& tables,
                                             const std::function<void(TermMerger&)>& at_end = {}) {
  std::vector<std::vector<uint8_t>> bytes;
  for (const auto& t : tables) bytes.push_back(table_of(t));
  std::vector<sstable::Dictionary> dicts;
  for (const auto& b : bytes) dicts.push_back(sstable::Dictionary::open(FileSlice(OwnedBytes(b))).value());
  std::vector<TermMerger::Item> items;
  for (uint64_t s = 0; s < dicts.size(); ++s) items.push_back({dicts[s].stream().value(), s});
  TermMerger merger(std::move(items));
  std::vector<std::string> lines;
  while (merger.advance().value()) {
    std::string line(merger.key());
    for (const TermMerger::Item& item : merger.current()) {
      line += fmt::format(" {}:{}", item.segment_ord, item.streamer.term_ord());
    }
    lines.push_back(line);
  }
  if (at_end) at_end(merger);
  return lines;
}

inline Result<std::vector<uint8_t>> merge_files(const std::vector<std::vector<uint8_t>>& files, const MergeOrder& order,
                                                std::span<const RequiredColumn> required = {}) {
  std::vector<ColumnarReader> readers;
  for (const std::vector<uint8_t>& f : files) readers.push_back(open_file(f));
  std::vector<const ColumnarReader*> inputs;
  for (const ColumnarReader& r : readers) inputs.push_back(&r);
  VecSink sink;
  SKARVEL_TRY(Columnar::merge(inputs, required, order, sink));
  return sink.bytes;
}

}  // namespace skarvel::columnar::test
