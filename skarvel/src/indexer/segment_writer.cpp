/*
 * Checks documents and gathers accepted ones into one segment. add_document gives a document the
 * id max_doc_, then feeds it to the fast fields, to the postings and field norms through
 * index_document and index_field, and to the doc store, in that order. Terms of all indexed fields
 * share one table in ctx_, keyed by field prefix and value bytes, until finalize sorts them and
 * writes them field by field. Field norms are written first because the postings step reads them
 * back from their file. An error partway through a document leaves failed_ set, after which
 * add_document and finalize refuse to run.
 */
#include "skarvel/src/indexer/segment_writer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "skarvel-common/display.h"
#include "skarvel-common/log.h"
#include "skarvel-stacker/memory_arena.h"
#include "skarvel/src/document/pre_tokenized_string.h"
#include "skarvel/src/indexer/json_term_writer.h"
#include "skarvel/src/schema/term.h"
#include "skarvel/src/store/document_encoding.h"
#include "skarvel/src/store/format.h"
#include "skarvel/src/store/writer.h"
#include "skarvel/src/tokenizer/facet_tokenizer.h"

namespace skarvel {
namespace {

constexpr std::string_view kSegmentWriterTarget = "skarvel::indexer::segment_writer";

// Bounds of the powers of two tried for the term table: 1,024 slots at least, 524,288 at most.
constexpr size_t kMinTablePower = 10;
constexpr size_t kMaxTablePower = 19;
constexpr size_t kSlotBytes = 8;

// The value bytes of the non-text types: 8 big-endian bytes of each kind's
// order-preserving image (term.h).
std::array<uint8_t, 8> big_endian(uint64_t v) {
  std::array<uint8_t, 8> out{};
  // The top byte comes first: i = 0 shifts by 56 and i = 7 by 0, so 258 becomes 00 00 00 00 00 00
  // 01 02. Comparing such bytes from the left orders them like the numbers, which the sort in
  // serialize_postings relies on.
  for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (7 - i)));
  return out;
}

constexpr int64_t kNanosPerSecond = 1'000'000'000;
// The path id that follows a JSON term's field prefix.
constexpr size_t kJsonPathIdLen = 4;

// Shared by check_document and index_field, so a wrong kind reads the same wherever it is found. A
// type code without a name shows as "?".
SkarvelError wrong_kind(const FieldEntry& entry) {
  const std::optional<std::string_view> type = term_type_name(static_cast<char>(entry.field_type().value_type()));
  return SkarvelError::schema_error(fmt::format("Expected a {} for field {}", type.value_or("?"), debug_quote(entry.name())));
}

// Has to pass before a field id is used to look up a schema entry, an analyzer or a postings
// writer. With 3 fields, ids 0 to 2 pass and 3 is refused.
Result<void> check_field_ids(const Document& doc, const Schema& schema) {
  for (size_t i = 0; i < doc.num_values(); ++i) {
    const Field field = doc.field_value(i).first;
    if (field >= schema.num_fields())
      return SkarvelError::schema_error(
          fmt::format("the document names field {}, but the schema has {} fields", field, schema.num_fields()));
  }
  return {};
}

// The kind the values of an indexed field must have; none for text fields,
// which skip values of other kinds, and for fields that are not indexed.
std::optional<ValueTypeId> required_kind(const FieldEntry& entry) {
  // check_document therefore does not compare kinds for a field that is merely fast or stored.
  if (!entry.is_indexed()) return std::nullopt;
  switch (entry.field_type().tag()) {
    case FieldType::Tag::Str:
    case FieldType::Tag::JsonObject: return std::nullopt;
    case FieldType::Tag::U64: return ValueTypeId::U64;
    case FieldType::Tag::I64: return ValueTypeId::I64;
    case FieldType::Tag::F64: return ValueTypeId::F64;
    case FieldType::Tag::Bool: return ValueTypeId::Bool;
    case FieldType::Tag::Date: return ValueTypeId::Date;
    case FieldType::Tag::Bytes: return ValueTypeId::Bytes;
    case FieldType::Tag::IpAddr: return ValueTypeId::IpAddr;
    case FieldType::Tag::Facet: return ValueTypeId::Facet;
  }
  return std::nullopt;
}

// Below this many bytes of node data and entries a document's stored form
// is far within a block (it takes less than twice them): not measured.
constexpr size_t kStoredSizeUnmeasured = kMaxStoredDocBytes / 4;

