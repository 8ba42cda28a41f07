// Tokenizers and token filters of the search engine.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// A stream of tokens over one text. An analyzer of the engine's user (the
// relay's "nostr") implements it and Tokenizer and registers the tokenizer
// with the index.
class TokenStream {
 public:
  virtual ~TokenStream() = default;
  // The next token; false when the text is exhausted.
  virtual bool advance() = 0;
  virtual const Token& token() const = 0;
  virtual Token& token_mut() = 0;
  // advance(), then the token, or null at the end.
  const Token* next() { return advance() ? &token() : nullptr; }
  void for_each(const std::function<void(const Token&)>& sink) {
    while (advance()) sink(token());
  }
};

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Resets the owned token (and a lower-casing filter's scratch string).
  virtual std::unique_ptr<TokenStream> token_stream(std::string_view text) = 0;
  // A deep copy: its own token and scratch, the same settings.
  virtual std::unique_ptr<Tokenizer> clone_boxed() const = 0;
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

// Whether the text holds a character SimpleTokenStream takes into a token,
// by the same test.
bool has_alphanumeric(std::string_view text);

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
