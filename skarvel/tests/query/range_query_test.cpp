// Range queries over a segment written by the real segment writer: both
// routes, the bounds' clamps and extremes, ordinal bounds of text and bytes,
// the JSON numeric casts, the growing window of the fast-field doc set, the
// errors and explanations, and term queries on a fast-only field.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "skarvel-columnar/reader/columnar_reader.h"
#include "skarvel-columnar/writer/column_writers.h"
#include "skarvel-common/byte_sink.h"
#include "skarvel/src/directory/ram_directory.h"
#include "skarvel/src/document/default_document.h"
#include "skarvel/src/index/index.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/segment_writer.h"
#include "skarvel/src/query/all_scorer.h"
#include "skarvel/src/query/const_scorer.h"
#include "skarvel/src/query/empty_scorer.h"
#include "skarvel/src/query/range_query/range_query.h"
#include "skarvel/src/query/range_query/range_query_fastfield.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/schema/term.h"
#include "skarvel/tests/support/segments_searcher.h"

namespace skarvel {
namespace {

using columnar::ColumnType;
using B = Bound<Term>;

// Moves the value out rather than copying it, so move-only results such as a weight or a scorer
// can pass through. On an error it hands "what: error" to invariant_failed, so `what` should name
// the step that was tried.
template <typename T>
T must(Result<T> r, const char* what) {
  if (!r.ok()) invariant_failed(std::string(what) + ": " + r.error().to_string());
  return std::move(r).value();
}
// Overload for calls that return no value. It takes the result by reference, since there is
// nothing to move out of it.
void must(const Result<void>& r, const char* what) {
  if (!r.ok()) invariant_failed(std::string(what) + ": " + r.error().to_string());
}

// The fields of the fixture, in schema order.
enum : Field {
  // The enumerators double as field ids, so their order must match the order of the add_field
  // calls in fixture_schema(). A field put in the middle of one list but not the other would shift
  // the ids after it, and documents would be written to the wrong fields.
  kN,      // u64, fast only: 10, 20, ... 100
  kI,      // i64, fast: -5 .. 4
  kOpt,    // u64, fast: d on even docs only
  kMulti,  // u64, fast: {d, d + 1}
  kText,   // text, fast only: kFruits[d]
  kBytes,  // bytes, fast: {2d}
  kFlag,   // bool, fast
  kIp,     // address, fast: ::ffff:10.0.0.d
  kJson,   // JSON, fast: {"u": d (u64), "i": d - 2 (i64), "s": kFruits[d]}
  kNi,     // u64, indexed only: 10, 20, ... 100
  kTi,     // text, indexed only (raw): kFruits[d]
  kJsonIndexed,  // JSON, indexed, not fast
  kNone,   // u64, fast, in no document
};
// Both the number of documents written and the max_doc given to the segment's meta when it is
// opened. kFruits has one entry per document, so raising this count needs more names too.
constexpr uint32_t kDocs = 10;
// The names are in ascending byte order, so a document's id is also the ordinal of its key in the
// text column: "cherry" is ordinal 2 and belongs to document 2. The expected documents of the text
// cases and the table of ordinals below rely on this.
const char* const kFruits[kDocs] = {"apple", "banana", "cherry", "date", "elder",
                                    "fig",   "grape",  "kiwi",   "lemon", "mango"};

// The address is laid out with its most significant byte first and differs in the last byte alone,
// so addresses sort as their `last` values do. The bytes not set here must be zero, which the
// braces ensure.
std::array<uint8_t, 16> ip_of(uint8_t last) {
  std::array<uint8_t, 16> a{};
  a[10] = a[11] = 0xFF;
  a[12] = 10;
  a[15] = last;
  return a;
}

// The fields come in pairs that force one route or the other: "n" and "ni" hold the same numbers
// and "t" and "ti" the same texts, but the first of each pair is fast and not indexed, the second
// indexed and not fast. A range on "ni" therefore has to go through the term dictionary.
Schema fixture_schema() {
  SchemaBuilder b;
  const NumericOptions fast{.fast = true};
  b.add_field(FieldEntry("n", FieldType::u64(fast)));
  b.add_field(FieldEntry("i", FieldType::i64(fast)));
  b.add_field(FieldEntry("opt", FieldType::u64(fast)));
  b.add_field(FieldEntry("multi", FieldType::u64(fast)));
  TextOptions text;
  // Indexing is left unset here, which makes "t" a fast field without postings. The term query
  // test at the end depends on that as well.
  text.fast.enabled = true;
  b.add_field(FieldEntry("t", FieldType::str(text)));
  b.add_field(FieldEntry("b", FieldType::bytes(BytesOptions{.fast = true})));
  b.add_field(FieldEntry("flag", FieldType::boolean(fast)));
  b.add_field(FieldEntry("ip", FieldType::ip_addr(IpAddrOptions{.fast = true})));
  JsonObjectOptions json;
  json.fast.enabled = true;
  b.add_field(FieldEntry("j", FieldType::json_object(json)));
  b.add_field(FieldEntry("ni", FieldType::u64(NumericOptions{.indexed = true})));
  TextOptions indexed_text;
  indexed_text.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  b.add_field(FieldEntry("ti", FieldType::str(indexed_text)));
  JsonObjectOptions json_indexed;
  json_indexed.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  b.add_field(FieldEntry("jn", FieldType::json_object(json_indexed)));
  b.add_field(FieldEntry("none", FieldType::u64(fast)));
  return std::move(b).build();
}

SegmentReader write_fixture() {
  const Schema schema = fixture_schema();
  IndexSettings settings;
  settings.docstore_compression = Compressor::None;
  settings.docstore_compress_dedicated_thread = false;
  const Index index = must(EngineIndexBuilder().schema(schema).settings(settings).create(std::make_unique<RamDirectory>()),
                           "create the index");
  const Segment segment = new_segment(index);
  SegmentWriter writer = must(SegmentWriter::for_segment(1 << 20, segment), "open the segment writer");
  for (uint32_t d = 0; d < kDocs; ++d) {
    Document doc;
    must(doc.add_leaf(kN, LeafValue::u64(10 * (d + 1))), "n");
    must(doc.add_leaf(kI, LeafValue::i64(static_cast<int64_t>(d) - 5)), "i");
    // Odd documents get no value, so the column has gaps. A range that covers all its values still
    // can't be answered with every document, and one case checks that.
    if (d % 2 == 0) must(doc.add_leaf(kOpt, LeafValue::u64(d)), "opt");
    // Neighbouring documents share a value: 3 is in documents 2 and 3, and 4 in documents 3 and 4.
    // The range [3, 4] therefore meets document 3 twice, which must still come out once.
    must(doc.add_leaf(kMulti, LeafValue::u64(d)), "multi");
    must(doc.add_leaf(kMulti, LeafValue::u64(d + 1)), "multi");
    must(doc.add_leaf(kText, LeafValue::str(kFruits[d])), "t");
    // Only even bytes are stored, from 0 to 18, so an odd bound such as 3 or 7 falls between two
    // keys. The variable is needed because the span below points at it.
    const uint8_t byte = static_cast<uint8_t>(2 * d);
    must(doc.add_leaf(kBytes, LeafValue::bytes(std::span<const uint8_t>(&byte, 1))), "b");
    must(doc.add_leaf(kFlag, LeafValue::boolean(d % 3 == 0)), "flag");
    must(doc.add_leaf(kIp, LeafValue::ip_addr(ip_of(static_cast<uint8_t>(d)))), "ip");
    // "i" runs from -2 to 7, so the column has negative values and must be signed. "u" runs from 0
    // to 9 and "s" repeats the fruit names, which lets JSON cases be compared with those on plain
    // fields.
    must(doc.add_value(kJson, OwnedValue::object({{"u", OwnedValue::leaf(LeafValue::u64(d))},
                                                  {"i", OwnedValue::leaf(LeafValue::i64(static_cast<int64_t>(d) - 2))},
                                                  {"s", OwnedValue::leaf(LeafValue::str(kFruits[d]))}})),
         "j");
    must(doc.add_leaf(kNi, LeafValue::u64(10 * (d + 1))), "ni");
    must(doc.add_leaf(kTi, LeafValue::str(kFruits[d])), "ti");
    must(doc.add_value(kJsonIndexed, OwnedValue::object({{"u", OwnedValue::leaf(LeafValue::u64(d))}})), "jn");
    must(writer.add_document(AddOperation{d, std::move(doc)}), "add a document");
  }
  // Consumes the writer, and has to come before the segment is opened below, as the reader needs
  // the finished files.
  must(std::move(writer).finalize(), "finalize the segment");
  // The meta was made with the empty segment, before a document was added, so the document count
  // is filled in here. It must equal the number of documents the loop added.
  return must(SegmentReader::open(index_segment(index, segment.meta().with_max_doc(kDocs))), "open the segment");
}

const SegmentReader& fixture() {
  // Built on the first call and shared by the tests after that, since writing a segment is the
  // costly part. The reader is held by pointer and not deleted, so references to it stay valid
  // until the process ends, whatever the order of static destruction.
  static const SegmentReader* const reader = new SegmentReader(write_fixture());
  return *reader;
}

// ---- terms

std::string be(uint64_t v) {
  // The most significant byte comes first, so comparing two terms byte by byte gives the same
  // order as comparing their numbers. The result has eight bytes, zeros included, which is why it
  // is built with an explicit size.
  const auto b = u64_be_bytes(v);
  return std::string(b.data(), b.size());
}
Term u64_term(Field f, uint64_t v) { return Term::from_u64(f, v); }
// The signed value is first mapped to a u64 that keeps its order, so that -2 sorts below 1. Its
// plain two's complement bits would sort negative numbers above the positive ones.
Term i64_term(Field f, int64_t v) { return Term::from_type_and_bytes(TermType::I64, f, be(i64_to_u64(v))); }
Term text_term(Field f, std::string_view s) { return Term::from_text(f, s); }
Term bytes_term(Field f, uint8_t b) { return Term::from_bytes(f, std::string(1, static_cast<char>(b))); }
Term bool_term(Field f, bool v) { return Term::from_type_and_bytes(TermType::Bool, f, be(v ? 1 : 0)); }
Term ip_term(uint8_t last) {
  const auto a = ip_of(last);
  return Term::from_type_and_bytes(TermType::IpAddr, kIp, std::string(a.begin(), a.end()));
}
// A JSON term of the fixture's field: the path, 0, the type code, the value.
Term json_term(std::string_view path, TermType type, std::string_view value) {
  // The type code describes the bound's value, not the column it will meet, and a mismatch between
  // the two is what the cast cases are about. json_u64("u", 5), for instance, gives 11 bytes: one
  // of path, the zero, one of type code and eight of value.
  std::string bytes(path);
  bytes += '\0';
  bytes += static_cast<char>(type);
  bytes.append(value);
  return Term::from_type_and_bytes(TermType::Json, kJson, bytes);
}
Term json_u64(std::string_view path, uint64_t v) { return json_term(path, TermType::U64, be(v)); }
Term json_i64(std::string_view path, int64_t v) { return json_term(path, TermType::I64, be(i64_to_u64(v))); }
Term json_f64(std::string_view path, double v) { return json_term(path, TermType::F64, be(f64_to_u64(v))); }

// ---- running a range

enum class Kind { Empty, All, Boosted, Range, Bits, Any };

// Tells by the scorer's concrete type how a range was answered, which the documents alone can't
// show. Kind::Bits is what remains when no other type fits, so it says that the scorer is none of
// the known ones. A new scorer type needs a branch here, or it would pass as Bits.
Kind kind_of(Scorer& s) {
  if (dynamic_cast<EmptyScorer*>(&s) != nullptr) return Kind::Empty;
  if (dynamic_cast<AllScorer*>(&s) != nullptr) return Kind::All;
  // The form that a whole-segment match takes when the boost isn't 1: the all scorer wrapped to
  // give a constant score. It is a type of its own, so the check above doesn't catch it.
  if (dynamic_cast<ConstScorer<AllScorer>*>(&s) != nullptr) return Kind::Boosted;
  if (dynamic_cast<ConstScorer<RangeDocSet<U64RangeValues>>*>(&s) != nullptr) return Kind::Range;
  if (dynamic_cast<ConstScorer<RangeDocSet<U128RangeValues>>*>(&s) != nullptr) return Kind::Range;
  return Kind::Bits;
}

// With scoring off, the weight needs the schema alone and no searcher or statistics.
std::unique_ptr<Weight> weight_of(const Query& q, const Schema& schema) {
  return must(q.weight(ScoringMode::disabled(schema)), "weight");
}

// The documents and scores of one scorer in the order it gave them: docs[k] was scored scores[k].
struct Walk {
  std::vector<DocId> docs;
  std::vector<Score> scores;
  Kind kind;
};
// A new scorer already stands on its first match, or on TERMINATED if it has none. The loop
// therefore reads doc() before the first advance(); advancing first would lose a match. The score
// is read while the scorer still stands on the document.
Walk run(const Weight& w, Score boost = 1.0f) {
  std::unique_ptr<Scorer> s = must(w.scorer(fixture(), boost), "scorer");
  Walk out{{}, {}, kind_of(*s)};
  for (DocId d = s->doc(); d != TERMINATED; d = s->advance()) {
    out.docs.push_back(d);
    out.scores.push_back(s->score());
  }
  return out;
}

struct RangeCase {
  const char* name;
  B lower;
  B upper;
  // The expected matches, compared in order with the walk, while their number is compared with
  // what count returns.
  std::vector<DocId> docs;
  Kind kind = Kind::Any;
  Score boost = 1.0f;
};

// Serves as the largest bound a u64 term can hold, and in the ordinal and cast tables as the limit
// that no value lies above.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Each case gives the documents and, mostly, the kind of scorer, because several answers are right
// in their documents but come about differently. Two ranges with no match show it: [101, open)
// gives an empty scorer, while [101, 200] gives a range doc set that ends at once.
TEST(RangeQuery, EdgeCasesOfBothRoutes) {
  // The expected ids follow from the fixture's formulas. n is 10 * (d + 1), so (90, 2^64 - 1]
  // leaves document 9 with 100. i is d - 5, so [-2, 1) leaves 3 to 5. The JSON "i" is d - 2, so
  // [2.5, 7.5] means 3 to 7, which is documents 5 to 9. The JSON text bound "e" lies between
  // "date" and "elder" and so ends at document 3.
  const std::vector<RangeCase> cases = {
      // Clamps of the u64 column 10 .. 100.
      {"start below the smallest value is clamped", B::included(u64_term(kN, 0)), B::included(u64_term(kN, 30)), {0, 1, 2}, Kind::Range},
      {"wholly below the smallest value", B::included(u64_term(kN, 0)), B::included(u64_term(kN, 9)), {}, Kind::Empty},
      {"wholly above the largest value", B::included(u64_term(kN, 101)), B::unbounded(), {}, Kind::Empty},
      {"wholly above, with an end: an exhausted doc set", B::included(u64_term(kN, 101)), B::included(u64_term(kN, 200)), {}, Kind::Range},
      {"the end is not clamped to the largest value", B::excluded(u64_term(kN, 90)), B::included(u64_term(kN, kMax)), {9}, Kind::Range},
      {"excluded 2^64 - 1 as a lower bound matches nothing", B::excluded(u64_term(kN, kMax)), B::unbounded(), {}, Kind::Empty},
      {"excluded 0 as an upper bound matches nothing", B::unbounded(), B::excluded(u64_term(kN, 0)), {}, Kind::Empty},
      {"start above end", B::included(u64_term(kN, 50)), B::excluded(u64_term(kN, 50)), {}, Kind::Empty},
      {"a full column wholly in range is every doc", B::included(u64_term(kN, 10)), B::included(u64_term(kN, 100)),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, Kind::All},
      {"a full column wholly in range, boosted", B::unbounded(), B::included(u64_term(kN, 1000)),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, Kind::Boosted, 2.5f},
      {"a NaN boost is no boost of 1", B::unbounded(), B::included(u64_term(kN, 1000)),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, Kind::Boosted, std::nanf("")},
      {"i64 in its sortable form", B::included(i64_term(kI, -2)), B::excluded(i64_term(kI, 1)), {3, 4, 5}, Kind::Range},
      {"an optional column covered whole is no full column", B::unbounded(), B::included(u64_term(kOpt, 8)),
       {0, 2, 4, 6, 8}, Kind::Range},
      {"a multivalued doc with two values in range is yielded once", B::included(u64_term(kMulti, 3)),
       B::included(u64_term(kMulti, 4)), {2, 3, 4}, Kind::Range},
      {"a fast field no doc has", B::included(u64_term(kNone, 0)), B::unbounded(), {}},
      // Text and bytes through their ordinals.
      {"text bounds on keys", B::included(text_term(kText, "banana")), B::excluded(text_term(kText, "date")), {1, 2}, Kind::Range},
      {"text bounds between keys", B::excluded(text_term(kText, "bz")), B::included(text_term(kText, "dz")), {2, 3}, Kind::Range},
      {"a text key that is a prefix of the next", B::included(text_term(kText, "ki")), B::included(text_term(kText, "lemo")), {7}, Kind::Range},
      {"an upper text bound above every key", B::included(text_term(kText, "kiwi")), B::included(text_term(kText, "zzz")), {7, 8, 9}, Kind::Range},
      {"a lower text bound above every key", B::included(text_term(kText, "zzz")), B::unbounded(), {}, Kind::Empty},
      {"bytes bounds between keys", B::included(bytes_term(kBytes, 3)), B::included(bytes_term(kBytes, 7)), {2, 3}, Kind::Range},
      // Addresses.
      {"addresses", B::excluded(ip_term(2)), B::included(ip_term(5)), {3, 4, 5}, Kind::Range},
      {"addresses from the smallest", B::unbounded(), B::excluded(ip_term(2)), {0, 1}, Kind::Range},
      // JSON casts through the real columns.
      {"JSON i64 [-5, 5] on a u64 column", B::included(json_i64("u", -5)), B::included(json_i64("u", 5)), {0, 1, 2, 3, 4, 5}, Kind::Range},
      {"JSON i64 [-5, -1] on a u64 column", B::included(json_i64("u", -5)), B::included(json_i64("u", -1)), {}, Kind::Empty},
      {"JSON f64 [2.5, 7.5] on an i64 column", B::included(json_f64("i", 2.5)), B::included(json_f64("i", 7.5)), {5, 6, 7, 8, 9}, Kind::Range},
      {"JSON f64 [1.0, 2.0) on an i64 column", B::included(json_f64("i", 1.0)), B::excluded(json_f64("i", 2.0)), {3}, Kind::Range},
      {"JSON u64 lower 2^63 on an i64 column", B::included(json_u64("i", uint64_t{1} << 63)), B::unbounded(), {}, Kind::Empty},
      {"JSON text", B::included(json_term("s", TermType::Str, "cherry")), B::included(json_term("s", TermType::Str, "e")), {2, 3}, Kind::Range},
      {"a JSON path no doc has is a missing column: an empty scorer", B::included(json_u64("x", 0)), B::unbounded(), {}, Kind::Empty},
      // The term-dictionary route.
      {"indexed u64 between terms", B::excluded(u64_term(kNi, 20)), B::included(u64_term(kNi, 55)), {2, 3, 4}, Kind::Bits},
      {"indexed text, open above", B::included(text_term(kTi, "kiwi")), B::unbounded(), {7, 8, 9}, Kind::Bits},
      {"indexed text, open below", B::unbounded(), B::excluded(text_term(kTi, "banana")), {0}, Kind::Bits},
  };
  // Built anew and not taken from the reader. It fits the fixture's segment because both come from
  // the same function and so give the fields the same ids.
  const Schema schema = fixture_schema();
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Weight> w = weight_of(RangeQuery(BoundsRange{c.lower, c.upper}), schema);
    const Walk r = run(*w, c.boost);
    EXPECT_EQ(r.docs, c.docs);
    // Kind::Any leaves the choice of scorer open. The case of the field that no document has uses
    // it, so there just the empty result is checked.
    if (c.kind != Kind::Any) {
      EXPECT_EQ(r.kind, c.kind);
    }
    for (Score s : r.scores) {
      // NaN compares unequal to itself, so EXPECT_EQ would fail even on the right score.
      if (std::isnan(c.boost)) {
        EXPECT_TRUE(std::isnan(s));
      } else {
        EXPECT_EQ(s, c.boost);
      }
    }
    // count agrees with the walk.
    EXPECT_EQ(must(w->count(fixture()), "count"), c.docs.size());
  }
}

// ---- the JSON numeric cast table

struct CastCase {
  const char* name;
  // Picks the function under test. The side matters because a value outside the column's range
  // opens one bound and empties the other: -5 on a u64 column is no limit as a lower bound, but as
  // an upper bound nothing can match.
  bool lower;
  Bound<uint64_t> bound;  // in the term's form
  TermType term;
  ColumnType column;
  Bound<uint64_t> expected;  // in the column's stored form
};

Bound<uint64_t> inc(uint64_t v) { return Bound<uint64_t>::included(v); }
Bound<uint64_t> exc(uint64_t v) { return Bound<uint64_t>::excluded(v); }
// What a conversion gives when the bound sets no limit on the column, for instance a lower bound
// below the column type's smallest value.
const Bound<uint64_t> kOpen = Bound<uint64_t>::unbounded();
// si and sf give the column's stored form, ti and tf below the term's form. The table uses the
// latter for inputs and the former for results, so a row shows which side of the conversion a
// number belongs to.
uint64_t si(int64_t v) { return columnar::to_sortable_u64(v); }
uint64_t sf(double v) { return columnar::to_sortable_u64(v); }
uint64_t ti(int64_t v) { return i64_to_u64(v); }
uint64_t tf(double v) { return f64_to_u64(v); }

// A bound that nothing can satisfy has no form of its own. A lower bound becomes excluded 2^64 - 1
// and an upper bound excluded 0, since no u64 lies above the one or below the other. That holds
// for i64 columns too, whose values are compared in their sortable u64 form.
TEST(RangeQuery, JsonNumericBoundsConvertToTheColumnsType) {
  constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
  constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
  // A double holds 2^63 and 2^64 exactly, but not 2^63 - 1 or 2^64 - 1, which would round up to
  // them. These are thus the first doubles past the ranges of i64 and u64, and the place where a
  // careless cast would overflow.
  const double two63 = 9223372036854775808.0;
  const double two64 = 18446744073709551616.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A fractional bound moves to the nearest integer inside the range and becomes included: x > 2.5
  // is x >= 3, x < 7.5 is x <= 7, and x >= -2.5 is x >= -2. An integral bound such as 2.0 keeps
  // its kind. An upper bound of 2^63, even excluded, becomes included 2^63 - 1, the largest i64.
  const std::vector<CastCase> cases = {
      {"i64 on i64 unchanged", true, exc(ti(-3)), TermType::I64, ColumnType::I64, exc(si(-3))},
      {"i64 negative lower on u64 is open", true, inc(ti(-5)), TermType::I64, ColumnType::U64, kOpen},
      {"i64 lower on u64 kept", true, exc(ti(5)), TermType::I64, ColumnType::U64, exc(5)},
      {"i64 negative upper on u64 is nothing", false, inc(ti(-1)), TermType::I64, ColumnType::U64, exc(0)},
      {"i64 excluded 0 upper on u64 is nothing", false, exc(ti(0)), TermType::I64, ColumnType::U64, exc(0)},
      {"i64 included 0 upper on u64 kept", false, inc(ti(0)), TermType::I64, ColumnType::U64, inc(0)},
      {"i64 on f64 converted", false, exc(ti(-7)), TermType::I64, ColumnType::F64, exc(sf(-7.0))},
      {"u64 on u64 unchanged", false, inc(kMax), TermType::U64, ColumnType::U64, inc(kMax)},
      {"u64 2^63 lower on i64 is nothing", true, inc(uint64_t{1} << 63), TermType::U64, ColumnType::I64, exc(kMax)},
      {"u64 2^63 - 1 lower on i64 kept", true, inc(uint64_t{kI64Max}), TermType::U64, ColumnType::I64, inc(si(kI64Max))},
      {"u64 2^63 upper on i64 is open", false, exc(uint64_t{1} << 63), TermType::U64, ColumnType::I64, kOpen},
      {"u64 on f64 converted", true, exc(3), TermType::U64, ColumnType::F64, exc(sf(3.0))},
      {"f64 on f64 unchanged", true, exc(tf(-0.5)), TermType::F64, ColumnType::F64, exc(sf(-0.5))},
      {"f64 fractional lower rounds up, included", true, exc(tf(2.5)), TermType::F64, ColumnType::I64, inc(si(3))},
      {"f64 fractional upper rounds down, included", false, exc(tf(7.5)), TermType::F64, ColumnType::I64, inc(si(7))},
      {"f64 negative fractional lower", true, inc(tf(-2.5)), TermType::F64, ColumnType::I64, inc(si(-2))},
      {"f64 integral keeps its kind", false, exc(tf(2.0)), TermType::F64, ColumnType::I64, exc(si(2))},
      {"f64 -2^63 is i64's smallest", true, exc(tf(-two63)), TermType::F64, ColumnType::I64, exc(si(kI64Min))},
      {"f64 below i64 as lower is open", true, inc(tf(-1e300)), TermType::F64, ColumnType::I64, kOpen},
      {"f64 below i64 as upper is nothing", false, inc(tf(-1e300)), TermType::F64, ColumnType::I64, exc(0)},
      {"f64 2^63 as lower on i64 is nothing", true, inc(tf(two63)), TermType::F64, ColumnType::I64, exc(kMax)},
      {"f64 2^63 as upper on i64 is its largest", false, exc(tf(two63)), TermType::F64, ColumnType::I64, inc(si(kI64Max))},
      {"f64 negative lower on u64 is open", true, inc(tf(-0.5)), TermType::F64, ColumnType::U64, kOpen},
      {"f64 negative upper on u64 is nothing", false, inc(tf(-0.5)), TermType::F64, ColumnType::U64, exc(0)},
      {"f64 -0.0 on u64 is 0", false, inc(tf(-0.0)), TermType::F64, ColumnType::U64, inc(0)},
      {"f64 2^64 as upper on u64 is its largest", false, inc(tf(two64)), TermType::F64, ColumnType::U64, inc(kMax)},
      {"f64 infinity as lower on u64 is nothing", true, inc(tf(INFINITY)), TermType::F64, ColumnType::U64, exc(kMax)},
      {"f64 NaN lower on u64 converts as 0", true, exc(tf(nan)), TermType::F64, ColumnType::U64, exc(0)},
      {"f64 NaN upper on i64 converts as 0", false, inc(tf(nan)), TermType::F64, ColumnType::I64, inc(si(0))},
      {"an open bound stays open", true, kOpen, TermType::F64, ColumnType::U64, kOpen},
  };
  for (const CastCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bound<uint64_t> got = c.lower ? json_lower_bound_to_column(c.bound, c.term, c.column)
                                        : json_upper_bound_to_column(c.bound, c.term, c.column);
    EXPECT_EQ(got, c.expected);
  }
}

// The bound itself is a valid one, so the column type alone causes the stop. The suite's name ends
// in DeathTest, which makes gtest run it before the ordinary suites.
TEST(RangeQueryDeathTest, AJsonRangeOnANonNumericColumnTypeStops) {
  EXPECT_DEATH(json_lower_bound_to_column(inc(0), TermType::U64, ColumnType::Str),
               "internal error: couldn't cast to numerical_type: Str");
}

// ---- the growing window

// A u64 column of `num_docs` docs, value 1 on `ones` and 0 elsewhere.
columnar::Column<uint64_t> ones_column(uint32_t num_docs, const std::vector<uint32_t>& ones) {
  columnar::ColumnarWriter w;
  // With the type fixed to u64, the stored values are 0 and 1 themselves. The doc sets below ask
  // for the raw range [1, 1], which would not find a 1 kept in the sortable form of a signed
  // column.
  must(w.force_numerical_type("c", columnar::NumericalType::U64), "force");
  // Index of the next entry of `ones` still to be met. It moves on just when that document is
  // reached, so `ones` must be ascending and free of duplicates: with {5, 3} the scan would wait
  // for 3 after document 5 and mark nothing more.
  size_t next = 0;
  for (uint32_t d = 0; d < num_docs; ++d) {
    const bool one = next < ones.size() && ones[next] == d;
    next += one ? 1 : 0;
    must(w.record_numerical(d, "c", columnar::NumericalValue::u64(one ? 1 : 0)), "record");
  }
  VecSink sink;
  must(w.serialize(num_docs, sink), "serialize");
  const columnar::ColumnarReader reader = must(columnar::ColumnarReader::open(FileSlice(OwnedBytes(sink.bytes))), "open");
  // Columns are looked up by name and may come in several types. Here one type was forced, so the
  // first handle is the column, and at() throws if there is none.
  const auto handles = must(reader.read_columns("c"), "columns");
  return *must(handles.at(0).open_u64_lenient(), "open the column");
}

TEST(RangeDocSet, TheWindowDoublesAfterEachWindowAndShrinksAfterFarSeeks) {
  // Documents 1000 to 1002 lie close enough to be loaded by the same window, so that the seek to
  // 1001 can be answered from what is already loaded, without another fetch.
  const columnar::Column<uint64_t> column = ones_column(4000, {0, 1000, 1001, 1002, 2500, 3990});
  // The first two arguments are the smallest and the largest value wanted, both included. The
  // column is declared before the set and so outlives it.
  RangeDocSet<U64RangeValues> set(1, 1, column.index(), U64RangeValues{column.values().raw()});
  // The constructor has already fetched and stands on the first match, with no call to advance().
  EXPECT_EQ(set.doc(), 0u);
  // The first window found doc 0, and the next one doubles all the same.
  EXPECT_EQ(set.window_size(), 256u);
  struct Step {
    // The window is the size after the seek, so it is what the next fetch would use and not what
    // found the document.
    const char* name;
    DocId target;
    DocId doc;
    uint32_t window;
  };
  // The distance that decides is measured from the last target, not from the current document. The
  // seek to 338 comes 200 ids after the target 138 and resets the window, though the set stands on
  // 1000 throughout. The limit lies between 1256 - 1129 = 127, which keeps the window, and 1384 -
  // 1256 = 128, which resets it.
  const std::vector<Step> steps = {
      // From 128: windows of 128 and 256 find nothing, the one of 512 finds 1000.
      {"a first seek starts at 128, then doubles", 1, 1000, 1024},
      {"127 ids past the last target keeps the window", 128, 1000, 1024},
      {"10 ids past keeps the grown window", 138, 1000, 1024},
      {"200 ids past starts again at 128", 338, 1000, 128},
      {"a seek within the loaded docs", 1001, 1001, 128},
      // From 1129: 128, 256 and 512 find nothing, 1024 finds 2500.
      {"a seek past the loaded docs grows again", 1129, 2500, 2048},
      {"exactly 127 ids past keeps it", 1256, 2500, 2048},
      {"exactly 128 ids past starts again at 128", 1384, 2500, 128},
      // From 2501 the windows reach the end, which stops the doubling.
      {"the last match", 2501, 3990, 1024},
      {"past the last match", 3991, TERMINATED, 128},
  };
  // One set goes through the steps, so each depends on the target, loaded documents and window the
  // previous one left. A step added or moved changes what those after it expect.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(set.seek(s.target), s.doc);
    EXPECT_EQ(set.doc(), s.doc);
    EXPECT_EQ(set.window_size(), s.window);
  }
  // Once at the end the set stays there, even for a seek to 3999, the last id of the column.
  EXPECT_EQ(set.advance(), TERMINATED);
  EXPECT_EQ(set.seek(3999), TERMINATED);
}

