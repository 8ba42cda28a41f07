// The content of "meta.json": the committed segments, the settings, the
// schema, the last commit's opstamp and payload; and the inventory of every
// segment meta somebody in the process still holds, whose files GC keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/error.h"
#include "skarvel/src/index/segment_id.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel {

class Directory;

using Opstamp = uint64_t;

enum class Compressor : uint8_t { None = 0, Lz4 = 1 };

struct IndexSettings {
  Compressor docstore_compression = Compressor::Lz4;
  bool docstore_compress_dedicated_thread = true;
  size_t docstore_blocksize = 16384;
  bool operator==(const IndexSettings&) const = default;
};

struct DeleteMeta {
  uint32_t num_deleted_docs = 0;
  Opstamp opstamp = 0;
  bool operator==(const DeleteMeta&) const = default;
};

struct InnerSegmentMeta {
  SegmentId segment_id{std::array<uint8_t, 16>{}};
  uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
  bool operator==(const InnerSegmentMeta&) const = default;
};

class SegmentMetaInventory;

// A shared, immutable segment record registered in an inventory. Copies
// share it; a changed version is a new SegmentMeta of the same inventory.
class SegmentMeta {
 public:
  const SegmentId& id() const { return inner().segment_id; }
  uint32_t max_doc() const { return inner().max_doc; }
  uint32_t num_deleted_docs() const { return inner().deletes ? inner().deletes->num_deleted_docs : 0; }
  uint32_t num_docs() const { return max_doc() - num_deleted_docs(); }
  std::optional<Opstamp> delete_opstamp() const;
  // A delete record with at least one deleted document.
  bool has_deletes() const { return num_deleted_docs() > 0; }
  const InnerSegmentMeta& inner() const;

  std::string relative_path(SegmentComponent component) const;
  // The seven file names, the delete file's with the delete opstamp or 0.
  std::vector<std::string> list_files() const;

  // REQUIRES: max_doc() == 0 and no deletes (stops otherwise).
  SegmentMeta with_max_doc(uint32_t max_doc) const;
  // REQUIRES: num_deleted_docs <= max_doc() (stops with "There cannot be
  // more deleted docs than there are docs." otherwise).
  SegmentMeta with_delete_meta(uint32_t num_deleted_docs, Opstamp opstamp) const;

  bool same_record(const SegmentMeta& other) const { return rec_ == other.rec_; }

 private:
  friend class SegmentMetaInventory;
  struct Rec;
  explicit SegmentMeta(std::shared_ptr<const Rec> rec) : rec_(std::move(rec)) {}
  // Registers this new record in its inventory.
  SegmentMeta tracked() &&;
  std::shared_ptr<const Rec> rec_;
};

// One per index, shared by its copies: weak references to every registered
// meta and the count of those alive, with a signal when the count changes.
class SegmentMetaInventory {
 public:
  SegmentMetaInventory();

  SegmentMeta track(InnerSegmentMeta inner) const;
  SegmentMeta new_segment_meta(const SegmentId& id, uint32_t max_doc) const;
  // Every registered meta still alive.
  std::vector<SegmentMeta> all() const;
  size_t num_alive() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct IndexMeta {
  IndexSettings index_settings;
  std::vector<SegmentMeta> segments;
  Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  // A new index's meta: default settings, no segments, opstamp 0, no payload.
  static IndexMeta for_schema(Schema schema);
};

// meta.json as it comes out of the reader, before its segments are tracked.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  Schema schema;
  Opstamp opstamp = 0;
  std::optional<std::string> payload;

  IndexMeta track(const SegmentMetaInventory& inventory) const;
};

// The written form, exactly: 2-space pretty JSON and one final newline.
std::string serialize_index_meta(const IndexMeta& meta);
// The same from the untracked form (the two hold the same content).
std::string serialize_index_meta(const UntrackedIndexMeta& meta);

// Reads meta.json's bytes: invalid UTF-8 logs "Meta data is not valid utf8."
// and is DataCorruption; anything the reader refuses is DataCorruption
// "Meta file cannot be deserialized. Error(...). Content: \"...\"", as are a
// deleted count above max_doc and a segment listed twice.
Result<UntrackedIndexMeta> deserialize_index_meta(std::string_view bytes);

// Reads and tracks every segment in `inventory`, in list order; nothing is
// tracked when reading fails.
Result<IndexMeta> load_metas_from_bytes(std::string_view bytes, const SegmentMetaInventory& inventory);

inline constexpr std::string_view kMetaFileName = "meta.json";

// Reads "meta.json" of `directory` and tracks its segments in `inventory`.
// A failed read is the directory's OpenReadError, unchanged (a missing file
// is FileDoesNotExist); the bytes are then read as deserialize_index_meta
// reads them.
Result<IndexMeta> load_metas(const Directory& directory, const SegmentMetaInventory& inventory);
// Writes `meta` as "meta.json" of `directory` in one atomic replacement,
// syncing the directory before it (the segment files it names are durable
// first) and after it (the new meta file itself is). Errors: IoError; the
// previous file stays when the write fails.
Result<void> save_metas(const IndexMeta& meta, const Directory& directory);
// The first meta file of a new index: those settings, no segments, that
// schema, opstamp 0 and no payload.
Result<void> save_new_metas(const Schema& schema, const IndexSettings& settings, const Directory& directory);

}  // namespace skarvel
