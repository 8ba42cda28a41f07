// Any bytes through the prose test, the reaction classes and analyze_record with
// CLD2: nothing reads out of bounds, and what a record stores is one of the
// values the search side may rely on.
// Input: the kind (2 bytes, little-endian), then the content; a NUL splits off a
// title tag after it (kept when it is UTF-8, as every tag from JSON is).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "analysis/analysis.h"
#include "base/text.h"
#include "record/record.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool is_stored_class(kavro::SentimentClass c) {
  using kavro::SentimentClass;
  return c == SentimentClass::Positive || c == SentimentClass::Negative || c == SentimentClass::Neutral;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kavro;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)looks_like_prose(bytes);
  const SentimentClass reaction = classify_reaction(bytes);
  require(is_stored_class(reaction) || reaction == SentimentClass::None);
  if (size < 2) return 0;

  Event event;
  event.id = std::string(64, '1');
  event.pubkey = std::string(64, '2');
  event.sig = std::string(128, '3');
  event.created_at = 1700000000;
  event.kind = static_cast<uint16_t>(data[0] | data[1] << 8);
  std::string_view content = bytes.substr(2);
  if (const size_t nul = content.find('\0'); nul != std::string_view::npos) {
    const std::string_view title = content.substr(nul + 1);
    if (is_valid_utf8(title)) event.tags.push_back({"title", std::string(title)});
    content = content.substr(0, nul);
  }
  event.content = std::string(content);

  const Bytes record = analyze_record(event);
  const std::optional<RecordView> view = Record::decode_header(record);
  require(view.has_value());
  require(Record::to_event(*view) == event);
  if (!(view->flags & 0x04)) return 0;
  // A language is one of the seventy or none; a reaction never has one, and a class
  // is stored for English only (or for no language, unreliable English).
  const std::string_view language(view->language.data(), 2);
  const bool no_language = language == std::string_view("\0\0", 2);
  require(no_language || language_of_code(language).has_value());
  require(event.kind != 7 || no_language);
  require(no_language || language == "en" || !view->sentiment.has_value());
  require(no_language ? view->sentiment.has_value() : true);
  return 0;
}
