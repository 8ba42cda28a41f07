// The analysis word of an event: the language of its text and, for reactions and
// English text, a sentiment class, carried into its record by the encoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "analysis/language.h"
#include "event/event.h"
#include "record/record.h"

namespace kavro {

// AnalysisWord and SentimentClass (record/record.h): bit 0 the language is
// reliable (confidence at least 0.1); bits 1-7 zero; bits 8-15 and 16-23 the
// code's two letters, 0 when no language was detected; bits 24-31 the
// SentimentClass. The word is none when its top byte is 255 and bit 0 is
// clear; kNoAnalysis is the canonical none.

inline constexpr bool is_no_analysis(AnalysisWord word) { return (word >> 24) == 255 && (word & 1) == 0; }

// Reactions matched whole, after skin-tone modifiers and U+FE0F are removed from
// the content; no entry holds either.
extern const std::array<std::string_view, 86> POSITIVE_REACTIONS;
extern const std::array<std::string_view, 28> NEGATIVE_REACTIONS;
extern const std::array<std::string_view, 35> NEUTRAL_REACTIONS;

// The event's record, with the analysis bytes when there is something to store.
// Runs on the calling thread; never fails on input. A record that does not decode
// right after it was encoded stops the program.
Bytes analyze_record(const Event& event);
Bytes analyze_record(const Event& event, const LanguageDetector& detector);

// A reaction's class; `content` is already trimmed of White_Space. None for a
// custom emoji shortcode such as ":party-parrot2:".
SentimentClass classify_reaction(std::string_view content);

// Whether the text reads as words: at least three word-like words making up half
// its characters, or, for texts written without spaces, mostly non-ASCII letters.
bool looks_like_prose(std::string_view text);

// The class of the text's compound sentiment score; never None.
SentimentClass sentiment_class(std::string_view text);

// The language's two lower-case ASCII letters (ISO 639-1); empty for a value
// outside the enumeration.
std::string_view language_code(Language language);
// The language of those two letters; none for any other text.
std::optional<Language> language_of_code(std::string_view code);

}  // namespace kavro