// A fast field's untokenized value is one key of its column's dictionary,
// which must fit in one arena page with the entry's length and value: a
// longer one would stop the worker that records it.
constexpr size_t kMaxWholeFastValueBytes = kArenaPageSize - 64;

// The length held against kMaxWholeFastValueBytes. Other kinds yield 0, which is never over the
// limit, so the caller need not test the kind first.
size_t whole_fast_value_len(const ValueView& value) {
  switch (value.type()) {
    case ValueTypeId::Str: return value.as_str().size();
    case ValueTypeId::Facet: return value.as_facet().size();
    case ValueTypeId::Bytes: return value.as_bytes().size();
    default: return 0;
  }
}

// The deepest nesting of arrays and objects a value may have: the fast-field
// and doc store writers walk values recursively, and a deeper tree would
// overrun a worker's stack.
constexpr size_t kMaxValueNesting = 256;

// The leaves a JSON value cannot hold: they have no JSON term and no JSON
// column. None for the kinds it can.
std::optional<std::string_view> non_json_leaf(ValueTypeId type) {
  switch (type) {
    case ValueTypeId::Facet: return "facet";
    case ValueTypeId::Bytes: return "bytes value";
    case ValueTypeId::IpAddr: return "IP address";
    case ValueTypeId::PreTokStr: return "pre-tokenized text";
    default: return std::nullopt;
  }
}

// A value's tree, walked without recursion: InvalidArgument when it nests
// deeper than kMaxValueNesting, SchemaError for a JSON field's value that
// holds a leaf of a kind JSON cannot hold.
Result<void> check_value_tree(const Document& doc, ValueAddr addr, const FieldEntry& entry) {
  const bool json = entry.field_type().tag() == FieldType::Tag::JsonObject;
  // A leaf outside a JSON field has no nesting to measure and no JSON rule to break. A lone leaf
  // in a JSON field is still walked, since it may itself be of a kind JSON cannot hold.
  if (!json && addr.type != ValueTypeId::Object && addr.type != ValueTypeId::Array) return {};
  ValueWalk walk(doc.read_value(addr));
  while (const std::optional<ValueWalk::Step> step = walk.next()) {
    const ValueTypeId type = step->value.type();
    // Only containers are tested for depth: one at depth 255 passes, one at 256 is refused, and a
    // leaf at 256 is let through.
    if ((type == ValueTypeId::Object || type == ValueTypeId::Array) && step->depth >= kMaxValueNesting) {
      return SkarvelError::invalid_argument(fmt::format(
          "a value of field {} nests arrays and objects deeper than {} levels", debug_quote(entry.name()),
          kMaxValueNesting));
    }
    if (!json) continue;
    if (const std::optional<std::string_view> kind = non_json_leaf(type)) {
      return SkarvelError::schema_error(fmt::format("the JSON value of field {} holds a {}, which JSON cannot hold",
                                                    debug_quote(entry.name()), *kind));
    }
  }
  return {};
}

}  // namespace

// The id check goes first because the loop looks up schema entries by those ids. Then each value
// is tested by itself, and last the size of the whole. Nothing is recorded, so a refused document
// leaves no trace in a writer, and the first failure ends the check.
Result<void> check_document(const Document& doc, const Schema& schema) {
  SKARVEL_TRY(check_field_ids(doc, schema));
  for (size_t i = 0; i < doc.num_values(); ++i) {
    const auto [field, addr] = doc.field_value(i);
    const FieldEntry& entry = schema.get_field_entry(field);
    const std::optional<ValueTypeId> kind = required_kind(entry);
    if (kind && addr.type != *kind) return wrong_kind(entry);
    SKARVEL_TRY(check_value_tree(doc, addr, entry));
    // With a tokenizer the whole value is not the dictionary key, so the limit applies only to
    // fields without one.
    if (entry.is_fast() && !entry.fast_field_tokenizer_name()) {
      const size_t len = whole_fast_value_len(doc.read_value(addr));
      if (len > kMaxWholeFastValueBytes) {
        return SkarvelError::invalid_argument(fmt::format(
            "a value of {} bytes is too long for the fast field {}: at most {} bytes", len,
            debug_quote(entry.name()), kMaxWholeFastValueBytes));
      }
    }
  }
  // The document is encoded here only when this cheap sum reaches a quarter of kMaxStoredDocBytes;
  // below that, even twice the sum is under half the limit. The trial encoding serves for its size
  // alone and is dropped.
  if (doc.node_data().size() + sizeof(Document::FieldValue) * doc.num_values() >= kStoredSizeUnmeasured) {
    std::vector<uint8_t> stored;
    SKARVEL_TRY(encode_stored_document(doc, schema, stored));
    if (stored.size() > kMaxStoredDocBytes) return stored_document_too_large(stored.size());
  }
  return {};
}

