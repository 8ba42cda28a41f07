// A text that arrives already split into tokens: the indexer indexes the
// tokens given instead of running a tokenizer on the text. Inside a Document
// it travels as its compact JSON text.
#pragma once

#include <skarvel/tokenizer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "skarvel-common/error.h"

namespace skarvel {

struct PreTokenizedString {
  std::string text;
  std::vector<Token> tokens;

  // {"text":"hi","tokens":[{"offset_from":0,"offset_to":2,"position":0,
  // "text":"hi","position_length":1}]}: members in that order, no blanks.
  std::string to_json() const;
  // Leading blanks skipped; the record as an object (members in any order,
  // unknown ones skipped, each known one required once) or as an array of
  // its members in field order, and each token likewise. Errors are
  // InvalidArgument with the reader's text ("missing field `text`").
  static Result<PreTokenizedString> from_json(std::string_view json);

  bool operator==(const PreTokenizedString& o) const;
};

// The tokens of a pre-tokenized text as a token stream, texts, offsets and
// positions unchanged. It owns its copy, so the value it came from may go.
class PreTokenizedStream final : public TokenStream {
 public:
  explicit PreTokenizedStream(PreTokenizedString s) : s_(std::move(s)) {}

  bool advance() override;
  // REQUIRES: advance() called at least once; the program stops otherwise.
  const Token& token() const override;
  Token& token_mut() override;

 private:
  PreTokenizedString s_;
  int64_t cursor_ = -1;  // the token given out; -1 before the first advance
};

}  // namespace skarvel
