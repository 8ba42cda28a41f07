// The name-to-analyzer registry every index holds (one for indexed text, one
// for fast-field text). A shared handle: copies share one map.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "skarvel/src/tokenizer/text_analyzer.h"

namespace skarvel {

class TokenizerManager {
 public:
  // No analyzers.
  TokenizerManager();
  // "raw", "default" (simple, tokens under 40 bytes, lower-cased), "en_stem"
  // (the same, then the English stemmer) and "whitespace".
  static TokenizerManager with_defaults();

  // Replaces (and drops) an analyzer already registered under `name`.
  void register_analyzer(std::string_view name, TextAnalyzer analyzer) const;
  // A copy of the analyzer of that name, for the caller alone (analyzers
  // carry token state), or none.
  std::optional<TextAnalyzer> get(std::string_view name) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace skarvel
