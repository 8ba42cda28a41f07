// The public fast-field column over the columnar reader's u64 column.
#pragma once

#include <skarvel/fast_field.h>

#include <cstdint>

#include "skarvel-columnar/column.h"

namespace skarvel {

struct FastFieldColumn::Impl {
  columnar::Column<uint64_t> column;
};

inline FastFieldColumn make_fast_field_column(columnar::Column<uint64_t> column) {
  return FastFieldColumn(std::make_shared<const FastFieldColumn::Impl>(FastFieldColumn::Impl{std::move(column)}));
}

}  // namespace skarvel
