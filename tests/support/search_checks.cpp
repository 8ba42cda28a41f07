/*
 * Gives tests both sides of a comparison: the seqs the search index holds and those the store's
 * records say it should hold. Both lists come out ascending, so they can be compared directly.
 */
#include "support/search_checks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "support/events.h"
#include "record/record.h"
#include "search_index/document.h"
#include "search_index/search_index.h"
#include "store/record_reads.h"
#include "store/store.h"
#include <skarvel/searcher.h>
#include <skarvel/segment_view.h>

namespace kavro {

std::vector<uint64_t> indexed_seqs(const SearchIndex& index) {
  std::vector<uint64_t> out;
  std::shared_ptr<const skarvel::Searcher> searcher = index.reader.searcher();
  for (size_t ord = 0; ord < searcher->num_segments(); ++ord) {
    const skarvel::SegmentView& seg = searcher->segment(ord);
    auto column = seg.fast_field_u64("seq");
    EXPECT_TRUE(column.ok());
    if (!column.ok() || !*column) continue;
    const skarvel::AliveBitSet* alive = seg.alive_bitset();
    // max_doc counts deleted documents too, so they are filtered out here; a null bitset means the
    // segment has none.
    for (uint32_t doc = 0; doc < seg.max_doc(); ++doc) {
      if (alive && !alive->contains(doc)) continue;
      skarvel::ValueRows rows = (*column)->value_rows(doc);
      for (uint32_t r = rows.start; r < rows.end; ++r) out.push_back((*column)->value(r));
    }
  }
  // Segments are read one after another, so their seqs need sorting. Duplicates are kept, so a seq
  // indexed twice shows up twice.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<uint64_t> indexable_seqs(const Store& store, const SearchIndex& index, uint64_t below) {
  std::vector<uint64_t> out;
  // One read transaction serves the whole loop, so each seq is judged against the same snapshot.
  auto txn = must(store.begin_read());
  for (uint64_t seq = 0; seq < below; ++seq) {
    auto rec = must(linked_record(store.tables, txn, seq));
    if (!rec) continue;
    std::optional<RecordView> view = Record::decode_header(*rec);
    // Undecodable headers are skipped before the version check, which needs the view.
    if (!view || !must(is_current_version(store.tables, txn, seq, *view))) continue;
    if (SearchDocument::from_record(index, seq, *view)) out.push_back(seq);
  }
  return out;
}

std::optional<uint64_t> committed_next_seq(const SearchIndex& index) {
  auto text = index.index.load_payload();
  if (!text.ok() || !*text) return std::nullopt;
  std::optional<Payload> p = Payload::parse(**text);
  if (!p) return std::nullopt;
  return p->next_seq;
}

bool holds(const SearchIndex& index, uint64_t seq) {
  // Collects the whole index on each call; the binary search relies on that list being sorted.
  std::vector<uint64_t> in = indexed_seqs(index);
  return std::binary_search(in.begin(), in.end(), seq);
}

}  // namespace kavro
