// The one writer of an index (Index::writer): it holds the index's writer
// lock for its life, stamps every operation with an opstamp, indexes added
// documents on its worker threads within a memory budget, and commits them
// with a payload text. A delete removes the matching documents stamped
// before it, never later ones.
//
// The relay's sequence:
//   Result<IndexWriter> writer = index.writer_with_num_threads(1, 64 << 20);
//   writer->add_document(std::move(doc));          // any number, any thread
//   writer->delete_term(Term::from_u64(seq, 42));
//   Result<PreparedCommit> commit = writer->prepare_commit();
//   commit->set_payload(payload_json);
//   Result<Opstamp> done = std::move(*commit).commit();
// After an error of prepare_commit or commit the writer refuses everything
// but being dropped: open a new one.
#pragma once

#include <skarvel/document.h>
#include <skarvel/error.h>
#include <skarvel/term.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace skarvel {

using Opstamp = uint64_t;

class PreparedCommit;

class IndexWriter {
 public:
  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) noexcept;
  // Stops the workers and merges, discards what was not committed and
  // releases the writer lock.
  ~IndexWriter();

  // Stamps the document and queues it to a worker, blocking while the
  // queue is full. Errors (the opstamp is used up all the same):
  // SchemaError "Expected a {} for field {}" for a value of another kind
  // than its field's, SchemaError for a field id outside the schema,
  // InvalidArgument for a document the store cannot hold; ErrorInThread
  // once a worker has failed or after a failed commit.
  Result<Opstamp> add_document(IndexDocument document) const;
  // Queues the deletion of the documents holding `term` added before it.
  // Errors (the opstamp is used up): SchemaError for a field that is not
  // indexed; ErrorInThread after a failed commit.
  Result<Opstamp> delete_term(const Term& term) const;
  // Waits for the workers to index everything queued, restarts them and
  // stamps the commit. Errors: the first worker's error; ErrorInThread for
  // a worker that stopped on a fault.
  Result<PreparedCommit> prepare_commit();
  // Ends the workers, then waits for running merges; the writer is gone
  // afterwards, its lock released.
  Result<void> wait_merging_threads() &&;

  size_t num_workers() const;
  size_t memory_budget_per_worker() const;

  struct State;

 private:
  friend class Index;
  friend class PreparedCommit;
  explicit IndexWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A commit prepared and not yet made: its opstamp is fixed, the payload
// may still be set. Holds the writer for its life.
class PreparedCommit {
 public:
  Opstamp opstamp() const { return opstamp_; }
  void set_payload(std::string_view payload) { payload_ = std::string(payload); }
  // Makes the commit durable: every segment's deletes up to the opstamp,
  // meta.json naming the segments with the opstamp and payload, unused
  // files collected. Returns the opstamp once meta.json is durable.
  Result<Opstamp> commit() &&;

 private:
  friend class IndexWriter;
  PreparedCommit(IndexWriter* writer, Opstamp opstamp) : writer_(writer), opstamp_(opstamp) {}
  IndexWriter* writer_;
  Opstamp opstamp_;
  std::optional<std::string> payload_;
};

}  // namespace skarvel
