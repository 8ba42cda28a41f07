// The path of a value inside a JSON object field: the field, then the chain
// of object keys that leads to it, joined by JSON_PATH_SEGMENT_SEP (0x01)
// rather than dots, so a dot inside a key survives unless dots are expanded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace skarvel {

inline constexpr char JSON_PATH_SEGMENT_SEP = '\x01';

// Builds paths in one reusable buffer: push a key when descending into an
// object, pop it when leaving.
class JsonPathWriter {
 public:
  JsonPathWriter() = default;
  // With expand_dots, every dot inside a pushed segment becomes a separator,
  // so a key holding dots counts as nested keys.
  explicit JsonPathWriter(bool expand_dots) : expand_dots_(expand_dots) {}
  void set_expand_dots(bool expand_dots) { expand_dots_ = expand_dots; }

  void push(std::string_view segment);
  // Removes the last pushed segment and the separator before it; nothing
  // when none is pushed.
  void pop();
  void clear();
  const std::string& as_str() const { return path_; }

 private:
  std::string path_;
  std::vector<size_t> indices_;  // the path's length before each pushed segment
  bool expand_dots_ = false;
};

// The segments of a dotted path typed by a user: a dot separates segments, a
// backslash makes the next character part of the segment (and is dropped; a
// trailing one too), and the last segment is always there, even empty.
std::vector<std::string> split_json_path(std::string_view path);

}  // namespace skarvel