TEST(RangeDocSet, TheWindowIsCappedAt100000Ids) {
  // 128 + 256 + ... + 65536 = 131008 ids of empty windows before the cap.
  const columnar::Column<uint64_t> column = ones_column(300000, {299999});
  // The single match is the last document, so the windows before it come up empty and keep
  // growing. Doubling 65536 would give 131072, which is over the cap, and the window becomes
  // 100000 instead.
  RangeDocSet<U64RangeValues> set(1, 1, column.index(), U64RangeValues{column.values().raw()});
  EXPECT_EQ(set.doc(), 299999u);
  EXPECT_EQ(set.window_size(), 100000u);
  // Both estimates come from the size of the column and not from its matches: with one match in
  // 300000 documents, the hint is a tenth of them and the cost four fifths.
  EXPECT_EQ(set.size_hint(), 30000u);
  EXPECT_EQ(set.cost(), 240000u);
}

// The flag in the answer says whether the target itself matches, and the id beside it is where the
// next match is. With matches at 5 and 200, target 3 gives 5 without a match, 5 gives a match, and
// 6 gives 200 without one.
TEST(RangeDocSet, SeekDangerAnswersWithoutMovingBack) {
  const columnar::Column<uint64_t> column = ones_column(300, {5, 200});
  RangeDocSet<U64RangeValues> set(1, 1, column.index(), U64RangeValues{column.values().raw()});
  EXPECT_EQ(set.seek_danger(3), (SeekDangerResult{false, 5}));
  EXPECT_EQ(set.seek_danger(5), (SeekDangerResult{true, 5}));
  EXPECT_EQ(set.seek_danger(6), (SeekDangerResult{false, 200}));
  // A target of TERMINATED is answered without moving the set, as the next line shows: it still
  // stands on 200. The seek to 201 after it does run off the end.
  EXPECT_EQ(set.seek_danger(TERMINATED), (SeekDangerResult{false, TERMINATED}));
  EXPECT_EQ(set.doc(), 200u);
  EXPECT_EQ(set.seek_danger(201), (SeekDangerResult{false, TERMINATED}));
}

