// A segment's fast fields while it is built: every value of a fast field
// goes into the columnar writer under the field's name, in a column of the
// value's own kind, and is written as the ".fast" file at the end. The
// leaves of a JSON object go under the field's name followed by the keys on
// their way, each after the separator 0x01.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <skarvel/schema.h>

#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-common/byte_sink.h"
#include "skarvel-common/error.h"
#include "skarvel-common/json_path_writer.h"
#include "skarvel/src/document/default_document.h"
#include "skarvel/src/tokenizer/text_analyzer.h"
#include "skarvel/src/tokenizer/tokenizer_manager.h"

namespace skarvel {

// The column a fast field of that type declares: none for JSON objects,
// whose columns are named by their paths as values arrive.
std::optional<columnar::ColumnType> fast_field_column_type(FieldType::Tag tag);

class FastFieldsWriter {
 public:
  // Declares each fast field's column. InvalidArgument "Tokenizer {} not
  // found" for a fast-field analyzer the manager does not know.
  static Result<FastFieldsWriter> from_schema(const Schema& schema, const TokenizerManager& fast_field_tokenizers);

  // Records the document's fast values under doc id num_docs(), then counts
  // it. The columnar writer's errors (a value too large for its arena)
  // come back; the document is counted all the same.
  Result<void> add_document(const Document& doc);
  Result<void> add_doc_value(uint32_t doc, Field field, const ValueView& value);
  uint32_t num_docs() const { return num_docs_; }
  size_t mem_usage() const { return columnar_->mem_usage(); }
  // The columns, num_docs() rows, in the columnar format.
  Result<void> serialize(ByteSink& out) const;

 private:
  FastFieldsWriter() = default;
  // One leaf or container of a JSON value with `depth` levels left, under
  // the column json_path_ names; nothing at depth 0.
  Result<void> record_json_value(uint32_t doc, const ValueView& value, int depth, TextAnalyzer* analyzer);

  // Behind a pointer: the columnar writer does not move, the writer must.
  std::unique_ptr<columnar::ColumnarWriter> columnar_ = std::make_unique<columnar::ColumnarWriter>();
  std::vector<std::optional<std::string>> column_names_;  // by field id: the name of a fast field
  std::vector<DatePrecision> date_precisions_;
  std::vector<bool> expand_dots_;
  std::vector<std::optional<TextAnalyzer>> fast_analyzers_;
  JsonPathWriter json_path_;  // the column name of the JSON leaf being recorded
  uint32_t num_docs_ = 0;
};

}  // namespace skarvel