Result<size_t> initial_table_size(size_t memory_budget) {
  const size_t table_budget = memory_budget / 3;
  // The decrement in the condition makes p run from 19 down to 10, so the first fit is the
  // largest. For a budget of 3,000,000 the third is 1,000,000: 2^17 slots need 1,048,576 bytes and
  // do not fit, 2^16 need 524,288 and are taken. The comparison is strict, so a third of exactly
  // 8,192 bytes is too small even for 2^10 slots.
  for (size_t p = kMaxTablePower + 1; p-- > kMinTablePower;) {
    if (kSlotBytes * (size_t{1} << p) < table_budget) return size_t{1} << p;
  }
  return SkarvelError::invalid_argument(
      fmt::format("per thread memory budget (={}) is too small. Raise the memory budget or lower the number of threads.",
                  memory_budget));
}

SegmentWriter::SegmentWriter(Schema schema, SegmentSerializer serializer, PerFieldPostingsWriter postings,
                             std::vector<TextAnalyzer> analyzers, std::unique_ptr<IndexingContext> ctx,
                             FieldNormsWriter fieldnorms, FastFieldsWriter fast_fields)
    : schema_(std::move(schema)), serializer_(std::move(serializer)), postings_(std::move(postings)),
      analyzers_(std::move(analyzers)), ctx_(std::move(ctx)), fieldnorms_(std::move(fieldnorms)),
      fast_fields_(std::move(fast_fields)) {
  // Room for the first 1,000 opstamps without regrowth, not a limit on documents.
  doc_opstamps_.reserve(1000);
}

Result<SegmentWriter> SegmentWriter::for_segment(size_t memory_budget, Segment segment) {
  SKARVEL_ASSIGN_OR_RETURN(const size_t table_size, initial_table_size(memory_budget));
  // The schema and both tokenizer managers are taken now because segment is moved into the
  // serializer below and must not be used afterwards.
  const Schema schema = segment.schema();
  const TokenizerManager tokenizers = index_tokenizers(segment.index());
  const TokenizerManager fast_field_tokenizers = index_fast_field_tokenizers(segment.index());
  SKARVEL_ASSIGN_OR_RETURN(SegmentSerializer serializer, SegmentSerializer::for_segment(std::move(segment)));
  PerFieldPostingsWriter postings(schema);
  std::vector<TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.fields()) {
    // Every field gets an analyzer, indexed or not, because index_field finds it as
    // analyzers_[field]. Leaving one out would shift the analyzers of all later fields.
    std::optional<TextAnalyzer> analyzer = tokenizers.get(entry.indexing_tokenizer());
    if (!analyzer) return SkarvelError::schema_error(fmt::format("Error getting tokenizer for field: {}", entry.name()));
    analyzers.push_back(std::move(*analyzer));
  }
  auto ctx = std::make_unique<IndexingContext>(table_size);
  FieldNormsWriter fieldnorms = FieldNormsWriter::for_schema(schema);
  SKARVEL_ASSIGN_OR_RETURN(FastFieldsWriter fast_fields, FastFieldsWriter::from_schema(schema, fast_field_tokenizers));
  return SegmentWriter(schema, std::move(serializer), std::move(postings), std::move(analyzers), std::move(ctx),
                       std::move(fieldnorms), std::move(fast_fields));
}

Result<void> SegmentWriter::refuse_when_failed() const {
  if (failed_)
    return SkarvelError::invalid_argument(
        "the segment writer stopped at a document that failed half-way; its segment is abandoned");
  return {};
}

Result<void> SegmentWriter::add_document(AddOperation op) {
  SKARVEL_TRY(refuse_when_failed());
  const Document& doc = op.document;
  SKARVEL_TRY(check_field_ids(doc, schema_));
  // Every later step records part of the document: an error there leaves
  // it half recorded.
  failed_ = true;
  // An opstamp's place in this vector is its document's id, so exactly one is pushed per document.
  // If a later step fails, the surplus opstamp is never returned, since finalize then refuses.
  doc_opstamps_.push_back(op.opstamp);
  SKARVEL_TRY(fast_fields_.add_document(doc));
  SKARVEL_TRY(index_document(doc));
  SKARVEL_TRY(serializer_.store_writer().store(doc, schema_));
  // Reached only when all three steps succeeded. max_doc_ grows last because index_field reads it
  // as the id of the current document.
  failed_ = false;
  ++max_doc_;
  return {};
}

