// The segment writer over a real index folder: its term table sized from the
// budget, its memory count, the refusals at creation and per document, and
// what each kind of value leaves in the segment's files (terms, postings,
// positions, norms, stored bytes), read back with the engine's readers.
#include "skarvel/src/indexer/segment_writer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "skarvel/src/directory/mmap_directory.h"
#include "skarvel/tests/indexer/fakes.h"
#include "skarvel/tests/indexer/segment_files.h"

namespace skarvel {
namespace {

using test::be64;
using test::IndexFolder;
using test::must;
using test::schema_of;
using test::Posting;
using test::SegmentFiles;

// A third of this is 5,592,405 bytes, more than the 4,194,304 that 524,288 slots of 8 bytes take,
// so writers made with it start with the largest table the cases below show.
constexpr size_t kBudget = 16'777'216;

// Tests with a text field differ mostly in `record`, which decides whether frequencies and
// positions reach the postings. Norms and the "default" tokenizer are on unless a test says
// otherwise.
FieldEntry text_field(std::string name, RecordOption record, bool norms = true, std::string tokenizer = "default") {
  return FieldEntry(std::move(name), FieldType::str({TextFieldIndexing{record, norms, std::move(tokenizer)}, false, {}, false}));
}
// The flags go to the options in the order indexed, norms, fast, stored. `indexed` and `norms`
// have no default, so a test has to state both.
FieldEntry u64_field(std::string name, bool indexed, bool norms, bool fast = false, bool stored = false) {
  return FieldEntry(std::move(name), FieldType::u64({indexed, norms, fast, stored, false}));
}
// A Field here is the position of the entry in the schema, so `{1, ...}` is a value of the second
// field. Values are added in the order given, and a field may appear more than once, which the
// position and norm tests rely on.
Document doc_of(std::vector<std::pair<Field, LeafValue>> values) {
  Document d;
  for (const auto& [f, v] : values) must(d.add_leaf(f, v), "add_leaf");
  return d;
}

// Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7fffffffffffffff and
// 0 becomes 0x8000000000000000, so negative values sort first once written big-endian.
uint64_t sortable_i64(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }

// The segment files the folder holds (every name that does not start with ".").
std::set<std::string> files_in(const std::filesystem::path& dir) {
  // A set, because directory iteration has no defined order and callers compare two listings for
  // equality.
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with(".")) out.insert(name);
  }
  return out;
}

// ---- creation

