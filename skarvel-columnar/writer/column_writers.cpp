/*
 * Collects column values document by document in compact logs and writes them out as a columnar
 * file. Each kind of column has its own hash map from column name to a small state, which the
 * record calls copy, change and store back through mutate_or_create. The logs grow in the shared
 * arena_, and Str and Bytes columns log term ids given out by a dictionary of their own. serialize
 * changes none of this: it lists the columns of all maps, sorts them, and replays each log into a
 * column body.
 */
#include "skarvel-columnar/writer/column_writers.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "skarvel-columnar/column_operation.h"
#include "skarvel-columnar/column_values/u128_based/ip_column.h"
#include "skarvel-columnar/dictionary.h"
#include "skarvel-columnar/writer/columnar_file.h"
#include "skarvel-columnar/writer/serialize_column.h"

namespace skarvel::columnar {
namespace {

constexpr int64_t kI64Max = INT64_MAX;

// The result points into the caller's string and copies nothing, so it is good only as long as
// that string.
std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Notes that a value for doc follows, so it has to run before the value's own operation is
// appended. Docs may repeat but not go back, as the log is only ever added to at its end.
void ColumnWriter::record_doc(uint32_t doc, MemoryArena& arena) {
  const uint32_t expected = covered();
  if (has_last_doc && doc < last_doc) {
    invariant_failed("a column's docs are recorded in non-decreasing doc order: a doc id below the column's last doc");
  }
  // A further value for the same doc needs no new doc mark: the value operation the caller appends
  // next falls under the mark already in the log.
  if (has_last_doc && doc == last_doc) {
    cardinality = Cardinality::Multivalued;
    return;
  }
  // A doc beyond covered() means that docs were skipped. If covered() is 3 and doc is 5, then docs
  // 3 and 4 have no value and the column can't be full. The comparison only ever raises the
  // cardinality, so a Multivalued column stays so.
  if (doc > expected && cardinality < Cardinality::Optional) cardinality = Cardinality::Optional;
  last_doc = doc;
  has_last_doc = true;
  operations.append_bytes(arena, encode_new_doc(doc).span());
}

// Tells whether the values accepted so far allow the type. F64 is open to every column that is not
// forced, and a forced one takes its own type alone.
bool CompatibleNumericalTypes::is_type_accepted(NumericalType type) const {
  if (forced) return type == forced_type;
  switch (type) {
    case NumericalType::I64: return fits_i64;
    case NumericalType::U64: return fits_u64;
    case NumericalType::F64: return true;
  }
  return false;
}

// Flags are only cleared, never set again, so the order of values doesn't matter. After -1 and
// 2^63 both are gone and the column becomes F64.
void CompatibleNumericalTypes::accept(NumericalValue v) {
  if (forced) {
    SKARVEL_CHECK(v.type == forced_type, "assertion failed: a value of a forced numerical column has the forced type");
    return;
  }
  switch (v.type) {
    case NumericalType::I64: fits_u64 = fits_u64 && static_cast<int64_t>(v.bits) >= 0; break;
    // i64::MAX itself still fits i64: only larger values clear the flag.
    case NumericalType::U64: fits_i64 = fits_i64 && v.bits <= static_cast<uint64_t>(kI64Max); break;
    // Every F64 clears both flags, a whole number such as 2.0 too.
    case NumericalType::F64: fits_i64 = fits_u64 = false; break;
  }
}

// I64 comes before U64 where both still fit, so a column holding only 5 is written as I64.
NumericalType CompatibleNumericalTypes::to_numerical_type() const {
  if (forced) return forced_type;
  if (fits_i64) return NumericalType::I64;
  if (fits_u64) return NumericalType::U64;
  return NumericalType::F64;
}

// Ids are dense and follow first appearance. The map's size before the insert is the next free id,
// so the first distinct value gets 0, the second 1, and a repeated value gets its old id back.
Result<uint32_t> DictionaryBuilder::get_or_allocate_id(std::span<const uint8_t> value, MemoryArena& arena) {
  const uint32_t next_id = static_cast<uint32_t>(map_.len());
  SKARVEL_ASSIGN_OR_RETURN(const ArenaAddr addr,
                           map_.mutate_or_create<uint32_t>(value, arena, [&](std::optional<uint32_t> old) {
                             return old ? *old : next_id;
                           }));
  return arena.read_u32(addr);
}

// Makes sure that the column exists even if no value is ever recorded. An existing state goes back
// as it was, apart from numerical columns, whose type becomes fixed.
Result<void> ColumnarWriter::record_column_type(std::string_view column, ColumnType type, bool sort_values_in_doc) {
  const auto plain = [&](MapKind kind) -> Result<void> {
    SKARVEL_TRY(maps_[kind].mutate_or_create<ColumnWriter>(
        column, [](std::optional<ColumnWriter> old) { return old ? *old : ColumnWriter{}; }));
    return {};
  };
  switch (type) {
    case ColumnType::I64: return force_numerical_type(column, NumericalType::I64);
    case ColumnType::U64: return force_numerical_type(column, NumericalType::U64);
    case ColumnType::F64: return force_numerical_type(column, NumericalType::F64);
    case ColumnType::Bool: return plain(kBool);
    case ColumnType::IpAddr: return plain(kIpAddr);
    case ColumnType::DateTime: return plain(kDateTime);
    case ColumnType::Bytes: return create_dictionary_column(kBytes, column, sort_values_in_doc);
    case ColumnType::Str: return create_dictionary_column(kStr, column, sort_values_in_doc);
  }
  return {};
}

Result<void> ColumnarWriter::create_dictionary_column(MapKind kind, std::string_view column, bool sort_values_in_doc) {
  SKARVEL_TRY(maps_[kind].mutate_or_create<StrOrBytesColumnWriter>(column, [&](std::optional<StrOrBytesColumnWriter> old) {
    if (old) return *old;
    StrOrBytesColumnWriter fresh;
    // The id is the index the new dictionary is about to take, so the size has to be read before
    // emplace_back. The flag beside it counts only when this call creates the column: an existing
    // column returned above and kept its own.
    fresh.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
    fresh.sort_values_in_doc = sort_values_in_doc;
    dictionaries_.emplace_back();
    return fresh;
  }));
  return {};
}

Result<void> ColumnarWriter::force_numerical_type(std::string_view column, NumericalType type) {
  SKARVEL_TRY(maps_[kNumerical].mutate_or_create<NumericalColumnWriter>(column, [&](std::optional<NumericalColumnWriter> old) {
    NumericalColumnWriter w = old ? *old : NumericalColumnWriter{};
    // Forcing may come after values, provided that they all fit. A column that has seen -1 can't
    // be forced to U64, and one forced to I64 can be forced to I64 again but to nothing else.
    SKARVEL_CHECK(w.types.is_type_accepted(type),
                  "assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
    w.types.forced = true;
    w.types.forced_type = type;
    return w;
  }));
  return {};
}

Result<void> ColumnarWriter::record_numerical(uint32_t doc, std::string_view column, NumericalValue value) {
  const OperationBytes op = encode_numerical(value);
  SKARVEL_TRY(maps_[kNumerical].mutate_or_create<NumericalColumnWriter>(column, [&](std::optional<NumericalColumnWriter> old) {
    NumericalColumnWriter w = old ? *old : NumericalColumnWriter{};
    // accept checks a forced type first, so a value of the wrong type stops here before anything
    // reaches the log.
    w.types.accept(value);
    w.column.record_doc(doc, arena_);
    w.column.operations.append_bytes(arena_, op.span());
    return w;
  }));
  return {};
}

// Serves the kinds whose state is a bare ColumnWriter. The operation comes already encoded, and
// the doc mark goes into the log ahead of it.
Result<void> ColumnarWriter::record_plain(MapKind kind, uint32_t doc, std::string_view column,
                                          std::span<const uint8_t> op) {
  SKARVEL_TRY(maps_[kind].mutate_or_create<ColumnWriter>(column, [&](std::optional<ColumnWriter> old) {
    ColumnWriter w = old ? *old : ColumnWriter{};
    w.record_doc(doc, arena_);
    w.operations.append_bytes(arena_, op);
    return w;
  }));
  return {};
}

// A timestamp is logged as an i64 number, and serialize relies on that when it writes DateTime
// columns through the numerical path.
Result<void> ColumnarWriter::record_datetime(uint32_t doc, std::string_view column, int64_t timestamp) {
  return record_plain(kDateTime, doc, column, encode_numerical(NumericalValue::i64(timestamp)).span());
}

Result<void> ColumnarWriter::record_bool(uint32_t doc, std::string_view column, bool value) {
  return record_plain(kBool, doc, column, encode_bool(value).span());
}

Result<void> ColumnarWriter::record_ip_addr(uint32_t doc, std::string_view column, const uint8_t (&octets)[16]) {
  return record_plain(kIpAddr, doc, column, encode_ip(octets).span());
}

Result<void> ColumnarWriter::record_str(uint32_t doc, std::string_view column, std::string_view value) {
  return record_term(kStr, doc, column, as_bytes(value));
}

Result<void> ColumnarWriter::record_bytes(uint32_t doc, std::string_view column, std::span<const uint8_t> value) {
  return record_term(kBytes, doc, column, value);
}

Result<void> ColumnarWriter::record_term(MapKind kind, uint32_t doc, std::string_view column,
                                         std::span<const uint8_t> value) {
  // The updater can't return an error: a value the dictionary refuses
  // leaves the column as it was and is reported after.
  std::optional<SkarvelError> refused;
  SKARVEL_TRY(maps_[kind].mutate_or_create<StrOrBytesColumnWriter>(column, [&](std::optional<StrOrBytesColumnWriter> old) {
    StrOrBytesColumnWriter w;
    if (old) {
      w = *old;
    } else {
      w.dictionary_id = static_cast<uint32_t>(dictionaries_.size());
      dictionaries_.emplace_back();
    }
    // The id is asked for before the doc is recorded. Otherwise a refused value would leave a doc
    // mark in the log with no term after it.
    const Result<uint32_t> id = dictionaries_[w.dictionary_id].get_or_allocate_id(value, arena_);
    if (!id.ok()) {
      refused = id.error();
      return w;
    }
    w.column.record_doc(doc, arena_);
    w.column.operations.append_bytes(arena_, encode_term_id(*id).span());
    return w;
  }));
  if (refused) return *refused;
  return {};
}

size_t ColumnarWriter::mem_usage() const {
  // 8 bytes a slot of every table, and every arena page.
  size_t total = arena_.mem_usage();
  for (const ArenaHashMap& m : maps_) total += m.mem_usage();
  for (const DictionaryBuilder& d : dictionaries_) total += d.mem_usage();
  return total;
}

}  // namespace skarvel::columnar

namespace skarvel::columnar {
namespace {

// A column found in one of the maps, kept for sorting. The name points at the key inside the map
// and addr at the state there, so nothing is copied until the column is written.
struct CollectedColumn {
  std::string_view name;
  ColumnType type;
  ColumnarWriter::MapKind kind;
  ArenaAddr addr;
};

}  // namespace

Result<void> ColumnarWriter::serialize(uint32_t num_docs, ByteSink& out) const {
  std::vector<CollectedColumn> columns;
  for (int k = 0; k < kNumMaps; ++k) {
    const MapKind kind = static_cast<MapKind>(k);
    SharedArenaHashMap::Iter it = maps_[kind].iter();
    while (it.next()) {
      const std::string_view name(reinterpret_cast<const char*>(it.key().data()), it.key().size());
      ColumnType type = ColumnType::Bool;
      switch (kind) {
        case kNumerical:
          // The final numerical type is known only now, after all values. The cast needs I64, U64
          // and F64 to have the same numbers in both enums.
          type = static_cast<ColumnType>(read_state<NumericalColumnWriter>(kind, it.value_addr()).types.to_numerical_type());
          break;
        case kDateTime: type = ColumnType::DateTime; break;
        case kBool: type = ColumnType::Bool; break;
        case kIpAddr: type = ColumnType::IpAddr; break;
        case kBytes: type = ColumnType::Bytes; break;
        case kStr: type = ColumnType::Str; break;
        default: break;
      }
      // The table's keys must increase: a 0x00 inside a name would break
      // the name's end.
      if (name.find('\0') != std::string_view::npos) continue;
      columns.push_back({name, type, kind, it.value_addr()});
    }
  }
  // One name may occur in several maps, for instance as Str and as Bool, so the type decides
  // between equal names.
  std::sort(columns.begin(), columns.end(), [](const CollectedColumn& a, const CollectedColumn& b) {
    return a.name != b.name ? a.name < b.name : a.type < b.type;
  });
  ColumnarFileWriter file(out);
  // These are shared by all columns in the loop to reuse their memory, so each is cleared before
  // it is filled again.
  ColumnWriteBuffers buffers;
  std::vector<uint8_t> log;
  std::vector<uint8_t> bytes;
  std::vector<DictionaryTerm> terms;
  for (const CollectedColumn& c : columns) {
    const bool dictionary = c.kind == kStr || c.kind == kBytes;
    // The state has to be read as the very type its map stores. Numerical and dictionary states
    // hold a ColumnWriter inside, and the other kinds are one.
    const StrOrBytesColumnWriter dict_state =
        dictionary ? read_state<StrOrBytesColumnWriter>(c.kind, c.addr) : StrOrBytesColumnWriter{};
    const ColumnWriter state = c.kind == kNumerical ? read_state<NumericalColumnWriter>(c.kind, c.addr).column
                               : dictionary         ? dict_state.column
                                                    : read_state<ColumnWriter>(c.kind, c.addr);
    // Docs after the last recorded one have no value either, and only num_docs reveals them, so
    // the stored cardinality isn't final.
    const Cardinality cardinality = effective_cardinality(state.cardinality, state.covered(), num_docs);
    file.begin_column(c.name, c.type);
    log.clear();
    state.operations.read_to_end(arena_, log);
    bytes.clear();
    switch (c.type) {
      case ColumnType::I64: write_numerical_column(cardinality, num_docs, NumericalType::I64, log, buffers, bytes); break;
      case ColumnType::U64: write_numerical_column(cardinality, num_docs, NumericalType::U64, log, buffers, bytes); break;
      case ColumnType::F64: write_numerical_column(cardinality, num_docs, NumericalType::F64, log, buffers, bytes); break;
      case ColumnType::DateTime:
        write_numerical_column(cardinality, num_docs, NumericalType::I64, log, buffers, bytes);
        break;
      case ColumnType::Bool: write_bool_column(cardinality, num_docs, log, buffers, bytes); break;
      case ColumnType::IpAddr: SKARVEL_TRY(write_ip_addr_column(cardinality, num_docs, log, buffers, bytes)); break;
      case ColumnType::Bytes:
      case ColumnType::Str: {
        SKARVEL_CHECK(dict_state.dictionary_id < dictionaries_.size(), "a column's dictionary id names a dictionary");
        terms.clear();
        // Each term pairs a value with the id it has in the log, which lets the writer match
        // logged ids with values. The spans point at the dictionary's stored bytes.
        dictionaries_[dict_state.dictionary_id].for_each(arena_, [&](std::span<const uint8_t> value, uint32_t id) {
          terms.push_back({value, id});
        });
        SKARVEL_TRY(write_dictionary_column(cardinality, num_docs, dict_state.sort_values_in_doc, terms, log, buffers,
                                            bytes));
        break;
      }
    }
    // The body is built whole in memory first, so a column that fails above has put none of its
    // body into the file. The write has to fall between begin_column and end_column.
    SKARVEL_TRY(file.write(bytes));
    SKARVEL_TRY(file.end_column());
  }
  return file.finish(num_docs);
}

}  // namespace skarvel::columnar
