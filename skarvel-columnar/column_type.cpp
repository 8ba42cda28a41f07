/*
 * Checks a raw byte before it becomes a ColumnType, and gives each type its printable name.
 */
#include "skarvel-columnar/column_type.h"

namespace skarvel::columnar {

std::optional<ColumnType> column_type_from_code(uint8_t code) {
  // The codes run from 0 to 7 without holes, so one comparison suffices; it relies on DateTime
  // staying the highest.
  if (code > static_cast<uint8_t>(ColumnType::DateTime)) return std::nullopt;
  return static_cast<ColumnType>(code);
}

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::I64: return "I64";
    case ColumnType::U64: return "U64";
    case ColumnType::F64: return "F64";
    case ColumnType::Bytes: return "Bytes";
    case ColumnType::Str: return "Str";
    case ColumnType::Bool: return "Bool";
    case ColumnType::IpAddr: return "IpAddr";
    case ColumnType::DateTime: return "DateTime";
  }
  return "?";
}

}  // namespace skarvel::columnar
