// What the engine reads and makes of an Index beyond its public handle: its
// managed directory, settings, tokenizer registries and segment inventory,
// the commit's metas, the segments made from it, and the builder that takes
// any directory with settings and registries of its own.
#pragma once

#include <skarvel/index.h>

#include <memory>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/directory/directory.h"
#include "skarvel/src/directory/managed_directory.h"
#include "skarvel/src/executor/executor.h"
#include "skarvel/src/index/index_meta.h"
#include "skarvel/src/index/segment_id.h"
#include "skarvel/src/tokenizer/tokenizer_manager.h"

namespace skarvel {

class Segment;

struct Index::Shared {
  ManagedDirectory directory;
  Schema schema;
  IndexSettings settings;
  TokenizerManager tokenizers;
  TokenizerManager fast_field_tokenizers;
  SegmentMetaInventory inventory;
};

struct IndexAccess {
  static const Index::Shared& shared(const Index& index) { return *index.shared_; }
  // Assembles the handle, on the single-thread executor.
  static Index make(ManagedDirectory directory, const IndexMeta& meta, SegmentMetaInventory inventory,
                    TokenizerManager tokenizers, TokenizerManager fast_field_tokenizers);
  static void set_executor(Index& index, Executor executor) {
    index.executor_ = std::make_shared<const Executor>(std::move(executor));
  }
};

// Whether `directory` holds "meta.json". Errors: OpenReadError.
Result<bool> index_exists(const Directory& directory);
// Errors: those of wrapping the directory as a managed one; the
// OpenReadError of a missing "meta.json" (FileDoesNotExist);
// DataCorruption for a damaged one.
Result<Index> open_index(std::unique_ptr<Directory> directory);
// The handle with no executor of its own (searches run on the caller's
// thread) and new default tokenizer registries.
Index index_from_parts(ManagedDirectory directory, const IndexMeta& meta, SegmentMetaInventory inventory);

inline const ManagedDirectory& index_directory(const Index& index) { return IndexAccess::shared(index).directory; }
inline const IndexSettings& index_settings(const Index& index) { return IndexAccess::shared(index).settings; }
inline const TokenizerManager& index_tokenizers(const Index& index) { return IndexAccess::shared(index).tokenizers; }
inline const TokenizerManager& index_fast_field_tokenizers(const Index& index) {
  return IndexAccess::shared(index).fast_field_tokenizers;
}
inline const SegmentMetaInventory& index_inventory(const Index& index) { return IndexAccess::shared(index).inventory; }

// "meta.json" read again: the last commit's segments (tracked in the
// index's inventory), opstamp and payload.
Result<IndexMeta> load_metas(const Index& index);
Result<std::vector<SegmentMeta>> searchable_segment_metas(const Index& index);
Result<std::vector<SegmentId>> searchable_segment_ids(const Index& index);

Segment index_segment(const Index& index, SegmentMeta meta);
// A new, empty segment: a fresh random id and max_doc 0, tracked in the
// inventory until its meta is dropped.
Segment new_segment(const Index& index);

// The public builder's settings, and the index settings, the two tokenizer
// registries (the default analyzers unless set) and a directory of any kind.
class EngineIndexBuilder : public IndexBuilder {
 public:
  EngineIndexBuilder() = default;
  // The settings `builder` holds.
  explicit EngineIndexBuilder(const IndexBuilder& builder) : IndexBuilder(builder) {}

  EngineIndexBuilder& schema(Schema schema) {
    IndexBuilder::schema(std::move(schema));
    return *this;
  }
  EngineIndexBuilder& settings(const IndexSettings& settings);
  EngineIndexBuilder& tokenizers(TokenizerManager tokenizers);
  EngineIndexBuilder& fast_field_tokenizers(TokenizerManager tokenizers);
  const TokenizerManager& tokenizers() const;
  const TokenizerManager& fast_field_tokenizers() const;

  // Writes the first "meta.json" of a new index in `directory` and makes it
  // durable. Errors: IndexBuilderMissingArgument "schema" without a schema
  // (nothing is written); the IoError of the save.
  Result<Index> create(std::unique_ptr<Directory> directory) const;
  // As open_or_create_at, in `directory`.
  Result<Index> open_or_create(std::unique_ptr<Directory> directory) const;
};

}  // namespace skarvel
