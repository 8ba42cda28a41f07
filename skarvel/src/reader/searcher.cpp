#include "skarvel/src/reader/searcher.h"

namespace skarvel {

Result<std::shared_ptr<const Searcher>> Searcher::open(const Index& index, const std::vector<SegmentMeta>& metas) {
  std::vector<SegmentReader> readers;
  readers.reserve(metas.size());
  for (const SegmentMeta& meta : metas) {
    SKARVEL_ASSIGN_OR_RETURN(SegmentReader reader, SegmentReader::open(index.segment(meta)));
    readers.push_back(std::move(reader));
  }
  return std::shared_ptr<const Searcher>(new Searcher(index, metas, std::move(readers)));
}

Result<uint64_t> Searcher::total_num_tokens(Field field) const { return sum_total_num_tokens(*this, field); }

Result<uint64_t> Searcher::total_num_docs() const { return sum_total_num_docs(*this); }

Result<uint64_t> Searcher::doc_freq(const Term& term) const { return sum_doc_freq(*this, term); }

}  // namespace skarvel
