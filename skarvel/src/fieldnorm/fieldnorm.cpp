/*
 * Turns field lengths into one-byte ids and back through a table of 256 lengths, and hands out
 * readers over the stored ids. The table rises strictly, which is what lets id_of_length search it
 * by halving steps. FieldNormReaders looks a field up in the composite file, and both of its
 * lookups pass through read(), which checks the length before a reader is made.
 */
#include "skarvel/src/fieldnorm/fieldnorm.h"

#include <fmt/format.h>

#include "skarvel-common/display.h"

namespace skarvel {

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t id = 0; id < 256; ++id) {
    if (id <= 40) {
      t[id] = id;
    } else {
      const uint32_t g = (id - 41) / 8;
      const uint32_t r = (id - 41) % 8;
      // For id 45, g is 0 and r is 4, so the length is 24 + 13 x 2 = 50. The largest, id 255, has
      // g = 26 and r = 6 and gives 2013265944, which still fits in 32 bits.
      t[id] = 24 + (r + 9) * (uint32_t{1} << (g + 1));
    }
  }
  return t;
}

}  // namespace

const std::array<uint32_t, 256> kFieldNormTable = make_table();

uint8_t id_of_length(uint32_t length) {
  const auto& t = kFieldNormTable;
  uint32_t idx = length >= t[128] ? 128 : 0;
  // Keeps t[idx] <= length while the steps halve. Length 51 takes steps 32, 8, 4 and 1 and ends on
  // id 45 (length 50), as id 46 already stands for 52. The steps add up to 127 at most, so idx
  // stays within 255.
  for (uint32_t step = 64; step >= 1; step /= 2) idx += t[idx + step] <= length ? step : 0;
  // t[0] is 0, so idx never passes below it.
  if (t[idx] > length) --idx;
  return static_cast<uint8_t>(idx);
}

FieldNormReader FieldNormReader::uniform(uint32_t num_docs, uint8_t fieldnorm_id) {
  return FieldNormReader(OwnedBytes::empty(), num_docs, fieldnorm_id);
}

FieldNormReader FieldNormReader::from_bytes(OwnedBytes bytes) {
  // Taken before the move, since the order in which the call's arguments are evaluated is not
  // fixed.
  const auto n = static_cast<uint32_t>(bytes.len());
  return FieldNormReader(std::move(bytes), n, 0);
}

Result<std::shared_ptr<const FieldNormReaders>> FieldNormReaders::open(const FileSlice& file, uint32_t max_doc) {
  SKARVEL_ASSIGN_OR_RETURN(CompositeFile composite, CompositeFile::open(file));
  return std::shared_ptr<const FieldNormReaders>(new FieldNormReaders(std::move(composite), max_doc));
}

Result<FieldNormReader> FieldNormReaders::read(Field field, const FileSlice& slice) const {
  // One byte per document: any other length would let a doc id of the
  // segment read past the field's bytes.
  if (slice.len() != max_doc_) {
    return SkarvelError::invalid_data(
        fmt::format("fieldnorm sub-file of field {} holds {} bytes for {} documents", field, slice.len(), max_doc_));
  }
  SKARVEL_ASSIGN_OR_RETURN(OwnedBytes bytes, slice.read_bytes());
  return FieldNormReader::from_bytes(std::move(bytes));
}

Result<std::optional<FieldNormReader>> FieldNormReaders::field_reader(Field field) const {
  std::optional<FileSlice> slice = file_.open_read(field);
  // A field without a sub-file is a normal result here, not an error.
  if (!slice) return std::optional<FieldNormReader>();
  SKARVEL_ASSIGN_OR_RETURN(FieldNormReader reader, read(field, *slice));
  return std::optional<FieldNormReader>(std::move(reader));
}

Result<FieldNormReader> FieldNormReaders::required_field_reader(const Schema& schema, Field field) const {
  std::optional<FileSlice> slice = file_.open_read(field);
  if (!slice) {
    return SkarvelError::schema_error(fmt::format(
        "Field norm not found for field {}. Was the field set to record norm during indexing?",
        debug_quote(schema.get_field_entry(field).name())));
  }
  return read(field, *slice);
}

}  // namespace skarvel
