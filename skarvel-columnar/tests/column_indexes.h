// Column indexes written for the columnar tests.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "skarvel-columnar/column_index/serialize.h"

namespace skarvel::columnar::test {

// The optional index of `docs` (increasing, below num_docs).
inline std::vector<uint8_t> optional_index(std::span<const uint32_t> docs, uint32_t num_docs) {
  std::vector<uint8_t> out;
  write_optional_index(docs, num_docs, out);
  return out;
}

// The multivalued index (format version 2) of `num_docs` docs in which
// each (doc, n) of `docs`, docs increasing, owns the next n value rows.
inline std::vector<uint8_t> multivalued_index(std::span<const std::pair<uint32_t, int>> docs, uint32_t num_docs) {
  MultivaluedIndexBuilder b;
  for (const auto& [doc, n] : docs) {
    b.new_doc(doc);
    for (int i = 0; i < n; ++i) b.value();
  }
  std::vector<uint8_t> out;
  write_column_index(b.finish(num_docs), out);
  return out;
}

}  // namespace skarvel::columnar::test
