// Records the fast-field values of a segment being built: per column an
// operation log (column_operation.h) in one shared arena, the column's last
// doc and cardinality, for numbers the types every value so far fits, and
// for strings and bytes a dictionary that gives each distinct value an id in
// order of first appearance. Serialisation replays the logs. One thread owns
// a writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "skarvel-columnar/column_type.h"
#include "skarvel-common/error.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel-stacker/expull.h"
#include "skarvel-stacker/memory_arena.h"
#include "skarvel-stacker/shared_arena_hashmap.h"

namespace skarvel::columnar {

// The recording state of one column, kept by value in its map's entry.
struct ColumnWriter {
  uint32_t last_doc = 0;
  bool has_last_doc = false;
  Cardinality cardinality = Cardinality::Full;
  ExpUnrolledLinkedList operations;

  // The doc step before a value: a NewDoc for a further doc, none for the
  // last doc again (the column becomes multivalued). A doc below the last
  // one stops the program: documents are recorded in doc order.
  void record_doc(uint32_t doc, MemoryArena& arena);
  // Covered docs: last doc + 1, 0 without a doc.
  uint32_t covered() const { return has_last_doc ? last_doc + 1 : 0; }
};

// Which numerical types every value of a column fitted so far, or the type
// the schema forced.
struct CompatibleNumericalTypes {
  bool forced = false;
  NumericalType forced_type = NumericalType::U64;
  bool fits_i64 = true;
  bool fits_u64 = true;

  bool is_type_accepted(NumericalType type) const;
  void accept(NumericalValue v);
  // The forced type, else I64 when every value fitted i64, else U64 when
  // every value fitted u64, else F64.
  NumericalType to_numerical_type() const;
};

struct NumericalColumnWriter {
  ColumnWriter column;
  CompatibleNumericalTypes types;
};

struct StrOrBytesColumnWriter {
  ColumnWriter column;
  uint32_t dictionary_id = 0;
  bool sort_values_in_doc = false;
};

// The distinct values of one string or bytes column, ids in order of first
// appearance; the keys live in the writer's shared arena, whole.
class DictionaryBuilder {
 public:
  Result<uint32_t> get_or_allocate_id(std::span<const uint8_t> value, MemoryArena& arena);
  size_t num_terms() const { return map_.len(); }
  size_t mem_usage() const { return map_.mem_usage(); }
  // Every (value, id), in no particular order.
  template <typename F>
  void for_each(const MemoryArena& arena, F&& f) const {
    SharedArenaHashMap::Iter it = map_.iter(arena);
    while (it.next()) f(it.key(), arena.read_u32(it.value_addr()));
  }

 private:
  SharedArenaHashMap map_{4};
};

class ColumnarWriter {
 public:
  ColumnarWriter() = default;
  ColumnarWriter(const ColumnarWriter&) = delete;
  ColumnarWriter& operator=(const ColumnarWriter&) = delete;

  // Makes the column exist before any document (the schema's fast fields);
  // records nothing. Numerical types go through force_numerical_type.
  Result<void> record_column_type(std::string_view column, ColumnType type, bool sort_values_in_doc);
  // The column takes only `type` from now on. Stops the program when the
  // column already holds a value of a type that `type` doesn't accept.
  Result<void> force_numerical_type(std::string_view column, NumericalType type);

  // Docs come in non-decreasing doc order per column. The maps refuse, with
  // InvalidArgument and nothing recorded, a name or a value too long for
  // one arena page (1 MiB); nothing else fails.
  Result<void> record_numerical(uint32_t doc, std::string_view column, NumericalValue value);
  // Nanoseconds since the epoch, truncated by the caller.
  Result<void> record_datetime(uint32_t doc, std::string_view column, int64_t timestamp);
  Result<void> record_bool(uint32_t doc, std::string_view column, bool value);
  // An IPv6 address, network order; IPv4 mapped by the caller.
  Result<void> record_ip_addr(uint32_t doc, std::string_view column, const uint8_t (&octets)[16]);
  Result<void> record_str(uint32_t doc, std::string_view column, std::string_view value);
  Result<void> record_bytes(uint32_t doc, std::string_view column, std::span<const uint8_t> value);

  // Writes the columnar file of a segment of num_docs docs into `out`:
  // every column sorted by name then type code, a name holding a 0x00 byte
  // left out. The output's errors are returned; the bytes written stay.
  Result<void> serialize(uint32_t num_docs, ByteSink& out) const;

  // Bytes counted against the segment writer's memory budget.
  size_t mem_usage() const;

  // What serialisation walks: the six maps in their order, the shared arena
  // and the dictionaries.
  enum MapKind : uint8_t { kNumerical, kDateTime, kBool, kIpAddr, kBytes, kStr, kNumMaps };
  const ArenaHashMap& map(MapKind kind) const { return maps_[kind]; }
  const MemoryArena& arena() const { return arena_; }
  const std::vector<DictionaryBuilder>& dictionaries() const { return dictionaries_; }
  // The state of an entry of `map(kind)`, read from its value address.
  template <typename V>
  V read_state(MapKind kind, ArenaAddr addr) const {
    V v;
    std::memcpy(&v, maps_[kind].arena().slice(addr, sizeof(V)).data(), sizeof(V));
    return v;
  }

 private:
  Result<void> record_plain(MapKind kind, uint32_t doc, std::string_view column, std::span<const uint8_t> op);
  Result<void> record_term(MapKind kind, uint32_t doc, std::string_view column, std::span<const uint8_t> value);
  Result<void> create_dictionary_column(MapKind kind, std::string_view column, bool sort_values_in_doc);

  ArenaHashMap maps_[kNumMaps];
  MemoryArena arena_;
  std::vector<DictionaryBuilder> dictionaries_;
};

}  // namespace skarvel::columnar
