/*
 * Describes the fields of an index and converts that description to debug text and to and from
 * JSON. A field's type is a variant of option structs, and the variant's index ties together the
 * name tables, the tags and the numbered std::get calls, so they must all keep one order.
 * SchemaBuilder collects entries and hands them over to an immutable Schema that is shared between
 * copies. The JSON reader rebuilds a schema through the same builder, reporting bad input through
 * a JsonError where the builder itself would stop the program.
 */
#include "skarvel/src/schema/schema.h"

#include <fmt/format.h>

#include "skarvel-common/display.h"

namespace skarvel {

// An unknown code is an ordinary answer here, nullopt, so the caller decides whether it is an
// error.
std::optional<std::string_view> term_type_name(char code) {
  switch (code) {
    case 's': return "Str";
    case 'u': return "U64";
    case 'i': return "I64";
    case 'f': return "F64";
    case 'o': return "Bool";
    case 'd': return "Date";
    case 'h': return "Facet";
    case 'b': return "Bytes";
    case 'j': return "Json";
    case 'p': return "IpAddr";
    default: return std::nullopt;
  }
}

std::string_view record_option_name(RecordOption r) {
  switch (r) {
    case RecordOption::Basic: return "Basic";
    case RecordOption::WithFreqs: return "WithFreqs";
    case RecordOption::WithFreqsAndPositions: return "WithFreqsAndPositions";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast. The
  // switch has no default, which lets a compiler warn when an enumerator is added without a name.
  return "Basic";
}

std::string_view date_precision_name(DatePrecision p) {
  switch (p) {
    case DatePrecision::Seconds: return "Seconds";
    case DatePrecision::Milliseconds: return "Milliseconds";
    case DatePrecision::Microseconds: return "Microseconds";
    case DatePrecision::Nanoseconds: return "Nanoseconds";
  }
  return "Seconds";
}

namespace {

// Indexed by the position of the option struct in the variant, and searched when reading, where
// the position found is cast to FieldType::Tag. "f64" is at 3, matching std::get<3> in numeric().
// Inserting or reordering a name here alone would make stored schemas read back as other types.
const std::vector<std::string_view> kTypeNames = {"text", "u64",   "i64",   "f64",         "bool",
                                                  "date", "facet", "bytes", "json_object", "ip_addr"};
// The position is the numeric value of the RecordOption: the writer indexes with the enumerator
// and the reader casts the position back, so "freq" at 1 has to be WithFreqs. The precision names
// below follow the same rule with DatePrecision.
const std::vector<std::string_view> kRecordNames = {"basic", "freq", "position"};
const std::vector<std::string_view> kPrecisionNames = {"seconds", "milliseconds", "microseconds", "nanoseconds"};
// Parallel to kTypeNames, as is kVariantNames: entry n of each describes alternative n of the
// options variant.
constexpr TermType kValueTypes[] = {TermType::Str,  TermType::U64,   TermType::I64,   TermType::F64,  TermType::Bool,
                                    TermType::Date, TermType::Facet, TermType::Bytes, TermType::Json, TermType::IpAddr};
// These are the names for debug text, not for JSON. They also differ from term_type_name for JSON
// fields: "JsonObject" here, "Json" there.
constexpr std::string_view kVariantNames[] = {"Str",  "U64",   "I64",   "F64",        "Bool",
                                              "Date", "Facet", "Bytes", "JsonObject", "IpAddr"};

// The doubled braces are fmt escapes and print as single ones. The tokenizer name goes through
// debug_quote, while the record option is printed bare.
std::string debug_indexing(const std::optional<TextFieldIndexing>& i) {
  if (!i) return "None";
  return fmt::format("Some(TextFieldIndexing {{ record: {}, fieldnorms: {}, tokenizer: TokenizerName({}) }})",
                     record_option_name(i->record), i->fieldnorms, debug_quote(i->tokenizer));
}

// A tokenizer takes precedence: when one is set, the enabled flag is not shown.
std::string debug_fast(const FastFieldTextOptions& f) {
  if (f.with_tokenizer)
    return fmt::format("EnabledWithTokenizer {{ with_tokenizer: TokenizerName({}) }}", debug_quote(*f.with_tokenizer));
  return fmt::format("IsEnabled({})", f.enabled);
}

// One overload per distinct option struct; std::visit does not compile if an alternative has none.
// The four numeric types share an overload, and FieldType::debug puts the variant name in front to
// tell them apart, as in "U64(NumericOptions { ... })".
struct DebugVisitor {
  std::string operator()(const TextOptions& o) const {
    return fmt::format("TextOptions {{ indexing: {}, stored: {}, fast: {}, coerce: {} }}", debug_indexing(o.indexing),
                       o.stored, debug_fast(o.fast), o.coerce);
  }
  std::string operator()(const NumericOptions& o) const {
    return fmt::format("NumericOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {}, coerce: {} }}", o.indexed,
                       o.fieldnorms, o.fast, o.stored, o.coerce);
  }
  std::string operator()(const DateOptions& o) const {
    return fmt::format("DateOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {}, precision: {} }}", o.indexed,
                       o.fieldnorms, o.fast, o.stored, date_precision_name(o.precision));
  }
  std::string operator()(const FacetOptions& o) const { return fmt::format("FacetOptions {{ stored: {} }}", o.stored); }
  std::string operator()(const BytesOptions& o) const {
    return fmt::format("BytesOptions {{ indexed: {}, fieldnorms: {}, fast: {}, stored: {} }}", o.indexed, o.fieldnorms,
                       o.fast, o.stored);
  }
  std::string operator()(const JsonObjectOptions& o) const {
    return fmt::format("JsonObjectOptions {{ stored: {}, indexing: {}, fast: {}, expand_dots_enabled: {} }}", o.stored,
                       debug_indexing(o.indexing), debug_fast(o.fast), o.expand_dots_enabled);
  }
  std::string operator()(const IpAddrOptions& o) const {
    return fmt::format("IpAddrOptions {{ fast: {}, stored: {}, indexed: {}, fieldnorms: {} }}", o.fast, o.stored,
                       o.indexed, o.fieldnorms);
  }
};

}  // namespace

// Four alternatives hold the same NumericOptions struct, so std::get by type would be ambiguous
// and the position is used instead. The numbers must agree with the tags: a mismatch makes
// std::get throw. Types that are not numeric give null, which the FieldEntry methods use as their
// test.
const NumericOptions* FieldType::numeric() const {
  switch (tag()) {
    case Tag::U64: return &std::get<1>(options_);
    case Tag::I64: return &std::get<2>(options_);
    case Tag::F64: return &std::get<3>(options_);
    case Tag::Bool: return &std::get<4>(options_);
    default: return nullptr;
  }
}

std::string_view FieldType::json_name() const { return kTypeNames[options_.index()]; }
TermType FieldType::value_type() const { return kValueTypes[options_.index()]; }
std::string FieldType::debug() const {
  return fmt::format("{}({})", kVariantNames[options_.index()], std::visit(DebugVisitor{}, options_));
}

// Each accessor is tried in turn and a null result means another type. The last line dereferences
// ip_options() without a test, as it is what remains once the others are ruled out, so a new field
// type needs its own branch above it. Facets have no switch for this and are always indexed.
bool FieldEntry::is_indexed() const {
  if (const auto* t = type_.text()) return t->indexing.has_value();
  if (const auto* n = type_.numeric()) return n->indexed;
  if (const auto* d = type_.date_options()) return d->indexed;
  if (type_.facet_options()) return true;
  if (const auto* b = type_.bytes_options()) return b->indexed;
  if (const auto* j = type_.json_options()) return j->indexing.has_value();
  return type_.ip_options()->indexed;
}

// For text, numeric and date fields the flag counts only together with indexing: a numeric field
// with fieldnorms true but indexed false reports false. Facets and JSON objects have no norms
// whatever their options say.
bool FieldEntry::has_fieldnorms() const {
  if (const auto* t = type_.text()) return t->indexing && t->indexing->fieldnorms;
  if (const auto* n = type_.numeric()) return n->indexed && n->fieldnorms;
  if (const auto* d = type_.date_options()) return d->indexed && d->fieldnorms;
  if (type_.facet_options()) return false;
  if (const auto* b = type_.bytes_options()) return b->fieldnorms;
  if (type_.json_options()) return false;
  return type_.ip_options()->fieldnorms;
}

// Facets are fast without any option. Text and JSON fields ask their FastFieldTextOptions, which
// can be on through a plain flag or through a tokenizer.
bool FieldEntry::is_fast() const {
  if (const auto* t = type_.text()) return t->fast.is_fast();
  if (const auto* n = type_.numeric()) return n->fast;
  if (const auto* d = type_.date_options()) return d->fast;
  if (type_.facet_options()) return true;
  if (const auto* b = type_.bytes_options()) return b->fast;
  if (const auto* j = type_.json_options()) return j->fast.is_fast();
  return type_.ip_options()->fast;
}

bool FieldEntry::is_stored() const {
  // The generic lambda relies on every option struct having a member named stored.
  return std::visit([](const auto& o) { return o.stored; }, type_.options());
}

// Text or JSON fields without indexing fall through to Basic, as do all other types, so this
// result alone does not tell whether the field is indexed.
RecordOption FieldEntry::index_record_option() const {
  if (const auto* t = type_.text(); t && t->indexing) return t->indexing->record;
  if (const auto* j = type_.json_options(); j && j->indexing) return j->indexing->record;
  return RecordOption::Basic;
}

const std::string& FieldEntry::indexing_tokenizer() const {
  // The result is a reference, so the fallback has to outlive the call; a local string would leave
  // it dangling. The other returns refer into this entry and last as long as it does.
  static const std::string kDefault = "default";
  if (const auto* t = type_.text(); t && t->indexing) return t->indexing->tokenizer;
  if (const auto* j = type_.json_options(); j && j->indexing) return j->indexing->tokenizer;
  return kDefault;
}

const std::optional<std::string>& FieldEntry::fast_field_tokenizer_name() const {
  // Static for the same reason: the caller receives a reference even for types that cannot have a
  // tokenizer.
  static const std::optional<std::string> kNone;
  if (const auto* t = type_.text()) return t->fast.with_tokenizer;
  if (const auto* j = type_.json_options()) return j->fast.with_tokenizer;
  return kNone;
}

// ---- schema and builder

struct Schema::Inner {
  // A Field is a position in this vector, so entries are appended and not removed or reordered.
  std::vector<FieldEntry> fields;
};

// Even a default schema points at an empty Inner, so the accessors need no null test.
Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

Result<Field> Schema::get_field(std::string_view name) const {
  // Schemas hold a handful of fields: a scan beats a map here.
  const auto& f = inner_->fields;
  // The first match is the only one, since add_field refuses repeated names. The index found is
  // the field number.
  for (size_t i = 0; i < f.size(); ++i)
    if (f[i].name() == name) return static_cast<Field>(i);
  return SkarvelError::field_not_found(std::string(name));
}

const FieldEntry& Schema::get_field_entry(Field field) const {
  // A number from another schema can be out of range. That is a caller's mistake, so it stops the
  // program instead of returning an error.
  SKARVEL_CHECK(field < inner_->fields.size(), "a field number beyond the schema");
  return inner_->fields[field];
}

const std::vector<FieldEntry>& Schema::fields() const { return inner_->fields; }

SchemaBuilder::SchemaBuilder() : inner_(std::make_unique<Schema::Inner>()) {}
SchemaBuilder::~SchemaBuilder() = default;

bool SchemaBuilder::contains(std::string_view name) const {
  for (const FieldEntry& e : inner_->fields)
    if (e.name() == name) return true;
  return false;
}

Field SchemaBuilder::add_field(FieldEntry entry) {
  // A repeated name is treated as a programming error and ends the program. Code working from
  // outside input has to call contains() first, as from_json does.
  if (contains(entry.name())) invariant_failed(fmt::format("Field already exists in schema {}", entry.name()));
  inner_->fields.push_back(std::move(entry));
  // Numbers follow the order of the calls: the first field added is 0, the third is 2.
  return static_cast<Field>(inner_->fields.size() - 1);
}

// Callable only on an rvalue because it gives the field list away without copying it. The builder
// is left with a null inner_, so neither contains nor add_field may be called on it afterwards.
Schema SchemaBuilder::build() && { return Schema(std::shared_ptr<const Schema::Inner>(std::move(inner_))); }

// ---- JSON form

namespace {

JsonValue jbool(bool b) { return JsonValue::boolean(b); }

JsonValue indexing_json(const TextFieldIndexing& i) {
  JsonValue o = JsonValue::object();
  // The enumerator's value is the index into kRecordNames, so WithFreqs is written as "freq".
  o.set("record", JsonValue::string(std::string(kRecordNames[static_cast<size_t>(i.record)])));
  o.set("fieldnorms", jbool(i.fieldnorms));
  o.set("tokenizer", JsonValue::string(i.tokenizer));
  return o;
}

// Two shapes are possible: a bare boolean, or an object with a with_tokenizer string. With a
// tokenizer the enabled flag is not written, and read_fast sets it to false on the way back.
JsonValue fast_json(const FastFieldTextOptions& f) {
  if (!f.with_tokenizer) return jbool(f.enabled);
  JsonValue o = JsonValue::object();
  o.set("with_tokenizer", JsonValue::string(*f.with_tokenizer));
  return o;
}

// Builds the "options" value for each field type, using the member names that read_options looks
// up. A name changed here must change there as well, or schemas already written can no longer be
// read.
struct JsonVisitor {
  JsonValue operator()(const TextOptions& o) const {
    JsonValue v = JsonValue::object();
    // Left out when there is no indexing, whereas JSON object fields below write an explicit null.
    // read_indexing takes both forms as no indexing.
    if (o.indexing) v.set("indexing", indexing_json(*o.indexing));
    v.set("stored", jbool(o.stored)).set("fast", fast_json(o.fast));
    // Written only when true; if it is absent the reader keeps the default of the option struct.
    if (o.coerce) v.set("coerce", jbool(true));
    return v;
  }
  JsonValue operator()(const NumericOptions& o) const {
    JsonValue v = JsonValue::object();
    v.set("indexed", jbool(o.indexed)).set("fieldnorms", jbool(o.fieldnorms)).set("fast", jbool(o.fast));
    v.set("stored", jbool(o.stored));
    if (o.coerce) v.set("coerce", jbool(true));
    return v;
  }
  JsonValue operator()(const DateOptions& o) const {
    JsonValue v = JsonValue::object();
    v.set("indexed", jbool(o.indexed)).set("fieldnorms", jbool(o.fieldnorms)).set("fast", jbool(o.fast));
    v.set("stored", jbool(o.stored));
    v.set("precision", JsonValue::string(std::string(kPrecisionNames[static_cast<size_t>(o.precision)])));
    return v;
  }
  JsonValue operator()(const FacetOptions& o) const { return JsonValue::object().set("stored", jbool(o.stored)); }
  JsonValue operator()(const BytesOptions& o) const {
    JsonValue v = JsonValue::object();
    v.set("indexed", jbool(o.indexed)).set("fieldnorms", jbool(o.fieldnorms)).set("fast", jbool(o.fast));
    v.set("stored", jbool(o.stored));
    return v;
  }
  JsonValue operator()(const JsonObjectOptions& o) const {
    JsonValue v = JsonValue::object();
    v.set("stored", jbool(o.stored)).set("indexing", o.indexing ? indexing_json(*o.indexing) : JsonValue::null());
    v.set("fast", fast_json(o.fast)).set("expand_dots_enabled", jbool(o.expand_dots_enabled));
    return v;
  }
  JsonValue operator()(const IpAddrOptions& o) const {
    JsonValue v = JsonValue::object();
    v.set("fast", jbool(o.fast)).set("stored", jbool(o.stored)).set("indexed", jbool(o.indexed));
    v.set("fieldnorms", jbool(o.fieldnorms));
    return v;
  }
};

// Member readers over an opened record: absent members keep `out` as it is
// (the caller's default) unless required.
bool opt_bool(const JsonRecord& r, size_t i, bool& out, JsonError& e) {
  const JsonValue* v = r.get(i);
  // Absence is success and leaves e alone. A member that is present but null is not absent: it
  // goes to json_read_bool like any other value.
  return v == nullptr || json_read_bool(*v, out, e);
}
bool req_bool(const JsonRecord& r, size_t i, bool& out, JsonError& e) {
  // When the member is missing, require gives null and this returns false without touching out.
  const JsonValue* v = r.require(i, e);
  return v != nullptr && json_read_bool(*v, out, e);
}
// A fieldnorms that may be absent or null and then follows `indexed`.
bool norms_bool(const JsonRecord& r, size_t i, bool indexed, bool& out, JsonError& e) {
  // The caller must have read indexed already. With indexed true and no fieldnorms member the
  // result is true; an explicit false is kept.
  const JsonValue* v = r.get(i);
  if (v == nullptr || v->is_null()) {
    out = indexed;
    return true;
  }
  return json_read_bool(*v, out, e);
}

bool read_indexing(const JsonValue* v, std::optional<TextFieldIndexing>& out, JsonError& e) {
  // True means "no error", not "indexing found": out stays as the caller made it.
  if (v == nullptr || v->is_null()) return true;
  auto r = JsonRecord::open(*v, {"record", "fieldnorms", "tokenizer"}, "struct TextFieldIndexing", e);
  if (!r) return false;
  // Filled apart from out, so a failure halfway leaves the caller's value unchanged. Members that
  // are missing keep the defaults of TextFieldIndexing.
  TextFieldIndexing ix;
  if (const JsonValue* rec = r->get(0)) {
    auto k = json_read_variant(*rec, kRecordNames, "RecordOption", e);
    if (!k) return false;
    ix.record = static_cast<RecordOption>(*k);
  }
  if (!opt_bool(*r, 1, ix.fieldnorms, e)) return false;
  if (const JsonValue* t = r->get(2); t && !json_read_string(*t, ix.tokenizer, e)) return false;
  out = std::move(ix);
  return true;
}

// The value's kind decides the form: true gives a plain enabled field, {"with_tokenizer": "x"}
// gives one with tokenizer x. An object without a string under that key is refused.
bool read_fast(const JsonValue& v, FastFieldTextOptions& out, JsonError& e) {
  if (v.kind() == JsonValue::Kind::Bool) {
    out = FastFieldTextOptions{v.as_bool(), std::nullopt};
    return true;
  }
  if (v.kind() == JsonValue::Kind::Object) {
    const JsonValue* name = nullptr;
    // The members are scanned directly, so other keys are ignored, and if the key occurred twice
    // the last one would win.
    for (const auto& m : v.members())
      if (m.key == "with_tokenizer") name = &m.value;
    if (name != nullptr && name->kind() == JsonValue::Kind::String) {
      out = FastFieldTextOptions{false, name->as_string()};
      return true;
    }
  }
  // Common to all mismatches, including a with_tokenizer of the wrong kind. The position given is
  // the end of the whole value.
  e = JsonError{"data did not match any variant of untagged enum FastFieldTextOptions", v.end()};
  return false;
}

// In each case the numbers passed to get and require are positions in the name list given to
// JsonRecord::open: "stored" is 3 for numbers but 0 for facets. Changing a list means renumbering
// the reads below it. The first read that fails ends the parse, so the order of reads also decides
// which error is reported.
std::optional<FieldType> read_options(FieldType::Tag tag, const JsonValue& v, JsonError& e) {
  using Tag = FieldType::Tag;
  switch (tag) {
    case Tag::Str: {
      auto r = JsonRecord::open(v, {"indexing", "stored", "fast", "coerce"}, "struct TextOptions", e);
      if (!r) return std::nullopt;
      TextOptions o;
      // Every member of a text field may be absent, so an empty object gives the default
      // TextOptions.
      if (!read_indexing(r->get(0), o.indexing, e) || !opt_bool(*r, 1, o.stored, e)) return std::nullopt;
      if (const JsonValue* f = r->get(2); f && !read_fast(*f, o.fast, e)) return std::nullopt;
      if (!opt_bool(*r, 3, o.coerce, e)) return std::nullopt;
      return FieldType::str(std::move(o));
    }
    case Tag::U64:
    case Tag::I64:
    case Tag::F64:
    case Tag::Bool: {
      auto r = JsonRecord::open(v, {"indexed", "fieldnorms", "fast", "stored", "coerce"},
                                "struct NumericOptionsDeser", e);
      if (!r) return std::nullopt;
      NumericOptions o;
      // The || chain guarantees that indexed is read before norms_bool receives it by value.
      // {"indexed": true, "stored": false} therefore yields fieldnorms true, with fast and coerce
      // at their defaults.
      if (!req_bool(*r, 0, o.indexed, e) || !norms_bool(*r, 1, o.indexed, o.fieldnorms, e) ||
          !opt_bool(*r, 2, o.fast, e) || !req_bool(*r, 3, o.stored, e) || !opt_bool(*r, 4, o.coerce, e))
        return std::nullopt;
      if (tag == Tag::U64) return FieldType::u64(o);
      if (tag == Tag::I64) return FieldType::i64(o);
      if (tag == Tag::F64) return FieldType::f64(o);
      return FieldType::boolean(o);
    }
    case Tag::Date: {
      auto r = JsonRecord::open(v, {"indexed", "fieldnorms", "fast", "stored", "precision"}, "struct DateOptions", e);
      if (!r) return std::nullopt;
      DateOptions o;
      // Unlike numeric fields, dates must state fieldnorms: it does not follow indexed when
      // missing.
      if (!req_bool(*r, 0, o.indexed, e) || !req_bool(*r, 1, o.fieldnorms, e) || !opt_bool(*r, 2, o.fast, e) ||
          !req_bool(*r, 3, o.stored, e))
        return std::nullopt;
      if (const JsonValue* p = r->get(4)) {
        auto k = json_read_variant(*p, kPrecisionNames, "DatePrecision", e);
        if (!k) return std::nullopt;
        o.precision = static_cast<DatePrecision>(*k);
      }
      return FieldType::date(o);
    }
    case Tag::Facet: {
      auto r = JsonRecord::open(v, {"stored"}, "struct FacetOptions", e);
      FacetOptions o;
      // The test of r comes first so that a failed open is not dereferenced.
      if (!r || !req_bool(*r, 0, o.stored, e)) return std::nullopt;
      return FieldType::facet(o);
    }
    case Tag::Bytes: {
      auto r = JsonRecord::open(v, {"indexed", "fieldnorms", "fast", "stored"}, "struct BytesOptionsDeser", e);
      if (!r) return std::nullopt;
      BytesOptions o;
      // Here fieldnorms may follow indexed as for numbers, but fast is required.
      if (!req_bool(*r, 0, o.indexed, e) || !norms_bool(*r, 1, o.indexed, o.fieldnorms, e) ||
          !req_bool(*r, 2, o.fast, e) || !req_bool(*r, 3, o.stored, e))
        return std::nullopt;
      return FieldType::bytes(o);
    }
    case Tag::JsonObject: {
      auto r = JsonRecord::open(v, {"stored", "indexing", "fast", "expand_dots_enabled"}, "struct JsonObjectOptions", e);
      if (!r) return std::nullopt;
      JsonObjectOptions o;
      if (!req_bool(*r, 0, o.stored, e) || !read_indexing(r->get(1), o.indexing, e)) return std::nullopt;
      // Required for JSON objects, though optional for text. Only indexing and expand_dots_enabled
      // may be missing here.
      const JsonValue* f = r->require(2, e);
      if (f == nullptr || !read_fast(*f, o.fast, e) || !opt_bool(*r, 3, o.expand_dots_enabled, e)) return std::nullopt;
      return FieldType::json_object(std::move(o));
    }
    case Tag::IpAddr: {
      auto r = JsonRecord::open(v, {"fast", "stored", "indexed", "fieldnorms"}, "struct IpAddrOptions", e);
      if (!r) return std::nullopt;
      IpAddrOptions o;
      // The members are numbered in this type's own order, with fast first and indexed third.
      if (!req_bool(*r, 0, o.fast, e) || !req_bool(*r, 1, o.stored, e) || !req_bool(*r, 2, o.indexed, e) ||
          !req_bool(*r, 3, o.fieldnorms, e))
        return std::nullopt;
      return FieldType::ip_addr(o);
    }
  }
  // Each case above returns, so this is reached only for a tag value outside the enumerators.
  return std::nullopt;
}

std::optional<FieldEntry> read_entry(const JsonValue& v, JsonError& e) {
  if (v.kind() != JsonValue::Kind::Object) {
    json_invalid_type(v, "struct FieldEntry", e);
    return std::nullopt;
  }
  auto r = JsonRecord::open(v, {"name", "type", "options"}, "struct FieldEntry", e);
  if (!r) return std::nullopt;
  std::string name;
  const JsonValue* n = r->require(0, e);
  if (n == nullptr || !json_read_string(*n, name, e)) return std::nullopt;
  const JsonValue* t = r->require(1, e);
  if (t == nullptr) return std::nullopt;
  // The position found in kTypeNames becomes the tag below: "date" is at 5 and selects the date
  // options.
  auto tag = json_read_variant(*t, kTypeNames, "FieldType", e);
  if (!tag) return std::nullopt;
  // "options" may come before "type": the tree holds it until the type is known.
  const JsonValue* o = r->require(2, e);
  if (o == nullptr) return std::nullopt;
  auto type = read_options(static_cast<FieldType::Tag>(*tag), *o, e);
  if (!type) return std::nullopt;
  return FieldEntry(std::move(name), std::move(*type));
}

}  // namespace

// Field numbers are not written: the place in the array carries them. from_json adds entries in
// array order, so each field gets its old number back, and reordering the array would renumber the
// fields.
JsonValue Schema::to_json() const {
  JsonValue arr = JsonValue::array();
  for (const FieldEntry& f : fields()) {
    JsonValue o = JsonValue::object();
    o.set("name", JsonValue::string(f.name()));
    o.set("type", JsonValue::string(std::string(f.field_type().json_name())));
    o.set("options", std::visit(JsonVisitor{}, f.field_type().options()));
    arr.push(std::move(o));
  }
  return arr;
}

// On failure error says why and the partly filled builder is dropped, so no incomplete schema gets
// out. An empty array is valid and gives a schema without fields.
std::optional<Schema> Schema::from_json(const JsonValue& v, JsonError& error) {
  if (v.kind() != JsonValue::Kind::Array) {
    json_invalid_type(v, "struct Schema", error);
    return std::nullopt;
  }
  SchemaBuilder b;
  for (const JsonValue& item : v.items()) {
    auto entry = read_entry(item, error);
    if (!entry) return std::nullopt;
    if (b.contains(entry->name())) {
      // The builder stops on a repeated name; a stored file only gets refused.
      error = JsonError{fmt::format("the schema names the field `{}` twice", entry->name()), item.end()};
      return std::nullopt;
    }
    b.add_field(std::move(*entry));
  }
  // The move is needed because build() accepts only an rvalue builder.
  return std::move(b).build();
}

}  // namespace skarvel
