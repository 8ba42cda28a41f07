// The relay's full-text index of its events, beside the store: the shared
// handle searches read through, the state of whoever feeds it (the indexer
// thread, or an offline command), and the payload each commit carries to
// tie the index to its store and settings.
//
//   Result<OpenedSearchIndex> opened = SearchIndex::open(dir, kinds, store);
//   ... the indexer owns opened->state, searches share opened->index ...
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/writer_thread.h"
#include "query/search_port.h"
#include <skarvel/error.h>
#include <skarvel/fast_field.h>
#include <skarvel/fault_plan.h>
#include <skarvel/index.h>
#include <skarvel/index_writer.h>
#include <skarvel/reader.h>
#include <skarvel/schema.h>
#include <skarvel/segment_id.h>

namespace kavro {

class Store;

// The engine's error as the relay's.
Error from_engine(const skarvel::SkarvelError& e);

// The names of the fast fields, whose columns the indexer and searches read.
inline constexpr std::string_view kSeqField = "seq";
inline constexpr std::string_view kKindField = "kind";
inline constexpr std::string_view kCreatedAtField = "created_at";

// The field ids of the search schema.
struct SearchFields {
  skarvel::Field seq = 0, kind = 0, pubkey = 0, created_at = 0, text = 0, names = 0, facets = 0;
};

// The seven fields, in this order, none stored: seq and kind (u64, indexed,
// fast), pubkey (bytes, indexed), created_at (u64, fast only), text and
// names ("nostr", frequencies without positions), facets (bytes, indexed).
skarvel::Schema search_schema();

// What a commit's payload says of the index.
struct Payload {
  static constexpr uint32_t kVersion = 2;

  uint64_t next_seq = 0;
  uint32_t version = 0;
  // The store's id in lowercase hex; none: null.
  std::optional<std::string> store;
  std::vector<uint16_t> excluded_kinds;

  // None for any text that isn't such an object: not strict JSON, a
  // repeated key, a wrong type, a number out of range, no "next_seq".
  // Other keys are ignored.
  static std::optional<Payload> parse(std::string_view text);
  // One line without spaces, keys in the order next_seq, version, store,
  // excluded_kinds.
  std::string to_json() const;

  bool operator==(const Payload&) const = default;
};

// The fast-field columns searches opened, by segment and field name.
// Searches fill it; each commit keeps only the segments still searched.
class ColumnCache {
 public:
  using Key = std::pair<skarvel::SegmentId, std::string>;

  std::optional<skarvel::FastFieldColumn> find(const Key& key) const;
  // Keeps `column` unless one is there already; returns the one kept.
  skarvel::FastFieldColumn insert(Key key, skarvel::FastFieldColumn column);
  // Drops every column of a segment not in `live`.
  void retain_live_segments(std::span<const skarvel::SegmentId> live);
  size_t size() const;

 private:
  mutable Mutex mu_;
  std::map<Key, skarvel::FastFieldColumn> columns_ GUARDED_BY(mu_);
};

class SearchIndex final : public SearchPort {
 public:
  struct Opened;

  SearchIndex(std::vector<uint16_t> excluded_kinds, std::vector<std::string> tag_names, skarvel::Index index,
              skarvel::IndexReader reader, uint64_t next_seq, SearchFields fields);

  // Opens the index in `dir` or creates it there, and empties and rebuilds
  // one that no longer belongs to this store or these settings; raises the
  // store's next_seq over an index ahead of it. Runs before any thread
  // indexes or searches, by whoever acts as the writer. `faults` (tests):
  // every file step of the index goes through them, also those of the
  // writers opened on it later.
  static Result<Opened> open(const std::string& dir, std::vector<uint16_t> excluded_kinds, Store& store,
                             std::shared_ptr<skarvel::FaultPlan> faults = nullptr) REQUIRES(writer_thread);

  // The index in `dir` for searching only, beside a relay that may be
  // feeding it: no writer is taken and nothing is created, raised or
  // rebuilt. None when `dir` holds no index, or one that serve would
  // rebuild (another store's, other settings): its answers would be wrong.
  // Errors: the index's that can't be opened or read, the store's.
  static Result<std::shared_ptr<SearchIndex>> open_for_reading(const std::string& dir,
                                                               std::vector<uint16_t> excluded_kinds,
                                                               const Store& store);

  uint64_t indexed_up_to() const override { return next_seq.load(std::memory_order_acquire); }
  const std::vector<uint16_t>& text_excluded_kinds() const override { return excluded_kinds; }
  // The search run (search_run.h).
  Result<std::vector<SearchHit>> search(const Store& store, Txn& txn, const Filter& filter, uint64_t limit,
                                        uint32_t now) const override;
  // The search count (search_count.h).
  Status add_search_matches(const Store& store, Txn& txn, const Filter& filter,
                            absl::flat_hash_set<uint64_t>& seqs) const override;

  // ---- constant after open ----
  // search_excluded_kinds, sorted, without repeats: kinds whose text is left out.
  const std::vector<uint16_t> excluded_kinds;
  // The store's indexed tag names, sorted (facet keys are looked up in it).
  const std::vector<std::string> tag_names;
  const skarvel::Index index;
  const SearchFields fields;

  // ---- synchronising themselves ----
  // Reloaded by the indexer after each commit (manual reloads only).
  skarvel::IndexReader reader;
  // Stored by the indexer after a commit and the reload; loaded by anyone.
  std::atomic<uint64_t> next_seq;
  // Filled by searches, which hold the handle const.
  mutable ColumnCache column_cache;
};

// What feeds the index owns: one thread at a time, no lock.
struct IndexerState {
  // The index's one writer; taken out only while it is replaced.
  std::optional<skarvel::IndexWriter> writer;
  // The store's id as lowercase hex; none when it has none.
  std::optional<std::string> store;
  std::shared_ptr<SearchIndex> search;
  // Every seq below it is indexed, needs no document, or isn't stored.
  uint64_t next_seq = 0;
  // The writer has several indexing threads (a long catch-up ahead).
  bool wide = false;
  // Something since the last commit: a commit with nothing does nothing.
  bool dirty = false;

  // Stops the program ("a writer") while the writer is out.
  skarvel::IndexWriter& the_writer();
  // Queues the deletion of the documents of these seqs and sets dirty. An
  // engine error is returned, never dropped.
  Status delete_seqs(std::span<const uint64_t> seqs);
  // When dirty: commits with the payload, reloads the reader, keeps the
  // cache's live segments, publishes next_seq and clears dirty. After an
  // error the writer refuses everything: drop it and open another.
  Status commit();
};

// The payload of the index's last commit; none when it has none or it
// doesn't read as one.
Result<std::optional<Payload>> committed_payload(const skarvel::Index& index);

// Whether a catch-up of `gap` seqs gets a wide writer: from 10,000 on.
bool wide_catch_up(uint64_t gap);
// The index's writer, 64 MiB in all shared by its indexing threads: one
// thread, or with `wide` as many as the machine allows, at most 4.
Result<skarvel::IndexWriter> open_search_writer(const skarvel::Index& index, bool wide);

struct SearchIndex::Opened {
  std::shared_ptr<SearchIndex> index;
  IndexerState state;
};
using OpenedSearchIndex = SearchIndex::Opened;

}  // namespace kavro
