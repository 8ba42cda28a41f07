#include "analysis/language.h"

// The CLD2 header uses FILE without including it.
#include <cstdio>
#include <cld2/public/compact_lang_det.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <utility>

#include "analysis/analysis.h"
#include "base/text.h"

namespace kavro {

namespace {

// CLD2's codes that differ from the two letters stored: old ISO codes, and
// variants folded into the language they belong to.
constexpr std::pair<std::string_view, std::string_view> kCld2Aliases[] = {
    {"iw", "he"}, {"jw", "jv"}, {"zh-Hant", "zh"}, {"nn", "no"}, {"sr-ME", "sr"},
};

std::optional<Language> language_of_cld2(CLD2::Language language) {
  std::string_view code = CLD2::LanguageCode(language);
  for (const auto& [from, to] : kCld2Aliases)
    if (code == from) code = to;
  return language_of_code(code);
}

class Cld2Detector final : public LanguageDetector {
 public:
  std::optional<LanguageGuess> detect(std::string_view text) const override {
    // CLD2 reads past nothing only on valid UTF-8.
    if (text.size() > INT_MAX || !is_valid_utf8(text)) return std::nullopt;
    CLD2::Language language3[3];
    int percent3[3];
    int text_bytes = 0;
    bool reliable = false;
    const CLD2::Language summary = CLD2::DetectLanguageSummary(
        text.data(), static_cast<int>(text.size()), true, language3, percent3, &text_bytes, &reliable);
    // When it ranks no language CLD2 still answers English, its default: that is no answer.
    if (std::find(std::begin(language3), std::end(language3), summary) == std::end(language3)) return std::nullopt;
    const std::optional<Language> language = language_of_cld2(summary);
    if (!language) return std::nullopt;
    const double confidence = reliable ? std::clamp(percent3[0], 0, 100) / 100.0 : 0.0;
    return LanguageGuess{*language, confidence};
  }
};

}  // namespace

const LanguageDetector& cld2_detector() {
  static const Cld2Detector detector;
  return detector;
}

}  // namespace kavro
