// The dictionary path of a merged Str or Bytes column: the union of the
// inputs' dictionaries (under Shuffled without the keys that only deleted
// docs use), each input's old ordinals mapped to the merged ones, then the
// merged index and the remapped ordinals.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "skarvel-columnar/dictionary.h"
#include "skarvel-columnar/merge/merge_order.h"
#include "skarvel-common/error.h"

namespace skarvel::columnar {

// columns[i]: input i's column, or null. Appends the column's bytes
// (dictionary, index, ordinals, u32 index length, u32 dictionary length).
// InvalidData for input dictionaries whose keys are not increasing or
// disagree with their term count; the streams' read errors.
Result<void> merge_dict_column(std::span<const uint32_t> num_rows, std::span<const DictionaryColumn* const> columns,
                               const MergeOrder& order, std::vector<uint8_t>& out);

}  // namespace skarvel::columnar
