// The in-memory inverted index of a segment being built: one term table
// shared by every field's postings writer, keyed by the whole indexing term
// (the field id as 4 big-endian bytes, then the value bytes) with the term's
// recorder stored right after its key in the table's own arena; the arena
// the recorders' lists grow in; and the JSON paths seen, numbered in
// first-seen order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <skarvel/schema.h>

#include "skarvel-stacker/memory_arena.h"
#include "skarvel-stacker/shared_arena_hashmap.h"

namespace skarvel {

// Where the next token of a document's field goes: carried across the
// field's values, so that positions continue from one value to the next.
struct IndexingPosition {
  uint32_t num_tokens = 0;
  uint32_t end_position = 0;
};

// The key bytes of a term while it is indexed: the field's 4-byte prefix,
// then the value bytes. Reused for every term of a segment.
class IndexingTerm {
 public:
  static constexpr size_t kPrefixLen = 4;
  IndexingTerm() { bytes_.reserve(20); bytes_.resize(kPrefixLen, 0); }

  // The prefix of `field`, nothing after it.
  void set_field(Field field) {
    bytes_.resize(kPrefixLen);
    for (size_t i = 0; i < kPrefixLen; ++i) bytes_[i] = static_cast<uint8_t>(field >> (8 * (kPrefixLen - 1 - i)));
  }
  // The field of a whole key: its 4-byte big-endian prefix.
  // REQUIRES: key.size() >= kPrefixLen.
  static Field field_of(std::span<const uint8_t> key) {
    Field field = 0;
    for (size_t i = 0; i < kPrefixLen; ++i) field = (field << 8) | key[i];
    return field;
  }
  // Keeps the first `len` bytes (the prefix included).
  void truncate(size_t len) { bytes_.resize(len); }
  void append(std::span<const uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  void append(std::string_view bytes) {
    append(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  size_t len() const { return bytes_.size(); }
  // True when it holds no value bytes.
  bool is_empty() const { return bytes_.size() <= kPrefixLen; }
  std::span<const uint8_t> serialized() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// JSON paths to ids given in first-seen order from 0.
class PathToUnorderedId {
 public:
  uint32_t get_or_allocate_unordered_id(std::string_view path);
  size_t len() const { return paths_.size(); }
  // The paths sorted by their bytes (a shorter prefix first), and for each
  // unordered id its index in that list.
  struct Ordered {
    std::vector<std::string> ordered_id_to_path;
    std::vector<uint32_t> unordered_id_to_ordered_id;
  };
  Ordered unordered_id_to_ordered_id() const;

 private:
  std::vector<std::string> paths_;  // by unordered id
  std::vector<std::pair<std::string, uint32_t>> index_;  // sorted by path, for the look-up
};

struct IndexingContext {
  // A term table of `table_capacity` slots. REQUIRES: a power of two, 4 or more.
  explicit IndexingContext(size_t table_capacity) : term_index(table_capacity) {}

  // 8 bytes a slot of the table, 1 MiB a page of each arena.
  size_t mem_usage() const { return term_index.mem_usage() + term_arena.mem_usage() + arena.mem_usage(); }

  SharedArenaHashMap term_index;
  MemoryArena term_arena;  // the table's keys, each with its recorder after it
  MemoryArena arena;       // the recorders' lists
  PathToUnorderedId path_to_unordered_id;
  // The key bytes of the run of tokens being recorded, reused.
  std::vector<uint8_t> run_keys;
};

}  // namespace skarvel
