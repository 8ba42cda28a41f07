// Writing a columnar file to memory and opening it again, for the columnar
// tests; a failure is reported against the test that asked.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "skarvel-columnar/reader/columnar_reader.h"
#include "skarvel-columnar/writer/column_writers.h"

namespace skarvel::columnar::test {

inline std::vector<uint8_t> serialize(const ColumnarWriter& w, uint32_t num_docs) {
  VecSink sink;
  const Result<void> r = w.serialize(num_docs, sink);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return sink.bytes;
}

inline ColumnarReader open_file(const std::vector<uint8_t>& bytes) {
  auto r = ColumnarReader::open(FileSlice(OwnedBytes(bytes)));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

}  // namespace skarvel::columnar::test
