// Text analyzers: one tokenizer and a chain of token filters, composed at
// compile time so only the outermost tokenizer and stream are virtual.
//   TextAnalyzer a = TextAnalyzer::builder(SimpleTokenizer())
//                        .filter(LongTokenFilter(40)).filter(LowerCaseFilter()).build();
// Each tokenizer owns the one Token its streams fill in place (and the
// lower-casing filter its scratch string), so tokens cost no allocation once
// the buffers have grown. One stream per analyzer at a time, on one thread.
#pragma once

#include <skarvel/tokenizer.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

struct sb_stemmer;

namespace skarvel {

// ---- the tokenizers (each with a plain stream its filters wrap)

// Maximal runs of alphanumeric characters.
class SimpleTokenizer {
 public:
  struct Stream {
    SimpleTokenStream runs;
    Token* token;
    bool advance() { return runs.advance(*token); }
    Token& tok() { return *token; }
  };
  Stream stream(std::string_view text) {
    token_.reset();
    return Stream{SimpleTokenStream(text), &token_};
  }

 private:
  Token token_;
};

// Maximal runs of characters other than tab, LF, FF, CR and space.
class WhitespaceTokenizer {
 public:
  struct Stream {
    std::string_view text;
    size_t pos;
    Token* token;
    bool advance();
    Token& tok() { return *token; }
  };
  Stream stream(std::string_view text) {
    token_.reset();
    return Stream{text, 0, &token_};
  }

 private:
  Token token_;
};

// The whole text as one token, also when it is empty.
class RawTokenizer {
 public:
  struct Stream {
    bool has_token;
    Token* token;
    bool advance() {
      bool had = has_token;
      has_token = false;
      return had;
    }
    Token& tok() { return *token; }
  };
  Stream stream(std::string_view text);

 private:
  Token token_;
};

// ---- the filters: Filter::wrap(inner stream) gives the filtered stream

// Drops tokens of `limit` bytes or more; their positions stay used.
class LongTokenFilter {
 public:
  explicit LongTokenFilter(size_t limit) : limit_(limit) {}
  template <typename S>
  struct Stream {
    S inner;
    size_t limit;
    bool advance() {
      while (inner.advance())
        if (inner.tok().text.size() < limit) return true;
      return false;
    }
    Token& tok() { return inner.tok(); }
  };
  template <typename S>
  Stream<S> wrap(S inner) {
    return Stream<S>{std::move(inner), limit_};
  }

 private:
  size_t limit_;
};

// Lower-cases ASCII in place and other text character by character, with no
// context rules (a capital sigma is always U+03C3).
class LowerCaseFilter {
 public:
  LowerCaseFilter() = default;
  LowerCaseFilter(const LowerCaseFilter&) {}  // a copy has its own scratch
  LowerCaseFilter& operator=(const LowerCaseFilter&) { return *this; }

  // Lower-cases `token`'s text, using `scratch` for non-ASCII text.
  static void lower(Token& token, std::string& scratch);

  template <typename S>
  struct Stream {
    S inner;
    std::string* scratch;
    bool advance() {
      if (!inner.advance()) return false;
      lower(inner.tok(), *scratch);
      return true;
    }
    Token& tok() { return inner.tok(); }
  };
  template <typename S>
  Stream<S> wrap(S inner) {
    scratch_.clear();
    return Stream<S>{std::move(inner), &scratch_};
  }

 private:
  std::string scratch_;
};

// Replaces each token's text by its Snowball English stem. Each copy has its
// own stemmer, which is not thread-safe and owns its result.
class StemmingFilter {
 public:
  StemmingFilter();  // English
  StemmingFilter(const StemmingFilter& other);
  StemmingFilter& operator=(const StemmingFilter&) = delete;
  ~StemmingFilter();

  void stem(Token& token);

  template <typename S>
  struct Stream {
    S inner;
    StemmingFilter* filter;
    bool advance() {
      if (!inner.advance()) return false;
      filter->stem(inner.tok());
      return true;
    }
    Token& tok() { return inner.tok(); }
  };
  template <typename S>
  Stream<S> wrap(S inner) {
    return Stream<S>{std::move(inner), this};
  }

 private:
  sb_stemmer* stemmer_;
};

// A tokenizer with one more filter outside it.
template <typename F, typename T>
class Filtered {
 public:
  Filtered(T inner, F filter) : inner_(std::move(inner)), filter_(std::move(filter)) {}
  auto stream(std::string_view text) { return filter_.wrap(inner_.stream(text)); }

 private:
  T inner_;
  F filter_;
};

namespace internal {

template <typename T>
class BoxedTokenizer final : public Tokenizer {
 public:
  explicit BoxedTokenizer(T t) : t_(std::move(t)) {}
  std::unique_ptr<TokenStream> token_stream(std::string_view text) override {
    return std::make_unique<Boxed<decltype(t_.stream(text))>>(t_.stream(text));
  }
  // A copy of the settings with fresh buffers (Token and scratch copies are
  // discarded by the next token_stream anyway).
  std::unique_ptr<Tokenizer> clone_boxed() const override { return std::make_unique<BoxedTokenizer>(t_); }

 private:
  template <typename S>
  class Boxed final : public TokenStream {
   public:
    explicit Boxed(S s) : s_(std::move(s)) {}
    bool advance() override { return s_.advance(); }
    const Token& token() const override { return const_cast<S&>(s_).tok(); }
    Token& token_mut() override { return s_.tok(); }

   private:
    S s_;
  };
  T t_;
};

}  // namespace internal

class TextAnalyzer {
 public:
  template <typename T>
  class Builder {
   public:
    explicit Builder(T t) : t_(std::move(t)) {}
    template <typename F>
    Builder<Filtered<F, T>> filter(F f) && {
      return Builder<Filtered<F, T>>(Filtered<F, T>(std::move(t_), std::move(f)));
    }
    TextAnalyzer build() && { return TextAnalyzer(std::make_unique<internal::BoxedTokenizer<T>>(std::move(t_))); }

   private:
    T t_;
  };
  template <typename T>
  static Builder<T> builder(T tokenizer) {
    return Builder<T>(std::move(tokenizer));
  }
  template <typename T>
  static TextAnalyzer of(T tokenizer) {
    return builder(std::move(tokenizer)).build();
  }

  explicit TextAnalyzer(std::unique_ptr<Tokenizer> t) : t_(std::move(t)) {}
  TextAnalyzer(const TextAnalyzer& other) : t_(other.t_->clone_boxed()) {}
  TextAnalyzer& operator=(const TextAnalyzer& other) {
    if (this != &other) t_ = other.t_->clone_boxed();
    return *this;
  }
  TextAnalyzer(TextAnalyzer&&) = default;
  TextAnalyzer& operator=(TextAnalyzer&&) = default;

  std::unique_ptr<TokenStream> token_stream(std::string_view text) { return t_->token_stream(text); }

 private:
  std::unique_ptr<Tokenizer> t_;
};

}  // namespace skarvel
