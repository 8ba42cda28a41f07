// The relay's sentiment scorer for English text: the compound score of the VADER
// method in the form of its reference implementation 3.3.2, with its published
// valence and emoji lexicons, and lower-casing and the all-caps test by Unicode
// 16.0.0. Tables are built once per process on first use and then only read, so
// any number of threads may score at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavro {

// An inclusive range of code points.
struct CodeRange {
  char32_t first = 0;
  char32_t last = 0;
  bool operator==(const CodeRange&) const = default;
};

// Unicode 16.0.0 case data for the scorer's tokens. Every range list is sorted
// by start (then end) and the lower-case rows by code point; lookups are binary
// searches.
class CaseTables {
 public:
  enum class Kind {
    kIsUpperFalse,   // Lowercase or general category Lt: a token holding one is not all-caps
    kIsUpperCased,   // Uppercase
    kCased,          // Cased (less Case_Ignorable)
    kCaseIgnorable,  // Case_Ignorable
  };

  // The process's tables, parsed from the embedded text on first use.
  static const CaseTables& instance();
  // How many times instance() has built its tables in this process: 1 once used.
  static int builds();

  // The token lower-cased code point by code point: U+03A3 becomes the final
  // sigma U+03C2 when a cased letter comes before it and none after it (case
  // ignorables skipped both ways), every other code point its "lower" row.
  std::u32string lower(std::u32string_view token) const;
  // The same, appended to `out` as UTF-8 (an escaped ill-formed byte as that byte).
  void append_lower_utf8(std::u32string_view token, std::string& out) const;
  // True iff no code point is in kIsUpperFalse and at least one in kIsUpperCased.
  bool is_upper(std::u32string_view token) const;

  bool contains(Kind kind, char32_t cp) const;
  const std::vector<CodeRange>& ranges(Kind kind) const;
  // The full lower-case mapping of a code point; empty when it lower-cases to itself.
  std::u32string_view lower_row(char32_t cp) const;
  size_t lower_rows() const { return lower_.size(); }

 private:
  friend CaseTables load_case_tables(std::string_view text);
  CaseTables() = default;  // only load_case_tables makes one: it fills direct_
  struct LowerRow {
    char32_t cp;
    uint32_t offset;  // into mapped_
    uint32_t size;
  };
  // Code points below kDirect (Latin, Greek, Cyrillic and the like) answer from
  // one array filled from the rows once they are loaded, not by searching.
  static constexpr char32_t kDirect = 0x800;
  struct Direct {
    uint8_t kinds = 0;     // bit k: in ranges_[k]
    bool several = false;  // its row has several code points: search lower_
    char32_t lower = 0;    // its one-code-point mapping, or itself
  };
  bool search(Kind kind, char32_t cp) const;
  std::u32string_view search_lower(char32_t cp) const;
  template <typename Emit>
  void lower_each(std::u32string_view token, Emit emit) const;

  std::vector<CodeRange> ranges_[4];
  std::vector<LowerRow> lower_;
  std::u32string mapped_;  // the code points of every lower row, back to back
  std::vector<Direct> direct_;  // kDirect entries once loaded
};

// Parses case text: "#" comment lines; "lower" TAB code point TAB mapped code
// points separated by single spaces; kind TAB first TAB last for the kinds
// "isupper_false", "isupper_cased", "cased", "case_ignorable" (hexadecimal).
// Rows of another kind and rows that do not parse are skipped.
CaseTables load_case_tables(std::string_view text);

struct SentimentTables;  // analysis/sentiment_tables.h

class SentimentAnalyzer {
 public:
  // The compound score in [-1, 1], rounded to four decimals; never fails; any
  // bytes are safe (an ill-formed UTF-8 byte is a character no table holds).
  static double compound_score(std::string_view text);

  // The process's analyzer, built from the embedded lexicons on first use.
  static const SentimentAnalyzer& instance();
  // How many times instance() has built its tables in this process: 1 once used.
  static int builds();

  // The compound score with these tables (and the process's case tables).
  double score(std::string_view text) const;
  const SentimentTables& tables() const { return *tables_; }

 private:
  friend SentimentAnalyzer load_sentiment_tables(std::string_view, std::string_view, std::string_view);
  explicit SentimentAnalyzer(std::shared_ptr<const SentimentTables> tables) : tables_(std::move(tables)) {}
  std::shared_ptr<const SentimentTables> tables_;
};

// Builds an analyzer from the booster and special-case table (lines of
// "booster" or "special" TAB key TAB value), the valence lexicon (word TAB mean
// TAB ...) and the emoji lexicon (emoji TAB description), each with LF or CR LF
// line ends. Rows that do not parse are skipped; a repeated key replaces the
// earlier row.
SentimentAnalyzer load_sentiment_tables(std::string_view boosters_and_specials, std::string_view lexicon,
                                        std::string_view emoji_lexicon);

}  // namespace kavro
