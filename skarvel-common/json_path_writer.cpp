#include "skarvel-common/json_path_writer.h"

#include <algorithm>

#include "skarvel-common/error.h"

namespace skarvel {

void JsonPathWriter::push(std::string_view segment) {
  const bool first = indices_.empty();
  indices_.push_back(path_.size());
  if (!first) path_.push_back(JSON_PATH_SEGMENT_SEP);
  const size_t from = path_.size();
  path_.append(segment);
  if (expand_dots_ && segment.find('.') != std::string_view::npos)
    std::replace(path_.begin() + static_cast<std::ptrdiff_t>(from), path_.end(), '.', JSON_PATH_SEGMENT_SEP);
}

void JsonPathWriter::pop() {
  if (indices_.empty()) return;
  const size_t len = indices_.back();
  indices_.pop_back();
  // A UTF-8 continuation byte there would cut a character.
  if (len < path_.size() && (static_cast<unsigned char>(path_[len]) & 0xC0) == 0x80)
    invariant_failed("assertion failed: self.is_char_boundary(new_len)");
  path_.resize(len);
}

void JsonPathWriter::clear() {
  path_.clear();
  indices_.clear();
}

std::vector<std::string> split_json_path(std::string_view path) {
  std::vector<std::string> out;
  std::string segment;
  bool escaped = false;
  // Byte by byte: neither a dot nor a backslash occurs inside a multi-byte
  // UTF-8 character, so each character is copied whole.
  for (char c : path) {
    if (escaped) {
      segment.push_back(c);
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '.') {
      out.push_back(std::move(segment));
      segment.clear();
    } else {
      segment.push_back(c);
    }
  }
  out.push_back(std::move(segment));
  return out;
}

}  // namespace skarvel
