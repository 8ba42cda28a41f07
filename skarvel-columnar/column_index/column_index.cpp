/*
 * Parses the bytes of a column index into one of its kinds, then maps docs to value rows and rows
 * back to docs. Opening reads a code byte, hands the rest to the optional index and u64 codec
 * readers, and refuses start rows that the lookups could not walk. A lookup switches on the kind:
 * the row is the doc itself, the doc's rank, or a range between two neighbouring start rows, found
 * by rank or, in version 1, by doc. The lookups do not repeat the checks made at open, so an index
 * has to come from there or from the two factories.
 */
#include "skarvel-columnar/column_index/column_index.h"

#include <fmt/format.h>

#include <cstring>

#include "skarvel-columnar/column_values/u64_based/u64_codecs.h"

namespace skarvel::columnar {
namespace {

// Start rows read at open: they begin at 0, none decreases and none passes u32.
// `bitpacked`: the codec byte was Bitpacked, whose rows keep to the header.
Result<void> check_start_rows(const ColumnValuesU64& starts, bool bitpacked) {
  // An empty sequence is refused before anything reads an entry: get_val(0) below and the
  // row_count() - 1 in later lookups both need one.
  if (starts.row_count() == 0) return SkarvelError::invalid_data("a multivalued index without start rows");
  if (starts.max_val() > UINT32_MAX) return SkarvelError::invalid_data("multivalued start rows pass u32");
  // The first doc's rows begin at row 0: rows_to_docs walks from there.
  if (starts.get_val(0) != 0) return SkarvelError::invalid_data("multivalued start rows do not begin at 0");
  // Bitpacked rows all equal: nothing decreases (and a width of 0 holds
  // any count in no bytes).
  if (bitpacked && starts.min_val() == starts.max_val()) return {};
  // Two neighbouring starts bound one doc's rows, so a decrease would put a range's end before its
  // start. Starts 0, 2, 2, 5 pass, the repeated 2 marking an entry without rows; 0, 3, 2 fail at i
  // = 2.
  uint64_t previous = 0;
  for (uint32_t i = 0; i < starts.row_count(); ++i) {
    const uint64_t s = starts.get_val(i);
    // A linear codec's rows need not keep to the header's bounds: each is checked.
    if (s < previous || s > UINT32_MAX) {
      return SkarvelError::invalid_data(fmt::format("multivalued start row {} decreases or passes u32", i));
    }
    previous = s;
  }
  return {};
}

}  // namespace

ColumnIndex ColumnIndex::empty(uint32_t num_docs) {
  ColumnIndex index;
  index.kind_ = Kind::Empty;
  index.num_docs_ = num_docs;
  return index;
}

ColumnIndex ColumnIndex::full() { return ColumnIndex(); }

Result<ColumnIndex> ColumnIndex::open(OwnedBytes bytes, uint32_t format_version) {
  if (bytes.is_empty()) return SkarvelError::unexpected_eof("Failed to deserialize column index. Empty buffer.");
  const uint8_t code = bytes[0];
  if (code >= 3) return SkarvelError::invalid_data("Invalid data");
  bytes.advance(1);
  ColumnIndex index;
  // Code 0 is a full index, and whatever follows its code byte is ignored; 1 is optional and 2
  // multivalued.
  switch (code) {
    case 0: return index;
    case 1: {
      SKARVEL_ASSIGN_OR_RETURN(OptionalIndex optional, OptionalIndex::open(std::move(bytes)));
      index.kind_ = Kind::Optional;
      index.optional_ = std::move(optional);
      return index;
    }
    default: break;
  }
  index.kind_ = Kind::Multivalued;
  if (format_version == 1) {
    index.version1_ = true;
    // The codec byte is looked at here because the next line moves the bytes away.
    const bool bitpacked = !bytes.is_empty() && bytes[0] == 0;
    SKARVEL_ASSIGN_OR_RETURN(index.starts_, open_u64_values(std::move(bytes)));
    SKARVEL_TRY(check_start_rows(*index.starts_, bitpacked));
    return index;
  }
  // The optional index comes first, then the start rows, then the optional index's length, so the
  // cut is found from the end. This test also keeps len() - 4 below from wrapping.
  if (bytes.len() < 4) return SkarvelError::invalid_data("a multivalued index without its optional index length");
  uint32_t optional_len;
  std::memcpy(&optional_len, bytes.data() + bytes.len() - 4, 4);
  if (optional_len > bytes.len() - 4) {
    return SkarvelError::invalid_data(fmt::format("a multivalued index's optional index of {} bytes in {}",
                                                  optional_len, bytes.len() - 4));
  }
  SKARVEL_ASSIGN_OR_RETURN(OptionalIndex optional, OptionalIndex::open(bytes.slice(0, optional_len)));
  const OwnedBytes start_bytes = bytes.slice(optional_len, bytes.len() - 4);
  const bool bitpacked = !start_bytes.is_empty() && start_bytes[0] == 0;
  SKARVEL_ASSIGN_OR_RETURN(index.starts_, open_u64_values(start_bytes));
  // The count first: it bounds the decode below by the optional index's bytes.
  if (uint64_t{optional.num_non_null_rows()} + 1 != index.starts_->row_count()) {
    return SkarvelError::invalid_data(fmt::format("{} start rows for {} docs with values", index.starts_->row_count(),
                                                  optional.num_non_null_rows()));
  }
  SKARVEL_TRY(check_start_rows(*index.starts_, bitpacked));
  index.optional_ = std::move(optional);
  return index;
}

std::optional<uint32_t> ColumnIndex::value_rows_needed() const {
  switch (kind_) {
    case Kind::Empty: return 0;
    case Kind::Full: return std::nullopt;
    case Kind::Optional: return optional_->num_non_null_rows();
    // The closing start row lies one past the last value row, so it equals the number of values.
    case Kind::Multivalued: return start(starts_->row_count() - 1);
  }
  return 0;
}

RowRange ColumnIndex::value_rows(uint32_t doc) const {
  switch (kind_) {
    case Kind::Empty: return {};
    case Kind::Full: return {doc, doc + 1};
    case Kind::Optional: {
      const std::optional<uint32_t> r = optional_->rank_if_exists(doc);
      return r ? RowRange{*r, *r + 1} : RowRange{};
    }
    case Kind::Multivalued: {
      if (version1_) {
        // The sum is taken in 64 bits so that doc UINT32_MAX does not wrap to 0 and pass. The last
        // entry only closes the doc before it.
        if (doc + uint64_t{1} >= starts_->row_count()) return {};
        return {start(doc), start(doc + 1)};
      }
      const std::optional<uint32_t> k = optional_->rank_if_exists(doc);
      // start(*k + 1) exists because open required one more start row than there are docs with
      // values.
      return k ? RowRange{start(*k), start(*k + 1)} : RowRange{};
    }
  }
  return {};
}

RowRange ColumnIndex::doc_range_to_rows(uint32_t a, uint32_t b) const {
  switch (kind_) {
    case Kind::Empty: return {};
    case Kind::Full: return {a, b};
    case Kind::Optional: return {optional_->rank(a), optional_->rank(b)};
    case Kind::Multivalued: {
      if (version1_) {
        // Docs past the end are clamped to the closing entry. With starts 0, 2, 2, 5, docs 1 to 9
        // give start(1) = 2 and start(3) = 5: rows 2 up to but excluding 5.
        const uint32_t last = starts_->row_count() - 1;
        return {start(a < last ? a : last), start(b < last ? b : last)};
      }
      return {start(optional_->rank(a)), start(optional_->rank(b))};
    }
  }
  return {};
}

void ColumnIndex::rows_to_docs(uint32_t docid_start, std::vector<uint32_t>& rows) const {
  switch (kind_) {
    case Kind::Full: return;
    case Kind::Empty: rows.clear(); return;
    case Kind::Optional: {
      OptionalIndex::SelectCursor cursor = optional_->select_cursor();
      for (uint32_t& r : rows) r = cursor.select(r);
      return;
    }
    case Kind::Multivalued: break;
  }
  if (rows.empty()) return;
  // The position in the start rows: the doc itself (version 1) or its rank.
  uint32_t pos = version1_ ? docid_start : optional_->rank(docid_start);
  SKARVEL_CHECK(start(pos) <= rows[0], version1_ ? "assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]"
                                                 : "assertion failed: cur_pos_in_idx <= ranks[0]");
  size_t out = 0;
  // Compacts in place: out never passes i, so a row is read before it is overwritten. With starts
  // 0, 2, 5 and rows 1, 2, 4, row 1 gives position 0, rows 2 and 4 give position 1, and two
  // entries remain. A row at or past the closing start would walk off the sequence.
  for (size_t i = 0; i < rows.size(); ++i) {
    while (rows[i] >= start(pos + 1)) ++pos;
    if (out == 0 || rows[out - 1] != pos) rows[out++] = pos;
  }
  rows.resize(out);
  if (version1_) return;
  // In version 2 the positions are ranks, still ascending as the cursor needs, and become docs
  // here.
  OptionalIndex::SelectCursor cursor = optional_->select_cursor();
  for (uint32_t& k : rows) k = cursor.select(k);
}

}  // namespace skarvel::columnar
