// The language detector behind a narrow interface: a text in, nothing or one of
// the 70 languages with a confidence out. Tests inject their own; the relay uses
// CLD2's.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kavro {

// The languages a stored record may name, in the order of their codes'
// table (analysis.cpp); `language_code` gives each its two letters.
enum class Language : uint8_t {
  Esperanto, English, Russian, Chinese, Spanish, Portuguese, Italian, Bengali, French, German,
  Ukrainian, Georgian, Arabic, Hindi, Japanese, Hebrew, Yiddish, Polish, Amharic, Javanese,
  Korean, Norwegian, Danish, Swedish, Finnish, Turkish, Dutch, Hungarian, Czech, Greek,
  Bulgarian, Belarusian, Marathi, Kannada, Romanian, Slovenian, Croatian, Serbian, Macedonian, Lithuanian,
  Latvian, Estonian, Tamil, Vietnamese, Urdu, Thai, Gujarati, Uzbek, Punjabi, Azerbaijani,
  Indonesian, Telugu, Persian, Malayalam, Oriya, Burmese, Nepali, Sinhala, Khmer, Turkmen,
  Akan, Zulu, Shona, Afrikaans, Latin, Slovak, Catalan, Tagalog, Armenian, Welsh,
};
inline constexpr size_t kLanguageCount = 70;

struct LanguageGuess {
  Language language = Language::English;
  double confidence = 0;  // 0 to 1; a detector may give NaN, which counts as unreliable
};

class LanguageDetector {
 public:
  virtual ~LanguageDetector() = default;
  // Must be safe to call from several threads at once. Any bytes may be given.
  virtual std::optional<LanguageGuess> detect(std::string_view text) const = 0;
};

// CLD2 with its full tables: DetectLanguageSummary on plain text; the confidence
// is the top language's percentage when CLD2 calls the result reliable, else 0.
const LanguageDetector& cld2_detector();

}  // namespace kavro
