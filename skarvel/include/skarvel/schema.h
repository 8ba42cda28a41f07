// The schema: the index's fixed list of typed fields with their options,
// read and written as the JSON of the meta file. Writers and readers ask the
// FieldEntry predicates, never the raw option members.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <skarvel/error.h>

namespace skarvel {

class JsonValue;
struct JsonError;

// A field's number: its position in the schema.
using Field = uint32_t;

// The one-byte code of a term's value (the first byte of a term).
enum class TermType : char {
  Str = 's',
  U64 = 'u',
  I64 = 'i',
  F64 = 'f',
  Bool = 'o',
  Date = 'd',
  Facet = 'h',
  Bytes = 'b',
  Json = 'j',
  IpAddr = 'p',
};
// "Str", "U64", ...; none for a byte that is no code.
std::optional<std::string_view> term_type_name(char code);

enum class RecordOption : uint8_t { Basic, WithFreqs, WithFreqsAndPositions };

struct TextFieldIndexing {
  RecordOption record = RecordOption::Basic;
  bool fieldnorms = true;
  std::string tokenizer = "default";
  bool operator==(const TextFieldIndexing&) const = default;
};

// IsEnabled(enabled) when with_tokenizer is none, else EnabledWithTokenizer.
struct FastFieldTextOptions {
  bool enabled = false;
  std::optional<std::string> with_tokenizer;
  bool is_fast() const { return enabled || with_tokenizer.has_value(); }
  bool operator==(const FastFieldTextOptions&) const = default;
};

struct TextOptions {
  std::optional<TextFieldIndexing> indexing;
  bool stored = false;
  FastFieldTextOptions fast;
  bool coerce = false;
  bool operator==(const TextOptions&) const = default;
};

struct NumericOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool coerce = false;
  bool operator==(const NumericOptions&) const = default;
};

enum class DatePrecision : uint8_t { Seconds, Milliseconds, Microseconds, Nanoseconds };

struct DateOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  DatePrecision precision = DatePrecision::Seconds;
  bool operator==(const DateOptions&) const = default;
};

struct FacetOptions {
  bool stored = false;
  bool operator==(const FacetOptions&) const = default;
};

struct BytesOptions {
  bool indexed = false;
  bool fieldnorms = false;
  bool fast = false;
  bool stored = false;
  bool operator==(const BytesOptions&) const = default;
};

struct JsonObjectOptions {
  bool stored = false;
  std::optional<TextFieldIndexing> indexing;
  FastFieldTextOptions fast;
  bool expand_dots_enabled = false;
  bool operator==(const JsonObjectOptions&) const = default;
};

struct IpAddrOptions {
  bool fast = false;
  bool stored = false;
  bool indexed = false;
  bool fieldnorms = false;
  bool operator==(const IpAddrOptions&) const = default;
};

// The ten field types; the variant's index is the type's tag.
class FieldType {
 public:
  enum class Tag : uint8_t { Str, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };
  using Options = std::variant<TextOptions, NumericOptions, NumericOptions, NumericOptions, NumericOptions,
                               DateOptions, FacetOptions, BytesOptions, JsonObjectOptions, IpAddrOptions>;

  static FieldType str(TextOptions o) { return FieldType(Options(std::in_place_index<0>, std::move(o))); }
  static FieldType u64(NumericOptions o) { return FieldType(Options(std::in_place_index<1>, o)); }
  static FieldType i64(NumericOptions o) { return FieldType(Options(std::in_place_index<2>, o)); }
  static FieldType f64(NumericOptions o) { return FieldType(Options(std::in_place_index<3>, o)); }
  static FieldType boolean(NumericOptions o) { return FieldType(Options(std::in_place_index<4>, o)); }
  static FieldType date(DateOptions o) { return FieldType(Options(std::in_place_index<5>, o)); }
  static FieldType facet(FacetOptions o) { return FieldType(Options(std::in_place_index<6>, o)); }
  static FieldType bytes(BytesOptions o) { return FieldType(Options(std::in_place_index<7>, o)); }
  static FieldType json_object(JsonObjectOptions o) { return FieldType(Options(std::in_place_index<8>, std::move(o))); }
  static FieldType ip_addr(IpAddrOptions o) { return FieldType(Options(std::in_place_index<9>, o)); }

  Tag tag() const { return static_cast<Tag>(options_.index()); }
  const Options& options() const { return options_; }
  // The options of a text, numeric (u64, i64, f64, bool), ... type; null
  // for another type.
  const TextOptions* text() const { return std::get_if<0>(&options_); }
  const NumericOptions* numeric() const;
  const DateOptions* date_options() const { return std::get_if<5>(&options_); }
  const FacetOptions* facet_options() const { return std::get_if<6>(&options_); }
  const BytesOptions* bytes_options() const { return std::get_if<7>(&options_); }
  const JsonObjectOptions* json_options() const { return std::get_if<8>(&options_); }
  const IpAddrOptions* ip_options() const { return std::get_if<9>(&options_); }

  // The JSON "type": "text", "u64", ...
  std::string_view json_name() const;
  TermType value_type() const;
  // "U64(NumericOptions { indexed: true, ... })".
  std::string debug() const;

  bool operator==(const FieldType&) const = default;

 private:
  explicit FieldType(Options o) : options_(std::move(o)) {}
  Options options_;
};

class FieldEntry {
 public:
  FieldEntry(std::string name, FieldType type) : name_(std::move(name)), type_(std::move(type)) {}

  const std::string& name() const { return name_; }
  const FieldType& field_type() const { return type_; }

  bool is_indexed() const;
  // Only asked of indexed fields.
  bool has_fieldnorms() const;
  bool is_fast() const;
  bool is_stored() const;
  RecordOption index_record_option() const;
  // The indexing's tokenizer of text and JSON fields that have one, else "default".
  const std::string& indexing_tokenizer() const;
  // with_tokenizer of a text or JSON field's EnabledWithTokenizer fast option.
  const std::optional<std::string>& fast_field_tokenizer_name() const;

  bool operator==(const FieldEntry&) const = default;

 private:
  std::string name_;
  FieldType type_;
};

// Immutable once built; copies share one instance.
class Schema {
 public:
  Schema();  // no fields

  Result<Field> get_field(std::string_view name) const;
  // REQUIRES: `field` belongs to this schema.
  const FieldEntry& get_field_entry(Field field) const;
  const std::vector<FieldEntry>& fields() const;
  size_t num_fields() const { return fields().size(); }

  bool operator==(const Schema& other) const { return fields() == other.fields(); }

  // The JSON form: an array of {"name", "type", "options"}.
  JsonValue to_json() const;
  // Reads the JSON form; a value of another kind is refused naming
  // "struct Schema", and (unlike the builder, which stops) a schema that
  // names a field twice is refused as an error.
  static std::optional<Schema> from_json(const JsonValue& v, JsonError& error);

 private:
  friend class SchemaBuilder;
  struct Inner;
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<const Inner> inner_;
};

class SchemaBuilder {
 public:
  SchemaBuilder();
  ~SchemaBuilder();
  // The next number; stops with "Field already exists in schema {name}" on
  // a name already added.
  Field add_field(FieldEntry entry);
  // True iff `name` was added.
  bool contains(std::string_view name) const;
  Schema build() &&;

 private:
  std::unique_ptr<Schema::Inner> inner_;
};

// "TextFieldIndexing { record: Basic, fieldnorms: true, tokenizer: TokenizerName(\"default\") }" etc.
std::string_view record_option_name(RecordOption r);
std::string_view date_precision_name(DatePrecision p);

}  // namespace skarvel
