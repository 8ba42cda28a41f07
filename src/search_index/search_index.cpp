#include "search_index/search_index.h"

#include <utility>

namespace kavro {

skarvel::Schema search_schema() {
  using skarvel::FieldEntry;
  using skarvel::FieldType;
  // {indexed, fieldnorms, fast, stored, coerce} and {indexed, fieldnorms, fast, stored}.
  const skarvel::NumericOptions indexed_fast{true, true, true, false, false};
  const skarvel::NumericOptions fast_only{false, false, true, false, false};
  const skarvel::BytesOptions indexed_bytes{true, true, false, false};
  const skarvel::TextOptions words{
      skarvel::TextFieldIndexing{skarvel::RecordOption::WithFreqs, true, "nostr"}, false, {}, false};
  skarvel::SchemaBuilder b;
  b.add_field(FieldEntry("seq", FieldType::u64(indexed_fast)));
  b.add_field(FieldEntry("kind", FieldType::u64(indexed_fast)));
  b.add_field(FieldEntry("pubkey", FieldType::bytes(indexed_bytes)));
  b.add_field(FieldEntry("created_at", FieldType::u64(fast_only)));
  b.add_field(FieldEntry("text", FieldType::str(words)));
  b.add_field(FieldEntry("names", FieldType::str(words)));
  b.add_field(FieldEntry("facets", FieldType::bytes(indexed_bytes)));
  return std::move(b).build();
}

SearchIndex::SearchIndex(std::vector<uint16_t> excluded_kinds, std::vector<std::string> tag_names, skarvel::Index index,
                         skarvel::IndexReader reader, uint64_t next_seq, SearchFields fields)
    : excluded_kinds(std::move(excluded_kinds)),
      tag_names(std::move(tag_names)),
      index(std::move(index)),
      fields(fields),
      reader(std::move(reader)),
      next_seq(next_seq) {}

}  // namespace kavro
