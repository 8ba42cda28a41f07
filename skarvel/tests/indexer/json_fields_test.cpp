// JSON object fields: the terms a value's leaves become (paths, type codes,
// saturated integral floats, what is left out), positions per path, the
// columns of a fast JSON field, the documents the writer refuses before
// queueing, and a round trip through the index writer and a searcher.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "skarvel/src/document/index_document.h"
#include "skarvel/src/fastfield/fast_field_readers.h"
#include "skarvel/src/index/segment_reader.h"
#include "skarvel/src/indexer/index_writer.h"
#include "skarvel/src/query/term_query.h"
#include "skarvel/src/reader/index_reader.h"
#include "skarvel/src/schema/term.h"
#include "skarvel/tests/indexer/segment_files.h"
#include "support/scratch_dir.h"

namespace skarvel {
namespace {

using test::be64;
using test::IndexFolder;
using test::must;
using test::schema_of;
using test::Posting;
using test::SegmentFiles;

using namespace std::string_literals;

// 2^63 and 2^64 have exact doubles, but the integer maxima 2^63 - 1 and 2^64 - 1 do not, so these
// are the first doubles past the i64 and u64 ranges, where saturation shows.
constexpr double kTwoPow63 = 9223372036854775808.0;
constexpr double kTwoPow64 = 18446744073709551616.0;

OwnedValue leaf(const LeafValue& v) { return OwnedValue::leaf(v); }
// The members are a list of pairs rather than a map, so a test chooses the order in which keys are
// handed over.
OwnedValue obj(std::vector<std::pair<std::string, OwnedValue>> members) { return OwnedValue::object(std::move(members)); }
OwnedValue arr(std::vector<OwnedValue> items) { return OwnedValue::array(std::move(items)); }

// Text leaves go through the "default" tokenizer, which is why the tests expect lower-case terms
// such as "hello" for "Hello world".
FieldEntry json_field(std::string name, RecordOption record = RecordOption::WithFreqsAndPositions,
                      bool expand_dots = false, bool fast = false) {
  JsonObjectOptions o;
  o.indexing = TextFieldIndexing{record, false, "default"};
  o.expand_dots_enabled = expand_dots;
  o.fast.enabled = fast;
  return FieldEntry(std::move(name), FieldType::json_object(o));
}

// A field is given by its place in the schema, counted from 0, so the pairs must follow the order
// of the entries passed to schema_of.
Document doc_of(std::vector<std::pair<Field, OwnedValue>> values) {
  Document d;
  for (const auto& [field, value] : values) must(d.add_value(field, value), "add_value");
  return d;
}

// A dictionary key of a JSON term: the path, 0, the type code, the value.
std::string key(std::string path, char code, std::string value = "") { return path + '\0' + code + value; }
// These three build the expected key bytes by hand, so the tests compare whole dictionary keys.
// The type code is part of the key: 5 and 5.5 at one path differ in the code as well as in the
// value.
std::string i_key(std::string path, int64_t v) { return key(std::move(path), 'i', be64(i64_to_u64(v))); }
std::string u_key(std::string path, uint64_t v) { return key(std::move(path), 'u', be64(v)); }
std::string f_key(std::string path, double v) { return key(std::move(path), 'f', be64(f64_to_u64(v))); }

// Makes keys readable in failure messages, as they hold 0x00 and 0x01 bytes. The key of text "x"
// at path "b" prints as [b\x00sx].
std::string shown(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& t : terms) {
    out += '[';
    // The loop variable must be unsigned: where char is signed, a byte such as 0x80 would be
    // negative and print as a negative number.
    for (unsigned char c : t) out += (c >= 0x20 && c < 0x7F) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
    out += "] ";
  }
  return out;
}

// ---- the terms of a value

TEST(JsonTerms, EachLeafBecomesATermOfItsPathAndTypeCode) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The expected terms are a set because these cases ask which terms exist, not in what order; the
  // next test covers the order.
  struct Case {
    std::string what;
    OwnedValue value;
    bool expand_dots;
    std::set<std::string> terms;
  };
  // The float cases follow one sequence: an integral float becomes an i if it fits, then a u, and
  // otherwise stays an f. 2^63 is one past the largest i64 yet still counts as an i, cut to 2^63 -
  // 1, and 2^64 is likewise cut to the largest u64. 1.5 * 2^63 equals 3 * 2^62, hence the shifted
  // 3 as its expected value. -2^64 and 2^65 lie beyond both ranges and keep their float form.
  const std::vector<Case> cases = {
      {"a nested key joins the path with 0x01", obj({{"a", obj({{"b", leaf(LeafValue::u64(1))}})}}), false,
       {i_key("a\x01" "b", 1)}},
      {"with expand dots a dotted key is the same path", obj({{"a.b", leaf(LeafValue::u64(1))}}), true,
       {i_key("a\x01" "b", 1)}},
      {"without it the dot stays", obj({{"a.b", leaf(LeafValue::u64(1))}}), false, {i_key("a.b", 1)}},
      {"u64 5, i64 5 and f64 5.0 are one term; 5.5 is an f",
       obj({{"k", arr({leaf(LeafValue::u64(5)), leaf(LeafValue::i64(5)), leaf(LeafValue::f64(5.0)),
                       leaf(LeafValue::f64(5.5))})}}),
       false, {i_key("k", 5), f_key("k", 5.5)}},
      {"2^63 saturates to the largest i64", obj({{"k", leaf(LeafValue::f64(kTwoPow63))}}), false,
       {i_key("k", std::numeric_limits<int64_t>::max())}},
      {"-2^63 is the smallest i64", obj({{"k", leaf(LeafValue::f64(-kTwoPow63))}}), false,
       {i_key("k", std::numeric_limits<int64_t>::min())}},
      {"2^64 saturates to the largest u64", obj({{"k", leaf(LeafValue::f64(kTwoPow64))}}), false,
       {u_key("k", std::numeric_limits<uint64_t>::max())}},
      {"between 2^63 and 2^64 a float is a u", obj({{"k", leaf(LeafValue::f64(kTwoPow63 * 1.5))}}), false,
       {u_key("k", uint64_t{3} << 62)}},
      {"-2^64 and 2^65 stay floats",
       obj({{"k", arr({leaf(LeafValue::f64(-kTwoPow64)), leaf(LeafValue::f64(2 * kTwoPow64))})}}), false,
       {f_key("k", -kTwoPow64), f_key("k", 2 * kTwoPow64)}},
      {"u64 from 2^63 is a u, below an i",
       obj({{"k", arr({leaf(LeafValue::u64(uint64_t{1} << 63)), leaf(LeafValue::u64((uint64_t{1} << 63) - 1))})}}),
       false, {u_key("k", uint64_t{1} << 63), i_key("k", std::numeric_limits<int64_t>::max())}},
      {"-0.0 is the integer 0", obj({{"k", leaf(LeafValue::f64(-0.0))}}), false, {i_key("k", 0)}},
      {"NaN and infinities leave no term",
       obj({{"k", arr({leaf(LeafValue::f64(nan)), leaf(LeafValue::f64(inf)), leaf(LeafValue::f64(-inf))})}}), false,
       {}},
      {"a key holding NUL is skipped with its subtree",
       obj({{"a\0b"s, obj({{"c", leaf(LeafValue::u64(1))}})}, {"d", leaf(LeafValue::u64(2))}}), false,
       {i_key("d", 2)}},
      {"a date is cut to whole seconds", obj({{"t", leaf(LeafValue::date(1'500'000'000))}}), false,
       {key("t", 'd', be64(i64_to_u64(1'000'000'000)))}},
      {"a negative date is cut toward zero", obj({{"t", leaf(LeafValue::date(-1'500'000'000))}}), false,
       {key("t", 'd', be64(i64_to_u64(-1'000'000'000)))}},
      {"bools are o 0 and o 1", obj({{"b", arr({leaf(LeafValue::boolean(true)), leaf(LeafValue::boolean(false))})}}),
       false, {key("b", 'o', be64(1)), key("b", 'o', be64(0))}},
      {"null leaves nothing", obj({{"n", leaf(LeafValue::null())}}), false, {}},
      {"text is tokenized under its path", obj({{"k", leaf(LeafValue::str("Hello world"))}}), false,
       {key("k", 's', "hello"), key("k", 's', "world")}},
      {"a leaf given as the value has the empty path", leaf(LeafValue::u64(7)), false, {i_key("", 7)}},
      {"array elements add nothing to the path",
       arr({leaf(LeafValue::u64(1)), obj({{"x", arr({arr({leaf(LeafValue::u64(2))})})}})}), false,
       {i_key("", 1), i_key("x", 2)}},
      {"siblings after a nested object get their own path",
       obj({{"a", obj({{"b", obj({{"c", leaf(LeafValue::u64(1))}})}})}, {"d", leaf(LeafValue::u64(2))}}), false,
       {i_key("a\x01" "b\x01" "c", 1), i_key("d", 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new index with a single field for each case, so that a term found in it can come from
    // nowhere but that case's value.
    IndexFolder folder(schema_of({json_field("j", RecordOption::WithFreqsAndPositions, c.expand_dots)}));
    std::vector<Document> docs;
    docs.push_back(doc_of({{0, c.value}}));
    const Segment seg = folder.write(std::move(docs));
    const std::vector<std::string> terms = SegmentFiles(seg, 1).terms(0);
    EXPECT_EQ(std::set<std::string>(terms.begin(), terms.end()), c.terms) << shown(terms);
    // Leaves that become the same term must share one posting of the one document. In the case
    // with u64 5, i64 5 and f64 5.0, three leaves meet in the term for 5.
    for (const std::string& t : terms) EXPECT_EQ(SegmentFiles(seg, 1).postings(0, t).size(), 1u) << shown({t});
  }
}

TEST(JsonTerms, PathsAreWrittenInByteOrderWhateverOrderTheyCameIn) {
  IndexFolder folder(schema_of({json_field("j")}));
  std::vector<Document> docs;
  // The paths arrive as z, b, a, b over the two documents, so writing them in order of arrival
  // would start the dictionary with z. Path b gets text first and a number second, which also puts
  // its type codes out of order.
  docs.push_back(doc_of({{0, obj({{"z", leaf(LeafValue::u64(1))}, {"b", leaf(LeafValue::str("x"))}})}}));
  docs.push_back(doc_of({{0, obj({{"a", leaf(LeafValue::u64(3))}, {"b", leaf(LeafValue::u64(2))}})}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 2);
  // Within a path the type codes order the terms: 'i' before 's'.
  EXPECT_EQ(files.terms(0), (std::vector<std::string>{i_key("a", 3), i_key("b", 2), key("b", 's', "x"), i_key("z", 1)}));
  // Sorting the paths must not mix up their postings: a still belongs to document 1 and z to
  // document 0. The position lists are empty although the field records positions, because these
  // terms are numbers.
  EXPECT_EQ(files.postings(0, i_key("a", 3)), (std::vector<Posting>{{1, 1, {}}}));
  EXPECT_EQ(files.postings(0, i_key("z", 1)), (std::vector<Posting>{{0, 1, {}}}));
}

TEST(JsonTerms, TextAtOnePathContinuesItsPositionsWithinAFieldOfADocumentOnly) {
  IndexFolder folder(schema_of({json_field("j"), json_field("k")}));
  std::vector<Document> docs;
  // "a b" then "c" at one path: positions 0, 1 and 3; the other path and
  // the other field start again at 0.
  docs.push_back(doc_of({{0, obj({{"p", arr({leaf(LeafValue::str("a b")), leaf(LeafValue::str("c"))})},
                                  {"q", leaf(LeafValue::str("c"))}})},
                         {1, obj({{"p", leaf(LeafValue::str("c"))}})}}));
  docs.push_back(doc_of({{0, obj({{"p", leaf(LeafValue::str("c"))}})}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 2);
  EXPECT_EQ(files.postings(0, key("p", 's', "a")), (std::vector<Posting>{{0, 1, {0}}}));
  EXPECT_EQ(files.postings(0, key("p", 's', "b")), (std::vector<Posting>{{0, 1, {1}}}));
  // "a b" takes positions 0 and 1, position 2 is left empty, and "c" lands on 3. Through that gap
  // "b" and "c" are not adjacent, so a phrase cannot match across two strings of the array.
  EXPECT_EQ(files.postings(0, key("p", 's', "c")), (std::vector<Posting>{{0, 1, {3}}, {1, 1, {0}}}));
  EXPECT_EQ(files.postings(0, key("q", 's', "c")), (std::vector<Posting>{{0, 1, {0}}}));
  // Same document, same path name, other field: the running position belongs to the field and path
  // together, not to the path text alone.
  EXPECT_EQ(files.postings(1, key("p", 's', "c")), (std::vector<Posting>{{0, 1, {0}}}));
}

TEST(JsonTerms, NumbersKeepDocumentIdsOnlyAndCountWithTheTokensInTheTotal) {
  IndexFolder folder(schema_of({json_field("j")}));
  std::vector<Document> docs;
  docs.push_back(doc_of({{0, obj({{"t", leaf(LeafValue::str("one two three four"))},
                                  {"n", arr({leaf(LeafValue::u64(1)), leaf(LeafValue::u64(1))})}})}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 1);
  // Four tokens from the text plus two numeric leaves make 6. The two equal numbers both count
  // here although they share one term.
  EXPECT_EQ(files.leading_token_total(0), 6u);
  // The number occurs twice in the document, yet the posting has frequency 1 and no positions,
  // even in a field that records both for text.
  EXPECT_EQ(files.postings(0, i_key("n", 1)), (std::vector<Posting>{{0, 1, {}}}));
  EXPECT_EQ(files.postings(0, key("t", 's', "three")), (std::vector<Posting>{{0, 1, {2}}}));
  EXPECT_FALSE(files.has_fieldnorms(0));
}

TEST(JsonTerms, A25LevelObjectHasItsDeepLeafIndexedButNotInTheFastFields) {
  const Schema schema = schema_of({json_field("j", RecordOption::Basic, false, /*fast=*/true)});
  IndexFolder folder(schema);
  OwnedValue v = leaf(LeafValue::u64(9));
  std::string path = "k";
  // 24 wraps here and one more in the document below put the leaf under 25 keys. The expected path
  // starts with one k and gains 24, so the two must change together.
  for (int i = 0; i < 24; ++i) {
    v = obj({{"k", std::move(v)}});
    path += "\x01k";
  }
  std::vector<Document> docs;
  // "top" is a shallow leaf beside the deep one. It shows that the depth limit of the fast field
  // drops the deep leaf alone and not the whole object.
  docs.push_back(doc_of({{0, obj({{"k", std::move(v)}, {"top", leaf(LeafValue::u64(1))}})}}));
  const Segment seg = folder.write(std::move(docs));
  EXPECT_EQ(SegmentFiles(seg, 1).terms(0), (std::vector<std::string>{i_key(path, 9), i_key("top", 1)}));
  const SegmentReader reader = must(SegmentReader::open(seg), "open segment");
  std::vector<std::string> columns;
  for (const auto& [name, type] : must(reader.fast_fields().columnar().list_columns(), "columns")) columns.push_back(name);
  // The deep leaf is left out without an error: the document was written and its term is in the
  // dictionary above, but it has no column.
  EXPECT_EQ(columns, std::vector<std::string>{"j\x01top"});
}

// ---- fast JSON fields

template <typename T>
std::vector<std::vector<T>> column_values(const SegmentReader& reader, std::string_view name, columnar::ColumnType type) {
  // The column file's own names, not resolved as a user's path.
  std::optional<columnar::DynamicColumnHandle> handle;
  // The lookup by name gives a list of columns, so the type decides which handle is taken.
  for (columnar::DynamicColumnHandle& h : must(reader.fast_fields().columnar().read_columns(name), "read columns"))
    if (h.column_type == type) handle = std::move(h);
  // A non-fatal check, because the fatal gtest macros need a function that returns void. On a
  // missing column the caller gets an empty list and must test the size before indexing into it.
  EXPECT_TRUE(handle.has_value()) << shown({std::string(name)});
  if (!handle) return {};
  const columnar::DynamicColumn column = must(columnar::DynamicColumn::open(*handle), "open column");
  // T has to be the C++ type that belongs to the column type asked for, such as int64_t with I64;
  // std::get fails on any other pairing.
  const auto& typed = std::get<columnar::Column<T>>(column.column());
  std::vector<std::vector<T>> out;
  // The outer index is the document id, so the result has max_doc entries.
  for (uint32_t d = 0; d < reader.max_doc(); ++d) out.push_back(typed.values_for_doc(d));
  return out;
}

TEST(JsonFastFields, LeavesGoToColumnsNamedByFieldAndPathNaNIncluded) {
  const Schema schema = schema_of({json_field("j", RecordOption::Basic, /*expand_dots=*/true, /*fast=*/true)});
  IndexFolder folder(schema);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Document> docs;
  docs.push_back(doc_of({{0, obj({{"a.b", leaf(LeafValue::u64(1))},
                                  {"f", leaf(LeafValue::f64(nan))},
                                  {"n\0ul"s, leaf(LeafValue::i64(-4))},
                                  {"t", leaf(LeafValue::date(1'500'000'001))}})}}));
  const Segment seg = folder.write(std::move(docs));
  // The NUL key and NaN are not indexed.
  EXPECT_EQ(SegmentFiles(seg, 1).terms(0),
            (std::vector<std::string>{i_key("a\x01" "b", 1), key("t", 'd', be64(i64_to_u64(1'000'000'000)))}));
  const SegmentReader reader = must(SegmentReader::open(seg), "open segment");
  using columnar::ColumnType;
  // A numerical column takes the first of i64, u64, f64 its values fit.
  EXPECT_EQ(column_values<int64_t>(reader, "j\x01" "a\x01" "b", ColumnType::I64), (std::vector<std::vector<int64_t>>{{1}}));
  // The NUL key is recorded, but the columnar file ends a column name at
  // its first 0x00 and writes no column whose name holds one.
  std::vector<std::string> names;
  for (const auto& [name, handle] : must(reader.fast_fields().columnar().list_columns(), "columns")) names.push_back(name);
  // The literals are split after \x01 where the next letter is a hex digit: "\x01b" would be read
  // as the single byte 0x1b. "j\x01t" needs no split, since t is not a hex digit.
  EXPECT_EQ(names, (std::vector<std::string>{"j\x01" "a\x01" "b", "j\x01" "f", "j\x01t"}));
  const auto f = column_values<double>(reader, "j\x01" "f", ColumnType::F64);
  ASSERT_EQ(f.size(), 1u);
  ASSERT_EQ(f[0].size(), 1u);
  // NaN is unequal to itself, so comparing whole vectors would fail even with the right value. The
  // sizes are therefore asserted first and the value is tested with isnan.
  EXPECT_TRUE(std::isnan(f[0][0]));
  // Inside an object a date keeps its nanoseconds.
  const auto t = column_values<columnar::DateTime>(reader, "j\x01t", ColumnType::DateTime);
  ASSERT_EQ(t.size(), 1u);
  ASSERT_EQ(t[0].size(), 1u);
  // The term of this same leaf, checked above, holds 1'000'000'000: the dictionary keeps whole
  // seconds while the column keeps the full value.
  EXPECT_EQ(t[0][0].nanos, 1'500'000'001);
}

// ---- refusals before queueing, through the writer

constexpr size_t kBudget = 16'777'216;

// Fixture with an index in a scratch directory and one open writer. The fields are 0 "j" (JSON), 1
// "body" (text) and 2 "seq" (an indexed number). Tests give their documents a seq value, so that
// after a commit a count on it tells which documents were taken and which were refused.
class JsonWriter : public ::testing::Test {
 protected:
  JsonWriter()
      : index_(must(IndexBuilder()
                        .schema(schema_of({json_field("j"), FieldEntry("body", FieldType::str({std::nullopt, true, {}, false})),
                                           FieldEntry("seq", FieldType::u64({.indexed = true}))}))
                        .create_at(scratch_.path().string()),
                    "create index")),
        writer_(must(index_.writer(kBudget), "writer")) {}

  void commit() { must(must(writer_.prepare_commit(), "prepare_commit").commit(), "commit"); }
  // Returns the Result unopened so that the refusal tests can look at the error.
  Result<Opstamp> add(Document doc) { return writer_.add_document(DocumentAccess::wrap(std::move(doc))); }

  // Opens a new reader for each count, after the commit, since with manual reload a reader kept
  // from earlier would not move on by itself. Counting needs document ids only, hence the Basic
  // record option.
  uint64_t count(const Term& term) {
    IndexReader reader = must(index_.reader_builder().reload_mode(ReloadMode::Manual).try_into(), "reader");
    return must(TermQuery(term, RecordOption::Basic).count(*reader.searcher()), "count");
  }
  // Bound to field 0, "j". The argument is a whole dictionary key as made by key, i_key and the
  // like, without the field.
  static Term json_term(std::string dict_key) { return Term::from_type_and_bytes(TermType::Json, 0, dict_key); }
  static Term seq(uint64_t v) { return Term::from_u64(2, v); }

  // The order of these three matters. Members are built in order of declaration, and the index
  // needs the directory's path and the writer needs the index. They are destroyed in reverse, so
  // the writer goes first and the directory last.
  kavro::ScratchDir scratch_;
  Index index_;
  IndexWriter writer_;
};

// `depth` arrays around a leaf, built, added and dropped without recursion.
OwnedValue nested_arrays(size_t depth) {
  OwnedValue v = leaf(LeafValue::u64(1));
  for (size_t i = 0; i < depth; ++i) {
    // The vector is filled by push_back because an initializer list would copy its element: at
    // each level the whole nest built so far would be copied, which is quadratic work at 100,000
    // levels.
    std::vector<OwnedValue> items;
    items.push_back(std::move(v));
    v = OwnedValue::array(std::move(items));
  }
  return v;
}

TEST_F(JsonWriter, NestingUpTo256LevelsIsTakenAndDeeperIsRefusedInAnyField) {
  struct Case {
    Field field;
    size_t depth;
    bool taken;
  };
  // Field 1 is plain text, which shows that the limit is not particular to JSON fields: an array
  // nested 256 deep is accepted there as well.
  for (const Case& c : {Case{0, 256, true}, Case{0, 257, false}, Case{1, 256, true}, Case{1, 257, false}}) {
    SCOPED_TRACE(fmt::format("field {} depth {}", c.field, c.depth));
    Document doc = doc_of({{2, leaf(LeafValue::u64(c.depth))}});
    // Adding the value to the document succeeds at either depth; the refusal comes when the
    // document is handed to the writer.
    must(doc.add_value(c.field, nested_arrays(c.depth)), "add_value");
    const Result<Opstamp> r = add(std::move(doc));
    EXPECT_EQ(r.ok(), c.taken);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument) << r.error().to_string();
    }
  }
  commit();
  // seq holds the depth, so the two accepted documents, one for each field, share 256. A refused
  // document leaves nothing behind, not even its valid seq value.
  EXPECT_EQ(count(seq(256)), 2u);
  EXPECT_EQ(count(seq(257)), 0u);
  // Arrays add nothing to the path, so the leaf under 256 of them is found at the empty path. The
  // count is 1 because the other accepted document has its value in "body".
  EXPECT_EQ(count(json_term(i_key("", 1))), 1u);
}

// Runs `f` on a thread with a 256 KiB stack: a walk that recursed once per
// level of a 100,000-deep value would overrun it.
template <typename F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The size must be set before the thread is created, since the attributes are read at creation.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which a lambda converts to only without
  // captures. The callable therefore travels through the void pointer argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  // The thread works on the address of the parameter f, so it must be joined before this function
  // returns and f goes away.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

TEST_F(JsonWriter, AHundredThousandDeepValueIsRefusedWithoutRecursionAndTheWriterLosesNothing) {
  ASSERT_TRUE(add(doc_of({{2, leaf(LeafValue::u64(1))}})).ok());
  // Building, copying, adding and dropping the value all happen inside this lambda, so each of
  // them has to get by on the small stack.
  on_small_stack([this] {
    OwnedValue deep = nested_arrays(100'000);
    const OwnedValue copy = deep;  // copied and dropped too
    Document doc = doc_of({{2, leaf(LeafValue::u64(2))}});
    // The document itself accepts the value whatever its depth, so the refusal checked below is
    // the writer's.
    EXPECT_TRUE(doc.add_value(0, obj({{"k", std::move(deep)}})).ok());
    const Result<Opstamp> r = add(std::move(doc));
    // A fatal check leaves the lambda and not the test, so the steps after on_small_stack run even
    // if this fails.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), SkarvelError::Kind::InvalidArgument);
    EXPECT_NE(r.error().message().find("deeper than 256 levels"), std::string::npos) << r.error().message();
  });
  // The same writer must go on taking documents after a refusal. The counts below expect 1 and 3
  // to be present and 2 to be absent.
  ASSERT_TRUE(add(doc_of({{2, leaf(LeafValue::u64(3))}})).ok());
  commit();
  EXPECT_EQ(count(seq(1)), 1u);
  EXPECT_EQ(count(seq(2)), 0u);
  EXPECT_EQ(count(seq(3)), 1u);
}

TEST_F(JsonWriter, LeavesJsonCannotHoldAreASchemaErrorAnywhereInTheValue) {
  const std::vector<uint8_t> bytes = {1, 2};
  PreTokenizedString pre;
  pre.text = "x";
  // The first strings are the exact words the error message uses for each kind, and they are
  // compared in full below.
  const std::vector<std::pair<std::string, LeafValue>> kinds = {
      {"facet", LeafValue::facet("a")},
      {"bytes value", LeafValue::bytes(bytes)},
      {"IP address", LeafValue::ip_addr(Ipv6Octets{})},
      {"pre-tokenized text", LeafValue::pre_tokenized(pre)},
  };
  uint64_t n = 0;
  for (const auto& [name, kind] : kinds) {
    // Each kind is tried as the whole value and again inside an array in an object, after a valid
    // number. The second form passes only if the check walks the entire value and does not stop at
    // the first leaf.
    for (const OwnedValue& value : {leaf(kind), obj({{"a", arr({leaf(LeafValue::u64(1)), leaf(kind)})}})}) {
      SCOPED_TRACE(name);
      // n rises with each attempt, so the eight refused documents carry seq 1 to 8, clear of the
      // 100 used for the accepted one.
      const Result<Opstamp> r = add(doc_of({{2, leaf(LeafValue::u64(++n))}, {0, value}}));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), SkarvelError::Kind::SchemaError);
      EXPECT_EQ(r.error().message(), fmt::format("the JSON value of field \"j\" holds a {}, which JSON cannot hold", name));
    }
  }
  ASSERT_TRUE(add(doc_of({{2, leaf(LeafValue::u64(100))}, {0, obj({{"a", leaf(LeafValue::u64(1))}})}})).ok());
  commit();
  EXPECT_EQ(count(json_term(i_key("a", 1))), 1u);
  // The refused document's seq was valid by itself, so a count of 0 shows that the document was
  // rejected as a whole.
  EXPECT_EQ(count(seq(1)), 0u);
  EXPECT_EQ(count(seq(100)), 1u);
}

TEST_F(JsonWriter, JsonTermsRoundTripThroughTheWriterAndASearcher) {
  // Over i = 0 to 29, a multiple of 3 comes up 10 times (Ann Lee) and the rest 20 times (Bob); i %
  // 5 is 4 for 4, 9, 14, 19, 24 and 29, so 6 times; 15 are even.
  for (uint64_t i = 0; i < 30; ++i) {
    ASSERT_TRUE(add(doc_of({{2, leaf(LeafValue::u64(i))},
                            {0, obj({{"user", obj({{"name", leaf(LeafValue::str(i % 3 == 0 ? "Ann Lee" : "Bob"))},
                                                   {"age", leaf(LeafValue::f64(static_cast<double>(i % 5)))}})},
                                     {"ok", leaf(LeafValue::boolean(i % 2 == 0))}})}}))
                    .ok());
  }
  commit();
  EXPECT_EQ(count(json_term(key("user\x01name", 's', "ann"))), 10u);
  EXPECT_EQ(count(json_term(key("user\x01name", 's', "bob"))), 20u);
  // The ages were added as floats but are whole numbers, so they have to be looked up with the
  // integer key.
  EXPECT_EQ(count(json_term(i_key("user\x01" "age", 4))), 6u);
  EXPECT_EQ(count(json_term(key("ok", 'o', be64(1)))), 15u);
  // Text is filed under its full path only: "bob" sits at user, name and is not found at the
  // parent "user".
  EXPECT_EQ(count(json_term(key("user", 's', "bob"))), 0u);
}

}  // namespace
}  // namespace skarvel
