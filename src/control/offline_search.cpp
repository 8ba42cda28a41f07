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

Result<std::unique_ptr<SearchIndexCell>> open_search_cell(const SearchIndexPlace& place, Store& store) {
  auto opened = SearchIndex::open(place.dir, place.excluded_kinds, store);
  if (!opened) return std::move(opened).error();
  return std::unique_ptr<SearchIndexCell>(std::make_unique<OpenedSearchCell>(std::move(opened->state)));
}

Status forget_in_search_here(const SearchIndexPlace& place, Store& store, std::span<const uint64_t> seqs) {
  auto cell = open_search_cell(place, store);
  if (!cell) return std::move(cell).error();
  if (Status st = (*cell)->delete_seqs(std::vector<uint64_t>(seqs.begin(), seqs.end())); !st) return st;
  return (*cell)->commit();
}

}  // namespace kavro