// ---- errors and explanations

TEST(RangeQuery, RefusesValuesOfTheWrongKindWithTheirTexts) {
  const Schema schema = fixture_schema();
  struct ErrorCase {
    const char* name;
    B lower;
    B upper;
    std::string message;
  };
  const Term flag = bool_term(kFlag, true);
  // The address has 3 bytes in place of 16. The JSON boolean asks about "u", a path that does
  // exist but holds numbers, so the type code in the term is what gets refused.
  const std::vector<ErrorCase> cases = {
      {"a boolean fast field", B::included(flag), B::unbounded(),
       fmt::format("Expected term with u64, i64, f64 or date, but got {}", flag.debug())},
      {"an address of the wrong length", B::included(Term::from_type_and_bytes(TermType::IpAddr, kIp, "abc")),
       B::unbounded(), "Expected ip address"},
      {"a JSON boolean", B::included(json_term("u", TermType::Bool, be(1))), B::unbounded(),
       "unsupported value bytes type in json term value_bytes Json"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Building the weight succeeds in these cases, and weight_of would stop the test otherwise.
    // The error appears when the scorer is made for a segment.
    const std::unique_ptr<Weight> w = weight_of(RangeQuery(BoundsRange{c.lower, c.upper}), schema);
    const Result<std::unique_ptr<Scorer>> s = w->scorer(fixture(), 1.0f);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), SkarvelError::Kind::InvalidArgument);
    EXPECT_EQ(s.error().message(), c.message);
  }
  // This query is refused earlier, by weight() itself, since the schema is enough to tell that the
  // field isn't fast. The string needs its length of 3 because the literal has a zero in the
  // middle: the path "u", the zero, and "u" in the place of the type code.
  const RangeQuery json_not_fast(BoundsRange{B::included(Term::from_type_and_bytes(TermType::Json, kJsonIndexed,
                                                                                    std::string("u\0u", 3) + be(1))),
                                             B::unbounded()});
  const Result<std::unique_ptr<Weight>> w = json_not_fast.weight(ScoringMode::disabled(schema));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(w.error().message(), "RangeQuery on JSON is only supported for fast fields currently");
}

