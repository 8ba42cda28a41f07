// Tokenizers and token filters of the search engine.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace skarvel {

struct Token {
  size_t offset_from = 0;
  size_t offset_to = 0;
  size_t position = static_cast<size_t>(-1);  // below 0 until the first token
  std::string text;
  size_t position_length = 1;

  void reset() {
    offset_from = offset_to = 0;
    position = static_cast<size_t>(-1);
    text.clear();
    position_length = 1;
  }
};

// Maximal runs of alphanumeric characters (ASCII letters and digits, and beyond ASCII
// the Unicode alphabetic and numeric characters).
class SimpleTokenStream {
 public:
  explicit SimpleTokenStream(std::string_view text) : text_(text) {}
  // Clears the token, adds 1 to its position and takes the next run; false at the end.
  bool advance(Token& token);

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

struct LowerCaser {
  // ASCII letters directly, others by their Unicode lower-case mapping.
  static void to_lowercase_into(std::string_view text, std::string& out);
};

// The ASCII text that replaces a non-ASCII character, or none.
std::optional<std::string_view> ascii_folding(char32_t c);
// Every character replaced by its folding when it has one, into `out`.
void fold_to_ascii_into(std::string_view text, std::string& out);
bool is_ascii(std::string_view text);

}  // namespace skarvel