// Groups the values by field, so that index_field sees all of a field's values together and can
// keep one run of text positions and one norm. Values of fields 2, 0, 2 become the pairs (0, 1),
// (2, 0), (2, 2) and lead to two calls, for field 0 and then field 2.
Result<void> SegmentWriter::index_document(const Document& doc) {
  sorted_values_.clear();
  for (size_t i = 0; i < doc.num_values(); ++i) sorted_values_.emplace_back(doc.field_value(i).first, i);
  // The sort must be stable: values of one field keep their document order, and with it the token
  // positions of several texts in that field.
  std::stable_sort(sorted_values_.begin(), sorted_values_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::span<const std::pair<Field, size_t>> all(sorted_values_);
  for (size_t start = 0; start < all.size();) {
    size_t end = start + 1;
    while (end < all.size() && all[end].first == all[start].first) ++end;
    SKARVEL_TRY(index_field(all[start].first, all.subspan(start, end - start), doc));
    start = end;
  }
  return {};
}

// Sends the values to the field's postings writer and works out the norm: the token count for
// text, the number of values for the other kinds that record one. It relies on the field ids
// having been checked and on max_doc_ still being this document's id.
Result<void> SegmentWriter::index_field(Field field, std::span<const std::pair<Field, size_t>> values,
                                        const Document& doc) {
  const FieldEntry& entry = schema_.get_field_entry(field);
  if (!entry.is_indexed()) return {};
  const DocId doc_id = max_doc_;
  PostingsWriter& writer = postings_.get_for_field(field);
  term_buffer_.set_field(field);
  const auto record = [&](std::span<const uint8_t> bytes) {
    // Cutting back to the field prefix drops the previous value's bytes, which would otherwise
    // become the start of this term. The position passed is 0 for each of these terms.
    term_buffer_.truncate(IndexingTerm::kPrefixLen);
    term_buffer_.append(bytes);
    writer.record_term(doc_id, 0, term_buffer_.serialized(), *ctx_);
  };
  // The value's kind must be the field's; the count feeds the field norm.
  // The kind comes from the one table check_document also reads.
  const std::optional<ValueTypeId> kind = required_kind(entry);
  const auto each_value = [&](const auto& index_one) -> Result<uint32_t> {
    uint32_t count = 0;
    for (const auto& [f, i] : values) {
      const ValueView value = doc.read_value(doc.field_value(i).second);
      // The field types that call this all have a kind; an empty one would compare unequal and
      // refuse every value. Values ahead of a wrong one are already recorded by then, which is why
      // add_document leaves failed_ set on this error.
      if (value.type() != kind) return wrong_kind(entry);
      index_one(value);
      ++count;
    }
    return count;
  };

  uint32_t norm = 0;
  switch (entry.field_type().tag()) {
    case FieldType::Tag::Str: {
      // Declared outside the loop so that positions and the token count run on from one value to
      // the next. A field with texts of 3 and 2 indexed tokens thus gets a norm of 5.
      IndexingPosition position;
      for (const auto& [f, i] : values) {
        const ValueView value = doc.read_value(doc.field_value(i).second);
        // All values of the field use the same buffer, so index_text has to leave it empty for the
        // next one.
        SKARVEL_CHECK(term_buffer_.is_empty(), "assertion failed: term_buffer.is_empty()");
        if (value.type() == ValueTypeId::Str) {
          std::unique_ptr<TokenStream> stream = analyzers_[field].token_stream(value.as_str());
          writer.index_text(doc_id, *stream, term_buffer_, *ctx_, position);
        } else if (value.type() == ValueTypeId::PreTokStr) {
          PreTokenizedStream stream(value.as_pre_tokenized());
          writer.index_text(doc_id, stream, term_buffer_, *ctx_, position);
        }
        // Values of other kinds are no text: skipped.
      }
      norm = position.num_tokens;
      break;
    }
    case FieldType::Tag::U64: {
      SKARVEL_ASSIGN_OR_RETURN(norm, each_value([&](const ValueView& v) { record(big_endian(v.as_u64())); }));
      break;
    }
    case FieldType::Tag::I64: {
      // The mapping to u64 is what keeps negative numbers ahead of positive ones. The plain two's
      // complement bytes of -1 are all ff and would sort after those of 1.
      SKARVEL_ASSIGN_OR_RETURN(
          norm, each_value([&](const ValueView& v) { record(big_endian(i64_to_u64(v.as_i64()))); }));
      break;
    }
    case FieldType::Tag::F64: {
      SKARVEL_ASSIGN_OR_RETURN(
          norm, each_value([&](const ValueView& v) { record(big_endian(f64_to_u64(v.as_f64()))); }));
      break;
    }
    case FieldType::Tag::Bool: {
      SKARVEL_ASSIGN_OR_RETURN(
          norm, each_value([&](const ValueView& v) { record(big_endian(v.as_bool() ? 1 : 0)); }));
      break;
    }
    case FieldType::Tag::Date: {
      // Whole seconds, truncated toward zero.
      SKARVEL_ASSIGN_OR_RETURN(norm, each_value([&](const ValueView& v) {
                                 // 1,500,000,000 becomes 1,000,000,000 and -1,500,000,000 becomes
                                 // -1,000,000,000. Dates that truncate to the same second share a
                                 // term.
                                 record(big_endian(i64_to_u64(v.as_date() / kNanosPerSecond * kNanosPerSecond)));
                               }));
      break;
    }
    case FieldType::Tag::Bytes: {
      // The value's own bytes are the term, so they sort by plain byte order with no mapping.
      SKARVEL_ASSIGN_OR_RETURN(norm, each_value([&](const ValueView& v) { record(v.as_bytes()); }));
      break;
    }
    case FieldType::Tag::IpAddr: {
      SKARVEL_ASSIGN_OR_RETURN(norm, each_value([&](const ValueView& v) { record(v.as_ip_addr()); }));
      break;
    }
    case FieldType::Tag::Facet: {
      // Every prefix of each path, the root first; positions are not kept.
      SKARVEL_TRY(each_value([&](const ValueView& v) {
        Token token;
        FacetTokenStream stream(v.as_facet(), token);
        // Fresh for each facet, unlike the position shared by a text field's values.
        IndexingPosition position;
        writer.index_text(doc_id, stream, term_buffer_, *ctx_, position);
      }));
      // Returning here drops the count from each_value, so no norm is recorded; a value of the
      // wrong kind has still been reported as an error.
      return {};
    }
    case FieldType::Tag::JsonObject: {
      // Text leaves that share a path continue each other's positions
      // within this field of this document. No field norm.
      json_positions_.clear();
      // Set for each field because all JSON fields share json_path_, which may still carry the
      // setting of the previous one.
      json_path_.set_expand_dots(entry.field_type().json_options()->expand_dots_enabled);
      for (const auto& [f, i] : values) {
        // Each value starts from an empty path, while json_positions_ is kept from value to value.
        json_path_.clear();
        index_json_value(doc_id, doc.read_value(doc.field_value(i).second), analyzers_[field], term_buffer_,
                         json_path_, writer, *ctx_, json_positions_);
      }
      return {};
    }
  }
  // Text and the counted kinds arrive here. A text field whose values were all skipped records a
  // norm of 0.
  if (entry.has_fieldnorms()) fieldnorms_.record(doc_id, field, norm);
  return {};
}

// The opstamps and the buffers reused between documents are not part of the sum.
size_t SegmentWriter::mem_usage() const {
  return ctx_->mem_usage() + fieldnorms_.mem_usage() + fast_fields_.mem_usage() +
         serializer_.store_writer().mem_usage();
}

Result<std::vector<Opstamp>> SegmentWriter::finalize() && {
  SKARVEL_TRY(refuse_when_failed());
  // A document without a value in some field never reaches the norm recording for it, so the norms
  // are filled up to the document count before they are written.
  fieldnorms_.fill_up_to_max_doc(max_doc_);
  SKARVEL_TRY(remap_and_write());
  return std::move(doc_opstamps_);
}

// The order matters: the norms must be in their file before it is opened for reading below, and
// the serializer is closed last because the close consumes it.
Result<void> SegmentWriter::remap_and_write() {
  SKARVEL_LOG(Debug, kSegmentWriterTarget, "remap-and-write");
  if (std::optional<CompositeWrite> out = serializer_.extract_fieldnorms_serializer())
    SKARVEL_TRY(fieldnorms_.serialize(std::move(*out)));
  // Opened with max_doc_, the count the norms were just filled up to.
  SKARVEL_ASSIGN_OR_RETURN(FileSlice fieldnorm_file, serializer_.segment().open_read(SegmentComponent::FieldNorms));
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<const FieldNormReaders> fieldnorm_readers,
                           FieldNormReaders::open(fieldnorm_file, max_doc_));
  SKARVEL_TRY(serialize_postings(*fieldnorm_readers));
  SKARVEL_LOG(Debug, kSegmentWriterTarget, "fastfield-serialize");
  SKARVEL_TRY(fast_fields_.serialize(serializer_.fast_field_write()));
  SKARVEL_LOG(Debug, kSegmentWriterTarget, "serializer-close");
  return std::move(serializer_).close();
}

