/*
 * Turns a column's operation log back into values and a column index. Both entry points wrap the
 * log in a callback that yields one operation at a time, and replay pulls from it until the log
 * runs out. The buffers are shared between columns, so two columns can't be written through the
 * same ones at once.
 */
#include "skarvel-columnar/writer/serialize_column.h"

#include <bit>

#include "skarvel-columnar/column_operation.h"
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "skarvel-columnar/replay_values.h"
#include "skarvel-common/error.h"

namespace skarvel::columnar {
namespace {

// Gives the u64 a value is stored as in a column of the chosen type. An integer in an F64 column
// first becomes a double, so U64 3 is stored as 3.0 is. The I64 case reinterprets the bits without
// a range check and relies on recording having chosen a type that fits.
uint64_t stored_form(NumericalType column, NumericalValue v) {
  switch (column) {
    case NumericalType::I64:
      SKARVEL_CHECK(v.type != NumericalType::F64, "internal error: entered unreachable code");
      return to_sortable_u64(static_cast<int64_t>(v.bits));
    case NumericalType::U64:
      SKARVEL_CHECK(v.type != NumericalType::F64, "internal error: entered unreachable code");
      return v.bits;
    case NumericalType::F64:
      switch (v.type) {
        case NumericalType::I64: return to_sortable_u64(static_cast<double>(static_cast<int64_t>(v.bits)));
        case NumericalType::U64: return to_sortable_u64(static_cast<double>(v.bits));
        case NumericalType::F64: return to_sortable_u64(std::bit_cast<double>(v.bits));
      }
  }
  invariant_failed("internal error: entered unreachable code");
}

struct Replayed {
  bool new_doc;
  uint32_t doc;
  uint64_t value;
};

// The builders of the cardinality fed, then index, values and length written.
template <typename Next>
void replay(Cardinality cardinality, uint32_t num_docs, ColumnWriteBuffers& b, std::vector<uint8_t>& out, Next&& next) {
  const ColumnIndexSource source = replay_values(cardinality, num_docs, b, b.values, std::forward<Next>(next));
  const uint32_t index_len = write_column_index(source, out);
  SKARVEL_CHECK(write_u64_values(b.values, kValueCodecs, out).ok(), "Bitpacked applies to every sequence");
  // The length comes last because it is known only once the index is written; a reader takes it
  // from the column's end to split index from values.
  append_u32(out, index_len);
}

}  // namespace

void write_numerical_column(Cardinality cardinality, uint32_t num_docs, NumericalType type,
                            std::span<const uint8_t> log, ColumnWriteBuffers& buffers, std::vector<uint8_t>& out) {
  ColumnOpReader reader(log);
  replay(cardinality, num_docs, buffers, out, [&]() -> std::optional<Replayed> {
    const auto op = reader.next_numerical();
    if (!op) return std::nullopt;
    // A new-doc operation carries no value, so the conversion and its type checks are skipped and
    // 0 fills the field.
    return Replayed{op->new_doc, op->doc, op->new_doc ? 0 : stored_form(type, op->value)};
  });
}

void write_bool_column(Cardinality cardinality, uint32_t num_docs, std::span<const uint8_t> log,
                       ColumnWriteBuffers& buffers, std::vector<uint8_t>& out) {
  ColumnOpReader reader(log);
  replay(cardinality, num_docs, buffers, out, [&]() -> std::optional<Replayed> {
    const auto op = reader.next_bool();
    if (!op) return std::nullopt;
    return Replayed{op->new_doc, op->doc, op->value};
  });
}

}  // namespace skarvel::columnar
