/*
 * Keeps one stored analyzer per name behind a reader-writer lock, in a State that copies of a
 * manager share. Registration moves an analyzer in under the writer lock; lookup copies one out
 * under the reader lock, so the caller's token buffers are separate from the stored ones.
 */
#include "skarvel/src/tokenizer/tokenizer_manager.h"

#include <map>

#include "skarvel-common/thread_annotations.h"

namespace skarvel {

struct TokenizerManager::State {
  SharedMutex mu;
  std::map<std::string, TextAnalyzer, std::less<>> analyzers SKARVEL_GUARDED_BY(mu);
};

TokenizerManager::TokenizerManager() : state_(std::make_shared<State>()) {}

TokenizerManager TokenizerManager::with_defaults() {
  TokenizerManager m;
  m.register_analyzer("raw", TextAnalyzer::of(RawTokenizer()));
  // Filters run in the order they are added, so the 40-byte limit is judged on the text before
  // lower-casing.
  m.register_analyzer(
      "default",
      TextAnalyzer::builder(SimpleTokenizer()).filter(LongTokenFilter(40)).filter(LowerCaseFilter()).build());
  m.register_analyzer("en_stem", TextAnalyzer::builder(SimpleTokenizer())
                                     .filter(LongTokenFilter(40))
                                     .filter(LowerCaseFilter())
                                     .filter(StemmingFilter())
                                     .build());
  m.register_analyzer("whitespace", TextAnalyzer::of(WhitespaceTokenizer()));
  return m;
}

void TokenizerManager::register_analyzer(std::string_view name, TextAnalyzer analyzer) const {
  // Declared ahead of the lock's scope so that it is destroyed after the lock is released.
  std::optional<TextAnalyzer> replaced;
  {
    WriterMutexLock lock(state_->mu);
    auto it = state_->analyzers.find(name);
    if (it == state_->analyzers.end()) {
      state_->analyzers.emplace(std::string(name), std::move(analyzer));
      return;
    }
    replaced = std::move(it->second);
    it->second = std::move(analyzer);
  }
  // The replaced analyzer is dropped outside the lock.
}

std::optional<TextAnalyzer> TokenizerManager::get(std::string_view name) const {
  ReaderMutexLock lock(state_->mu);
  auto it = state_->analyzers.find(name);
  if (it == state_->analyzers.end()) return std::nullopt;
  // The copy clones the stored analyzer while the lock is still held, so a concurrent replacement
  // cannot pull it away midway.
  return it->second;
}

}  // namespace skarvel
