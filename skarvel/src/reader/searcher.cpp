#include "skarvel/src/reader/searcher.h"

namespace skarvel {

SearcherGeneration SearcherGeneration::of_readers(const std::vector<SegmentReader>& readers, uint64_t id) {
  Segments segments;
  for (const SegmentReader& r : readers) segments.insert_or_assign(r.segment_id(), r.delete_opstamp());
  return SearcherGeneration(std::move(segments), id);
}

Searcher::Searcher(Index index, std::vector<SegmentMeta> metas, std::vector<SegmentReader> readers,
                   std::vector<StoreReader> store_readers, TrackedGeneration generation)
    : index_(std::move(index)),
      metas_(std::move(metas)),
      readers_(std::move(readers)),
      store_readers_(std::move(store_readers)),
      generation_(std::move(generation)) {
  SKARVEL_CHECK(generation_ != nullptr &&
                    SearcherGeneration::of_readers(readers_, generation_->id()).segments() == generation_->segments(),
                "Set of segments referenced by this Searcher and its SearcherGeneration must match");
  SKARVEL_CHECK(store_readers_.size() == readers_.size(), "one store reader per segment reader");
}

Result<uint64_t> Searcher::total_num_tokens(Field field) const { return sum_total_num_tokens(*this, field); }

Result<uint64_t> Searcher::total_num_docs() const { return sum_total_num_docs(*this); }

Result<uint64_t> Searcher::doc_freq(const Term& term) const { return sum_doc_freq(*this, term); }

}  // namespace skarvel
