// Reads every byte-backed thing an opened segment holds: the alive set,
// every indexed field's terms streamed with each term's postings and
// positions walked to the end, every field's norms, every fast column's
// values per document, every stored document through the store reader.
// For tests and fuzz targets over written or damaged segments: a damaged
// segment must give an error or data here, never a crash or a hang.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "skarvel-columnar/column_type.h"
#include "skarvel-columnar/reader/columnar_reader.h"
#include "skarvel-common/error.h"
#include "skarvel/src/index/segment_reader.h"

namespace skarvel::test {

// A fast value as text: numbers in decimal, an f64 as its 16-hex-digit bit
// pattern, a date as nanoseconds, an IP address as 32 hex digits (most
// significant first), strings and bytes as they are.
inline std::string f64_cell(double x) { return fmt::format("{:016x}", std::bit_cast<uint64_t>(x)); }
inline std::string ip_cell(columnar::u128 v) {
  return fmt::format("{:016x}{:016x}", static_cast<uint64_t>(v >> 64), static_cast<uint64_t>(v));
}

// Every document's values in an opened fast column, in row order.
// InvalidData for an ordinal past the column's dictionary.
inline Result<std::vector<std::vector<std::string>>> fast_column_cells(const columnar::DynamicColumn& column,
                                                                       uint32_t num_docs) {
  std::vector<std::vector<std::string>> out(num_docs);
  Result<void> status;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        for (uint32_t d = 0; d < num_docs && status.ok(); ++d) {
          if constexpr (std::is_same_v<C, columnar::DictionaryColumn>) {
            for (uint64_t ord : c.term_ord_column().values_for_doc(d)) {
              std::string bytes;
              const Result<bool> found = c.ord_to_bytes(ord, bytes);
              if (!found.ok()) {
                status = found.error();
                return;
              }
              if (!*found) {
                status = SkarvelError::invalid_data(fmt::format("ordinal {} past the column's dictionary", ord));
                return;
              }
              out[d].push_back(std::move(bytes));
            }
          } else if constexpr (std::is_same_v<C, columnar::IpColumn>) {
            const columnar::RowRange rows = c.index.value_rows(d);
            for (uint32_t r = rows.start; r < rows.end; ++r) out[d].push_back(ip_cell(c.values->get_val(r)));
          } else {
            for (const auto& v : c.values_for_doc(d)) {
              using V = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<V, double>) out[d].push_back(f64_cell(v));
              else if constexpr (std::is_same_v<V, columnar::DateTime>) out[d].push_back(std::to_string(v.nanos));
              else if constexpr (std::is_same_v<V, bool>) out[d].push_back(v ? "1" : "0");
              else out[d].push_back(std::to_string(v));
            }
          }
        }
      },
      column.column());
  if (!status.ok()) return status.error();
  return out;
}

// What read_whole_segment read: an FNV-1a hash of it all and the number of
// items (terms, postings, positions, norms, fast values, stored documents).
struct SegmentDigest {
  uint64_t hash = 0xcbf29ce484222325;
  uint64_t items = 0;

  void add(std::string_view bytes) {
    add_u64(bytes.size());
    for (unsigned char c : bytes) mix(c);
  }
  void add_u64(uint64_t v) {
    ++items;
    for (int i = 0; i < 8; ++i) mix(static_cast<uint8_t>(v >> (8 * i)));
  }
  bool operator==(const SegmentDigest&) const = default;

 private:
  void mix(uint8_t b) { hash = (hash ^ b) * 0x100000001b3; }
};

