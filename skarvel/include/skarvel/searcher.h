// The segments of one commit, opened: what searches of that point in time
// run on, the BM25 statistics summed over them, and the generation the
// searcher was numbered and tracked as. Readers hand searchers out
// (<skarvel/reader.h>); searches keep theirs as long as they run.
#pragma once

#include <skarvel/error.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/query.h>
#include <skarvel/schema.h>
#include <skarvel/segment_id.h>
#include <skarvel/segment_view.h>
#include <skarvel/term.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>

namespace skarvel {

// Which segments, with which of their delete files, a searcher was built
// from, under an id of its reader. Two searchers of equal segments still
// have different ids.
class SearcherGeneration {
 public:
  // Per segment id, the opstamp of the delete file its reader applied, or
  // none without deletes.
  using Segments = std::map<SegmentId, std::optional<Opstamp>>;

  SearcherGeneration(Segments segments, uint64_t id) : segments_(std::move(segments)), id_(id) {}

  const Segments& segments() const { return segments_; }
  uint64_t id() const { return id_; }

 private:
  Segments segments_;
  uint64_t id_;
};

// A generation as its reader tracks it: it counts as live while a handle
// on it exists, and its searcher holds the only lasting one.
using TrackedGeneration = std::shared_ptr<const SearcherGeneration>;

// Shared as std::shared_ptr<const Searcher>: immutable, so any number of
// searches read one at once, and it lives while one of them holds it; its
// segments' files stay on disk as long.
class Searcher final : public SearcherView {
 public:
  ~Searcher() override;
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // The index the searcher was opened from; its search_executor() runs
  // the searches.
  const Index& index() const;
  const SearcherGeneration& generation() const;

  const Schema& schema() const override;
  // Segments by ordinal, in the order the commit lists them.
  size_t num_segments() const override;
  const SegmentView& segment(size_t ord) const override;

  Result<uint64_t> total_num_tokens(Field field) const override;
  Result<uint64_t> total_num_docs() const override;
  Result<uint64_t> doc_freq(const Term& term) const override;

 private:
  // The opened segments and store readers, which only the engine reads
  // (src/reader/searcher.h).
  struct State;
  friend struct SearcherAccess;
  explicit Searcher(std::unique_ptr<const State> state);
  std::unique_ptr<const State> state_;
};

}  // namespace skarvel
