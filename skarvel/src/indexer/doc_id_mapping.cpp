/*
 * Gives each document that survives a merge its new id, and inverts that numbering for one input.
 * The inputs are walked in order, each alive document's old address is appended to one list, and
 * the start of each input's run is noted, so the inversion reads a single run. If the first input
 * has 3 documents with id 1 deleted and the second has 2, new ids 0 to 3 stand for (0,0), (0,2),
 * (1,0) and (1,1).
 */
#include "skarvel/src/indexer/doc_id_mapping.h"

#include "skarvel-common/error.h"
#include "skarvel/src/index/segment_reader.h"

namespace skarvel {

SegmentDocIdMapping SegmentDocIdMapping::stacked(std::span<const SegmentReader> readers) {
  SegmentDocIdMapping m;
  uint64_t total = 0;
  for (const SegmentReader& r : readers) total += r.num_docs();
  // Summed in 64 bits and checked first, because the run starts below are narrowed to 32 bits.
  SKARVEL_CHECK(total <= UINT32_MAX, "SegmentDocIdMapping: the merged document count overflows u32");
  m.columnar_.new_to_old.reserve(total);
  m.alive_.reserve(readers.size());
  for (size_t i = 0; i < readers.size(); ++i) {
    const SegmentReader& r = readers[i];
    const uint32_t segment = static_cast<uint32_t>(i);
    m.max_docs_.push_back(r.max_doc());
    m.run_starts_.push_back(static_cast<uint32_t>(m.columnar_.new_to_old.size()));
    const ReadOnlyBitSet* alive = r.alive_bitset();
    if (alive == nullptr || r.num_deleted_docs() == 0) {
      m.alive_.emplace_back();
      for (DocId d = 0; d < r.max_doc(); ++d) m.columnar_.new_to_old.push_back({segment, d});
    } else {
      m.type_ = MappingType::StackedWithDeletes;
      m.alive_.emplace_back(*alive);
      ReadOnlyBitSetIter it = m.alive_.back()->iter();
      while (const std::optional<uint32_t> d = it.next()) m.columnar_.new_to_old.push_back({segment, *d});
    }
  }
  // The closing entry lets old_to_new() bound the last run like the others.
  m.run_starts_.push_back(static_cast<uint32_t>(m.columnar_.new_to_old.size()));
  // Taken once alive_ is complete: a vector that grew afterwards could move the sets and leave
  // these pointers dangling.
  for (const std::optional<ReadOnlyBitSet>& a : m.alive_) m.columnar_.alive.push_back(a ? &*a : nullptr);
  return m;
}

std::vector<std::optional<DocId>> SegmentDocIdMapping::old_to_new(size_t input) const {
  SKARVEL_CHECK(input < max_docs_.size(), "SegmentDocIdMapping::old_to_new: no such input");
  // Starts as all none; deleted documents are absent from the run and stay that way.
  std::vector<std::optional<DocId>> map(max_docs_[input]);
  const std::span<const columnar::OldRow> rows = new_to_old();
  for (uint32_t n = run_starts_[input]; n < run_starts_[input + 1]; ++n) map[rows[n].row] = n;
  return map;
}

}  // namespace skarvel