namespace read_whole_detail {

// The message prefix of what the readers let through but no segment can
// hold: a walk whose doc ids do not rise below max_doc, a norm reader or an
// alive set of another size.
inline constexpr std::string_view kImpossible = "read_whole_segment: impossible data: ";

inline SkarvelError impossible(std::string_view what) {
  return SkarvelError::invalid_data(fmt::format("{}{}", kImpossible, what));
}

inline bool is_impossible(const SkarvelError& e) { return e.message().starts_with(kImpossible); }

// The walk reads on past an ordinary error in one part (a field's terms,
// one term's postings, a field's norms, one fast column, one store block)
// and keeps the first such error; an impossible-data error ends it at once.
// Each part's reader returns its own error; read_on notes it and lets only
// an impossible one through.
struct Walk {
  explicit Walk(const SegmentReader& reader) : reader(reader) {}

  Result<void> read_on(Result<void> part) {
    if (part.ok()) return {};
    if (is_impossible(part.error())) return part.error();
    if (!first_error) first_error = part.error();
    return {};
  }

  const SegmentReader& reader;
  SegmentDigest digest;
  std::optional<SkarvelError> first_error;
};

inline Result<void> read_term_postings(Walk& walk, const InvertedIndexReader& inverted, const fst::FstStream& stream,
                                       std::vector<uint32_t>& positions) {
  walk.digest.add(stream.key());
  SKARVEL_ASSIGN_OR_RETURN(const TermInfo info, inverted.terms().term_info_from_ord(stream.value()));
  walk.digest.add_u64(info.doc_freq);
  SKARVEL_ASSIGN_OR_RETURN(SegmentPostings postings,
                           inverted.read_postings_from_terminfo(info, RecordOption::WithFreqsAndPositions));
  std::optional<DocId> prev;
  for (DocId d = postings.doc(); d != TERMINATED; d = postings.advance()) {
    // Rising ids below max_doc bound the walk.
    if (d >= walk.reader.max_doc() || (prev && d <= *prev)) {
      return impossible("postings doc ids do not rise below max_doc");
    }
    prev = d;
    walk.digest.add_u64(d);
    walk.digest.add_u64(postings.term_freq());
    postings.positions(positions);
    for (uint32_t p : positions) walk.digest.add_u64(p);
  }
  return postings.status();
}

inline Result<void> read_field_terms(Walk& walk, Field field) {
  SKARVEL_ASSIGN_OR_RETURN(const std::shared_ptr<const InvertedIndexReader> inverted,
                           walk.reader.inverted_index(field));
  walk.digest.add_u64(inverted->total_num_tokens());
  SKARVEL_ASSIGN_OR_RETURN(fst::FstStream stream, inverted->terms().range());
  std::vector<uint32_t> positions;
  for (;;) {
    // A stream that failed has no next term: the field ends there.
    SKARVEL_ASSIGN_OR_RETURN(const bool more, stream.next());
    if (!more) return {};
    SKARVEL_TRY(walk.read_on(read_term_postings(walk, *inverted, stream, positions)));
  }
}

inline Result<void> read_fieldnorms(Walk& walk, Field field) {
  const SegmentReader& reader = walk.reader;
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<FieldNormReader> norms, reader.fieldnorm_readers()->field_reader(field));
  if (!norms) return {};
  if (norms->num_docs() != reader.max_doc()) return impossible("field norms of another document count");
  for (DocId d = 0; d < reader.max_doc(); ++d) walk.digest.add_u64(norms->id_of_doc(d));
  return {};
}

inline Result<void> read_fast_column(Walk& walk, const std::string& name, const columnar::DynamicColumnHandle& handle) {
  walk.digest.add(name);
  walk.digest.add_u64(static_cast<uint64_t>(handle.column_type));
  SKARVEL_ASSIGN_OR_RETURN(const columnar::DynamicColumn column, columnar::DynamicColumn::open(handle));
  SKARVEL_ASSIGN_OR_RETURN(const auto cells, fast_column_cells(column, walk.reader.max_doc()));
  for (const std::vector<std::string>& doc : cells) {
    walk.digest.add_u64(doc.size());
    for (const std::string& c : doc) walk.digest.add(c);
  }
  return {};
}