// The query is built outside the death check, so it is weight() that must stop. With both bounds
// open there is no term to take the field from.
TEST(RangeQueryDeathTest, BothBoundsOpenStops) {
  const Schema schema = fixture_schema();
  const RangeQuery q(BoundsRange{B::unbounded(), B::unbounded()});
  EXPECT_DEATH((void)q.weight(ScoringMode::disabled(schema)), "At least one bound must be set");
}

// Both weights match documents 1 and 2, which hold 20 and 30, and differ in the description alone:
// "Const" for the fast field and "RangeQuery" for the term dictionary. Document 5 holds 60, and
// both refuse it with the same error.
TEST(RangeQuery, ExplainsMatchesByRoute) {
  const Schema schema = fixture_schema();
  const std::unique_ptr<Weight> fast =
      weight_of(RangeQuery(BoundsRange{B::included(u64_term(kN, 20)), B::included(u64_term(kN, 30))}), schema);
  const std::unique_ptr<Weight> terms =
      weight_of(RangeQuery(BoundsRange{B::included(u64_term(kNi, 20)), B::included(u64_term(kNi, 30))}), schema);
  const Explanation f = must(fast->explain(fixture(), 2), "explain");
  EXPECT_EQ(f.description(), "Const");
  EXPECT_EQ(f.value(), 1.0f);
  const Explanation t = must(terms->explain(fixture(), 1), "explain");
  EXPECT_EQ(t.description(), "RangeQuery");
  EXPECT_EQ(t.value(), 1.0f);
  for (const Weight* w : {fast.get(), terms.get()}) {
    const Result<Explanation> miss = w->explain(fixture(), 5);
    ASSERT_FALSE(miss.ok());
    EXPECT_EQ(miss.error().kind(), SkarvelError::Kind::InvalidArgument);
    EXPECT_EQ(miss.error().message(), "Document #(5) does not match");
  }
}