// Gathers the terms of all fields from the shared table, sorts them and hands each field's run to
// its postings writer. A field that produced no term forms no run, so no field serializer is
// opened for it.
Result<void> SegmentWriter::serialize_postings(const FieldNormReaders& fieldnorm_readers) {
  const IndexingContext& ctx = *ctx_;
  // JSON terms name their path by its first-seen id; they are written in
  // path order, so each id gives way to the path's rank among the paths.
  const PathToUnorderedId::Ordered paths = ctx.path_to_unordered_id.unordered_id_to_ordered_id();
  std::vector<TermEntry> entries;
  entries.reserve(ctx.term_index.len());
  SharedArenaHashMap::Iter it = ctx.term_index.iter(ctx.term_arena);
  while (it.next()) {
    const std::span<const uint8_t> key = it.key();
    SKARVEL_CHECK(key.size() >= IndexingTerm::kPrefixLen, "a term key shorter than its field prefix");
    const Field field = IndexingTerm::field_of(key);
    SKARVEL_CHECK(field < schema_.num_fields(), "a term key of a field outside the schema");
    std::span<const uint8_t> value = key.subspan(IndexingTerm::kPrefixLen);
    uint32_t ordered_path_id = 0;
    if (schema_.get_field_entry(field).field_type().tag() == FieldType::Tag::JsonObject) {
      SKARVEL_CHECK(value.size() > kJsonPathIdLen, "a JSON term key without its path id and type code");
      uint32_t unordered = 0;
      // Reads the path id back with its high byte first: 00 00 01 02 gives 258.
      for (size_t i = 0; i < kJsonPathIdLen; ++i) unordered = (unordered << 8) | value[i];
      SKARVEL_CHECK(unordered < paths.unordered_id_to_ordered_id.size(), "a JSON term of a path never registered");
      ordered_path_id = paths.unordered_id_to_ordered_id[unordered];
      // The path now lives in ordered_path_id, so what is left to compare starts at the type code.
      value = value.subspan(kJsonPathIdLen);
    }
    entries.push_back(TermEntry{field, ordered_path_id, value, it.value_addr()});
  }
  // The field comes first so that each field's terms lie side by side for the loop below. The path
  // rank follows, and is 0 for all terms of a non-JSON field, so there the value bytes alone
  // decide. They compare as unsigned bytes, and a value that is a prefix of another sorts before
  // it.
  std::sort(entries.begin(), entries.end(), [](const TermEntry& a, const TermEntry& b) {
    if (a.field != b.field) return a.field < b.field;
    if (a.ordered_path_id != b.ordered_path_id) return a.ordered_path_id < b.ordered_path_id;
    return std::lexicographical_compare(a.value.begin(), a.value.end(), b.value.begin(), b.value.end());
  });
  const std::vector<std::string>& ordered_paths = paths.ordered_id_to_path;
  const std::span<const TermEntry> all(entries);
  for (size_t start = 0; start < all.size();) {
    const Field field = all[start].field;
    size_t end = start + 1;
    while (end < all.size() && all[end].field == field) ++end;
    const PostingsWriter& writer = postings_.get_for_field(field);
    SKARVEL_ASSIGN_OR_RETURN(std::optional<FieldNormReader> norms, fieldnorm_readers.field_reader(field));
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<FieldSerializer> field_serializer,
                             serializer_.inverted_index().new_field(field, writer.total_num_tokens(), std::move(norms)));
    SKARVEL_TRY(writer.serialize(all.subspan(start, end - start), ordered_paths, ctx, *field_serializer));
    // Closed before the next run asks the inverted index for a new field.
    SKARVEL_TRY(field_serializer->close());
    start = end;
  }
  return {};
}

}  // namespace skarvel
