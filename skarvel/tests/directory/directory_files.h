// Whole files through a Directory, for the tests of its implementations.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "skarvel/src/directory/directory.h"
#include "skarvel/tests/directory/memory_sink.h"

namespace skarvel::test {

// A file made with open_write, written and terminated.
inline void write_file(const Directory& dir, std::string_view path, std::string_view contents) {
  auto w = dir.open_write(path);
  ASSERT_TRUE(w.ok()) << path << ": " << w.error().to_string();
  ASSERT_TRUE(w->write_all(contents).ok()) << path;
  ASSERT_TRUE(w->terminate().ok()) << path;
}

// The file's bytes by atomic_read, or none when it does not exist.
inline std::optional<std::string> read_file(const Directory& dir, std::string_view path) {
  Result<std::vector<uint8_t>> r = dir.atomic_read(path);
  if (!r.ok()) {
    const OpenReadError* e = r.error().open_read_error();
    EXPECT_TRUE(e != nullptr && e->kind == OpenReadError::Kind::FileDoesNotExist) << r.error().to_string();
    return std::nullopt;
  }
  return as_string(*r);
}

// The bytes of a handle on the whole file.
inline std::string read_handle(const Directory& dir, std::string_view path) {
  auto h = dir.get_file_handle(path);
  EXPECT_TRUE(h.ok()) << path;
  if (!h.ok()) return {};
  return as_string((*h)->read_bytes(0, (*h)->len())->as_slice());
}

}  // namespace skarvel::test
