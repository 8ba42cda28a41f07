/*
 * Collects fast-field values document by document and writes them out as columns at the end.
 * from_schema fills per-field settings in vectors indexed by field id, where an empty column name
 * marks a field that is not fast. add_document numbers the document and sends its values to
 * add_doc_value, which chooses the column type by the kind of value and walks JSON objects with
 * record_json_value. During that walk json_path_ is shared state holding the current column name,
 * so a push must be matched by a pop before the next key.
 */
#include "skarvel/src/fastfield/writer.h"

#include <cstring>

#include <fmt/format.h>

#include "skarvel-common/display.h"

namespace skarvel {
namespace {

using columnar::ColumnType;
using columnar::NumericalValue;

// Nanoseconds cut toward zero to a multiple of the precision's unit.
int64_t truncate_date(int64_t nanos, DatePrecision precision) {
  switch (precision) {
    // Integer division drops the remainder: 1'999'999'999 becomes 1'000'000'000, and
    // -1'500'000'000 becomes -1'000'000'000, not -2'000'000'000.
    case DatePrecision::Seconds: return nanos / 1'000'000'000 * 1'000'000'000;
    case DatePrecision::Milliseconds: return nanos / 1'000'000 * 1'000'000;
    case DatePrecision::Microseconds: return nanos / 1'000 * 1'000;
    case DatePrecision::Nanoseconds: return nanos;
  }
  return nanos;
}

// The levels of a JSON value below its top object that reach the fast
// fields: leaves deeper than that are left out of the columns.
constexpr int kJsonFastDepth = 20;

}  // namespace

std::optional<ColumnType> fast_field_column_type(FieldType::Tag tag) {
  switch (tag) {
    case FieldType::Tag::U64: return ColumnType::U64;
    case FieldType::Tag::I64: return ColumnType::I64;
    case FieldType::Tag::F64: return ColumnType::F64;
    case FieldType::Tag::Bool: return ColumnType::Bool;
    case FieldType::Tag::Date: return ColumnType::DateTime;
    case FieldType::Tag::IpAddr: return ColumnType::IpAddr;
    case FieldType::Tag::Bytes: return ColumnType::Bytes;
    // Facets share the string column type with text; from_schema sets them apart by asking for
    // sorted values.
    case FieldType::Tag::Str:
    case FieldType::Tag::Facet: return ColumnType::Str;
    case FieldType::Tag::JsonObject: return std::nullopt;
  }
  return std::nullopt;
}

Result<FastFieldsWriter> FastFieldsWriter::from_schema(const Schema& schema,
                                                       const TokenizerManager& fast_field_tokenizers) {
  FastFieldsWriter w;
  const size_t n = schema.num_fields();
  // Sized for the whole schema, so that a field id indexes these vectors directly; fields that are
  // not fast keep the defaults.
  w.column_names_.resize(n);
  w.date_precisions_.resize(n, DatePrecision::Seconds);
  w.expand_dots_.resize(n, false);
  w.fast_analyzers_.resize(n);
  for (Field f = 0; f < n; ++f) {
    const FieldEntry& entry = schema.get_field_entry(f);
    if (!entry.is_fast()) continue;
    const FieldType& type = entry.field_type();
    w.column_names_[f] = entry.name();
    if (const DateOptions* d = type.date_options()) w.date_precisions_[f] = d->precision;
    if (const JsonObjectOptions* j = type.json_options()) w.expand_dots_[f] = j->expand_dots_enabled;
    // A text or JSON field that names no tokenizer keeps an empty analyzer, and its strings are
    // then recorded whole.
    if (type.text() != nullptr || type.json_options() != nullptr) {
      if (const std::optional<std::string>& name = entry.fast_field_tokenizer_name()) {
        std::optional<TextAnalyzer> analyzer = fast_field_tokenizers.get(*name);
        if (!analyzer)
          return SkarvelError::invalid_argument(fmt::format("Tokenizer {} not found", debug_quote(*name)));
        w.fast_analyzers_[f] = std::move(analyzer);
      }
    }
    if (const std::optional<ColumnType> column = fast_field_column_type(type.tag())) {
      const bool sort_values_in_doc = type.tag() == FieldType::Tag::Facet;
      SKARVEL_TRY(w.columnar_->record_column_type(entry.name(), *column, sort_values_in_doc));
    }
  }
  return w;
}

Result<void> FastFieldsWriter::add_document(const Document& doc) {
  const uint32_t doc_id = num_docs_++;
  for (size_t i = 0; i < doc.num_values(); ++i) {
    const auto [field, addr] = doc.field_value(i);
    // The range test protects the vectors, which have one entry per schema field. Values of fields
    // that are not fast are skipped before they are read.
    if (field >= column_names_.size() || !column_names_[field]) continue;
    SKARVEL_TRY(add_doc_value(doc_id, field, doc.read_value(addr)));
  }
  return {};
}

Result<void> FastFieldsWriter::add_doc_value(uint32_t doc, Field field, const ValueView& value) {
  // Repeated from add_document because this method is public and can be called without it.
  if (field >= column_names_.size() || !column_names_[field]) return {};
  const std::string& column = *column_names_[field];
  // The value's kind picks the column, whatever the field's type.
  switch (value.type()) {
    case ValueTypeId::Null:
      return {};
    case ValueTypeId::Object: {
      // A JSON value: each leaf in the column named by the field and the
      // keys on its way.
      json_path_.clear();
      // The field's own name goes in with expansion off, so the option governs the keys alone.
      // Starting from a cleared path also drops keys left behind when an earlier value failed
      // between push and pop.
      json_path_.set_expand_dots(false);
      json_path_.push(column);
      json_path_.set_expand_dots(expand_dots_[field]);
      TextAnalyzer* analyzer = fast_analyzers_[field] ? &*fast_analyzers_[field] : nullptr;
      ObjectIter it = value.as_object();
      while (const auto entry = it.next()) {
        json_path_.push(entry->first);
        SKARVEL_TRY(record_json_value(doc, entry->second, kJsonFastDepth, analyzer));
        json_path_.pop();
      }
      return {};
    }
    case ValueTypeId::Array: {
      // Elements come back through this method with the same doc id, so nested arrays flatten into
      // several values of one document, and each object among them starts its path afresh.
      ArrayIter it = value.as_array();
      while (const std::optional<ValueView> item = it.next()) SKARVEL_TRY(add_doc_value(doc, field, *item));
      return {};
    }
    case ValueTypeId::Str: {
      std::optional<TextAnalyzer>& analyzer = fast_analyzers_[field];
      // With an analyzer, each token becomes a value of its own: a text that yields three tokens
      // records three strings for the document.
      if (!analyzer) return columnar_->record_str(doc, column, value.as_str());
      std::unique_ptr<TokenStream> tokens = analyzer->token_stream(value.as_str());
      while (tokens->advance()) SKARVEL_TRY(columnar_->record_str(doc, column, tokens->token().text));
      return {};
    }
    case ValueTypeId::U64:
      return columnar_->record_numerical(doc, column, NumericalValue::u64(value.as_u64()));
    case ValueTypeId::I64:
      return columnar_->record_numerical(doc, column, NumericalValue::i64(value.as_i64()));
    case ValueTypeId::F64:
      return columnar_->record_numerical(doc, column, NumericalValue::f64(value.as_f64()));
    case ValueTypeId::Date:
      // A field without date options still has the default precision, so a date value arriving
      // there is cut to whole seconds.
      return columnar_->record_datetime(doc, column, truncate_date(value.as_date(), date_precisions_[field]));
    case ValueTypeId::Facet:
      return columnar_->record_str(doc, column, value.as_facet());
    case ValueTypeId::Bytes:
      return columnar_->record_bytes(doc, column, value.as_bytes());
    case ValueTypeId::IpAddr: {
      uint8_t octets[16];
      // Copies 16 bytes, so as_ip_addr must provide at least that many.
      std::memcpy(octets, value.as_ip_addr().data(), sizeof octets);
      return columnar_->record_ip_addr(doc, column, octets);
    }
    case ValueTypeId::Bool:
      return columnar_->record_bool(doc, column, value.as_bool());
    case ValueTypeId::PreTokStr:
      // The tokens are recorded as given; neither the full text nor the field's analyzer plays a
      // part.
      for (const Token& token : value.as_pre_tokenized().tokens)
        SKARVEL_TRY(columnar_->record_str(doc, column, token.text));
      return {};
  }
  return {};
}

Result<void> FastFieldsWriter::record_json_value(uint32_t doc, const ValueView& value, int depth,
                                                 TextAnalyzer* analyzer) {
  // A value directly under the top object arrives with depth 20, and each object or array around
  // it takes one off. A leaf inside 19 nested containers is still recorded, one inside 20 is
  // silently left out.
  if (depth == 0) return {};
  // Meant for the leaf cases: the object case changes json_path_ while it runs, and each nested
  // call reads the name again.
  const std::string& column = json_path_.as_str();
  switch (value.type()) {
    case ValueTypeId::Object: {
      // Keys as they are, a NUL byte included: a column name may hold one.
      ObjectIter it = value.as_object();
      while (const auto entry = it.next()) {
        // The pop restores the parent's path, so that the next key does not end up beneath this
        // one.
        json_path_.push(entry->first);
        SKARVEL_TRY(record_json_value(doc, entry->second, depth - 1, analyzer));
        json_path_.pop();
      }
      return {};
    }
    case ValueTypeId::Array: {
      // Elements get no path segment of their own: {"k":[1,2]} records two values in the column
      // for k. The array still uses up one level of depth.
      ArrayIter it = value.as_array();
      while (const std::optional<ValueView> item = it.next()) SKARVEL_TRY(record_json_value(doc, *item, depth - 1, analyzer));
      return {};
    }
    case ValueTypeId::Str: {
      // The analyzer is that of the enclosing JSON field, handed down unchanged, so strings at
      // different depths are split alike.
      if (analyzer == nullptr) return columnar_->record_str(doc, column, value.as_str());
      std::unique_ptr<TokenStream> tokens = analyzer->token_stream(value.as_str());
      while (tokens->advance()) SKARVEL_TRY(columnar_->record_str(doc, column, tokens->token().text));
      return {};
    }
    case ValueTypeId::U64: return columnar_->record_numerical(doc, column, NumericalValue::u64(value.as_u64()));
    case ValueTypeId::I64: return columnar_->record_numerical(doc, column, NumericalValue::i64(value.as_i64()));
    case ValueTypeId::F64: return columnar_->record_numerical(doc, column, NumericalValue::f64(value.as_f64()));
    // No precision cut inside an object: the nanoseconds as given.
    case ValueTypeId::Date: return columnar_->record_datetime(doc, column, value.as_date());
    case ValueTypeId::Bool: return columnar_->record_bool(doc, column, value.as_bool());
    default:
      // Null; and the kinds JSON cannot hold, which the writer refuses
      // before a document gets here.
      return {};
  }
}

// The document count is passed along because the columns alone do not show trailing documents that
// recorded no value.
Result<void> FastFieldsWriter::serialize(ByteSink& out) const { return columnar_->serialize(num_docs_, out); }

}  // namespace skarvel
