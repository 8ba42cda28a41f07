/*
 * Turns a field name as a caller writes it into columns of the columnar file. find_field splits
 * the name into a schema field and a JSON path, resolve_field makes a column name of the two, and
 * the lookups read the columns stored under that name and choose among them by type. A name that
 * leads to no column comes back as an empty optional, while a field that is not fast is an error,
 * so callers have two outcomes to tell apart.
 */
#include "skarvel/src/fastfield/fast_field_readers.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "skarvel-common/display.h"
#include "skarvel-common/json_path_writer.h"

namespace skarvel {
namespace {

// find_field tries several candidate names, so a failed lookup is an ordinary outcome here and its
// error is dropped.
std::optional<Field> field_named(const Schema& schema, std::string_view name) {
  const Result<Field> f = schema.get_field(name);
  if (!f.ok()) return std::nullopt;
  return *f;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) out += (i == 0 ? "" : ".") + pieces[i];
  return out;
}

}  // namespace

std::optional<std::pair<Field, std::string>> find_field(const Schema& schema, std::string_view full_name) {
  // The whole name goes first, so a field whose own name contains dots wins over a shorter field
  // with a path.
  if (const std::optional<Field> f = field_named(schema, full_name)) return std::make_pair(*f, std::string());
  std::vector<size_t> dots;
  for (size_t i = 0; i < full_name.size(); ++i) {
    // In `a\.b.c` the first dot is skipped with its backslash and just the second is recorded. A
    // backslash at the very end merely finishes the loop.
    if (full_name[i] == '\\') {
      ++i;  // the next character is part of the name
    } else if (full_name[i] == '.') {
      dots.push_back(i);
    }
  }
  // The longest prefix wins: with fields "a" and "a.b", the name "a.b.c" gives "a.b" and the path
  // "c".
  for (auto it = dots.rbegin(); it != dots.rend(); ++it) {
    const std::string_view prefix = full_name.substr(0, *it);
    const std::string path(full_name.substr(*it + 1));
    if (const std::optional<Field> f = field_named(schema, prefix)) return std::make_pair(*f, path);
    if (const std::optional<Field> f = field_named(schema, joined(split_json_path(prefix)))) {
      return std::make_pair(*f, path);
    }
  }
  return std::nullopt;
}

Result<FastFieldReaders> FastFieldReaders::open(const FileSlice& fast_file, Schema schema) {
  SKARVEL_ASSIGN_OR_RETURN(columnar::ColumnarReader reader, columnar::ColumnarReader::open(fast_file));
  return FastFieldReaders(std::move(reader), std::move(schema));
}

Result<std::optional<std::string>> FastFieldReaders::resolve_field(std::string_view name) const {
  const std::optional<std::pair<Field, std::string>> found = find_field(schema_, name);
  if (!found) return std::optional<std::string>();
  const FieldEntry& entry = schema_.get_field_entry(found->first);
  const JsonObjectOptions* json = entry.field_type().json_options();
  // Tested before the fast check, so a path on a field that is neither JSON nor fast gives none
  // and not the error.
  if (!found->second.empty() && json == nullptr) return std::optional<std::string>();
  if (!entry.is_fast()) {
    return SkarvelError::invalid_argument(fmt::format("Field {} is not configured as fast field", debug_quote(name)));
  }
  if (found->second.empty()) return std::optional<std::string>(entry.name());
  JsonPathWriter writer;
  writer.push(entry.name());
  // json cannot be null here, since a path on any other kind of field returned above. The setting
  // is applied after the field's name is in, the same order FastFieldsWriter uses; the two must
  // build identical names or the lookup finds nothing.
  writer.set_expand_dots(json->expand_dots_enabled);
  for (const std::string& segment : split_json_path(found->second)) writer.push(segment);
  return std::optional<std::string>(writer.as_str());
}

Result<std::optional<columnar::DynamicColumnHandle>> FastFieldReaders::column_handle(std::string_view name,
                                                                                    columnar::ColumnType type) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<std::string> column, resolve_field(name));
  if (!column) return std::optional<columnar::DynamicColumnHandle>();
  SKARVEL_ASSIGN_OR_RETURN(std::vector<columnar::DynamicColumnHandle> handles, columnar_.read_columns(*column));
  // One name can have columns of several types, for instance when a JSON path held numbers in one
  // document and strings in another.
  for (columnar::DynamicColumnHandle& h : handles) {
    if (h.column_type == type) return std::optional<columnar::DynamicColumnHandle>(std::move(h));
  }
  return std::optional<columnar::DynamicColumnHandle>();
}

namespace {

// The column of the handle opened, as the variant's V, or none.
template <typename V>
Result<std::optional<V>> open_typed(const std::optional<columnar::DynamicColumnHandle>& handle) {
  if (!handle) return std::optional<V>();
  Result<columnar::DynamicColumn> column = columnar::DynamicColumn::open(*handle);
  if (!column.ok()) return std::move(column).error();
  // get_if gives null when the variant holds another type, which becomes none. A match is copied
  // out, because the opened column is local to this call.
  const V* typed = std::get_if<V>(&column->column());
  return typed != nullptr ? std::optional<V>(*typed) : std::optional<V>();
}

}  // namespace

Result<std::optional<columnar::DictionaryColumn>> FastFieldReaders::typed_column_4(std::string_view name) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<columnar::DynamicColumnHandle> handle,
                           column_handle(name, columnar::ColumnType::Str));
  return open_typed<columnar::DictionaryColumn>(handle);
}

Result<std::optional<columnar::IpColumn>> FastFieldReaders::typed_column_6(std::string_view name) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<columnar::DynamicColumnHandle> handle,
                           column_handle(name, columnar::ColumnType::IpAddr));
  return open_typed<columnar::IpColumn>(handle);
}

Result<std::optional<FastFieldReaders::U64Column>> FastFieldReaders::column_of_types(
    std::optional<std::span<const columnar::ColumnType>> allowed, std::string_view name) const {
  SKARVEL_ASSIGN_OR_RETURN(const std::optional<std::string> column, resolve_field(name));
  if (!column) return std::optional<U64Column>();
  SKARVEL_ASSIGN_OR_RETURN(const std::vector<columnar::DynamicColumnHandle> handles, columnar_.read_columns(*column));
  // Without a list any type passes, but an empty list lets none through. A column that has no u64
  // form is passed over and the search goes on, whereas an error while opening ends it.
  for (const columnar::DynamicColumnHandle& h : handles) {
    if (allowed && std::find(allowed->begin(), allowed->end(), h.column_type) == allowed->end()) continue;
    SKARVEL_ASSIGN_OR_RETURN(std::optional<columnar::Column<uint64_t>> opened, h.open_u64_lenient());
    if (opened) return std::optional<U64Column>(U64Column(std::move(*opened), h.column_type));
  }
  return std::optional<U64Column>();
}

}  // namespace skarvel
