/*
 * Writes a column of byte strings as a sorted dictionary plus one ordinal per value, and opens it
 * again. Writing has a forced order: the terms are sorted and stored first, which yields the
 * mapping from id to ordinal, and only then can the log of ids be replayed into an index and
 * ordinals. Opening starts from the dictionary length in the last 4 bytes, splits the bytes by it
 * and checks the largest ordinal against the number of terms.
 */
#include "skarvel-columnar/dictionary.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "skarvel-columnar/column_operation.h"
#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"
#include "skarvel-columnar/replay_values.h"
#include "skarvel-fst/raw/build.h"
#include "skarvel-sstable/writer.h"

namespace skarvel::columnar {
namespace {

// string_view compares chars as unsigned bytes, so 0x80 sorts after 0x7F and a prefix before the
// longer string. The view borrows the bytes.
std::string_view view(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Appends what the table's writer writes to the column's bytes.
class AppendSink final : public ByteSink {
 public:
  explicit AppendSink(std::vector<uint8_t>& out) : out_(&out) {}
  Result<void> write(std::span<const uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace

Result<TermOrdinalMapping> write_sorted_dictionary(std::span<const DictionaryTerm> terms, std::vector<uint8_t>& out) {
  // Only (pointer, length, id) triples are sorted; the bytes stay where they lie.
  std::vector<DictionaryTerm> sorted(terms.begin(), terms.end());
  std::sort(sorted.begin(), sorted.end(),
            [](const DictionaryTerm& a, const DictionaryTerm& b) { return view(a.bytes) < view(b.bytes); });
  // UINT32_MAX marks an id not yet given an ordinal, so the check in the loop catches a repeated
  // id as well as one out of range. Terms pear, apple and fig with ids 0, 1 and 2 give the mapping
  // 2, 0, 1.
  TermOrdinalMapping mapping(terms.size(), UINT32_MAX);
  AppendSink sink(out);
  sstable::SSTableWriter table(sink, sstable::ValueKind::kVoid);
  for (uint32_t ord = 0; ord < sorted.size(); ++ord) {
    const uint32_t id = sorted[ord].unordered_id;
    SKARVEL_CHECK(id < mapping.size() && mapping[id] == UINT32_MAX,
                  "write_sorted_dictionary: unordered ids number the values 0 to n - 1");
    mapping[id] = ord;
    SKARVEL_TRY(table.insert(view(sorted[ord].bytes)));
  }
  SKARVEL_TRY(table.finish());
  return mapping;
}

Result<void> write_dictionary_column(Cardinality cardinality, uint32_t num_docs, bool sort_values_in_doc,
                                     std::span<const DictionaryTerm> terms, std::span<const uint8_t> log,
                                     ColumnWriteBuffers& buffers, std::vector<uint8_t>& out) {
  // The buffer may already hold bytes, so the dictionary's length is the growth from here.
  const size_t dictionary_at = out.size();
  SKARVEL_ASSIGN_OR_RETURN(const TermOrdinalMapping mapping, write_sorted_dictionary(terms, out));
  const size_t dictionary_len = out.size() - dictionary_at;
  SKARVEL_CHECK(dictionary_len <= UINT32_MAX, "write_dictionary_column: a dictionary of 4 GiB or more");
  ColumnOpReader reader(log);
  struct Op {
    bool new_doc;
    uint32_t doc;
    uint64_t value;
  };
  const ColumnIndexSource source =
      replay_values(cardinality, num_docs, buffers, buffers.values, [&]() -> std::optional<Op> {
        const auto op = reader.next_term_id();
        if (!op) return std::nullopt;
        if (op->new_doc) return Op{true, op->doc, 0};
        SKARVEL_CHECK(op->value < mapping.size(), "write_dictionary_column: a term id outside the dictionary");
        return Op{false, 0, mapping[op->value]};
      });
  // Ids don't follow byte order, so a doc's ordinals can come out unsorted. Sorting stays inside
  // each range of the start offsets, which leaves the index valid: offsets 0, 2, 2, 5 sort values
  // 0 to 1 and 2 to 4 and pass over the empty range.
  if (cardinality == Cardinality::Multivalued && sort_values_in_doc) {
    std::vector<uint64_t>& v = buffers.values;
    for (size_t k = 0; k + 1 < source.start_offsets.size(); ++k) {
      std::sort(v.begin() + source.start_offsets[k], v.begin() + source.start_offsets[k + 1]);
    }
  }
  const uint32_t index_len = write_column_index(source, out);
  SKARVEL_TRY(write_u64_values(buffers.values, kValueCodecs, out));
  append_u32(out, index_len);
  append_u32(out, static_cast<uint32_t>(dictionary_len));
  return {};
}

Result<DictionaryColumn> DictionaryColumn::open(OwnedBytes bytes, uint32_t format_version, uint32_t num_docs) {
  if (bytes.len() < 4) return SkarvelError::invalid_data("a dictionary column shorter than its dictionary length");
  uint32_t dictionary_len;
  std::memcpy(&dictionary_len, bytes.data() + bytes.len() - 4, 4);
  // Keeps the slices below in bounds. In a column of 100 bytes with a dictionary of 60, the
  // dictionary is bytes 0 to 59 and the ordinal column, ending in its index length, bytes 60 to
  // 95.
  if (dictionary_len > bytes.len() - 4) {
    return SkarvelError::invalid_data(
        fmt::format("a dictionary of {} bytes in a column of {}", dictionary_len, bytes.len()));
  }
  SKARVEL_ASSIGN_OR_RETURN(sstable::Dictionary dictionary,
                           sstable::Dictionary::open(FileSlice(bytes.slice(0, dictionary_len))));
  SKARVEL_ASSIGN_OR_RETURN(Column<uint64_t> ords,
                           open_column<uint64_t>(bytes.slice(dictionary_len, bytes.len() - 4), format_version, num_docs));
  if (dictionary.num_terms() > UINT32_MAX) {
    return SkarvelError::invalid_data(fmt::format("a dictionary of {} terms", dictionary.num_terms()));
  }
  // An empty sequence is written with a max of 0, so without the row test a column with no values
  // and no terms would be refused.
  if (ords.values().row_count() > 0 && ords.values().max_val() >= dictionary.num_terms()) {
    return SkarvelError::invalid_data(fmt::format("an ordinal of {} in a dictionary of {} terms",
                                                  ords.values().max_val(), dictionary.num_terms()));
  }
  return DictionaryColumn(std::make_shared<const sstable::Dictionary>(std::move(dictionary)), std::move(ords));
}

}  // namespace skarvel::columnar
