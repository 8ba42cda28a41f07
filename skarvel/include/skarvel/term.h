// A term: one field's value as order-preserving bytes behind a type code.
// Comparing two encoded values byte by byte orders them as the values.
#pragma once

#include <skarvel/schema.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace skarvel {

// The type byte and the value bytes of a term, as its decoders read them.
class TermValueView {
 public:
  explicit TermValueView(std::string_view bytes) : bytes_(bytes) {}
  std::string_view bytes() const { return bytes_; }
  // "type=U64, 42": the value only when its bytes decode.
  std::string debug() const;

 private:
  std::string_view bytes_;
};

class Term {
 public:
  // A placeholder, field 0 and an empty text: the value of an unbounded
  // Bound<Term>, which nothing reads.
  Term() : Term(0, std::string(1, static_cast<char>(TermType::Str))) {}
  static Term from_text(Field field, std::string_view text) { return from_type_and_bytes(TermType::Str, field, text); }
  static Term from_bytes(Field field, std::string_view bytes) { return from_type_and_bytes(TermType::Bytes, field, bytes); }
  static Term from_u64(Field field, uint64_t v);
  // The code, then the value bytes.
  static Term from_type_and_bytes(TermType type, Field field, std::string_view value);

  Field field() const { return field_; }
  // Stops with "The term has an invalid type code" on a byte that is none.
  TermType type_code() const;
  std::string_view value_bytes() const { return std::string_view(bytes_).substr(1); }
  TermValueView value_view() const { return TermValueView(bytes_); }
  // The type byte and the value bytes.
  const std::string& serialized() const { return bytes_; }
  // "Term(field=0, type=U64, 42)".
  std::string debug() const;

  bool operator==(const Term&) const = default;

 private:
  Term(Field field, std::string bytes) : field_(field), bytes_(std::move(bytes)) {}
  Field field_;
  std::string bytes_;
};

}  // namespace skarvel
