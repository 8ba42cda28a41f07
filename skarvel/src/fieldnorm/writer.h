// A segment's field lengths while it is built: one byte a document for each
// field that keeps norms, the field-norm id of its count of tokens (text) or
// values (other fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <skarvel/schema.h>

#include "skarvel-common/error.h"
#include "skarvel/src/directory/composite_file.h"

namespace skarvel {

// The indexed fields whose options keep field norms, in schema order (never
// JSON object or facet fields).
std::vector<Field> fields_with_fieldnorm(const Schema& schema);

class FieldNormsWriter {
 public:
  // A buffer with room for 1000 documents for each field with norms.
  static FieldNormsWriter for_schema(const Schema& schema);

  // Records `count` for doc; documents skipped before it get id 0. Nothing
  // for a field without norms. A second record for one document and field
  // stops the program ("Cannot register a given fieldnorm twice").
  void record(uint32_t doc, Field field, uint32_t count);
  // Every buffer becomes max_doc ids long (0 for documents never recorded).
  void fill_up_to_max_doc(uint32_t max_doc);
  // The capacities of the buffers, in bytes.
  size_t mem_usage() const;
  // The ids of a field, or null for a field without norms.
  const std::vector<uint8_t>* buffer(Field field) const;
  // A sub-file (field, 0) for each field with norms, in field order, then
  // closes `out` (its table and footer).
  Result<void> serialize(CompositeWrite out) const;

 private:
  std::vector<std::optional<std::vector<uint8_t>>> buffers_;  // by field id
};

}  // namespace skarvel
