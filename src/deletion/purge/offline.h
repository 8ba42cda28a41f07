// Running deletions to their end in the command's own process, with no relay
// and no writer thread: the `delete` command's work when the relay is stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/writer_thread.h"
#include "deletion/pending/pending_deletion.h"

namespace kavro {

class Store;

// The search index as a run in the command's process uses it: the documents
// of removed events dropped, and one commit at the end. An error of either
// ends the run: a removal the index missed would stay in it for good.
class SearchIndexCell {
 public:
  virtual ~SearchIndexCell() = default;
  virtual Status delete_seqs(std::vector<uint64_t> seqs) = 0;
  virtual Status commit() = 0;
};

// Drops the documents of the removed seqs when an index is open (null: none);
// the list is consumed either way.
Status forget_in_search_index(SearchIndexCell* index, std::vector<uint64_t>&& seqs);

// Queues the deletion below meta "next_seq" in a write transaction of its own,
// as the relay would. A damaged "next_seq" is an error: taken as 0, the
// deletion would cover nothing and the run would report success.
Result<std::shared_ptr<const Spec>> queue_deletion_here(Store& store, SpecTarget target) REQUIRES(writer_thread);

}  // namespace kavro