TEST(RangeQuery, ShowsItsBoundsInItsDebugForm) {
  const RangeQuery q(BoundsRange{B::included(u64_term(kN, 5)), B::unbounded()});
  // Doubled braces are fmt's escape for a single one, so the text expected has single braces.
  EXPECT_EQ(q.debug(), fmt::format("RangeQuery {{ bounds: BoundsRange {{ lower_bound: Included({}), upper_bound: Unbounded }} }}",
                                   u64_term(kN, 5).debug()));
  EXPECT_EQ(q.field(), kN);
  // The field is taken from whichever bound is set, here the upper one.
  EXPECT_EQ(RangeQuery(BoundsRange{B::unbounded(), B::excluded(u64_term(kOpt, 1))}).field(), kOpt);
}

// ---- ordinal bounds

TEST(BoundsToOrdinals, MapsKeysBetweenKeysToTheNextOne) {
  const auto column = must(fixture().fast_fields().typed_column_4("t"), "the text column");
  ASSERT_TRUE(column.has_value());
  // The dictionary belongs to the column, which must stay alive while the cases use it.
  const sstable::Dictionary& dict = column->dictionary();
  using SB = Bound<std::string>;
  struct OrdCase {
    const char* name;
    SB lower;
    SB upper;
    // A bound between two keys moves to the next key. "bz" lies between banana 1 and cherry 2, and
    // since cherry is above it, the lower bound becomes included 2. "dz" lies between date 3 and
    // elder 4, so the upper one becomes excluded 4. Past the last key both use 2^64 - 1: as a
    // lower bound it leaves nothing, as an upper bound it keeps the ordinals 0 to 9.
    Bound<uint64_t> low;
    Bound<uint64_t> high;
  };
  // Keys: apple 0, banana 1, cherry 2, date 3, elder 4, fig 5, grape 6, kiwi 7, lemon 8, mango 9.
  const std::vector<OrdCase> cases = {
      {"exact keys keep their kinds", SB::excluded("banana"), SB::included("date"), exc(1), inc(3)},
      {"between keys: the next key, included below, excluded above", SB::excluded("bz"), SB::included("dz"), inc(2), exc(4)},
      {"an excluded upper key", SB::included("a"), SB::excluded("cherry"), inc(0), exc(2)},
      {"above every key", SB::included("zz"), SB::included("zz"), inc(kMax), exc(kMax)},
      {"open bounds stay open", SB::unbounded(), SB::unbounded(), kOpen, kOpen},
  };
  for (const OrdCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = must(bounds_to_ordinals(dict, c.lower, c.upper), "bounds_to_ordinals");
    EXPECT_EQ(got.first, c.low);
    EXPECT_EQ(got.second, c.high);
  }
}

