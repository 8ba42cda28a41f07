/*
 * Builds the bytes of one merged dictionary column. A walk over the inputs' dictionaries in key
 * order writes the united key table and fills, per input, a map from old ordinal to new one. After
 * that the merged row index is written, and the inputs' ordinals are read in merge order through
 * those maps into the value codecs. The maps must therefore be complete before the first ordinal
 * is read.
 */
#include "skarvel-columnar/merge/merge_dict_column.h"

#include <algorithm>
#include <string>

#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "skarvel-columnar/merge/merged_values.h"
#include "skarvel-columnar/merge/term_merger.h"
#include "skarvel-columnar/replay_values.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel-sstable/writer.h"

namespace skarvel::columnar {
namespace {

// Marks an old ordinal whose key was dropped. MergedColumnValues::read tests for this same
// UINT64_MAX, so the two must stay equal; new ordinals count up from 0 and do not reach it.
constexpr uint64_t kUnmapped = UINT64_MAX;

// The ordinals the live docs of an input use, sorted and distinct. Held as
// a list, not a bit per term: a damaged footer may claim any term count.
std::vector<uint64_t> used_ordinals(const DictionaryColumn& column, const ReadOnlyBitSet& alive, uint32_t num_rows) {
  std::vector<uint64_t> used;
  const ColumnIndex& index = column.term_ord_column().index();
  const ColumnValuesU64& ords = *column.term_ord_column().values().raw();
  ReadOnlyBitSetIter it = alive.iter();
  while (const std::optional<uint32_t> doc = it.next()) {
    if (*doc >= num_rows) break;
    const RowRange rows = index.value_rows(*doc);
    for (uint32_t r = rows.start; r < rows.end; ++r) used.push_back(ords.get_val(r));
  }
  // merge_dict_column looks ordinals up by binary search, so the list must be sorted.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

}  // namespace

Result<void> merge_dict_column(std::span<const uint32_t> num_rows, std::span<const DictionaryColumn* const> columns,
                               const MergeOrder& order, std::vector<uint8_t>& out) {
  const size_t n = columns.size();
  std::vector<ColumnIndex> indexes;
  std::vector<std::vector<uint64_t>> maps(n);
  // No value means that the input keeps its whole dictionary; an empty list means that none of its
  // keys is in use.
  std::vector<std::optional<std::vector<uint64_t>>> used(n);
  std::vector<TermMerger::Item> items;
  const bool shuffled = order.kind() == MergeOrder::Kind::Shuffled;
  if (shuffled) SKARVEL_CHECK(order.alive().size() == n, "assertion failed: `(left == right)` alive sets per input");
  for (size_t i = 0; i < n; ++i) {
    if (columns[i] == nullptr) {
      // An absent column still takes a slot, so that indexes[i] stays input i and its docs count
      // as docs without a value.
      indexes.push_back(ColumnIndex::empty(num_rows[i]));
      continue;
    }
    indexes.push_back(columns[i]->term_ord_column().index());
    if (shuffled && order.alive_of(i) != nullptr) used[i] = used_ordinals(*columns[i], *order.alive_of(i), num_rows[i]);
    SKARVEL_ASSIGN_OR_RETURN(sstable::Streamer stream, columns[i]->dictionary().stream());
    items.push_back(TermMerger::Item{std::move(stream), i});
  }

  // The dictionary goes first in the column.
  VecSink dictionary;
  {
    sstable::SSTableWriter table(dictionary, sstable::ValueKind::kVoid);
    TermMerger merger(std::move(items));
    std::string previous;
    bool first = true;
    uint64_t next_ord = 0;
    while (true) {
      SKARVEL_ASSIGN_OR_RETURN(const bool more, merger.advance());
      if (!more) break;
      // Damaged inputs only: the merged keys would go out of order.
      if (!first && merger.key() <= previous) {
        return SkarvelError::invalid_data("a dictionary's keys are not in increasing order");
      }
      first = false;
      previous.assign(merger.key());
      // One input with a live use is enough to keep a key. An input without a used list keeps its
      // keys unconditionally.
      bool keep = !shuffled;
      for (const TermMerger::Item& item : merger.current()) {
        const auto& u = used[item.segment_ord];
        if (!u || std::binary_search(u->begin(), u->end(), item.streamer.term_ord())) keep = true;
      }
      if (!keep) continue;  // used by deleted docs only
      // Inputs [a, c] and [b, c] merge to a=0, b=1, c=2, with maps {0, 2} and {1, 2}. If only
      // deleted docs use a, then b=0, c=1, and the maps are {kUnmapped, 1} and {0, 1}.
      for (const TermMerger::Item& item : merger.current()) {
        const uint64_t ord = item.streamer.term_ord();
        if (ord >= columns[item.segment_ord]->dictionary().num_terms()) {
          return SkarvelError::invalid_data("a dictionary holds more keys than its term count");
        }
        // Grown key by key: its length is that of the keys read, not the count claimed.
        std::vector<uint64_t>& map = maps[item.segment_ord];
        // The resize fills the gaps left by dropped keys with kUnmapped, so a later lookup of such
        // an ordinal is noticed.
        if (ord >= map.size()) map.resize(ord + 1, kUnmapped);
        map[ord] = next_ord;
      }
      SKARVEL_TRY(table.insert(merger.key()));
      // Rises only after an insert, which keeps the new ordinal equal to the key's position in the
      // merged table.
      ++next_ord;
    }
    SKARVEL_TRY(table.finish());
  }
  const size_t dictionary_len = dictionary.bytes.size();
  SKARVEL_CHECK(dictionary_len <= UINT32_MAX, "merge_dict_column: a dictionary of 4 GiB or more");
  out.insert(out.end(), dictionary.bytes.begin(), dictionary.bytes.end());

  const MergedIndex index = merge_column_index(indexes, order);
  const uint32_t index_len = write_column_index(index.source(), out);
  std::vector<std::shared_ptr<const ColumnValuesU64>> ords(n);
  for (size_t i = 0; i < n; ++i) {
    if (columns[i] != nullptr) ords[i] = columns[i]->term_ord_column().values().raw();
  }
  const RemappedTermOrdinals remapped(index, indexes, ords, maps, order);
  SKARVEL_CHECK(write_u64_values(remapped, kValueCodecs, out).ok(), "Bitpacked applies to every sequence");
  // Lookups happen while the values are being written, so the flag can be tested only afterwards.
  // On this error `out` already holds the dictionary and what followed it.
  if (remapped.unmapped()) return SkarvelError::invalid_data("a dictionary misses a key its column refers to");
  append_u32(out, index_len);
  append_u32(out, static_cast<uint32_t>(dictionary_len));
  return {};
}

}  // namespace skarvel::columnar
