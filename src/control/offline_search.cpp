/*
 * Opens the search index inside the process that runs the command, either with the state needed to
 * change it or for searching alone. A writing open splits what it gets in two: the search half is
 * shared, the indexer state sits behind the SearchIndexCell interface with one owner. Documents
 * are dropped with delete_seqs and then committed.
 */
#include "control/offline_search.h"

#include <utility>

#include "search_index/search_index.h"

namespace kavro {

namespace {

// The indexer's state of an index opened for the command, which it owns alone.
class OpenedSearchCell final : public SearchIndexCell {
 public:
  explicit OpenedSearchCell(IndexerState state) : state_(std::move(state)) {}
  Status delete_seqs(std::vector<uint64_t> seqs) override { return state_.delete_seqs(seqs); }
  Status commit() override { return state_.commit(); }

 private:
  IndexerState state_;
};

}  // namespace

Result<OfflineSearchIndex> open_search_here(const SearchIndexPlace& place, Store& store) {
  auto opened = SearchIndex::open(place.dir, place.excluded_kinds, store);
  if (!opened) return std::move(opened).error();
  OfflineSearchIndex here;
  here.search = std::move(opened->index);
  here.cell = std::make_unique<OpenedSearchCell>(std::move(opened->state));
  return here;
}

Status forget_in_search_here(const SearchIndexPlace& place, Store& store, std::span<const uint64_t> seqs) {
  auto here = open_search_here(place, store);
  if (!here) return std::move(here).error();
  // Copies the span, since the cell takes a vector of its own. A failed deletion returns here, so
  // commit runs only after a deletion that succeeded.
  if (Status st = here->cell->delete_seqs(std::vector<uint64_t>(seqs.begin(), seqs.end())); !st) return st;
  return here->cell->commit();
}

Result<std::shared_ptr<const SearchPort>> open_search_for_reading(const SearchIndexPlace& place,
                                                                  const Store& store) {
  auto opened = SearchIndex::open_for_reading(place.dir, place.excluded_kinds, store);
  if (!opened) return std::move(opened).error();
  return std::shared_ptr<const SearchPort>(std::move(opened).value());
}

}  // namespace kavro