// ---- term queries on a fast-only field

TEST(TermQueryOnAFastOnlyField, MatchesItsValueWithScoringOffAndIsRefusedWithScoringOn) {
  const Schema schema = fixture_schema();
  // "n" has no postings, so with scoring off the match must come from the fast column. 30 is 10 *
  // (2 + 1), the value of document 2.
  const TermQuery q(u64_term(kN, 30), RecordOption::Basic);
  const std::unique_ptr<Weight> w = must(q.weight(ScoringMode::disabled(schema)), "weight");
  EXPECT_EQ(run(*w).docs, std::vector<DocId>{2});
  const TermQuery text(text_term(kText, "fig"), RecordOption::Basic);
  EXPECT_EQ(run(*must(text.weight(ScoringMode::disabled(schema)), "weight")).docs, std::vector<DocId>{5});

  const test::SegmentsSearcher searcher(schema, {&fixture()});
  // Scoring asks for an indexed field, so the same query that just matched is now refused while
  // its weight is built.
  const Result<std::unique_ptr<Weight>> scored = q.weight(ScoringMode::enabled(searcher));
  ASSERT_FALSE(scored.ok());
  EXPECT_EQ(scored.error().kind(), SkarvelError::Kind::SchemaError);
  EXPECT_EQ(scored.error().message(), "Field \"n\" is not indexed.");
  // count succeeds on the same searcher, as it needs no scores and so doesn't meet the error
  // above.
  EXPECT_EQ(must(q.count(searcher), "count"), 1u);
}

}  // namespace
}  // namespace skarvel
