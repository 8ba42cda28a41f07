/*
 * Assembles searchers and answers their accessors from one constant State. SearcherAccess::make
 * checks that the generation and the store readers fit the segment readers, then moves all of it
 * into the State that the Searcher owns. Accessors returning references point into that State, so
 * the results must not outlive the searcher. Term and token statistics are handed to the shared
 * sum helpers, which work on the searcher itself.
 */
#include "skarvel/src/reader/searcher.h"

namespace skarvel {

SearcherGeneration generation_of_readers(const std::vector<SegmentReader>& readers, uint64_t id) {
  SearcherGeneration::Segments segments;
  // The delete opstamp is part of each entry, so the same segments with newer deletes compare as a
  // different set.
  for (const SegmentReader& r : readers) segments.insert_or_assign(r.segment_id(), r.delete_opstamp());
  return SearcherGeneration(std::move(segments), id);
}

std::shared_ptr<const Searcher> SearcherAccess::make(Index index, std::vector<SegmentMeta> metas,
                                                     std::vector<SegmentReader> readers,
                                                     std::vector<StoreReader> store_readers,
                                                     TrackedGeneration generation) {
  // The null test comes first because the comparison dereferences the generation. Passing its own
  // id to the rebuilt generation leaves the segment maps as the thing compared. Both checks must
  // precede the moves below, which empty the vectors.
  SKARVEL_CHECK(generation != nullptr &&
                    generation_of_readers(readers, generation->id()).segments() == generation->segments(),
                "Set of segments referenced by this Searcher and its SearcherGeneration must match");
  SKARVEL_CHECK(store_readers.size() == readers.size(), "one store reader per segment reader");
  auto state = std::make_unique<const Searcher::State>(Searcher::State{
      std::move(index), std::move(metas), std::move(readers), std::move(store_readers), std::move(generation)});
  return std::shared_ptr<const Searcher>(new Searcher(std::move(state)));
}

Searcher::Searcher(std::unique_ptr<const State> state) : state_(std::move(state)) {}
// Defined here, where State is a complete type, as destroying the unique_ptr requires.
Searcher::~Searcher() = default;

const Index& Searcher::index() const { return state_->index; }
const SearcherGeneration& Searcher::generation() const { return *state_->generation; }
const Schema& Searcher::schema() const { return state_->index.schema(); }
size_t Searcher::num_segments() const { return state_->readers.size(); }
// The ordinal is not range-checked: callers must keep it below num_segments().
const SegmentView& Searcher::segment(size_t ord) const { return state_->readers[ord]; }

Result<uint64_t> Searcher::total_num_tokens(Field field) const { return sum_total_num_tokens(*this, field); }

Result<uint64_t> Searcher::total_num_docs() const { return sum_total_num_docs(*this); }

Result<uint64_t> Searcher::doc_freq(const Term& term) const { return sum_doc_freq(*this, term); }

}  // namespace skarvel
