/*
 * Collects one growing byte buffer per field with norms while a segment is built, then writes them
 * as sub-files. Calls to record come in rising document order for a field; fill_up_to_max_doc then
 * evens out the buffers before serialize, because FieldNormReaders refuses a sub-file that is not
 * max_doc bytes long.
 */
#include "skarvel/src/fieldnorm/writer.h"

#include "skarvel/src/fieldnorm/fieldnorm.h"

namespace skarvel {

std::vector<Field> fields_with_fieldnorm(const Schema& schema) {
  std::vector<Field> out;
  const std::vector<FieldEntry>& entries = schema.fields();
  // The position in the schema's list is the field id.
  for (Field f = 0; f < entries.size(); ++f)
    if (entries[f].is_indexed() && entries[f].has_fieldnorms()) out.push_back(f);
  return out;
}

FieldNormsWriter FieldNormsWriter::for_schema(const Schema& schema) {
  FieldNormsWriter w;
  w.buffers_.resize(schema.num_fields());
  for (const Field f : fields_with_fieldnorm(schema)) {
    std::vector<uint8_t>& buf = w.buffers_[f].emplace();
    buf.reserve(1000);
  }
  return w;
}

void FieldNormsWriter::record(uint32_t doc, Field field, uint32_t count) {
  if (field >= buffers_.size() || !buffers_[field]) return;
  std::vector<uint8_t>& buf = *buffers_[field];
  // The buffer's size is the lowest document id it can still take. After document 2 the size is 3;
  // a record for document 5 pads 3 and 4 with 0 and lands at index 5.
  SKARVEL_CHECK(buf.size() <= doc, "Cannot register a given fieldnorm twice");
  buf.resize(doc, 0);  // the documents in between had no value: id 0
  buf.push_back(id_of_length(count));
}

void FieldNormsWriter::fill_up_to_max_doc(uint32_t max_doc) {
  // resize also cuts, so a max_doc below the recorded documents would drop their ids.
  for (std::optional<std::vector<uint8_t>>& buf : buffers_)
    if (buf) buf->resize(max_doc, 0);
}

size_t FieldNormsWriter::mem_usage() const {
  size_t n = 0;
  for (const std::optional<std::vector<uint8_t>>& buf : buffers_)
    if (buf) n += buf->capacity();
  return n;
}

const std::vector<uint8_t>* FieldNormsWriter::buffer(Field field) const {
  if (field >= buffers_.size() || !buffers_[field]) return nullptr;
  return &*buffers_[field];
}

Result<void> FieldNormsWriter::serialize(CompositeWrite out) const {
  for (Field f = 0; f < buffers_.size(); ++f) {
    if (!buffers_[f]) continue;
    SKARVEL_TRY(out.for_field(f).write_all(*buffers_[f]));
  }
  return out.close();
}

}  // namespace skarvel
