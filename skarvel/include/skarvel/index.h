// The handle on one index: its directory, schema and settings, the
// analyzers that index and search its text, the executor its searches run
// on, and the inventory of its segment metas alive in the process.
//
// An index is created by an IndexBuilder, which writes its first meta file,
// or opened from a directory that holds one. Copies are cheap handles on the
// same index: an analyzer registered through one is seen by all; replacing
// the executor changes only the handle it is done on.
//
// The relay's sequence:
//   Result<Index> index = Index::open_at(path);  // meta.json there, else
//   Result<Index> index = IndexBuilder().schema(schema).create_at(path);
//   index->register_tokenizer("nostr", std::make_unique<NostrTokenizer>());
//   index->set_search_threads(8);
//   IndexReader reader = index->reader_builder()...try_into();  // <skarvel/reader.h>
#pragma once

#include <skarvel/error.h>
#include <skarvel/executor.h>
#include <skarvel/fault_plan.h>
#include <skarvel/index_writer.h>
#include <skarvel/schema.h>
#include <skarvel/tokenizer.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skarvel {

class IndexReaderBuilder;

class Index {
 public:
  // The index of a directory of the file system. Errors: OpenDirectoryError
  // when the directory cannot be opened; the errors of wrapping it as a
  // managed one; the OpenReadError of a missing "meta.json"
  // (FileDoesNotExist); DataCorruption for a damaged one.
  static Result<Index> open_at(std::string_view path);
  // The same, with every file step of the index going through `faults`
  // (null: none), for crash tests.
  static Result<Index> open_at(std::string_view path, std::shared_ptr<FaultPlan> faults);

  // The last commit's payload, or none.
  Result<std::optional<std::string>> load_payload() const;

  // Searches of this handle then run on a pool of that many threads named
  // "skarvel-search" and their number. Errors: SystemError when a thread
  // cannot be started, InvalidArgument for none; the previous executor
  // stays.
  Result<void> set_search_threads(size_t num_threads);

  // Registers `tokenizer` as the analyzer `name` of the index's tokenizers,
  // in place of one registered under that name; every copy sees it.
  void register_tokenizer(std::string_view name, std::unique_ptr<Tokenizer> tokenizer) const;

  // Defined with the reader (<skarvel/reader.h>).
  IndexReaderBuilder reader_builder() const;

  // The index's writer with one worker per processor the process may use
  // (its affinity and cgroup quota), at most 4, sharing `memory_budget`
  // bytes. Errors: IoError when the count cannot be read; then as below.
  Result<IndexWriter> writer(size_t memory_budget) const;
  // Each worker gets memory_budget / num_threads bytes. Errors:
  // InvalidArgument for 0 threads or 1,000,000 bytes or less per worker;
  // LockFailure while another writer holds the index; the errors of
  // reading meta.json and of starting the threads.
  Result<IndexWriter> writer_with_num_threads(size_t num_threads, size_t memory_budget) const;

  const Schema& schema() const;
  // The single-thread executor until set_search_threads.
  const Executor& search_executor() const { return *executor_; }

 private:
  // The directory, the settings, the tokenizer registries and the segment
  // inventory, which only the engine reads (src/index/index_access.h).
  struct Shared;
  friend struct IndexAccess;
  Index() = default;

  // Shared by every copy: the managed directory's state, the inventory and
  // the registries are shared in any case, and the rest never changes.
  std::shared_ptr<const Shared> shared_;
  // This handle's own: replacing it leaves copies made before as they are.
  std::shared_ptr<const Executor> executor_;
};

// The settings of a new index: a schema (required), and the engine's
// defaults for the rest (lz4, a dedicated compressor thread, 16384-byte
// blocks; the default analyzers).
class IndexBuilder {
 public:
  IndexBuilder();
  ~IndexBuilder();
  IndexBuilder(const IndexBuilder& other);
  IndexBuilder& operator=(const IndexBuilder& other);

  IndexBuilder& schema(Schema schema);

  // A new index in an existing directory of the file system: writes its
  // first "meta.json" (no segments, opstamp 0, no payload) and makes it
  // durable. Errors: OpenDirectoryError; IndexAlreadyExists when it holds
  // "meta.json" (the directory is left as it is); IndexBuilderMissingArgument
  // "schema" without a schema (nothing is written); the IoError of the save.
  Result<Index> create_at(std::string_view path) const;
  // The same, with every file step of the index, its first meta.json
  // included, going through `faults` (null: none), for crash tests.
  Result<Index> create_at(std::string_view path, std::shared_ptr<FaultPlan> faults) const;
  // The index the directory holds when its schema is this builder's, else
  // a new one. Errors: SchemaError "An index exists but the schema does
  // not match." when it holds an index of another schema; then as
  // Index::open_at and create_at.
  Result<Index> open_or_create_at(std::string_view path) const;

 private:
  // The engine's builder (src/index/index_access.h) sets the rest.
  friend class EngineIndexBuilder;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace skarvel
