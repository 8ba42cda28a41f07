// Field lengths in one byte: the fieldnorm id of a document's field maps to a
// length through a fixed table, exact up to 40 and then coarser in steps that
// double every 8 ids. The ".fieldnorm" file holds one composite sub-file per
// field, one id per document in doc id order.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "skarvel-common/error.h"
#include "skarvel-common/file_slice.h"
#include "skarvel-common/owned_bytes.h"
#include "skarvel/src/directory/composite_file.h"
#include "skarvel/src/schema/schema.h"

namespace skarvel {

// length(t): t up to 40, then 24 + (r + 9) x 2^(g + 1) for t = 41 + 8g + r.
extern const std::array<uint32_t, 256> kFieldNormTable;

inline uint32_t length_of_id(uint8_t id) { return kFieldNormTable[id]; }
// The largest id whose length is <= length.
uint8_t id_of_length(uint32_t length);

// One field's ids: its sub-file's bytes, or one id for every document.
class FieldNormReader {
 public:
  static FieldNormReader uniform(uint32_t num_docs, uint8_t fieldnorm_id);
  // One id per document; num_docs() is the number of bytes.
  static FieldNormReader from_bytes(OwnedBytes bytes);

  uint32_t num_docs() const { return num_docs_; }
  // REQUIRES: doc < num_docs().
  uint8_t id_of_doc(uint32_t doc) const { return bytes_.is_empty() ? constant_ : bytes_[doc]; }
  uint32_t length_of_doc(uint32_t doc) const { return length_of_id(id_of_doc(doc)); }
  // The ids of the documents, or none for a uniform reader.
  std::optional<std::span<const uint8_t>> bytes() const {
    if (num_docs_ != 0 && bytes_.is_empty()) return std::nullopt;
    return bytes_.as_slice();
  }

 private:
  FieldNormReader(OwnedBytes bytes, uint32_t num_docs, uint8_t constant)
      : bytes_(std::move(bytes)), num_docs_(num_docs), constant_(constant) {}
  OwnedBytes bytes_;  // empty for a uniform reader
  uint32_t num_docs_;
  uint8_t constant_;
};

// A segment's opened ".fieldnorm" file, shared.
class FieldNormReaders {
 public:
  // The composite file's errors come back as they are (IoError).
  // `max_doc` is the segment's: a sub-file of any other length is refused
  // when it is read, so every id_of_doc of a segment's doc stays in its bytes.
  static Result<std::shared_ptr<const FieldNormReaders>> open(const FileSlice& file, uint32_t max_doc);

  // The field's reader, or none when the field has no sub-file.
  // InvalidData when the sub-file is not max_doc bytes long.
  Result<std::optional<FieldNormReader>> field_reader(Field field) const;
  // The same, but a field without a sub-file is the SchemaError
  // "Field norm not found for field \"name\". Was the field set to record
  // norm during indexing?". REQUIRES: field belongs to schema.
  Result<FieldNormReader> required_field_reader(const Schema& schema, Field field) const;

 private:
  FieldNormReaders(CompositeFile file, uint32_t max_doc) : file_(std::move(file)), max_doc_(max_doc) {}
  Result<FieldNormReader> read(Field field, const FileSlice& slice) const;
  CompositeFile file_;
  uint32_t max_doc_;
};

}  // namespace skarvel
