// A stand-in for the relay's analyzer, on the public tokenizer interface
// alone: the whole text as one token, upper-cased, so that it tells itself
// apart from every default analyzer.
#pragma once

#include <skarvel/tokenizer.h>

#include <cctype>
#include <memory>
#include <string_view>

namespace skarvel::test {

class ShoutTokenizer final : public Tokenizer {
 public:
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override {
    token_.reset();
    token_.position = 0;
    token_.offset_to = text.size();
    token_.text.assign(text);
    for (char& c : token_.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return std::make_unique<Stream>(&token_);
  }
  std::unique_ptr<Tokenizer> clone_boxed() const override { return std::make_unique<ShoutTokenizer>(); }

 private:
  class Stream final : public TokenStream {
   public:
    explicit Stream(Token* token) : token_(token) {}
    bool advance() override {
      if (done_) return false;
      done_ = true;
      return true;
    }
    const Token& token() const override { return *token_; }
    Token& token_mut() override { return *token_; }

   private:
    Token* token_;
    bool done_ = false;
  };
  Token token_;
};

}  // namespace skarvel::test