inline Result<void> read_fast_fields(Walk& walk) {
  SKARVEL_ASSIGN_OR_RETURN(const auto columns, walk.reader.fast_fields().columnar().list_columns());
  for (const auto& [name, handle] : columns) SKARVEL_TRY(walk.read_on(read_fast_column(walk, name, handle)));
  return {};
}

inline Result<void> read_store_block(Walk& walk, const StoreReader& store, const Checkpoint& c) {
  SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes block, store.read_block(c));
  for (uint32_t pos = 0; pos < c.doc_end - c.doc_start; ++pos) {
    SKARVEL_ASSIGN_OR_RETURN(const OwnedBytes doc, StoreReader::doc_bytes_in_block(block, pos));
    walk.digest.add(std::string_view(reinterpret_cast<const char*>(doc.as_slice().data()), doc.len()));
  }
  return {};
}

inline Result<void> read_store(Walk& walk) {
  const uint32_t max_doc = walk.reader.max_doc();
  SKARVEL_ASSIGN_OR_RETURN(const StoreReader store, walk.reader.get_store_reader(2));
  CheckpointIter it = store.block_checkpoints();
  for (uint32_t blocks = 0;; ++blocks) {
    // A failed iterator has no next block: the store ends there.
    SKARVEL_ASSIGN_OR_RETURN(const std::optional<Checkpoint> c, it.next());
    if (!c) return {};
    // The store knows nothing of max_doc: a damaged skip index that still
    // decodes may lay its blocks past it, or hold more blocks than
    // documents (a block holds one at least). Damage, as a look-up of a
    // document would find it, not data the readers should have refused.
    // Each block begins where the one before ends, so none after fits
    // either.
    if (blocks >= max_doc || c->doc_end > max_doc) {
      return SkarvelError::invalid_data(
          fmt::format("the doc store's block {} of docs [{}, {}) does not fit a segment of {} documents", blocks,
                      c->doc_start, c->doc_end, max_doc));
    }
    SKARVEL_TRY(walk.read_on(read_store_block(walk, store, *c)));
  }
}

}  // namespace read_whole_detail

// True for read_whole_segment's own error: data the readers handed out
// that no segment can hold.
inline bool is_impossible_data(const SkarvelError& e) { return read_whole_detail::is_impossible(e); }

// Reads it all, in the order above, reading on past an ordinary error in
// one part; `read`, when given, gets what was read, error or not. Errors:
// the first of the readers' own, or an InvalidData that is_impossible_data
// tells apart, which ends the walk where it is found.
inline Result<SegmentDigest> read_whole_segment(const SegmentReader& reader, SegmentDigest* read = nullptr) {
  using namespace read_whole_detail;
  Walk walk(reader);
  const Result<void> impossible_found = [&]() -> Result<void> {
    walk.digest.add_u64(reader.max_doc());
    walk.digest.add_u64(reader.num_docs());
    if (reader.num_docs() > reader.max_doc()) return impossible("more live documents than documents");
    if (const AliveBitSet* alive = reader.alive_bitset()) {
      if (alive->max_value() != reader.max_doc()) return impossible("an alive set of another size");
      for (DocId d = 0; d < reader.max_doc(); ++d) walk.digest.add_u64(alive->contains(d) ? 1 : 0);
    }
    const Schema& schema = reader.schema();
    for (Field f = 0; f < schema.num_fields(); ++f) {
      if (schema.get_field_entry(f).is_indexed()) SKARVEL_TRY(walk.read_on(read_field_terms(walk, f)));
      SKARVEL_TRY(walk.read_on(read_fieldnorms(walk, f)));
    }
    SKARVEL_TRY(walk.read_on(read_fast_fields(walk)));
    return walk.read_on(read_store(walk));
  }();
  if (read != nullptr) *read = walk.digest;
  if (!impossible_found.ok()) return impossible_found.error();
  if (walk.first_error) return *walk.first_error;
  return walk.digest;
}

}  // namespace skarvel::test
