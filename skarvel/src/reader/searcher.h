// The segments of one commit, opened: what searches of that point in time
// run on, the BM25 statistics summed over them, a document-store reader per
// segment, and the generation the searcher was numbered and tracked as.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel-common/weak_inventory.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/query/query.h"
#include "skarvel/src/store/reader.h"

namespace skarvel {

// Which segments, with which of their delete files, a searcher was built
// from, under an id of its reader. Two searchers of equal segments still
// have different ids.
class SearcherGeneration {
 public:
  // Per segment id, the opstamp of the delete file its reader applied, or
  // none without deletes.
  using Segments = std::map<SegmentId, std::optional<Opstamp>>;

  // The segments of `readers`; a later equal id replaces an earlier one.
  static SearcherGeneration of_readers(const std::vector<SegmentReader>& readers, uint64_t id);

  const Segments& segments() const { return segments_; }
  uint64_t id() const { return id_; }

 private:
  SearcherGeneration(Segments segments, uint64_t id) : segments_(std::move(segments)), id_(id) {}
  Segments segments_;
  uint64_t id_;
};

// The generations some searcher still holds (a reader's live list).
using GenerationInventory = WeakInventory<SearcherGeneration>;
using TrackedGeneration = GenerationInventory::Tracked;

// Shared as std::shared_ptr<const Searcher>: immutable, so any number of
// searches read one at once, and it lives while one of them holds it.
class Searcher final : public SearcherView {
 public:
  // REQUIRES: `generation` lists exactly the readers' (segment id, delete
  // opstamp) pairs, and there is one store reader per segment reader, in
  // the same order; a mismatch stops the program.
  Searcher(Index index, std::vector<SegmentMeta> metas, std::vector<SegmentReader> readers,
           std::vector<StoreReader> store_readers, TrackedGeneration generation);

  const Index& index() const { return index_; }
  // Indexed by segment ordinal, in the order the commit lists the segments.
  const std::vector<SegmentReader>& segment_readers() const { return readers_; }
  const std::vector<StoreReader>& store_readers() const { return store_readers_; }
  const SearcherGeneration& generation() const { return *generation_; }

  const Schema& schema() const override { return index_.schema(); }
  size_t num_segments() const override { return readers_.size(); }
  const SegmentView& segment(size_t ord) const override { return readers_[ord]; }

  Result<uint64_t> total_num_tokens(Field field) const override;
  Result<uint64_t> total_num_docs() const override;
  Result<uint64_t> doc_freq(const Term& term) const override;

 private:
  // Constant after construction.
  Index index_;
  // Held for the searcher's life: a meta alive in the index's inventory
  // keeps garbage collection off its segment's files (the segment readers
  // do not hold their metas).
  std::vector<SegmentMeta> metas_;
  std::vector<SegmentReader> readers_;
  std::vector<StoreReader> store_readers_;
  // The only strong handle on the generation but for short-lived listings:
  // the generation is alive exactly as long as this searcher.
  TrackedGeneration generation_;
};

}  // namespace skarvel