TEST(InitialTableSize, TakesTheLargestTableUnderAThirdOfTheBudget) {
  struct Case {
    size_t budget;
    size_t slots;
  };
  // The budgets sit in pairs around the steps. A table must be strictly smaller than the budget
  // divided by three: 49,154 / 3 is 16,384 after rounding down, which 2048 slots of 8 bytes would
  // fill exactly, so 1024 is chosen; 49,155 / 3 is 16,385 and 2048 fits. From 12,582,915 upwards
  // the answer stays at 524,288, even for 2^40.
  for (const Case& c : {Case{24'579, 1024}, Case{49'154, 1024}, Case{49'155, 2048}, Case{98'307, 4096},
                        Case{12'582'914, 262'144}, Case{12'582'915, 524'288}, Case{67'108'864, 524'288},
                        Case{size_t{1} << 40, 524'288}}) {
    const Result<size_t> slots = initial_table_size(c.budget);
    ASSERT_TRUE(slots.ok()) << c.budget;
    EXPECT_EQ(*slots, c.slots) << c.budget;
  }
}

// 24,578 / 3 rounds down to 8192, exactly the size of 1024 slots of 8 bytes. The comparison is
// strict, so even the smallest table does not fit, and one byte more of budget is the first that
// works.
TEST(InitialTableSize, RefusesABudgetBelow24579) {
  for (size_t budget : {size_t{0}, size_t{24'578}}) {
    const Result<size_t> slots = initial_table_size(budget);
    ASSERT_FALSE(slots.ok());
    EXPECT_EQ(slots.error().kind(), SkarvelError::Kind::InvalidArgument);
    // The whole text is compared, with the refused budget inside it, so a change of wording has to
    // be made here too.
    EXPECT_EQ(slots.error().message(),
              fmt::format("per thread memory budget (={}) is too small. Raise the memory budget or lower the "
                          "number of threads.",
                          budget));
  }
}

TEST(SegmentWriterCreation, ATooSmallBudgetCreatesNoFile) {
  IndexFolder folder(schema_of({u64_field("seq", true, true)}));
  // Taken after the folder is set up, so that only what the failed creation does can make a
  // difference.
  const std::set<std::string> before = files_in(folder.path());
  const Result<SegmentWriter> w = SegmentWriter::for_segment(24'578, new_segment(folder.index()));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().kind(), SkarvelError::Kind::InvalidArgument);
  EXPECT_EQ(files_in(folder.path()), before);
  // The managed list is checked as well as the folder: a path registered before the budget check
  // would show up here even if its file had never been made.
  EXPECT_EQ(index_directory(folder.index()).managed_paths(), std::vector<std::string>{"meta.json"});
}

TEST(SegmentWriterCreation, RecordsTheSixFilesAsManagedInOrderBeforeWriting) {
  IndexFolder folder(schema_of({u64_field("seq", true, true)}));
  const Segment seg = new_segment(folder.index());
  // No document is added and finalize is not called, so whatever the managed list holds below was
  // registered by creation alone.
  SegmentWriter w = must(SegmentWriter::for_segment(kBudget, seg), "for_segment");
  std::vector<std::string> want = {"meta.json"};
  for (SegmentComponent c : {SegmentComponent::Postings, SegmentComponent::Positions, SegmentComponent::FastFields,
                             SegmentComponent::FieldNorms, SegmentComponent::Terms, SegmentComponent::Store})
    want.push_back(seg.relative_path(c));
  // The list is compared with the sorted names, "meta.json" among them, so the order of the
  // components in the loop above does not matter.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(index_directory(folder.index()).managed_paths(), want);
}

TEST(SegmentWriterCreation, AFreshWriterCountsItsTableArenasNormBuffersAndWriters) {
  // The three fields are chosen for the sum below: "text" and "seq" keep norms while "kind" does
  // not, and only "seq" is a fast field.
  const Schema schema = schema_of({text_field("text", RecordOption::WithFreqsAndPositions),
                                   u64_field("seq", true, true, true), u64_field("kind", true, false)});
  IndexFolder folder(schema);
  const SegmentWriter w = must(SegmentWriter::for_segment(kBudget, new_segment(folder.index())), "for_segment");

  // The two other counts the writer adds, from writers made alike.
  const FastFieldsWriter fast =
      must(FastFieldsWriter::from_schema(schema, index_fast_field_tokenizers(folder.index())), "fast fields");
  // The probe store uses the index's own block size and thread setting, because its count has to
  // equal that of the writer's store. It writes to a separate name, so it does not touch the
  // segment's files.
  const IndexSettings& settings = index_settings(folder.index());
  StoreWriter store = must(
      StoreWriter::open(must(index_directory(folder.index()).open_write("probe.store"), "probe"), StoreCompressor::Lz4,
                        settings.docstore_blocksize, settings.docstore_compress_dedicated_thread),
      "store");
  const size_t table = 4 * 1024 * 1024;  // 2^19 slots of 8 bytes
  // The exact sum for a writer without documents: the table of 4,194,304 bytes, two arena pages,
  // 1000 bytes for each of the two fields with norms, and the fast field and store writers. A new
  // buffer that is counted at creation needs a term here.
  EXPECT_EQ(w.mem_usage(), table + 2 * kArenaPageSize + 2 * 1000 + fast.mem_usage() + store.mem_usage());
}

TEST(SegmentWriterCreation, EveryFieldTakesAnAnalyzerAndAnUnknownOneNamesItsField) {
  struct Case {
    std::string what;
    std::vector<FieldEntry> fields;
    bool empty_manager;
    std::string field;
  };
  // In the first case the manager is empty and the schema has no text field, yet creation fails on
  // "seq", the first field: numeric fields need an analyzer as well. In the second, "seq" gets
  // past the lookup and the error names "text", whose tokenizer is not registered.
  const std::vector<Case> cases = {
      {"no default, no text field", {u64_field("seq", true, true), u64_field("kind", false, false)}, true, "seq"},
      {"an unknown text analyzer",
       {u64_field("seq", true, true), text_field("text", RecordOption::Basic, true, "nope")}, false, "text"},
  };
  for (const Case& c : cases) {
    IndexFolder folder(schema_of(c.fields), {}, c.empty_manager ? TokenizerManager() : TokenizerManager::with_defaults());
    const Result<SegmentWriter> w = SegmentWriter::for_segment(kBudget, new_segment(folder.index()));
    ASSERT_FALSE(w.ok()) << c.what;
    EXPECT_EQ(w.error().kind(), SkarvelError::Kind::SchemaError) << c.what;
    EXPECT_EQ(w.error().message(), "Error getting tokenizer for field: " + c.field) << c.what;
  }
}

// ---- what documents leave in the files

TEST(SegmentWriterDocuments, AnEmptyDocumentGetsAnIdAnOpstampAnEmptyStoredDocAndZeroNorms) {
  IndexFolder folder(schema_of({text_field("text", RecordOption::WithFreqs), u64_field("seq", true, true)}));
  std::vector<Document> docs;
  // The empty document comes first, so that if it were dropped the second would take id 0 and the
  // checks on ids, norms and postings would fail.
  docs.push_back(doc_of({}));
  docs.push_back(doc_of({{1, LeafValue::u64(7)}}));
  const Segment seg = folder.write(std::move(docs));
  EXPECT_EQ(folder.last_opstamps(), (std::vector<Opstamp>{100, 101}));
  const SegmentFiles files(seg, 2);
  // 0x80 is a value count of zero with the high bit set; a document with one stored value starts
  // with 0x81. The second document has a value, but "seq" is not stored, so its stored form is
  // just as empty.
  EXPECT_EQ(files.stored_docs(), (std::vector<std::vector<uint8_t>>{{0x80}, {0x80}}));
  EXPECT_EQ(files.fieldnorm_ids(0), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(files.fieldnorm_ids(1), (std::vector<uint8_t>{0, 1}));
  // A Posting reads as document id, term frequency, positions. The value 7 is in document 1 once,
  // and numeric terms carry no positions.
  EXPECT_EQ(files.postings(1, be64(7)), (std::vector<Posting>{{1, 1, {}}}));
}

TEST(SegmentWriterDocuments, TextValuesOfOneFieldShareTheirPositionsAndNorm) {
  IndexFolder folder(schema_of({text_field("text", RecordOption::WithFreqsAndPositions)}));
  std::vector<Document> docs;
  // The first value puts "hello" at 0 and "world" at 1, so it ends at 2. One position is left
  // free, and the second value starts at 3. That gap keeps a phrase from matching across two
  // values.
  docs.push_back(doc_of({{0, LeafValue::str("Hello world")}, {0, LeafValue::str("hello")}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 1);
  // The norm counts the tokens of both values, 2 + 1 = 3, not the positions used.
  EXPECT_EQ(files.fieldnorm_ids(0), std::vector<uint8_t>{3});
  EXPECT_EQ(files.terms(0), (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(files.postings(0, "hello"), (std::vector<Posting>{{0, 2, {0, 3}}}));
  EXPECT_EQ(files.postings(0, "world"), (std::vector<Posting>{{0, 1, {1}}}));
  EXPECT_EQ(files.leading_token_total(0), 3u);
}

TEST(SegmentWriterDocuments, APreTokenizedValueKeepsItsTokensAndPositions) {
  IndexFolder folder(schema_of({text_field("text", RecordOption::WithFreqsAndPositions)}));
  Token a;
  a.text = "Keep";
  a.position = 0;
  Token b;
  b.text = "AS-IS";
  // Position 5 leaves a hole after 0, which shows that the given positions are kept and not
  // renumbered.
  b.position = 5;
  const PreTokenizedString pre{"Keep ... AS-IS", {a, b}};
  std::vector<Document> docs;
  docs.push_back(doc_of({{0, LeafValue::pre_tokenized(pre)}, {0, LeafValue::str("then")}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 1);
  // Neither lowercased nor split at the hyphen, unlike text that goes through the tokenizer. Terms
  // sort by byte, so capitals come before "then".
  EXPECT_EQ(files.terms(0), (std::vector<std::string>{"AS-IS", "Keep", "then"}));
  EXPECT_EQ(files.postings(0, "AS-IS"), (std::vector<Posting>{{0, 1, {5}}}));
  // The next value starts one past the end of the last token.
  EXPECT_EQ(files.postings(0, "then"), (std::vector<Posting>{{0, 1, {7}}}));
  // Three tokens give norm 3, although the positions run up to 7.
  EXPECT_EQ(files.fieldnorm_ids(0), std::vector<uint8_t>{3});
}

TEST(SegmentWriterDocuments, AValueOfAnotherKindInATextFieldIsSkipped) {
  IndexFolder folder(schema_of({text_field("text", RecordOption::WithFreqs)}));
  std::vector<Document> docs;
  // Text fields are lenient here, where a u64 field given a string refuses the document. The
  // document is still written, with norm 0 and no term.
  docs.push_back(doc_of({{0, LeafValue::u64(5)}, {0, LeafValue::boolean(true)}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 1);
  EXPECT_TRUE(files.terms(0).empty());
  EXPECT_EQ(files.fieldnorm_ids(0), std::vector<uint8_t>{0});
}

TEST(SegmentWriterDocuments, NonTextValuesBecomeTheirOrderPreservingBytes) {
  SchemaBuilder sb;
  const Field i = sb.add_field(FieldEntry("i", FieldType::i64({true, true, false, false, false})));
  const Field f = sb.add_field(FieldEntry("f", FieldType::f64({true, true, false, false, false})));
  const Field o = sb.add_field(FieldEntry("o", FieldType::boolean({true, true, false, false, false})));
  const Field d = sb.add_field(FieldEntry("d", FieldType::date({true, true, false, false, DatePrecision::Seconds})));
  const Field by = sb.add_field(FieldEntry("b", FieldType::bytes({true, true, false, false})));
  // The flags of an IP field are ordered differently: the two at the end give it the terms and
  // norms checked below, where the types above have them at the front.
  const Field ip = sb.add_field(FieldEntry("ip", FieldType::ip_addr({false, false, true, true})));
  IndexFolder folder(std::move(sb).build());
  // Holds a zero byte and 0xff, so that cutting at a terminator or re-encoding as text would show
  // in the term.
  const std::vector<uint8_t> raw = {0, 255, 7};
  // The IPv4-mapped form of an IPv6 address: ten zero bytes, two of 0xff, then the four IPv4
  // bytes.
  Ipv6Octets v4{};
  v4[10] = v4[11] = 0xff;
  v4[12] = 192;
  v4[15] = 1;
  std::vector<Document> docs;
  docs.push_back(doc_of({{i, LeafValue::i64(-1)}, {f, LeafValue::f64(0.0)}, {o, LeafValue::boolean(true)},
                         {d, LeafValue::date(-1'500'000'000)}, {by, LeafValue::bytes(raw)}, {ip, LeafValue::ip_addr(v4)}}));
  // The second document has only three of the six fields, which gives the others a document
  // without a value. Its -0.0 and its date test the rounding and sign cases.
  docs.push_back(doc_of({{f, LeafValue::f64(-0.0)}, {o, LeafValue::boolean(false)}, {d, LeafValue::date(1'999'999'999)}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 2);
  EXPECT_EQ(files.terms(i), std::vector<std::string>{be64(0x7fffffffffffffff)});
  // -0.0 and +0.0 are two terms, -0.0 first.
  EXPECT_EQ(files.terms(f), (std::vector<std::string>{be64(0x7fffffffffffffff), be64(0x8000000000000000)}));
  // The bits of a non-negative double get their sign bit flipped, so +0.0 goes from 0 to
  // 0x8000000000000000. For a negative one all bits are inverted, so -0.0 goes from
  // 0x8000000000000000 to 0x7fffffffffffffff, just below it.
  EXPECT_EQ(files.postings(f, be64(0x8000000000000000)), (std::vector<Posting>{{0, 1, {}}}));
  EXPECT_EQ(files.postings(f, be64(0x7fffffffffffffff)), (std::vector<Posting>{{1, 1, {}}}));
  // Booleans are written as 8-byte words of 0 or 1. False sorts first although document 0 holds
  // true.
  EXPECT_EQ(files.terms(o), (std::vector<std::string>{be64(0), be64(1)}));
  // Dates in whole seconds, truncated toward zero.
  EXPECT_EQ(files.postings(d, be64(sortable_i64(-1'000'000'000))), (std::vector<Posting>{{0, 1, {}}}));
  // 1,999,999,999 ns is cut to one whole second, still expressed in nanoseconds. The negative date
  // above goes from -1.5 s to -1 s; rounding down would have given -2 s.
  EXPECT_EQ(files.postings(d, be64(sortable_i64(1'000'000'000))), (std::vector<Posting>{{1, 1, {}}}));
  // The length 3 is needed because the term starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(files.terms(by), std::vector<std::string>{std::string("\0\xff\x07", 3)});
  // The 16 address bytes are the term as they stand, not an 8-byte word as for the numbers.
  EXPECT_EQ(files.terms(ip), std::vector<std::string>{std::string(v4.begin(), v4.end())});
  EXPECT_EQ(files.fieldnorm_ids(ip), (std::vector<uint8_t>{1, 0}));
}

TEST(SegmentWriterDocuments, FacetsIndexEveryPrefixOfTheirPathAndKeepNoNorms) {
  SchemaBuilder sb;
  const Field facet = sb.add_field(FieldEntry("facet", FieldType::facet({false})));
  IndexFolder folder(std::move(sb).build());
  std::vector<Document> docs;
  // A zero byte separates the steps of a facet path, so this is "a" and then "bc". The explicit
  // length keeps the view from ending at the separator.
  docs.push_back(doc_of({{facet, LeafValue::facet(std::string_view("a\0bc", 4))}}));
  docs.push_back(doc_of({{facet, LeafValue::facet("a")}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 2);
  // The path gives three terms: the empty root, "a" and the full path. The root is a term of its
  // own and must not be dropped as empty.
  EXPECT_EQ(files.terms(facet), (std::vector<std::string>{"", "a", std::string("a\0bc", 4)}));
  // Document 0 is found through a prefix of its path and document 1 through its whole path, which
  // is how a search on a parent facet reaches its children.
  EXPECT_EQ(files.postings(facet, "a"), (std::vector<Posting>{{0, 1, {}}, {1, 1, {}}}));
  EXPECT_FALSE(files.has_fieldnorms(facet));
}

TEST(SegmentWriterDocuments, TwoValuesOfAU64FieldGiveNormTwoAndBothTerms) {
  IndexFolder folder(schema_of({u64_field("seq", true, true)}));
  std::vector<Document> docs;
  // Added in descending order, so the ascending terms below show that sorting happens on writing.
  docs.push_back(doc_of({{0, LeafValue::u64(9)}, {0, LeafValue::u64(3)}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 1);
  EXPECT_EQ(files.fieldnorm_ids(0), std::vector<uint8_t>{2});
  EXPECT_EQ(files.terms(0), (std::vector<std::string>{be64(3), be64(9)}));
  EXPECT_EQ(files.leading_token_total(0), 2u);
}

TEST(SegmentWriterDocuments, AStoredFieldThatIsNotIndexedReachesOnlyTheStore) {
  IndexFolder folder(schema_of({u64_field("seq", true, true), u64_field("kept", false, false, false, true)}));
  std::vector<Document> docs;
  // The unindexed field is given first, and 0x0102 has two different bytes, so the byte order is
  // visible in the store: 02, then 01.
  docs.push_back(doc_of({{1, LeafValue::u64(0x0102)}, {0, LeafValue::u64(1)}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 1);
  EXPECT_FALSE(files.has_terms_sub_file(1));
  EXPECT_FALSE(files.has_postings_sub_file(1));
  EXPECT_FALSE(files.has_fieldnorms(1));
  // One value: field 1 (4 bytes LE), code 1 (u64), 8 bytes LE.
  EXPECT_EQ(files.stored_docs(),
            (std::vector<std::vector<uint8_t>>{{0x81, 1, 0, 0, 0, 1, 0x02, 0x01, 0, 0, 0, 0, 0, 0}}));
}

TEST(SegmentWriterDocuments, AFieldWithNormsButNoTermHasOnlyItsNormSubFile) {
  IndexFolder folder(schema_of({u64_field("seq", true, true), text_field("text", RecordOption::WithFreqsAndPositions)}));
  std::vector<Document> docs;
  docs.push_back(doc_of({{0, LeafValue::u64(1)}}));
  // Spaces produce no token, so this document counts like the first, which has no text value at
  // all: norm 0 and no term.
  docs.push_back(doc_of({{0, LeafValue::u64(2)}, {1, LeafValue::str("   ")}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 2);
  EXPECT_EQ(files.fieldnorm_ids(1), (std::vector<uint8_t>{0, 0}));
  EXPECT_FALSE(files.has_terms_sub_file(1));
  EXPECT_FALSE(files.has_postings_sub_file(1));
  // The field records positions, but without a term there is no sub-file for them. Readers have to
  // accept a field that has norms and nothing else.
  EXPECT_FALSE(files.has_positions_sub_file(1));
  // A field without positions still has its (empty) positions sub-file.
  EXPECT_TRUE(files.has_positions_sub_file(0));
}

TEST(SegmentWriterDocuments, EveryPostingsSubFileStartsWithItsTokenTotal) {
  const Schema schema = schema_of({text_field("a", RecordOption::Basic), u64_field("b", true, false),
                                   text_field("c", RecordOption::WithFreqsAndPositions, false)});
  IndexFolder folder(schema);
  std::vector<Document> docs;
  // The fields are given out of order and differ in record option and norms, to show that the
  // totals depend on neither.
  docs.push_back(doc_of({{2, LeafValue::str("x y z")}, {0, LeafValue::str("p q")}, {1, LeafValue::u64(4)}}));
  docs.push_back(doc_of({{2, LeafValue::str("x")}, {1, LeafValue::u64(4)}, {1, LeafValue::u64(5)}}));
  const Segment seg = folder.write(std::move(docs));
  const SegmentFiles files(seg, 2);
  // Totals run over all documents: "a" has p and q, so 2; "b" has 4, then 4 and 5, so 3 with the
  // repeated value counted; "c" has x y z, then x, so 4.
  EXPECT_EQ(files.leading_token_total(0), 2u);
  EXPECT_EQ(files.leading_token_total(1), 3u);
  EXPECT_EQ(files.leading_token_total(2), 4u);
}

// ---- refusals while adding

TEST(SegmentWriterRefusals, AValueOfTheWrongKindFailsAndTheWriterTakesNoMore) {
  IndexFolder folder(schema_of({text_field("text", RecordOption::Basic), u64_field("seq", true, true)}));
  SegmentWriter w = must(SegmentWriter::for_segment(kBudget, new_segment(folder.index())), "for_segment");
  must(w.add_document(AddOperation{1, doc_of({{1, LeafValue::u64(1)}})}), "first");
  // The text value "x" is valid and comes before the bad one, so the failure falls in the middle
  // of a document.
  const Result<void> r = w.add_document(AddOperation{2, doc_of({{0, LeafValue::str("x")}, {1, LeafValue::str("2")}})});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::SchemaError);
  EXPECT_EQ(r.error().message(), "Expected a U64 for field \"seq\"");
  EXPECT_EQ(w.max_doc(), 1u);
  // Even an empty document is refused now, and finalize fails too. After a wrong-kind error the
  // caller has to give up the whole segment, not just the document.
  const Result<void> next = w.add_document(AddOperation{3, doc_of({})});
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(w.max_doc(), 1u);
  EXPECT_FALSE(std::move(w).finalize().ok());
}

TEST(SegmentWriterRefusals, WrongKindMessagesNameTheTypeAndTheEscapedField) {
  struct Case {
    FieldType type;
    std::string name;
    std::string message;
  };
  // Each type is handed a string. The message puts "a" before the type name even for I64 and
  // IpAddr, and escapes quotes and backslashes in the field name; the comparison is exact.
  const std::vector<Case> cases = {
      {FieldType::i64({true, false, false, false, false}), "n", "Expected a I64 for field \"n\""},
      {FieldType::date({true, false, false, false, {}}), "when", "Expected a Date for field \"when\""},
      {FieldType::facet({false}), "a\"b\\c", R"(Expected a Facet for field "a\"b\\c")"},
      {FieldType::ip_addr({false, false, true, false}), "ip", "Expected a IpAddr for field \"ip\""},
  };
  for (const Case& c : cases) {
    IndexFolder folder(schema_of({FieldEntry(c.name, c.type)}));
    SegmentWriter w = must(SegmentWriter::for_segment(kBudget, new_segment(folder.index())), "for_segment");
    const Result<void> r = w.add_document(AddOperation{1, doc_of({{0, LeafValue::str("x")}})});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SegmentWriterRefusals, AFieldIdOutsideTheSchemaIsRefusedAndTheWriterGoesOn) {
  IndexFolder folder(schema_of({u64_field("seq", true, true, false, true)}));
  SegmentWriter w = must(SegmentWriter::for_segment(kBudget, new_segment(folder.index())), "for_segment");
  // The valid value for field 0 comes first, yet the document gets no id. Unlike a wrong-kind
  // value, an unknown field id leaves the writer usable.
  const Result<void> r = w.add_document(AddOperation{1, doc_of({{0, LeafValue::u64(1)}, {3, LeafValue::u64(2)}})});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), SkarvelError::Kind::SchemaError);
  EXPECT_EQ(w.max_doc(), 0u);
  must(w.add_document(AddOperation{2, doc_of({{0, LeafValue::u64(5)}})}), "next document");
  // Only opstamp 2 comes back: the refused document leaves no entry in the list that pairs ids
  // with opstamps.
  EXPECT_EQ(must(std::move(w).finalize(), "finalize"), std::vector<Opstamp>{2});
}

// ---- finalize

TEST(SegmentWriterFinalize, LogsItsStepsAtDebug) {
  // Declared before the folder is used, so that capturing is already on when the write logs its
  // steps.
  test::LogCapture log;
  IndexFolder folder(schema_of({u64_field("seq", true, true)}));
  std::vector<Document> docs;
  docs.push_back(doc_of({{0, LeafValue::u64(1)}}));
  folder.write(std::move(docs));
  for (const char* step : {"remap-and-write", "fastfield-serialize", "serializer-close"})
    EXPECT_TRUE(log.has(LogLevel::Debug, "skarvel::indexer::segment_writer", step)) << step;
}

// A file sink whose writes all fail with EIO.
class FailingSink final : public FileSink {
 public:
  Result<size_t> write(std::span<const uint8_t>) override { return IoError::from_errno(EIO); }
  // Flush and terminate succeed, so the error the test sees can only come from a write.
  Result<void> flush() override { return {}; }
  Result<void> terminate() override { return {}; }
};

// The memory-mapped directory, but the ".store" files it makes refuse every byte.
class StoreFailingDirectory final : public Directory {
 public:
  explicit StoreFailingDirectory(std::unique_ptr<Directory> inner) : inner_(std::move(inner)) {}
  // The clone is wrapped again. Returning the inner clone alone would give its holder a directory
  // whose store files accept writes, and the test would no longer fail where it should.
  std::unique_ptr<Directory> clone_box() const override {
    return std::make_unique<StoreFailingDirectory>(inner_->clone_box());
  }
  std::string debug() const override { return inner_->debug(); }
  Result<std::shared_ptr<const FileHandle>> get_file_handle(std::string_view p) const override {
    return inner_->get_file_handle(p);
  }
  std::optional<DeleteError> delete_file(std::string_view p) const override { return inner_->delete_file(p); }
  Result<bool> exists(std::string_view p) const override { return inner_->exists(p); }
  Result<BufferedFileWriter> open_write(std::string_view p) const override {
    // The inner directory opens the file first, also for ".store" names, so the file is created as
    // usual and the test can check what is left behind. Only then is the writer exchanged for one
    // on the failing sink.
    SKARVEL_ASSIGN_OR_RETURN(BufferedFileWriter w, inner_->open_write(p));
    if (!p.ends_with(".store")) return w;
    return BufferedFileWriter(std::make_unique<FailingSink>());
  }
  Result<std::vector<uint8_t>> atomic_read(std::string_view p) const override { return inner_->atomic_read(p); }
  Result<void> atomic_write(std::string_view p, std::span<const uint8_t> b) const override {
    return inner_->atomic_write(p, b);
  }
  Result<void> sync_directory() const override { return inner_->sync_directory(); }
  Result<std::unique_ptr<LockGuard>> acquire_lock(const LockSpec& s) const override { return inner_->acquire_lock(s); }
  WatchRegistration watch(MetaChangeCallback cb) const override { return inner_->watch(std::move(cb)); }

 private:
  std::unique_ptr<Directory> inner_;
};

// The names of the process's threads (15 characters at most).
std::multiset<std::string> thread_names() {
  // A multiset, since threads may share a name. The names come from Linux's /proc; a thread that
  // ends between the listing and the read adds an empty name.
  std::multiset<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.insert(name);
  }
  return out;
}

TEST(SegmentWriterFinalize, AFailingStoreWriteIsAnIoErrorAndLeavesNoThreadAndOnlyManagedFiles) {
  // Runs once with compression on its own thread, where the error has to travel back to the
  // caller, and once without.
  for (const bool dedicated : {true, false}) {
    IndexSettings settings;
    settings.docstore_compress_dedicated_thread = dedicated;
    // A stored document takes 14 bytes here: count 1, field 4, code 1, value 8. Five of them pass
    // 64 bytes, so the 2000 documents fill many blocks.
    settings.docstore_blocksize = 64;
    IndexFolder folder(schema_of({u64_field("seq", true, true, true, true)}), settings, [](const std::string& path) {
      return std::make_unique<StoreFailingDirectory>(std::make_unique<MmapDirectory>(must(MmapDirectory::open(path), "mmap")));
    });
    // Starts as a success and lives outside the block, so the check below passes only if the block
    // has put an error in it.
    Result<std::vector<Opstamp>> out = std::vector<Opstamp>{};
    {
      // The inner block ends the writer's life before threads and files are examined; with the
      // writer still alive, a running compression thread would prove nothing.
      SegmentWriter w = must(SegmentWriter::for_segment(kBudget, new_segment(folder.index())), "for_segment");
      Result<void> added;
      for (uint64_t i = 0; i < 2000 && added.ok(); ++i) added = w.add_document(AddOperation{i, doc_of({{0, LeafValue::u64(i)}})});
      // The error may appear while documents are added or only in finalize, depending on buffering
      // and the thread, so either is accepted.
      out = added.ok() ? std::move(w).finalize() : Result<std::vector<Opstamp>>(added.error());
    }
    ASSERT_FALSE(out.ok()) << dedicated;
    EXPECT_EQ(out.error().kind(), SkarvelError::Kind::IoError) << out.error().to_string();
    // Linux keeps only 15 characters of a thread name, so the text searched for is cut to that
    // length.
    EXPECT_EQ(thread_names().count("docstore-compre"), 0u) << dedicated;
    // Files may remain after the failure, but each visible one must be in the managed list, since
    // an unlisted file would be unknown to the directory.
    const std::vector<std::string> managed = index_directory(folder.index()).managed_paths();
    for (const std::string& f : files_in(folder.path()))
      EXPECT_TRUE(std::find(managed.begin(), managed.end(), f) != managed.end()) << f;
    // The failed segment must not show up among the searchable ones.
    EXPECT_TRUE(must(searchable_segment_metas(folder.index()), "metas").empty());
  }
}

}  // namespace
}  // namespace skarvel
